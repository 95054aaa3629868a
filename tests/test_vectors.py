"""Vectors callers bring: storage, validation, cosine ranking (exact and approximate), and their
survival through snapshots, durable stores, promotion, pruning and clones."""

import array
import contextlib
import datetime as dt
import os
import select
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

import taverin
from conftest import at, make_event

EARLIEST = dt.datetime(1, 1, 1, tzinfo=dt.timezone.utc)
LATEST = dt.datetime(9999, 12, 31, tzinfo=dt.timezone.utc)
DIM = 8


def unit_rows(rows):
    rows = np.asarray(rows, dtype=np.float64)
    return rows / np.linalg.norm(rows, axis=1, keepdims=True)


def expected_ranking(candidates, vectors, query, limit):
    """NumPy's cosine ranking of candidate versions: (id, recorded_at) keys, best first; ties by
    later recorded_at, then earlier addition (the keys' order in vectors). Scores are float32 sums
    of float32 products taken in order, as the store's are for a few dimensions: a matrix product
    may fuse or reorder them, which breaks exact ties (1/9 against 1/9) by rounding."""
    if not candidates:
        return []
    order = {key: place for place, key in enumerate(vectors)}
    keys = sorted(candidates, key=order.__getitem__)
    matrix = unit_rows([vectors[key] for key in keys]).astype(np.float32)
    unit_query = (np.asarray(query, np.float64) / np.linalg.norm(query)).astype(np.float32)
    scores = np.zeros(len(keys), np.float32)
    for column, value in enumerate(unit_query):
        scores += matrix[:, column] * value
    ranked = sorted(range(len(keys)), key=lambda i: (-scores[i], -keys[i][1].timestamp(), i))
    return [(keys[i], float(scores[i])) for i in ranked[:limit]]


def hit_keys(hits):
    return [(hit.event.id, hit.event.recorded_at) for hit in hits]


@pytest.fixture
def store():
    """A store of 240 versions with vectors: 60 ids of 3 to 5 versions, three types, intervals
    spread over a day, a live projection branch and a refuted one, and a few versions without a
    vector. Returns the store and the vector of every (id, recorded_at) key, in order of
    addition."""
    rng = np.random.default_rng(7)
    core = taverin.TemporalCore()
    vectors = {}
    clock = 0
    for number in range(60):
        for version in range(3 + number % 3):
            clock += 1
            branch = ("main", "main", "main", "plan", "dream")[(number + version) % 5]
            event = make_event(f"e{number}", valid_from=int(rng.integers(0, 86_400)),
                               valid_to=None, recorded_at=clock, type=f"t{number % 3}",
                               branch_id=branch)
            event.valid_to = event.valid_from + dt.timedelta(seconds=int(rng.integers(0, 7200)))
            if clock % 17 == 0:
                core.add_event(event)
                continue
            vector = rng.normal(size=DIM).astype(np.float32)
            core.add_event(event, vector)
            vectors[(event.id, event.recorded_at)] = vector
    core.refute_branch("dream")
    return core, vectors


def visible_versions(core, window=None, as_of=None, branch=None, latest_only=True, types=None,
                     ids=None):
    window = window or taverin.TimeWindow(EARLIEST, LATEST)
    # Search reads the ground truth unless a branch is named.
    found = core.query_range(window, as_of, "main" if branch is None else branch,
                             latest_only=latest_only)
    return {(event.id, event.recorded_at) for event in found
            if (types is None or event.type in types) and (ids is None or event.id in ids)}


FILTERS = [
    {},
    {"latest_only": False},
    {"window": (at(20_000), at(40_000))},
    {"window": (at(20_000), at(20_000))},
    {"window": (at(20_000), at(40_000)), "latest_only": False},
    {"as_of": at(120)},
    {"branch": "plan"},
    {"branch": "dream", "latest_only": False},
    {"types": ["t1"]},
    {"ids": ["e3", "e4", "e5", "nobody"]},
    {"types": ["t0", "t2"], "window": (at(0), at(50_000)), "as_of": at(200)},
    {"branch": "unknown"},
]


@pytest.mark.parametrize("filters", FILTERS, ids=lambda f: ",".join(f) or "none")
@pytest.mark.parametrize("limit", [1, 10, 500])
def test_exact_ranking_equals_numpy_cosine(store, filters, limit):
    core, vectors = store
    query = np.random.default_rng(limit).normal(size=DIM)
    arguments = dict(filters)
    if "window" in arguments:
        arguments["window"] = taverin.TimeWindow(*arguments["window"])
    candidates = visible_versions(core, **arguments) & vectors.keys()
    expected = expected_ranking(candidates, vectors, query, limit)
    hits = core.search(vector=query, limit=limit, **arguments)
    assert hit_keys(hits) == [key for key, _ in expected]
    assert [hit.score for hit in hits] == pytest.approx([score for _, score in expected], abs=1e-5)
    assert all(hit.fields == [] for hit in hits)


