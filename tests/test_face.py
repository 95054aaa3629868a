"""The Python face as a user meets it: documentation, values, reprs, history, latest-only
reads, exact time conversion and UTF-8 checked strings."""

import copy
import datetime as dt
import inspect
import pickle

import pytest
from hypothesis import example, given, settings, strategies as st

import taverin
from conftest import EPOCH, UTC, at, make_event

FIXED_DOCS = {
    (taverin.TemporalCore, "clone"): (
        "Deep-copy the core into an independent TemporalCore. Use for hypothetical reasoning: "
        "clone, mutate the copy, query, drop."),
    (taverin.TemporalCore, "why_not"): (
        "Counterfactual: return one CounterfactualExplanation per refuted projection branch that "
        "contained a prediction of `id`. Empty if the event actually happened on main."),
    (taverin.TemporalEngine, "explain_with"): (
        "Hypothetical explain: clone the core, apply the mutation, and run explain() on the "
        "target in the fork. Original core is untouched."),
    (taverin, "compute_decay"): "Compute decayed confidence using Kelmora2 exponential model.",
}


def public_classes():
    return [value for name, value in vars(taverin).items()
            if inspect.isclass(value) and not name.startswith("_")]


def documented_members():
    """(owner, name, object) for every public method and property of every class, leaving out
    what the binding layer generates: enumeration members with their name and value, and the
    refusing __init__ of classes without a constructor."""
    for cls in public_classes():
        enumeration = hasattr(cls, "__members__")
        for name, value in vars(cls).items():
            if name.startswith("_") and name != "__init__":
                continue
            if isinstance(value, cls) or (enumeration and name in ("name", "value", "__init__")):
                continue
            if name == "__init__" and "slot wrapper" in repr(value):
                continue
            yield cls, name, value


def prose(docstring):
    """The docstring without the signature lines the binding layer puts before it."""
    lines = [line for line in (docstring or "").splitlines()
             if line.strip() and "(self" not in line and not line.startswith("Overloaded")
             and not line[:1].isdigit()]
    return " ".join(lines).strip()


def test_every_class_method_and_property_is_documented():
    undocumented = [f"{cls.__name__}.{name}" for cls, name, value in documented_members()
                    if not prose(getattr(value, "__doc__", None))]
    undocumented += [cls.__name__ for cls in public_classes() if not prose(cls.__doc__)]
    undocumented += [name for name, value in vars(taverin).items()
                     if callable(value) and not inspect.isclass(value) and not prose(value.__doc__)]
    assert undocumented == []


@pytest.mark.parametrize("owner, name", list(FIXED_DOCS), ids=[n for _, n in FIXED_DOCS])
def test_fixed_docstrings_stay_exact(owner, name):
    assert getattr(owner, name).__doc__.splitlines()[1:] == ["", FIXED_DOCS[(owner, name)]]


def test_defaults_have_readable_signatures():
    signature = taverin.TemporalEvent.__init__.__doc__.splitlines()[0]
    assert "valid_from: datetime.datetime = datetime.datetime(1970, 1, 1, 0, 0, " \
           "tzinfo=datetime.timezone.utc)" in signature
    assert "data: collections.abc.Mapping[str, str] = {}" in signature
    assert "latest_only: bool = False" in taverin.TemporalCore.query_range.__doc__


# Values: keyword construction, equality, copies, pickles, reprs.

FULL = dict(id="e1", valid_from=at(1), valid_to=at(2), recorded_at=at(3), type="sensor",
            data={"b": "2", "a": "1"}, causal_links=["x", "x"], branch_id="b", confidence=0.5)


def test_keyword_constructor_sets_every_field_and_defaults_stay():
    event = taverin.TemporalEvent(**FULL)
    assert event == make_event(**{**FULL, "valid_from": 1, "valid_to": 2, "recorded_at": 3})
    assert list(event.data) == ["a", "b"]
    assert taverin.TemporalEvent("e1", at(1)).valid_from == at(1)
    default = taverin.TemporalEvent()
    assert (default.id, default.branch_id, default.confidence, default.valid_to) == (
        "", "main", 1.0, EPOCH)


