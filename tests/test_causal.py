"""The causal graph: direct and transitive causes and effects, visibility, blocking, cycles."""

import pytest
from hypothesis import given, settings, strategies as st

import taverin
from conftest import at, make_event
from reference_model import Model, Record


def linked(id, *links, **fields):
    return make_event(id, causal_links=links, **fields)


def build(core, *events):
    for event in events:
        core.add_event(event)
    return core


@pytest.fixture
def chain(core):
    """z names y, y names x."""
    return build(core, linked("x"), linked("y", "x"), linked("z", "y"))


@pytest.mark.parametrize(
    "walk, id, expected",
    [
        ("get_causes", "z", ["y"]),
        ("get_ancestors", "z", ["y", "x"]),
        ("get_effects", "x", ["y"]),
        ("get_descendants", "x", ["y", "z"]),
        ("get_causes", "x", []),
        ("get_effects", "z", []),
    ],
)
def test_chain(chain, walk, id, expected):
    assert getattr(chain, walk)(id) == expected
    assert getattr(chain, walk)(id=id, as_of=None, branch=None) == expected


def test_diamond_lists_the_shared_ancestor_once(core):
    build(core, linked("x"), linked("y", "x"), linked("z", "x"), linked("w", "y", "z"))
    assert core.get_ancestors("w") == ["y", "z", "x"]
    assert core.get_descendants("x") == ["y", "z", "w"]
    assert core.get_effects("x") == ["y", "z"]
    assert not core.has_cycle()  # a node reached twice is not a cycle


def test_repeated_links_and_links_of_every_version_are_merged(core):
    build(core, linked("x"), linked("z"), linked("y", "x", "x", recorded_at=1),
          linked("y", "z", "x", recorded_at=2))
    assert core.get_causes("y") == ["x", "z"]
    assert core.get_causes("y", as_of=at(1)) == ["x", "z"]  # links are not versioned


def test_a_link_to_a_never_stored_id_becomes_an_edge_once_the_id_is_stored(core):
    core.add_event(linked("y", "ghost"))
    assert core.get_causes("y") == []
    for walk in ("get_causes", "get_effects", "get_ancestors", "get_descendants"):
        assert getattr(core, walk)("ghost") == []
    core.add_event(linked("ghost"))
    assert core.get_causes("y") == ["ghost"]
    assert core.get_effects("ghost") == ["y"]


@pytest.mark.parametrize(
    "id, as_of, branch",
    [("never", None, None), ("z", at(-1), None), ("z", None, "unknown")],
    ids=["unknown-id", "start-not-yet-recorded", "unknown-branch"],
)
def test_walks_give_nothing(chain, id, as_of, branch):
    for walk in ("get_causes", "get_effects", "get_ancestors", "get_descendants"):
        assert getattr(chain, walk)(id, as_of, branch) == []


def test_walks_on_an_empty_store(core):
    assert core.get_ancestors("x") == [] and not core.has_cycle()
    assert core.build_causal_graph() is None


def test_start_needs_a_record_by_as_of_even_when_its_causes_are_older(core):
    build(core, linked("x", recorded_at=0), linked("z", "x", recorded_at=5))
    assert core.get_causes("z", as_of=at(4)) == []
    assert core.get_causes("z", as_of=at(5)) == ["x"]


def test_a_node_recorded_after_as_of_blocks_the_walk(core):
    build(core, linked("x", recorded_at=0), linked("y", "x", recorded_at=9),
          linked("z", "y", recorded_at=0))
    assert core.get_ancestors("z", as_of=at(5)) == []
    assert core.get_ancestors("z") == ["y", "x"]
    assert core.get_descendants("x", as_of=at(5)) == []


def test_any_visible_version_makes_a_node_visible(core):
    build(core, linked("x", recorded_at=0), linked("y", "x", recorded_at=1, branch_id="r"),
          linked("y", recorded_at=2, branch_id="main"), linked("z", "y", recorded_at=0))
    core.refute_branch("r")
    # y's latest version names nothing, but the edge y -> x comes from its refuted version.
    assert core.get_ancestors("z") == ["y", "x"]
    assert core.get_ancestors("z", as_of=at(1)) == []


@pytest.fixture
def branched(core):
    """z on main names y (only on p) and m (on main); y names x (on p and main)."""
    return build(
        core, linked("x", branch_id="p"), linked("x"), linked("y", "x", branch_id="p"),
        linked("m"), linked("z", "y", "m"))


