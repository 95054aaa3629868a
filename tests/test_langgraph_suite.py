"""LangGraph's own store suite (tests/test_store.py of the pinned langgraph-checkpoint sdist)
runs with TaverinStore in place of its in-memory store; every case must pass.

The sdist is fetched at test time, never kept in the repository. No case is left out."""

import os
import subprocess
import sys
import tarfile

import pytest

pytest.importorskip("langgraph.store.base")
pytest.importorskip("pytest_asyncio")
pytest.importorskip("pytest_mock")

SUITE = "langgraph-checkpoint==4.3.2"
HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="module")
def sdist_root(tmp_path_factory):
    folder = tmp_path_factory.mktemp("langgraph-sdist")
    fetched = subprocess.run(
        [sys.executable, "-m", "pip", "download", "-q", "--no-deps", "--no-binary", ":all:",
         SUITE, "-d", str(folder)], capture_output=True, text=True)
    archives = [f for f in os.listdir(folder) if f.endswith(".tar.gz")]
    if fetched.returncode != 0 or not archives:
        pytest.skip(f"the {SUITE} sdist could not be fetched: {fetched.stderr.strip()[-300:]}")
    with tarfile.open(folder / archives[0]) as archive:
        archive.extractall(folder, filter="data")
    return folder / archives[0][: -len(".tar.gz")]


def test_langgraph_store_suite_passes_against_taverin_store(sdist_root):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.join(HERE, "frameworks")]
        + [os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
         "-p", "langgraph_store_plugin", "tests/test_store.py"],
        cwd=sdist_root, env=env, capture_output=True, text=True, timeout=600)
    tail = run.stdout[-4000:] + run.stderr[-2000:]
    assert run.returncode == 0, tail
    assert " passed" in run.stdout and "failed" not in run.stdout.splitlines()[-1], tail
