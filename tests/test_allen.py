"""Allen relations between events: classification, holds and find_related over the store."""

import pickle

import pytest
from hypothesis import given, settings, strategies as st

import taverin
from taverin import AllenRelation as R
from reasoning_helpers import at, event, store

RELATIONS = [
    ("Precedes", 0), ("Meets", 1), ("Overlaps", 2), ("FinishedBy", 3), ("Contains", 4),
    ("Starts", 5), ("Equals", 6), ("StartedBy", 7), ("During", 8), ("Finishes", 9),
    ("OverlappedBy", 10), ("MetBy", 11), ("PrecededBy", 12),
]


def test_enumeration_members_values_and_registration():
    assert [(name, int(member)) for name, member in R.__members__.items()] == RELATIONS
    names = [n for n in vars(taverin) if not n.startswith("_")]
    assert names.index("AllenRelation") == 0
    assert not hasattr(taverin, "Meets")


def test_enumeration_is_neither_arithmetic_nor_convertible():
    assert R.Meets != 1 and R.Meets == R(1) and R.Meets.value == 1 and R.Meets.name == "Meets"
    assert repr(R.Meets) == "<AllenRelation.Meets: 1>" and str(R.Meets) == "AllenRelation.Meets"
    with pytest.raises(TypeError):
        R.Meets < R.Overlaps
    with pytest.raises(TypeError):
        R.Meets | R.Overlaps
    assert pickle.loads(pickle.dumps(R.During)) == R.During
    assert hash(R.During) == hash(8)


CLASSIFY = [
    # (a, b, relation of a to b)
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
def test_get_allen_relation_and_holds(a, b, expected):
    core = taverin.TemporalCore()
    first, second = event("a", *a), event("b", *b)
    assert core.get_allen_relation(first, second) == expected
    assert core.get_allen_relation(a=first, b=second) == expected
    for _, value in RELATIONS:
        assert core.holds(R(value), first, second) == (R(value) == expected)


def test_holds_for_equal_points_and_unknown_relation_values():
    core = taverin.TemporalCore()
    point = event("p", 20, 20)
    assert not core.holds(R.Meets, point, point)
    assert core.holds(relation=R.Equals, a=point, b=point)
    assert not core.holds(R(13), point, point)


proper = st.tuples(st.integers(-50, 50), st.integers(1, 30)).map(lambda p: (p[0], p[0] + p[1]))


@settings(max_examples=200, deadline=None)
@given(proper, proper)
def test_swapping_proper_intervals_gives_the_converse(a, b):
    core = taverin.TemporalCore()
    forward = core.get_allen_relation(event("a", *a), event("b", *b))
    backward = core.get_allen_relation(event("b", *b), event("a", *a))
    assert int(backward) == 12 - int(forward)
