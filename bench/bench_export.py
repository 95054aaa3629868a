"""The columnar export and import against building the same table from Python event objects."""

import pyarrow as pa

from workload import print_table, timed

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
