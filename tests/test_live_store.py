"""The store's live structures (interval index, causal adjacency, what-if view) against a scan.

Random interleavings of batch adds, queries, promotions, refutations and prunes, long enough to
pass through many merges of the interval index, compared with the reference model's plain scans;
explain_with compared with explain on a real copy holding the mutation.
"""

import datetime as dt
import random
import time

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import taverin
from conftest import T0, UTC, make_event
from reference_model import MAIN, Model, Record, record_of, records_of

EARLIEST = dt.datetime(1, 1, 1, tzinfo=UTC)
LATEST = dt.datetime(9999, 12, 31, tzinfo=UTC)
BRANCHES = [MAIN, MAIN, MAIN, "p", "q"]


class Program:
    """One random program: the store and the model fed the same operations."""

    def __init__(self, seed, id_count, grid):
        self.rng = random.Random(seed)
        self.ids = [f"e{n}" for n in range(id_count)]
        self.grid = grid
        self.core = taverin.TemporalCore()
        self.engine = taverin.TemporalEngine(self.core)
        self.model = Model()
        self.serial = 0

    def time(self):
        roll = self.rng.random()
        if roll < 0.02:
            return EARLIEST
        if roll < 0.04:
            return LATEST
        return T0 + dt.timedelta(seconds=self.rng.randrange(self.grid))

    def row(self):
        self.serial += 1
        start, end = self.time(), self.time()
        if self.rng.random() < 0.6:  # Mostly forward; the rest run backwards or are points.
            start, end = min(start, end), max(start, end)
        links = [self.rng.choice(self.ids + ["ghost"]) for _ in range(self.rng.randrange(3))]
        return (self.rng.choice(self.ids), start, end,
                T0 + dt.timedelta(seconds=self.rng.randrange(40)), f"t{self.serial % 3}",
                {"n": str(self.serial % 5)}, links, self.rng.choice(BRANCHES), 0.5)

    def add_batch(self, size):
        rows = [self.row() for _ in range(size)]
        self.core.add_events(rows)
        for row in rows:
            self.model.add_event(Record(row[0], row[1], row[2], row[3], row[4],
                                        tuple(sorted(row[5].items())), tuple(row[6]), row[7],
                                        row[8]))

    def lifecycle(self):
        branch = self.rng.choice(["p", "q"])
        action = self.rng.choice(["promote", "refute", "prune"])
        if action == "promote":
            time.sleep(10e-6)
            before = len(self.model.records)
            self.core.promote_branch(branch)
            added = self.core.get_all_events()[before:]
            self.model.promote_branch(branch, [e.recorded_at for e in added])
        elif action == "refute":
            self.core.refute_branch(branch)
            self.model.refute_branch(branch)
        else:
            self.core.prune_branch(branch)
            self.model.prune_branch(branch)

    def check_windows(self):
        for _ in range(4):
            a, b = self.time(), self.time()
            start, end = (min(a, b), max(a, b)) if self.rng.random() < 0.8 else (a, b)
            as_of = self.rng.choice([None, T0 + dt.timedelta(seconds=self.rng.randrange(40))])
            branch = self.rng.choice([None, MAIN, "p", "q"])
            window = taverin.TimeWindow(start, end)
            got = records_of(self.core.query_range(window, as_of=as_of, branch=branch))
            assert got == self.model.query_range(start, end, as_of, branch)

    def check_graph(self):
        for _ in range(3):
            id = self.rng.choice(self.ids)
            as_of = self.rng.choice([None, T0 + dt.timedelta(seconds=self.rng.randrange(40))])
            branch = self.rng.choice([None, MAIN, "p"])
            for name in ("get_causes", "get_effects", "get_ancestors", "get_descendants"):
                got = getattr(self.core, name)(id, as_of=as_of, branch=branch)
                assert got == getattr(self.model, name)(id, as_of, branch), name
            relation = taverin.AllenRelation(self.rng.randrange(13))
            related = self.core.find_related(id, relation, as_of=as_of, branch=branch)
            expected = self.model.find_related(id, int(relation), as_of, branch)
            assert related == [r.id for r in expected]

    def check_explain_with(self):
        target = self.rng.choice(self.ids)
        mutation = make_event(self.rng.choice(self.ids + ["fresh", "ghost"]), self.time(),
                              recorded_at=self.rng.randrange(40),
                              causal_links=[self.rng.choice(self.ids + ["ghost", "fresh"])
                                            for _ in range(self.rng.randrange(3))],
                              branch_id=self.rng.choice(BRANCHES + ["new-branch"]))
        branch = self.rng.choice([None, MAIN, "new-branch"])
        completed = self.rng.random() < 0.5
        fork = self.core.clone()
        fork.add_event(mutation)
        expected = taverin.TemporalEngine(fork).explain(target, None, completed, branch)
        got = self.engine.explain_with(target, mutation, None, completed, branch)
        assert records_of(got.causes) == records_of(expected.causes)
        assert got.completed_before_target == expected.completed_before_target


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(seed=st.integers(0, 2**32), id_count=st.sampled_from([3, 12, 60]),
       grid=st.sampled_from([4, 50, 100000]), steps=st.integers(1, 12))
