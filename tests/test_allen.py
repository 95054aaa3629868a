"""Allen relations between events: classification, holds, and find_related over the store."""

import pickle

import pytest
from hypothesis import given, settings, strategies as st

import taverin
from taverin import AllenRelation as R
from conftest import at, make_event

RELATIONS = [
    ("Precedes", 0), ("Meets", 1), ("Overlaps", 2), ("FinishedBy", 3), ("Contains", 4),
    ("Starts", 5), ("Equals", 6), ("StartedBy", 7), ("During", 8), ("Finishes", 9),
    ("OverlappedBy", 10), ("MetBy", 11), ("PrecededBy", 12),
]


def span(id, start, end, **fields):
    return make_event(id, valid_from=start, valid_to=end, **fields)


def test_enumeration_members_values_and_registration():
    assert [(name, int(member)) for name, member in R.__members__.items()] == RELATIONS
    public = [name for name in vars(taverin) if not name.startswith("_")]
    assert public[0] == "AllenRelation"
    assert not hasattr(taverin, "Meets")
    assert "Members:" in R.__doc__ and R.__doc__.rstrip().endswith("PrecededBy")


def test_enumeration_is_neither_arithmetic_nor_convertible():
    assert R.Meets != 1 and R.Meets == R(1) and R.Meets.value == 1 and R.Meets.name == "Meets"
    assert repr(R.Meets) == "<AllenRelation.Meets: 1>" and str(R.Meets) == "AllenRelation.Meets"
    with pytest.raises(TypeError):
        R.Meets < R.Overlaps
    with pytest.raises(TypeError):
        R.Meets | R.Overlaps
    assert pickle.loads(pickle.dumps(R.During)) == R.During
    assert hash(R.During) == hash(8) and int(R.During) == 8


CLASSIFY = [
    # a, b, how a stands to b
    ((10, 20), (21, 30), R.Precedes),
    ((10, 20), (20, 30), R.Meets),
    ((10, 30), (20, 40), R.Overlaps),
    ((10, 30), (20, 30), R.FinishedBy),
    ((10, 40), (20, 30), R.Contains),
    ((10, 20), (10, 30), R.Starts),
    ((10, 20), (10, 20), R.Equals),
    ((10, 30), (10, 20), R.StartedBy),
    ((20, 30), (10, 40), R.During),
    ((20, 30), (10, 30), R.Finishes),
    ((20, 40), (10, 30), R.OverlappedBy),
    ((20, 30), (10, 20), R.MetBy),
    ((21, 30), (10, 20), R.PrecededBy),
    ((20, 20), (20, 30), R.Meets),
    ((20, 20), (10, 30), R.During),
    ((20, 20), (10, 20), R.Finishes),
    ((20, 20), (20, 20), R.Equals),
    ((20, 20), (25, 25), R.Precedes),
    ((10, 20), (20, 20), R.Meets),
    ((10, 20), (15, 15), R.Contains),
    ((10, 20), (10, 10), R.MetBy),
    ((30, 20), (10, 40), R.During),
    ((30, 20), (20, 25), R.Meets),
    ((10, 20), (10, 5), R.PrecededBy),
]


@pytest.mark.parametrize(
    "a, b, expected", CLASSIFY, ids=[f"{a}-{b}-{r.name}" for a, b, r in CLASSIFY]
)
def test_get_allen_relation_and_holds(core, a, b, expected):
    first, second = span("a", *a), span("b", *b)
    assert core.get_allen_relation(first, second) == expected
    assert core.get_allen_relation(a=first, b=second) == expected
    for _, value in RELATIONS:
        assert core.holds(R(value), first, second) == (R(value) == expected)


def test_holds_for_equal_points_and_values_outside_the_enumeration(core):
    point = span("p", 20, 20)
    assert not core.holds(R.Meets, point, point)
    assert core.holds(relation=R.Equals, a=point, b=point)
    assert not core.holds(R(13), point, point)
    assert not core.holds(R(-1), point, point)


