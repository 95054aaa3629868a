"""Several Python threads on one store: writers and readers at once stay correct."""

import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading

import pytest

import taverin
from conftest import at, make_event

WRITERS = 2
BATCHES = 40
BATCH = 50


def chain_rows(writer, batch):
    """Writer's events of one batch: a causal chain running on from the previous batch."""
    rows = []
    for n in range(batch * BATCH, (batch + 1) * BATCH):
        links = [f"w{writer}-{n - 1}"] if n else []
        rows.append((f"w{writer}-{n}", at(n), at(n + 2), at(0), "step", {"w": str(writer)}, links))
    return rows


def run_threads(targets):
    errors = []

    def guarded(target):
        try:
            target()
        except BaseException as error:  # noqa: BLE001 - every failure must reach the test
            errors.append(error)

    threads = [threading.Thread(target=guarded, args=(t,)) for t in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []


def test_readers_see_consistent_answers_while_writers_add():
    core = taverin.TemporalCore()
    engine = taverin.TemporalEngine(core)
    detector = taverin.AnomalyDetector(core)
    done = threading.Event()

    def writer(number):
        def write():
            for batch in range(BATCHES):
                if batch % 2:
                    core.add_events(chain_rows(number, batch))
                else:
                    for row in chain_rows(number, batch):
                        core.add_event(make_event(*row))
        return write

    def range_reader():
        while not done.is_set():
            found = core.query_range(taverin.TimeWindow(at(100), at(400)))
            starts = [e.valid_from for e in found]
            assert starts == sorted(starts)
            assert len({(e.id, e.branch_id) for e in found}) == len(found)

    def walk_reader():
        while not done.is_set():
            ancestors = core.get_ancestors("w0-300")
            # The chain is stored in order, so whatever is seen is an unbroken run back to 0.
            assert ancestors == [f"w0-{n}" for n in range(299, 299 - len(ancestors), -1)]
            mutation = make_event("w0-150", 150, causal_links=["w1-10"])
            explanation = engine.explain_with("w0-160", mutation, require_completed_before=False)
            # At most the 160 earlier steps of its own chain and w1-0 to w1-10 of the other.
            assert len(explanation.causes) <= 160 + 11
            detector.detect_loitering(taverin.TimeWindow(at(0), at(50)), 1.0)

    def copier():
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "memory.tvr")
            while not done.is_set():
                copy = core.clone()
                events = copy.get_all_events()
                assert len({(e.id, e.branch_id) for e in events}) == len(events)
                taverin.TemporalPersistence(core).save(path)

    readers = [range_reader, walk_reader, copier]
    writers = [writer(n) for n in range(WRITERS)]

    def write_then_stop():
        try:
            run_threads(writers)
        finally:
            done.set()

    run_threads([write_then_stop, *readers])
    total = WRITERS * BATCHES * BATCH
    assert len(core.get_all_events()) == total
    assert core.get_ancestors("w1-1999") == [f"w1-{n}" for n in range(1998, -1, -1)]
    loaded = taverin.TemporalCore()
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "memory.tvr")
        taverin.TemporalPersistence(core).save(path)
        taverin.TemporalPersistence(loaded).load(path)
    assert len(loaded.get_all_events()) == total


def test_lifecycle_changes_race_with_queries_without_harm():
    core = taverin.TemporalCore()
    core.add_events((f"e{n}", at(n), at(n + 1), at(0), "", {}, [], "p") for n in range(2000))
    done = threading.Event()

    def churn():
        for round in range(30):
            core.add_events((f"r{round}-{n}", at(n), at(n), at(0), "", {}, [], "q")
                            for n in range(50))
            core.refute_branch("q")
            core.prune_branch("q")
        core.promote_branch("p")

    def churn_then_stop():
        try:
            churn()
        finally:
            done.set()

    def query():
        while not done.is_set():
            found = core.query_range(taverin.TimeWindow(at(10), at(20)), branch="p")
            assert [e.id for e in found] == [f"e{n}" for n in range(9, 21)]
            assert all(not e.id.startswith("r") for e in core.query_range(
                taverin.TimeWindow(at(10), at(20)), branch="main"))

    run_threads([churn_then_stop, query, query])
    assert len(core.query_range(taverin.TimeWindow(at(10), at(20)), branch="main")) == 12


def test_loads_and_repr_during_adds_lose_nothing(tmp_path):
    source = taverin.TemporalCore()
    source.add_events((f"file-{n}", at(n), at(n + 1), at(0), "loaded") for n in range(300))
    path = str(tmp_path / "memory.tvr")
    taverin.TemporalPersistence(source).save(path)
    core = taverin.TemporalCore()
    loads = 4

    def adder(number):
        def add():
            for n in range(1500):
                core.add_event(make_event(f"w{number}-{n}", n))
        return add

    def loader():
        for _ in range(loads):
            taverin.TemporalPersistence(core).load(path)

    def describer():
        for _ in range(300):
            assert repr(core).startswith("<TemporalCore events=")

    run_threads([adder(0), adder(1), loader, describer])
    events = core.get_all_events()
    # Each load lands wholly before or after every other change: none of them is dropped.
    assert sum(e.id.startswith("file-") for e in events) == loads * 300
    assert sum(e.id.startswith("w") for e in events) == 2 * 1500
    assert len(events) == loads * 300 + 2 * 1500


