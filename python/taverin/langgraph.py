"""A LangGraph long-term store backed by taverin: ``TaverinStore``.

Every put is a new version of the item and a delete is a retraction, so the
store answers what LangGraph asks (the current items) and also what it cannot
ask: an item as of a past time (``get_as_of``) and every version it went
through (``history``).

Layout inside the taverin store (all ids are plain strings):

- an item is the id ``"i:" + label/label/.../ + "=" + key``, each label and the
  key percent-escaped (``%``, ``/``, ``=`` and ``#`` become ``%25``, ``%2F``,
  ``%3D`` and ``%23``), so a namespace prefix is an id prefix scope and no label
  text can reach into another namespace;
- its data holds the value as JSON text under ``__value__`` and every scalar
  leaf of the value as a flattened key (``"f:" + path``, the path's keys joined
  by ``\\x1f``), which the typed ``where`` of taverin's search filters on and
  its BM25 ranks by;
- each embedded text of an item (one per indexed field) is a vector version of
  ``"v:" + item + "#" + n`` carrying the same flattened keys;
- an item with a time to live has ``"t:" + item`` holding its expiry.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import json
import logging
import math
import os
import threading
from collections.abc import Iterable, Iterator, Mapping, Sequence
from datetime import datetime, timedelta, timezone
from typing import Any, cast

from langgraph.store.base import (
    BaseStore,
    GetOp,
    IndexConfig,
    Item,
    ListNamespacesOp,
    MatchCondition,
    Op,
    PutOp,
    Result,
    SearchItem,
    SearchOp,
    TTLConfig,
    ensure_embeddings,
    get_text_at_path,
    tokenize_path,
    validate_op_namespace,
)

import taverin

__all__ = ["TaverinStore"]

_log = logging.getLogger(__name__)

_VALUE = "__value__"
_CREATED = "__created__"
_VECTORS = "__vectors__"
_FIELD = "f:"
_PATH_JOIN = "\x1f"
_ITEM = "i:"
_VECTOR = "v:"
_EXPIRY = "t:"
_ESCAPES = {"%": "%25", "/": "%2F", "=": "%3D", "#": "%23"}
_CHUNK = 256
_OPERATORS = ("$eq", "$ne", "$gt", "$gte", "$lt", "$lte")


def _utcnow() -> datetime:
    """The wall clock TTLs are measured on."""
    return datetime.now(timezone.utc)


def _escape(text: str) -> str:
    return "".join(_ESCAPES.get(ch, ch) for ch in text)


def _unescape(text: str) -> str:
    for raw, escaped in _ESCAPES.items():
        if raw != "%":
            text = text.replace(escaped, raw)
    return text.replace("%25", "%")


def _namespace_scope(labels: Sequence[str]) -> str:
    """The id prefix every item of the namespace and of those under it shares."""
    return _ITEM + "".join(_escape(label) + "/" for label in labels)


def _item_id(namespace: tuple[str, ...], key: str) -> str:
    return _namespace_scope(namespace) + "=" + _escape(key)


def _parse_item_id(item_id: str) -> tuple[tuple[str, ...], str]:
    labels, _, key = item_id[len(_ITEM) :].rpartition("=")
    namespace = tuple(_unescape(label) for label in labels.split("/")[:-1])
    return namespace, _unescape(key)


def _scalar_text(value: Any) -> str | None:
    """The text a scalar leaf is kept as (numbers as taverin reads numbers)."""
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return repr(value) if math.isfinite(value) else None
    if isinstance(value, str):
        return value
    return None


def _flatten(value: Mapping[str, Any]) -> dict[str, str]:
    """Every scalar leaf of the value under its path, walked without recursion."""
    flat: dict[str, str] = {}
    stack: list[tuple[tuple[str, ...], Any]] = [((), value)]
    while stack:
        path, node = stack.pop()
        if isinstance(node, Mapping):
            stack.extend((path + (str(k),), v) for k, v in reversed(list(node.items())))
            continue
        if isinstance(node, (list, tuple)):
            text: str | None = json.dumps(node, ensure_ascii=False, default=str)
        else:
            text = _scalar_text(node)
        if text is not None and path:
            flat[_FIELD + _PATH_JOIN.join(path)] = text
    return flat


def _where_of(filter: Mapping[str, Any] | None) -> dict[str, Any]:
    """The typed ``where`` that admits at least every item the filter admits.

    Conditions ``where`` cannot say with the interface's meaning ($ne, None,
    lists) are left to the exact check each candidate gets afterwards.
    """
    where: dict[str, Any] = {}
    stack: list[tuple[tuple[str, ...], Mapping[str, Any]]] = [((), filter or {})]
    while stack:
        path, conditions = stack.pop()
        for name, wanted in conditions.items():
            key_path = path + (str(name),)
            field = _FIELD + _PATH_JOIN.join(key_path)
            if isinstance(wanted, Mapping) and any(str(k).startswith("$") for k in wanted):
                comparisons: dict[str, str | float] = {}
                for op, operand in wanted.items():
                    if op not in _OPERATORS:
                        raise ValueError(f"Unsupported operator: {op}")
                    if op == "$ne":
                        continue
                    if op == "$eq":
                        text = _scalar_text(operand)
                        if isinstance(operand, str):
                            comparisons["$eq"] = operand
                        elif text is not None and not isinstance(operand, bool):
                            comparisons["$eq"] = float(operand)
                        continue
                    bound = _number(name, op, operand)
                    if math.isfinite(bound):
                        comparisons[op] = bound
                if comparisons:
                    where[field] = comparisons
            elif isinstance(wanted, Mapping):
                stack.append((key_path, wanted))
            elif isinstance(wanted, str):
                where[field] = wanted
            elif isinstance(wanted, (int, float)) and not isinstance(wanted, bool):
                if math.isfinite(wanted):
                    where[field] = {"$eq": float(wanted)}
    return where


def _number(name: str, op: str, operand: Any) -> float:
    """The operand of an ordering comparison, which the interface reads as a number."""
    try:
        return float(operand)
    except (TypeError, ValueError):
        raise ValueError(f"filter {op} on {name!r} needs a number, not {operand!r}") from None


def _compare(item_value: Any, wanted: Any) -> bool:
    """The interface's filter semantics for one condition (JSONB-like)."""
    if isinstance(wanted, Mapping):
        if any(str(k).startswith("$") for k in wanted):
            return all(_apply_operator(item_value, op, v) for op, v in wanted.items())
        if not isinstance(item_value, Mapping):
            return False
        return all(_compare(item_value.get(k), v) for k, v in wanted.items())
    if isinstance(wanted, (list, tuple)):
        return (
            isinstance(item_value, (list, tuple))
            and len(item_value) == len(wanted)
            and all(_compare(a, b) for a, b in zip(item_value, wanted))
        )
    return bool(item_value == wanted)


