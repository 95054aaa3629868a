"""Retractions and erasures in the fleet dataset: the engines hide a retracted id as the store
does, and a run after an erase removes the erased versions' rows from every file."""

import collections
import contextlib
import datetime as dt
import signal
import subprocess
import sys
import warnings
from pathlib import Path

import pytest
from hypothesis import HealthCheck, example, given, settings, strategies as st

import taverin
from conftest import UTC, make_event
from fleet_support import (MARKER, duckdb_runner, engine_answers, erasable, erase_and_add,
                           pandas_runner, retracted, store_answers, told)

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
pytest.importorskip("duckdb")
from taverin_fleet import Dataset, export, export_core, queries  # noqa: E402
from taverin_fleet.cli import main as cli_main  # noqa: E402
from test_fleet import SteppedExport, visible_files  # noqa: E402

MIN = dt.datetime.min.replace(tzinfo=UTC)
MAX = dt.datetime.max.replace(tzinfo=UTC)
ROW_FIELDS = ["id", "branch_id", "recorded_at_ticks", "valid_from_ticks", "valid_to_ticks",
              "type", "data", "causal_links", "confidence", "retracted"]


def versions_of(rows):
    """Each version the rows hold (every field but the datetimes and seq), with its count; a row
    without retracted is not a retraction."""
    return collections.Counter(
        tuple(tuple(v) if isinstance(v, list) else v for v in
              (*(row[name] for name in ROW_FIELDS[:-1]), bool(row.get("retracted"))))
        for row in rows)


def store_versions(core):
    return versions_of(core.to_arrow(ticks=True).to_pylist())


def dataset_versions(dataset, agent, hide_pruned=True):
    """The agent's rows, read with every file's columns, without those a prune hides."""
    import pyarrow.dataset as ds

    found = ds.dataset(dataset, format="parquet", partitioning="hive")
    schema = pa.unify_schemas([found.schema, *(f.physical_schema for f in found.get_fragments())])
    rows = ds.dataset(dataset, schema=schema, format="parquet", partitioning="hive") \
        .to_table(filter=ds.field("agent") == agent).to_pylist()
    states = pq.read_table(dataset / f"_taverin/branches/agent={agent}/states.parquet")
    marks = {s["branch_id"]: s["through_ticks"] for s in states.to_pylist()
             if s["state"] == "pruned"}
    return versions_of(row for row in rows if not hide_pruned
                       or row["recorded_at_ticks"] > marks.get(row["branch_id"], -2**63))


def check_answers(dataset, cores):
    """Every engine answers as the stores, as of every transaction time a store holds (so before
    and after each retraction) and now, over a window holding every version and a narrow one."""
    runners = {"duckdb": duckdb_runner(dataset), "pandas": pandas_runner(dataset)}
    times = sorted({e.recorded_at for core in cores.values() for e in core.get_all_events()})
    for as_of in [None, *times]:
        for window in ((MIN, MAX), (MIN, MIN)):
            expected = store_answers(cores, as_of, window)
            for name, run in runners.items():
                assert engine_answers(run, as_of, window) == expected, (name, as_of, window)


def schemas(dataset, agent):
    return [pq.read_schema(dataset / file).names for file in visible_files(dataset)
            if file.startswith(f"agent={agent}/")]


def test_engines_hide_a_retracted_id_as_the_store_does(tmp_path):
    dataset = tmp_path / "fleet"
    cores = {"alpha": taverin.TemporalCore(), "beta": taverin.TemporalCore()}
    for agent, core in cores.items():
        told(core)
        export_core(core, Dataset(dataset), agent)
    retracted(cores["alpha"])
    told(cores["beta"])
    for agent, core in cores.items():
        export_core(core, Dataset(dataset), agent)
    # Files holding no retraction keep the columns they always had.
    assert ["retracted" in names for names in schemas(dataset, "alpha")] == [False, True]
    assert ["retracted" in names for names in schemas(dataset, "beta")] == [False, False]
    for agent, core in cores.items():
        assert dataset_versions(dataset, agent) == store_versions(core)
    assert [cores["alpha"].get(i) is None for i in ("door", "order", "back", "brief", "kept")] \
        == [True, True, False, True, False]
    check_answers(dataset, cores)


def test_a_dataset_without_any_retracted_column_reads_as_holding_no_retraction(tmp_path):
    core = taverin.TemporalCore()
    told(core)
    export_core(core, Dataset(tmp_path), "alpha")
    versions, _ = queries.read_pandas(tmp_path)
    assert versions["retracted"].tolist() == [False] * 5
    check_answers(tmp_path, {"alpha": core})


def tree(folder):
    return {str(p.relative_to(folder)): p.read_bytes() for p in Path(folder).rglob("*")
            if p.is_file()}


def holding(folder, text):
    return sorted(name for name, content in tree(folder).items() if text.encode() in content)


DAY_FILES = ["agent=a/day=2024-01-01/part-000000000000-000000000004.parquet",
             "agent=a/day=2024-01-02/part-000000000000-000000000004.parquet",
             "agent=a/day=2024-01-03/part-000000000000-000000000004.parquet"]