def test_pages_follow_each_other(store):
    core, _ = store
    query = np.ones(DIM)
    whole = hit_keys(core.search(vector=query, limit=100, latest_only=False))
    pages = [hit_keys(core.search(vector=query, limit=20, offset=start, latest_only=False))
             for start in range(0, 100, 20)]
    assert sum(pages, []) == whole


@settings(max_examples=60, deadline=None)
@given(st.lists(st.tuples(st.lists(st.integers(-3, 3), min_size=3, max_size=3),
                          st.integers(0, 3)), max_size=25),
       st.lists(st.integers(-3, 3), min_size=3, max_size=3))
@example([], [1, 0, 0])
@example([([1, 1, 1], 0)] * 4, [1, 1, 1])  # Equal vectors, equal times: order of addition.
@example([([2, 0, 0], 1), ([1, 0, 0], 3), ([3, 0, 0], 2)], [1, 0, 0])  # Later recorded first.
@example([([1, 0, 0], 0), ([-1, 0, 0], 0)], [-1, 0, 0])
@example([([0, 0, 1], 0), ([0, 0, 1], 0), ([-1, -1, 0], 0)], [-1, 1, 0])  # Zero, by rounding.
@example([([0, 0, 1], 0), ([1, 2, -2], 0), ([1, -2, 2], 0)], [1, -2, -2])  # Ties in exact sums.
def test_ties_and_small_stores_rank_as_numpy(rows, query):
    rows = [(vector, time) for vector, time in rows if any(vector)]
    if not any(query):
        query = [1, 0, 0]
    core = taverin.TemporalCore()
    vectors = {}
    for number, (vector, time) in enumerate(rows):
        event = make_event(f"v{number}", recorded_at=time)
        core.add_event(event, array.array("f", vector))
        vectors[(event.id, event.recorded_at)] = vector
    expected = dict(expected_ranking(set(vectors), vectors, query, 100))
    hits = core.search(vector=query, limit=100)
    # Cosines equal in exact arithmetic may differ in their last bits between two float32 dot
    # products, so scores are compared to NumPy's within rounding and the tie rules are checked
    # on the scores the store gave.
    keys = hit_keys(hits)
    assert sorted(keys) == sorted(expected)
    assert [hit.score for hit in hits] == pytest.approx([expected[k] for k in keys], abs=1e-6)
    order = list(vectors)
    ranks = [(-hit.score, -key[1].timestamp(), order.index(key)) for hit, key in zip(hits, keys)]
    assert ranks == sorted(ranks)


BAD_VECTORS = [
    ([1.0, 2.0], "dimensions, but this store's have 3"),
    ([1.0, float("nan"), 0.0], "NaN or infinity"),
    ([float("inf"), 0.0, 0.0], "NaN or infinity"),
    ([0.0, -0.0, 0.0], "zero, which cosine cannot rank"),
    ([], "at least one float"),
]


@pytest.mark.parametrize("vector, message", BAD_VECTORS)
def test_bad_vector_is_refused_and_changes_nothing(vector, message):
    core = taverin.TemporalCore()
    core.add_event(make_event("a"), [1.0, 0.0, 0.0])
    with pytest.raises(ValueError, match=message):
        core.add_event(make_event("b"), vector)
    # As the second row of a batch, a row of another length is named as such.
    with pytest.raises(ValueError, match=message if len(vector) == 3 else "row 1 has"):
        core.add_events([make_event("c"), make_event("d")], [[0.0, 1.0, 0.0], vector])
    assert [event.id for event in core.get_all_events()] == ["a"]
    assert core.vector_dimension == 3
    if vector:
        with pytest.raises(ValueError, match=message.replace(", but this store's have 3", "")):
            core.search(vector=vector)


def test_bad_batches_are_refused_whole(tmp_path):
    core = taverin.open(tmp_path / "store.tvr")
    events = [make_event(f"r{n}") for n in range(3)]
    cases = [
        (np.ones((2, 4), np.float32), "2 vectors for 3 events"),
        (np.ones((3, 4, 1), np.float32), "2-dimensional"),
        (np.ones((3, 4), np.int32), "float32 or float64"),
        ("abc", "not str"),
    ]
    for vectors, message in cases:
        with pytest.raises((ValueError, TypeError), match=message):
            core.add_events(events, vectors)
    core.close()
    with taverin.open(tmp_path / "store.tvr") as reopened:
        assert reopened.get_all_events() == []
        assert reopened.vector_dimension == 0


@pytest.mark.parametrize("make_vectors", [
    lambda n: np.arange(1, 4 * n + 1, dtype=np.float64).reshape(n, 4),
    lambda n: np.asfortranarray(np.arange(1, 4 * n + 1, dtype=np.float32).reshape(n, 4)),
    lambda n: np.arange(1, 8 * n + 1, dtype=np.float32).reshape(n, 8)[:, ::2],
    lambda n: [list(map(float, range(4 * k + 1, 4 * k + 5))) for k in range(n)],
    lambda n: memoryview(np.arange(1, 4 * n + 1, dtype=np.float32).reshape(n, 4)),
], ids=["float64", "fortran", "strided", "lists", "memoryview"])
def test_batch_vectors_in_any_layout_match_one_at_a_time(make_vectors):
    events = [make_event(f"r{n}", recorded_at=n) for n in range(5)]
    rows = np.asarray(make_vectors(5), dtype=np.float32)
    batch, single = taverin.TemporalCore(), taverin.TemporalCore()
    batch.add_events(events, make_vectors(5))
    for event, row in zip(events, rows):
        single.add_event(event, row)
    query = [1.0, -2.0, 0.5, 3.0]
    got = [(hit.event.id, hit.score) for hit in batch.search(vector=query)]
    assert got == [(hit.event.id, hit.score) for hit in single.search(vector=query)]
    assert len(got) == 5