@example(seed=1, id_count=3, grid=4, steps=12)  # few ids, few instants: ties everywhere
@example(seed=2, id_count=60, grid=100000, steps=12)  # many ids: links wait for late targets
def test_live_structures_against_a_scan(seed, id_count, grid, steps):
    program = Program(seed, id_count, grid)
    for _ in range(steps):
        program.add_batch(program.rng.choice([1, 5, 40, 70]))
        if program.rng.random() < 0.3:
            program.lifecycle()
        program.check_windows()
        program.check_graph()
        program.check_explain_with()
    assert records_of(program.core.get_all_events()) == program.model.records


def test_a_late_target_takes_its_place_of_first_appearance(core):
    core.add_event(make_event("a"))
    core.add_event(make_event("b", causal_links=["a", "later", "a", "b"]))
    core.add_event(make_event("c", causal_links=["later"]))
    assert core.get_causes("b") == ["a", "b"] and core.get_effects("later") == []
    core.add_event(make_event("later"))
    assert core.get_causes("b") == ["a", "later", "b"]
    assert core.get_effects("later") == ["b", "c"]
    core.build_causal_graph()
    assert core.get_causes("b") == ["a", "later", "b"]


EDGE_EVENTS = [
    ("whole-range", EARLIEST, LATEST), ("backwards-whole", LATEST, EARLIEST),
    ("from-earliest", EARLIEST, T0), ("point", T0, T0), ("point-twin", T0, T0),
    ("touching", T0, T0 + dt.timedelta(seconds=5)), ("at-latest", LATEST, LATEST),
    ("backwards-short", T0 + dt.timedelta(seconds=9), T0 + dt.timedelta(seconds=8)),
]


@pytest.mark.parametrize(
    "start, end, expected",
    [
        (EARLIEST, EARLIEST, ["whole-range", "from-earliest"]),
        (LATEST, LATEST, ["whole-range", "at-latest"]),
        (T0, T0, ["whole-range", "from-earliest", "point", "point-twin", "touching"]),
        # A window that runs backwards admits what starts by its end and ends by its start.
        (T0 + dt.timedelta(seconds=1), T0, ["whole-range", "touching"]),
        # A record that runs backwards is found by a window holding both its ends, not by one
        # touching only its start.
        (T0 + dt.timedelta(seconds=8), T0 + dt.timedelta(seconds=9),
         ["whole-range", "backwards-short"]),
        (T0 + dt.timedelta(seconds=9), T0 + dt.timedelta(seconds=9), ["whole-range"]),
    ],
)
def test_extreme_and_touching_windows(core, start, end, expected):
    rows = [(id, a, b, T0, "", {}, [], MAIN, 1.0) for id, a, b in EDGE_EVENTS]
    core.add_events(rows)
    window = taverin.TimeWindow(start, end)
    assert [e.id for e in core.query_range(window)] == expected
    # Enough copies to fill sorted blocks as well as the unsorted tail: equal starts stay in
    # order of addition.
    model = Model()
    for _ in range(40):
        core.add_events(rows)
    for _ in range(41):
        for row in rows:
            model.add_event(Record(*row[:5], (), (), MAIN, 1.0))
    assert records_of(core.query_range(window)) == model.query_range(start, end)