def test_a_writer_goes_next_while_threads_search_back_to_back():
    core = taverin.TemporalCore()
    core.add_events((f"e{n}", at(n), at(n), at(0), "note", {"text": f"meeting number {n}"})
                    for n in range(60_000))
    searchers, most_after_start = 4, 60  # the bound ends the searches even if the writer waits
    searches, began = [0] * searchers, []
    warmed = [threading.Event() for _ in range(searchers)]
    written = threading.Event()

    def searcher(number):
        def search():
            while not written.is_set() and (not began or
                                            searches[number] - began[number] < most_after_start):
                core.search("meeting", limit=5)
                searches[number] += 1
                if searches[number] == 3:
                    warmed[number].set()
        return search

    def writer():
        for event in warmed:
            event.wait()
        began.extend(searches)
        core.record("written", type="note")
        done_while_waiting = sum(searches) - sum(began)
        written.set()
        # Each searcher ends the search it is in, and perhaps one or two it began as the writer
        # came (a thread of its own, it may wait for a core or the GIL on the way).
        assert done_while_waiting <= 3 * searchers

    run_threads([searcher(n) for n in range(searchers)] + [writer])
    assert core.get("written") is not None


FORKING_CHILD_READS = 10


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_child_forked_while_another_thread_changes_the_store_reads_it(tmp_path):
    path = str(tmp_path / "batch.tvr")
    source = taverin.TemporalCore()
    source.add_events((f"e{n}", at(n), at(n), at(0)) for n in range(50_000))
    taverin.TemporalPersistence(source).save(path)
    core = taverin.TemporalCore()
    core.add_event(make_event("first"))
    loading, stop = threading.Event(), threading.Event()

    def load_again_and_again():
        while not stop.is_set():
            loading.set()
            taverin.TemporalPersistence(core).load(path)

    thread = threading.Thread(target=load_again_and_again)
    thread.start()
    outcomes = []
    try:
        loading.wait()
        for _ in range(FORKING_CHILD_READS):
            read, write = os.pipe()
            child = os.fork()
            if child == 0:  # pragma: no cover - runs in the child
                try:
                    signal.signal(signal.SIGALRM, signal.SIG_DFL)
                    signal.alarm(30)  # a read that never returns ends the child
                    first = core.get("first")
                    events = int(repr(core).split()[1].removeprefix("events="))
                    os.write(write, f"{first.id} {(events - 1) % 50_000}".encode())
                finally:
                    os._exit(0)
            os.close(write)
            with os.fdopen(read) as pipe:
                outcomes.append(pipe.read())
            _, status = os.waitpid(child, 0)
            outcomes[-1] += f" status {status}"
            if outcomes[-1] != "first 0 status 0":
                break
    finally:
        stop.set()
        thread.join()
    # Each child sees the store between two changes: the first event, and each load whole.
    assert outcomes == ["first 0 status 0"] * FORKING_CHILD_READS


LONG_TOOL_CALL = """
    import signal, sys, time, taverin
    signal.signal(signal.SIGINT, signal.default_int_handler)
    from datetime import datetime, timedelta, timezone
    method = sys.argv[1]
    t0 = datetime(2024, 1, 1, tzinfo=timezone.utc)
    core = taverin.TemporalCore()
    adapter = taverin.LLMToolAdapter(core, taverin.TemporalEngine(core))  # pages of any size
    call = getattr(adapter, method)
    args = "{}" if method == "handle_tool_call_json" else {}
    # Doubled until the call takes long enough to be interrupted half-way.
    took, count = 0, 0
    while took < 2 and count < 2**23:
        core.add_events([(f"e{n}", t0 + timedelta(seconds=n), t0, t0, "step", {"n": str(n)})
                         for n in range(count, max(2 * count, 50_000))])
        count = max(2 * count, 50_000)
        began = time.monotonic()
        call("get_all_events", args)
        took = time.monotonic() - began
    print("ready", took, flush=True)
    print("calling", flush=True)
    began = time.monotonic()
    try:
        call("get_all_events", args)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic() - began, took, flush=True)
"""


@pytest.mark.parametrize("method", ["handle_tool_call", "handle_tool_call_json"])
def test_ctrl_c_stops_a_long_tool_call(method):
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(LONG_TOOL_CALL), method],
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().split()[0] == "ready"
        assert child.stdout.readline() == "calling\n"
        child.send_signal(signal.SIGINT)
        word, took, full = child.communicate(timeout=120)[0].split()
        # The call stops long before it would have ended.
        assert word == "interrupted" and float(took) < float(full) / 2
    finally:
        child.kill()