def test_table_rows_take_their_vectors():
    pa = pytest.importorskip("pyarrow")
    table = pa.table({"id": ["x", "y"]})
    core = taverin.TemporalCore()
    core.add_events(table, np.array([[1.0, 0.0], [0.0, 1.0]]))
    assert [hit.event.id for hit in core.search(vector=[0.1, 1.0])] == ["y", "x"]


WORDS = ["apple pie", "apple tart", "pear pie", "plum jam", "apple", "cherry"]


@pytest.mark.parametrize("weight", [1.0, 0.0, 2.5])
@pytest.mark.parametrize("query", ["apple", "pie", "nothing-matches", "the"])
def test_text_and_vector_fuse_by_reciprocal_rank(weight, query):
    rng = np.random.default_rng(9)
    core = taverin.TemporalCore()
    for number, text in enumerate(WORDS * 3):
        core.add_event(make_event(f"w{number}", recorded_at=number, data={"text": text}),
                       rng.normal(size=4))
    core.configure_vector_search(vector_weight=weight)
    probe = rng.normal(size=4)
    fused = {}
    for ranking, share in ((core.search(query, limit=100), 1.0),
                           (core.search(vector=probe, limit=100), weight)):
        for rank, hit in enumerate(ranking, start=1):
            key = (hit.event.id, hit.event.recorded_at)
            fused[key] = fused.get(key, 0.0) + share / (60 + rank)
    expected = sorted(fused.items(), key=lambda item: (-item[1], -item[0][1].timestamp()))[:7]
    hits = core.search(query, vector=probe, limit=7)
    assert hit_keys(hits) == [key for key, _ in expected]
    assert [hit.score for hit in hits] == pytest.approx([score for _, score in expected])


def test_record_takes_a_vector_and_a_refused_one_moves_nothing(core):
    stamped = core.record("r", vector=[0.0, 2.0])
    with pytest.raises(ValueError, match="dimensions"):
        core.record("s", vector=[1.0])
    assert [hit.event for hit in core.search(vector=[0.0, 1.0])] == [stamped]
    assert core.now() > stamped.recorded_at
    assert [event.id for event in core.get_all_events()] == ["r"]


def test_store_without_vectors_answers_nothing(core):
    core.add_event(make_event("plain"))
    assert core.search(vector=[1.0, 2.0]) == []
    assert core.vector_dimension == 0


def test_promotion_copies_carry_vectors_and_pruning_drops_them():
    core = taverin.TemporalCore()
    core.add_event(make_event("kept"), [1.0, 0.0])
    core.add_event(make_event("guess", branch_id="plan", recorded_at=1), [0.0, 1.0])
    core.add_event(make_event("gone", branch_id="wrong", recorded_at=1), [0.6, 0.8])
    core.promote_branch("plan")
    promoted = core.search(vector=[0.0, 1.0], branch="main")
    assert [hit.event.id for hit in promoted] == ["guess", "kept"]
    assert promoted[0].score == pytest.approx(1.0)
    core.prune_branch("wrong")
    assert {hit.event.id for hit in core.search(vector=[0.6, 0.8], latest_only=False,
                                                branch=None)} == {"kept", "guess"}
    copy = core.clone()
    core.add_event(make_event("later", recorded_at=2), [0.6, 0.8])
    assert [hit.event.id for hit in copy.search(vector=[0.6, 0.8])] == ["guess", "kept"]


def test_snapshot_round_trip_keeps_vectors(store, tmp_path):
    core, _ = store
    path = tmp_path / "snap.tvr"
    taverin.TemporalPersistence(core).save(str(path), 2)
    loaded = taverin.TemporalCore()
    taverin.TemporalPersistence(loaded).load(str(path))
    query = np.random.default_rng(3).normal(size=DIM)
    for arguments in [{}, {"latest_only": False}, {"branch": "dream"}]:
        expected = [(key, hit.score) for key, hit in
                    zip(hit_keys(core.search(vector=query, limit=50, **arguments)),
                        core.search(vector=query, limit=50, **arguments))]
        got = [(key, hit.score) for key, hit in
               zip(hit_keys(loaded.search(vector=query, limit=50, **arguments)),
                   loaded.search(vector=query, limit=50, **arguments))]
        assert got == expected