proper = st.tuples(st.integers(-50, 50), st.integers(1, 30)).map(lambda p: (p[0], p[0] + p[1]))


@settings(max_examples=200, deadline=None)
@given(proper, proper)
def test_swapping_proper_intervals_gives_the_converse(a, b):
    core = taverin.TemporalCore()
    forward = core.get_allen_relation(span("a", *a), span("b", *b))
    backward = core.get_allen_relation(span("b", *b), span("a", *a))
    assert int(backward) == 12 - int(forward)


# --- find_related ---


@pytest.fixture
def timeline(core):
    """Source s = [10, 20] and one neighbour per relation, added out of valid_from order."""
    for id, start, end in [
        ("s", 10, 20), ("late", 25, 30), ("meets", 20, 30), ("overlaps", 15, 25),
        ("finished_by", 15, 20), ("contains", 12, 18), ("starts", 10, 15), ("equals", 10, 20),
        ("started_by", 10, 25), ("during", 5, 25), ("finishes", 5, 20), ("overlapped_by", 5, 15),
        ("met_by", 5, 10), ("early", 0, 5), ("early2", 1, 4),
    ]:
        core.add_event(span(id, start, end))
    return core


@pytest.mark.parametrize(
    "relation, expected",
    [
        (R.Precedes, ["late"]),
        (R.Meets, ["meets"]),
        (R.Overlaps, ["overlaps"]),
        (R.FinishedBy, ["finished_by"]),
        (R.Contains, ["contains"]),
        (R.Starts, ["started_by"]),
        (R.Equals, ["equals"]),
        (R.StartedBy, ["starts"]),
        (R.During, ["during"]),
        (R.Finishes, ["finishes"]),
        (R.OverlappedBy, ["overlapped_by"]),
        (R.MetBy, ["met_by"]),
        (R.PrecededBy, ["early", "early2"]),
        (R(13), []),
    ],
    ids=lambda value: value.name if isinstance(value, R) and int(value) < 13 else None,
)
def test_find_related_each_relation(timeline, relation, expected):
    # The relation is how the source stands to each result, so "starts" is started by s.
    assert timeline.find_related("s", relation) == expected


def test_find_related_results_are_ordered_by_valid_from(core):
    for id, start in [("c", 30), ("a", 22), ("b", 25)]:
        core.add_event(span(id, start, start + 1))
    core.add_event(span("s", 10, 20))
    assert core.find_related(id="s", relation=R.Precedes) == ["a", "b", "c"]


def test_find_related_never_returns_the_source(core):
    core.add_event(span("s", 10, 20, recorded_at=1))
    core.add_event(span("s", 30, 40, recorded_at=0))  # an older version the source precedes
    assert core.find_related("s", R.Precedes) == []
    assert core.find_related("s", R.Precedes, as_of=at(0)) == []


def test_find_related_counts_every_version_on_its_own(core):
    core.add_event(span("s", 10, 20))
    core.add_event(span("x", 0, 5, recorded_at=1))
    core.add_event(span("x", 1, 6, recorded_at=2))
    core.add_event(span("y", 0, 5, recorded_at=1))
    core.add_event(span("y", 10, 12, recorded_at=2))  # the latest y no longer precedes s
    assert core.find_related("s", R.PrecededBy) == ["x", "y", "x"]


def test_find_related_source_is_the_latest_version_recorded_by_as_of(core):
    core.add_event(span("s", 10, 20, recorded_at=1))
    core.add_event(span("s", 40, 50, recorded_at=5))
    core.add_event(span("x", 30, 35, recorded_at=0))
    assert core.find_related("s", R.Precedes) == []
    assert core.find_related("s", R.Precedes, as_of=at(4)) == ["x"]
    assert core.find_related("s", R.PrecededBy) == ["x"]


