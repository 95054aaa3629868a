"""TaverinStore beyond LangGraph's own suite: durability, versions, erasure by TTL, namespace
labels holding the id separators, and typed filters."""

import datetime as dt
import os

import pytest

pytest.importorskip("langgraph.store.base")

from langchain_core.embeddings import Embeddings  # noqa: E402
from langgraph.store.memory import InMemoryStore  # noqa: E402

import taverin.langgraph  # noqa: E402
from taverin.langgraph import TaverinStore  # noqa: E402


class CountingEmbeddings(Embeddings):
    """A deterministic embedding: letter counts of the text (a-z)."""

    def embed_documents(self, texts):
        return [self.embed_query(t) for t in texts]

    def embed_query(self, text):
        return [float(text.lower().count(chr(c))) + 0.01 for c in range(ord("a"), ord("z") + 1)]


INDEX = {"dims": 26, "embed": CountingEmbeddings(), "fields": ["text"]}


def files_hold(folder, marker):
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            if marker.encode() in f.read():
                return True
    return False


def test_durable_store_reopens_items_versions_vectors_and_expiries(tmp_path):
    path = str(tmp_path / "memories.tav")
    with TaverinStore(path, index=INDEX, ttl={"default_ttl": 60}) as store:
        store.put(("user", "1"), "a", {"text": "apples"})
        store.put(("user", "1"), "a", {"text": "bananas"})
        store.put(("user", "2"), "b", {"text": "cherries"})
        store.delete(("user", "2"), "b")
    with TaverinStore(path, index=INDEX, ttl={"default_ttl": 60}) as store:
        item = store.get(("user", "1"), "a")
        assert item.value == {"text": "bananas"}
        assert item.created_at < item.updated_at
        assert store.get(("user", "2"), "b") is None
        assert [v.value if v else None for _, v in store.history(("user", "2"), "b")] == [
            {"text": "cherries"}, None]
        assert store.list_namespaces() == [("user", "1")]
        assert [r.key for r in store.search(("user",), query="bananas")] == ["a"]
        assert "i:user/1/=a" in store._expiry


def test_a_delete_is_a_retraction_earlier_times_still_see(monkeypatch):
    store = TaverinStore()
    store.put(("docs",), "k", {"v": 1})
    first = store.get(("docs",), "k")
    store.put(("docs",), "k", {"v": 2})
    second = store.get(("docs",), "k")
    store.delete(("docs",), "k")

    assert store.get(("docs",), "k") is None
    assert store.search(("docs",)) == []
    assert store.get_as_of(("docs",), "k", first.updated_at).value == {"v": 1}
    assert store.get_as_of(("docs",), "k", second.updated_at).value == {"v": 2}
    assert store.get_as_of(("docs",), "k", first.updated_at - dt.timedelta(seconds=1)) is None
    versions = store.history(("docs",), "k")
    assert [item.value if item else None for _, item in versions] == [{"v": 1}, {"v": 2}, None]
    assert second.created_at == first.created_at < second.updated_at
    store.put(("docs",), "k", {"v": 3})
    assert store.get(("docs",), "k").created_at > second.updated_at


def test_the_sweep_erases_what_expired_and_reads_refresh(monkeypatch, tmp_path):
    now = dt.datetime(2030, 1, 1, tzinfo=dt.timezone.utc)
    clock = {"now": now}
    monkeypatch.setattr(taverin.langgraph, "_utcnow", lambda: clock["now"])
    path = str(tmp_path / "ttl.tav")
    store = TaverinStore(path, index=INDEX, ttl={"default_ttl": 10, "refresh_on_read": True})
    store.put(("s",), "read", {"text": "kept by reading"})
    store.put(("s",), "idle", {"text": "zebra secret"})
    store.put(("s",), "forever", {"text": "no ttl"}, ttl=None)
    clock["now"] = now + dt.timedelta(minutes=9)
    assert store.get(("s",), "read") is not None
    clock["now"] = now + dt.timedelta(minutes=11)
    assert store.sweep_ttl() == 1
    assert store.get(("s",), "idle") is None
    assert store.history(("s",), "idle") == []
    assert store.core.get_all_events(prefix="v:i:s/=idle#") == []
    assert {i.key for i in store.search(("s",))} == {"read", "forever"}
    store.close()
    assert not files_hold(tmp_path, "zebra secret")
    clock["now"] = now + dt.timedelta(minutes=30)
    store = TaverinStore(path, index=INDEX, ttl={"default_ttl": 10})
    assert store.sweep_ttl() == 1
    assert [i.key for i in store.search(("s",))] == ["forever"]
    store.close()