def test_format_1_refuses_a_store_with_vectors(store, tmp_path):
    core, _ = store
    path = tmp_path / "old.tvr"
    with pytest.raises(RuntimeError, match="format 1 cannot keep; nothing was written.*"
                                           "format_version=2"):
        taverin.TemporalPersistence(core).save(str(path), 1)
    assert not path.exists()


def test_a_store_without_vectors_writes_format_2_as_before(tmp_path):
    core = taverin.TemporalCore()
    core.add_event(make_event("plain"))
    path = tmp_path / "plain.tvr"
    taverin.TemporalPersistence(core).save(str(path), 2)
    # Magic, version, count, one event of 'plain' and 'main', no refuted names, the checksum.
    assert path.stat().st_size == 10 + 4 + 4 + (4 + 5 + 24 + 4 + 4 + 4 + 4 + 4 + 8) + 4 + 4


def test_loading_vectors_of_another_dimension_changes_nothing(store, tmp_path):
    core, _ = store
    path = tmp_path / "snap.tvr"
    taverin.TemporalPersistence(core).save(str(path), 2)
    other = taverin.TemporalCore()
    other.add_event(make_event("mine"), [1.0, 2.0])
    with pytest.raises(ValueError, match="dimensions") as refused:
        taverin.TemporalPersistence(other).load(str(path))
    assert "attach_vectors" not in str(refused.value)
    assert str(refused.value).startswith("TemporalPersistence")
    assert [event.id for event in other.get_all_events()] == ["mine"]
    durable = taverin.open(tmp_path / "durable.tvr")
    durable.add_event(make_event("mine"), [1.0, 2.0])
    with pytest.raises(ValueError, match="dimensions"):
        taverin.TemporalPersistence(durable).load(str(path))
    durable.close()
    with taverin.open(tmp_path / "durable.tvr") as reopened:
        assert [event.id for event in reopened.get_all_events()] == ["mine"]


def every_change_with_vectors(core):
    core.add_event(make_event("a", recorded_at=1), [1.0, 0.0, 0.0])
    core.add_events([make_event("b", recorded_at=2), make_event("c", branch_id="plan",
                                                                 recorded_at=3)],
                    np.array([[0.0, 1.0, 0.0], [0.0, 0.0, 1.0]], np.float32))
    core.add_event(make_event("d", recorded_at=4))
    core.add_event(make_event("e", branch_id="wrong", recorded_at=5), [1.0, 1.0, 1.0])
    core.promote_branch("plan")
    core.prune_branch("wrong")
    core.add_event(make_event("f", recorded_at=6), [0.5, 0.5, 0.0])


def ranking(core):
    return [(hit.event.id, hit.event.branch_id, hit.score)
            for hit in core.search(vector=[1.0, 0.5, 0.25], limit=20, latest_only=False)]


@pytest.mark.parametrize("checkpoint", [False, True])
def test_durable_reopen_keeps_vectors(tmp_path, checkpoint):
    expected_store = taverin.TemporalCore()
    every_change_with_vectors(expected_store)
    with taverin.open(tmp_path / "store.tvr") as core:
        every_change_with_vectors(core)
        if checkpoint:
            core.checkpoint()
        expected = ranking(core)
    assert [(i, b) for i, b, _ in expected] == [(i, b) for i, b, _ in ranking(expected_store)]
    with taverin.open(tmp_path / "store.tvr") as reopened:
        assert ranking(reopened) == expected


def test_loading_a_snapshot_with_vectors_into_a_durable_store_is_journaled(store, tmp_path):
    core, _ = store
    snapshot = tmp_path / "snap.tvr"
    taverin.TemporalPersistence(core).save(str(snapshot), 2)
    with taverin.open(tmp_path / "durable.tvr") as durable:
        taverin.TemporalPersistence(durable).load(str(snapshot))
        expected = ranking_of(durable)
    assert expected == ranking_of(core)
    with taverin.open(tmp_path / "durable.tvr") as reopened:
        assert ranking_of(reopened) == expected


def ranking_of(core):
    query = np.linspace(-1, 1, DIM)
    return [(hit.event.id, hit.event.recorded_at, hit.score)
            for hit in core.search(vector=query, limit=40, latest_only=False)]


def test_killed_writer_keeps_acknowledged_vectors(tmp_path):
    path = tmp_path / "store.tvr"
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import datetime as dt, sys, taverin, numpy as np
        t = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
        core = taverin.open(sys.argv[1])
        core.add_events([(f"k{n}", t, t, t) for n in range(50)], np.eye(50) + 0.5)
        print("added", flush=True)
        sys.stdin.read()
        """), str(path)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "added\n"
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=30)
    with taverin.open(path) as reopened:
        query = np.zeros(50)
        query[17] = 1.0
        assert reopened.search(vector=query, limit=1)[0].event.id == "k17"


def recall_at_10(core, rows, queries, **arguments):
    unit = unit_rows(rows).astype(np.float32)
    found = 0
    for query in queries:
        truth = set(np.argsort(-(unit @ (query / np.linalg.norm(query)).astype(np.float32)),
                               kind="stable")[:10])
        hits = core.search(vector=query, limit=10, **arguments)
        assert len(hits) == 10
        found += len(truth & {int(hit.event.id) for hit in hits})
    return found / (10 * len(queries))


def mixture(rng, centres, count):
    """count vectors clustered as embeddings of text are, by topic: each one of the centres (unit
    rows) plus Gaussian noise a quarter longer than the centre, so that neighbours in a cluster
    are close but many: a walk much narrower than the index's misses some of the ten best."""
    dimension = centres.shape[1]
    noise = rng.normal(scale=1.25 * dimension ** -0.5, size=(count, dimension))
    return (centres[rng.integers(0, len(centres), size=count)] + noise).astype(np.float32)


