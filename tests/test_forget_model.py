"""Random programs of retractions, erasures and id-scoped reads, run against the module and the
reference model: after every step both must hold the same versions and give the same answers."""

import datetime as dt
import os
import tempfile
import time

import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, rule

import taverin
from conftest import T0, UTC
from reference_model import MAIN, Model, record_of, records_of

# Ids that are prefixes of each other, so that a scope catches several and a prefix can be a
# whole id.
IDS = ["a", "ab", "abc", "b", "ba"]
PREFIXES = ["a", "ab", "abc", "abcd", "b", "c"]
LINK_TARGETS = IDS + ["ghost"]
BRANCHES = [MAIN, "p", "q"]
# Words no two of which are one edit apart, so the search's spelling repair never joins them.
WORDS = ["amber", "cobalt", "violet"]
EVERYTHING = taverin.TimeWindow(dt.datetime(1900, 1, 1, tzinfo=UTC),
                                dt.datetime(2200, 1, 1, tzinfo=UTC))
MICROSECOND = dt.timedelta(microseconds=1)

# Grid times lie long before the clock's own stamps (record, retract, promote), so an add on the
# grid never overtakes a retraction and a fresh record always does.
grid_times = st.integers(0, 12).map(lambda n: T0 + dt.timedelta(seconds=n))
branches = st.sampled_from(BRANCHES)
optional_branches = st.none() | branches
ids = st.sampled_from(IDS + ["never"])
prefixes = st.sampled_from(PREFIXES)
optional_prefixes = st.none() | prefixes
# An as_of is absent, on the grid, or just before, at or just after a transaction time the
# program made (an index into them, wrapped), erased versions' times included.
as_of_choices = st.none() | grid_times | st.tuples(st.integers(0, 60), st.sampled_from([-1, 0, 1]))
windows = st.just(EVERYTHING) | st.tuples(grid_times, grid_times).map(
    lambda ends: taverin.TimeWindow(*ends))
# id, valid_from, valid_to, recorded_at (None: stamped by the clock), branch, causal links, the
# word its data holds, and whether it goes in by add_projection.
versions = st.tuples(st.sampled_from(IDS), grid_times, grid_times, st.none() | grid_times,
                     branches, st.lists(st.sampled_from(LINK_TARGETS), max_size=2),
                     st.sampled_from(WORDS), st.booleans())


