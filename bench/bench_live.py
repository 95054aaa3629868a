"""The live store at several sizes, side by side with what a user would pick instead.

Usage: bench_live.py [--sizes N ...] [--no-readme]. For each size it builds the workload of
workload.py and measures, against the same rows held by each peer:
  - narrow windows (about twenty hits) early, middle and late: sqlite3 with a B-tree
    index, sqlite3's R*Tree, DuckDB, and the ncls interval index, each returning the full rows;
  - one agent turn (add an event, then ask one question) per question kind, against sqlite3
    doing the same turn with its indexes and a link table;
  - explain_with against explain on the same target;
  - batch add of plain tuples against sqlite3 executemany of the same rows;
  - memory per stored event against sqlite3 holding the same rows with a link table;
  - causal walks returning id strings, against rustworkx and networkx on the same graph.
Prints one Markdown table per measure and writes them into bench/README.md. Nothing asserts a
time; this is a benchmark, not a test.
"""

import argparse
import gc
import json
import random
import sqlite3
import sys
import time
from pathlib import Path

import duckdb
import ncls
import networkx as nx
import numpy as np
import pandas as pd
import rustworkx as rx
from workload import (YEAR_SECONDS, YEAR_START, format_seconds, make_rows, resident_bytes,
                      settled_resident_bytes, to_datetime, write_readme_block)

import taverin

README = Path(__file__).with_name("README.md")
BEGIN, END = "<!-- live-store: begin -->", "<!-- live-store: end -->"
TURNS = 2000
WINDOW_CALLS = 200
WALK_CALLS = 20
SHORT_WALK_CALLS = 2000

EVENTS_SQL = """
CREATE TABLE events (rowid INTEGER PRIMARY KEY, id TEXT, valid_from REAL, valid_to REAL,
                     recorded_at REAL, type TEXT, data TEXT, branch TEXT, confidence REAL);
CREATE TABLE links (event INTEGER, source TEXT, target TEXT);
"""
INDEX_SQL = """
CREATE INDEX events_by_id ON events (id, recorded_at);
CREATE INDEX events_by_start ON events (valid_from);
CREATE INDEX links_by_source ON links (source);
CREATE INDEX links_by_target ON links (target);
"""
RTREE_SQL = "CREATE VIRTUAL TABLE spans USING rtree(event, lo, hi)"
SQL_WINDOW = ("SELECT * FROM events WHERE valid_from <= ? AND valid_to >= ? "
              "ORDER BY valid_from, rowid")
# The R*Tree holds 32-bit floats rounded outward, so the join checks the exact bounds again.
SQL_RTREE_WINDOW = ("SELECT e.* FROM spans s JOIN events e ON e.rowid = s.event "
                    "WHERE s.lo <= ? AND s.hi >= ? AND e.valid_from <= ? AND e.valid_to >= ? "
                    "ORDER BY e.valid_from, e.rowid")
SQL_GET = "SELECT * FROM events WHERE id = ? ORDER BY recorded_at DESC, rowid LIMIT 1"
SQL_CAUSES = "SELECT DISTINCT target FROM links WHERE source = ?"
SQL_ANCESTORS = """
WITH RECURSIVE up(node) AS (SELECT ? UNION SELECT l.target FROM links l JOIN up ON l.source = up.node)
SELECT node FROM up WHERE node != ?
"""


def event_tuple(row):
    return (row.id, to_datetime(row.valid_from), to_datetime(row.valid_to),
            to_datetime(row.recorded_at), row.type, dict(row.data), list(row.links), row.branch,
            row.confidence)


def sql_event(number, row):
    return (number, row.id, row.valid_from, row.valid_to, row.recorded_at, row.type,
            json.dumps(dict(row.data)), row.branch, row.confidence)


def sql_links(number, row):
    return [(number, row.id, target) for target in row.links]


def per_call(operation, calls, repeat=3, budget=2.0):
    """Best seconds per call over repeat loops of up to calls calls; a loop stops early once it
    has run budget seconds, so slow peers are timed over fewer calls."""
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        began = time.perf_counter()
        done = 0
        while done < calls:
            operation()
            done += 1
            if time.perf_counter() - began > budget:
                break
        best = min(best, (time.perf_counter() - began) / done)
        if time.perf_counter() - began > budget:
            break
    return best


def once(operation):
    gc.collect()
    began = time.perf_counter()
    operation()
    return time.perf_counter() - began


