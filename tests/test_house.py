"""Operations that must act as one while other threads use the same store."""

import threading

import pytest

import taverin
from conftest import make_event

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
