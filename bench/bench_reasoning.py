"""Causal walks against networkx, find_related against a plain Python scan, and explanations.

The causal graph is a DAG of as many distinct events as the workload holds, each naming one
cause a few steps back (so chains run the whole length of the graph) and sometimes a second,
random earlier one. networkx gets exactly the same edges.
"""

import random
import time

import networkx as nx
from workload import YEAR_START, print_table, timed, to_datetime

import taverin
from taverin import AllenRelation as R

SHALLOW_CALLS = 1_000  # shallow walks are timed as a loop of calls, reported per call
FIND_RELATIONS = [R.Overlaps, R.During, R.Contains, R.MetBy]
SHALLOW_DEPTH = 20  # the shallow nodes sit about this many steps from the end of the chain


def dag_links(count, seed=11):
    """links[n]: the earlier nodes that node n names as causes."""
    rng = random.Random(seed)
    links = [()]
    for n in range(1, count):
        near = max(0, n - 1 - rng.randrange(3))
        links.append((near, rng.randrange(n)) if rng.random() < 0.5 else (near,))
    return links


def build_dag(count):
    links = dag_links(count)
    core = taverin.TemporalCore()
    graph = nx.DiGraph()
    graph.add_nodes_from(range(count))
    records = {}
    began = time.perf_counter()
    for n, causes in enumerate(links):
        event = taverin.TemporalEvent()
        event.id = f"c{n}"
        event.valid_from = to_datetime(YEAR_START.timestamp() + n)
        event.valid_to = to_datetime(YEAR_START.timestamp() + n + 1)
        event.causal_links = [f"c{cause}" for cause in causes]
        core.add_event(event)
        records[n] = (n, n + 1)  # what the Python explanation sorts and filters
    graph.add_edges_from((cause, n) for n, causes in enumerate(links) for cause in causes)
    print(f"\ncausal DAG: {count:,} events, {graph.number_of_edges():,} links, built in "
          f"{time.perf_counter() - began:.1f} s")
    return core, graph, records


def python_explain(graph, records, node):
    """The explanation a networkx user would write: ancestors, sort by start, completed only."""
    target_start = records[node][0]
    causes = sorted((records[a] for a in nx.ancestors(graph, node)), key=lambda r: r[0])
    return [r for r in causes if r[1] <= target_start]


def per_call(operation, calls):
    """Seconds per call of operation: one run when calls is 1, else a loop of calls."""
    if calls == 1:
        return timed(operation)
    return timed(lambda: [operation() for _ in range(calls)]) / calls


def walk_rows(core, graph, records, count):
    deep, shallow = count - 1, SHALLOW_DEPTH
    first, late = 0, count - 1 - SHALLOW_DEPTH
    engine = taverin.TemporalEngine(core)
    rows = [("build_causal_graph (a full rebuild)", timed(core.build_causal_graph), None)]
    for name, calls, ours, theirs in [
        ("get_ancestors, deep node", 1, lambda: core.get_ancestors(f"c{deep}"),
         lambda: nx.ancestors(graph, deep)),
        ("get_ancestors, shallow node", SHALLOW_CALLS, lambda: core.get_ancestors(f"c{shallow}"),
         lambda: nx.ancestors(graph, shallow)),
        ("get_descendants, deep node", 1, lambda: core.get_descendants(f"c{first}"),
         lambda: nx.descendants(graph, first)),
        ("get_descendants, shallow node", SHALLOW_CALLS, lambda: core.get_descendants(f"c{late}"),
         lambda: nx.descendants(graph, late)),
        ("has_cycle", 1, core.has_cycle, lambda: not nx.is_directed_acyclic_graph(graph)),
        ("explain, deep node", 1, lambda: engine.explain(f"c{deep}"),
         lambda: python_explain(graph, records, deep)),
        ("explain, shallow node", SHALLOW_CALLS, lambda: engine.explain(f"c{shallow}"),
         lambda: python_explain(graph, records, shallow)),
    ]:
        rows.append((name, per_call(ours, calls), per_call(theirs, calls)))
    return rows


def explain_with_rows(core, graph, records, count):
    shallow = SHALLOW_DEPTH
    mutation = taverin.TemporalEvent()
    mutation.id = f"c{shallow}"
    mutation.valid_from = to_datetime(YEAR_START.timestamp() + shallow)
    mutation.valid_to = mutation.valid_from
    mutation.causal_links = [f"c{count // 2}"]

    def python_explain_with():
        fork = graph.copy()
        fork.add_edge(count // 2, shallow)
        return python_explain(fork, records, shallow)

    engine = taverin.TemporalEngine(core)
    return [("explain_with (an overlay, nothing copied)",
             timed(lambda: engine.explain_with(f"c{shallow}", mutation)),
             timed(python_explain_with))]


def classify(a1, a2, b1, b2):
    if a2 < b1:
        return R.Precedes
    if a2 == b1 and not (a1 == a2 == b2):
        return R.Meets
    if b2 < a1:
        return R.PrecededBy
    if b2 == a1 and a1 != a2:
        return R.MetBy
    if a1 == b1:
        return R.Equals if a2 == b2 else R.Starts if a2 < b2 else R.StartedBy
    if a2 == b2:
        return R.Finishes if a1 > b1 else R.FinishedBy
    if a1 < b1:
        return R.Contains if a2 > b2 else R.Overlaps
    return R.During if a2 < b2 else R.OverlappedBy


def python_find_related(rows, source, relation):
    """A plain scan of every version; rows are the workload's plain values."""
    s1, s2 = source.valid_from, source.valid_to
    found = [(r.valid_from, r.id) for r in rows
             if r.id != source.id and classify(s1, s2, r.valid_from, r.valid_to) == relation]
    return [ident for _, ident in sorted(found)]


def find_related_rows(workload):
    rows, core = workload.rows, workload.core
    latest_by_id = {}
    for row in rows:  # rows are in order of transaction time
        latest_by_id[row.id] = row
    # The source is an event whose latest version lasts about a day.
    latest = max(latest_by_id.values(), key=lambda r: r.valid_to - r.valid_from)
    main_rows = [r for r in rows if r.branch == "main"]
    results = []
    for relation in FIND_RELATIONS:
        ours = timed(lambda: core.find_related(latest.id, relation, branch="main"), repeat=3)
        theirs = timed(lambda: python_find_related(main_rows, latest, relation))
        found = len(core.find_related(latest.id, relation, branch="main"))
        results.append((f"find_related {relation.name} ({found} found)", ours, theirs))
    return results


def run(workload):
    print_table(f"find_related, {len(workload.rows):,} events", find_related_rows(workload),
                "Python scan")
    count = len(workload.rows)
    core, graph, records = build_dag(count)
    print_table(f"Causal walks and explanations, {count:,} events",
                walk_rows(core, graph, records, count) +
                explain_with_rows(core, graph, records, count), "networkx")