@pytest.fixture(scope="module")
def large_store():
    """30,000 64-dimensional vectors around 300 centres in a store whose approximate index serves
    every search of more than 1,000 vectors, and 40 queries from the same mixture."""
    rng = np.random.default_rng(11)
    centres = unit_rows(rng.normal(size=(300, 64)))
    rows = mixture(rng, centres, 30_000)
    core = taverin.TemporalCore()
    core.add_events([(str(n), at(n % 1000), at(n % 1000), at(0), f"t{n % 2}")
                     for n in range(len(rows))], rows)
    core.configure_vector_search(approximate_from=1_000)
    assert core.build_vector_index() == len(rows) == core.vector_index_rows
    return core, rows, mixture(rng, centres, 40)


def recall_with_ties(core, rows, queries, **arguments):
    """recall@10 where a hit counts when it scores at least the tenth best score: versions that
    repeat an embedding tie, and any of them is a right answer."""
    unit = unit_rows(rows).astype(np.float32)
    found = 0
    for query in queries:
        scores = unit @ (query / np.linalg.norm(query)).astype(np.float32)
        tenth = np.sort(scores)[-10]
        hits = core.search(vector=query, limit=10, **arguments)
        assert len(hits) == 10
        found += sum(scores[int(hit.event.id)] >= tenth - 1e-6 for hit in hits)
    return found / (10 * len(queries))


def test_approximate_index_keeps_recall_when_versions_repeat_an_embedding():
    """1,500 facts each confirmed 20 times with the same embedding: the index files each distinct
    embedding once, so the copies cannot crowd its links."""
    rng = np.random.default_rng(3)
    centres = unit_rows(rng.normal(size=(300, 64)))
    rows = np.repeat(mixture(rng, centres, 1_500), 20, axis=0)
    core = taverin.TemporalCore()
    core.add_events([(str(n), at(n % 1000), at(n % 1000), at(0)) for n in range(len(rows))],
                    rows)
    core.configure_vector_search(approximate_from=1_000)
    assert core.build_vector_index() == len(rows) == core.vector_index_rows
    assert recall_with_ties(core, rows, mixture(rng, centres, 30)) >= 0.95


def test_approximate_index_reaches_the_recall_asked_for(large_store, tmp_path):
    core, rows, queries = large_store
    assert recall_at_10(core, rows, queries) >= 0.95
    snapshot = tmp_path / "snap.tvr"
    taverin.TemporalPersistence(core).save(str(snapshot), 2)
    loaded = taverin.TemporalCore()
    taverin.TemporalPersistence(loaded).load(str(snapshot))
    loaded.configure_vector_search(approximate_from=1_000)
    loaded.build_vector_index()
    assert recall_at_10(loaded, rows, queries) >= 0.95
    with taverin.open(tmp_path / "durable.tvr") as durable:
        taverin.TemporalPersistence(durable).load(str(snapshot))
    with taverin.open(tmp_path / "durable.tvr") as reopened:
        reopened.configure_vector_search(approximate_from=1_000)
        reopened.build_vector_index()
        assert recall_at_10(reopened, rows, queries) >= 0.95


def test_search_never_builds_the_index_and_answers_past_it_exactly():
    """Rows added since the build are scored exactly beside the walk; a prune renumbers the rows,
    so searches are exact until the next build; a clone starts without an index."""
    rng = np.random.default_rng(5)
    rows = rng.normal(size=(3_000, 16))
    core = taverin.TemporalCore()
    # Half the rows on a side branch, so a search of either branch is broad.
    core.add_events([(f"r{n}", at(0), at(0), at(0), "", {}, [], ("main", "side")[n % 2])
                     for n in range(len(rows))], rows)
    core.configure_vector_search(approximate_from=100)
    probe = rng.normal(size=16)
    assert core.search(vector=probe, limit=1)[0].event.id != "probe"
    assert core.vector_index_rows == 0
    assert core.build_vector_index() == 3_000
    core.add_event(make_event("probe", branch_id="side", recorded_at=1), probe)
    assert core.vector_index_rows == 3_000
    assert core.search(vector=probe, limit=1, branch="side")[0].event.id == "probe"
    assert core.search(vector=probe, limit=1, branch="side",
                       latest_only=False)[0].event.id == "probe"
    copy = core.clone()
    assert copy.vector_index_rows == 0
    core.prune_branch("side")
    assert core.vector_index_rows == 0
    core.add_event(make_event("after", recorded_at=2), -probe)
    assert core.search(vector=probe, limit=1)[0].event.id != "probe"
    assert core.search(vector=-probe, limit=1)[0].event.id == "after"
    assert core.build_vector_index() == 1_501
    assert core.search(vector=-probe, limit=1)[0].event.id == "after"
    assert copy.search(vector=probe, limit=1, branch="side")[0].event.id == "probe"


