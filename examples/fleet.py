"""A fleet of delivery robots, each with its own durable memory, exported into one Parquet dataset
and asked the same bitemporal questions through DuckDB, Spark (local mode) and pandas.

    python examples/fleet.py [folder]

Needs the fleet extra (pip install 'taverin[fleet]'); the Spark part needs pyspark and a Java
runtime and is left out, with a note, when they are missing.
"""

from __future__ import annotations

import datetime as dt
import os
import shutil
import sys
import tempfile
from typing import Any, Callable

import duckdb

import taverin
from taverin_fleet import export_stores, queries

UTC = dt.timezone.utc
MORNING = dt.datetime(2025, 6, 2, 9, 0, tzinfo=UTC)
ROBOTS = ["robot-a", "robot-b", "robot-c"]


def minutes(n: float) -> dt.datetime:
    return MORNING + dt.timedelta(minutes=n)


def ticks(moment: dt.datetime) -> int:
    """A datetime as the dataset's exact 100 ns ticks."""
    return (moment - dt.datetime(1970, 1, 1, tzinfo=UTC)) // dt.timedelta(microseconds=1) * 10


def morning(memory: taverin.TemporalCore, robot: int, first_stop: int, stops: int) -> None:
    """Deliveries and door sightings, some doors corrected later, and a forecast of the robot's
    return: refuted for even robots, promoted a morning later for odd ones."""
    for stop in range(first_stop, first_stop + stops):
        start = 10 * stop + robot
        order, door = f"order-{robot}-{stop}", f"door-{robot}-{stop}"
        memory.add_event(taverin.TemporalEvent(
            id=order, valid_from=minutes(start), valid_to=minutes(start + 1),
            recorded_at=minutes(start + 1), type="order", data={"parcel": f"P-{robot}{stop}"}))
        memory.add_event(taverin.TemporalEvent(
            id=door, valid_from=minutes(start + 4), valid_to=minutes(start + 5),
            recorded_at=minutes(start + 5), type="door", data={"door": "closed"},
            causal_links=[order]))
        if (robot + stop) % 2 == 0:  # the camera log is re-read later: the door was open
            memory.add_event(taverin.TemporalEvent(
                id=door, valid_from=minutes(start + 4), valid_to=minutes(start + 5),
                recorded_at=minutes(start + 8), type="door", data={"door": "open"},
                causal_links=[order]))
    forecast = f"eta-{first_stop}"
    memory.add_projection(taverin.TemporalEvent(
        id=f"back-{robot}", valid_from=minutes(10 * (first_stop + stops) + 20),
        valid_to=minutes(10 * (first_stop + stops) + 21),
        recorded_at=minutes(10 * (first_stop + stops)), type="arrival", branch_id=forecast,
        confidence=0.7))
    if robot % 2 == 0:
        memory.refute_branch(forecast)
    elif first_stop > 0:  # the first morning's forecast came true; the copies are recorded now
        memory.promote_branch("eta-0")


def build_fleet(folder: str, first_stop: int, stops: int) -> list[str]:
    """Each robot's durable memory at folder/ROBOT.taverin, a morning's stops added."""
    paths = []
    for robot, name in enumerate(ROBOTS):
        path = os.path.join(folder, f"{name}.taverin")
        with taverin.open(path) as memory:
            morning(memory, robot, first_stop, stops)
        paths.append(path)
    return paths


Run = Callable[[str], list[tuple[Any, ...]]]
QUESTIONS = {
    "beliefs as of 09:20": queries.as_of_sql(ticks(minutes(20))),
    "current beliefs": queries.as_of_sql(),
    "doors and orders overlapping 09:10-09:30, latest only":
        queries.window_sql(ticks(minutes(10)), ticks(minutes(30)), latest_only=True),
    "beliefs per robot and type": queries.counts_sql(),
}


def duckdb_run(dataset: str) -> Run:
    connection = duckdb.connect()
    queries.duckdb_views(connection, dataset)
    return lambda sql: [tuple(row) for row in connection.execute(sql).fetchall()]


def local_spark() -> Any:
    """A Spark session in local mode on this machine; None without pyspark or Java."""
    try:
        from pyspark.sql import SparkSession
    except ImportError:
        return None
    if shutil.which("java") is None and not os.environ.get("JAVA_HOME"):
        return None
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    spark = (SparkSession.builder.master("local[1]").appName("taverin-fleet")
             .config("spark.ui.enabled", "false")
             .config("spark.ui.showConsoleProgress", "false")
             .config("spark.driver.host", "127.0.0.1")
             .config("spark.sql.shuffle.partitions", "2").getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    return spark


def spark_run(spark: Any, dataset: str) -> Run:
    """Spark reads the dataset with no special options."""
    queries.spark_views(spark, dataset)
    return lambda sql: [tuple(row) for row in spark.sql(sql).collect()]


def pandas_answers(dataset: str) -> dict[str, list[tuple[Any, ...]]]:
    versions, states = queries.read_pandas(dataset)

    def rows(frame: Any) -> list[tuple[Any, ...]]:
        return [tuple(row) for row in frame.itertuples(index=False)]

    return {
        "beliefs as of 09:20": rows(queries.as_of_pandas(versions, states, ticks(minutes(20)))),
        "current beliefs": rows(queries.as_of_pandas(versions, states)),
        "doors and orders overlapping 09:10-09:30, latest only": rows(queries.window_pandas(
            versions, states, ticks(minutes(10)), ticks(minutes(30)), latest_only=True)),
        "beliefs per robot and type": rows(queries.counts_pandas(versions, states)),
    }


def export_fleet(folder: str) -> str:
    """Two mornings' memories, exported after each: the second export adds only what is new."""
    dataset = os.path.join(folder, "dataset")
    for first_stop, stops in ((0, 2), (2, 2)):
        paths = build_fleet(folder, first_stop, stops)
        results = export_stores(paths, dataset)
        print("exported", ", ".join(f"{r.agent}: {r.versions} new" for r in results))
    return dataset


def ask(dataset: str, spark: Any) -> dict[str, dict[str, list[tuple[Any, ...]]]]:
    """Every question's rows from each engine: DuckDB, pandas, and Spark when given."""
    duckdb_rows = duckdb_run(dataset)
    answers = {"duckdb": {name: duckdb_rows(sql) for name, sql in QUESTIONS.items()},
               "pandas": pandas_answers(dataset)}
    if spark is not None:
        spark_rows = spark_run(spark, dataset)
        answers["spark"] = {name: spark_rows(sql) for name, sql in QUESTIONS.items()}
    return answers


def report(answers: dict[str, dict[str, list[tuple[Any, ...]]]]) -> None:
    for name in QUESTIONS:
        rows = answers["duckdb"][name]
        same = all(
            [tuple(map(str, row)) for row in engine[name]] == [tuple(map(str, r)) for r in rows]
            for engine in answers.values())
        print(f"{name}: {len(rows)} rows, the same in {', '.join(answers)}: {same}")
    for agent, kind, count in answers["duckdb"]["beliefs per robot and type"]:
        print(f"  {agent}  {kind:<8} {count}")


def main() -> None:
    folder = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="taverin-fleet-")
    os.makedirs(folder, exist_ok=True)
    dataset = export_fleet(folder)
    spark = local_spark()
    if spark is None:
        print("(Spark left out: pyspark or a Java runtime is missing)")
    report(ask(dataset, spark))


if __name__ == "__main__":
    main()