class Peers:
    """The same rows in taverin, sqlite3 (B-tree indexes and R*Tree), DuckDB and ncls."""

    def __init__(self, rows):
        self.rows = rows
        tuples = [event_tuple(row) for row in rows]
        before = settled_resident_bytes()
        self.core = taverin.TemporalCore()
        self.batch_add = once(lambda: self.core.add_events(tuples))
        self.core.query_range(taverin.TimeWindow(YEAR_START, YEAR_START))
        self.core.get_causes(rows[-1].id)
        self.core_bytes = resident_bytes() - before
        del tuples
        self._build_sqlite()
        self._build_duckdb()
        self._build_ncls()

    def _build_sqlite(self):
        events = [sql_event(n, row) for n, row in enumerate(self.rows)]
        links = [link for n, row in enumerate(self.rows) for link in sql_links(n, row)]
        before = settled_resident_bytes()
        self.db = sqlite3.connect(":memory:")
        self.db.executescript(EVENTS_SQL)

        def load():
            self.db.executemany("INSERT INTO events VALUES (?,?,?,?,?,?,?,?,?)", events)
            self.db.executemany("INSERT INTO links VALUES (?,?,?)", links)
            self.db.commit()

        self.sqlite_add = once(load)
        self.sqlite_add_indexed = self.sqlite_add + once(lambda: self.db.executescript(INDEX_SQL))
        self.db.commit()
        self.sqlite_bytes = resident_bytes() - before
        self.db.execute(RTREE_SQL)
        self.db.executemany("INSERT INTO spans VALUES (?,?,?)",
                            ((n, row.valid_from, row.valid_to) for n, row in enumerate(self.rows)))
        self.db.commit()

    def _build_duckdb(self):
        frame = pd.DataFrame({
            "id": [r.id for r in self.rows],
            "valid_from": [r.valid_from for r in self.rows],
            "valid_to": [r.valid_to for r in self.rows],
            "recorded_at": [r.recorded_at for r in self.rows],
            "type": [r.type for r in self.rows],
            "data": [json.dumps(dict(r.data)) for r in self.rows],
            "links": [json.dumps(list(r.links)) for r in self.rows],
            "branch": [r.branch for r in self.rows],
            "confidence": [r.confidence for r in self.rows]})
        self.duck = duckdb.connect()
        self.duck.register("frame", frame)
        self.duck.execute("CREATE TABLE events AS SELECT * FROM frame ORDER BY valid_from")
        self.duck.unregister("frame")

    def _build_ncls(self):
        micro = 1_000_000
        starts = np.array([int(r.valid_from * micro) for r in self.rows], dtype=np.int64)
        ends = np.array([int(r.valid_to * micro) + 1 for r in self.rows], dtype=np.int64)
        self.ncls = ncls.NCLS(starts, ends, np.arange(len(self.rows), dtype=np.int64))


def rows_span(count):
    """Seconds the rows of a store of count events spread over: a year per 10,000, so that
    events are as dense at every size and a narrow window holds the same few of them."""
    return YEAR_SECONDS * count / 10_000


def narrow_window(count, fraction, hits=17):
    """A window of hits events' worth of time; with the events that reach into it from before,
    it holds about twenty."""
    span = rows_span(count)
    width = span / count * hits
    start = YEAR_START.timestamp() + fraction * (span - width)
    return start, start + width


