"""The anomaly detectors: the co-occurrence sweep against the pairwise rule, and each detector
on the big store against the same computation written in Python over query_range."""

import datetime as dt
import math
import random
import subprocess
from pathlib import Path

from workload import YEAR_SECONDS, YEAR_START, print_table, timed, to_datetime

import taverin

CO_OCCURRENCE_SIZES = [10_000, 100_000]
TYPE_COUNT = 20
DAY = 86400
NATIVE_BENCH = "taverin_co_occurrence_bench"


def window(first_day, last_day):
    start = YEAR_START.timestamp()
    return taverin.TimeWindow(to_datetime(start + first_day * DAY),
                              to_datetime(start + last_day * DAY))


def co_occurrence_core(count, seed=11):
    """count records of 20 types, one start a minute on average, spans up to 20 minutes."""
    rng = random.Random(seed)
    core = taverin.TemporalCore()
    base = YEAR_START.timestamp()
    for n in range(count):
        start = base + rng.uniform(0, count * 60)
        event = taverin.TemporalEvent()
        event.id = f"r{n}"
        event.type = f"type-{rng.randrange(TYPE_COUNT)}"
        event.valid_from = to_datetime(start)
        event.valid_to = to_datetime(start + (0 if rng.random() < 0.1 else rng.uniform(1, 1200)))
        core.add_event(event)
    return core


def native_sweep_and_pairwise():
    """{records: (sweep seconds, pairwise seconds)} from the native benchmark, or None."""
    program = Path(taverin.__file__).parent / NATIVE_BENCH
    if not program.exists():
        return None
    sizes = [str(size) for size in CO_OCCURRENCE_SIZES]
    lines = subprocess.run([program, *sizes], check=True, capture_output=True, text=True).stdout
    return {int(n): (float(s), float(p))
            for n, s, p in (line.split() for line in lines.splitlines())}


def run_co_occurrence():
    rows = []
    timings = native_sweep_and_pairwise()
    if timings is None:
        print(f"\n({NATIVE_BENCH} is not built: `make build` builds it)")
    else:
        rows += [(f"count pairs (native), {n:,} records", sweep, pairwise)
                 for n, (sweep, pairwise) in timings.items()]
    everything = taverin.TimeWindow(to_datetime(0), to_datetime(YEAR_START.timestamp() * 2))
    for count in CO_OCCURRENCE_SIZES:
        detector = taverin.AnomalyDetector(co_occurrence_core(count))
        rows.append((f"detect_co_occurrence_break (Python), {count:,} records",
                     timed(lambda: detector.detect_co_occurrence_break(everything, everything),
                           repeat=3), None))
    print_table(f"Co-occurrence counting, {TYPE_COUNT} types: sweep vs pairwise", rows,
                "pairwise reference")


# The same computations written in Python over query_range, as a user without the detectors
# would write them.

def seconds(delta):
    return delta // dt.timedelta(milliseconds=1) / 1000.0


def python_missing(core, entity_type, baseline, current, minimum):
    counts = {}
    for event in core.query_range(baseline):
        if event.type == entity_type:
            counts[event.id] = counts.get(event.id, 0) + 1
    present = {event.id for event in core.query_range(current) if event.type == entity_type}
    return [ident for ident, n in counts.items() if n >= minimum and ident not in present]


def python_frequency(core, baseline, current, threshold):
    base_rate = len(core.query_range(baseline)) / seconds(baseline.end - baseline.start)
    rate = len(core.query_range(current)) / seconds(current.end - current.start)
    ratio = rate / base_rate
    return ratio > threshold or 0 < ratio < 1 / threshold


def python_loitering(core, span_window, limit):
    return [event.id for event in core.query_range(span_window)
            if seconds(event.valid_to - event.valid_from) > limit]


def python_decay(core, decay_window, now, threshold):
    records = core.query_range(decay_window)
    counts = {}
    for event in records:
        counts[event.id] = counts.get(event.id, 0) + 1
    found = {}
    for event in records:
        if event.id in found:
            continue
        elapsed = seconds(now - event.recorded_at)
        base = math.exp(-math.log(2.0) / DAY * max(elapsed, 0.0))
        decayed = max(min(base + min(0.15 * math.log(counts[event.id] + 1), 1.0), 1.0), 0.05)
        if decayed < threshold:
            found[event.id] = decayed
    return list(found)


def run_detectors(workload):
    core = workload.core
    detector = taverin.AnomalyDetector(core)
    january, february = window(0, 30), window(30, 60)
    year_end = to_datetime(YEAR_START.timestamp() + YEAR_SECONDS)
    cases = [
        ("detect_missing, 30 vs 30 days",
         lambda: detector.detect_missing("perception", january, february, 1),
         lambda: python_missing(core, "perception", january, february, 1)),
        ("detect_frequency_anomaly, 30 vs 30 days",
         lambda: detector.detect_frequency_anomaly(january, february),
         lambda: python_frequency(core, january, february, 3.0)),
        ("detect_co_occurrence_break, 30 vs 30 days",
         lambda: detector.detect_co_occurrence_break(january, february), None),
        ("detect_loitering, 30 days",
         lambda: detector.detect_loitering(january, 3600.0),
         lambda: python_loitering(core, january, 3600.0)),
        ("detect_confidence_decay, 30 days",
         lambda: detector.detect_confidence_decay(january, year_end, 0.9),
         lambda: python_decay(core, january, year_end, 0.9)),
    ]
    rows = [(name, timed(ours, repeat=3), timed(theirs) if theirs else None)
            for name, ours, theirs in cases]
    records = len(core.query_range(january))
    print_table(f"Detectors on the {len(workload.rows):,}-event store ({records:,} records in 30"
                " days)", rows, "Python over query_range")


def run(workload):
    run_co_occurrence()
    run_detectors(workload)
