"""why_not: one entry per refuted prediction, with its would-have-been causes."""

import gc

import pytest

import taverin
from conftest import make_event

WHY_NOT_DOC = (
    "Counterfactual: return one CounterfactualExplanation per refuted projection branch that "
    "contained a prediction of `id`. Empty if the event actually happened on main."
)


def linked(id, *links, **fields):
    return make_event(id, causal_links=links, **fields)


def entries(core, id):
    return [(e.branch, e.hypothetical_event.id, e.hypothetical_event.confidence,
             [c.id for c in e.would_have_been_causes]) for e in core.why_not(id)]


@pytest.mark.parametrize(
    "fate, expected",
    [
        ("open", []),
        ("refuted", [("b", "x", 0.5, [])]),
        ("promoted", []),
        ("refuted-then-promoted", []),
        ("pruned", []),
    ],
)
def test_only_refuted_predictions_count(core, fate, expected):
    core.add_event(linked("x", branch_id="b", confidence=0.5))
    for step in fate.split("-then-"):
        getattr(core, {"refuted": "refute_branch", "promoted": "promote_branch",
                       "pruned": "prune_branch", "open": "is_refuted"}[step])("b")
    assert entries(core, "x") == expected


def test_unknown_ids_and_main_only_events_give_nothing(core):
    core.add_event(linked("m"))
    core.refute_branch("b")
    assert core.why_not("never") == [] and core.why_not(id="m") == []


def test_one_entry_per_refuted_record_in_order_of_addition(core):
    core.add_event(linked("x", branch_id="c", confidence=0.1))
    core.add_event(linked("x", branch_id="b", confidence=0.2))
    core.add_event(linked("x", branch_id="c", confidence=0.3))
    core.add_event(linked("x", branch_id="open", confidence=0.4))
    core.add_event(linked("x", confidence=0.9))  # also on main: the refuted entries stay
    core.refute_branch("b")
    core.refute_branch("c")
    assert entries(core, "x") == [("c", "x", 0.1, []), ("b", "x", 0.2, []),
                                  ("c", "x", 0.3, [])]


@pytest.mark.parametrize(
    "events, expected",
    [
        ([linked("x", "y", branch_id="b"), linked("y", "z"), linked("z")], ["y", "z"]),
        ([linked("x", "y", "z", branch_id="b"), linked("y", "w"), linked("z", "w"), linked("w")],
         ["y", "z", "w"]),
        ([linked("x", "ghost", "y", branch_id="b"), linked("y", "x")], ["y"]),
        ([linked("x", "y", branch_id="b"), linked("y", branch_id="b")], ["y"]),
        ([linked("x", "y", branch_id="b"), linked("y", branch_id="other")], ["y"]),
    ],
    ids=["chain", "diamond", "never-stored-and-cycle-back", "cause-on-refuted-branch",
         "cause-on-refuted-other-branch"],
)
def test_would_have_been_causes_walk_every_branch(core, events, expected):
    for event in events:
        core.add_event(event)
    core.refute_branch("b")
    core.refute_branch("other")
    assert [entry[3] for entry in entries(core, "x")] == [expected]


def test_causes_are_latest_versions_with_no_transaction_limit(core):
    core.add_event(linked("x", "y", branch_id="b"))
    core.add_event(linked("y", recorded_at=1, type="old"))
    core.add_event(linked("y", recorded_at=5, type="new", branch_id="b"))
    core.add_event(linked("y", recorded_at=5, type="tie-added-later"))
    core.refute_branch("b")
    (entry,) = core.why_not("x")
    assert [(c.id, c.type) for c in entry.would_have_been_causes] == [("y", "new")]


def test_entry_face(core):
    core.add_event(linked("x", "y", "z", branch_id="b"))
    core.add_event(linked("y"))
    core.add_event(linked("z"))
    core.refute_branch("b")
    (entry,) = core.why_not("x")
    assert repr(entry) == "<CounterfactualExplanation branch='b' event='x' causes=2>"
    assert entry.branch == "b"
    for name in ("branch", "hypothetical_event", "would_have_been_causes"):
        with pytest.raises(AttributeError):
            setattr(entry, name, None)
    with pytest.raises(TypeError):
        taverin.CounterfactualExplanation()
    assert taverin.TemporalCore.why_not.__doc__.splitlines()[1:] == ["", WHY_NOT_DOC]


def test_entry_with_no_causes_and_odd_names_is_printed_as_is(core):
    core.add_event(linked("it's", branch_id="a'b"))
    core.refute_branch("a'b")
    assert repr(core.why_not("it's")[0]) == (
        "<CounterfactualExplanation branch='a'b' event='it's' causes=0>")


def test_properties_are_views_that_keep_the_entry_alive(core):
    core.add_event(linked("x", "y", branch_id="b"))
    core.add_event(linked("y"))
    core.refute_branch("b")
    entry = core.why_not("x")[0]
    entry.hypothetical_event.type = "changed"
    entry.would_have_been_causes[0].type = "changed too"
    causes = entry.would_have_been_causes
    assert causes is not entry.would_have_been_causes
    assert entry.hypothetical_event.type == "changed"
    assert entry.would_have_been_causes[0].type == "changed too"
    assert core.get("x", branch="b").type == ""  # the entry holds copies
    event, cause = entry.hypothetical_event, causes[0]
    del entry, causes
    gc.collect()
    assert (event.id, cause.id) == ("x", "y")
