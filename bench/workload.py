"""The benchmark workload: a realistic store of agent events, and helpers to time and report."""

import ctypes
import ctypes.util
import datetime as dt
import gc
import random
import resource
import time
from dataclasses import dataclass

import taverin

UTC = dt.timezone.utc
YEAR_START = dt.datetime(2025, 1, 1, tzinfo=UTC)
YEAR_SECONDS = 365 * 24 * 3600
BRANCHES = ["main"] * 8 + ["forecast-a", "forecast-b", "what-if"]
TYPES = ["perception", "action", "message", "forecast", "alert", "plan"]
VERSIONS_PER_ID = 4


@dataclass(frozen=True)
class Row:
    """One event version as plain values: what sqlite and pickle store."""

    id: str
    valid_from: float  # seconds since the epoch
    valid_to: float
    recorded_at: float
    type: str
    data: tuple
    links: tuple
    branch: str
    confidence: float


def make_rows(count, seed=7, span=YEAR_SECONDS):
    """count versions of count / VERSIONS_PER_ID ids, spread over span seconds (a year unless
    told), on a few branches."""
    rng = random.Random(seed)
    id_count = max(1, count // VERSIONS_PER_ID)
    base = YEAR_START.timestamp()
    rows = []
    for n in range(count):
        ident = rng.randrange(id_count)
        start = base + rng.uniform(0, span)
        length = rng.choice([0, 1, 60, 3600, 86400]) * rng.random()
        links = tuple(f"e{rng.randrange(max(1, ident))}" for _ in range(rng.choice([1, 1, 2])))
        rows.append(
            Row(
                id=f"e{ident}",
                valid_from=start,
                valid_to=start + length,
                recorded_at=base + span + n,
                type=rng.choice(TYPES),
                data=(("source", f"s{rng.randrange(50)}"), ("zone", f"z{rng.randrange(12)}")),
                links=links,
                branch=rng.choice(BRANCHES),
                confidence=round(rng.uniform(0.3, 1.0), 3),
            )
        )
    return rows


def to_datetime(seconds):
    return dt.datetime.fromtimestamp(seconds, UTC)


def to_event(row):
    event = taverin.TemporalEvent()
    event.id = row.id
    event.valid_from = to_datetime(row.valid_from)
    event.valid_to = to_datetime(row.valid_to)
    event.recorded_at = to_datetime(row.recorded_at)
    event.type = row.type
    event.data = dict(row.data)
    event.causal_links = list(row.links)
    event.branch_id = row.branch
    event.confidence = row.confidence
    return event


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * resource.getpagesize()


def settled_resident_bytes():
    """The resident set once garbage is collected and the C heap has handed its free pages back,
    so growth measured from here counts only what is built after, whichever system builds it."""
    gc.collect()
    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    if hasattr(libc, "malloc_trim"):
        libc.malloc_trim(0)
    return resident_bytes()


def timed(operation, repeat=1):
    """Best wall time of repeat runs of operation, in seconds."""
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        began = time.perf_counter()
        operation()
        best = min(best, time.perf_counter() - began)
    return best


def format_seconds(seconds):
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds * 1e6:.1f} µs"


def print_table(title, rows, other_name):
    """rows: (operation, taverin seconds, other seconds or None)."""
    print(f"\n## {title}\n")
    print(f"| operation | taverin | {other_name} | {other_name}/taverin |")
    print("|---|---|---|---|")
    for name, ours, theirs in rows:
        ratio = f"{theirs / ours:.1f}x" if theirs is not None and ours > 0 else "-"
        theirs_text = format_seconds(theirs) if theirs is not None else "-"
        print(f"| {name} | {format_seconds(ours)} | {theirs_text} | {ratio} |")


def write_readme_block(readme, begin, end, text):
    """Puts text between the markers begin and end in the README at path readme, in place of what
    stood there, or at its end when the markers are not there yet."""
    content = readme.read_text()
    block = f"{begin}\n{text}\n{end}"
    if begin in content:
        head, rest = content.split(begin, 1)
        content = head + block + rest.split(end, 1)[1]
    else:
        content = content.rstrip("\n") + "\n\n" + block + "\n"
    readme.write_text(content)
