"""TemporalEngine: explanations in temporal order, the completion filter, hypothetical forks."""

import gc

import pytest

import taverin
from conftest import at, make_event

EXPLAIN_WITH_DOC = (
    "Hypothetical explain: clone the core, apply the mutation, and run explain() on the target "
    "in the fork. Original core is untouched."
)


def span(id, start, end, *links, **fields):
    return make_event(id, valid_from=start, valid_to=end, causal_links=links, **fields)


def explained(explanation):
    return [e.id for e in explanation.causes], explanation.completed_before_target


@pytest.fixture
def engine(core):
    return taverin.TemporalEngine(core)


def chain(core, y_span):
    """z names y, y names x; x [0, 10], z [20, 30]."""
    for event in (span("x", 0, 10), span("y", *y_span, "x"), span("z", 20, 30, "y")):
        core.add_event(event)


@pytest.mark.parametrize(
    "y_span, require, expected",
    [
        ((10, 20), True, (["x", "y"], True)),  # a cause ending as the target begins stays
        ((15, 25), True, (["x"], True)),
        ((15, 25), False, (["x", "y"], False)),
        ((-5, 20), True, (["y", "x"], True)),  # ordered by valid_from, not discovery
    ],
    ids=["ends-at-target-start", "still-running", "filter-off", "sorted-by-valid-from"],
)
def test_explain_completion_filter(core, engine, y_span, require, expected):
    chain(core, y_span)
    assert explained(engine.explain("z", require_completed_before=require)) == expected


def test_the_filter_runs_after_the_walk(core, engine):
    chain(core, (15, 25))
    # y is removed, yet x, reached only through y, stays.
    assert explained(engine.explain(id="z", as_of=None, require_completed_before=True,
                                    branch=None)) == (["x"], True)


@pytest.mark.parametrize("require", [True, False])
def test_explain_of_an_unknown_id_or_branch(core, engine, require):
    chain(core, (10, 20))
    assert explained(engine.explain("never", require_completed_before=require)) == ([], require)
    assert explained(engine.explain("z", None, require, "unknown")) == ([], require)


def test_each_ancestor_appears_once_as_its_latest_visible_version(core, engine):
    core.add_event(span("x", 0, 5, recorded_at=1, type="old"))
    core.add_event(span("x", 0, 6, recorded_at=3, type="new"))
    core.add_event(span("z", 20, 30, "x", recorded_at=0))
    assert [e.type for e in engine.explain("z").causes] == ["new"]
    assert [e.type for e in engine.explain("z", as_of=at(2)).causes] == ["old"]


def test_as_of_hides_an_ancestor_and_what_lies_only_beyond_it(core, engine):
    core.add_event(span("x", 0, 5, recorded_at=0))
    core.add_event(span("y", 5, 10, "x", recorded_at=9))
    core.add_event(span("z", 20, 30, "y", recorded_at=0))
    assert explained(engine.explain("z", as_of=at(5))) == ([], True)


def test_a_branch_that_hides_the_target_applies_no_filter(core, engine):
    core.add_event(span("y", 15, 25, branch_id="p"))
    core.add_event(span("z", 20, 30, "y"))
    assert explained(engine.explain("z", branch="p")) == (["y"], True)
    assert explained(engine.explain("z")) == ([], True)


def test_the_engine_sees_later_changes_and_keeps_its_core_alive():
    core = taverin.TemporalCore()
    engine = taverin.TemporalEngine(core=core)
    core.add_event(span("z", 20, 30, "x"))
    assert engine.explain("z").causes == []
    core.add_event(span("x", 0, 10))
    del core
    gc.collect()
    assert [e.id for e in engine.explain("z").causes] == ["x"]