def test_expired_items_are_omitted_before_a_sweep_when_asked(monkeypatch):
    now = dt.datetime(2030, 1, 1, tzinfo=dt.timezone.utc)
    clock = {"now": now}
    monkeypatch.setattr(taverin.langgraph, "_utcnow", lambda: clock["now"])
    store = TaverinStore(ttl={"default_ttl": 1, "omit_expired": True})
    store.put(("s",), "k", {"v": 1})
    clock["now"] = now + dt.timedelta(minutes=2)
    assert store.get(("s",), "k") is None
    assert store.search(("s",)) == [] and store.list_namespaces() == []


SEPARATOR_NAMESPACES = [
    ("a/b",), ("a", "b"), ("a=b",), ("a", "=b"), ("%2F",), ("/",), ("a#1",), ("a%",), ("a", "b", "c"),
]


def test_labels_holding_the_separators_stay_apart():
    store = TaverinStore()
    for i, ns in enumerate(SEPARATOR_NAMESPACES):
        store.put(ns, f"k=/{i}#%", {"i": i})
    assert sorted(store.list_namespaces()) == sorted(SEPARATOR_NAMESPACES)
    for i, ns in enumerate(SEPARATOR_NAMESPACES):
        assert store.get(ns, f"k=/{i}#%").value == {"i": i}
        found = {i.namespace for i in store.search(ns)}
        assert ns in found and all(f[: len(ns)] == ns for f in found)
    assert sorted(i.namespace for i in store.search(("a",))) == [("a", "=b"), ("a", "b"), ("a", "b", "c")]
    assert store.list_namespaces(prefix=("a", "b")) == [("a", "b"), ("a", "b", "c")]


FILTER_ITEMS = {
    "nine": {"n": 9, "tag": "x", "meta": {"level": 2}},
    "ten": {"n": 10, "tag": "y", "meta": {"level": 3}},
    "ten-float": {"n": 10.0, "tag": "x"},
    "ten-text": {"n": "10", "tag": "x"},
    "words": {"n": "many", "tag": ["x", "y"]},
    "none": {"tag": None},
}


@pytest.mark.parametrize("filter, expected", [
    ({"n": {"$lt": 10}}, {"nine"}),
    ({"n": {"$gt": 9}}, {"ten", "ten-float", "ten-text"}),
    ({"n": {"$gte": 9, "$lte": 9}}, {"nine"}),
    ({"n": 10}, {"ten", "ten-float"}),
    ({"n": "10"}, {"ten-text"}),
    ({"n": {"$eq": 9}}, {"nine"}),
    ({"n": {"$ne": 9}}, {"ten", "ten-float", "ten-text", "words", "none"}),
    ({"tag": "x", "n": {"$gt": 9.5}}, {"ten-float", "ten-text"}),
    ({"meta": {"level": 3}}, {"ten"}),
    ({"meta": {"level": {"$lt": 3}}}, {"nine"}),
    ({"tag": ["x", "y"]}, {"words"}),
    ({"tag": None}, {"none"}),
    ({"missing": {"$gt": 0}}, set()),
])
def test_filters_compare_typed_as_the_interface_does(filter, expected):
    """LangGraph's in-memory store agrees where it answers; it raises on comparing a text
    such as "many" with a number, which here simply does not match."""
    ours, theirs = TaverinStore(), InMemoryStore()
    for store in (ours, theirs):
        for key, value in FILTER_ITEMS.items():
            store.put(("f",), key, value)
    assert {i.key for i in ours.search(("f",), filter=filter, limit=100)} == expected
    try:
        answer = {i.key for i in theirs.search(("f",), filter=filter, limit=100)}
    except (TypeError, ValueError):
        return
    assert answer == expected


@pytest.mark.parametrize("filter, message", [
    ({"n": {"$regex": "1"}}, r"Unsupported operator: \$regex"),
    ({"n": {"$gt": "many"}}, r"filter \$gt on 'n' needs a number, not 'many'"),
])
def test_a_bad_filter_is_refused_and_changes_nothing(filter, message):
    store = TaverinStore()
    store.put(("f",), "k", {"n": 1})
    with pytest.raises(ValueError, match=message):
        store.search(("f",), filter=filter)
    assert store.get(("f",), "k").value == {"n": 1}


def test_text_search_ranks_by_bm25_without_an_index():
    store = TaverinStore()
    store.put(("m",), "cats", {"text": "cats purr and cats sleep"})
    store.put(("m",), "dogs", {"text": "dogs bark"})
    store.put(("m",), "both", {"text": "cats and dogs"})
    hits = store.search(("m",), query="cats")
    assert [h.key for h in hits] == ["cats", "both"] and hits[0].score > hits[1].score > 0
    assert store.search(("m",), query="giraffe") == []
    assert [h.key for h in store.search_hybrid(("m",), "cats")] == ["cats", "both"]


