"""Spark in local mode reads an exported dataset with no special options and answers the fleet's
questions as the stores and DuckDB do."""

import datetime as dt
import os

import pytest

import taverin
from conftest import UTC, at, make_event
from fleet_support import (duckdb_runner, engine_answers, retracted, spark_runner,
                           store_answers, told)
from test_examples import example

pytest.importorskip("pyarrow")
pytest.importorskip("duckdb")
pytest.importorskip("pyspark")
from taverin_fleet import Dataset, export_core, export_stores  # noqa: E402


@pytest.fixture(scope="module")
def spark():
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    from pyspark.sql import SparkSession

    # The Java runtime never loads the module: a sanitizer runtime preloaded into this
    # interpreter stays out of it (the JVM does not start under one).
    preload = os.environ.pop("LD_PRELOAD", None)
    try:
        session = (SparkSession.builder.master("local[1]").appName("taverin-fleet-tests")
                   .config("spark.ui.enabled", "false")
                   .config("spark.ui.showConsoleProgress", "false")
                   .config("spark.driver.host", "127.0.0.1")
                   .config("spark.sql.shuffle.partitions", "2").getOrCreate())
    finally:
        if preload is not None:
            os.environ["LD_PRELOAD"] = preload
    session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()


def story(path, agent_number):
    """Corrections, versions sharing a transaction time, a refuted, a pruned and a promoted
    branch, the first and last instants datetime holds, and text beyond ASCII."""
    with taverin.open(path) as core:
        stamp = core.now()
        for copy in range(2):
            core.add_event(make_event("door", 0, 10, recorded_at=stamp, type="door",
                                      data={"state": f"closed {copy}"}))
        core.add_event(make_event("door", 0, 12, recorded_at=core.now(), type="door",
                                  data={"state": "open \u2014 \U0001F6AA"}))
        core.add_event(make_event("caf\u00e9", dt.datetime.min.replace(tzinfo=UTC),
                                  dt.datetime.max.replace(tzinfo=UTC), recorded_at=core.now(),
                                  type="\u00e9t\u00e9", causal_links=["door"]))
        for branch in ("risky", "plan", "sure"):
            core.add_projection(make_event(f"{branch}-{agent_number}", 5, 50,
                                           recorded_at=core.now(), type="guess",
                                           branch_id=branch))
    return path


def test_spark_reads_the_export_and_answers_as_the_stores(spark, tmp_path):
    paths = [story(str(tmp_path / f"agent-{n}.taverin"), n) for n in range(2)]
    dataset = tmp_path / "dataset"
    export_stores(paths, dataset)
    for path in paths:
        with taverin.open(path) as core:
            core.refute_branch("risky")
            core.prune_branch("plan")
            core.promote_branch("sure")
            core.add_event(make_event("door", 20, 30, recorded_at=core.now(), type="door"))
    export_stores(paths, dataset)
    cores = {f"agent-{n}": taverin.open(path) for n, path in enumerate(paths)}
    try:
        times = sorted(e.recorded_at for c in cores.values() for e in c.get_all_events())
        runners = {"spark": spark_runner(spark, dataset), "duckdb": duckdb_runner(dataset)}
        for as_of in (None, times[0], times[len(times) // 2]):
            for window in ((at(0), at(0)), (at(11), at(25))):
                expected = store_answers(cores, as_of, window)
                for name, run in runners.items():
                    assert engine_answers(run, as_of, window) == expected, (name, as_of, window)
    finally:
        for core in cores.values():
            core.close()
    versions = spark.read.parquet(str(dataset))
    assert dict(versions.dtypes)["recorded_at"] == "timestamp"
    assert dict(versions.dtypes)["data"] == "map<string,string>"
    assert dict(versions.dtypes)["day"] == "date"


def test_fleet_example_agrees_in_every_engine(spark, tmp_path, capsys):
    fleet = example("fleet")
    dataset = fleet.export_fleet(str(tmp_path))
    answers = fleet.ask(dataset, spark)
    assert sorted(answers) == ["duckdb", "pandas", "spark"]
    for name in fleet.QUESTIONS:
        rows = {engine: [tuple(map(str, row)) for row in found[name]]
                for engine, found in answers.items()}
        assert rows["spark"] == rows["duckdb"] == rows["pandas"] and rows["duckdb"], name
    fleet.report(answers)
    assert "beliefs per robot and type: 7 rows, the same in duckdb, pandas, spark: True" \
        in capsys.readouterr().out


def test_spark_hides_a_retracted_id_as_the_stores(spark, tmp_path):
    # Files without the retracted column (beta's, alpha's first) beside one with it.
    dataset = tmp_path / "dataset"
    cores = {"alpha": taverin.TemporalCore(), "beta": taverin.TemporalCore()}
    for agent, core in cores.items():
        told(core)
        export_core(core, Dataset(dataset), agent)
    retracted(cores["alpha"])
    export_core(cores["alpha"], Dataset(dataset), "alpha")
    times = sorted(e.recorded_at for e in cores["alpha"].get_all_events())
    runners = {"spark": spark_runner(spark, dataset), "duckdb": duckdb_runner(dataset)}
    for as_of in (None, times[len(times) // 2]):
        for window in ((dt.datetime.min.replace(tzinfo=UTC), dt.datetime.max.replace(tzinfo=UTC)),
                       (at(0), at(0))):
            expected = store_answers(cores, as_of, window)
            for name, run in runners.items():
                assert engine_answers(run, as_of, window) == expected, (name, as_of, window)