def test_what_happened_during_is_query_range(core, engine):
    core.add_event(span("a", 0, 10, recorded_at=1))
    core.add_event(span("b", 5, 15, branch_id="p", recorded_at=2))
    core.add_event(span("c", 20, 30))
    core.refute_branch("p")
    window = taverin.TimeWindow(at(10), at(20))
    for as_of, branch in [(None, None), (at(1), None), (None, "p"), (None, "unknown")]:
        assert [e.id for e in engine.what_happened_during(window, as_of, branch)] == [
            e.id for e in core.query_range(window, as_of, branch)]
    assert [e.id for e in engine.what_happened_during(window=window)] == ["a", "c"]


def test_explain_with_runs_on_a_fork_and_leaves_the_store_untouched(core, engine):
    chain(core, (10, 20))
    core.add_event(span("w", 12, 14))
    before = [(e.id, e.recorded_at, e.causal_links) for e in core.get_all_events()]
    mutation = span("z", 20, 30, "y", "w", recorded_at=10**9)
    result = engine.explain_with("z", mutation)
    assert explained(result) == (["x", "y", "w"], True)
    assert explained(engine.explain("z")) == (["x", "y"], True)
    assert [(e.id, e.recorded_at, e.causal_links) for e in core.get_all_events()] == before
    assert core.now() < at(10**9)  # the mutation's transaction time did not reach the clock


def test_explain_with_a_mutation_hidden_by_as_of(core, engine):
    chain(core, (10, 20))
    core.add_event(span("w", 12, 14))
    late_cause = span("v", 1, 2, recorded_at=90)
    assert explained(engine.explain_with("z", late_cause, as_of=at(0))) == explained(
        engine.explain("z", as_of=at(0)))
    # The hidden mutation's links still become edges of the fork.
    hidden_version = span("z", 20, 30, "w", recorded_at=90)
    assert explained(engine.explain_with(target_id="z", mutation=hidden_version, as_of=at(0),
                                         require_completed_before=False,
                                         branch=None)) == (["x", "y", "w"], False)


def test_explanation_face(core, engine):
    chain(core, (10, 20))
    explanation = engine.explain("z")
    with pytest.raises(TypeError):
        taverin.Explanation()
    for name in ("causes", "completed_before_target"):
        with pytest.raises(AttributeError):
            setattr(explanation, name, None)
    assert repr(explanation) == "<Explanation causes=['x', 'y'] completed_before_target=True>"
    assert taverin.TemporalEngine.explain_with.__doc__.splitlines()[1:] == ["", EXPLAIN_WITH_DOC]


def test_causes_are_views_that_keep_the_explanation_alive(core, engine):
    chain(core, (10, 20))
    explanation = engine.explain("z")
    first = explanation.causes[0]
    first.type = "edited"
    assert explanation.causes[0].type == "edited" and core.get("x").type == ""
    assert explanation.causes is not explanation.causes
    del explanation
    gc.collect()
    assert first.id == "x" and first.type == "edited"


def test_registration_order():
    public = [name for name in vars(taverin) if not name.startswith("_")]
    assert public[:7] == ["AllenRelation", "TemporalEvent", "TimeWindow", "Explanation",
                          "CounterfactualExplanation", "TemporalCore", "TemporalEngine"]
    methods = [name for name in vars(taverin.TemporalCore) if not name.startswith("_")]
    assert methods == [
        "add_event", "add_projection", "record", "query_range", "get", "build_causal_graph", "has_cycle",
        "get_ancestors", "get_descendants", "get_causes", "get_effects", "get_allen_relation",
        "holds", "find_related", "get_projections", "promote_branch", "refute_branch",
        "prune_branch", "is_refuted", "now", "get_all_events", "get_refuted_branches", "clone",
        "why_not", "history", "to_arrow", "to_pandas", "branch_states", "add_events",
        "retract", "erase", "ids", "checkpoint", "flush", "refresh", "backup", "close", "closed", "readonly", "path", "sync",
        "dropped_journal_bytes", "erasure_count", "search", "configure_search", "search_settings",
        "configure_vector_search", "build_vector_index", "vector_of", "vector_index_rows",
        "vector_dimension"]
    engine_methods = [name for name in vars(taverin.TemporalEngine) if not name.startswith("_")]
    assert engine_methods == ["explain", "what_happened_during", "explain_with"]
