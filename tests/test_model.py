"""Random programs run against the module and the reference model must give the same answers."""

import datetime as dt
import os
import tempfile
import time

from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, rule

import taverin
from conftest import T0, make_event
from reference_model import MAIN, Model, record_of, records_of

IDS = ["a", "b", "c", "d"]
LINK_TARGETS = IDS + ["ghost"]
BRANCHES = [MAIN, "p", "q", "Main"]
# A coarse grid of past times makes equal recorded_at values and touching intervals common.
times = st.integers(0, 12).map(lambda n: T0 + dt.timedelta(seconds=n))
recorded_times = st.integers(0, 5).map(lambda n: T0 + dt.timedelta(seconds=2 * n))
optional_times = st.none() | times
branches = st.sampled_from(BRANCHES)
optional_branches = st.none() | branches
ids = st.sampled_from(IDS + ["never"])
relations = st.integers(0, 12).map(taverin.AllenRelation)


class StoreMachine(RuleBasedStateMachine):
    @initialize()
    def start(self):
        self.core = taverin.TemporalCore()
        self.engine = taverin.TemporalEngine(self.core)
        self.model = Model()
        self.serial = 0
        self.snapshot_dir = tempfile.TemporaryDirectory()

    def teardown(self):
        self.snapshot_dir.cleanup()

    def _event(self, id, valid_from, valid_to, recorded_at, branch, links, confidence):
        self.serial += 1
        return make_event(id, valid_from, valid_to, recorded_at, type=f"t{self.serial}",
                          data={"n": str(self.serial)}, causal_links=links, branch_id=branch,
                          confidence=confidence)

    @rule(batch=st.lists(st.tuples(st.sampled_from(IDS), times, times, recorded_times, branches,
                                   st.lists(st.sampled_from(LINK_TARGETS), max_size=3),
                                   st.sampled_from([0.25, 0.5, 1.0]), st.booleans()),
                         min_size=1, max_size=4))
    def add(self, batch):
        for id, valid_from, valid_to, recorded_at, branch, links, confidence, projection in batch:
            event = self._event(id, valid_from, valid_to, recorded_at, branch, links, confidence)
            if projection:
                self.core.add_projection(event)
                self.model.add_projection(record_of(event))
            else:
                self.core.add_event(event)
                self.model.add_event(record_of(event))

    @rule(branch=branches)
    def promote(self, branch):
        # Python sees microseconds: a pause keeps two promotion times apart there too.
        time.sleep(10e-6)
        before = len(self.model.records)
        self.core.promote_branch(branch)
        added = self.core.get_all_events()[before:]
        self.model.promote_branch(branch, [e.recorded_at for e in added])

    @rule(branch=branches)
    def refute(self, branch):
        self.core.refute_branch(branch)
        self.model.refute_branch(branch)

    @rule(branch=branches)
    def prune(self, branch):
        self.core.prune_branch(branch)
        self.model.prune_branch(branch)

    @rule()
    def switch_to_clone(self):
        original = self.core
        self.core = original.clone()
        self.engine = taverin.TemporalEngine(self.core)
        original.add_event(make_event("a", recorded_at=0))  # must not reach the clone

    @rule()
    def snapshot_round_trip(self):
        path = os.path.join(self.snapshot_dir.name, "memory.tvr")
        taverin.TemporalPersistence(self.core).save(path)
        self.core = taverin.TemporalCore()
        taverin.TemporalPersistence(self.core).load(path)
        self.engine = taverin.TemporalEngine(self.core)

    @invariant()
    def same_records_and_refutations(self):
        assert records_of(self.core.get_all_events()) == self.model.records
        assert set(self.core.get_refuted_branches()) == self.model.refuted
        assert len(self.core.get_refuted_branches()) == len(self.model.refuted)

    @rule(id=ids, as_of=optional_times, branch=optional_branches, start=times, end=times,
          relation=relations, completed=st.booleans(), mutation_id=ids, recorded_at=times,
          links=st.lists(st.sampled_from(LINK_TARGETS), max_size=2))
    def check_queries(self, id, as_of, branch, start, end, relation, completed, mutation_id,
                      recorded_at, links):
        self.check_get(id, as_of, branch)
        self.check_query_range(start, end, as_of, branch)
        self.check_lifecycle_listings(branch)
        self.check_causal_walks(id, as_of, branch)
        self.check_cycle()
        self.check_find_related(id, relation, as_of, branch)
        self.check_why_not(id)
        self.check_explain(id, as_of, branch, completed)
        self.check_explain_with(id, as_of, branch, mutation_id, recorded_at, links)
        self.check_clock()

    def check_get(self, id, as_of, branch):
        found = self.core.get(id, as_of=as_of, branch=branch)
        assert (found and record_of(found)) == self.model.get(id, as_of, branch)

    def check_query_range(self, start, end, as_of, branch):
        window = taverin.TimeWindow(start, end)
        assert (records_of(self.core.query_range(window, as_of=as_of, branch=branch))
                == self.model.query_range(start, end, as_of, branch))
        assert (records_of(self.engine.what_happened_during(window, as_of=as_of, branch=branch))
                == self.model.query_range(start, end, as_of, branch))

    def check_lifecycle_listings(self, branch):
        assert records_of(self.core.get_projections(branch)) == self.model.get_projections(branch)
        for name in BRANCHES:
            assert self.core.is_refuted(name) == self.model.is_refuted(name)

    def check_causal_walks(self, id, as_of, branch):
        for walk in ["get_causes", "get_effects", "get_ancestors", "get_descendants"]:
            assert (getattr(self.core, walk)(id, as_of=as_of, branch=branch)
                    == getattr(self.model, walk)(id, as_of, branch)), walk

    def check_cycle(self):
        assert self.core.has_cycle() == self.model.has_cycle()

    def check_find_related(self, id, relation, as_of, branch):
        expected = [r.id for r in self.model.find_related(id, int(relation), as_of, branch)]
        assert self.core.find_related(id, relation, as_of=as_of, branch=branch) == expected

    def check_why_not(self, id):
        got = [(entry.branch, record_of(entry.hypothetical_event),
                records_of(entry.would_have_been_causes)) for entry in self.core.why_not(id)]
        assert got == self.model.why_not(id)

    def check_explain(self, id, as_of, branch, completed):
        got = self.engine.explain(id, as_of=as_of, require_completed_before=completed,
                                  branch=branch)
        assert_same_explanation(got, self.model.explain(id, as_of, completed, branch))

    @rule(id=ids, as_of=optional_times, branch=optional_branches, mutation_id=ids,
          recorded_at=times, links=st.lists(st.sampled_from(LINK_TARGETS), max_size=2))
    def check_explain_with(self, id, as_of, branch, mutation_id, recorded_at, links):
        mutation = self._event(mutation_id, recorded_at, recorded_at, recorded_at,
                               branch or MAIN, links, 1.0)
        before = records_of(self.core.get_all_events())
        got = self.engine.explain_with(id, mutation, as_of=as_of, branch=branch)
        assert_same_explanation(got, self.model.explain_with(id, record_of(mutation), as_of,
                                                             True, branch))
        assert records_of(self.core.get_all_events()) == before

    def check_clock(self):
        latest = max((r.recorded_at for r in self.model.records), default=None)
        first, second = self.core.now(), self.core.now()
        assert first <= second
        assert latest is None or first >= latest


def assert_same_explanation(got, expected):
    """Causes with equal valid_from may come in any order; everything else is fixed."""
    expected_causes, expected_flag = expected
    causes = records_of(got.causes)
    assert got.completed_before_target == expected_flag
    assert [c.valid_from for c in causes] == [c.valid_from for c in expected_causes]
    assert sorted(causes, key=repr) == sorted(expected_causes, key=repr)


StoreMachine.TestCase.settings = settings(
    max_examples=500, stateful_step_count=30, deadline=None,
    suppress_health_check=[HealthCheck.too_slow])
test_store_against_model = StoreMachine.TestCase