def test_ctrl_c_stops_a_build_part_way_and_the_next_build_goes_on():
    """A real SIGINT, sent once the child reports that its build has filed a first step: the
    build stops with KeyboardInterrupt, keeps what it filed, and the next one completes it."""
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import datetime, threading, numpy as np, taverin
        rows = np.random.default_rng(1).normal(size=(60_000, 64)).astype(np.float32)
        core = taverin.TemporalCore()
        start = datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc)
        core.add_events([(str(n), start, start, start) for n in range(len(rows))], rows)
        def report_first_step():
            while core.vector_index_rows == 0:
                pass
            print("filing", flush=True)
        threading.Thread(target=report_first_step, daemon=True).start()
        try:
            core.build_vector_index()
            print("finished", flush=True)
        except KeyboardInterrupt:
            print("stopped", core.vector_index_rows, flush=True)
        print("built", core.build_vector_index(), flush=True)
        """)], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "filing\n"
        child.send_signal(signal.SIGINT)
        stopped, covered = child.stdout.readline().split()
        assert stopped == "stopped" and 0 < int(covered) < 60_000
        assert child.stdout.readline() == "built 60000\n"
        assert child.wait(timeout=120) == 0
    finally:
        child.kill()
        child.wait()


@pytest.mark.parametrize("arguments, admitted", [
    ({"types": ["t1"]}, lambda n: n % 2 == 1),
    ({"window": taverin.TimeWindow(at(0), at(4))}, lambda n: n % 1000 <= 4),
    ({"ids": [str(n) for n in range(0, 30_000, 1000)]}, lambda n: n % 1000 == 0),
], ids=["half", "window", "ids"])
def test_filtered_search_never_shortens_a_page(large_store, arguments, admitted):
    core, rows, queries = large_store
    numbers = [n for n in range(len(rows)) if admitted(n)]
    unit = unit_rows(rows[numbers]).astype(np.float32)
    query = queries[1] / np.linalg.norm(queries[1])
    truth = {numbers[i] for i in np.argsort(-(unit @ query.astype(np.float32)))[:10]}
    hits = core.search(vector=queries[1], limit=10, **arguments)
    assert len(hits) == 10
    assert all(admitted(int(hit.event.id)) for hit in hits)
    assert len(truth & {int(hit.event.id) for hit in hits}) >= 9


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_exact_search_keeps_up_with_adds_and_prunes_and_runs_in_a_forked_child():
    """A store large enough that an exact scan runs in pieces on the worker threads: adds and a
    prune between searches are seen, and a forked child (whose copy of the threads is gone)
    searches as the parent does."""
    rng = np.random.default_rng(17)
    rows = rng.normal(size=(30_000, 128)).astype(np.float32)
    core = taverin.TemporalCore()
    core.add_events([(f"r{n}", at(0), at(0), at(0)) for n in range(len(rows))], rows)
    unit = unit_rows(rows).astype(np.float32)

    def best(query, limit=10, branch=None):
        return [hit.event.id for hit in core.search(vector=query, limit=limit, branch=branch)]

    query = rng.normal(size=128).astype(np.float32)
    truth = [f"r{n}" for n in np.argsort(-(unit @ (query / np.linalg.norm(query))))[:10]]
    assert best(query) == truth
    core.add_event(make_event("probe", branch_id="side", recorded_at=1), query)
    assert best(query, 1, "side") == ["probe"] and best(query) == truth
    core.prune_branch("side")
    assert best(query) == truth
    core.add_event(make_event("after", recorded_at=2), query)
    assert best(query) == ["after"] + truth[:9]
    read, write = os.pipe()
    child = os.fork()
    if child == 0:  # pragma: no cover - runs in the child
        try:
            os.write(write, ",".join(best(query)).encode())
        finally:
            os._exit(0)
    os.close(write)
    try:
        ready, _, _ = select.select([read], [], [], 60)
        assert ready, "the forked child's search did not answer"
        with os.fdopen(read) as pipe:
            assert pipe.read().split(",") == ["after"] + truth[:9]
    finally:
        if not ready:
            os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)


# ---------------------------------------------------------------------------------------------
# The approximate index kept with the store's files

def rankings(core, queries):
    return [hit_keys(core.search(vector=query, limit=10)) for query in queries]


@pytest.fixture(scope="module")
def walked_store():
    """8,000 versions of 4,000 uniformly random 64-dimensional vectors, each recorded twice, with
    the index built and serving every search; 24 queries, on which the walk's answer differs
    from the exact one at least once, so a ranking equal to the walk's comes from the same
    graph."""
    rng = np.random.default_rng(21)
    rows = np.repeat(rng.normal(size=(4_000, 64)), 2, axis=0).astype(np.float32)
    core = taverin.TemporalCore()
    core.add_events([(str(n), at(n), at(n), at(0)) for n in range(len(rows))], rows)
    queries = rng.normal(size=(24, 64)).astype(np.float32)
    exact = rankings(core, queries)
    core.configure_vector_search(approximate_from=100)
    assert core.build_vector_index() == len(rows)
    assert rankings(core, queries) != exact
    return core, queries


def carried_by_save(core, queries, folder, stack):
    taverin.TemporalPersistence(core).save(str(folder / "snap.tvr"), 2)
    loaded = taverin.TemporalCore()
    taverin.TemporalPersistence(loaded).load(str(folder / "snap.tvr"))
    return rankings(core, queries), loaded


def carried_by_backup(core, queries, folder, stack):
    core.backup(folder / "copy.tvr")
    return rankings(core, queries), stack.enter_context(taverin.open(folder / "copy.tvr"))


def checkpointed_durable_store(core, folder, stack):
    """A durable store holding core's versions, its own index built, then checkpointed."""
    taverin.TemporalPersistence(core).save(str(folder / "snap.tvr"), 2)
    durable = stack.enter_context(taverin.open(folder / "store.tvr"))
    taverin.TemporalPersistence(durable).load(str(folder / "snap.tvr"))
    durable.configure_vector_search(approximate_from=100)
    durable.build_vector_index()
    durable.checkpoint()
    return durable


