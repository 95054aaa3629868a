"""Text search side by side: taverin's search against SQLite FTS5 (standard library), tantivy and
bm25s over the same English-like versions.

Usage: bench_search.py [--sizes N ...] [--skip ENGINE ...]. Prints one Markdown table per size;
nothing asserts times. Every engine returns the stored fields of its hits, as recall needs them
(taverin: the events; FTS5: the rows; tantivy: the stored documents; bm25s: document numbers).
The corpus: a Zipfian vocabulary of pseudo-words, 10-60 words a version, four versions per id,
spread over a year, a speaker and a text key each. Queries draw their words from the same
vocabulary (ranks 50 to 5,000). "filtered" adds a valid-time window (a day at 10,000 versions,
narrower in proportion as the store grows, so the versions it admits stay about as many), an
as_of three quarters into the year and, where the engine can say it, only the latest version of
each id (tantivy cannot: its count of matches is larger); each engine's time arguments are built
before the timing, as a caller holding them would pass them. "fixed" holds the matches constant
across sizes: ten ids (forty versions) are valid after the year, alone in its window.
"""

import argparse
import datetime as dt
import itertools
import os
import shutil
import sqlite3
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))
from workload import format_seconds, settled_resident_bytes, resident_bytes  # noqa: E402

import taverin  # noqa: E402

YEAR = 365 * 86400
EPOCH = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
SPEAKERS = ["Caroline", "Melanie", "Jon", "Gina", "Audrey", "Andrew", "Maria", "John"]
QUERIES_PER_KIND = 60
FIXED_VERSIONS = 40
FIXED_START = YEAR + 86400


def vocabulary(size, rng):
    onsets = ["b", "c", "d", "f", "g", "h", "l", "m", "n", "p", "r", "s", "t", "v", "w", "st",
              "tr", "pl", "gr", "ch", "sh"]
    vowels = ["a", "e", "i", "o", "u", "ea", "ou", "ai"]
    codas = ["", "n", "r", "s", "t", "l", "nd", "ng", "ck"]
    words = set()
    while len(words) < size:
        syllables = rng.integers(1, 4)
        words.add("".join(onsets[rng.integers(len(onsets))] + vowels[rng.integers(len(vowels))]
                          + codas[rng.integers(len(codas))] for _ in range(syllables)))
    return sorted(words, key=lambda w: (len(w), w))


