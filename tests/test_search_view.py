"""Search's view and filters: names matched as the store numbers them, the window and latest-only
rule the same as query_range's, and a vector the store cannot rank refused on every path."""

import math

import pytest

import taverin
from conftest import at, make_event


@pytest.fixture
def named():
    """Versions whose names cross roles: values shared by two keys, a type that is also a value,
    a key that is also a type."""
    core = taverin.TemporalCore()
    for event in [
        make_event("a", type="note", data={"k": "x", "j": "y"}),
        make_event("b", type="x", data={"k": "y"}),
        make_event("c", type="note", data={"j": "x"}),
        make_event("d", type="k", data={"k": "x", "j": "x"}),
    ]:
        core.add_event(event)
    return core


@pytest.mark.parametrize("filters, expected", [
    ({"where": {"k": "x"}}, {"a", "d"}),
    ({"where": {"k": "y"}}, {"b"}),
    ({"where": {"j": "y"}}, {"a"}),
    ({"where": {"k": "x", "j": "x"}}, {"d"}),
    ({"where": {"k": "x", "j": "y"}}, {"a"}),
    ({"where": {"k": "note"}}, set()),   # a value the store holds only as a type
    ({"where": {"note": "x"}}, set()),   # a key it holds only as a type
    ({"where": {"absent": "x"}}, set()),
    ({"where": {"k": "absent"}}, set()),
    ({"where": {}}, {"a", "b", "c", "d"}),
    ({"types": ["x"]}, {"b"}),
    ({"types": ["k"]}, {"d"}),
    ({"types": ["j"]}, set()),           # a key, never a type
    ({"types": ["y"]}, set()),           # a value, never a type
    ({"types": ["note", "x", "absent"]}, {"a", "b", "c"}),
    ({"types": ["note", "note"]}, {"a", "c"}),
    ({"types": []}, set()),
    ({"types": ["absent"]}, set()),
    ({"ids": ["a", "b", "absent"], "types": ["x"]}, {"b"}),
    ({"ids": ["d", "c"], "where": {"j": "x"}}, {"c", "d"}),
    ({"ids": []}, set()),
])
def test_filters_match_names_in_their_own_role(named, filters, expected):
    for query in (None, "x note y"):
        hits = named.search(query, limit=100, **filters)
        assert {hit.event.id for hit in hits} == expected, query


def versions_over_time():
    """Versions of three ids whose valid intervals touch, hold one instant, or are corrected later,
    on main and on a branch."""
    core = taverin.TemporalCore()
    for number, event in enumerate([
        make_event("p", valid_from=0, valid_to=10, recorded_at=1),
        make_event("p", valid_from=20, valid_to=30, recorded_at=2),   # moved later
        make_event("q", valid_from=10, valid_to=10, recorded_at=3),   # one instant
        make_event("q", valid_from=10, valid_to=15, recorded_at=3),   # same recorded_at
        make_event("r", valid_from=5, valid_to=25, recorded_at=4),
        make_event("r", valid_from=0, valid_to=4, recorded_at=6),
        make_event("r", valid_from=40, valid_to=50, recorded_at=5, branch_id="what-if"),
    ]):
        # A rare word has fewer versions than most windows, so its postings are walked.
        event.data = {"text": "fact rare" if number in (0, 3, 5) else "fact"}
        core.add_event(event)
    return core


def key(event):
    return (event.id, event.recorded_at, event.valid_from, event.valid_to)


WINDOWS = [(0, 0), (4, 5), (10, 10), (15, 20), (30, 30), (31, 39), (0, 50), (50, 50)]
AS_OF = [None, 1, 2, 3, 4, 5, 6]


@pytest.mark.parametrize("window", WINDOWS)
@pytest.mark.parametrize("latest_only", [True, False])
@pytest.mark.parametrize("branch", ["main", "what-if"])
def test_window_and_latest_only_follow_query_range(window, latest_only, branch):
    core = versions_over_time()
    span = taverin.TimeWindow(at(window[0]), at(window[1]))
    for as_of in AS_OF:
        when = None if as_of is None else at(as_of)
        expected = core.query_range(span, as_of=when, branch=branch, latest_only=latest_only)
        # By attribute (the window's records visited) and by text: postings walked or looked up.
        for query in (None, "fact", "rare"):
            hits = core.search(query, limit=100, window=span, as_of=when, branch=branch,
                               latest_only=latest_only)
            wanted = [event for event in expected if (query or "") in event.data["text"]]
            assert sorted(map(key, (hit.event for hit in hits))) == sorted(map(key, wanted)), (
                as_of, query)


BAD_VECTOR = [1.0, 2.0]  # The store's vectors have 3 dimensions.


@pytest.mark.parametrize("query, keywords", [
    (None, {}),
    (None, {"branch": "no-such-branch"}),
    (None, {"limit": 0}),
    (None, {"offset": 1000}),
    ("apple", {}),
    ("apple", {"branch": "no-such-branch"}),
    ("apple", {"limit": 0}),
    ("the", {}),                       # a query left with no terms
    ("", {}),
    ("nothing matches this", {}),
    ("apple", {"window": taverin.TimeWindow(at(100), at(200))}),
    (" ".join(f"w{n}" for n in range(300)), {}),  # too many words: the vector is named first
])
def test_a_vector_the_store_cannot_rank_is_refused_on_every_path(query, keywords):
    core = taverin.TemporalCore()
    core.add_event(make_event("a", data={"text": "apple"}), [1.0, 0.0, 0.0])
    with pytest.raises(ValueError, match="^TemporalCore.search: vectors of 2 dimensions, but "
                                         "this store's have 3$"):
        core.search(query, vector=BAD_VECTOR, **keywords)


@pytest.mark.parametrize("weight", [-1.0, -0.0 - 1e-300, math.nan, math.inf, -math.inf])
def test_a_vector_weight_out_of_range_is_refused_and_changes_nothing(weight):
    core = taverin.TemporalCore()
    before = core.configure_vector_search(approximate_from=7, vector_weight=0.5)
    with pytest.raises(ValueError, match="^TemporalCore.configure_vector_search: vector_weight "
                                         "must be a finite number >= 0$"):
        core.configure_vector_search(approximate_from=99, vector_weight=weight)
    assert core.configure_vector_search() == before == {"approximate_from": 7, "vector_weight": 0.5}
    assert core.configure_vector_search(vector_weight=0.0)["vector_weight"] == 0.0
