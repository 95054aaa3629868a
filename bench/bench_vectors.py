"""Vector search: the store's cosine ranking against NumPy over the same float32 rows.

Usage: bench_vectors.py [--rows N] [--dimension D]. Prints Markdown tables; nothing asserts times.
The approximate index is measured on uniformly random vectors (the hardest case for a graph) and
on clustered ones, as embeddings of text are: a Gaussian mixture of 300 centres; then a snapshot
of the clustered store is saved and loaded, the index kept with it.
"""

import argparse
import datetime as dt
import os
import statistics
import sys
import tempfile
import time

import numpy as np

import taverin

T0 = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
REPEATS = 15


def median_seconds(work, repeats=REPEATS):
    times = []
    for _ in range(repeats):
        began = time.perf_counter()
        work()
        times.append(time.perf_counter() - began)
    return statistics.median(times)


def shown(seconds):
    return f"{seconds * 1e3:.2f} ms" if seconds >= 1e-3 else f"{seconds * 1e6:.1f} µs"


def event_rows(count):
    """One version per id, valid for an hour somewhere in a year."""
    year = 365 * 86_400
    return [(f"v{n}", T0 + dt.timedelta(seconds=n * year // count),
             T0 + dt.timedelta(seconds=n * year // count + 3600), T0, "note")
            for n in range(count)]


def adding(rows, vectors):
    plain, with_vectors = taverin.TemporalCore(), taverin.TemporalCore()
    plain_seconds = median_seconds(lambda: taverin.TemporalCore().add_events(rows), 3)
    vector_seconds = median_seconds(lambda: taverin.TemporalCore().add_events(rows, vectors), 3)
    events = [taverin.TemporalEvent(*row) for row in rows[:20_000]]
    one_plain = median_seconds(lambda: [plain.add_event(e) for e in events], 1) / len(events)
    one_vector = median_seconds(
        lambda: [with_vectors.add_event(e, v) for e, v in zip(events, vectors)], 1) / len(events)
    print("| add | without vectors | with vectors | ratio |\n|---|---|---|---|")
    print(f"| add_events x{len(rows):,} | {shown(plain_seconds)} | {shown(vector_seconds)} | "
          f"{vector_seconds / plain_seconds:.2f}x |")
    print(f"| add_event, each | {shown(one_plain)} | {shown(one_vector)} | "
          f"{one_vector / one_plain:.2f}x |")
    print()


def searching(core, vectors, queries, clustered, clustered_queries, rows):
    year_days = 365
    day = taverin.TimeWindow(T0 + dt.timedelta(days=100), T0 + dt.timedelta(days=101))
    month = taverin.TimeWindow(T0 + dt.timedelta(days=100), T0 + dt.timedelta(days=130))
    cycle = iter(range(10**9))

    def query():
        return queries[next(cycle) % len(queries)]

    numpy_product = median_seconds(lambda: vectors @ query())
    numpy_top = median_seconds(lambda: np.argpartition(-(vectors @ query()), 10)[:10])
    core.configure_vector_search(approximate_from=len(vectors) + 1)
    exact = median_seconds(lambda: core.search(vector=query(), limit=10))
    exact_day = median_seconds(lambda: core.search(vector=query(), limit=10, window=day))
    exact_month = median_seconds(lambda: core.search(vector=query(), limit=10, window=month))
    clustered_core = taverin.TemporalCore()
    clustered_core.add_events(rows, clustered)
    clustered_core.configure_vector_search(approximate_from=len(vectors) + 1)
    exact_clustered = median_seconds(
        lambda: clustered_core.search(vector=clustered_queries[next(cycle) % 50], limit=10))
    random_build, random_time, random_recall = approximate(core, vectors, queries)
    clustered_build, clustered_time, clustered_recall = approximate(
        clustered_core, clustered, clustered_queries)
    count, dimension = vectors.shape
    print(f"| search, {count:,} x {dimension} | time | NumPy `rows @ q` / time |\n|---|---|---|")
    print(f"| NumPy `rows @ q` (unit rows) | {shown(numpy_product)} | 1.00x |")
    print(f"| NumPy `rows @ q` + argpartition top 10 | {shown(numpy_top)} | "
          f"{numpy_product / numpy_top:.2f}x |")
    print(f"| exact, no filter | {shown(exact)} | {numpy_product / exact:.2f}x |")
    print(f"| exact, no filter, clustered vectors | {shown(exact_clustered)} | "
          f"{numpy_product / exact_clustered:.2f}x |")
    print(f"| exact, window of 1 day of {year_days} | {shown(exact_day)} | "
          f"{numpy_product / exact_day:.2f}x |")
    print(f"| exact, window of 30 days | {shown(exact_month)} | "
          f"{numpy_product / exact_month:.2f}x |")
    for data, build, seconds in [("random", random_build, random_time),
                                 ("clustered", clustered_build, clustered_time)]:
        print(f"| approximate, {data} vectors (build_vector_index: {build:.1f} s) | "
              f"{shown(seconds)} | {numpy_product / seconds:.2f}x |")
    save, load = kept_index(clustered_core)
    print(f"\nThe index is kept with the snapshot: saving the clustered store took {shown(save)}, "
          f"loading it back {shown(load)}, index and all (no rebuild)")
    print(f"\nApproximate recall@10 against the exact ranking: {random_recall:.3f} on random "
          f"vectors, {clustered_recall:.3f} on clustered ones ({os.cpu_count()} cores)\n")


def approximate(core, vectors, queries):
    """The seconds build_vector_index takes, the median search past approximate_from after it, and
    the recall@10 of its searches against the exact ranking."""
    core.configure_vector_search(approximate_from=min(50_000, len(vectors)))
    began = time.perf_counter()
    core.build_vector_index()
    build = time.perf_counter() - began
    cycle = iter(range(10**9))
    seconds = median_seconds(lambda: core.search(vector=queries[next(cycle) % len(queries)],
                                                 limit=10))
    return build, seconds, approximate_recall(core, vectors, queries)


def kept_index(core):
    """The seconds a format 2 save and a load of core take, its built index written and read
    back with the vectors."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "store.tvr")
        began = time.perf_counter()
        taverin.TemporalPersistence(core).save(path, 2)
        saved = time.perf_counter()
        loaded = taverin.TemporalCore()
        taverin.TemporalPersistence(loaded).load(path)
        load = time.perf_counter() - saved
        assert loaded.vector_index_rows == core.vector_index_rows
    return saved - began, load


def approximate_recall(core, vectors, queries):
    found = 0
    for query in queries:
        truth = set(np.argsort(-(vectors @ query))[:10])
        found += len(truth & {int(hit.event.id[1:]) for hit in core.search(vector=query)})
    return found / (10 * len(queries))


def unit(rows):
    return (rows / np.linalg.norm(rows, axis=1, keepdims=True)).astype(np.float32)


def mixture(rng, centres, count):
    """Vectors around centres (unit rows): each a centre plus Gaussian noise as long as the centre,
    so about 0.7 in cosine from its centre and 0.5 from its cluster's other vectors."""
    dimension = centres.shape[1]
    noise = rng.normal(scale=dimension ** -0.5, size=(count, dimension))
    return unit(centres[rng.integers(0, len(centres), size=count)] + noise)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--dimension", type=int, default=384)
    args = parser.parse_args()
    rng = np.random.default_rng(5)
    vectors = unit(rng.normal(size=(args.rows, args.dimension)))
    queries = unit(rng.normal(size=(50, args.dimension)))
    centres = unit(rng.normal(size=(300, args.dimension)))
    clustered, clustered_queries = mixture(rng, centres, args.rows), mixture(rng, centres, 50)
    rows = event_rows(args.rows)
    print(f"{args.rows:,} versions with {args.dimension}-dimensional vectors", file=sys.stderr)
    adding(rows, vectors)
    core = taverin.TemporalCore()
    core.add_events(rows, vectors)
    searching(core, vectors, queries, clustered, clustered_queries, rows)


if __name__ == "__main__":
    main()
