"""The columnar export and import against building the same table from Python event objects."""

import random
import sys
import tempfile
from pathlib import Path

import pyarrow as pa

from workload import format_seconds, print_table, timed

import taverin

FIELDS = ["id", "valid_from", "valid_to", "recorded_at", "type", "data", "causal_links",
          "branch_id", "confidence"]


def table_from_events(core, schema):
    """What a user would write without to_arrow: every event as a Python object, then columns."""
    events = core.get_all_events()
    columns = {name: [getattr(event, name) for event in events] for name in FIELDS}
    columns["data"] = [list(data.items()) for data in columns["data"]]
    return pa.table(columns, schema=schema)


def frame_from_events(core):
    import pandas as pd

    return pd.DataFrame([{name: getattr(event, name) for name in FIELDS}
                         for event in core.get_all_events()])


def add_from_rows(table):
    """What a user would write without add_events: one TemporalEvent per row."""
    core = taverin.TemporalCore()
    for row in table.to_pylist():
        row["data"] = dict(row["data"])
        core.add_event(taverin.TemporalEvent(**row))
    return core


def run(workload):
    core = workload.core
    table = core.to_arrow()
    rows = [
        ("to_arrow (whole store)", timed(core.to_arrow, repeat=3),
         timed(lambda: table_from_events(core, table.schema))),
        ("to_pandas (whole store)", timed(core.to_pandas), timed(lambda: frame_from_events(core))),
    ]
    imported = taverin.TemporalCore()
    rows.append(("add_events(table) into a fresh store", timed(lambda: imported.add_events(table)),
                 timed(lambda: add_from_rows(table))))
    print_table(f"Columnar export and import, {table.num_rows:,} event versions", rows,
                "Python objects")
    same = imported.to_arrow().equals(table)
    print(f"\nRound trip (export, import into a fresh store, export again): equal tables: {same}")
    with tempfile.TemporaryDirectory(prefix="taverin-bench-fleet-") as folder:
        full, opened, copy, in_process, command, new_count = fleet_export(workload, folder)
    print(f"\n## Fleet export to a Parquet dataset, {table.num_rows:,} event versions\n")
    print("| operation | time | share of the full export |")
    print("|---|---|---|")
    print(f"| taverin-export, whole store into a new dataset | {format_seconds(full)} | 100% |")
    print(f"| export_core of the open store, whole store into a new dataset | "
          f"{format_seconds(opened)} | {opened / full:.0%} |")
    print(f"| DuckDB COPY of the same Arrow table to one Parquet file | {format_seconds(copy)} | "
          f"{copy / full:.0%} |")
    for name, seconds in ((f"export_core of an open store, {new_count:,} new versions (1%)",
                           in_process),
                          (f"taverin-export, {new_count:,} new versions (1%)", command)):
        print(f"| {name} | {format_seconds(seconds)} | {seconds / full:.1%} |")


def fleet_export(workload, folder):
    """taverin-export of the whole store into a fresh dataset, its incremental run after 1% new
    versions, and DuckDB's COPY of the same Arrow table into one Parquet file."""
    import duckdb

    sys.path.insert(0, str(Path(__file__).parents[1] / "python"))
    from taverin_fleet import Dataset, export_core, export_stores

    table = workload.core.to_arrow(ticks=True)
    store = str(Path(folder) / "agent.taverin")
    with taverin.open(store) as core:
        core.add_events(workload.core.to_arrow())
        core.checkpoint()
    runs = iter(range(1_000))
    full = timed(lambda: export_stores([store], Path(folder) / f"full-{next(runs)}"), repeat=3)
    with taverin.open(store, readonly=True) as core:
        opened = timed(lambda: export_core(core, Dataset(Path(folder) / f"open-{next(runs)}"),
                                           "agent"), repeat=3)
    connection = duckdb.connect()
    connection.register("store_table", table)
    copy = timed(lambda: connection.execute(
        f"COPY store_table TO '{Path(folder) / 'copy.parquet'}' (FORMAT parquet)"), repeat=3)

    new_count = max(1, table.num_rows // 100)
    dataset = Path(folder) / "full-0"
    rng = random.Random(3)

    def add_new(core):
        stamp = core.now()
        core.add_events([(f"new-{rng.randrange(10**9)}", stamp, stamp, stamp, "message")
                         for _ in range(new_count)])

    with taverin.open(store) as core:
        in_process = []
        for _ in range(3):
            add_new(core)
            in_process.append(timed(lambda: export_core(core, Dataset(dataset), "agent")))
    command = []
    for _ in range(3):
        with taverin.open(store) as core:
            add_new(core)
        command.append(timed(lambda: export_stores([store], dataset)))
    return full, opened, copy, min(in_process), min(command), new_count
