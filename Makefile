# Set-up, build, demo and tests. Every target installs what it needs and skips work already done.
SHELL := /bin/bash
.DEFAULT_GOAL := test

# What building the module needs, and what the tests need on top.
APT_BUILD_PACKAGES := nlohmann-json3-dev libstemmer-dev libutf8proc-dev libicu-dev libhnswlib-dev pkg-config
APT_TEST_PACKAGES := libgtest-dev clang openjdk-17-jre-headless
VENV := .venv
PY := $(VENV)/bin/python
BUILD_DIR ?= build/release
ASAN_DIR ?= build/asan
TSAN_DIR ?= build/tsan
JOBS ?= $(shell nproc)

# The interpreter the module is built for: CPython 3.12, found through pyenv when it is there.
PYTHON312 ?= $(shell (command -v pyenv >/dev/null && v=$$(pyenv versions --bare | grep -E '^3\.12(\.[0-9]+)?$$' | sort -V | tail -1) && [ -n "$$v" ] && echo "$$(pyenv prefix $$v)/bin/python") || command -v python3.12)

FUZZ_DIR ?= build/fuzz
FUZZ_SECONDS ?= 30
FUZZERS := iso_timestamp snapshot_loader tool_dispatch journal_reader tokenizer

.PHONY: demo test test-native test-sanitize test-tsan test-python test-fuzz test-stubs stubs build system-deps format bench clean

# The demo runs against the module as a user installs it (pip install .; rebuilt incrementally),
# with only what building it needs installed.
demo: build/.build-deps $(VENV)/.build-deps
	$(PY) -m pip install -q --no-build-isolation .
	$(PY) examples/demo.py

test: test-native test-python test-stubs test-sanitize test-tsan test-fuzz

# $(1): Debian packages to install unless present.
define apt_install
	@missing=$$(for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then apt-get update -qq && apt-get install -y -qq $$missing; fi
endef

system-deps: build/.system-deps
build/.build-deps:
	$(call apt_install,$(APT_BUILD_PACKAGES))
	@mkdir -p build && touch $@
build/.system-deps: build/.build-deps
	$(call apt_install,$(APT_TEST_PACKAGES))
	@touch $@

$(PY):
	@test -n "$(PYTHON312)" || { echo "CPython 3.12 not found (pyenv or python3.12)"; exit 1; }
	$(PYTHON312) -m venv $(VENV)

$(VENV)/.build-deps: requirements-build.txt | $(PY)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements-build.txt
	@touch $@

$(VENV)/.deps: requirements-dev.txt $(VENV)/.build-deps
	$(PY) -m pip install -q -r requirements-dev.txt
	@touch $@

# $(1): build folder, $(2): extra CMake options. Reconfiguring a configured folder takes a second.
define configure
	@$(VENV)/bin/cmake -S . -B $(1) -G Ninja --log-level=WARNING \
	  -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) $(2) >/dev/null
endef

build: build/.system-deps $(VENV)/.deps
	$(call configure,$(BUILD_DIR),-DCMAKE_BUILD_TYPE=Release -DTAVERIN_BUILD_TESTS=ON)
	$(VENV)/bin/cmake --build $(BUILD_DIR) -j $(JOBS)

test-native: build
	cd $(BUILD_DIR) && $(abspath $(VENV))/bin/ctest --output-on-failure -j $(JOBS)

# The native tests and the whole Python suite once more, against a build with AddressSanitizer
# and UndefinedBehaviorSanitizer; the interpreter gets the sanitizer runtimes preloaded.
SANITIZER_PRELOAD = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libubsan.so)
test-sanitize: build/.system-deps $(VENV)/.deps
	$(call configure,$(ASAN_DIR),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVERIN_BUILD_TESTS=ON -DTAVERIN_BUILD_MODULE=ON -DTAVERIN_SANITIZE=ON)
	$(VENV)/bin/cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && $(abspath $(VENV))/bin/ctest --output-on-failure -j $(JOBS)
	rm -f $(ASAN_DIR)/leaks.*
	ulimit -s 65536 && LD_PRELOAD="$(SANITIZER_PRELOAD)" PYTHONPATH=$(ASAN_DIR):python TAVERIN_MODULE_DIR=$(abspath $(ASAN_DIR)) \
	  ASAN_OPTIONS=detect_leaks=1:exitcode=0:log_path=$(abspath $(ASAN_DIR))/leaks:halt_on_error=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 PYTHONMALLOC=malloc \
	  $(PY) -m pytest -q -p no:cacheprovider tests
	$(PY) tests/sanitizer_report.py $(ASAN_DIR)/leaks.*

