"""The transaction clock's stamps as Python sees them: whole microseconds, strictly increasing,
so a version is found at its own recorded_at and in the window of its own valid interval."""

import datetime as dt

import pytest

import taverin
from conftest import UTC, make_event

FUTURE = dt.datetime(2100, 1, 1, tzinfo=UTC)


def stamps_by_record(core):
    return [core.record(f"r{index}", data={"n": str(index)}) for index in range(300)]


def stamps_by_tool(core):
    adapter = taverin.LLMToolAdapter(core, taverin.TemporalEngine(core))
    for index in range(100):
        args = {"id": f"t{index}", "valid_from": 0, "valid_to": 0}
        assert adapter.handle_tool_call("add_event", args)["ok"]
    return [core.get(f"t{index}") for index in range(100)]


def stamps_by_promotion(core):
    for index in range(20):
        core.add_projection(make_event(f"p{index}", recorded_at=0, branch_id="plan"))
    core.promote_branch("plan")
    return [core.get(f"p{index}", branch="main") for index in range(20)]


@pytest.mark.parametrize("stamped", [stamps_by_record, stamps_by_tool, stamps_by_promotion],
                         ids=["record", "tool", "promotion"])
@pytest.mark.parametrize("ahead", [False, True], ids=["clock", "past-a-future-stamp"])
def test_every_stamp_finds_its_own_version(core, stamped, ahead):
    if ahead:  # the clock then counts on from the high-water mark, not the system clock
        core.add_event(make_event("future", recorded_at=FUTURE))
    events = stamped(core)
    stamps = [event.recorded_at for event in events]
    assert stamps == sorted(set(stamps)), "stamps are distinct and increasing"
    for event in events:
        assert core.get(event.id, as_of=event.recorded_at, branch="main") == event
        window = taverin.TimeWindow(event.valid_from, event.valid_to)
        assert event in core.query_range(window, as_of=event.recorded_at, branch="main")
    assert core.now() > stamps[-1]


def test_readings_are_distinct_datetimes_past_a_future_stamp(core):
    core.add_event(make_event("x", recorded_at=FUTURE))
    readings = [core.now() for _ in range(1000)]
    assert readings[0] == FUTURE + dt.timedelta(microseconds=1)
    assert all(later - earlier == dt.timedelta(microseconds=1)
               for earlier, later in zip(readings, readings[1:]))


def test_a_record_ending_before_it_starts_is_refused(core):
    past = dt.datetime(2020, 1, 1, tzinfo=UTC)
    with pytest.raises(ValueError, match="valid_to is before valid_from, which defaults to the "
                                         r"recording time \(now\); nothing was added"):
        core.record("late", valid_to=past)
    with pytest.raises(ValueError, match="valid_to is before valid_from; nothing was added"):
        core.record("late", valid_from=past, valid_to=past - dt.timedelta(microseconds=1))
    assert core.get_all_events() == []
    instant = core.record("instant", valid_from=past, valid_to=past)
    assert (instant.valid_from, instant.valid_to) == (past, past)
