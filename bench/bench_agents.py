"""TaverinSession against the Agents SDK's SQLiteSession on one long conversation, side by side.

Usage: bench_agents.py [--turns N]. Each turn adds a user message and the assistant's answer (as
Runner stores them) with one add_items call, then reads the latest 20 items with
get_items(limit=20), as a Runner with SessionSettings(limit=20) does before its next turn. Each
backend runs the same turns once, in memory and on a file (durable on every change: taverin's
sync "full", SQLite's default synchronous=FULL in WAL mode), and the whole history is read
at the end (the median of five reads). Prints one Markdown table; nothing asserts times.
"""

import argparse
import asyncio
import os
import random
import statistics
import sys
import tempfile
import time
from pathlib import Path

from agents import SQLiteSession

sys.path.insert(0, str(Path(__file__).parent))
from workload import format_seconds  # noqa: E402

from taverin.agents import TaverinSession  # noqa: E402

FULL_READS = 5
WORDS = ("the meeting moved to thursday because the venue could not host our group and we "
         "asked whether the budget covers travel for everyone on the team this quarter").split()


def turns(count, seed=5):
    rng = random.Random(seed)

    def sentence():
        return " ".join(rng.choice(WORDS) for _ in range(rng.randint(12, 40)))

    return [[{"role": "user", "content": sentence()},
             {"id": f"msg_{n}", "type": "message", "role": "assistant", "status": "completed",
              "content": [{"type": "output_text", "text": sentence(), "annotations": []}]}]
            for n in range(count)]


async def conversation(session, script):
    """Times of each add_items and get_items(limit=20), and the median of the full reads."""
    adds, reads = [], []
    for items in script:
        start = time.perf_counter()
        await session.add_items(items)
        middle = time.perf_counter()
        window = await session.get_items(limit=20)
        reads.append(time.perf_counter() - middle)
        adds.append(middle - start)
        assert window[-1] == items[-1]
    fulls = []
    for _ in range(FULL_READS):
        start = time.perf_counter()
        history = await session.get_items()
        fulls.append(time.perf_counter() - start)
        assert len(history) == 2 * len(script)
    return adds, reads, statistics.median(fulls)


def backends(folder):
    yield "TaverinSession", "memory", lambda: TaverinSession("bench")
    yield "SQLiteSession", "memory", lambda: SQLiteSession("bench")
    yield "TaverinSession", "file", lambda: TaverinSession("bench", os.path.join(folder, "t"))
    yield "SQLiteSession", "file", lambda: SQLiteSession("bench", os.path.join(folder, "s.db"))


def percentile(times, fraction):
    return sorted(times)[min(len(times) - 1, int(fraction * len(times)))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--turns", type=int, default=1000)
    args = parser.parse_args()
    script = turns(args.turns)
    print(f"{args.turns} turns (two items each); per call: median and p99\n")
    print("| session | store | add_items median | add_items p99 | get_items(limit=20) median "
          "| get_items(limit=20) p99 | all turns | get_items() of all |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    with tempfile.TemporaryDirectory() as folder:
        for name, where, make in backends(folder):
            session = make()
            try:
                adds, reads, full = asyncio.run(conversation(session, script))
            finally:
                session.close()
            cells = [statistics.median(adds), percentile(adds, 0.99), statistics.median(reads),
                     percentile(reads, 0.99), sum(adds) + sum(reads), full]
            print(f"| {name} | {where} | " + " | ".join(map(format_seconds, cells)) + " |")


if __name__ == "__main__":
    main()