def carried_by_checkpoint_and_reopen(core, queries, folder, stack):
    durable = checkpointed_durable_store(core, folder, stack)
    before = rankings(durable, queries)
    durable.close()
    return before, stack.enter_context(taverin.open(folder / "store.tvr"))


def carried_by_read_only_open(core, queries, folder, stack):
    durable = checkpointed_durable_store(core, folder, stack)
    before = rankings(durable, queries)
    return before, stack.enter_context(taverin.open(folder / "store.tvr", readonly=True))


@pytest.mark.parametrize("carry", [carried_by_save, carried_by_backup,
                                   carried_by_checkpoint_and_reopen, carried_by_read_only_open],
                         ids=["save-load", "backup", "checkpoint-reopen", "read-only-open"])
def test_built_index_is_kept_with_the_store(walked_store, tmp_path, carry):
    """The store that comes back covers the same rows and walks the same graph: its answers
    equal the walk's, not the exact scan's."""
    core, queries = walked_store
    with contextlib.ExitStack() as stack:
        before, carried = carry(core, queries, tmp_path, stack)
        assert carried.vector_index_rows == core.vector_index_rows == 8_000
        carried.configure_vector_search(approximate_from=100)
        assert rankings(carried, queries) == before


def test_rows_journaled_after_the_checkpoint_are_scored_beside_the_kept_index(walked_store,
                                                                              tmp_path):
    core, queries = walked_store
    probe = -queries[0]
    with contextlib.ExitStack() as stack:
        durable = checkpointed_durable_store(core, tmp_path, stack)
        durable.add_event(make_event("probe", recorded_at=1), probe)
        durable.close()
        reopened = stack.enter_context(taverin.open(tmp_path / "store.tvr"))
        assert reopened.vector_index_rows == 8_000
        reopened.configure_vector_search(approximate_from=100)
        assert reopened.search(vector=probe, limit=1)[0].event.id == "probe"


def test_index_of_other_rows_is_ignored(walked_store, tmp_path):
    """Loaded into a store that has vectors of its own, the file's rows come after them: the
    index the file keeps describes other rows, so the store ranks exactly until a build."""
    core, queries = walked_store
    taverin.TemporalPersistence(core).save(str(tmp_path / "snap.tvr"), 2)
    rng = np.random.default_rng(8)
    own = rng.normal(size=(30, 64)).astype(np.float32)
    other = taverin.TemporalCore()
    other.add_events([(f"own{n}", at(n), at(n), at(0)) for n in range(len(own))], own)
    taverin.TemporalPersistence(other).load(str(tmp_path / "snap.tvr"))
    assert other.vector_index_rows == 0
    exact = rankings(other, queries)
    other.configure_vector_search(approximate_from=100)
    assert rankings(other, queries) == exact
    assert other.search(vector=own[3], limit=1)[0].event.id == "own3"
    assert other.build_vector_index() == 8_030


FIXTURES = os.path.join(os.path.dirname(__file__), "fixtures")


def test_snapshot_from_before_the_kept_index_loads_and_is_written_again_byte_for_byte(
        tmp_path):
    """vectors-before-kept-index.tvr: 40 versions with 4-dimensional vectors, saved in format 2
    by the release before the index was kept (its index built, and not written)."""
    fixture = os.path.join(FIXTURES, "vectors-before-kept-index.tvr")
    core = taverin.TemporalCore()
    taverin.TemporalPersistence(core).load(fixture)
    assert core.vector_index_rows == 0 and core.vector_dimension == 4
    assert core.vector_of("v7") is not None
    taverin.TemporalPersistence(core).save(str(tmp_path / "again.tvr"), 2)
    with open(fixture, "rb") as old, open(tmp_path / "again.tvr", "rb") as again:
        assert again.read() == old.read()