@pytest.mark.parametrize("field, other", [
    ("id", "e2"), ("valid_from", at(9)), ("valid_to", at(9)), ("recorded_at", at(9)),
    ("type", "x"), ("data", {"a": "1"}), ("causal_links", ["x"]), ("branch_id", "main"),
    ("confidence", 0.25)])
def test_events_equal_only_when_every_field_is(field, other):
    first, second = taverin.TemporalEvent(**FULL), taverin.TemporalEvent(**FULL)
    assert first == second and not first != second
    setattr(second, field, other)
    assert first != second
    assert first != "e1" and first != None  # noqa: E711


def test_windows_and_results_compare_by_value(core):
    assert taverin.TimeWindow(at(0), at(1)) == taverin.TimeWindow(at(0), at(1))
    assert taverin.TimeWindow(at(0), at(1)) != taverin.TimeWindow(at(0), at(2))
    core.add_event(make_event("x", 0, 1))
    core.add_event(make_event("y", 2, 3, causal_links=["x"]))
    core.add_projection(make_event("z", 4, 5, causal_links=["y"], branch_id="p"))
    core.refute_branch("p")
    engine = taverin.TemporalEngine(core)
    assert engine.explain("y") == engine.explain("y")
    assert engine.explain("y") != engine.explain("y", require_completed_before=False)
    assert core.why_not("z") == core.why_not("z")
    detector = taverin.AnomalyDetector(core)
    window = taverin.TimeWindow(at(0), at(10))
    assert detector.detect_loitering(window, 0.5) == detector.detect_loitering(window, 0.5)
    assert taverin.DecayConfig() == taverin.DecayConfig(86400.0)
    assert taverin.DecayConfig() != taverin.security_decay()


@pytest.mark.parametrize("value, change", [
    (taverin.TemporalEvent(**FULL), lambda v: setattr(v, "data", {})),
    (taverin.TimeWindow(at(-5), at(5)), lambda v: setattr(v, "end", at(0))),
    (taverin.DecayConfig(1.0, 2.0, 3.0, 4.0), lambda v: setattr(v, "floor", 0.0)),
], ids=["event", "window", "decay"])
@pytest.mark.parametrize("duplicate", [copy.copy, copy.deepcopy,
                                       lambda v: pickle.loads(pickle.dumps(v))],
                         ids=["copy", "deepcopy", "pickle"])
def test_copies_and_pickles_are_equal_and_independent(value, change, duplicate):
    twin = duplicate(value)
    assert twin == value and twin is not value and type(twin) is type(value)
    change(twin)
    assert twin != value


def test_events_are_unhashable_because_they_are_mutable():
    with pytest.raises(TypeError):
        hash(taverin.TemporalEvent())


def test_reprs_show_the_content(core, tmp_path):
    core.add_event(make_event("x", 0, 1))
    core.add_event(make_event("x", 0, 1, recorded_at=1))
    core.add_projection(make_event("y", 2, 3, branch_id="p"))
    core.refute_branch("q")
    counts = "<TemporalCore events=3 ids=2 branches=2 refuted=1>"
    engine = taverin.TemporalEngine(core)
    assert repr(core) == counts
    assert repr(engine) == f"<TemporalEngine core={counts}>"
    assert repr(taverin.LLMToolAdapter(core, engine)) == f"<LLMToolAdapter core={counts}>"
    assert repr(taverin.AnomalyDetector(core)) == f"<AnomalyDetector core={counts}>"
    assert repr(taverin.TemporalPersistence(core)) == (
        f"<TemporalPersistence format_version={taverin.TemporalPersistence.format_version} "
        f"core={counts}>")
    assert repr(taverin.TimeWindow(at(0), at(0.5))) == (
        "<TimeWindow start=2024-01-01T00:00:00+00:00 end=2024-01-01T00:00:00.500000+00:00>")
    assert repr(taverin.TemporalCore()) == "<TemporalCore events=0 ids=0 branches=0 refuted=0>"


# Asking what a user asks: one fact's history, and what holds now.