class ForgetMachine(RuleBasedStateMachine):
    """The changes and reads of a store held in memory."""

    @initialize(batch=st.lists(versions, min_size=3, max_size=8))
    def start(self, batch):
        """Every program starts from some versions, so that its retractions and erasures meet
        something."""
        self.directory = tempfile.TemporaryDirectory()
        self.core = self.open_store()
        self.model = Model()
        self.serial = 0
        self.times = []  # every transaction time the program made, in order
        self.add(batch)

    def open_store(self):
        return taverin.TemporalCore()

    def teardown(self):
        self.core.close()
        self.directory.cleanup()

    def _remember(self, records):
        self.times.extend(r.recorded_at for r in records)

    # --- changes ---

    @rule(batch=st.lists(versions, min_size=1, max_size=3))
    def add(self, batch):
        for id, start, end, recorded_at, branch, links, word, projection in batch:
            self.serial += 1
            fields = dict(type=f"t{self.serial}", data={"n": str(self.serial), "w": word},
                          causal_links=links, branch_id=branch)
            if recorded_at is None:  # stamped by the clock: later than every retraction
                event = self.core.record(id, valid_from=min(start, end), valid_to=max(start, end),
                                         **fields)
                self.model.add_event(record_of(event))
            else:
                event = taverin.TemporalEvent(id, start, end, recorded_at, confidence=0.5,
                                              **fields)
                adding = ("add_projection" if projection else "add_event")
                getattr(self.core, adding)(event)
                getattr(self.model, adding)(record_of(event))
            self._remember([record_of(event)])

    @rule(id=ids, branch=branches)
    def retract(self, id, branch):
        latest = max((r.recorded_at for r in self.model.records), default=None)
        try:
            retraction = record_of(self.core.retract(id, branch_id=branch))
        except KeyError:
            assert self.model.retractable(id, branch) is None
            return
        assert retraction == self.model.retract(id, branch, retraction.recorded_at)
        assert latest is None or retraction.recorded_at > latest
        self._remember([retraction])

    @rule(names=st.none() | st.lists(ids, max_size=2), prefix=optional_prefixes)
    def erase(self, names, prefix):
        if names is None and prefix is None:
            return
        assert self.core.erase(names, prefix=prefix) == self.model.erase(names or (), prefix)

    @rule(branch=branches)
    def promote(self, branch):
        # Python sees microseconds: a pause keeps two promotion times apart there too.
        time.sleep(10e-6)
        before = len(self.model.records)
        self.core.promote_branch(branch)
        copies = records_of(self.core.get_all_events()[before:])
        self.model.promote_branch(branch, [r.recorded_at for r in copies])
        self._remember(copies)

    @rule(branch=branches)
    def refute(self, branch):
        self.core.refute_branch(branch)
        self.model.refute_branch(branch)

    @rule(branch=branches)
    def prune(self, branch):
        self.core.prune_branch(branch)
        self.model.prune_branch(branch)

    # --- reads ---

    @invariant()
    def same_versions_and_refutations(self):
        assert records_of(self.core.get_all_events()) == self.model.records
        assert sorted(self.core.get_refuted_branches()) == sorted(self.model.refuted)
        assert self.core.erasure_count == self.model.erasures

    def as_of(self, choice):
        if not isinstance(choice, tuple):
            return choice
        if not self.times:
            return None
        index, step = choice
        return self.times[index % len(self.times)] + step * MICROSECOND

    @rule(id=ids, as_of=as_of_choices, branch=optional_branches, window=windows,
          prefix=optional_prefixes, latest_only=st.booleans(),
          page=st.tuples(st.integers(0, 3), st.none() | st.integers(0, 3)),
          word=st.none() | st.sampled_from(WORDS),
          where=st.none() | st.sampled_from(WORDS).map(lambda w: {"w": w}),
          relation=st.integers(0, 12).map(taverin.AllenRelation))
    def check_reads(self, id, as_of, branch, window, prefix, latest_only, page, word, where,
                    relation):
        as_of = self.as_of(as_of)
        self.check_lookups(id, as_of, branch)
        self.check_graph(id, as_of, branch, relation)
        self.check_window(window, as_of, branch, prefix, latest_only)
        self.check_listings(prefix, as_of, branch, latest_only, *page)
        self.check_search(word, as_of, branch, prefix, latest_only, where)

    def check_lookups(self, id, as_of, branch):
        for when in (None, as_of):
            found = self.core.get(id, as_of=when, branch=branch)
            assert (found and record_of(found)) == self.model.get(id, when, branch)
        assert records_of(self.core.history(id, branch)) == self.model.history(id, branch)

    def check_graph(self, id, as_of, branch, relation):
        """A retracted id is no node of the causal graph and relates to nothing."""
        for walk in ["get_causes", "get_effects", "get_ancestors", "get_descendants"]:
            assert (getattr(self.core, walk)(id, as_of=as_of, branch=branch)
                    == getattr(self.model, walk)(id, as_of, branch)), walk
        assert self.core.has_cycle() == self.model.has_cycle()
        expected = [r.id for r in self.model.find_related(id, int(relation), as_of, branch)]
        assert self.core.find_related(id, relation, as_of=as_of, branch=branch) == expected

    def check_window(self, window, as_of, branch, prefix, latest_only):
        got = self.core.query_range(window, as_of=as_of, branch=branch, latest_only=latest_only,
                                    prefix=prefix)
        assert records_of(got) == self.model.query_range(window.start, window.end, as_of, branch,
                                                         latest_only, prefix)

    def check_listings(self, prefix, as_of, branch, latest_only, offset, limit):
        got = self.core.ids(prefix, as_of=as_of, branch=branch, latest_only=latest_only,
                            limit=limit, offset=offset)
        assert got == self.model.ids(prefix, as_of, branch, latest_only, limit, offset)
        assert (records_of(self.core.get_all_events(prefix=prefix))
                == self.model.get_all_events(prefix))

    def check_search(self, word, as_of, branch, prefix, latest_only, where):
        """An attribute search has one order; a text search's hits are compared as a set."""
        hits = self.core.search(word, limit=1000, as_of=as_of, branch=branch,
                                latest_only=latest_only, prefix=prefix, where=where)
        got = records_of(hit.event for hit in hits)
        expected = self.model.search(word, as_of, branch, latest_only, prefix, where)
        if word is None:
            assert got == expected
        else:
            assert sorted(got, key=repr) == sorted(expected, key=repr)

    @invariant()
    def clock_passes_every_stamp(self):
        latest = max((r.recorded_at for r in self.model.records), default=None)
        assert latest is None or self.core.now() > latest


