"""The durable store against sqlite3 in WAL mode: changes per second at each sync policy, and the
time to reopen a store of every workload event.

Each change is one call that returns only once the change is journaled (taverin.open) or
committed (sqlite3, one transaction per row), at the matching durability: "full" against
synchronous=FULL, "normal" against synchronous=NORMAL, "off" against synchronous=OFF. Reopening
means getting the data back into a usable form: the durable store open (snapshot plus a journal
tail replayed), against sqlite3 connecting and reading every row.
"""

import os
import sqlite3
import tempfile
import time
from pathlib import Path

from bench_store import SQL_SCHEMA, sql_row
from workload import format_seconds, timed

import taverin

# Changes written per policy: syncing ones cost a disk flush each, so fewer of them.
CHANGES = {"full": 1_000, "normal": 20_000, "off": 20_000}
SQLITE_SYNC = {"full": "FULL", "normal": "NORMAL", "off": "OFF"}
JOURNAL_TAIL = 10_000


def taverin_changes_per_second(events, folder, sync):
    path = folder / f"changes-{sync}.tvr"
    with taverin.open(path, sync) as core:
        began = time.perf_counter()
        for event in events:
            core.add_event(event)
        seconds = time.perf_counter() - began
    return len(events) / seconds


def sqlite_changes_per_second(rows, folder, sync):
    db = sqlite3.connect(folder / f"changes-{sync}.sqlite3", isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute(f"PRAGMA synchronous={SQLITE_SYNC[sync]}")
    db.executescript(SQL_SCHEMA)
    sql_rows = [sql_row(row) for row in rows]
    began = time.perf_counter()
    for row in sql_rows:
        db.execute("BEGIN")
        db.execute("INSERT INTO events VALUES (?,?,?,?,?,?,?,?,?)", row)
        db.execute("COMMIT")
    seconds = time.perf_counter() - began
    db.close()
    return len(rows) / seconds


def build_durable_store(workload, path):
    """Every workload event: all but the last JOURNAL_TAIL in the snapshot, those in the
    journal."""
    head = taverin.TemporalCore()
    for event in workload.events[:-JOURNAL_TAIL]:
        head.add_event(event)
    taverin.TemporalPersistence(head).save(path, format_version=2)
    del head
    with taverin.open(path, "off") as core:
        for event in workload.events[-JOURNAL_TAIL:]:
            core.add_event(event)


def build_sqlite_file(rows, path):
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode=WAL")
    db.executescript(SQL_SCHEMA)
    db.executemany("INSERT INTO events VALUES (?,?,?,?,?,?,?,?,?)", map(sql_row, rows))
    db.commit()
    db.close()


def reopen_taverin(path):
    taverin.open(path).close()


def reopen_sqlite(path):
    db = sqlite3.connect(path)
    rows = db.execute("SELECT * FROM events").fetchall()
    db.close()
    return rows


def run(workload):
    rows, events = workload.rows, workload.events
    with tempfile.TemporaryDirectory(prefix="taverin-bench-", dir=os.environ.get("BENCH_DIR")) \
            as name:
        folder = Path(name)
        print("\n## Durable store: changes per second, one change per call\n")
        print("| sync | changes | taverin | sqlite3 WAL | taverin/sqlite3 |")
        print("|---|---|---|---|---|")
        for sync, count in CHANGES.items():
            ours = taverin_changes_per_second(events[:count], folder, sync)
            theirs = sqlite_changes_per_second(rows[:count], folder, sync)
            print(f"| {sync} (sqlite3 synchronous={SQLITE_SYNC[sync]}) | {count:,} | "
                  f"{ours:,.0f}/s | {theirs:,.0f}/s | {ours / theirs:.2f}x |")

        store, database = folder / "store.tvr", folder / "rows.sqlite3"
        build_durable_store(workload, store)
        build_sqlite_file(rows, database)
        ours = timed(lambda: reopen_taverin(store), repeat=3)
        theirs = timed(lambda: reopen_sqlite(database), repeat=3)
        print(f"\n## Durable store: reopening {len(rows):,} events\n")
        print("| measure | taverin | sqlite3 | sqlite3/taverin |")
        print("|---|---|---|---|")
        print(f"| reopen (taverin: snapshot + {JOURNAL_TAIL:,}-change journal; sqlite3: connect "
              f"and read every row) | {format_seconds(ours)} | {format_seconds(theirs)} | "
              f"{theirs / ours:.2f}x |")
