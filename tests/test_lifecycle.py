"""Projection branches: promotion, refutation and pruning, and the listings that go with them."""

from datetime import timedelta

import pytest

from taverin import TimeWindow
from conftest import at, make_event


def branch_state(core, branch, id="x"):
    """What a caller can see of a branch: refuted?, its records, main copies of id."""
    main_copies = [e for e in core.get_all_events() if e.id == id and e.branch_id == "main"]
    return (core.is_refuted(branch), len(core.get_projections(branch)), len(main_copies))


def make_open(core):
    core.add_event(make_event("x", branch_id="b"))


def make_refuted(core):
    make_open(core)
    core.refute_branch("b")


LIFECYCLE = [
    # from state, operation, (refuted, projection records on b, main copies of x)
    ("unknown", "add", (False, 1, 0)),
    ("unknown", "refute", (True, 0, 0)),
    ("unknown", "promote", (False, 0, 0)),
    ("unknown", "prune", (False, 0, 0)),
    ("open", "refute", (True, 1, 0)),
    ("open", "promote", (False, 1, 1)),
    ("open", "prune", (False, 0, 0)),
    ("refuted", "promote", (False, 1, 1)),
    ("refuted", "prune", (False, 0, 0)),
    ("refuted", "refute", (True, 1, 0)),
]
SETUP = {"unknown": lambda core: None, "open": make_open, "refuted": make_refuted}
OPERATION = {
    "add": make_open,
    "refute": lambda core: core.refute_branch("b"),
    "promote": lambda core: core.promote_branch("b"),
    "prune": lambda core: core.prune_branch(branch="b"),
}


@pytest.mark.parametrize("state, operation, expected", LIFECYCLE,
                         ids=[f"{s}-{o}" for s, o, _ in LIFECYCLE])
def test_lifecycle_state_table(core, state, operation, expected):
    SETUP[state](core)
    OPERATION[operation](core)
    assert branch_state(core, "b") == expected
    assert core.get_refuted_branches() == (["b"] if expected[0] else [])


@pytest.mark.parametrize("operation", ["promote", "refute", "prune"])
def test_main_is_protected(core, operation):
    core.add_event(make_event("x"))
    core.add_event(make_event("y", branch_id="b"))
    before = [(e.id, e.branch_id) for e in core.get_all_events()]
    getattr(core, f"{operation}_branch")("main")
    assert [(e.id, e.branch_id) for e in core.get_all_events()] == before
    assert not core.is_refuted("main") and core.get_refuted_branches() == []
    assert core.get_projections("main") == []


def test_promotion_copies_onto_main_after_every_transaction_time(core):
    core.add_event(make_event("x", valid_from=5, valid_to=8, recorded_at=1, branch_id="b",
                              confidence=0.3, type="t", data={"k": "v"}, causal_links=["w"]))
    earlier = core.now()
    core.promote_branch("b")
    promoted = core.get("x")
    assert (promoted.branch_id, promoted.confidence) == ("main", 1.0)
    assert promoted.recorded_at >= earlier  # later by ticks, maybe not by microseconds
    assert (promoted.valid_from, promoted.valid_to, promoted.type, promoted.data,
            promoted.causal_links) == (at(5), at(8), "t", {"k": "v"}, ["w"])
    assert core.get("x", branch="b").confidence == 0.3
    assert core.get("x", as_of=at(1)).branch_id == "b"
    assert [e.branch_id for e in core.get_all_events()] == ["b", "main"]
    assert core.now() >= promoted.recorded_at


def test_promotion_passes_future_transaction_times(core):
    core.add_event(make_event("x", recorded_at=at(10**9), branch_id="b"))
    core.promote_branch("b")
    assert core.get("x").recorded_at >= at(10**9)
    assert core.get("x").branch_id == "main"


def test_promoted_versions_take_successive_times_so_the_revision_wins(core):
    core.add_event(make_event("x", recorded_at=1, branch_id="b", confidence=0.4, type="first"))
    core.add_event(make_event("x", recorded_at=2, branch_id="b", confidence=0.7, type="revised"))
    core.promote_branch("b")
    copies = [e for e in core.get_all_events() if e.branch_id == "main"]
    assert [(e.type, e.confidence) for e in copies] == [("first", 1.0), ("revised", 1.0)]
    assert copies[1].recorded_at - copies[0].recorded_at == timedelta(microseconds=1)
    assert core.get("x").type == "revised"
    assert core.now() > copies[1].recorded_at


def test_promoted_records_stay_on_their_branch(core):
    core.add_event(make_event("x", valid_from=0, valid_to=10, branch_id="b"))
    core.promote_branch("b")
    found = core.query_range(TimeWindow(at(0), at(10)))
    assert sorted(e.branch_id for e in found) == ["b", "main"]
    assert [e.branch_id for e in core.get_projections()] == ["b"]


def test_promoting_twice_copies_twice_with_two_times(core):
    core.add_event(make_event("x", branch_id="b"))
    core.promote_branch("b")
    core.promote_branch("b")
    copies = [e for e in core.get_all_events() if e.branch_id == "main"]
    # The two times differ by at least a tick, which Python's microseconds may not show.
    assert len(copies) == 2 and copies[0].recorded_at <= copies[1].recorded_at


def test_refutation_hides_a_branch_from_default_queries_only(core):
    core.add_event(make_event("x", branch_id="b"))
    core.refute_branch("b")
    window = TimeWindow(at(0), at(0))
    assert core.get("x") is None and core.query_range(window) == []
    assert core.get_projections() == []
    assert core.get("x", branch="b").id == "x"
    assert [e.id for e in core.query_range(window, branch="b")] == ["x"]
    assert [e.id for e in core.get_projections("b")] == ["x"]


def test_refuting_a_new_name_enters_it(core):
    core.refute_branch("fresh")
    assert core.is_refuted(branch="fresh") and core.get_refuted_branches() == ["fresh"]
    assert core.get_projections("fresh") == []
    core.refute_branch("fresh")
    assert core.get_refuted_branches() == ["fresh"]


def test_pruning_removes_the_branch_records_but_keeps_earlier_main_copies(core):
    core.add_event(make_event("x", branch_id="b"))
    core.add_event(make_event("only-b", branch_id="b"))
    core.add_event(make_event("m"))
    core.promote_branch("b")
    core.refute_branch("b")
    core.prune_branch("b")
    assert [(e.id, e.branch_id) for e in core.get_all_events()] == [
        ("m", "main"), ("x", "main"), ("only-b", "main")]
    assert not core.is_refuted("b")
    core.prune_branch("main")
    core.add_event(make_event("gone", branch_id="c"))
    core.prune_branch("c")
    assert core.get("gone") is None and core.get("gone", branch="c") is None


def test_names_compare_as_exact_bytes(core):
    core.add_event(make_event("x", branch_id="Main"))
    core.refute_branch("main ")
    assert core.is_refuted("main ") and not core.is_refuted("Main")
    core.promote_branch("Main")
    assert core.get("x", branch="main").branch_id == "main"