CRC32C_TABLE = [0] * 256
for _byte in range(256):
    _crc = _byte
    for _ in range(8):
        _crc = (_crc >> 1) ^ (0x82F63B78 if _crc & 1 else 0)
    CRC32C_TABLE[_byte] = _crc


def crc32c(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc = CRC32C_TABLE[(crc ^ byte) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


def test_crc32c_matches_the_standard_check_value():
    assert crc32c(b"123456789") == 0xE3069283


@pytest.fixture(scope="module")
def kept_index_files(tmp_path_factory):
    """A small store's snapshot with its index and without (a clone has none): the bytes of both,
    where the index section starts, and the rows the index covers."""
    rng = np.random.default_rng(6)
    rows = np.repeat(rng.normal(size=(300, 16)), 3, axis=0).astype(np.float32)
    core = taverin.TemporalCore()
    core.add_events([(str(n), at(n), at(n), at(0)) for n in range(len(rows))], rows)
    core.configure_vector_search(approximate_from=100)
    core.build_vector_index()
    folder = tmp_path_factory.mktemp("kept")
    taverin.TemporalPersistence(core).save(str(folder / "with.tvr"), 2)
    taverin.TemporalPersistence(core.clone()).save(str(folder / "without.tvr"), 2)
    with_index = (folder / "with.tvr").read_bytes()
    without = (folder / "without.tvr").read_bytes()
    assert with_index[:len(without) - 4] == without[:-4]
    return with_index, len(without) - 4, len(rows), rng.normal(size=(6, 16)).astype(np.float32)


# Where the index section's fields lie: after its tag (u32) and byte count (u64), the index's
# format, dimension, links per node, rows covered, digest of those rows (u64), node count, top
# level and entry node; then each covered row's node, then node 0's label, level, count of
# links at level 0 and its first link.
SECTION_FIELDS = {"tag": 0, "byte count": 4, "format": 12, "dimension": 16,
                  "links per node": 20, "rows covered": 24, "digest": 28, "node count": 36,
                  "top level": 40, "entry node": 44, "first row's node": 48}
FIRST_NODE_FIELDS = {"node label": 0, "node level": 4, "link count": 8, "first link": 12}


def damaged(files, where, resummed):
    """The snapshot with the u32 at where set to all ones (the digest's first byte flipped), its
    checksum put right again when resummed: only the reader's own checks can catch it then."""
    content, section, rows, _ = files
    if where in SECTION_FIELDS:
        offset = section + SECTION_FIELDS[where]
    else:
        offset = section + SECTION_FIELDS["first row's node"] + 4 * rows + FIRST_NODE_FIELDS[where]
    body = bytearray(content[:-4])
    if where == "digest":
        body[offset] ^= 0xFF
    else:
        body[offset:offset + 4] = b"\xff" * 4
    trailer = crc32c(body).to_bytes(4, "little") if resummed else content[-4:]
    return bytes(body) + trailer


@pytest.mark.parametrize("where", list(SECTION_FIELDS)[2:] + list(FIRST_NODE_FIELDS))
def test_index_section_that_does_not_fit_its_rows_is_ignored(kept_index_files, tmp_path, where):
    """Summed right but not what the rows give: the store loads whole and ranks exactly, as
    without an index, until the next build."""
    path = tmp_path / "damaged.tvr"
    path.write_bytes(damaged(kept_index_files, where, resummed=True))
    core = taverin.TemporalCore()
    taverin.TemporalPersistence(core).load(str(path))
    rows, queries = kept_index_files[2], kept_index_files[3]
    assert core.vector_index_rows == 0 and len(core.get_all_events()) == rows
    exact = rankings(core, queries)
    core.configure_vector_search(approximate_from=100)
    assert rankings(core, queries) == exact
    assert core.build_vector_index() == rows


@pytest.mark.parametrize("damage, message", [
    (lambda files: damaged(files, "tag", resummed=True), "unexpected bytes after the last record"),
    (lambda files: damaged(files, "byte count", resummed=True), "truncated"),
    (lambda files: damaged(files, "first link", resummed=False), "checksum mismatch"),
    (lambda files: damaged(files, "digest", resummed=False), "checksum mismatch"),
    (lambda files: files[0][:-1], "checksum mismatch"),
    (lambda files: files[0][:files[1] + 30] + files[0][-4:], "checksum mismatch"),
    (lambda files: files[0][:files[1]] + files[0][-4:], "checksum mismatch"),
], ids=["tag", "byte count", "flipped link", "flipped digest", "last byte cut", "section cut",
        "section dropped"])
def test_damaged_index_section_refuses_the_file_and_adds_nothing(kept_index_files, tmp_path,
                                                                  damage, message):
    path = tmp_path / "damaged.tvr"
    path.write_bytes(damage(kept_index_files))
    core = taverin.TemporalCore()
    with pytest.raises(RuntimeError, match=message):
        taverin.TemporalPersistence(core).load(str(path))
    assert core.get_all_events() == []
