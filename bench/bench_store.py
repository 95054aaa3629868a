"""The event store against sqlite3 (in memory, with the indexes a competent user would add)."""

import json
import random
import sqlite3

from workload import (YEAR_SECONDS, YEAR_START, print_table, resident_bytes,
                      settled_resident_bytes, timed, to_datetime)

import taverin

SQL_SCHEMA = """
CREATE TABLE events (id TEXT, valid_from REAL, valid_to REAL, recorded_at REAL, type TEXT,
                     data TEXT, links TEXT, branch TEXT, confidence REAL);
"""
SQL_INDEXES = """
CREATE INDEX events_by_id ON events (id, recorded_at DESC);
CREATE INDEX events_by_start ON events (valid_from);
CREATE INDEX events_by_branch_start ON events (branch, valid_from);
"""
SQL_LATEST = "SELECT * FROM events WHERE id = ? ORDER BY recorded_at DESC, rowid LIMIT 1"
SQL_LATEST_AS_OF = (
    "SELECT * FROM events WHERE id = ? AND recorded_at <= ? "
    "ORDER BY recorded_at DESC, rowid LIMIT 1"
)
SQL_RANGE = "SELECT * FROM events WHERE valid_from <= ? AND valid_to >= ? ORDER BY valid_from"
LOOKUPS = 20_000


def sql_row(row):
    return (row.id, row.valid_from, row.valid_to, row.recorded_at, row.type,
            json.dumps(dict(row.data)), json.dumps(list(row.links)), row.branch, row.confidence)


def build_sqlite(rows):
    rss_before = settled_resident_bytes()
    db = sqlite3.connect(":memory:")
    db.executescript(SQL_SCHEMA)

    def load():
        db.executemany("INSERT INTO events VALUES (?,?,?,?,?,?,?,?,?)", map(sql_row, rows))
        db.executescript(SQL_INDEXES)
        db.commit()

    seconds = timed(load)
    return db, seconds, resident_bytes() - rss_before


def narrow_window(rows, fraction, hits=10):
    """A window near fraction of the year that holds about hits events."""
    width = YEAR_SECONDS / len(rows) * hits
    start = YEAR_START.timestamp() + fraction * (YEAR_SECONDS - width)
    return start, start + width


def run(workload):
    rows, core = workload.rows, workload.core
    db, sql_add, sql_bytes = build_sqlite(rows)
    rng = random.Random(3)
    ids = [rng.choice(rows).id for _ in range(LOOKUPS)]
    as_of_seconds = rows[len(rows) // 2].recorded_at
    as_of = to_datetime(as_of_seconds)

    def each_id(lookup):
        return lambda: [lookup(ident) for ident in ids]

    results = [
        ("bulk add", workload.add_seconds, sql_add),
        (f"get latest x{LOOKUPS}", timed(each_id(core.get)),
         timed(each_id(lambda i: db.execute(SQL_LATEST, (i,)).fetchone()))),
        (f"get as_of x{LOOKUPS}", timed(each_id(lambda i: core.get(i, as_of=as_of))),
         timed(each_id(lambda i: db.execute(SQL_LATEST_AS_OF, (i, as_of_seconds)).fetchone()))),
    ]
    windows = [(f"query_range narrow, {name}", narrow_window(rows, fraction))
               for name, fraction in (("early", 0.02), ("middle", 0.5), ("late", 0.98))]
    month_start = YEAR_START.timestamp() + YEAR_SECONDS / 2
    windows.append(("query_range wide (30 days)", (month_start, month_start + 30 * 86400)))
    for name, (start, end) in windows:
        window = taverin.TimeWindow(to_datetime(start), to_datetime(end))
        results.append((name, timed(lambda: core.query_range(window), repeat=5),
                        timed(lambda: db.execute(SQL_RANGE, (end, start)).fetchall(), repeat=5)))
    results.append(("clone", timed(core.clone, repeat=3),
                    timed(lambda: db.backup(sqlite3.connect(":memory:")), repeat=3)))
    print_table(f"Event store, {len(rows):,} events", results, "sqlite3")
    count = len(rows)
    print(f"\nmemory per stored event: taverin {workload.store_bytes / count:.0f} B, "
          f"sqlite3 {sql_bytes / count:.0f} B (resident-set growth)")