LATER_FILE = "agent=a/day=2024-01-04/part-000000000005-000000000005.parquet"


def test_a_run_after_an_erase_rewrites_the_files_that_held_erased_rows(tmp_path):
    dataset = tmp_path / "fleet"
    core = taverin.TemporalCore()
    erasable(core)
    export_core(core, Dataset(dataset), "a")
    before = tree(dataset)
    assert holding(dataset, MARKER) == DAY_FILES[:2]
    erase_and_add(core)
    run = export._export_core(core, Dataset(dataset), "a")
    assert (run.versions, run.erased_rows, run.rewritten_files) == (1, 3, 2)
    assert visible_files(dataset) == [DAY_FILES[0], DAY_FILES[2], LATER_FILE]
    assert not (dataset / "agent=a/day=2024-01-02").exists()
    after = tree(dataset)
    assert after[DAY_FILES[2]] == before[DAY_FILES[2]]  # a file without erased rows stays
    assert pq.read_table(dataset / DAY_FILES[0]).column("id").to_pylist() == ["keep-1"]
    assert holding(dataset, MARKER) == []
    assert dataset_versions(dataset, "a") == store_versions(core)
    assert Dataset(dataset).load_state("a").erasures == 1
    check_answers(dataset, {"a": core})
    assert export_core(core, Dataset(dataset), "a") == 0
    assert tree(dataset) == after


def test_the_command_says_what_an_erasing_run_removed(tmp_path, monkeypatch, capsys):
    # The store read is an open store that erased, standing in for a durable one.
    core = taverin.TemporalCore()
    erasable(core)
    monkeypatch.setattr(export, "_open_store", lambda path: contextlib.nullcontext(core))
    store, dataset = tmp_path / "a.tav", tmp_path / "fleet"
    store.write_bytes(b"")
    assert cli_main([str(store), str(dataset)]) == 0
    erase_and_add(core)
    assert cli_main([str(store), str(dataset)]) == 0
    assert capsys.readouterr().out.splitlines() == [
        f"a: 5 new versions from {store}",
        f"a: 1 new versions from {store}; removed 3 rows of versions the store erased, "
        "rewriting 2 files"]
    assert export.export_stores([store], dataset)[0].erased_rows == 0


def test_the_command_exports_a_durable_store_that_erases_and_retracts(tmp_path, capsys):
    store, dataset = str(tmp_path / "a.tav"), tmp_path / "fleet"
    with taverin.open(store) as core:
        erasable(core)
    assert cli_main([store, str(dataset)]) == 0
    with taverin.open(store) as core:
        erase_and_add(core)
    assert cli_main([store, str(dataset)]) == 0
    with taverin.open(store) as core:
        core.retract("keep-1")  # Read from the journal by the next run.
    assert cli_main([store, str(dataset)]) == 0
    assert capsys.readouterr().out.splitlines()[1].endswith(
        "; removed 3 rows of versions the store erased, rewriting 2 files")
    assert holding(dataset, MARKER) == []
    with taverin.open(store, readonly=True) as core:
        assert dataset_versions(dataset, "a") == store_versions(core)
        check_answers(dataset, {"a": core})


def test_an_erasing_run_exports_the_versions_added_at_the_watermark_once(tmp_path):
    stamp = dt.datetime(2024, 1, 1, tzinfo=UTC)
    core = taverin.TemporalCore()
    core.add_events([make_event("x", recorded_at=stamp), make_event("gone", recorded_at=stamp),
                     make_event("gone", recorded_at=stamp, branch_id="plan")])
    export_core(core, Dataset(tmp_path), "a")
    core.erase("gone")
    core.add_events([make_event("y", recorded_at=stamp),
                     make_event("z", recorded_at=stamp, branch_id="plan")])
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # they are not backdated
        assert export_core(core, Dataset(tmp_path), "a") == 2
    assert dataset_versions(tmp_path, "a") == store_versions(core)
    assert Dataset(tmp_path).load_state("a").at_watermark == {"main": 2, "plan": 1}


def test_an_erasing_run_drops_the_rows_a_prune_had_hidden(tmp_path):
    core = taverin.TemporalCore()
    core.add_events([make_event("p", recorded_at=1, branch_id="plan"),
                     make_event("m", recorded_at=2), make_event("x", recorded_at=3)])
    export_core(core, Dataset(tmp_path), "a")
    core.prune_branch("plan")
    export_core(core, Dataset(tmp_path), "a")
    assert len(dataset_versions(tmp_path, "a", hide_pruned=False)) == 3
    core.erase("x")
    export_core(core, Dataset(tmp_path), "a")
    assert dataset_versions(tmp_path, "a", hide_pruned=False) == store_versions(core)
    check_answers(tmp_path, {"a": core})


# Random stores that retract, erase, prune, refute and promote between exports.