class DurableForgetMachine(ForgetMachine):
    """A durable store, checkpointed, closed and reopened, followed by a read-only reader and
    copied to a snapshot."""

    def open_store(self):
        self.path = os.path.join(self.directory.name, "memory.tvr")
        core = taverin.open(self.path, "off")
        self.reader = taverin.open(self.path, readonly=True)
        return core

    def teardown(self):
        self.reader.close()
        super().teardown()

    @rule()
    def checkpoint(self):
        self.core.checkpoint()

    @rule()
    def reopen(self):
        self.core.close()
        self.core = taverin.open(self.path, "off")

    @rule()
    def reader_catches_up(self):
        self.reader.refresh()
        assert records_of(self.reader.get_all_events()) == self.model.records
        assert self.reader.erasure_count == self.model.erasures

    @rule(format_version=st.sampled_from([1, 2]))
    def snapshot_holds_everything(self, format_version):
        path = os.path.join(self.directory.name, f"copy-{format_version}.tvr")
        taverin.TemporalPersistence(self.core).save(path, format_version=format_version)
        copy = taverin.TemporalCore()
        taverin.TemporalPersistence(copy).load(path)
        assert records_of(copy.get_all_events()) == self.model.records
        assert sorted(copy.get_refuted_branches()) == sorted(self.model.refuted)


class CloningForgetMachine(ForgetMachine):
    """A store held in memory that is cloned too."""

    @rule()
    def switch_to_clone(self):
        original = self.core
        self.core = original.clone()
        original.erase(IDS)  # must not reach the clone


def bounded(machine, max_examples):
    machine.TestCase.settings = settings(max_examples=max_examples, stateful_step_count=30,
                                         deadline=None,
                                         suppress_health_check=[HealthCheck.too_slow])
    return machine.TestCase


test_in_memory_store_against_model = bounded(CloningForgetMachine, 500)
test_durable_store_against_model = bounded(DurableForgetMachine, 150)


# --- explicit programs, each compared with the model at every step and across every read ---

def version(id, recorded_at=None, branch=MAIN, links=()):
    """An add step of one version; recorded_at None: stamped by the clock."""
    return "add", {"batch": [(id, T0, T0 + dt.timedelta(seconds=1), recorded_at, branch,
                              list(links), "amber", False)]}


@pytest.fixture
def program():
    """Runs steps on a machine, checking it after each, then sweeps every read over it."""
    machines = []

    def run(machine_class, *steps):
        machine = machine_class()
        machines.append(machine)
        machine.start([])
        for rule_name, arguments in steps:
            getattr(machine, rule_name)(**arguments)
            machine.same_versions_and_refutations()
        sweep(machine)
        return machine

    yield run
    for machine in machines:
        machine.teardown()


def sweep(machine):
    """Every read, as of every transaction time the program made, one microsecond either side
    of it, and now."""
    for as_of in [None] + [time + step * MICROSECOND for time in machine.times
                           for step in (-1, 0, 1)]:
        for branch in [None, MAIN, "p"]:
            for id in IDS:
                machine.check_lookups(id, as_of, branch)
                machine.check_graph(id, as_of, branch, taverin.AllenRelation.Equals)  # as they lie
            for prefix in [None, *PREFIXES]:
                for latest_only in (True, False):
                    machine.check_window(EVERYTHING, as_of, branch, prefix, latest_only)
                    machine.check_listings(prefix, as_of, branch, latest_only, 0, None)
                    machine.check_search(None, as_of, branch, prefix, latest_only, None)


