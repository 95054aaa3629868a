"""TemporalCore.add_events: event objects and plain tuples of the event's fields, in one call."""

import datetime as dt

import pytest

import taverin
from conftest import T0, UTC, at, make_event

FULL_ROW = ("x", at(1), at(2), at(3), "kind", {"b": "2", "a": "1"}, ["y", "y"], "p", 0.25)


def fields(event):
    return (event.id, event.valid_from, event.valid_to, event.recorded_at, event.type,
            dict(event.data), list(event.causal_links), event.branch_id, event.confidence)


def test_a_tuple_stores_what_the_same_event_would(core):
    twin = taverin.TemporalCore()
    twin.add_event(make_event("x", 1, 2, 3, "kind", {"a": "1", "b": "2"}, ["y", "y"], "p", 0.25))
    core.add_events([FULL_ROW])
    assert [fields(e) for e in core.get_all_events()] == [fields(e) for e in
                                                          twin.get_all_events()]


@pytest.mark.parametrize("length", range(1, 10))
def test_trailing_fields_take_the_event_defaults(core, length):
    core.add_events([FULL_ROW[:length]])
    defaults = fields(taverin.TemporalEvent())
    assert fields(core.get_all_events()[0]) == FULL_ROW[:length] + defaults[length:]


def test_objects_tuples_lists_and_generators_mix_in_order(core):
    rows = (row for row in [make_event("a"), ("b", at(0)), ["c", at(0)], make_event("d")])
    core.add_events(rows)
    assert [e.id for e in core.get_all_events()] == ["a", "b", "c", "d"]
    core.add_events([])
    assert len(core.get_all_events()) == 4


def test_a_large_batch_is_queryable_at_once(core):
    core.add_events((f"e{n}", at(n), at(n + 1), at(0), "", {}, [f"e{n - 1}"]) for n in range(20000))
    assert [e.id for e in core.query_range(taverin.TimeWindow(at(100), at(100)))] == ["e99", "e100"]
    assert core.get_ancestors("e5") == ["e4", "e3", "e2", "e1", "e0"]


def test_a_store_packed_after_a_large_batch_grows_on_like_one_filled_row_by_row():
    """A large batch gives back its spare room; what is added one row at a time afterwards
    (new versions, new links, and ids that links named before they were stored) must file as in
    a store that never packed."""
    rows = [(f"e{n % 3000}", at(n), at(n + 2), at(n), "", {}, [f"e{n * 7 % 3500}"])
            for n in range(6000)]
    more = [(f"e{n % 3600}", at(n), at(n + 2), at(9000 + n), "", {}, [f"e{n % 3700}", f"e{n % 9}"])
            for n in range(1200)]
    packed, unpacked = taverin.TemporalCore(), taverin.TemporalCore()
    packed.add_events(rows)
    for row in rows + more:
        unpacked.add_events([row])
    for row in more:
        packed.add_events([row])
    assert [fields(e) for e in packed.get_all_events()] == [
        fields(e) for e in unpacked.get_all_events()]
    for n in range(3700):
        id = f"e{n}"
        assert packed.get_causes(id) == unpacked.get_causes(id), id
        assert packed.get_effects(id) == unpacked.get_effects(id), id
        for as_of in (None, at(n + 3000)):
            version, twin = packed.get(id, as_of=as_of), unpacked.get(id, as_of=as_of)
            assert (version and fields(version)) == (twin and fields(twin)), (id, as_of)
    for n in range(0, 3700, 37):
        assert packed.get_ancestors(f"e{n}") == unpacked.get_ancestors(f"e{n}"), n
    window = taverin.TimeWindow(at(100), at(200))
    assert [fields(e) for e in packed.query_range(window)] == [
        fields(e) for e in unpacked.query_range(window)]


def test_rows_made_on_the_fly_keep_their_text_across_chunks(core):
    """Every string is new and dropped by the generator once yielded: the store must copy or
    keep each, over several chunks, data keys unsorted included."""
    def row(n):
        branch = f"branch-{n % 2}" if n % 5 else "main"
        return (f"id-{n}", at(n), at(n), at(0), f"type-{n % 7}", {f"k{n % 3}": f"v-{n}", "a": "b"},
                [f"id-{n // 2}"], branch, 0.5)

    core.add_events(row(n) for n in range(20000))
    got = [(e.id, e.type, e.data, e.causal_links, e.branch_id) for e in core.get_all_events()]
    assert got == [(r[0], r[4], r[5], r[6], r[7]) for r in map(row, range(20000))]


@pytest.mark.parametrize(
    "bad_row, message",
    [
        (("x", "2024-01-01"), "row 2: field 'valid_from' expects datetime.datetime, got str"),
        ((7,), "row 2: field 'id' expects str, got int"),
        (("x", at(0), at(0), at(0), "t", {"k": 1}), "row 2: field 'data' expects str, got int"),
        (("x", at(0), at(0), at(0), "t", {}, "abc"), "row 2: field 'causal_links' expects list"),
        (("x", at(0), at(0), at(0), "t", {}, [], "main", "high"),
         "row 2: field 'confidence' expects float, got str"),
        ((), "row 2: expected 1 to 9 fields, got 0"),
        (tuple(FULL_ROW) + (1,), "row 2: expected 1 to 9 fields, got 10"),
        ("x", "row 2: expected a TemporalEvent or a tuple of its fields, got str"),
        (None, "row 2: expected a TemporalEvent or a tuple of its fields, got NoneType"),
    ],
)
def test_a_bad_row_raises_and_keeps_every_row_before_it(core, bad_row, message):
    with pytest.raises(TypeError, match=message.replace("(", r"\(")):
        core.add_events([("a", at(0)), ("b", at(0)), bad_row, ("c", at(0))])
    assert [e.id for e in core.get_all_events()] == ["a", "b"]


def test_a_naive_datetime_is_refused_as_add_event_refuses_it(core):
    with pytest.raises(Exception) as caught:
        core.add_events([("x", dt.datetime(2024, 1, 1))])
    event = taverin.TemporalEvent()
    with pytest.raises(type(caught.value)):
        event.valid_from = dt.datetime(2024, 1, 1)
    assert core.get_all_events() == []


@pytest.mark.parametrize("bad_row, message", [
    (("x", dt.datetime(2024, 1, 1)), "row 1: field 'valid_from': .*naive datetime"),
    (("x", at(0), at(0), dt.datetime(2024, 1, 1)), "row 1: field 'recorded_at': .*naive"),
    (("x\ud800",), "row 1: field 'id': text that is not valid Unicode"),
    (("x", at(0), at(0), at(0), "t", {"k": "\udfff"}), "row 1: field 'data': text that is not"),
    (("x", at(0), at(0), at(0), "t", {}, [], "b\ud800"), "row 1: field 'branch_id': text that"),
], ids=["naive-valid-from", "naive-recorded-at", "surrogate-id", "surrogate-data",
        "surrogate-branch"])
def test_a_value_that_cannot_be_stored_names_its_row_and_field(core, bad_row, message):
    with pytest.raises(ValueError, match=message):
        core.add_events([("a", at(0)), bad_row, ("c", at(0))])
    assert [e.id for e in core.get_all_events()] == ["a"]


def test_not_an_iterable_raises_type_error(core):
    with pytest.raises(TypeError):
        core.add_events(5)


def test_times_keep_their_microseconds(core):
    moment = dt.datetime(2024, 5, 6, 7, 8, 9, 123456, tzinfo=UTC)
    core.add_events([("x", moment, moment, T0)])
    assert core.get("x").valid_from == moment