IDS = ["door", "order", f"{MARKER}-1", f"{MARKER}-2", "x"]
STEP = st.one_of(
    st.tuples(st.just("add"), st.sampled_from(IDS), st.sampled_from(["main", "plan"]),
              st.integers(1, 2)),
    st.tuples(st.just("retract"), st.sampled_from(IDS), st.sampled_from(["main", "plan"])),
    st.tuples(st.just("erase"), st.sampled_from([IDS[0], IDS[2]])),
    st.tuples(st.just("erase_prefix"), st.sampled_from([MARKER, "d", "x"])),
    st.tuples(st.sampled_from(["prune", "refute", "promote"])),
    st.just(("export",)))


def step(core, operation, dataset):
    kind = operation[0]
    if kind == "add":
        _, ident, branch, copies = operation
        stamp = core.now()
        for n in range(copies):  # versions sharing one transaction time
            core.add_event(make_event(ident, n, recorded_at=stamp, branch_id=branch,
                                      data={"n": f"{ident} {n}"}))
    elif kind == "retract":
        try:
            core.retract(operation[1], branch_id=operation[2])
        except KeyError:
            pass
    elif kind == "erase":
        core.erase(operation[1])
    elif kind == "erase_prefix":
        core.erase(prefix=operation[1])
    elif kind == "export":
        export_core(core, Dataset(dataset), "a")
    else:
        getattr(core, f"{kind}_branch")("plan")


@settings(max_examples=25, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.lists(STEP, max_size=12))
@example([("add", IDS[2], "main", 2), ("export",), ("erase_prefix", MARKER)])
@example([("add", "x", "plan", 1), ("export",), ("prune",), ("export",), ("add", "x", "plan", 1),
          ("retract", "x", "main"), ("erase", "door"), ("export",), ("promote",)])
def test_random_forgetting_between_exports_answers_as_the_store(tmp_path_factory, steps):
    dataset = tmp_path_factory.mktemp("fleet")
    core = taverin.TemporalCore()
    for operation in steps:
        step(core, operation, dataset)
    export_core(core, Dataset(dataset), "a")
    # Rows a prune hid stay unless an erasure follows: the store cannot tell what it erased.
    erased = core.erase(prefix=MARKER)
    export_core(core, Dataset(dataset), "a")
    if erased:
        assert holding(dataset, MARKER) == []
    if visible_files(dataset):  # engines need a file to learn the columns from
        assert dataset_versions(dataset, "a") == store_versions(core)
        check_answers(dataset, {"a": core})


# A kill during the erasing run: the child builds the same store, erases and exports, stepping.

ERASING_CHILD = """
import os, sys, threading
import pyarrow.parquet
sys.path.insert(0, sys.argv[2])
import taverin
from fleet_support import erasable, erase_and_add
from taverin_fleet import Dataset, export, export_core
core = taverin.TemporalCore()
erasable(core)
erase_and_add(core)
turn = threading.Lock()
def stepped(name, function):
    def step(*args, **kwargs):
        with turn:
            print(name(*args), flush=True)
            sys.stdin.readline()
        return function(*args, **kwargs)
    return step
export.pq.write_table = stepped(lambda *_: "write", pyarrow.parquet.write_table)
export.os.replace = stepped(lambda _, target: "rename " + os.path.relpath(target, sys.argv[1]),
                            os.replace)
export._fsync_path = stepped(lambda _: "sync", export._fsync_path)
export_core(core, Dataset(sys.argv[1]), "a")
"""


class ErasingExport(SteppedExport):
    def __init__(self, dataset):
        self.process = subprocess.Popen(
            [sys.executable, "-c", ERASING_CHILD, str(dataset), str(Path(__file__).parent)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def exported_and_erased(dataset):
    core = taverin.TemporalCore()
    erasable(core)
    export_core(core, Dataset(dataset), "a")
    erase_and_add(core)
    return core


def rows_by_file(dataset):
    return {file: pq.read_table(dataset / file).to_pylist() for file in visible_files(dataset)}


# Before the manifest is in place (a file staged; the manifest about to be renamed), with it in
# place (a rewrite about to be renamed over its file), and with every file moved.
@pytest.mark.parametrize("kill_at, moved", [
    ("write", False), ("rename _taverin/pending/a.json", False), (f"rename {DAY_FILES[0]}", False),
    ("rename _taverin/agents/a.json", True)])
def test_an_erasing_run_killed_midway_leaves_the_rows_before_or_after_it(tmp_path, kill_at,
                                                                         moved):
    clean = tmp_path / "clean"
    export_core(exported_and_erased(clean), Dataset(clean), "a")
    dataset = tmp_path / "fleet"
    core = exported_and_erased(dataset)
    before = {name: content for name, content in tree(dataset).items() if name[0] not in "._"}
    child = ErasingExport(dataset)
    child.steps_until(kill_at)
    assert child.kill() == -signal.SIGKILL
    if moved:
        assert rows_by_file(dataset) == rows_by_file(clean)
    else:
        assert {name: tree(dataset)[name] for name in visible_files(dataset)} == before
    export_core(core, Dataset(dataset), "a")
    assert rows_by_file(dataset) == rows_by_file(clean)
    assert holding(dataset, MARKER) == []
    assert Dataset(dataset).load_state("a") == Dataset(clean).load_state("a")
