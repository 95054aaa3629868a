"""Scope cost: reading and erasing one scope (the ids under one prefix) in stores of many scopes,
side by side with SQLite (an indexed id range, FTS5 for text, DELETE for erase).

Usage: bench_scope.py [--scopes S ...] [--no-readme]. For each S it builds a store of S scopes of
100 versions each (ids "user-000042/mem-0007", about 40 ids a scope, so most ids have a few
versions and latest_only has something to drop; every scope's versions interleaved with the
others' in order of addition, as many users writing at once would leave them; each version's
text 8 to 30 words of a Zipfian pseudo-word vocabulary, so BM25 has terms of every frequency)
and holds the same rows in taverin and in an SQLite file database: a table with an index on
(id, recorded_at), an external-content FTS5 table over the text, ranked by bm25(). It measures,
on scopes sampled from the store, the median latency of each operation, beside the reference of
the scope goal: an unscoped search on a store of 100 versions (one scope). Prints one Markdown
table and writes it into bench/README.md. Nothing asserts a time.
"""

import argparse
import datetime as dt
import gc
import os
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

sys.path.insert(0, str(Path(__file__).parent))
from bench_search import vocabulary  # noqa: E402
from workload import format_seconds, settled_resident_bytes, write_readme_block  # noqa: E402

import taverin  # noqa: E402

README = Path(__file__).with_name("README.md")
BEGIN, END = "<!-- scope-cost: begin -->", "<!-- scope-cost: end -->"
VERSIONS_PER_SCOPE = 100
IDS_PER_SCOPE = 40
BATCH = 1_000_000
SAMPLED_SCOPES = 20
QUERIES_PER_SCOPE = 5
ERASED_SCOPES = 5
# A durable erase at 10,000,000 versions rewrites a snapshot of gigabytes: fewer of them.
DURABLE_ERASED_SCOPES = {100: 5, 1_000: 5, 100_000: 3}
REPEAT = 3
RARE_RANK = 2_999  # the vocabulary is in rank order, the most common word first
BUDGET_SECONDS = 10.0
EPOCH = dt.datetime(2026, 1, 1, tzinfo=dt.timezone.utc)
EPOCH_NS = int(EPOCH.timestamp()) * 10**9
ALL_TIME = taverin.TimeWindow(EPOCH, EPOCH + dt.timedelta(days=3650))

SQL_SCHEMA = """
CREATE TABLE events(rowid INTEGER PRIMARY KEY, id TEXT NOT NULL, valid_from INT, valid_to INT,
                    recorded_at INT, type TEXT, text TEXT);
"""
SQL_INDEX = "CREATE INDEX events_by_id ON events(id, recorded_at)"
SQL_FTS = """
CREATE VIRTUAL TABLE fts USING fts5(text, content='events', content_rowid='rowid',
                                    tokenize='porter unicode61');
INSERT INTO fts(fts) VALUES('rebuild');
"""
SQL_LATEST = "e.recorded_at = (SELECT MAX(recorded_at) FROM events l WHERE l.id = e.id)"
SQL_HIT = "SELECT e.*, bm25(fts) AS score FROM fts JOIN events e ON e.rowid = fts.rowid"
SQL_SEARCH = f"{SQL_HIT} WHERE fts MATCH ? AND {SQL_LATEST} ORDER BY score LIMIT 10"
SQL_SEARCH_JOIN = (f"{SQL_HIT} WHERE fts MATCH ? AND e.id >= ? AND e.id < ? AND {SQL_LATEST} "
                   "ORDER BY score LIMIT 10")
SQL_SEARCH_ROWIDS = (f"{SQL_HIT} WHERE fts MATCH ? AND fts.rowid IN "
                     "(SELECT rowid FROM events WHERE id >= ? AND id < ?) "
                     f"AND {SQL_LATEST} ORDER BY score LIMIT 10")
SQL_IDS = "SELECT DISTINCT id FROM events WHERE id >= ? AND id < ? ORDER BY id"
SQL_ALL_EVENTS = "SELECT * FROM events WHERE id >= ? AND id < ? ORDER BY rowid"
SQL_LATEST_EVENTS = (f"SELECT * FROM events e WHERE e.id >= ? AND e.id < ? AND {SQL_LATEST} "
                     "ORDER BY e.valid_from, e.rowid")
SQL_ERASE = ("INSERT INTO fts(fts, rowid, text) "
             "SELECT 'delete', rowid, text FROM events WHERE id >= ? AND id < ?",
             "DELETE FROM events WHERE id >= ? AND id < ?")