@pytest.mark.parametrize(
    "id, as_of, branch",
    [("never", None, None), ("ghost", None, None), ("s", at(-1), None), ("s", None, "nope"),
     ("s", None, "known-empty")],
    ids=["unknown-id", "link-target-only", "as-of-before-source", "unknown-branch",
         "branch-without-records"],
)
def test_find_related_gives_nothing(core, id, as_of, branch):
    core.add_event(span("s", 10, 20, causal_links=["ghost"]))
    core.add_event(span("x", 30, 40))
    core.refute_branch("known-empty")
    assert core.find_related(id, R.Precedes, as_of, branch) == []


def test_find_related_branches_and_refutation(core):
    core.add_event(span("s", 10, 20, branch_id="r"))
    core.add_event(span("x", 30, 40, branch_id="r"))
    core.add_event(span("m", 30, 40))
    core.add_event(span("later", 50, 60, recorded_at=9))
    core.refute_branch("r")
    # The source lies only on a refuted branch and is still used.
    assert core.find_related("s", R.Precedes) == ["m", "later"]
    assert core.find_related("s", R.Precedes, branch="r") == ["x"]
    assert core.find_related("s", R.Precedes, branch="main") == ["m", "later"]
    assert core.find_related("s", R.Precedes, as_of=at(5), branch="main") == ["m"]


def test_find_related_narrows_inverted_records_by_their_start(core):
    core.add_event(span("s", 10, 20))
    inverted = span("inverted", 15, 5)
    core.add_event(inverted)
    assert core.get_allen_relation(span("s", 10, 20), inverted) == R.PrecededBy
    assert core.find_related("s", R.PrecededBy) == []


# --- find_related against a brute-force scan of get_all_events ---

BRANCHES = ["main", "b1", "b2"]
records = st.lists(
    st.tuples(st.sampled_from("abcde"), st.integers(0, 12), st.integers(-2, 8),
              st.integers(0, 6), st.sampled_from(BRANCHES)),
    max_size=14,
)


def brute_force_related(core, id, relation, as_of, branch, known_branches):
    events = core.get_all_events()
    refuted = set(core.get_refuted_branches())
    recorded = [e for e in events if e.id == id and (as_of is None or e.recorded_at <= as_of)]
    if not recorded or (branch is not None and branch not in known_branches):
        return []
    latest = max(e.recorded_at for e in recorded)
    source = next(e for e in recorded if e.recorded_at == latest)
    s1, s2 = source.valid_from, source.valid_to
    found = []
    for e in sorted(events, key=lambda e: e.valid_from):  # stable: equal starts in record order
        if relation in (R.Precedes, R.Meets):
            in_family = e.valid_from >= s2
        elif relation in (R.MetBy, R.PrecededBy):
            in_family = e.valid_from <= s1
        else:
            in_family = e.valid_from <= s2 and e.valid_to >= s1
        on_branch = e.branch_id == branch if branch is not None else e.branch_id not in refuted
        if (in_family and on_branch and e.id != id
                and (as_of is None or e.recorded_at <= as_of)
                and core.get_allen_relation(source, e) == relation):
            found.append(e.id)
    return found


@settings(max_examples=150, deadline=None)
@given(
    records,
    st.sets(st.sampled_from(["b1", "b2", "b3"])),
    st.sampled_from("abcdef"),
    st.sampled_from([R(v) for v in range(13)]),
    st.one_of(st.none(), st.integers(0, 6)),
    st.sampled_from([None, "main", "b1", "b2", "b3", "unknown"]),
)
def test_find_related_matches_a_brute_force_scan(rows, refuted, id, relation, as_of, branch):
    core = taverin.TemporalCore()
    for event_id, start, length, recorded, branch_id in rows:
        core.add_event(span(event_id, start, start + length, recorded_at=recorded,
                            branch_id=branch_id))
    for name in refuted:
        core.refute_branch(name)
    known = {"main"} | {row[4] for row in rows} | refuted
    as_of_time = None if as_of is None else at(as_of)
    assert core.find_related(id, relation, as_of_time, branch) == brute_force_related(
        core, id, relation, as_of_time, branch, known)
