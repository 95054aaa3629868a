"""The event store: versions, the branch and transaction-time filters, ranges, clock, clone."""

import datetime as dt

import pytest

import taverin
from conftest import UTC, at, make_event


def ids(events):
    return [(event.id, event.branch_id) for event in events]


@pytest.fixture
def versioned(core):
    """x: main at 10, branch b at 20 (type tells them apart); y: two versions both at 5."""
    core.add_event(make_event("x", recorded_at=10, type="main-v"))
    core.add_event(make_event("x", recorded_at=20, type="b-v", branch_id="b"))
    core.add_event(make_event("y", recorded_at=5, type="first"))
    core.add_event(make_event("y", recorded_at=5, type="second"))
    return core


@pytest.mark.parametrize(
    "id, as_of, branch, expected",
    [
        ("x", None, None, "b-v"),
        ("x", None, "main", "main-v"),
        ("x", None, "b", "b-v"),
        ("x", 10, None, "main-v"),
        ("x", 20, None, "b-v"),
        ("x", 9, None, None),
        ("x", 15, "b", None),
        ("x", None, "unknown", None),
        ("x", None, "Main", None),
        ("nope", None, None, None),
        ("y", None, None, "first"),
        ("y", 5, "main", "first"),
    ],
    ids=["latest-any-open-branch", "main-only", "branch-only", "as-of-equal-is-visible",
         "as-of-later", "as-of-before-all", "branch-as-of-before", "unknown-branch",
         "branch-case-matters", "unknown-id", "tie-first-added-wins", "tie-with-filters"],
)
def test_get(versioned, id, as_of, branch, expected):
    found = versioned.get(id, as_of=None if as_of is None else at(as_of), branch=branch)
    assert (found.type if found else None) == expected


def test_refutation_hides_a_branch_whatever_the_as_of(versioned):
    versioned.refute_branch("b")
    assert versioned.get("x").type == "main-v"
    assert versioned.get("x", as_of=at(25)).type == "main-v"
    assert versioned.get("x", branch="b").type == "b-v"


def test_arguments_by_keyword(versioned):
    assert versioned.get(id="x", branch="main", as_of=at(30)).type == "main-v"
    window = taverin.TimeWindow(at(0), at(0))
    assert len(versioned.query_range(window=window, as_of=at(30), branch="b")) == 1


@pytest.fixture
def spans(core):
    """Records around the window [100, 200]."""
    for id, start, end in [("touch-start", 50, 100), ("touch-end", 200, 300),
                           ("inside", 120, 130), ("covers", 0, 500),
                           ("before", 40, 99.999999), ("after", 200.000001, 300)]:
        core.add_event(make_event(id, valid_from=start, valid_to=end))
    return core


def test_query_range_is_closed_at_both_ends_and_ordered_by_start(spans):
    found = spans.query_range(taverin.TimeWindow(at(100), at(200)))
    assert [event.id for event in found] == ["covers", "touch-start", "inside", "touch-end"]


def test_query_range_excludes_a_record_ending_just_before_start(core):
    core.add_event(make_event("a", valid_from=0, valid_to=at(100) - dt.timedelta(microseconds=1)))
    assert core.query_range(taverin.TimeWindow(at(100), at(200))) == []


def test_inverted_window_finds_records_covering_the_gap(spans):
    found = spans.query_range(taverin.TimeWindow(at(200), at(100)))
    assert [event.id for event in found] == ["covers"]


def test_every_overlapping_version_is_returned(core):
    core.add_event(make_event("x", valid_from=0, valid_to=10, recorded_at=1))
    core.add_event(make_event("x", valid_from=5, valid_to=20, recorded_at=2))
    assert len(core.query_range(taverin.TimeWindow(at(8), at(9)))) == 2