def test_retract_then_add_again_and_as_of_before_the_retraction(program):
    machine = program(ForgetMachine, version("a", T0), ("retract", {"id": "a", "branch": MAIN}),
                      version("a"))
    core = machine.core
    first, retraction, again = core.history("a")
    assert [first.retracted, retraction.retracted, again.retracted] == [False, True, False]
    assert core.get("a") == again
    assert core.get("a", as_of=retraction.recorded_at) is None
    assert core.get("a", as_of=retraction.recorded_at - MICROSECOND) == first
    assert core.ids(as_of=retraction.recorded_at - MICROSECOND) == ["a"]
    assert core.ids(as_of=retraction.recorded_at) == []


@pytest.mark.parametrize("then, seen_by_default, retracted_on_main", [
    ("promote", False, True),  # the retraction becomes ground truth
    ("refute", True, False),   # a refuted projection's retraction hides nothing by default
    ("prune", True, False),
])
def test_retract_on_a_projection_then(program, then, seen_by_default, retracted_on_main):
    machine = program(ForgetMachine, version("a", T0), ("retract", {"id": "a", "branch": "p"}))
    core, main_version = machine.core, machine.core.history("a")[0]
    assert core.get("a") is None
    assert core.get("a", branch=MAIN) == main_version
    getattr(machine, then)("p")
    machine.same_versions_and_refutations()
    sweep(machine)
    assert (core.get("a") == main_version) == seen_by_default
    assert (core.get("a", branch=MAIN) is None) == retracted_on_main


def test_erase_an_id_a_surviving_event_links_to(program):
    machine = program(ForgetMachine, version("a", T0), version("b", T0, links=["a"]),
                      ("erase", {"names": ["a"], "prefix": None}))
    core = machine.core
    assert core.get("b").causal_links == ["a"]
    assert core.get_causes("b") == []
    assert core.history("a") == []
    assert core.ids() == ["b"]


@pytest.mark.parametrize("prefix, erased, left", [
    ("ab", 2, ["a", "b"]),          # a whole id and the id it begins
    ("abc", 1, ["a", "ab", "b"]),   # a whole id alone
    ("a", 3, ["b"]),                # one character
    ("abcd", 0, ["a", "ab", "abc", "b"]),  # longer than every id
], ids=["whole-id-and-longer", "whole-id-alone", "one-character", "matches-nothing"])
def test_erase_by_prefix(program, prefix, erased, left):
    machine = program(ForgetMachine, *(version(id, T0) for id in ["a", "ab", "abc", "b"]),
                      ("erase", {"names": None, "prefix": prefix}))
    assert len(machine.core.get_all_events()) == 4 - erased
    assert machine.core.ids() == left


@pytest.mark.parametrize("closing", [["reopen"], ["checkpoint", "reopen"], ["reader_catches_up"]],
                         ids=["reopen", "checkpoint-then-reopen", "reader-refresh"])
def test_erase_then_reopen(program, closing):
    machine = program(DurableForgetMachine, version("a", T0), version("ab", T0),
                      ("retract", {"id": "ab", "branch": MAIN}),
                      ("erase", {"names": ["a"], "prefix": None}),
                      *((step, {}) for step in closing))
    assert [e.id for e in machine.core.get_all_events()] == ["ab", "ab"]


def test_erase_everything_then_erase_again(program):
    machine = program(ForgetMachine, version("a", T0), version("ab", T0, branch="p"),
                      ("erase", {"names": None, "prefix": "a"}),
                      ("erase", {"names": ["a"], "prefix": "a"}))
    assert machine.core.get_all_events() == []
    assert machine.core.ids(latest_only=False) == []
    assert machine.core.erasure_count == 1  # the second found nothing
