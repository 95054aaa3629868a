"""Incremental export of many stores into one Parquet dataset, and the questions engines ask it."""

import collections
import datetime as dt
import json
import os
import random
import select
import signal
import subprocess
import sys

import pytest
from hypothesis import HealthCheck, example, given, settings, strategies as st

import taverin
from conftest import UTC, at, make_event
from fleet_support import (as_ticks, duckdb_runner, engine_answers, pandas_runner,
                           store_answers)

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
pytest.importorskip("duckdb")
from taverin_fleet import (BackdatedWarning, Dataset, DatasetBusy, ExportError,  # noqa: E402
                           export, export_core, export_stores)
from taverin_fleet.cli import main as cli_main  # noqa: E402

MIN = dt.datetime.min.replace(tzinfo=UTC)
MAX = dt.datetime.max.replace(tzinfo=UTC)
FILE_COLUMNS = {
    "id": "dictionary<values=string, indices=int32, ordered=0>",
    "valid_from": "timestamp[us, tz=UTC]",
    "valid_to": "timestamp[us, tz=UTC]",
    "recorded_at": "timestamp[us, tz=UTC]",
    "type": "dictionary<values=string, indices=int32, ordered=0>",
    "data": "map<string, string ('data')>",
    "causal_links": "list<element: string>",
    "branch_id": "dictionary<values=string, indices=int32, ordered=0>",
    "confidence": "double",
    "valid_from_ticks": "int64",
    "valid_to_ticks": "int64",
    "recorded_at_ticks": "int64",
    "seq": "int64",
}


# The store's side: versions since a transaction time, and its branch states.

@pytest.fixture
def told(core):
    core.add_event(make_event("a", 0, 1, recorded_at=10))
    core.add_event(make_event("b", 0, 1, recorded_at=20))
    core.add_event(make_event("c", 0, 1, recorded_at=20))
    core.add_projection(make_event("p", 5, 6, recorded_at=30, branch_id="plan"))
    core.add_event(make_event("d", 0, 1, recorded_at=40))
    return core


@pytest.mark.parametrize("since, ids", [
    (at(0), ["a", "b", "c", "p", "d"]),
    (at(10), ["b", "c", "p", "d"]),        # exclusive
    (at(19), ["b", "c", "p", "d"]),
    (at(20), ["p", "d"]),                  # both versions sharing the time are before it
    (at(40), []),
    (MIN, ["a", "b", "c", "p", "d"]),
])
def test_since_gives_the_versions_recorded_after_it(told, since, ids):
    assert told.to_arrow(since=since).column("id").to_pylist() == ids
    assert told.to_pandas(since=since)["id"].tolist() == ids


def test_since_combines_with_the_other_filters_and_keeps_refuted_branches(told):
    told.refute_branch("plan")
    assert told.to_arrow(since=at(10)).column("id").to_pylist() == ["b", "c", "p", "d"]
    assert told.to_arrow(as_of=at(35), since=at(10)).column("id").to_pylist() == ["b", "c"]
    assert told.to_arrow(branch="plan", since=at(10)).column("id").to_pylist() == ["p"]


def test_promotion_copies_come_after_any_since_before_the_promotion(told):
    watermark = told.to_arrow().column("recorded_at").to_pylist()[-1]
    told.promote_branch("plan")
    table = told.to_arrow(since=watermark)
    assert table.column("id").to_pylist() == ["p"]
    assert table.column("branch_id").to_pylist() == ["main"]


def test_tick_columns_hold_exact_times_beside_microsecond_timestamps(core):
    old = dt.datetime(1969, 7, 20, 20, 17, 40, 1, tzinfo=UTC)
    core.add_event(make_event("far", MIN, MAX, recorded_at=old))
    table = core.to_arrow(ticks=True)
    assert {str(table.schema.field(name).type) for name in ("valid_from", "recorded_at")} == \
        {"timestamp[us, tz=UTC]"}
    [row] = table.to_pylist()
    assert (row["valid_from"], row["valid_to"]) == (MIN, MAX)
    assert (row["valid_from_ticks"], row["valid_to_ticks"], row["recorded_at_ticks"]) == \
        (as_ticks(MIN), as_ticks(MAX), as_ticks(old))