# The native tests once more under ThreadSanitizer (its own build: it cannot share a process with
# AddressSanitizer), where a read that misses the store's lock is reported.
test-tsan: build/.system-deps $(VENV)/.deps
	$(call configure,$(TSAN_DIR),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVERIN_BUILD_TESTS=ON -DTAVERIN_BUILD_MODULE=OFF -DTAVERIN_SANITIZE_THREAD=ON)
	$(VENV)/bin/cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(abspath tests/native/tsan.supp) $(abspath $(VENV))/bin/ctest --output-on-failure -j $(JOBS)

test-python: build
	PYTHONPATH=$(BUILD_DIR):python TAVERIN_MODULE_DIR=$(abspath $(BUILD_DIR)) $(PY) -m pytest -q tests

# Each fuzzer runs FUZZ_SECONDS under AddressSanitizer and UndefinedBehaviorSanitizer, from the
# committed seeds plus what earlier runs found (kept in $(FUZZ_DIR), never in fuzz/corpus). Being
# built with clang, the build also checks the lock annotations (-Wthread-safety, as errors).
test-fuzz: build/.system-deps $(VENV)/.deps
	$(call configure,$(FUZZ_DIR),-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVERIN_BUILD_MODULE=OFF -DTAVERIN_BUILD_TESTS=OFF -DTAVERIN_SANITIZE=ON -DTAVERIN_BUILD_FUZZERS=ON -DTAVERIN_THREAD_SAFETY=ON)
	$(VENV)/bin/cmake --build $(FUZZ_DIR) -j $(JOBS)
	@for fuzzer in $(FUZZERS); do \
	  mkdir -p $(FUZZ_DIR)/corpus-$$fuzzer && \
	  echo "fuzzing $$fuzzer for $(FUZZ_SECONDS) s" && \
	  $(FUZZ_DIR)/fuzz_$$fuzzer $(FUZZ_DIR)/corpus-$$fuzzer fuzz/corpus/$$fuzzer \
	    -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_DIR)/crash-$$fuzzer- 2>$(FUZZ_DIR)/$$fuzzer.log \
	  || { tail -60 $(FUZZ_DIR)/$$fuzzer.log; exit 1; }; \
	  grep -E "^stat::number_of_executed_units|^Done" $(FUZZ_DIR)/$$fuzzer.log; \
	done

# The typed stubs python/taverin/__init__.pyi are generated from the built module. `make stubs`
# rewrites them; `make test-stubs` fails when the committed ones differ from a fresh generation,
# then checks them against the module with mypy's stubtest and type-checks examples/ with mypy.
STUBS := python/taverin/__init__.pyi
STUBGEN = PYTHONPATH=$(BUILD_DIR):python $(PY) -m pybind11_stubgen taverin --exit-code \
  --enum-class-locations AllenRelation:taverin --enum-class-locations AnomalyType:taverin \
  --print-safe-value-reprs 'DecayConfig\(\)|datetime\.datetime\(1970, 1, 1, 0, 0, tzinfo=datetime\.timezone\.utc\)'
STUBS_CHECK_DIR := build/stubs-check
stubs: build
	rm -rf build/stubs && $(STUBGEN) -o build/stubs
	cp build/stubs/taverin/__init__.pyi $(STUBS)

test-stubs: build
	rm -rf $(STUBS_CHECK_DIR) && $(STUBGEN) -o $(STUBS_CHECK_DIR)/generated
	@diff -u $(STUBS) $(STUBS_CHECK_DIR)/generated/taverin/__init__.pyi || \
	  { echo "$(STUBS) is out of date: run make stubs"; exit 1; }
	PYTHONPATH=$(BUILD_DIR):python $(PY) -m mypy.stubtest taverin \
	  --mypy-config-file pyproject.toml --allowlist python/stubtest-allowlist.txt
	$(PY) -m mypy --config-file pyproject.toml examples

bench: build
	$(PY) -m pip install -q -r bench/requirements.txt
	PYTHONPATH=$(BUILD_DIR) $(PY) bench/bench.py
	PYTHONPATH=$(BUILD_DIR) $(PY) bench/bench_live.py
	PYTHONPATH=$(BUILD_DIR) $(PY) bench/bench_search.py
	PYTHONPATH=$(BUILD_DIR) $(PY) bench/bench_vectors.py
	PYTHONPATH=$(BUILD_DIR) $(PY) bench/bench_scope.py
	PYTHONPATH=$(BUILD_DIR) $(PY) bench/bench_langgraph.py
	PYTHONPATH=$(BUILD_DIR):python $(PY) bench/bench_agents.py

format:
	clang-format -i $$(git ls-files 'src/*.cpp' 'src/*.h' 'tests/native/*.cpp' 'tests/native/*.h' 'fuzz/*.cpp' 'bench/*.cpp')

clean:
	rm -rf build