def _apply_operator(value: Any, op: str, operand: Any) -> bool:
    if op == "$eq":
        return bool(value == operand)
    if op == "$ne":
        return bool(value != operand)
    try:
        left, right = float(value), float(operand)
    except (TypeError, ValueError):
        return False
    return {
        "$gt": left > right,
        "$gte": left >= right,
        "$lt": left < right,
        "$lte": left <= right,
    }[op]


def _matches(value: Mapping[str, Any], filter: Mapping[str, Any] | None) -> bool:
    return all(_compare(value.get(k), v) for k, v in (filter or {}).items())


def _namespace_matches(condition: MatchCondition, namespace: tuple[str, ...]) -> bool:
    path = tuple(condition.path)
    if len(namespace) < len(path):
        return False
    if condition.match_type == "prefix":
        pairs = zip(namespace, path)
    elif condition.match_type == "suffix":
        pairs = zip(reversed(namespace), reversed(path))
    else:
        raise ValueError(f"Unsupported match type: {condition.match_type}")
    return all(want == "*" or have == want for have, want in pairs)


def _literal_prefix(conditions: Sequence[MatchCondition]) -> tuple[str, ...]:
    """The labels before the first wildcard of the prefix condition, if any."""
    for condition in conditions:
        if condition.match_type == "prefix":
            labels: list[str] = []
            for label in condition.path:
                if label == "*":
                    break
                labels.append(label)
            return tuple(labels)
    return ()