@pytest.fixture
def corrected(core):
    """door: seen at 20-21 (recorded 21), corrected to 40-41 (recorded 50), a refuted guess on
    branch g (recorded 30) and a tie at 50 added after the correction."""
    core.add_event(make_event("door", 20, 21, recorded_at=21, type="first"))
    core.add_projection(make_event("door", 22, 23, recorded_at=30, type="guess", branch_id="g"))
    core.add_event(make_event("door", 40, 41, recorded_at=50, type="corrected"))
    core.add_event(make_event("door", 40, 41, recorded_at=50, type="tie"))
    core.refute_branch("g")
    return core


@pytest.mark.parametrize("branch, expected", [
    (None, ["first", "guess", "corrected", "tie"]),
    ("main", ["first", "corrected", "tie"]),
    ("g", ["guess"]),
    ("unknown", []),
])
def test_history_lists_versions_in_transaction_order(corrected, branch, expected):
    history = corrected.history("door", branch=branch)
    assert [event.type for event in history] == expected
    assert corrected.history(id="door") == corrected.history("door", None)
    assert corrected.history("nope") == []


@pytest.mark.parametrize("window, as_of, branch, expected", [
    ((15, 30), None, None, []),               # the correction moved it out
    ((15, 30), 40, None, ["first"]),          # before the correction it was there
    ((35, 45), None, None, ["corrected"]),    # the first-added of the tie
    ((21, 21), 21, None, ["first"]),          # touching at one instant counts
    ((15, 30), None, "g", ["guess"]),         # a refuted branch when named
    ((15, 30), 29, "g", []),
    ((15, 30), None, "unknown", []),
])
def test_latest_only_keeps_what_holds_now(corrected, window, as_of, branch, expected):
    span = taverin.TimeWindow(at(window[0]), at(window[1]))
    as_of_time = None if as_of is None else at(as_of)
    latest = corrected.query_range(span, as_of_time, branch, latest_only=True)
    assert [event.type for event in latest] == expected
    every = corrected.query_range(span, as_of=as_of_time, branch=branch)
    assert every == corrected.query_range(span, as_of_time, branch, False)
    assert all(event in every for event in latest)


# Exact time conversion, through calendar fields both ways.

LAST_MICROSECOND = dt.datetime.max.replace(tzinfo=UTC)


def zone(hours, minutes=0):
    return dt.timezone(dt.timedelta(hours=hours, minutes=minutes))


@pytest.mark.parametrize("value, expected", [
    (dt.datetime(3000, 1, 1, 0, 0, 0, 123457, tzinfo=UTC), None),
    (dt.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=UTC), None),
    (dt.datetime.max.replace(tzinfo=UTC), None),
    (dt.datetime.min.replace(tzinfo=UTC), None),
    (dt.datetime(1, 1, 1, 5, 30, tzinfo=zone(5, 30)), dt.datetime.min.replace(tzinfo=UTC)),
    (dt.datetime.max.replace(tzinfo=zone(23, 59)),
     dt.datetime(9999, 12, 31, 0, 0, 59, 999999, tzinfo=UTC)),
    (dt.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC), None),
    (dt.datetime(2024, 2, 29, 12, 0, 0, 1, tzinfo=zone(-8)),
     dt.datetime(2024, 2, 29, 20, 0, 0, 1, tzinfo=UTC)),
], ids=["year-3000-micro", "last-microsecond", "max", "min", "min-in-utc-from-offset",
        "max-with-offset", "before-epoch", "leap-day-offset"])
def test_every_aware_datetime_round_trips_exactly(core, value, expected):
    expected = expected or value
    event = taverin.TemporalEvent(id="x", valid_from=value, valid_to=value, recorded_at=value)
    core.add_projection(taverin.TemporalEvent(id="plan", branch_id="b"))
    assert event.valid_from == expected and event.valid_from.tzinfo is UTC
    core.add_event(event)
    assert core.get("x").recorded_at == expected
    if expected == LAST_MICROSECOND:  # no later reading is left for the clock to give
        for stamped in [core.now, lambda: core.record("y"), lambda: core.promote_branch("b")]:
            with pytest.raises(OverflowError, match="cannot read past 9999-12-31T23:59:59.999999Z"):
                stamped()
        assert len(core.get_all_events()) == 2  # the plan and x: nothing added
    else:
        assert core.now() > expected  # the clock still reads after the latest recorded_at


