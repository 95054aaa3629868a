"""Per-call cost of a JSON tool call against the same operation called directly.

The direct path is what a harness without the adapter would write: call the store or engine,
turn the events into dicts and json.dumps them. The tool path is handle_tool_call, whose envelope
is plain Python data that the harness still has to json.dumps before sending it to the model.
"""

import json
import random

from workload import YEAR_SECONDS, YEAR_START, format_seconds, timed, to_datetime

import taverin

NS_PER_SECOND = 1_000_000_000
CALLS = {"get_event": 20_000, "query_range": 100, "explain": 10}
WINDOW_EVENTS = 10  # a query_range window holds about this many events


def event_dict(event):
    return {
        "branch_id": event.branch_id, "causal_links": event.causal_links,
        "confidence": event.confidence, "data": event.data, "id": event.id,
        "recorded_at": event.recorded_at.isoformat(), "type": event.type,
        "valid_from": event.valid_from.isoformat(), "valid_to": event.valid_to.isoformat(),
    }


def windows(rows, count, rng):
    width = YEAR_SECONDS / len(rows) * WINDOW_EVENTS
    base = YEAR_START.timestamp()
    starts = [base + rng.uniform(0, YEAR_SECONDS - width) for _ in range(count)]
    return [(start, start + width) for start in starts]


def cases(workload, core, engine, rng):
    """(tool, tool-call arguments, direct call) for each timed call."""
    ids = [rng.choice(workload.rows).id for _ in range(CALLS["get_event"])]
    yield "get_event", [({"id": i}, lambda i=i: json.dumps(
        event_dict(core.get(i)))) for i in ids]
    spans = windows(workload.rows, CALLS["query_range"], rng)
    yield "query_range", [
        ({"start": int(start * NS_PER_SECOND), "end": int(end * NS_PER_SECOND)},
         lambda start=start, end=end: json.dumps([event_dict(e) for e in core.query_range(
             taverin.TimeWindow(to_datetime(start), to_datetime(end)))]))
        for start, end in spans]

    def explained(i):
        explanation = engine.explain(i)
        return json.dumps({"causes": [event_dict(e) for e in explanation.causes],
                           "completed_before_target": explanation.completed_before_target})

    ids = ids[:CALLS["explain"]]
    yield "explain", [({"id": i}, lambda i=i: explained(i)) for i in ids]


def run(workload):
    core = workload.core
    engine = taverin.TemporalEngine(core)
    adapter = taverin.LLMToolAdapter(core, engine)
    rng = random.Random(11)
    print(f"\n## Tool calls against direct calls, {len(workload.rows):,} events\n")
    print("| tool | calls | handle_tool_call | + json.dumps(envelope) "
          "| direct + json.dumps | tool path / direct |")
    print("|---|---|---|---|---|---|")
    for tool, calls in cases(workload, core, engine, rng):
        call = adapter.handle_tool_call
        bare = timed(lambda: [call(tool, args) for args, _ in calls], repeat=3)
        sent = timed(lambda: [json.dumps(call(tool, args)) for args, _ in calls], repeat=3)
        direct = timed(lambda: [run_direct() for _, run_direct in calls], repeat=3)
        per = len(calls)
        print(f"| {tool} | {per:,} | {format_seconds(bare / per)} | {format_seconds(sent / per)} "
              f"| {format_seconds(direct / per)} | {sent / direct:.2f}x |")