class TaverinStore(BaseStore):
    """A LangGraph ``BaseStore`` whose items are versions in a taverin store.

    ``TaverinStore()`` keeps everything in memory; ``TaverinStore(path)`` is
    durable (``taverin.open(path, sync)``: journal and snapshot, surviving a
    kill). With ``sync="normal"`` (the default) each batch that writes is on
    disk when it returns; ``"full"`` syncs every change, ``"off"`` leaves it
    to the system.

    A put records a new version of the item, a delete retracts it: current
    reads show only what holds now, while ``get_as_of`` and ``history`` read
    what held before. ``erase`` forgets an item or a namespace outright.

    ``search(query=...)`` ranks by BM25 over the value's text when no
    embedding index is configured, and by the cosine similarity of the
    embedded fields (the best field counts) when ``index={"dims", "embed",
    "fields"}`` is (the interface's meaning of the score); with
    ``hybrid=True``, or through ``search_hybrid``, it fuses both rankings by
    reciprocal rank and the score is the fused one. ``filter`` keeps
    the interface's operators ($eq, $ne, $gt, $gte, $lt, $lte, nested
    mappings for nested values) and compares numbers as numbers (9 < 10);
    it narrows inside taverin's search walk over the flattened value keys.

    ``ttl`` follows LangGraph's ``TTLConfig``: ``default_ttl`` (minutes),
    ``refresh_on_read``, ``omit_expired`` and ``sweep_interval_minutes``,
    which starts a background sweeper; ``sweep_ttl()`` sweeps now. A sweep
    *erases* what expired: every version leaves the store and its files.
    """

    supports_ttl: bool = True

    def __init__(
        self,
        path: str | os.PathLike[str] | None = None,
        *,
        index: IndexConfig | None = None,
        ttl: TTLConfig | None = None,
        sync: str = "normal",
        hybrid: bool = False,
    ) -> None:
        self._hybrid = hybrid
        self._core = taverin.open(path, sync) if path is not None else taverin.TemporalCore()
        self._flush_batches = path is not None and sync == "normal"
        self._core.configure_search(field_weights={k: 0.0 for k in (_VALUE, _CREATED, _VECTORS, "ttl", "expires_at")})
        self._lock = threading.RLock()
        self.index_config: IndexConfig | None = None
        self.embeddings: Any = None
        self._fields: list[tuple[str, Any]] = []
        if index:
            self.index_config = cast(IndexConfig, dict(index))
            self.embeddings = ensure_embeddings(index.get("embed"))
            self._fields = [
                (p, p if p == "$" else tokenize_path(p)) for p in (index.get("fields") or ["$"])
            ]
        self.ttl_config = ttl
        self._expiry: dict[str, tuple[float, datetime]] = {}
        self._load_expiries()
        self._sweeper: threading.Thread | None = None
        self._sweeper_stop = threading.Event()
        if ttl and ttl.get("sweep_interval_minutes"):
            self.start_ttl_sweeper()

    # -- lifetime --------------------------------------------------------

    @property
    def core(self) -> taverin.TemporalCore:
        """The taverin store holding the items (for queries the interface has no words for)."""
        return self._core

    def close(self) -> None:
        """Stop the sweeper and close a durable store's files."""
        self.stop_ttl_sweeper()
        self._core.close()

    def __enter__(self) -> TaverinStore:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # -- the interface ---------------------------------------------------

    def batch(self, ops: Iterable[Op]) -> list[Result]:
        ops = list(ops)
        queries = self._queries_to_embed(ops)
        query_vectors = {q: self.embeddings.embed_query(q) for q in queries}
        texts = self._texts_to_embed(ops)
        vectors = self.embeddings.embed_documents([t for t, _ in texts]) if texts else []
        return self._run(ops, query_vectors, texts, vectors)

    async def abatch(self, ops: Iterable[Op]) -> list[Result]:
        ops = list(ops)
        queries = self._queries_to_embed(ops)
        embedded = await asyncio.gather(*(self.embeddings.aembed_query(q) for q in queries))
        query_vectors = dict(zip(queries, embedded))
        texts = self._texts_to_embed(ops)
        vectors = await self.embeddings.aembed_documents([t for t, _ in texts]) if texts else []
        return self._run(ops, query_vectors, texts, vectors)

    # -- extras ----------------------------------------------------------

    def get_as_of(self, namespace: tuple[str, ...], key: str, as_of: datetime) -> Item | None:
        """The item as it stood at as_of (an aware datetime), or None if it did not exist then."""
        with self._lock:
            event = self._core.get(_item_id(tuple(namespace), str(key)), as_of=as_of)
            return None if event is None or event.retracted else self._item_of(event)

    def history(self, namespace: tuple[str, ...], key: str) -> list[tuple[datetime, Item | None]]:
        """Every version of the item, oldest first: when it was recorded and the item it made (None for a delete)."""
        with self._lock:
            versions = self._core.history(_item_id(tuple(namespace), str(key)))
            return [(v.recorded_at, None if v.retracted else self._item_of(v)) for v in versions]

    def search_hybrid(
        self,
        namespace_prefix: tuple[str, ...],
        query: str,
        *,
        filter: dict[str, Any] | None = None,
        limit: int = 10,
        offset: int = 0,
        refresh_ttl: bool | None = None,
    ) -> list[SearchItem]:
        """search() with the BM25 and embedding rankings fused by reciprocal rank.

        The score is 1/(60 + text rank) + 1/(60 + vector rank) over the first
        offset + limit items of each ranking (ranks from 1; a ranking that
        misses an item adds nothing). Without an index: the BM25 ranking.
        """
        op = SearchOp(tuple(namespace_prefix), filter, limit, offset, query, self._refreshes(refresh_ttl))
        validate_op_namespace(op)
        vector = self.embeddings.embed_query(query) if self.embeddings is not None else None
        with self._lock:
            return self._search(op, vector, hybrid=True)

    def erase(self, namespace: tuple[str, ...], key: str | None = None) -> int:
        """Forget the item (with no key: every item in the namespace and under it) and return how many went.

        Unlike delete, which keeps the history, every version leaves the store,
        its search indexes and (for a durable store) its files: no as-of read
        finds it again. An empty namespace without a key is refused.
        """
        namespace = tuple(namespace)
        validate_op_namespace(SearchOp(namespace))
        if key is None and not namespace:
            raise ValueError("erase needs a namespace or a key: () alone would erase every item")
        with self._lock:
            if key is None:
                scope = _namespace_scope(namespace)
                return self._erase(self._core.ids(prefix=scope, latest_only=False), scope)
            item_id = _item_id(namespace, str(key))
            return self._erase([i for i in self._core.ids(prefix=item_id, latest_only=False) if i == item_id])

    def sweep_ttl(self) -> int:
        """Erase every item whose time to live has run out and return how many went."""
        now = _utcnow()
        with self._lock:
            expired = [item_id for item_id, (_, at) in self._expiry.items() if at < now]
            return self._erase(expired)

    def _erase(self, item_ids: list[str], scope: str | None = None) -> int:
        """Erase the items with their vectors and expiries in one erasure.

        scope: the namespace prefix every item falls under, whose vectors and
        expiries then go by prefix; without it each item's own are looked up.
        """
        if not item_ids:
            return 0
        doomed = list(item_ids)
        if scope is not None:
            doomed += self._core.ids(prefix=_VECTOR + scope, latest_only=False)
            doomed += self._core.ids(prefix=_EXPIRY + scope, latest_only=False)
        else:
            for item_id in item_ids:
                doomed += self._core.ids(prefix=_VECTOR + item_id + "#", latest_only=False)
                doomed.append(_EXPIRY + item_id)
        for item_id in item_ids:
            self._expiry.pop(item_id, None)
        self._core.erase(doomed)
        return len(item_ids)

    def start_ttl_sweeper(self, sweep_interval_minutes: int | None = None) -> concurrent.futures.Future[None]:
        """Sweep every sweep_interval_minutes (5 unless configured) in a daemon thread until stopped."""
        future: concurrent.futures.Future[None] = concurrent.futures.Future()
        if self._sweeper is not None and self._sweeper.is_alive():
            future.add_done_callback(lambda f: self._sweeper_stop.set() if f.cancelled() else None)
            return future
        config = self.ttl_config or {}
        interval = float(sweep_interval_minutes or config.get("sweep_interval_minutes") or 5)
        self._sweeper_stop.clear()

        def loop() -> None:
            while not self._sweeper_stop.wait(interval * 60):
                try:
                    self.sweep_ttl()
                except Exception:  # one failed sweep must not end the sweeping
                    _log.exception("TTL sweep failed")
            if not future.cancelled():  # a cancel is what stopped it
                future.set_result(None)

        self._sweeper = threading.Thread(target=loop, daemon=True, name="taverin-ttl-sweeper")
        self._sweeper.start()
        future.add_done_callback(lambda f: self._sweeper_stop.set() if f.cancelled() else None)
        return future

    def stop_ttl_sweeper(self, timeout: float | None = None) -> bool:
        """Stop the sweeper thread; True when it is not running afterwards."""
        if self._sweeper is None or not self._sweeper.is_alive():
            return True
        self._sweeper_stop.set()
        self._sweeper.join(timeout)
        stopped = not self._sweeper.is_alive()
        if stopped:
            self._sweeper = None
        return stopped

    # -- one batch -------------------------------------------------------

    def _queries_to_embed(self, ops: list[Op]) -> list[str]:
        if self.embeddings is None:
            return []
        return sorted({op.query for op in ops if isinstance(op, SearchOp) and op.query})

    def _last_puts(self, ops: list[Op]) -> dict[tuple[tuple[str, ...], str], PutOp]:
        puts: dict[tuple[tuple[str, ...], str], PutOp] = {}
        for op in ops:
            if isinstance(op, PutOp):
                puts[(tuple(op.namespace), op.key)] = op
        return puts

    def _texts_to_embed(self, ops: list[Op]) -> list[tuple[str, tuple[tuple[str, ...], str]]]:
        """(text, item) for every text the batch's puts embed, in order."""
        if self.embeddings is None:
            return []
        texts = []
        for where, op in self._last_puts(ops).items():
            if op.value is None or op.index is False:
                continue
            paths = self._fields if op.index is None else [(p, tokenize_path(p)) for p in op.index]
            for _, field in paths:
                texts += [(text, where) for text in get_text_at_path(op.value, field)]
        return texts

    def _run(
        self,
        ops: list[Op],
        query_vectors: dict[str, list[float]],
        texts: list[tuple[str, tuple[tuple[str, ...], str]]],
        vectors: Sequence[Sequence[float]],
    ) -> list[Result]:
        """Reads see the store as it was before the batch; then the batch's puts apply (the last per item)."""
        self._check_embeddings(len(texts), vectors)
        by_item: dict[tuple[tuple[str, ...], str], list[Sequence[float]]] = {}
        for (_, where), vector in zip(texts, vectors):
            by_item.setdefault(where, []).append(vector)
        with self._lock:
            results: list[Result] = []
            for op in ops:
                if isinstance(op, GetOp):
                    results.append(self._get(op))
                elif isinstance(op, SearchOp):
                    results.append(self._search(op, query_vectors.get(op.query or "")))
                elif isinstance(op, ListNamespacesOp):
                    results.append(self._list_namespaces(op))
                elif isinstance(op, PutOp):
                    results.append(None)
                else:
                    raise ValueError(f"Unknown operation type: {type(op)}")
            puts = self._last_puts(ops)
            for where, op in puts.items():
                self._put(op, by_item.get(where, []))
            if self._flush_batches and puts:
                self._core.flush()
            return results

    def _check_embeddings(self, count: int, vectors: Sequence[Sequence[float]]) -> None:
        """Refuse what the embedder returned before anything is written."""
        if len(vectors) != count:
            raise ValueError(f"the embeddings returned {len(vectors)} vectors for {count} texts")
        dims = (self.index_config or {}).get("dims")
        for vector in vectors:
            if len(vector) != dims:
                raise ValueError(f"an embedding has {len(vector)} dimensions, the index {dims}")

    # -- writes ----------------------------------------------------------

    def _put(self, op: PutOp, vectors: list[Sequence[float]]) -> None:
        item_id = _item_id(tuple(op.namespace), op.key)
        current = self._core.get(item_id)
        live = current is not None and not current.retracted
        old_vectors = int(current.data.get(_VECTORS, "0")) if live and current else 0
        if op.value is None:
            if live:
                self._core.retract(item_id)
            self._retract_vectors(item_id, 0, old_vectors)
            self._set_expiry(item_id, None)
            return
        usable = [v for v in vectors if any(x != 0 for x in v)]
        flat = _flatten(op.value)
        data = {_VALUE: json.dumps(op.value, ensure_ascii=False, default=str), _VECTORS: str(len(usable))}
        if live and current is not None:
            data[_CREATED] = current.data.get(_CREATED) or current.recorded_at.isoformat()
        self._core.record(item_id, data={**data, **flat})
        for n, vector in enumerate(usable):
            self._core.record(f"{_VECTOR}{item_id}#{n}", data=flat, vector=vector)
        self._retract_vectors(item_id, len(usable), old_vectors)
        self._set_expiry(item_id, op.ttl)

    def _retract_vectors(self, item_id: str, first: int, end: int) -> None:
        for n in range(first, end):
            self._core.retract(f"{_VECTOR}{item_id}#{n}")

    def _set_expiry(self, item_id: str, minutes: float | None) -> None:
        if minutes is None:
            if self._expiry.pop(item_id, None) is not None:
                self._core.retract(_EXPIRY + item_id)
            return
        at = _utcnow() + timedelta(minutes=minutes)
        self._core.record(_EXPIRY + item_id, data={"ttl": repr(float(minutes)), "expires_at": at.isoformat()})
        self._expiry[item_id] = (float(minutes), at)

    def _refresh(self, item_ids: Iterable[str]) -> None:
        for item_id in item_ids:
            if item_id in self._expiry:
                self._set_expiry(item_id, self._expiry[item_id][0])

    def _load_expiries(self) -> None:
        for expiry_id in self._core.ids(prefix=_EXPIRY):
            event = self._core.get(expiry_id)
            if event is not None:
                at = datetime.fromisoformat(event.data["expires_at"])
                self._expiry[expiry_id[len(_EXPIRY) :]] = (float(event.data["ttl"]), at)

    # -- reads -----------------------------------------------------------

    def _expired(self, item_id: str) -> bool:
        if not (self.ttl_config or {}).get("omit_expired"):
            return False
        entry = self._expiry.get(item_id)
        return entry is not None and entry[1] < _utcnow()

    def _item_of(self, event: taverin.TemporalEvent) -> Item:
        namespace, key = _parse_item_id(event.id)
        created = event.data.get(_CREATED)
        return Item(
            value=json.loads(event.data[_VALUE]),
            key=key,
            namespace=namespace,
            created_at=datetime.fromisoformat(created) if created else event.recorded_at,
            updated_at=event.recorded_at,
        )

    @staticmethod
    def _scored(item: Item, score: float | None) -> SearchItem:
        return SearchItem(
            namespace=item.namespace,
            key=item.key,
            value=item.value,
            created_at=item.created_at,
            updated_at=item.updated_at,
            score=score,
        )

    def _get(self, op: GetOp) -> Item | None:
        item_id = _item_id(tuple(op.namespace), op.key)
        event = self._core.get(item_id)
        if event is None or event.retracted or self._expired(item_id):
            return None
        if op.refresh_ttl:
            self._refresh([item_id])
        return self._item_of(event)

    def _hits(self, op: SearchOp, scope: str, **search: Any) -> Iterator[tuple[float, Item]]:
        """Matching items of the scope in the search's order, the interface's filter checked exactly."""
        where = _where_of(op.filter)
        offset = 0
        while True:
            hits = self._core.search(
                prefix=scope, where=where or None, limit=_CHUNK, offset=offset, **search
            )
            for hit in hits:
                event = hit.event
                if self._expired(event.id):
                    continue
                item = self._item_of(event)
                if _matches(item.value, op.filter):
                    yield hit.score, item
            if len(hits) < _CHUNK:
                return
            offset += _CHUNK

    def _native_page(self, op: SearchOp, **search: Any) -> list[SearchItem] | None:
        """The page straight from taverin's search when nothing is left to check after it."""
        if op.filter or (self.ttl_config or {}).get("omit_expired"):
            return None
        hits = self._core.search(
            prefix=_namespace_scope(op.namespace_prefix), limit=op.limit, offset=op.offset, **search
        )
        return [self._scored(self._item_of(h.event), float(h.score) if search else None) for h in hits]

    def _refreshes(self, refresh_ttl: bool | None) -> bool:
        if refresh_ttl is not None:
            return refresh_ttl
        return (self.ttl_config or {}).get("refresh_on_read", True)

    def _search(self, op: SearchOp, query_vector: list[float] | None, hybrid: bool = False) -> list[SearchItem]:
        page = self._page(op, query_vector, hybrid or self._hybrid)
        if op.refresh_ttl:
            self._refresh(_item_id(i.namespace, i.key) for i in page)
        return page

    def _page(self, op: SearchOp, query_vector: list[float] | None, hybrid: bool) -> list[SearchItem]:
        if op.query and query_vector is not None:
            ranked = self._fused(op, query_vector) if hybrid else self._vector_search(op, query_vector)
            return ranked[op.offset :]
        search = {"query": op.query} if op.query else {}
        native = self._native_page(op, **search)
        if native is not None:
            return native
        return self._checked(op, **search)[op.offset :]

    def _checked(self, op: SearchOp, **search: Any) -> list[SearchItem]:
        """The first offset + limit items the filter admits, scored by BM25 when there is a query."""
        found = []
        for score, item in self._hits(op, _namespace_scope(op.namespace_prefix), **search):
            found.append(self._scored(item, float(score) if search else None))
            if len(found) == op.offset + op.limit:
                break
        return found

    def _fused(self, op: SearchOp, query_vector: Sequence[float]) -> list[SearchItem]:
        """The first offset + limit items by reciprocal rank fusion of the text and vector rankings."""
        text = self._checked(op, query=op.query)
        by_vector = [i for i in self._vector_search(op, query_vector) if i.score is not None]
        fused: dict[tuple[tuple[str, ...], str], tuple[float, SearchItem]] = {}
        for ranking in (text, by_vector):
            for rank, item in enumerate(ranking, start=1):
                key = (item.namespace, item.key)
                fused[key] = (fused.get(key, (0.0, item))[0] + 1.0 / (60 + rank), item)
        ordered = sorted(fused.values(), key=lambda pair: -pair[0])[: op.offset + op.limit]
        return [self._scored(item, score) for score, item in ordered]

    def _vector_search(self, op: SearchOp, query_vector: Sequence[float]) -> list[SearchItem]:
        """Items by their best field's cosine similarity; items without a vector follow, unscored."""
        wanted = op.offset + op.limit
        found: list[SearchItem] = []
        seen: set[str] = set()
        if self._core.vector_dimension and any(x != 0 for x in query_vector):
            where = _where_of(op.filter)
            scope = _VECTOR + _namespace_scope(op.namespace_prefix)
            offset = 0
            while len(found) < wanted:
                hits = self._core.search(
                    vector=query_vector, prefix=scope, where=where or None, limit=_CHUNK, offset=offset
                )
                for hit in hits:
                    item_id = hit.event.id[len(_VECTOR) :].rpartition("#")[0]
                    if item_id in seen:
                        continue
                    seen.add(item_id)
                    event = self._core.get(item_id)
                    if event is None or event.retracted or self._expired(item_id):
                        continue
                    item = self._item_of(event)
                    if _matches(item.value, op.filter):
                        found.append(self._scored(item, float(hit.score)))
                        if len(found) == wanted:
                            break
                if len(hits) < _CHUNK:
                    break
                offset += _CHUNK
        if len(found) < wanted:
            for _, item in self._hits(op, _namespace_scope(op.namespace_prefix)):
                if _item_id(item.namespace, item.key) in seen:
                    continue
                found.append(self._scored(item, None))
                if len(found) == wanted:
                    break
        return found

    def _list_namespaces(self, op: ListNamespacesOp) -> list[tuple[str, ...]]:
        conditions = tuple(op.match_conditions or ())
        scope = _namespace_scope(_literal_prefix(conditions))
        namespaces = set()
        for item_id in self._core.ids(prefix=scope):
            if self._expired(item_id):
                continue
            namespace, _ = _parse_item_id(item_id)
            if all(_namespace_matches(c, namespace) for c in conditions):
                namespaces.add(namespace[: op.max_depth] if op.max_depth is not None else namespace)
        return sorted(namespaces)[op.offset : op.offset + op.limit]