OFFSETS = st.integers(-(24 * 60 - 1), 24 * 60 - 1).map(lambda minutes: zone(0, minutes))


@settings(max_examples=300, deadline=None)
@given(st.datetimes(timezones=OFFSETS))
@example(dt.datetime.max.replace(tzinfo=UTC))
@example(dt.datetime.min.replace(tzinfo=UTC))
@example(dt.datetime(3000, 12, 31, 23, 59, 59, 999999, tzinfo=zone(-23, -59)))
@example(dt.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=zone(0, 1)))
def test_any_aware_datetime_comes_back_as_the_same_instant_or_is_refused(value):
    # Comparing aware datetimes compares instants; the reference is Python's own arithmetic.
    in_utc_range = dt.datetime.min.replace(tzinfo=UTC) <= value <= dt.datetime.max.replace(
        tzinfo=UTC)
    try:
        window = taverin.TimeWindow(value, value)
    except ValueError as error:
        assert not in_utc_range and "outside the years 1 to 9999" in str(error)
    else:
        assert in_utc_range and window.start == value and window.start.tzinfo is UTC


@pytest.mark.parametrize("value", [
    dt.datetime.min.replace(tzinfo=zone(0, 1)),
    dt.datetime.max.replace(tzinfo=zone(0, -1)),
], ids=["before-year-1-in-utc", "after-year-9999-in-utc"])
def test_instants_a_utc_datetime_cannot_show_are_refused_at_the_call(core, value):
    with pytest.raises(ValueError, match="outside the years 1 to 9999"):
        core.add_event(taverin.TemporalEvent(id="x", valid_from=value))
    assert core.get_all_events() == []


def test_fold_picks_the_offset_of_the_repeated_hour():
    zoneinfo = pytest.importorskip("zoneinfo")
    try:
        new_york = zoneinfo.ZoneInfo("America/New_York")
    except zoneinfo.ZoneInfoNotFoundError:
        pytest.skip("no time zone database")
    first = dt.datetime(2024, 11, 3, 1, 30, tzinfo=new_york)
    window = taverin.TimeWindow(first, first.replace(fold=1))
    assert (window.start, window.end) == (dt.datetime(2024, 11, 3, 5, 30, tzinfo=UTC),
                                          dt.datetime(2024, 11, 3, 6, 30, tzinfo=UTC))


def test_a_tzinfo_without_an_offset_is_naive():
    class NoOffset(dt.tzinfo):
        def utcoffset(self, _):
            return None

    with pytest.raises(ValueError, match="naive datetime is ambiguous"):
        taverin.TimeWindow(dt.datetime(2024, 1, 1, tzinfo=NoOffset()), EPOCH)


# Strings must be UTF-8: bytes that are not are refused at the call and nothing is stored.

BAD = b"caf\xe9"


@pytest.mark.parametrize("call", [
    lambda core: taverin.TemporalEvent(id=BAD),
    lambda core: setattr(taverin.TemporalEvent(), "type", bytearray(BAD)),
    lambda core: setattr(taverin.TemporalEvent(), "data", {"k": BAD}),
    lambda core: setattr(taverin.TemporalEvent(), "data", {BAD: "v"}),
    lambda core: setattr(taverin.TemporalEvent(), "causal_links", ["ok", BAD]),
    lambda core: core.refute_branch(BAD),
    lambda core: core.get(BAD),
    lambda core: core.history("x", branch=BAD),
    lambda core: core.get_projections(BAD),
], ids=["constructor", "bytearray-property", "data-value", "data-key", "links", "refute",
        "get", "history-branch", "projections"])
def test_invalid_utf8_bytes_are_refused_and_nothing_is_stored(core, call):
    with pytest.raises(UnicodeDecodeError, match="can't decode byte 0xe9"):
        call(core)
    assert core.get_all_events() == [] and core.get_refuted_branches() == []


def test_valid_utf8_bytes_and_str_are_accepted_and_surrogates_refused(core):
    event = taverin.TemporalEvent(id="caf\u00e9".encode(), branch_id=bytearray(b"main"))
    assert (event.id, event.branch_id) == ("caf\u00e9", "main")
    with pytest.raises(UnicodeEncodeError):
        event.type = "\udce9"
    assert event.type == ""
