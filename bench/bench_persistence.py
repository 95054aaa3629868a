"""The snapshot file against pickle of plain tuples and an on-disk sqlite3 copy of the rows.

Every save ends with the data on disk (taverin and sqlite3 sync by themselves; the pickle file
is synced explicitly), so the three pay the same price for durability. Loading means getting
the data back into a usable form: a fresh TemporalCore, a list of tuples, a list of rows; each
load is the best of five, as loads on this shared machine vary the most between runs.
"""

import dataclasses
import os
import pickle
import sqlite3
import tempfile
from pathlib import Path

from bench_store import SQL_SCHEMA, sql_row
from workload import format_seconds, timed, to_datetime

import taverin

MEGABYTE = 1e6
LOAD_REPEATS = 5


def pickle_save(rows, path):
    with open(path, "wb") as file:
        pickle.dump(rows, file, protocol=pickle.HIGHEST_PROTOCOL)
        file.flush()
        os.fsync(file.fileno())


def pickle_load(path):
    with open(path, "rb") as file:
        return pickle.load(file)


def sqlite_save(rows, path):
    path.unlink(missing_ok=True)
    db = sqlite3.connect(path)
    db.executescript(SQL_SCHEMA)
    db.executemany("INSERT INTO events VALUES (?,?,?,?,?,?,?,?,?)", map(sql_row, rows))
    db.commit()
    db.close()


def sqlite_load(path):
    db = sqlite3.connect(path)
    rows = db.execute("SELECT * FROM events").fetchall()
    db.close()
    return rows


def taverin_load(path):
    core = taverin.TemporalCore()
    taverin.TemporalPersistence(core).load(path)
    return core


def event_tuple(row):
    """The row as a Python user keeps an event: its fields in order, times as datetimes."""
    return (row.id, to_datetime(row.valid_from), to_datetime(row.valid_to),
            to_datetime(row.recorded_at), row.type, dict(row.data), list(row.links), row.branch,
            row.confidence)


def load_comparison(rows, core, folder):
    """Getting the store back: the snapshot in both formats against pickle.load of the same
    events as tuples, once with float times (as the table above pickles them) and once as a user
    keeps events (datetimes, a dict, a list)."""
    snapshot_1, snapshot_2 = folder / "load-1.snapshot", folder / "load-2.snapshot"
    taverin.TemporalPersistence(core).save(snapshot_1)
    taverin.TemporalPersistence(core).save(snapshot_2, format_version=2)
    row_pickle, event_pickle = folder / "rows.pickle", folder / "events.pickle"
    pickle_save([dataclasses.astuple(row) for row in rows], row_pickle)
    pickle_save([event_tuple(row) for row in rows], event_pickle)
    readers = [
        ("taverin snapshot, format 2", lambda: taverin_load(snapshot_2)),
        ("taverin snapshot, format 1", lambda: taverin_load(snapshot_1)),
        ("pickle.load, tuples with float times", lambda: pickle_load(row_pickle)),
        ("pickle.load, event tuples (datetime, dict, list)", lambda: pickle_load(event_pickle)),
    ]
    seconds = [timed(read, repeat=LOAD_REPEATS) for _, read in readers]
    print(f"\n## Snapshot load, {len(rows):,} events\n")
    print("| reader | load | time / taverin format 2 |")
    print("|---|---|---|")
    for (name, _), value in zip(readers, seconds):
        print(f"| {name} | {format_seconds(value)} | {value / seconds[0]:.2f}x |")


def measure(save, load, path, count):
    save_seconds = timed(save)
    load_seconds = timed(load, repeat=LOAD_REPEATS)
    size = path.stat().st_size
    return {
        "save": save_seconds,
        "load": load_seconds,
        "size": size,
        "save MB/s": size / MEGABYTE / save_seconds,
        "load MB/s": size / MEGABYTE / load_seconds,
        "save events/s": count / save_seconds,
        "load events/s": count / load_seconds,
    }


def cell(name, value):
    if name in ("save", "load"):
        return format_seconds(value)
    if name == "size":
        return f"{value / MEGABYTE:.1f} MB"
    if "events/s" in name:
        return f"{value / 1e6:.2f} M"
    return f"{value:.0f}"


def ratio(name, ours, theirs):
    """How many times better taverin is: shorter time, smaller file, higher rate."""
    better_when_lower = name in ("save", "load", "size")
    return f"{theirs / ours:.2f}x" if better_when_lower else f"{ours / theirs:.2f}x"


def run(workload):
    rows, core = workload.rows, workload.core
    count = len(rows)
    tuples = [dataclasses.astuple(row) for row in rows]
    with tempfile.TemporaryDirectory(prefix="taverin-bench-") as folder:
        snapshot, pickled, database = (Path(folder) / name for name in
                                       ("store.snapshot", "rows.pickle", "rows.sqlite3"))
        persistence = taverin.TemporalPersistence(core)
        ours = measure(lambda: persistence.save(str(snapshot)), lambda: taverin_load(snapshot),
                       snapshot, count)
        restored = taverin_load(snapshot)
        assert restored.get_all_events()[-1].id == rows[-1].id
        del restored
        with_pickle = measure(lambda: pickle_save(tuples, pickled), lambda: pickle_load(pickled),
                              pickled, count)
        with_sqlite = measure(lambda: sqlite_save(rows, database), lambda: sqlite_load(database),
                              database, count)

    print(f"\n## Snapshot file, {count:,} events\n")
    print("| measure | taverin | pickle | sqlite3 | taverin vs pickle | taverin vs sqlite3 |")
    print("|---|---|---|---|---|---|")
    for name in ours:
        print(f"| {name} | {cell(name, ours[name])} | {cell(name, with_pickle[name])} | "
              f"{cell(name, with_sqlite[name])} | {ratio(name, ours[name], with_pickle[name])} | "
              f"{ratio(name, ours[name], with_sqlite[name])} |")
    print("\nratios: how many times faster (or smaller) taverin is; below 1x it is slower.")
    with tempfile.TemporaryDirectory(prefix="taverin-bench-") as folder:
        load_comparison(rows, core, Path(folder))
