"""Bitemporal questions over an exported dataset, in SQL (DuckDB and Spark alike) and in pandas.

The rules are those of TemporalCore.get and query_range:
- a version is visible unless its branch is refuted in its agent's store, or its branch was
  pruned and it was recorded at or before the prune's watermark (the branch states table);
- as of a transaction time T, only versions recorded at or before T count;
- an id's current belief is its visible version with the greatest recorded_at, the first added
  (smallest seq) among equal ones, and none when that version is a retraction (retracted);
- a retraction is never an answer itself: it only ends its id's belief from its recorded_at on;
- a window [start, end] is closed: a version overlaps it when valid_from <= end and
  valid_to >= start, so touching at one instant counts; with latest_only, only versions that are
  their id's current belief.
Times are compared as exact 100 ns ticks. A file that holds no retraction (every file written
before retractions existed among them) has no retracted column: the tables below read it as false
there. Every answer has the columns of KEY_COLUMNS (counts: agent, type, events) and is sorted by
them.
"""

from __future__ import annotations

from pathlib import Path
from typing import Any

KEY_COLUMNS = ["agent", "id", "branch_id", "type", "recorded_at_ticks", "valid_from_ticks",
               "valid_to_ticks", "seq"]
# The column marking a retraction: a version that ends its id's belief, with no type or data.
RETRACTED = "retracted"
# A time later than every time a store holds.
END_OF_TIME = (1 << 63) - 1

# Both engines read the same two tables under these names: the versions, and the branch states.
_VISIBLE = """
    SELECT v.* FROM versions v
    WHERE v.recorded_at_ticks <= {as_of}
      AND NOT EXISTS (
        SELECT 1 FROM branch_states b
        WHERE b.agent = v.agent AND b.branch_id = v.branch_id
          AND (b.state = 'refuted' OR v.recorded_at_ticks <= b.through_ticks))"""

_LATEST = """
    SELECT * FROM (
      SELECT visible.*, row_number() OVER (
        PARTITION BY agent, id ORDER BY recorded_at_ticks DESC, seq) AS pick
      FROM ({visible}) visible) ranked
    WHERE pick = 1 AND NOT retracted"""

_KEYS = ", ".join(KEY_COLUMNS)


def _ticks(value: int) -> int:
    """Only integers reach the SQL text."""
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"times are integer ticks, not {type(value).__name__}")
    return value


def as_of_sql(as_of: int = END_OF_TIME) -> str:
    """Each id's belief as of a transaction time (ticks): what get(id, as_of=...) returns."""
    visible = _VISIBLE.format(as_of=_ticks(as_of))
    return f"SELECT {_KEYS} FROM ({_LATEST.format(visible=visible)}) latest ORDER BY {_KEYS}"


def window_sql(start: int, end: int, as_of: int = END_OF_TIME, latest_only: bool = False) -> str:
    """The versions overlapping [start, end] as of a transaction time: query_range's answer."""
    visible = _VISIBLE.format(as_of=_ticks(as_of))
    source = _LATEST.format(visible=visible) if latest_only else visible
    return (f"SELECT {_KEYS} FROM ({source}) candidates "
            f"WHERE NOT retracted AND valid_from_ticks <= {_ticks(end)} "
            f"AND valid_to_ticks >= {_ticks(start)} "
            f"ORDER BY {_KEYS}")


def counts_sql(as_of: int = END_OF_TIME) -> str:
    """How many ids each agent believes to be of each type, as of a transaction time."""
    visible = _VISIBLE.format(as_of=_ticks(as_of))
    return (f"SELECT agent, type, count(*) AS events FROM ({_LATEST.format(visible=visible)}) "
            "latest GROUP BY agent, type ORDER BY agent, type")


def versions_glob(dataset: str | Path) -> str:
    return str(Path(dataset) / "agent=*" / "day=*" / "*.parquet")


def branch_states_path(dataset: str | Path) -> str:
    return str(Path(dataset) / "_taverin" / "branches")


def duckdb_views(connection: Any, dataset: str | Path) -> None:
    """Registers the dataset's two tables in a DuckDB connection. The versions' files are read by
    column name, so those without a retracted column read as not retracted."""
    versions = connection.read_parquet(versions_glob(dataset), hive_partitioning=True,
                                       union_by_name=True)
    if RETRACTED in versions.columns:
        versions = versions.project(f"* REPLACE (coalesce({RETRACTED}, false) AS {RETRACTED})")
    else:
        versions = versions.project(f"*, false AS {RETRACTED}")
    versions.create_view("versions", replace=True)
    states = str(Path(branch_states_path(dataset)) / "agent=*" / "*.parquet")
    connection.read_parquet(states, hive_partitioning=True) \
        .create_view("branch_states", replace=True)