@pytest.mark.parametrize("through", ["search_hybrid", "hybrid=True"])
def test_hybrid_search_fuses_bm25_and_vector_ranks(through):
    store = TaverinStore(index=INDEX, hybrid=through == "hybrid=True")
    for key, text in [("cats", "cats purr"), ("dogs", "dogs bark"), ("zzz", "zzzz")]:
        store.put(("m",), key, {"text": text, "kind": "pet" if key != "zzz" else "noise"})
    search = store.search_hybrid if through == "search_hybrid" else (
        lambda ns, q, **kw: store.search(ns, query=q, **kw))
    fused = search(("m",), "cats purr")
    assert fused[0].key == "cats" and fused[0].score == pytest.approx(2 / 61)
    assert {h.key for h in fused} == {"cats", "dogs", "zzz"}
    assert [h.key for h in search(("m",), "cats purr", filter={"kind": "noise"})] == ["zzz"]
    assert [h.key for h in search(("m",), "cats purr", limit=1, offset=1)] == [fused[1].key]


KILLED_WRITER = """
import sys
from taverin.langgraph import TaverinStore
store = TaverinStore(sys.argv[1])
store.put(("user",), "kept", {"text": "written before the kill"})
store.put(("user",), "kept", {"text": "second version"})
print("stored", flush=True)
sys.stdin.read()
"""


def test_a_killed_writer_loses_no_returned_put(tmp_path):
    import signal
    import subprocess
    import sys

    path = str(tmp_path / "killed.tav")
    writer = subprocess.Popen([sys.executable, "-c", KILLED_WRITER, path], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert writer.stdout.readline() == "stored\n"
    finally:
        writer.send_signal(signal.SIGKILL)
        writer.wait(timeout=60)
    with TaverinStore(path) as store:
        assert store.get(("user",), "kept").value == {"text": "second version"}
        assert len(store.history(("user",), "kept")) == 2


def test_an_embedding_of_the_wrong_size_is_refused_and_changes_nothing():
    store = TaverinStore(index={"dims": 3, "embed": lambda texts: [[1.0, 2.0] for _ in texts]})
    with pytest.raises(ValueError, match="2 dimensions, the index 3"):
        store.put(("e",), "k", {"text": "anything"})
    assert store.get(("e",), "k") is None and store.core.ids(prefix="i:") == []


@pytest.mark.filterwarnings("error::pytest.PytestUnhandledThreadExceptionWarning")
def test_the_sweeper_thread_sweeps_every_interval_until_stopped(monkeypatch):
    import threading

    swept = threading.Event()
    monkeypatch.setattr(TaverinStore, "sweep_ttl", lambda self: swept.set() or 0)
    store = TaverinStore(ttl={"default_ttl": 1, "sweep_interval_minutes": 0.0001})
    assert swept.wait(timeout=60)
    assert store.stop_ttl_sweeper(timeout=60)
    cancelled = TaverinStore()
    assert cancelled.start_ttl_sweeper(0.0001).cancel()
    assert cancelled.stop_ttl_sweeper(timeout=60)


def test_erase_forgets_an_item_or_a_namespace_and_spares_ids_it_prefixes(tmp_path):
    with TaverinStore(str(tmp_path / "erase.tav"), index=INDEX, ttl={"default_ttl": 60}) as store:
        store.put(("ns",), "a", {"text": "secret alpha"})
        first = store.get(("ns",), "a")
        store.put(("ns",), "a", {"text": "secret beta"})
        store.put(("ns",), "ab", {"text": "kept gamma"})
        store.put(("ns", "sub"), "c", {"text": "secret delta"})
        store.put(("nsx",), "d", {"text": "kept epsilon"})

        assert store.erase(("ns",), "a") == 1
        assert store.erase(("ns",), "a") == 0
        assert store.get(("ns",), "a") is None and store.history(("ns",), "a") == []
        assert store.get_as_of(("ns",), "a", first.updated_at) is None
        assert store.get(("ns",), "ab").value == {"text": "kept gamma"}
        assert store.core.get("t:i:ns/=ab") is not None
        assert store.core.vector_of("v:i:ns/=ab#0") is not None

        assert store.erase(("ns", "sub")) == 1
        assert sorted(store.list_namespaces()) == [("ns",), ("nsx",)]
        assert [i.key for i in store.search(("ns",), query="kept gamma")] == ["ab"]
        with pytest.raises(ValueError, match="every item"):
            store.erase(())
        assert store.get(("nsx",), "d") is not None
    assert not files_hold(tmp_path, "secret")
    assert files_hold(tmp_path, "kept gamma")
