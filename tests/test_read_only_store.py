"""A store opened read-only refuses every kind of change, by any route into the store, and stays
as it was; reading the clock and catching up with the writer still work."""

import numpy as np
import pytest

import taverin
from conftest import at, make_event

REFUSAL = r"is open read-only; changes are refused \(taverin.open\(path\) opens it for writing\)"


def saved_snapshot(path):
    source = taverin.TemporalCore()
    source.add_event(make_event("loaded", 5, recorded_at=5))
    taverin.TemporalPersistence(source).save(path, format_version=2)
    return path


CHANGES = {
    "add_event": lambda core, tmp: core.add_event(make_event("x", 0, 1)),
    "add_event_vector": lambda core, tmp: core.add_event(make_event("x", 0, 1), [1.0, 2.0]),
    "add_events_objects": lambda core, tmp: core.add_events([make_event("x"), make_event("y")]),
    "add_events_rows": lambda core, tmp: core.add_events([("x", at(0), at(1), at(0), "t",
                                                          {"b": "2", "a": "1"})]),
    "add_events_rows_vectors": lambda core, tmp: core.add_events(
        [("x", at(0)), ("y", at(1))], np.ones((2, 2), dtype=np.float32)),
    "add_projection": lambda core, tmp: core.add_projection(make_event("x", branch_id="plan")),
    "record": lambda core, tmp: core.record("x", type="t"),
    "promote_branch": lambda core, tmp: core.promote_branch("plan"),
    "refute_branch": lambda core, tmp: core.refute_branch("plan"),
    "prune_branch": lambda core, tmp: core.prune_branch("plan"),
    "load": lambda core, tmp: taverin.TemporalPersistence(core).load(
        saved_snapshot(tmp / "other.tvr")),
}


def state(core):
    return [(e.id, e.branch_id, e.recorded_at) for e in core.get_all_events()]


@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES.keys())
def test_every_change_is_refused_and_changes_nothing(tmp_path, change):
    path = tmp_path / "store.tvr"
    with taverin.open(path) as writer:
        writer.add_event(make_event("a", 0, 1))
        writer.add_event(make_event("p", 1, 2, branch_id="plan"))
        with taverin.open(path, readonly=True) as reader:
            before = state(reader)
            with pytest.raises(RuntimeError, match=REFUSAL):
                change(reader, tmp_path)
            assert state(reader) == before
            reader.now()  # reading the clock writes nothing
            writer.add_event(make_event("b", 2, 3))
            reader.refresh()  # the reader's own replay still goes through
            assert [e[0] for e in state(reader)] == ["a", "p", "b"]