def spark_views(spark: Any, dataset: str | Path) -> None:
    """Registers the dataset's two tables in a Spark session. The versions are read with their
    files' schemas merged, so those without a retracted column read as not retracted."""
    from pyspark.sql import functions

    versions = spark.read.option("mergeSchema", "true").parquet(str(dataset))
    retracted = functions.lit(False)
    if RETRACTED in versions.columns:
        retracted = functions.coalesce(functions.col(RETRACTED), retracted)
    versions = versions.withColumn(RETRACTED, retracted)
    versions.createOrReplaceTempView("versions")
    spark.read.parquet(branch_states_path(dataset)).createOrReplaceTempView("branch_states")


# The same questions in pandas.

def read_pandas(dataset: str | Path) -> tuple[Any, Any]:
    """The versions and the branch states as DataFrames; text as plain strings, which sort as
    the SQL engines sort them (dictionary columns would sort in dictionary order)."""
    import pandas as pd
    import pyarrow as pa
    import pyarrow.dataset as ds

    def frame(path: str) -> Any:
        found = ds.dataset(path, format="parquet", partitioning="hive")
        # Every file's columns, not only the first one's: a file may lack retracted.
        schema = pa.unify_schemas([found.schema, *(f.physical_schema
                                                   for f in found.get_fragments())])
        table = ds.dataset(path, schema=schema, format="parquet", partitioning="hive").to_table()
        frame = table.to_pandas()
        for name in ("agent", "id", "type", "branch_id"):
            if name in frame:
                frame[name] = frame[name].astype(str)
        return frame

    versions = frame(str(dataset))
    given = versions[RETRACTED] if RETRACTED in versions else False
    versions[RETRACTED] = pd.Series(given, index=versions.index).fillna(False).astype(bool)
    return versions, frame(branch_states_path(dataset))


def visible_pandas(versions: Any, states: Any, as_of: int = END_OF_TIME) -> Any:
    rows = versions[versions["recorded_at_ticks"] <= as_of]
    refuted = states[states["state"] == "refuted"][["agent", "branch_id"]].copy()
    refuted["hidden"] = True
    rows = rows.merge(refuted, on=["agent", "branch_id"], how="left")
    rows = rows[rows["hidden"].isna()].drop(columns="hidden")
    pruned = states[states["state"] == "pruned"][["agent", "branch_id", "through_ticks"]]
    rows = rows.merge(pruned, on=["agent", "branch_id"], how="left")
    kept = rows["through_ticks"].isna() | (rows["recorded_at_ticks"] > rows["through_ticks"])
    return rows[kept].drop(columns="through_ticks")


def latest_pandas(versions: Any, states: Any, as_of: int = END_OF_TIME) -> Any:
    rows = visible_pandas(versions, states, as_of)
    rows = rows.sort_values(["agent", "id", "recorded_at_ticks", "seq"],
                            ascending=[True, True, False, True])
    rows = rows.drop_duplicates(["agent", "id"], keep="first")
    return rows[~rows[RETRACTED]]


def _keys(frame: Any) -> Any:
    return frame[KEY_COLUMNS].sort_values(KEY_COLUMNS).reset_index(drop=True)


def as_of_pandas(versions: Any, states: Any, as_of: int = END_OF_TIME) -> Any:
    return _keys(latest_pandas(versions, states, as_of))


def window_pandas(versions: Any, states: Any, start: int, end: int, as_of: int = END_OF_TIME,
                  latest_only: bool = False) -> Any:
    rows = (latest_pandas if latest_only else visible_pandas)(versions, states, as_of)
    overlapping = (rows["valid_from_ticks"] <= end) & (rows["valid_to_ticks"] >= start)
    return _keys(rows[overlapping & ~rows[RETRACTED]])


def counts_pandas(versions: Any, states: Any, as_of: int = END_OF_TIME) -> Any:
    latest = latest_pandas(versions, states, as_of)
    counts = latest.groupby(["agent", "type"], observed=True).size()
    return counts.rename("events").reset_index().sort_values(["agent", "type"]) \
        .reset_index(drop=True)