@pytest.mark.parametrize(
    "as_of, branch, expected",
    [
        (None, None, [("m", "main"), ("p", "b"), ("q", "c")]),
        (None, "main", [("m", "main")]),
        (None, "r", [("r", "r")]),
        (None, "unknown", []),
        (2, None, [("m", "main"), ("p", "b")]),
    ],
    ids=["default-skips-refuted", "main-only", "refuted-by-name", "unknown-branch", "as-of"],
)
def test_query_range_filters(core, as_of, branch, expected):
    for id, branch_id, recorded in [("m", "main", 1), ("p", "b", 2), ("q", "c", 3), ("r", "r", 1)]:
        core.add_event(make_event(id, valid_from=recorded, recorded_at=recorded,
                                  branch_id=branch_id))
    core.refute_branch("r")
    window = taverin.TimeWindow(at(0), at(10))
    assert ids(core.query_range(window, as_of=None if as_of is None else at(as_of),
                                branch=branch)) == expected


def test_query_range_on_an_empty_store(core):
    assert core.query_range(taverin.TimeWindow(at(0), at(10))) == []
    assert core.query_range(taverin.TimeWindow(at(0), at(10)), branch="main") == []


def test_ranges_follow_later_additions(core):
    window = taverin.TimeWindow(at(0), at(10))
    core.add_event(make_event("a", valid_from=5))
    assert len(core.query_range(window, branch="main")) == 1
    core.add_event(make_event("b", valid_from=1))
    assert [e.id for e in core.query_range(window, branch="main")] == ["b", "a"]
    assert [e.id for e in core.query_range(window)] == ["b", "a"]


def test_get_all_events_lists_every_version_in_order_of_addition(versioned):
    versioned.refute_branch("b")
    assert [(e.id, e.type) for e in versioned.get_all_events()] == [
        ("x", "main-v"), ("x", "b-v"), ("y", "first"), ("y", "second")]


def test_add_projection_ignores_main_and_equals_add_event_elsewhere(core):
    core.add_projection(make_event("x"))
    core.add_projection(taverin.TemporalEvent())
    assert core.get_all_events() == []
    core.add_projection(make_event("p", branch_id="b"))
    core.add_event(make_event("p", branch_id="b"))
    assert ids(core.get_all_events()) == [("p", "b"), ("p", "b")]
    core.add_projection(make_event("p", branch_id="main "))
    assert core.get("p", branch="main ").branch_id == "main "


def test_stored_fields_round_trip(core):
    event = make_event("x", valid_from=1, valid_to=2, recorded_at=3, type="t",
                       data={"k": "v", "": ""}, causal_links=["b", "a", "b"], branch_id="br",
                       confidence=-0.5)
    core.add_event(event)
    got = core.get("x")
    for field in ["id", "valid_from", "valid_to", "recorded_at", "type", "data", "causal_links",
                  "branch_id", "confidence"]:
        assert getattr(got, field) == getattr(event, field), field


def test_now_strictly_increases_and_passes_future_recorded_at(core):
    readings = [core.now() for _ in range(1000)]
    assert readings == sorted(readings)
    assert all(reading.tzinfo is UTC for reading in readings[:3])
    future = dt.datetime.now(UTC) + dt.timedelta(days=365)
    core.add_event(make_event("x", recorded_at=future))
    assert core.now() == future + dt.timedelta(microseconds=1)
    assert core.now() == future + dt.timedelta(microseconds=2)


def test_clone_shares_nothing(versioned):
    copy = versioned.clone()
    copy.add_event(make_event("z"))
    copy.refute_branch("b")
    versioned.add_event(make_event("w"))
    assert versioned.get("z") is None and copy.get("w") is None
    assert versioned.get("x").type == "b-v" and copy.get("x").type == "main-v"
    assert len(copy.get_all_events()) == len(versioned.get_all_events()) == 5


def test_clone_keeps_the_clock(core):
    future = dt.datetime(2200, 1, 1, tzinfo=UTC)
    core.add_event(make_event("x", recorded_at=future))
    assert core.clone().now() == future + dt.timedelta(microseconds=1)
