"""TaverinStore against LangGraph's in-memory and SQLite stores: put, get, filtered search and
vector search at 10,000 and 100,000 items, one run, side by side.

    PYTHONPATH=build/release python bench/bench_langgraph.py [SIZES...]

Every store gets the same items, in batches of 1,000 puts, and the same small deterministic
embedding (letter counts of the text, 32 dimensions). Times are per operation, in microseconds.
"""

import contextlib
import sqlite3
import sys
import tempfile
import time
from pathlib import Path

import pysqlite3.dbapi2 as pysqlite3
from langgraph.store.base import PutOp
from langgraph.store.memory import InMemoryStore
from langgraph.store.sqlite import SqliteStore

from taverin.langgraph import TaverinStore

WORDS = ["apple", "river", "stone", "cloud", "violet", "ember", "harbor", "quartz", "meadow", "lantern"]
DIMS = 32
READS = 1000
SEARCHES = 50


def embed(texts):
    return [[text.count(chr(97 + i % 26)) + 0.5 * (i // 26) + 0.01 for i in range(DIMS)] for text in texts]


def item(n):
    return {"text": f"{WORDS[n % 10]} {WORDS[n * 7 % 10]} note {n}", "rank": n % 100, "kind": WORDS[n % 3]}


def stores(folder):
    index = {"dims": DIMS, "embed": embed, "fields": ["text"]}
    yield "InMemoryStore", InMemoryStore(index=index)
    # The store loads sqlite-vec, which a Python built without extension loading cannot:
    # pysqlite3 (its own SQLite) stands in for the standard module then.
    connect = sqlite3.connect if hasattr(sqlite3.Connection, "enable_load_extension") else pysqlite3.connect
    conn = connect(str(folder / "lg.sqlite"), check_same_thread=False, isolation_level=None)
    with contextlib.closing(conn):
        sqlite = SqliteStore(conn, index=index)
        sqlite.setup()
        yield "SqliteStore (file)", sqlite
    with TaverinStore(str(folder / "lg.tav"), index=index) as taverin_store:
        yield "TaverinStore (durable)", taverin_store


def per_op(seconds, count):
    return f"{seconds / count * 1e6:,.0f}"


def run(size, folder):
    rows = []
    for name, store in stores(folder):
        start = time.perf_counter()
        for first in range(0, size, 1000):
            store.batch([PutOp(("bench", f"u{n % 10}"), f"k{n}", item(n)) for n in range(first, min(size, first + 1000))])
        put = time.perf_counter() - start
        start = time.perf_counter()
        for n in range(READS):
            assert store.get(("bench", f"u{n * 37 % size % 10}"), f"k{n * 37 % size}") is not None
        get = time.perf_counter() - start
        start = time.perf_counter()
        for n in range(SEARCHES):
            store.search(("bench",), filter={"kind": WORDS[n % 3], "rank": {"$gte": 90}}, limit=10)
        filtered = time.perf_counter() - start
        start = time.perf_counter()
        for n in range(SEARCHES):
            store.search(("bench",), query=f"{WORDS[n % 10]} river", limit=10)
        vector = time.perf_counter() - start
        rows.append((name, per_op(put, size), per_op(get, READS), per_op(filtered, SEARCHES), per_op(vector, SEARCHES)))
    print(f"\n### LangGraph stores, {size:,} items (microseconds per operation)\n")
    print("| store | put | get | filtered search | vector search |")
    print("| --- | ---: | ---: | ---: | ---: |")
    for row in rows:
        print("| " + " | ".join(row) + " |")
    sys.stdout.flush()


def main():
    sizes = [int(s) for s in sys.argv[1:]] or [10_000, 100_000]
    for size in sizes:
        with tempfile.TemporaryDirectory() as scratch, contextlib.suppress(KeyboardInterrupt):
            run(size, Path(scratch))


if __name__ == "__main__":
    main()