def scope_name(scope):
    return f"user-{scope:06d}/"


def prefix_end(prefix):
    """The least string above every string starting with prefix (ASCII prefixes)."""
    return prefix[:-1] + chr(ord(prefix[-1]) + 1)


class Corpus:
    """S scopes x 100 versions, produced in batches from fixed seeds, so every pass over it
    yields the same rows. Version slot k belongs to scope k // 100; the order of addition is a
    fixed shuffle of the slots, recorded_at one second per version in that order."""

    def __init__(self, scopes, seed=31):
        rng = np.random.default_rng(seed)
        self.scopes = scopes
        self.count = scopes * VERSIONS_PER_SCOPE
        self.seed = seed
        self.words = vocabulary(30_000, rng)
        self.word_array = pa.array(self.words)
        weights = 1.0 / np.arange(1, len(self.words) + 1) ** 1.07
        self.cdf = np.cumsum(weights / weights.sum())
        self.slot_at = rng.permutation(self.count)
        self.memory_of_slot = rng.integers(0, IDS_PER_SCOPE, self.count)
        self.sampled = sorted(rng.choice(scopes, size=min(scopes, SAMPLED_SCOPES),
                                         replace=False).tolist())
        self.rng = rng

    def batches(self):
        """(first position, ids, scope of each row, recorded_at ns, texts) per batch."""
        for number, first in enumerate(range(0, self.count, BATCH)):
            rng = np.random.default_rng([self.seed, number])
            slots = self.slot_at[first:first + BATCH]
            scopes = slots // VERSIONS_PER_SCOPE
            memories = self.memory_of_slot[slots]
            ids = [f"user-{s:06d}/mem-{m:04d}" for s, m in zip(scopes.tolist(),
                                                               memories.tolist())]
            lengths = rng.integers(8, 31, len(slots))
            offsets = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int32)
            drawn = np.searchsorted(self.cdf, rng.random(int(offsets[-1])), side="right")
            drawn = np.minimum(drawn, len(self.words) - 1)
            words = self.word_array.take(pa.array(drawn))
            texts = pc.binary_join(pa.ListArray.from_arrays(pa.array(offsets), words), " ")
            recorded = EPOCH_NS + (first + np.arange(len(slots), dtype=np.int64)) * 10**9
            yield first, ids, scopes, recorded, texts

    def sampled_texts(self):
        """The texts of the sampled scopes, by scope."""
        texts = {scope: [] for scope in self.sampled}
        for _, _, scopes, _, batch_texts in self.batches():
            for row in np.flatnonzero(np.isin(scopes, self.sampled)).tolist():
                texts[int(scopes[row])].append(batch_texts[row].as_py())
        return texts

    def queries(self, texts):
        """(scope, query) pairs: per sampled scope, two-word queries, each word from one of the
        scope's versions, so the scope holds matches and no word is read as a misspelling (which
        a store too small to hold a word would do, and a large one not)."""
        samples = []
        for scope in self.sampled:
            for _ in range(QUERIES_PER_SCOPE * SAMPLED_SCOPES // len(self.sampled)):
                words = [self.word_of(texts[scope]) for _ in range(2)]
                samples.append((scope, " ".join(words)))
        return samples

    def word_of(self, texts):
        words = texts[self.rng.integers(len(texts))].split()
        return words[self.rng.integers(len(words))]


def arrow_batch(ids, recorded, texts):
    times = pa.array(recorded, type=pa.timestamp("ns", tz="UTC"))
    rows = len(ids)
    kinds = pa.DictionaryArray.from_arrays(pa.array(np.zeros(rows, dtype=np.int32)),
                                           pa.array(["memory"]))
    data = pa.MapArray.from_arrays(pa.array(np.arange(rows + 1, dtype=np.int32)),
                                   pa.array(["text"]).take(pa.array(np.zeros(rows, np.int64))),
                                   texts)
    return pa.table({"id": ids, "valid_from": times, "valid_to": times, "recorded_at": times,
                     "type": kinds, "data": data})


def build_taverin(corpus):
    """An in-memory store of the corpus, added by add_events of Arrow batches; then the first
    search builds the text index."""
    before = settled_resident_bytes()
    core = taverin.TemporalCore()
    add_seconds = 0.0
    for _, ids, _, recorded, texts in corpus.batches():
        table = arrow_batch(ids, recorded, texts)
        began = time.perf_counter()
        core.add_events(table)
        add_seconds += time.perf_counter() - began
        del table
    began = time.perf_counter()
    core.search("warm")
    index_seconds = time.perf_counter() - began
    grown = settled_resident_bytes() - before
    return core, {"add": add_seconds, "index": index_seconds, "memory": grown}


def build_sqlite(corpus, path):
    """The corpus in an SQLite file: rows, then the id index, then FTS5; built without a journal,
    then switched to WAL with synchronous=FULL, the durable store's default durability."""
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=OFF")
    db.execute("PRAGMA synchronous=OFF")
    db.executescript(SQL_SCHEMA)
    insert_seconds = 0.0
    for first, ids, _, recorded, texts in corpus.batches():
        rows = list(zip(range(first + 1, first + len(ids) + 1), ids, recorded.tolist(),
                        recorded.tolist(), recorded.tolist(), ["memory"] * len(ids),
                        texts.to_pylist()))
        began = time.perf_counter()
        db.execute("BEGIN")
        db.executemany("INSERT INTO events VALUES (?,?,?,?,?,?,?)", rows)
        db.execute("COMMIT")
        insert_seconds += time.perf_counter() - began
        del rows
    began = time.perf_counter()
    db.execute(SQL_INDEX)
    index_seconds = time.perf_counter() - began
    began = time.perf_counter()
    db.executescript(SQL_FTS)
    fts_seconds = time.perf_counter() - began
    db.execute("ANALYZE")
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    return db, {"add": insert_seconds, "index": index_seconds, "fts": fts_seconds,
                "file": os.path.getsize(path)}


def median_latency(run, samples, repeat=REPEAT, budget=BUDGET_SECONDS):
    """Median seconds of one call over every sample, each run repeat times; a peer that has
    spent budget seconds stops early (after one sample at least)."""
    run(samples[0])
    gc.collect()
    times = []
    began = time.perf_counter()
    for sample in samples:
        for _ in range(repeat):
            start = time.perf_counter()
            run(sample)
            times.append(time.perf_counter() - start)
        if time.perf_counter() - began > budget:
            break
    return statistics.median(times)


def once_each(run, samples):
    """Median seconds of one call per sample, each sample run once (a destructive call)."""
    times = []
    for sample in samples:
        gc.collect()
        start = time.perf_counter()
        run(sample)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def sqlite_erase(db, prefix):
    db.execute("BEGIN")
    for statement in SQL_ERASE:
        db.execute(statement, (prefix, prefix_end(prefix)))
    db.execute("COMMIT")


def read_rows(core, db, samples, words):
    """Scoped search and listings: taverin against SQLite, on the same sampled scopes; and
    taverin's scoped search for one word alone, the store's most common and a rare one, whose
    difference is what the word's postings across the whole store cost a scoped search."""
    scopes = sorted({scope_name(scope) for scope, _ in samples})
    queries = [(scope_name(scope), query) for scope, query in samples]

    def match(query):
        return " OR ".join(query.split())

    def sql(statement, prefix, *head):
        return db.execute(statement, (*head, prefix, prefix_end(prefix))).fetchall()

    return {
        "scoped search, top 10": {
            "taverin": median_latency(lambda s: core.search(s[1], prefix=s[0]), queries),
            "SQLite, FTS5 joined to the id range": median_latency(
                lambda s: sql(SQL_SEARCH_JOIN, s[0], match(s[1])), queries),
            "SQLite, FTS5 over the range's rowids": median_latency(
                lambda s: sql(SQL_SEARCH_ROWIDS, s[0], match(s[1])), queries)},
        "scoped search, the most common word alone": {
            "taverin": median_latency(lambda p: core.search(words[0], prefix=p), scopes)},
        f"scoped search, the word of rank {RARE_RANK + 1:,} alone": {
            "taverin": median_latency(lambda p: core.search(words[RARE_RANK], prefix=p), scopes)},
        "ids(prefix)": {
            "taverin": median_latency(lambda p: core.ids(prefix=p), scopes),
            "SQLite": median_latency(lambda p: sql(SQL_IDS, p), scopes)},
        "get_all_events(prefix)": {
            "taverin": median_latency(lambda p: core.get_all_events(prefix=p), scopes),
            "SQLite": median_latency(lambda p: sql(SQL_ALL_EVENTS, p), scopes)},
        "query_range(all time, prefix, latest_only)": {
            "taverin": median_latency(
                lambda p: core.query_range(ALL_TIME, prefix=p, latest_only=True), scopes),
            "SQLite": median_latency(lambda p: sql(SQL_LATEST_EVENTS, p), scopes)},
    }


def reference_rows():
    """The goal's yardstick: an unscoped search on a store of 100 versions (one scope)."""
    corpus = Corpus(1)
    samples = corpus.queries(corpus.sampled_texts())
    core, _ = build_taverin(corpus)
    folder = Path(tempfile.mkdtemp(prefix="bench-scope-"))
    try:
        db, _ = build_sqlite(corpus, folder / "reference.sqlite3")
        queries = [query for _, query in samples]
        row = {"taverin": median_latency(lambda q: core.search(q), queries)}
        row["SQLite"] = median_latency(
            lambda q: db.execute(SQL_SEARCH, (" OR ".join(q.split()),)).fetchall(), queries)
        db.close()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return {"reference: unscoped search, store of 100 versions": row}


def measure(scopes, folder):
    began = time.perf_counter()
    corpus = Corpus(scopes)
    samples = corpus.queries(corpus.sampled_texts())
    core, ours = build_taverin(corpus)
    print(f"{scopes:,} scopes: taverin built in {time.perf_counter() - began:.0f} s",
          file=sys.stderr)
    db, theirs = build_sqlite(corpus, folder / f"scopes-{scopes}.sqlite3")
    print(f"{scopes:,} scopes: SQLite built in {time.perf_counter() - began:.0f} s",
          file=sys.stderr)
    results = {
        "add every version": {"taverin": ours["add"], "SQLite": theirs["add"]},
        "build the id index": {"SQLite": theirs["index"]},
        "build the text index": {"taverin": ours["index"], "SQLite": theirs["fts"]},
        "memory (taverin) / file size (SQLite), MiB": {
            "taverin": ours["memory"] / 2**20, "SQLite": theirs["file"] / 2**20},
    }
    results.update(read_rows(core, db, samples, corpus.words))
    plan = db.execute("EXPLAIN QUERY PLAN " + SQL_SEARCH_JOIN, ("a", "b", "c")).fetchall()
    print(f"{scopes:,} scopes: SQLite's plan of the joined search: "
          + "; ".join(step[3] for step in plan), file=sys.stderr)
    snapshot = folder / f"scopes-{scopes}.tvr"
    erased = [scope_name(scope) for scope in corpus.sampled[:ERASED_SCOPES]]
    kept = next((scope_name(scope), query) for scope, query in samples
                if scope_name(scope) not in erased)
    results.update(erase_in_memory(core, db, snapshot, erased, kept))
    db.close()
    del core  # Before the durable store opens, so that one store is held at a time.
    gc.collect()
    durable_erased = erased[:DURABLE_ERASED_SCOPES.get(scopes, ERASED_SCOPES)]
    for name, row in erase_durably(snapshot, durable_erased).items():
        results.setdefault(name, {}).update(row)
    print(f"{scopes:,} scopes: measured in {time.perf_counter() - began:.0f} s", file=sys.stderr)
    return results


def erase_in_memory(core, db, snapshot, erased, query):
    """Write the rows' snapshot for the durable store, then erase each scope of erased from the
    store in memory and from SQLite, and time the first scoped search after (query, in the
    first sampled scope that was kept)."""
    saved = time.perf_counter()
    core.backup(snapshot)
    results = {"write the snapshot (backup)": {"taverin": time.perf_counter() - saved},
               "erase(prefix=scope), in memory": {
                   "taverin": once_each(lambda p: core.erase(prefix=p), erased)},
               "erase(prefix=scope), durable": {
                   "SQLite": once_each(lambda p: sqlite_erase(db, p), erased)}}
    scope, words = query
    results["the first scoped search after the erasures"] = {
        "taverin": once_each(lambda p: core.search(words, prefix=p), [scope]),
        "SQLite, FTS5 joined to the id range": once_each(
            lambda p: db.execute(SQL_SEARCH_JOIN, (" OR ".join(words.split()), p,
                                                   prefix_end(p))).fetchall(), [scope])}
    return results


def erase_durably(snapshot, erased):
    """Open the durable store on snapshot (sync "full") and erase each scope of erased."""
    opened = time.perf_counter()
    durable = taverin.open(snapshot)
    results = {"open the durable store": {"taverin": time.perf_counter() - opened},
               "erase(prefix=scope), durable": {
                   "taverin": once_each(lambda p: durable.erase(prefix=p), erased)}}
    durable.close()
    return results


def machine():
    model = next((line.split(":", 1)[1].strip() for line in
                  Path("/proc/cpuinfo").read_text().splitlines()
                  if line.startswith("model name")), "unknown processor")
    memory = next(int(line.split()[1]) for line in Path("/proc/meminfo").read_text().splitlines()
                  if line.startswith("MemTotal"))
    return (f"{os.cpu_count()} cores ({model}), {memory / 2**20:.0f} GiB, "
            f"load average {os.getloadavg()[0]:.1f} at the start")


def table(results, sizes, reference):
    """One row per (operation, system), one column per number of scopes."""
    lines = ["| operation | system | " + " | ".join(f"{s:,} x 100" for s in sizes) + " |",
             "|---|---|" + "---|" * len(sizes)]
    names = list(results[sizes[0]])
    for name in names:
        systems = list(dict.fromkeys(system for size in sizes for system in results[size][name]))
        for system in systems:
            cells = []
            for size in sizes:
                value = results[size][name].get(system)
                if value is None:
                    cells.append("-")
                elif "MiB" in name:
                    cells.append(f"{value:,.1f}")
                else:
                    cells.append(format_seconds(value))
            lines.append(f"| {name} | {system} | " + " | ".join(cells) + " |")
    (label, row), = reference.items()
    for system, seconds in row.items():
        lines.append(f"| {label} | {system} | " + " | ".join(format_seconds(seconds)
                                                            for _ in sizes) + " |")
    scoped = "scoped search, top 10"
    for system, against in (("taverin", "taverin"),
                            ("SQLite, FTS5 joined to the id range", "SQLite"),
                            ("SQLite, FTS5 over the range's rowids", "SQLite")):
        cells = [f"{results[size][scoped][system] / row[against]:.2f}x" for size in sizes]
        lines.append(f"| scoped search / reference | {system} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


INTRODUCTION = """## Scope cost (`bench_scope.py`)

Stores of S scopes x 100 versions (ids `user-000042/mem-0007`, about 40 ids a scope, so most ids
have a few versions; the scopes' versions interleaved in order of addition; each version's text
8 to 30 words of a Zipfian pseudo-word vocabulary), built by `add_events` of Arrow batches of a
million rows, and the same rows in an SQLite file database: a table with an index on
(id, recorded_at), a scope read as the range `id >= prefix AND id < prefix + 1`, an
external-content FTS5 table (porter stemming) ranked by `bm25()`, current versions only
(`recorded_at` = the id's greatest, through the index), as taverin's `latest_only` searches and
reads. SQLite's scoped search runs two ways: FTS5 joined to the id range (with its statistics
the planner walks every match in the store, then keeps the scope's), and FTS5 asked for the
range's rowids (`fts.rowid IN (SELECT rowid ... id range)`, one lookup per version of the
scope). Searches are two-word queries (OR), each word taken from one of the scope's versions (so
both stores hold every query word and taverin reads none as a misspelling), five per scope on 20
sampled scopes; listings run on the same 20 scopes, and so do two one-word scoped searches of
taverin's: the store's most common word (held by 89 % of all versions) and its 3,000th (by
0.05 %). Each time is the median latency of one call (every sample three times; a peer stops
after ten seconds). Erase removes one whole scope (100 versions), each time another of five
scopes (three on the durable store at 100,000 scopes): taverin in memory, and on a durable store
opened on a snapshot of the same rows (`taverin.open`, sync "full"); SQLite as an FTS5 'delete'
of the rows and a DELETE of them in one transaction, in WAL mode with `synchronous=FULL`; then
one scoped search of a kept scope, the first after the erasures, is timed once. The
reference rows are an unscoped search on a store of one scope (100 versions) with the same kind
of queries; the ratio rows divide each scoped search by it. Memory is taverin's resident-set
growth over its build and first search (store and text index); SQLite's is its file on disk."""


def write_readme(text):
    write_readme_block(README, BEGIN, END, f"{INTRODUCTION}\n\n{text}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scopes", type=int, nargs="*", default=[100, 1_000, 100_000])
    parser.add_argument("--no-readme", action="store_true")
    args = parser.parse_args()
    started = machine()
    reference = reference_rows()
    results = {}
    folder = Path(tempfile.mkdtemp(prefix="bench-scope-"))
    try:
        for scopes in args.scopes:
            results[scopes] = measure(scopes, folder)
            for path in folder.iterdir():
                path.unlink()
            gc.collect()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    text = (f"Machine: {started}; {os.getloadavg()[0]:.1f} at the end.\n\n"
            + table(results, args.scopes, reference))
    print(text)
    if not args.no_readme:
        write_readme(text)


if __name__ == "__main__":
    main()