def window_rows(peers):
    count = len(peers.rows)
    results = {}
    for name, fraction in (("early", 0.02), ("middle", 0.5), ("late", 0.98)):
        start, end = narrow_window(count, fraction)
        window = taverin.TimeWindow(to_datetime(start), to_datetime(end))
        hits = len(peers.core.query_range(window))
        micro = 1_000_000
        results[f"narrow window, {name}: hits"] = {"taverin": hits}
        results[f"narrow window, {name}"] = timings = {
            "taverin": per_call(lambda: peers.core.query_range(window), WINDOW_CALLS),
            "sqlite3 B-tree": per_call(
                lambda: peers.db.execute(SQL_WINDOW, (end, start)).fetchall(), WINDOW_CALLS // 10),
            "sqlite3 R*Tree": per_call(
                lambda: peers.db.execute(SQL_RTREE_WINDOW, (end, start, end, start)).fetchall(),
                WINDOW_CALLS),
            "DuckDB": per_call(
                lambda: peers.duck.execute(
                    "SELECT * FROM events WHERE valid_from <= ? AND valid_to >= ? "
                    "ORDER BY valid_from", (end, start)).fetchall(), WINDOW_CALLS // 10),
            "ncls": per_call(
                lambda: [peers.rows[i] for _, _, i in sorted(peers.ncls.find_overlap(
                    int(start * micro), int(end * micro) + 1))], WINDOW_CALLS),
        }
        results[f"narrow window, {name}: per hit"] = {
            system: seconds / max(hits, 1) for system, seconds in timings.items()}
    return results


class Turns:
    """One agent turn after another: add an event, then ask one question about it."""

    def __init__(self, peers, kind, prefix):
        self.peers, self.kind, self.prefix = peers, kind, prefix
        self.serial = 0
        self.late = YEAR_START.timestamp() + 0.97 * rows_span(len(peers.rows))

    def _next(self):
        self.serial += 1
        n = self.serial
        links = [f"{self.prefix}-{n - 1}"] if n % 5 else []  # short chains of at most five
        start = self.late + n * 60
        return (f"{self.prefix}-{n}", start, start + 30, links)

    def taverin_turn(self):
        ident, start, end, links = self._next()
        core = self.peers.core
        core.add_events([(ident, to_datetime(start), to_datetime(end), to_datetime(start), "turn",
                          {}, links)])
        if self.kind == "query_range":
            core.query_range(taverin.TimeWindow(to_datetime(start - 600), to_datetime(end)))
        elif self.kind == "get_causes":
            core.get_causes(ident)
        elif self.kind == "get_ancestors":
            core.get_ancestors(ident)
        else:
            core.get(ident)

    def sqlite_turn(self):
        ident, start, end, links = self._next()
        db = self.peers.db
        number = db.execute("INSERT INTO events VALUES (NULL,?,?,?,?,?,?,?,?)",
                            (ident, start, end, start, "turn", "{}", "main", 1.0)).lastrowid
        db.executemany("INSERT INTO links VALUES (?,?,?)",
                       [(number, ident, target) for target in links])
        if self.kind == "query_range":
            db.execute(SQL_WINDOW, (end, start - 600)).fetchall()
        elif self.kind == "get_causes":
            [row[0] for row in db.execute(SQL_CAUSES, (ident,))]
        elif self.kind == "get_ancestors":
            [row[0] for row in db.execute(SQL_ANCESTORS, (ident, ident))]
        else:
            db.execute(SQL_GET, (ident,)).fetchone()


def turn_rows(peers):
    results = {}
    for kind in ("query_range", "get_causes", "get_ancestors", "get"):
        ours, theirs = Turns(peers, kind, "turn-t-" + kind), Turns(peers, kind, "turn-s-" + kind)
        results[f"turn: add, then {kind}"] = {
            "taverin": per_call(ours.taverin_turn, TURNS, repeat=1),
            "sqlite3 B-tree": per_call(theirs.sqlite_turn, TURNS, repeat=1),
        }
    peers.db.commit()
    return results


def explain_rows(peers):
    engine = taverin.TemporalEngine(peers.core)
    rng = random.Random(5)
    # A target whose explanation holds a few causes: an id with a short ancestry.
    candidates = [row.id for row in rng.sample(peers.rows, min(2000, len(peers.rows)))]
    target = min(candidates, key=lambda ident: (len(peers.core.get_ancestors(ident)) < 3,
                                                len(peers.core.get_ancestors(ident))))
    source = peers.core.get(target)
    mutation = taverin.TemporalEvent()
    mutation.id = target
    mutation.valid_from, mutation.valid_to = source.valid_from, source.valid_to
    mutation.recorded_at = source.recorded_at
    root = next(row.id for row in peers.rows if not peers.core.get_causes(row.id))
    mutation.causal_links = list(source.causal_links) + [root]
    causes = len(engine.explain(target, require_completed_before=False).causes)
    return {"explain: causes": {"taverin": causes},
            "explain": {
        "taverin": per_call(lambda: engine.explain(target, require_completed_before=False),
                            WALK_CALLS)},
        "explain_with, same target, one more link": {
        "taverin": per_call(lambda: engine.explain_with(target, mutation,
                                                        require_completed_before=False),
                            WALK_CALLS)}}


def dag_rows(count):
    """Causal walks on a DAG of count distinct events, each naming one or two earlier ones."""
    rng = random.Random(11)
    links = [()]
    for n in range(1, count):
        near = max(0, n - 1 - rng.randrange(3))
        links.append((near, rng.randrange(n)) if rng.random() < 0.5 else (near,))
    names = [f"c{n}" for n in range(count)]
    core = taverin.TemporalCore()
    start = YEAR_START
    core.add_events((names[n], start, start, start, "", {}, [names[c] for c in causes])
                    for n, causes in enumerate(links))
    graph = rx.PyDiGraph()
    graph.add_nodes_from(names)
    graph.add_edges_from_no_data([(c, n) for n, causes in enumerate(links) for c in causes])
    nxgraph = nx.DiGraph()
    nxgraph.add_edges_from((c, n) for n, causes in enumerate(links) for c in causes)
    # A shallow node: the latest with a few dozen descendants, so the walk returns something.
    deep = count - 1
    shallow = next(n for n in range(count - 20, -1, -1) if len(rx.descendants(graph, n)) >= 20)
    return {
        "ancestors of a deep node (ids)": {
            "taverin": per_call(lambda: core.get_ancestors(names[deep]), WALK_CALLS),
            "rustworkx": per_call(lambda: [names[i] for i in rx.ancestors(graph, deep)],
                                  WALK_CALLS),
            "networkx": per_call(lambda: [names[i] for i in nx.ancestors(nxgraph, deep)],
                                 WALK_CALLS)},
        "descendants of a shallow node (ids)": {
            "taverin": per_call(lambda: core.get_descendants(names[shallow]), SHORT_WALK_CALLS),
            "rustworkx": per_call(lambda: [names[i] for i in rx.descendants(graph, shallow)],
                                  SHORT_WALK_CALLS),
            "networkx": per_call(lambda: [names[i] for i in nx.descendants(nxgraph, shallow)],
                                 SHORT_WALK_CALLS)},
        "descendants of the first node (ids)": {
            "taverin": per_call(lambda: core.get_descendants(names[0]), WALK_CALLS),
            "rustworkx": per_call(lambda: [names[i] for i in rx.descendants(graph, 0)], WALK_CALLS),
            "networkx": per_call(lambda: [names[i] for i in nx.descendants(nxgraph, 0)],
                                 WALK_CALLS)},
    }


def measure(count):
    began = time.perf_counter()
    rows = make_rows(count, span=rows_span(count))
    peers = Peers(rows)
    print(f"built {count:,} events and the peers in {time.perf_counter() - began:.0f} s",
          file=sys.stderr)
    measures = {}
    measures.update(window_rows(peers))
    measures.update(turn_rows(peers))
    measures.update(explain_rows(peers))
    measures["batch add of the rows"] = {"taverin": peers.batch_add,
                                         "sqlite3 B-tree": peers.sqlite_add,
                                         "sqlite3 + its indexes": peers.sqlite_add_indexed}
    measures["memory per stored event"] = {"taverin": peers.core_bytes / count,
                                           "sqlite3 B-tree": peers.sqlite_bytes / count}
    measures.update(dag_rows(count))
    return measures


def table(results, sizes):
    """One row per (measure, system), one column per size."""
    lines = ["| measure | system | " + " | ".join(f"{s:,}" for s in sizes) + " |",
             "|---|---|" + "---|" * len(sizes)]
    for name in results[sizes[0]]:
        for system in results[sizes[0]][name]:
            cells = []
            for size in sizes:
                value = results[size].get(name, {}).get(system)
                if value is None:
                    cells.append("-")
                elif name.startswith("memory"):
                    cells.append(f"{value:.0f} B")
                elif isinstance(value, int):
                    cells.append(f"{value:,}")
                else:
                    cells.append(format_seconds(value))
            lines.append(f"| {name} | {system} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


INTRODUCTION = """## Live store (`bench_live.py`)

The workload of `workload.py` at each size, spread over one year per 10,000 events so that events
are equally dense at every size and a narrow window holds about twenty of them (15 to 29, as the
goal asks) wherever and however large the store; held by taverin and by each peer: sqlite3 in memory
(events table with indexes on (id, recorded_at) and valid_from, a link table indexed both ways,
and an R*Tree over (valid_from, valid_to) joined back to the events), DuckDB (the same rows
sorted by valid_from), ncls (a C interval index over the same spans, its hits mapped back to the
Python rows), rustworkx and networkx (the same causal graph). Every window query returns full
rows: taverin its TemporalEvent objects, the databases their row tuples. A turn adds one event
(a short causal chain of at most five) and then asks one question about it, 2,000 turns per kind
(fewer for a peer once it has spent two seconds). Times are per call; memory is resident-set
growth per stored event (taverin after its first queries; sqlite3 with its indexes and link
table), each measured from a settled heap (garbage collected, free C-heap pages handed back) so
that neither builds on room the other left free. Walks run on a separate DAG of as many events,
each naming one or two earlier ones, and return id strings for every system; a deep walk is
timed over a loop of up to twenty calls, a shallow one over 2,000 (fewer once two seconds are
spent); the shallow node is the latest with twenty descendants or more."""


def write_readme(text):
    write_readme_block(README, BEGIN, END, f"{INTRODUCTION}\n\n{text}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="*", default=[10_000, 100_000, 1_000_000])
    parser.add_argument("--no-readme", action="store_true")
    args = parser.parse_args()
    results = {}
    for size in args.sizes:
        results[size] = measure(size)
        gc.collect()
    text = table(results, args.sizes)
    print(text)
    if not args.no_readme:
        write_readme(text)


if __name__ == "__main__":
    main()