class Corpus:
    def __init__(self, count, seed=11):
        rng = np.random.default_rng(seed)
        self.words = vocabulary(30_000, rng)
        weights = 1.0 / np.arange(1, len(self.words) + 1) ** 1.07
        self.p = weights / weights.sum()
        lengths = rng.integers(10, 61, count)
        drawn = rng.choice(len(self.words), size=int(lengths.sum()), p=self.p)
        cuts = np.cumsum(lengths)[:-1]
        self.texts = [" ".join(self.words[i] for i in part) for part in np.split(drawn, cuts)]
        self.speakers = [SPEAKERS[i] for i in rng.integers(len(SPEAKERS), size=count)]
        ids = count // 4
        first = rng.integers(0, YEAR - 4 * 86400, ids)
        self.ids = [f"e{i // 4}" for i in range(count)]
        self.recorded = [int(first[i // 4]) + (i % 4) * int(rng.integers(1, 86400)) for i in range(count)]
        self.valid_from = [r - int(rng.integers(0, 3600)) for r in self.recorded]
        self.valid_to = [v + int(rng.integers(0, 86400)) for v in self.valid_from]
        # The last FIXED_VERSIONS versions: valid after the year, recorded in its first days.
        for place in range(count - FIXED_VERSIONS, count):
            j = place - (count - FIXED_VERSIONS)
            self.recorded[place] = 86400 * (j // 4) + 3600 * (j % 4)
            self.valid_from[place] = FIXED_START + 86400 * (j // 4)
            self.valid_to[place] = self.valid_from[place] + 3600
        self.rng = rng

    def queries(self, words):
        ranks = self.rng.integers(50, 5000, (QUERIES_PER_KIND, words))
        return [" ".join(self.words[r] for r in row) for row in ranks]


def at(seconds):
    return EPOCH + dt.timedelta(seconds=seconds)


def per_query(run, queries, passes=3):
    """Mean wall time of one query, in the best of passes runs over every query."""
    best = float("inf")
    for _ in range(passes):
        began = time.perf_counter()
        for query in queries:
            run(query)
        best = min(best, time.perf_counter() - began)
    return best / len(queries)


class Taverin:
    name = "taverin"

    def __init__(self, corpus):
        self.core = taverin.TemporalCore()
        rows = [(i, at(f), at(t), at(r), "chat turn", {"speaker": s, "text": x})
                for i, f, t, r, s, x in zip(corpus.ids, corpus.valid_from, corpus.valid_to,
                                            corpus.recorded, corpus.speakers, corpus.texts)]
        self.core.add_events(rows)
        del rows
        before = settled_resident_bytes()
        began = time.perf_counter()
        self.core.search("warm")
        self.build_seconds = time.perf_counter() - began
        self.index_bytes = settled_resident_bytes() - before

    def top10(self, query):
        return self.core.search(query, limit=10, latest_only=False)

    @staticmethod
    def times(start, end, as_of):
        return taverin.TimeWindow(at(start), at(end)), at(as_of)

    def filtered(self, query, window, as_of):
        return self.core.search(query, limit=10, window=window, as_of=as_of, latest_only=True)


class Fts5:
    name = "FTS5"

    def __init__(self, corpus):
        self.db = sqlite3.connect(":memory:")
        self.db.execute("CREATE TABLE events(rowid INTEGER PRIMARY KEY, id TEXT, valid_from INT, "
                        "valid_to INT, recorded_at INT, speaker TEXT, text TEXT)")
        self.db.executemany("INSERT INTO events VALUES (?, ?, ?, ?, ?, ?, ?)",
                            zip(range(1, len(corpus.ids) + 1), corpus.ids, corpus.valid_from,
                                corpus.valid_to, corpus.recorded, corpus.speakers, corpus.texts))
        self.db.execute("CREATE INDEX by_id ON events(id, recorded_at)")
        self.db.execute("CREATE INDEX by_start ON events(valid_from)")
        pages = self.pages()
        began = time.perf_counter()
        self.db.execute("CREATE VIRTUAL TABLE fts USING fts5(speaker, text, content='events', "
                        "content_rowid='rowid', tokenize='porter unicode61')")
        self.db.execute("INSERT INTO fts(fts) VALUES('rebuild')")
        self.db.commit()
        self.build_seconds = time.perf_counter() - began
        self.index_bytes = (self.pages() - pages) * self.db.execute("PRAGMA page_size").fetchone()[0]

    def pages(self):
        return self.db.execute("PRAGMA page_count").fetchone()[0]

    @staticmethod
    def match(query):
        return " OR ".join(query.split())

    @staticmethod
    def times(start, end, as_of):
        return start, end, as_of

    def top10(self, query):
        return self.db.execute(
            "SELECT e.*, bm25(fts) FROM fts JOIN events e ON e.rowid = fts.rowid "
            "WHERE fts MATCH ? ORDER BY bm25(fts) LIMIT 10", (self.match(query),)).fetchall()

    def filtered(self, query, start, end, as_of):
        return self.db.execute(
            "SELECT e.*, bm25(fts) FROM fts JOIN events e ON e.rowid = fts.rowid "
            "WHERE fts MATCH ? AND e.valid_from <= ? AND e.valid_to >= ? AND e.recorded_at <= ? "
            "AND e.recorded_at = (SELECT MAX(recorded_at) FROM events l "
            "WHERE l.id = e.id AND l.recorded_at <= ?) ORDER BY bm25(fts) LIMIT 10",
            (self.match(query), end, start, as_of, as_of)).fetchall()


class Tantivy:
    name = "tantivy"

    def __init__(self, corpus):
        import tantivy
        self.tantivy = tantivy
        builder = tantivy.SchemaBuilder()
        builder.add_text_field("id", stored=True, tokenizer_name="raw")
        builder.add_text_field("speaker", stored=True, tokenizer_name="en_stem")
        builder.add_text_field("text", stored=True, tokenizer_name="en_stem")
        for field in ["valid_from", "valid_to", "recorded_at"]:
            builder.add_integer_field(field, stored=True, fast=True, indexed=True)
        self.schema = builder.build()
        self.folder = tempfile.mkdtemp(prefix="bench-tantivy-")
        began = time.perf_counter()
        self.index = tantivy.Index(self.schema, path=self.folder)
        writer = self.index.writer(heap_size=200_000_000, num_threads=1)
        for i, s, x, f, t, r in zip(corpus.ids, corpus.speakers, corpus.texts,
                                    corpus.valid_from, corpus.valid_to, corpus.recorded):
            writer.add_document(tantivy.Document(id=i, speaker=s, text=x, valid_from=f,
                                                 valid_to=t, recorded_at=r))
        writer.commit()
        writer.wait_merging_threads()
        self.index.reload()
        self.build_seconds = time.perf_counter() - began
        self.index_bytes = sum(p.stat().st_size for p in Path(self.folder).iterdir())
        self.searcher = self.index.searcher()

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def documents(self, query):
        hits = self.searcher.search(query, 10).hits
        return [(score, self.searcher.doc(address)) for score, address in hits]

    def top10(self, query):
        return self.documents(self.index.parse_query(query, ["speaker", "text"]))

    def times(self, start, end, as_of):
        t = self.tantivy
        integer = t.FieldType.Integer
        return [
            (t.Occur.Must, t.Query.range_query(self.schema, "valid_from", integer, None, end)),
            (t.Occur.Must, t.Query.range_query(self.schema, "valid_to", integer, start, None)),
            (t.Occur.Must, t.Query.range_query(self.schema, "recorded_at", integer, None, as_of)),
        ]

    def filtered(self, query, *ranges):
        t = self.tantivy
        text = (t.Occur.Must, self.index.parse_query(query, ["speaker", "text"]))
        return self.documents(t.Query.boolean_query([text, *ranges]))


class Bm25s:
    name = "bm25s"

    def __init__(self, corpus):
        import bm25s
        self.bm25s = bm25s
        documents = [f"{s} {x}" for s, x in zip(corpus.speakers, corpus.texts)]
        before = settled_resident_bytes()
        began = time.perf_counter()
        tokens = bm25s.tokenize(documents, stopwords="en", show_progress=False)
        self.retriever = bm25s.BM25()
        self.retriever.index(tokens, show_progress=False)
        self.build_seconds = time.perf_counter() - began
        self.index_bytes = resident_bytes() - before

    def top10(self, query):
        tokens = self.bm25s.tokenize([query], stopwords="en", show_progress=False)
        return self.retriever.retrieve(tokens, k=10, show_progress=False)

    filtered = None


def run(count, skipped):
    corpus = Corpus(count)
    queries = {words: corpus.queries(words) for words in (1, 2, 5)}
    # As narrow as keeps about ten current versions in the window at every size.
    width = 86400 * 10_000 // count
    windows = [(int(s), int(s) + width, int(0.75 * YEAR))
               for s in corpus.rng.integers(0, int(0.7 * YEAR), QUERIES_PER_KIND)]
    engines = []
    for make in (Taverin, Fts5, Tantivy, Bm25s):
        if make.name in skipped:
            continue
        engines.append(make(corpus))
        print(f"{count:,}: {make.name} built", file=sys.stderr)
    rows = {"index build": [e.build_seconds for e in engines]}
    for words, texts in queries.items():
        rows[f"{words}-word top 10"] = [per_query(e.top10, texts) for e in engines]
    fixed = (FIXED_START - 86400, FIXED_START + 86400 * (FIXED_VERSIONS // 4), int(0.75 * YEAR))
    for name, shown in (("2-word filtered top 10", windows), ("2-word fixed top 10", [fixed])):
        rows[name] = [
            per_query(lambda item, e=e: e.filtered(*item),
                      [(query, *e.times(*window)) for query, window in
                       zip(queries[2], itertools.cycle(shown))]) if e.filtered else None
            for e in engines]
    def admitted(start, end, as_of):
        return len(engines[0].core.search(None, window=taverin.TimeWindow(at(start), at(end)),
                                          as_of=at(as_of), limit=10**9))
    matches = sum(admitted(*window) for window in windows) / len(windows)
    print(f"\n### {count:,} versions\n")
    print("| operation | " + " | ".join(e.name for e in engines) + " |")
    print("|---|" + "---|" * len(engines))
    for name, values in rows.items():
        cells = [format_seconds(v) if v is not None else "-" for v in values]
        print(f"| {name} | " + " | ".join(cells) + " |")
    print("| index memory | " + " | ".join(f"{e.index_bytes / 2**20:.1f} MiB" for e in engines)
          + " |")
    print(f"\nVersions in a filtered query's window, as_of and latest: {matches:.1f} on average; "
          f"in the fixed one: {admitted(*fixed)}.")
    for engine in engines:
        if hasattr(engine, "close"):
            engine.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="*", default=[10_000, 100_000, 1_000_000])
    parser.add_argument("--skip", nargs="*", default=[], choices=["FTS5", "tantivy", "bm25s"])
    args = parser.parse_args()
    os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")
    for count in args.sizes:
        run(count, set(args.skip))


if __name__ == "__main__":
    main()