@pytest.mark.parametrize(
    "refute, walk, id, branch, expected",
    [
        (False, "get_ancestors", "z", None, ["y", "m", "x"]),
        (False, "get_ancestors", "z", "p", ["y", "x"]),
        (False, "get_ancestors", "z", "main", ["m"]),
        (False, "get_causes", "y", "main", ["x"]),  # the start itself may lie on any branch
        (True, "get_ancestors", "z", None, ["m"]),  # y is hidden and blocks the way to x
        (True, "get_ancestors", "z", "p", ["y", "x"]),  # naming the refuted branch
        (True, "get_descendants", "x", None, []),
        (True, "get_descendants", "x", "p", ["y"]),  # z is not on p
        (True, "get_effects", "m", None, ["z"]),
        (True, "get_causes", "y", None, ["x"]),  # start on a refuted branch
    ],
)
def test_branch_visibility(branched, refute, walk, id, branch, expected):
    if refute:
        branched.refute_branch("p")
    assert getattr(branched, walk)(id, branch=branch) == expected


def test_self_link_is_a_cycle_but_never_its_own_ancestor(core):
    core.add_event(linked("x", "x"))
    assert core.has_cycle()
    assert core.get_ancestors("x") == [] and core.get_causes("x") == ["x"]


def test_cycles_on_refuted_branches_still_count_and_walks_terminate(core):
    build(core, linked("x", "y", branch_id="r"), linked("y", "x", branch_id="r"))
    core.refute_branch("r")
    assert core.has_cycle()
    assert core.get_ancestors("x", branch="r") == ["y"]
    assert core.get_descendants("y", branch="r") == ["x"]


def test_links_to_never_stored_ids_never_form_a_cycle(core):
    build(core, linked("x", "ghost"), linked("y", "x"))
    assert not core.has_cycle()


def test_the_graph_follows_additions_and_pruning(core):
    build(core, linked("x", "y"))
    assert not core.has_cycle()
    core.add_event(linked("y", "x", branch_id="p"))
    assert core.has_cycle()
    core.prune_branch("p")
    assert not core.has_cycle() and core.get_causes("x") == []
    core.build_causal_graph()
    assert core.get_effects("y") == []


def test_clone_has_its_own_graph(chain):
    copy = chain.clone()
    copy.add_event(linked("x", "z"))
    assert copy.has_cycle() and not chain.has_cycle()



def test_returned_ids_are_the_stored_ones_whatever_was_asked_before():
    """Far more distinct ids than any cache of recent answers holds, non-ASCII and long ones,
    and two stores that number different names alike: every answer names the right ids."""
    names = [f"n{n}" for n in range(6000)] + ["é", "ü" * 40, "x" * 100, "日本", ""]
    stores = []
    for order in (names, names[::-1]):
        stores.append(build(taverin.TemporalCore(), linked("hub"),
                            *(linked(name, "hub", previous)
                              for previous, name in zip(["hub", *order], order))))
    for _ in range(2):
        for core, order in zip(stores, (names, names[::-1])):
            assert core.get_effects("hub") == order
            for previous, name in zip(["hub", *order], order):
                assert core.get_causes(name) == (["hub"] if previous == "hub" else ["hub", previous])


# --- every walk against the plain reference model on random stores ---

rows = st.lists(
    st.tuples(st.sampled_from("abcdef"), st.lists(st.sampled_from("abcdefg"), max_size=3),
              st.integers(0, 4), st.sampled_from(["main", "p", "q"])),
    max_size=12,
)


@settings(max_examples=150, deadline=None)
@given(rows, st.sets(st.sampled_from(["p", "q"])), st.sampled_from("abcdefg"),
       st.one_of(st.none(), st.integers(0, 4)), st.sampled_from([None, "main", "p", "q", "x"]))
def test_walks_match_the_reference_model(rows, refuted, id, as_of, branch):
    core, model = taverin.TemporalCore(), Model()
    for event_id, links, recorded, branch_id in rows:
        event = make_event(event_id, causal_links=links, recorded_at=recorded,
                           branch_id=branch_id)
        core.add_event(event)
        model.add_event(Record(event_id, event.valid_from, event.valid_to, event.recorded_at,
                               links=tuple(links), branch=branch_id))
    for name in refuted:
        core.refute_branch(name)
        model.refute_branch(name)
    as_of_time = None if as_of is None else at(as_of)
    for walk in ("get_causes", "get_effects", "get_ancestors", "get_descendants"):
        assert getattr(core, walk)(id, as_of_time, branch) == getattr(model, walk)(
            id, as_of_time, branch), walk
    assert core.has_cycle() == model.has_cycle()
