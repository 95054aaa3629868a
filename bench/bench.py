"""Benchmarks: taverin side by side with what a Python user would otherwise reach for.

Usage: bench.py [--events N] [--only SECTION ...]. Prints Markdown tables; nothing asserts times.
"""

import argparse
import importlib
import sys
import time
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))

from workload import (make_rows, resident_bytes, settled_resident_bytes, timed,  # noqa: E402
                      to_event)

import taverin  # noqa: E402

SECTIONS = ["bench_store", "bench_tools", "bench_persistence", "bench_reasoning", "bench_anomaly",
            "bench_export", "bench_journal"]


@dataclass
class Workload:
    rows: list
    events: list
    core: taverin.TemporalCore
    add_seconds: float
    store_bytes: int


def build_workload(count):
    began = time.perf_counter()
    rows = make_rows(count)
    events = [to_event(row) for row in rows]
    print(f"built {count:,} events in {time.perf_counter() - began:.1f} s", file=sys.stderr)
    core = taverin.TemporalCore()
    rss_before = settled_resident_bytes()
    add_seconds = timed(lambda: [core.add_event(event) for event in events])
    return Workload(rows, events, core, add_seconds, resident_bytes() - rss_before)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--events", type=int, default=1_000_000)
    parser.add_argument("--only", nargs="*", choices=SECTIONS, default=SECTIONS)
    args = parser.parse_args()
    workload = build_workload(args.events)
    for section in args.only:
        importlib.import_module(section).run(workload)


if __name__ == "__main__":
    main()