def test_tick_columns_keep_what_is_finer_than_a_microsecond(core):
    core.add_projection(make_event("plan", 0, 1, recorded_at=core.now(), branch_id="p"))
    core.promote_branch("p")  # the copy is stamped by the clock, a microsecond on
    nanoseconds = core.to_arrow().column("recorded_at").cast(pa.int64()).to_pylist()
    ticks = core.to_arrow(ticks=True).column("recorded_at_ticks").to_pylist()
    assert ticks == [value // 100 for value in nanoseconds]


def test_branch_states_list_every_known_branch(told):
    told.add_projection(make_event("q", recorded_at=50, branch_id="gone"))
    told.refute_branch("plan")
    told.prune_branch("gone")
    states = told.branch_states().to_pylist()
    assert states == [
        {"branch_id": "main", "versions": 4, "refuted": False},
        {"branch_id": "plan", "versions": 1, "refuted": True},
        {"branch_id": "gone", "versions": 0, "refuted": False},
    ]


# The exporter.

def durable(path, events=(), refute=(), prune=(), promote=()):
    with taverin.open(str(path)) as core:
        for event in events:
            (core.add_projection if event.branch_id != "main" else core.add_event)(event)
        for branch in refute:
            core.refute_branch(branch)
        for branch in prune:
            core.prune_branch(branch)
        for branch in promote:
            core.promote_branch(branch)
    return str(path)


def visible_files(dataset):
    return sorted(str(p.relative_to(dataset)) for p in dataset.rglob("*")
                  if p.is_file() and not any(part[0] in "._" for part in p.relative_to(dataset).parts))


def dataset_rows(dataset, agent):
    import pyarrow.dataset as ds

    table = ds.dataset(str(dataset), format="parquet", partitioning="hive").to_table()
    table = table.filter(pa.compute.equal(table.column("agent").cast(pa.string()), agent))
    return table.sort_by("seq").to_pylist()


def tree(folder):
    return {str(p): p.read_bytes() for p in folder.rglob("*") if p.is_file()}


@pytest.fixture
def robot(tmp_path):
    events = [make_event("order", 0, 60, recorded_at=at(60), type="order", data={"parcel": "P1"}),
              make_event("door", 120, 121, recorded_at=at(86_400 + 5), type="door",
                         data={"door": "closed"}, causal_links=["order"])]
    return durable(tmp_path / "robot-1.taverin", events)


def test_export_writes_hive_partitions_with_engine_friendly_types(robot, tmp_path):
    dataset = tmp_path / "fleet"
    [result] = export_stores([robot], dataset)
    assert (result.agent, result.versions) == ("robot-1", 2)
    assert visible_files(dataset) == [
        "agent=robot-1/day=2024-01-01/part-000000000000-000000000001.parquet",
        "agent=robot-1/day=2024-01-02/part-000000000000-000000000001.parquet"]
    file = pq.ParquetFile(dataset / visible_files(dataset)[0])
    assert {f.name: str(f.type) for f in file.schema_arrow} == FILE_COLUMNS
    timestamp = json.loads(file.schema.column(3).logical_type.to_json())
    assert (timestamp["Type"], timestamp["isAdjustedToUTC"], timestamp["timeUnit"]) == \
        ("Timestamp", True, "microseconds")
    rows = dataset_rows(dataset, "robot-1")
    assert [(r["id"], r["seq"], r["data"], r["causal_links"]) for r in rows] == [
        ("order", 0, [("parcel", "P1")], []), ("door", 1, [("door", "closed")], ["order"])]


def test_a_second_export_adds_only_what_was_recorded_since(robot, tmp_path):
    dataset = tmp_path / "fleet"
    export_stores([robot], dataset)
    before = tree(dataset)
    assert export_stores([robot], dataset)[0].versions == 0
    assert tree(dataset) == before
    with taverin.open(robot) as core:
        stamp = core.now()
        for name in ("x", "y"):  # two versions sharing one transaction time
            core.add_event(make_event(name, 0, 1, recorded_at=stamp))
    assert export_stores([robot], dataset)[0].versions == 2
    for path, content in before.items():
        if "_taverin" not in path:
            assert (tmp_path / path).read_bytes() == content
    assert [r["id"] for r in dataset_rows(dataset, "robot-1")] == ["order", "door", "x", "y"]


def versions_of(rows):
    """How many times rows hold each version: its id, branch and exact transaction time."""
    return collections.Counter((r["id"], r["branch_id"], r["recorded_at_ticks"]) for r in rows)


def newest_at_one_time(core, source):
    """Versions whose newest were recorded at one time, which it returns: two given that time,
    or a promotion's copies (stamped a microsecond apart, so only the last copy is at it)."""
    if source == "explicit times":
        stamp = at(5)
        core.add_event(make_event("x", 0, 1, recorded_at=stamp))
        core.add_projection(make_event("p", 0, 1, recorded_at=stamp, branch_id="plan"))
        return stamp
    for ident in ("x", "p"):
        core.add_projection(make_event(ident, 0, 1, recorded_at=at(1), branch_id="plan"))
    core.promote_branch("plan")
    return max(event.recorded_at for event in core.get_all_events())


@pytest.mark.parametrize("source", ["explicit times", "promotion copies"])
@pytest.mark.parametrize("reads", ["its own store", "read-only"])
def test_versions_recorded_later_at_the_watermark_are_exported_once(tmp_path, source, reads):
    path = str(tmp_path / "a.tav")
    dataset = tmp_path / "fleet"
    with taverin.open(path) as core:
        def run():
            if reads == "its own store":  # reads the store whole every time
                return export_core(core, Dataset(dataset), "a")
            return export_stores([path], dataset)[0].versions

        stamp = newest_at_one_time(core, source)
        first = run()
        core.add_event(make_event("y", 0, 1, recorded_at=stamp))  # at the watermark, per branch
        core.add_projection(make_event("q", 0, 1, recorded_at=stamp, branch_id="plan"))
        second = run()  # read-only: from the journal
        core.checkpoint()  # read-only: the next run reads the store whole
        third = run()
        held = versions_of(core.to_arrow(ticks=True).to_pylist())
    assert (first, second, third) == (sum(held.values()) - 2, 2, 0)
    assert versions_of(dataset_rows(dataset, "a")) == held


def test_versions_added_with_a_past_transaction_time_are_named_not_exported(robot, tmp_path):
    dataset = tmp_path / "fleet"
    export_stores([robot], dataset)
    durable(robot, [make_event("late", 0, 1, recorded_at=at(61)),
                    make_event("new", 0, 1, recorded_at=at(86_400 * 2))])
    with pytest.warns(BackdatedWarning, match="robot-1: 1 versions were added with a recorded_at "
                                              "before the dataset's watermark"):
        assert export_stores([robot], dataset)[0].versions == 1


def test_branch_states_let_readers_hide_refuted_and_pruned_rows(tmp_path):
    store = durable(tmp_path / "a.tav", [
        make_event("m", 0, 1, recorded_at=1),
        make_event("r", 0, 1, recorded_at=2, branch_id="risky"),
        make_event("p", 0, 1, recorded_at=3, branch_id="plan")])
    dataset = tmp_path / "fleet"
    export_stores([store], dataset)
    durable(store, [make_event("p2", 0, 1, recorded_at=9, branch_id="plan")], refute=["risky"],
            prune=["plan"])
    durable(store, [make_event("p3", 0, 1, recorded_at=10, branch_id="plan")])
    export_stores([store], dataset)
    states = pq.read_table(dataset / "_taverin/branches/agent=a/states.parquet").to_pylist()
    assert [(s["branch_id"], s["state"], s["through_ticks"]) for s in states] == [
        ("risky", "refuted", None), ("plan", "pruned", as_ticks(at(3)))]
    # The pruned row stays in the dataset; the branch reused after the prune stays visible.
    assert [r["id"] for r in dataset_rows(dataset, "a")] == ["m", "r", "p", "p3"]
    beliefs = duckdb_runner(dataset)("as_of", as_of=2**63 - 1)
    assert sorted(row[1] for row in beliefs) == ["m", "p3"]


@pytest.fixture
def store_opens(monkeypatch):
    """The stores an export opened to read whole."""
    opened = []
    real_open = export._open_store
    monkeypatch.setattr(export, "_open_store", lambda path: opened.append(path) or real_open(path))
    return opened


def test_a_later_export_reads_only_the_journal_past_the_last_one(tmp_path, store_opens):
    store = durable(tmp_path / "a.tav", [make_event("m", 0, 1, recorded_at=1),
                                         make_event("r", 0, 1, recorded_at=2, branch_id="risky")])
    dataset = tmp_path / "fleet"
    export_stores([store], dataset)
    assert store_opens == [store]
    durable(store, [make_event("n", 0, 1, recorded_at=5, branch_id="risky"),
                    make_event("n", 0, 1, recorded_at=5)], refute=["risky"])
    assert export_stores([store], dataset)[0].versions == 2
    assert export_stores([store], dataset)[0].versions == 0
    assert store_opens == [store]
    states = pq.read_table(dataset / "_taverin/branches/agent=a/states.parquet").to_pylist()
    assert [(s["branch_id"], s["state"]) for s in states] == [("risky", "refuted")]
    assert [(r["id"], r["branch_id"]) for r in dataset_rows(dataset, "a")] == [
        ("m", "main"), ("r", "risky"), ("n", "risky"), ("n", "main")]


@pytest.mark.parametrize("change", ["checkpoint", "prune", "promote"])
def test_changes_the_journal_cannot_tell_alone_read_the_store_whole(tmp_path, store_opens,
                                                                    change):
    store = durable(tmp_path / "a.tav", [make_event("m", 0, 1, recorded_at=1),
                                         make_event("p", 0, 1, recorded_at=2, branch_id="plan")])
    dataset = tmp_path / "fleet"
    export_stores([store], dataset)
    with taverin.open(store) as core:
        core.add_event(make_event("q", 0, 1, recorded_at=core.now()))
        if change == "checkpoint":
            core.checkpoint()
        else:
            getattr(core, f"{change}_branch")("plan")
    export_stores([store], dataset)
    assert store_opens == [store, store]
    check_dataset(dataset, {"a": store})
    export_stores([store], dataset)  # and the mark it left reads the journal again
    assert store_opens == [store, store]


def test_a_mark_just_past_the_header_tells_a_new_journal_from_the_old(tmp_path):
    # An empty store's mark ends at its journal's header; checkpoints start new journals, one of
    # which may reuse the old one's inode: only the header's content can tell them apart.
    store = durable(tmp_path / "a.tav")
    dataset = tmp_path / "fleet"
    export_stores([store], dataset)
    with taverin.open(store) as core:
        core.add_event(make_event("first", 0, 1, recorded_at=core.now()))
        core.checkpoint()
        core.checkpoint()
        core.add_event(make_event("second", 0, 1, recorded_at=core.now()))
        core.checkpoint()
    assert export_stores([store], dataset)[0].versions == 2
    check_dataset(dataset, {"a": store})


def test_a_store_made_anew_at_the_same_path_is_read_whole(tmp_path, store_opens):
    store = durable(tmp_path / "a.tav", [make_event("old", 0, 1, recorded_at=1)])
    dataset = tmp_path / "fleet"
    export_stores([store], dataset)
    for name in ("", "-journal", "-lock"):
        if os.path.exists(store + name):
            os.remove(store + name)
    durable(store, [make_event("new", 0, 1, recorded_at=5)])
    export_stores([store], dataset)
    assert store_opens == [store, store]
    assert [r["id"] for r in dataset_rows(dataset, "a")] == ["old", "new"]


@pytest.mark.parametrize("mark", ["", "1:2:3:4", "1:2:3:4:5:6", "a:b:c:d:e", "1:2:3:4:4294967296",
                                  "1:2:3:4:5x", "1::3:4:5"])
def test_a_journal_mark_that_is_not_one_is_refused(tmp_path, mark):
    store = durable(tmp_path / "a.tav", [make_event("m", 0, 1, recorded_at=1)])
    with pytest.raises(ValueError, match="is not a journal mark"):
        taverin._journal_changes(store, mark)


NOT_A_DATASET = "is not a taverin fleet dataset"


@pytest.mark.parametrize("prepare, agent, message", [
    (lambda d: (d.mkdir(), (d / "notes.txt").write_text("mine")), None, NOT_A_DATASET),
    (lambda d: d.write_text("a file"), None, NOT_A_DATASET),
    (lambda d: ((d / "_taverin").mkdir(parents=True),
                (d / "_taverin/dataset.json").write_text('{"format": "other"}')), None,
     NOT_A_DATASET),
    (lambda d: None, "../escape", "is not a safe folder name"),
    (lambda d: None, "_hidden", "is not a safe folder name"),
    (lambda d: None, "2024", "is not a safe folder name"),
    (lambda d: None, "a=b", "is not a safe folder name"),
    (lambda d: None, "True", "is not a safe folder name"),
    (lambda d: None, "caf\u00e9", "is not a safe folder name"),
])
def test_bad_input_is_refused_and_nothing_changes(robot, tmp_path, prepare, agent, message):
    dataset = tmp_path / "fleet"
    prepare(dataset)
    before = tree(tmp_path)
    with pytest.raises(ExportError, match=message) as refused:
        export_stores([robot], dataset, agent=agent)
    if message == NOT_A_DATASET:
        assert str(dataset) in str(refused.value)
    assert tree(tmp_path) == before


def test_store_names_must_be_safe_distinct_and_present(tmp_path):
    (tmp_path / "x").mkdir()
    one = durable(tmp_path / "x" / "robot.tav")
    two = durable(tmp_path / "robot.taverin")
    with pytest.raises(ExportError, match="two stores would export as agent 'robot'"):
        export_stores([one, two], tmp_path / "fleet")
    with pytest.raises(ExportError, match="no durable store at .*missing.tav"):
        export_stores([two, str(tmp_path / "missing.tav")], tmp_path / "fleet")
    with pytest.raises(ExportError, match="'1 robot' is not a safe folder name"):
        export_stores([durable(tmp_path / "1 robot.tav")], tmp_path / "fleet")
    assert not (tmp_path / "fleet").exists()


def test_the_command_names_a_single_agent_and_reports_refusals(robot, tmp_path, capsys):
    assert cli_main([robot, str(tmp_path / "fleet"), "--agent", "courier"]) == 0
    assert capsys.readouterr().out == f"courier: 2 new versions from {robot}\n"
    assert cli_main([robot, robot, str(tmp_path / "fleet"), "--agent", "x"]) == 2
    assert "an agent name can be given for a single store only" in capsys.readouterr().err
    assert (tmp_path / "fleet/agent=courier").is_dir()


# Random stores, incremental exports, and every engine against the stores' own answers.

IDS = ["door", "order", "caf\u00e9 \u2014 \U0001F600", "", "x"]
BRANCHES = ["main", "main", "plan", "forecast \u03b1"]
TIMES = st.one_of(st.integers(-5, 200).map(at), st.sampled_from([MIN, MAX]))
ADD = st.tuples(st.just("add"), st.sampled_from(IDS), TIMES, st.integers(0, 50),
                st.sampled_from(BRANCHES), st.sampled_from(["door", "order", "\u00e9"]),
                st.dictionaries(st.sampled_from(["k", "\u00fc", ""]), st.text(max_size=3),
                                max_size=2),
                st.lists(st.sampled_from(IDS), max_size=2), st.integers(1, 3))
BRANCH_OP = st.tuples(st.sampled_from(["refute", "prune", "promote"]),
                      st.sampled_from(BRANCHES[2:]))
OPERATION = st.tuples(st.integers(0, 1), st.one_of(ADD, ADD, BRANCH_OP, st.just(("export",)),
                                                   st.just(("jump",)), st.just(("checkpoint",))))
AGENTS = ["alpha", "beta"]


def apply(core, operation):
    kind = operation[0]
    if kind == "add":
        _, ident, start, length, branch, type_, data, links, copies = operation
        stamp = core.now()
        end = start + dt.timedelta(seconds=length) if start < MAX - dt.timedelta(days=1) else MAX
        for _ in range(copies):  # several versions sharing one transaction time
            event = make_event(ident, start, end, recorded_at=stamp, type=type_, data=data,
                               causal_links=links, branch_id=branch, confidence=0.5)
            (core.add_projection if branch != "main" else core.add_event)(event)
    elif kind == "jump":  # a transaction time far ahead of the clock
        later = max(core.now(), dt.datetime(3000, 1, 1, tzinfo=UTC))
        core.add_event(make_event("leap", 0, 1, recorded_at=later + dt.timedelta(days=400)))
    elif kind == "checkpoint":  # a new journal: the next export reads the store whole
        core.checkpoint()
    else:
        getattr(core, f"{kind}_branch")(operation[1])


def check_dataset(dataset, paths):
    """Every version the stores hold is in the dataset exactly once, and every engine answers the
    questions as the stores do."""
    cores = {agent: taverin.open(path, readonly=True) for agent, path in paths.items()}
    try:
        if not visible_files(dataset):  # engines need a file to learn the columns from
            assert not any(core.get_all_events() for core in cores.values())
            return
        for agent, core in cores.items():
            expected = core.to_arrow(ticks=True).drop_columns(["valid_from", "valid_to",
                                                               "recorded_at"])
            kept = collections.Counter(map(repr, expected.to_pylist()))
            states = core.branch_states().to_pylist()
            rows = [r for r in dataset_rows(dataset, agent)
                    if not hidden_by_prune(dataset, agent, r)]
            for row in rows:
                for name in ("valid_from", "valid_to", "recorded_at", "seq", "agent", "day"):
                    row.pop(name)
            assert collections.Counter(map(repr, rows)) == kept
            assert states  # the store lists its branches
        runners = {"duckdb": duckdb_runner(dataset), "pandas": pandas_runner(dataset)}
        times = sorted(e.recorded_at for core in cores.values() for e in core.get_all_events())
        for as_of in {None, MAX, *times[:1], *times[len(times) // 2:][:1]}:
            for window in ((at(0), at(0)), (at(10), at(60)), (MIN, MAX)):
                expected = store_answers(cores, as_of, window)
                for name, run in runners.items():
                    assert engine_answers(run, as_of, window) == expected, (name, as_of, window)
    finally:
        for core in cores.values():
            core.close()


def hidden_by_prune(dataset, agent, row):
    path = dataset / "_taverin/branches" / f"agent={agent}" / "states.parquet"
    for state in pq.read_table(path).to_pylist():
        if (state["state"] == "pruned" and state["branch_id"] == row["branch_id"]
                and row["recorded_at_ticks"] <= state["through_ticks"]):
            return True
    return False


@settings(max_examples=15, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.lists(OPERATION, max_size=14))
@example([(0, ("add", "x", at(0), 0, "plan", "door", {}, [], 2)), (0, ("export",)),
          (0, ("prune", "plan")), (0, ("add", "x", at(0), 0, "plan", "door", {}, [], 1)),
          (0, ("export",)), (0, ("refute", "plan"))])
@example([(1, ("add", "", MIN, 0, "plan", "\u00e9", {"\u00fc": "\U0001F600"}, ["x"], 3)),
          (1, ("export",)), (1, ("promote", "plan")), (1, ("jump",)), (1, ("export",)),
          (1, ("add", "", MAX, 0, "main", "door", {}, [], 1))])
def test_incremental_exports_of_random_stores_answer_as_the_stores(tmp_path_factory, operations):
    folder = tmp_path_factory.mktemp("fleet")
    paths = {agent: str(folder / f"{agent}.tav") for agent in AGENTS}
    cores = {agent: taverin.open(path) for agent, path in paths.items()}
    dataset = folder / "dataset"
    try:
        for agent_index, operation in operations:
            if operation[0] == "export":  # beside the live writers
                export_stores(list(paths.values()), dataset)
            else:
                apply(cores[AGENTS[agent_index]], operation)
        export_stores(list(paths.values()), dataset)
    finally:
        for core in cores.values():
            core.close()
    check_dataset(dataset, paths)


def dataset_rows_if_any(dataset, agent):
    return dataset_rows(dataset, agent) if visible_files(dataset) else []


# A step of checkpoints in a row: a file system that hands a freed inode out again may give the
# journal its old one after two or three.
STORE_STEP = st.one_of(st.tuples(st.just("add"), st.sampled_from(["main", "plan"]),
                                 st.integers(1, 2)),
                       st.tuples(st.just("checkpoint"), st.integers(1, 3)),
                       st.sampled_from([("export",), ("reopen",)]))


# Adds, checkpoints, reopenings and exports in random order: after every export the dataset holds
# what a run reading the store whole each time holds, and that is each version of the store once.
@settings(max_examples=40, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.lists(STORE_STEP, max_size=12))
@example([])
@example([("export",), ("add", "main", 1), ("checkpoint", 2), ("add", "main", 1),
          ("checkpoint", 1)])
@example([("add", "plan", 2), ("export",), ("checkpoint", 1), ("export",), ("add", "main", 1),
          ("checkpoint", 3), ("export",), ("reopen",), ("add", "plan", 1)])
def test_exports_between_adds_and_checkpoints_hold_what_a_whole_read_holds(tmp_path_factory,
                                                                            steps):
    folder = tmp_path_factory.mktemp("journals")
    path, dataset, whole = str(folder / "a.tav"), folder / "dataset", folder / "whole"
    core = taverin.open(path)
    try:
        for step in [*steps, ("export",)]:
            if step[0] == "add":
                stamp = core.now()
                for copy in range(step[2]):  # versions sharing one transaction time
                    event = make_event(f"v{copy}", 0, 1, recorded_at=stamp, branch_id=step[1])
                    (core.add_projection if step[1] != "main" else core.add_event)(event)
            elif step[0] == "checkpoint":
                for _ in range(step[1]):
                    core.checkpoint()
            elif step[0] == "reopen":
                core.close()
                core = taverin.open(path)
            else:
                export_stores([path], dataset)
                with taverin.open(path, readonly=True) as reader:
                    export_core(reader, Dataset(whole), "a")
                    held = versions_of(reader.to_arrow(ticks=True).to_pylist())
                rows = dataset_rows_if_any(dataset, "a")
                assert rows == dataset_rows_if_any(whole, "a")
                assert versions_of(rows) == held
                assert Dataset(dataset).load_state("a") == Dataset(whole).load_state("a")
    finally:
        core.close()


# An export in a child process that says on stdout which step it is about to take (a file
# written, renamed or synced; a rename names the file it puts in place, from the dataset's
# folder) and takes it once told to on stdin: the test chooses where it dies.
STEPPED_CHILD = """
import os, sys, threading
import pyarrow.parquet
from taverin_fleet import export, export_stores
turn = threading.Lock()  # the staged files are written by several threads at once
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
export_stores(sys.argv[2:], sys.argv[1])
"""


class SteppedExport:
    """export_stores(stores, dataset) in a child process that waits before each step."""

    def __init__(self, dataset, stores):
        self.process = subprocess.Popen(
            [sys.executable, "-c", STEPPED_CHILD, str(dataset), *map(str, stores)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def next_step(self):
        """The step the export waits to take: write, rename FILE or sync; '' once it has ended."""
        return self.process.stdout.readline().strip()

    def take_step(self):
        """Lets the export take the step it waits to take."""
        self.process.stdin.write("\n")
        self.process.stdin.flush()

    def steps_until(self, wanted):
        """Takes the steps before the first one named wanted, and waits there."""
        taken = []
        while (step := self.next_step()) != wanted:
            assert step, f"the export ended without a {wanted} step, after {taken}"
            taken.append(step)
            self.take_step()
        return taken

    def finish(self):
        """Lets the export waiting at a step run to its end."""
        self.take_step()
        while self.next_step():
            self.take_step()
        self.process.communicate(timeout=120)
        return self.process.returncode

    def kill(self):
        self.process.kill()
        self.process.communicate(timeout=60)
        return self.process.returncode


# The steps of a run of the test below, at the fewest: each of its two agents commits four files
# in 22 steps (a killed run leaves the next one more).
STEPS_OF_A_RUN = 44


def test_exports_killed_midway_leave_every_version_exactly_once(tmp_path):
    rng = random.Random(5)
    paths = {agent: str(tmp_path / f"{agent}.tav") for agent in AGENTS}
    dataset = tmp_path / "dataset"
    writers = {agent: taverin.open(path) for agent, path in paths.items()}
    try:
        for round_number in range(6):
            for core in writers.values():
                base = at(86_400 * 3 * round_number)
                core.add_events([
                    make_event(f"e{rng.randrange(300)}", base + dt.timedelta(hours=n % 60),
                               recorded_at=base + dt.timedelta(hours=n % 60, seconds=n),
                               type=rng.choice("ab"), data={"n": str(n)},
                               branch_id=rng.choice(["main", "main", "plan"]))
                    for n in range(3000)])
                if round_number == 3:
                    core.prune_branch("plan")
            # The exports read beside the live writers, and each dies during a step chosen at
            # random: its last step may be cut short, the next one is never taken.
            child = SteppedExport(dataset, paths.values())
            for _ in range(rng.randrange(STEPS_OF_A_RUN)):
                assert child.next_step()
                child.take_step()
            assert child.next_step(), "the export ended before the step chosen for its kill"
            child.take_step()
            assert child.kill() == -signal.SIGKILL
            for file in visible_files(dataset) if dataset.exists() else []:
                pq.read_table(dataset / file)  # no torn file is ever visible
        export_stores(list(paths.values()), dataset)
    finally:
        for core in writers.values():
            core.close()
    check_dataset(dataset, paths)


PENDING = os.path.join("_taverin", "pending", "alpha.json")
WATERMARK = os.path.join("_taverin", "agents", "alpha.json")


# Killed with its manifest in place: right after renaming it there, or with every file moved and
# the watermark about to be renamed into place.
@pytest.mark.parametrize("kill_at, taken", [(PENDING, True), (WATERMARK, False)])
def test_a_run_killed_after_its_manifest_is_finished_with_its_watermark(tmp_path, kill_at, taken):
    path = durable(tmp_path / "alpha.tav", [make_event("x", 0, 1, recorded_at=at(1))])
    dataset = tmp_path / "dataset"
    export_stores([path], dataset)
    durable(path, [make_event(f"e{day}", day, recorded_at=at(86_400 * day + 5)) for day in (1, 2)])
    child = SteppedExport(dataset, [path])
    child.steps_until(f"rename {kill_at}")
    if taken:
        child.take_step()
        assert child.next_step()
    assert child.kill() == -signal.SIGKILL
    assert (dataset / PENDING).exists()
    # A version on a day the killed run wrote: a run that exported the killed run's versions
    # again would name its file apart from theirs.
    durable(path, [make_event("later", 2, recorded_at=at(86_400 * 2 + 9))])
    assert export_stores([path], dataset)[0].versions == 1
    with taverin.open(path, readonly=True) as core:
        assert versions_of(dataset_rows(dataset, "alpha")) == \
            versions_of(core.to_arrow(ticks=True).to_pylist())
    clean = tmp_path / "clean"
    export_stores([path], clean)
    assert json.loads((dataset / WATERMARK).read_text()) == \
        json.loads((clean / WATERMARK).read_text())


def command(*arguments, **options):
    return subprocess.Popen([sys.executable, "-m", "taverin_fleet.cli", *map(str, arguments)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **options)


def line_of(stream):
    """The next line of a child's output; fails rather than hang when none comes."""
    ready, _, _ = select.select([stream], [], [], 120)
    assert ready, "the child said nothing"
    return stream.readline()


def test_a_second_export_waits_for_the_one_writing_the_dataset_or_is_refused(tmp_path):
    paths = {agent: durable(tmp_path / f"{agent}.tav", [make_event(f"{agent}{n}", n,
                                                                   recorded_at=at(n))
                                                        for n in range(3)])
             for agent in AGENTS}
    dataset = tmp_path / "fleet"
    target = Dataset(dataset)
    first = SteppedExport(dataset, paths.values())
    first.steps_until("write")  # it read the stores and is about to stage their versions
    durable(paths["alpha"], [make_event("later", 5, recorded_at=at(5))])
    before = tree(dataset)
    refused = command(*paths.values(), dataset, "--no-wait")
    assert refused.communicate(timeout=120) == (
        "", f"taverin-export: another export is writing {dataset} now (it holds "
            f"{dataset}/.taverin-lock); run again once it has finished\n")
    assert refused.returncode == 2
    with taverin.open(paths["beta"], readonly=True) as core, pytest.raises(DatasetBusy):
        export_core(core, target, "beta", wait=False)
    assert tree(dataset) == before
    second = command(*paths.values(), dataset)
    assert line_of(second.stderr) == (f"taverin-export: another export is writing {dataset}; "
                                      "waiting for it to finish\n")
    assert first.finish() == 0
    out, err = second.communicate(timeout=120)
    assert (out, err, second.returncode) == (
        f"alpha: 1 new versions from {paths['alpha']}\n"
        f"beta: 0 new versions from {paths['beta']}\n", "", 0)
    check_dataset(dataset, paths)


CRASHING_CHILD = """
import os, signal, sys
import pyarrow.parquet
from taverin_fleet import export, export_stores
step, count = sys.argv[1], int(sys.argv[2])
calls = []
def crash_after(function):
    def wrapped(*args, **kwargs):
        result = function(*args, **kwargs)
        calls.append(1)
        if len(calls) == count:
            os.kill(os.getpid(), signal.SIGKILL)
        return result
    return wrapped
if step == "write":
    export.pq.write_table = crash_after(pyarrow.parquet.write_table)
else:
    export.os.replace = crash_after(os.replace)
export_stores(sys.argv[4:], sys.argv[3])
"""


# Writes: the staged files. Renames: the manifest, the files one by one (three days and the
# branch states), the watermark.
@pytest.mark.parametrize("step, count", [("write", 1), ("write", 4), *[("rename", n)
                                                                       for n in range(1, 7)]])
def test_an_export_killed_at_each_step_is_finished_by_the_next(tmp_path, step, count):
    path = durable(tmp_path / "alpha.tav", [make_event("x", 0, 1, recorded_at=at(1)),
                                            make_event("plan", 0, 1, recorded_at=at(2))])
    dataset = tmp_path / "dataset"
    export_stores([path], dataset)
    committed, shown = tree(dataset), visible_files(dataset)
    durable(path, [make_event(f"e{day}", day, recorded_at=at(86_400 * day + 5), branch_id=branch)
                   for day in (1, 2, 3) for branch in ("main", "plan")], prune=["plan"])
    child = subprocess.run([sys.executable, "-c", CRASHING_CHILD, step, str(count), str(dataset),
                            path], timeout=120)
    assert child.returncode == -signal.SIGKILL
    for name, content in committed.items():
        if "_taverin" not in name:
            assert (tmp_path / name).read_bytes() == content
    files = visible_files(dataset)
    if step == "write" or count == 1:  # before the manifest: nothing new is visible
        assert files == shown
    for file in files:
        pq.read_table(dataset / file)
    export_stores([path], dataset)
    assert not any((dataset / "_taverin/staging").rglob("*.parquet"))
    check_dataset(dataset, {"alpha": path})
    assert [r["id"] for r in dataset_rows(dataset, "alpha")] == ["x", "plan", "e1", "e2", "e3"]


def test_fleet_example_exports_twice_and_duckdb_and_pandas_agree(tmp_path, capsys):
    from test_examples import example

    fleet = example("fleet")
    answers = fleet.ask(fleet.export_fleet(str(tmp_path)), None)
    fleet.report(answers)
    out = capsys.readouterr().out.splitlines()
    assert out[:2] == ["exported robot-a: 6 new, robot-b: 6 new, robot-c: 6 new",
                       "exported robot-a: 6 new, robot-b: 7 new, robot-c: 6 new"]
    assert out[2:6] == [f"{name}: {len(answers['duckdb'][name])} rows, the same in duckdb, "
                        "pandas: True" for name in fleet.QUESTIONS]
    assert "  robot-b  arrival  1" in out
