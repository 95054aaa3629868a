"""Several Python threads on one store: writers and readers at once stay correct."""

import os
import tempfile
import threading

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
