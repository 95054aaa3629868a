"""The store's house rules seen from Python: calls that wait on the store let other threads run."""

import threading
import time

import pytest

import taverin
from conftest import at, make_event

# How long another Python thread may go without running while a store call waits on its lock or
# the disk: a call that keeps the GIL through a 20 MB fdatasync or a checkpoint of 600k versions
# stops it many times longer.
LONGEST_PAUSE = 0.020
BIG_VERSION_BYTES = 20_000_000
CHECKPOINTED_VERSIONS = 600_000


class Ticker:
    """A Python thread that notes the time every millisecond until stopped."""

    def __init__(self):
        self.ticks = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)

    def _run(self):
        while not self._stop.is_set():
            self.ticks.append(time.perf_counter())
            time.sleep(0.001)

    def __enter__(self):
        self._thread.start()
        while not self.ticks:
            time.sleep(0.001)
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def longest_pause(self, start, end):
        """The longest time between start and end in which the ticker did not run."""
        inside = [tick for tick in self.ticks if start < tick < end]
        times = [start, *inside, end]
        return max(later - earlier for earlier, later in zip(times, times[1:]))


def timed(call):
    start = time.perf_counter()
    result = call()
    return result, start, time.perf_counter()


def big_version(id, branch_id="main"):
    return make_event(id, 10, 20, type="blob", data={"blob": "x" * BIG_VERSION_BYTES},
                      branch_id=branch_id)


class TestTheInterpreterKeepsRunning:
    @pytest.mark.parametrize("method, branch_id", [
        ("add_event", "main"),
        ("add_projection", "what-if"),
    ])
    def test_a_durable_write_of_a_big_version_lets_other_threads_run(self, tmp_path, method,
                                                                      branch_id):
        store = taverin.open(str(tmp_path / "store"), sync="full", auto_checkpoint_bytes=0)
        store.add_event(make_event("small", 0))
        version = big_version("big", branch_id)
        with Ticker() as ticker:
            _, start, end = timed(lambda: getattr(store, method)(version))
        store.close()
        assert ticker.longest_pause(start, end) < LONGEST_PAUSE
        reopened = taverin.open(str(tmp_path / "store"), readonly=True)
        assert [len(e.data["blob"]) for e in reopened.history("big")] == [BIG_VERSION_BYTES]

    def test_a_read_waiting_behind_a_checkpoint_lets_other_threads_run(self, tmp_path):
        path = tmp_path / "store"
        store = taverin.open(str(path), sync="off", auto_checkpoint_bytes=0)
        store.add_events([(f"e{n}", at(n), at(n + 1), at(0), "step", {}, [])
                          for n in range(CHECKPOINTED_VERSIONS)])
        checkpoint = threading.Thread(target=store.checkpoint)
        with Ticker() as ticker:
            checkpoint.start()
            # The checkpoint holds the store's lock while its snapshot is being written beside
            # the store's files under a temporary name.
            while checkpoint.is_alive() and not list(tmp_path.glob(".store.*")):
                pass
            writing = checkpoint.is_alive()
            found, start, end = timed(lambda: store.get("e7"))
            checkpoint.join()
        assert writing
        assert found.id == "e7"
        assert ticker.longest_pause(start, end) < LONGEST_PAUSE
        store.close()
