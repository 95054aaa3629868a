"""The OpenAI Agents SDK's own session tests pass with TaverinSession in place of SQLiteSession.

The tests ship in the SDK's source distribution, fetched here at the pinned version (never kept
in this repository) and run in a pytest of their own with agents_sdk_plugin, which swaps the
class in and deselects the cases about SQLite itself (listed there with why).
"""

import os
import re
import subprocess
import sys
import tarfile

import pytest

import taverin

pytest.importorskip("agents")

from agents_sdk_plugin import LEFT_OUT  # noqa: E402

SDK_VERSION = "0.30.0"
SESSION_TESTS = ["tests/memory/test_session.py", "tests/memory/test_session_limit.py",
                 "tests/memory/test_session_pending_async_calls.py",
                 "tests/memory/test_openai_responses_compaction_session.py"]
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="module")
def sdk_source(tmp_path_factory):
    folder = tmp_path_factory.mktemp("openai-agents-sdist")
    subprocess.run([sys.executable, "-m", "pip", "download", "-q", "--no-deps", "--no-binary",
                    ":all:", f"openai-agents=={SDK_VERSION}", "-d", str(folder)], check=True)
    (archive,) = folder.glob("openai_agents-*.tar.gz")
    with tarfile.open(archive) as sdist:
        sdist.extractall(folder, filter="data")
    return folder / f"openai_agents-{SDK_VERSION}"


def test_the_sdks_session_tests_pass_against_taverin_session(sdk_source):
    # The run sees this run's taverin: its package folder and its native part, by absolute path.
    taverin_paths = [os.path.dirname(taverin.__path__[0]), os.path.dirname(taverin.__file__)]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([TESTS_DIR, *taverin_paths]))
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                          "-p", "agents_sdk_plugin", *SESSION_TESTS],
                         cwd=sdk_source, env=env, capture_output=True, text=True)
    summary = run.stdout.strip().splitlines()[-1] if run.stdout.strip() else run.stderr
    assert run.returncode == 0, run.stdout[-6000:] + run.stderr[-3000:]
    counts = {word: int(number) for number, word in re.findall(r"(\d+) (\w+)", summary)}
    assert set(counts) == {"passed", "deselected"}, summary
    assert counts["passed"] >= 200, summary
    assert counts["deselected"] >= len(LEFT_OUT), summary
