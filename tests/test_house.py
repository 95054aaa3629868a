"""Operations that must act as one while other threads use the same store, and calls that wait
on the store that let other threads run."""

import threading
import time

import pytest

import taverin
from conftest import at, make_event

# Enough events that the load takes several of its batches, so a writer has room between them.
SNAPSHOT_EVENTS = 60_000


def snapshot_with_vectors(path):
    """A snapshot whose event s{i} carries the vector (1, i): its direction names its record."""
    plain = taverin.TemporalCore()
    events = [make_event(f"s{i}", valid_from=i, recorded_at=i) for i in range(SNAPSHOT_EVENTS)]
    plain.add_events(events, [[1.0, float(i)] for i in range(SNAPSHOT_EVENTS)])
    taverin.TemporalPersistence(plain).save(path, format_version=2)


def open_store(kind, tmp_path):
    if kind == "durable":
        return taverin.open(tmp_path / "store", "off", auto_checkpoint_bytes=0)
    return taverin.TemporalCore()


class TestLoadIntoALiveStore:
    @pytest.mark.parametrize("writer_vectors", [False, True], ids=["plain-writer", "vector-writer"])
    @pytest.mark.parametrize("kind", ["memory", "durable"])
    def test_every_loaded_vector_stays_on_its_own_record(self, tmp_path, kind, writer_vectors):
        snapshot_with_vectors(tmp_path / "snapshot.bin")
        core = open_store(kind, tmp_path)
        writing, done = threading.Event(), threading.Event()
        written = []

        def writer():
            while not done.is_set():
                event = make_event(f"w{len(written)}", recorded_at=len(written))
                core.add_event(event, [0.0, 1.0] if writer_vectors else None)
                written.append(event.id)
                writing.set()

        thread = threading.Thread(target=writer)
        thread.start()
        try:
            writing.wait()
            taverin.TemporalPersistence(core).load(tmp_path / "snapshot.bin")
        finally:
            done.set()
            thread.join()

        misplaced = []
        for i in range(SNAPSHOT_EVENTS):
            vector = core.vector_of(f"s{i}")
            if vector is None or vector[0] <= 0 or round(vector[1] / vector[0]) != i:
                misplaced.append((i, vector))
        assert misplaced[:5] == []
        for id in written:
            assert core.vector_of(id) == ([0.0, 1.0] if writer_vectors else None)
        if kind == "durable":
            core.close()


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

    def test_an_add_waiting_behind_a_save_lets_other_threads_run(self, tmp_path):
        store = taverin.TemporalCore()
        store.add_events([(f"e{n}", at(n), at(n + 1), at(0), "step", {}, [])
                          for n in range(CHECKPOINTED_VERSIONS)])
        target = tmp_path / "saved"
        save = threading.Thread(target=taverin.TemporalPersistence(store).save, args=(str(target),))
        with Ticker() as ticker:
            save.start()
            # The save holds the store's lock while the snapshot is written under a temporary
            # name beside its target.
            while save.is_alive() and not list(tmp_path.glob(".saved.*")):
                pass
            writing = save.is_alive()
            _, start, end = timed(lambda: store.add_event(make_event("late", 0)))
            save.join()
        assert writing
        assert store.get("late").id == "late"
        assert ticker.longest_pause(start, end) < LONGEST_PAUSE
