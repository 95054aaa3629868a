"""An OpenAI Agents SDK session kept in a taverin store (pip install taverin[agents]).

TaverinSession implements the SDK's Session protocol, so `Runner.run(agent, text,
session=TaverinSession("user-42", "memory.taverin"))` reads the conversation from the store and
writes each turn back. Every item is one event, id `session/<session id, percent-escaped>/<seq>`
(seq twelve digits, counting up within the session and never reused): a session is the id prefix
`session/<escaped id>/`, so many sessions share one file, each its own scope. An item's JSON text
is kept under the data key "item", its session id under "session" and its words (message text,
tool arguments and outputs) under "text", the only key search ranks.

Nothing is overwritten: pop_item and clear_session retract, so the store's history keeps what
they removed and get_items(as_of=...) shows the session as it stood at a past time;
erase_session forgets a session for good. search ranks the items of every session (or one) by
BM25 over their text, and recall_tool gives an agent that search as a function tool.
"""

from __future__ import annotations

import asyncio
import json
import os
import threading
import urllib.parse
from array import array
from collections.abc import Callable, Iterator, Mapping
from contextlib import contextmanager
from dataclasses import dataclass
from datetime import datetime, timezone
from operator import attrgetter
from typing import Any, TypeVar

from agents import FunctionTool, function_tool
from agents.items import TResponseInputItem
from agents.memory.session import SessionABC, await_session_mutation
from agents.memory.session_settings import (
    SessionSettings,
    coerce_session_settings,
    resolve_session_limit,
)

import taverin

__all__ = ["SESSIONS_PREFIX", "SessionHit", "TaverinSession", "session_prefix"]

SESSIONS_PREFIX = "session/"
ITEM_KEY = "item"
TEXT_KEY = "text"
SESSION_KEY = "session"
SEQ_DIGITS = 12
# The keys whose string values are what an item says (a message's content and its parts' text,
# a tool call's arguments and output, a reasoning summary, a refusal); ids, roles and types are not.
TEXT_KEYS = frozenset({"content", "text", "output", "arguments", "summary", "refusal"})

# Every valid time an item can have: a read of a whole session is one walk of its scope.
ALL_TIME = taverin.TimeWindow(datetime(1, 1, 1, tzinfo=timezone.utc),
                              datetime(9999, 12, 31, tzinfo=timezone.utc))

_T = TypeVar("_T")


def session_prefix(session_id: str) -> str:
    """The id prefix that scopes session_id's items: no other session's prefix starts with it."""
    if not isinstance(session_id, str):
        raise TypeError(f"session_id must be a str, not {type(session_id).__name__}")
    return f"{SESSIONS_PREFIX}{urllib.parse.quote(session_id, safe='')}/"


def _text_of(item: Any) -> str:
    """The words of an item: each string held under a text key, in document order."""
    parts: list[str] = []
    stack: list[tuple[bool, Any]] = [(False, item)]
    while stack:
        is_text, value = stack.pop()
        if isinstance(value, str):
            if is_text:
                parts.append(value)
        elif isinstance(value, dict):
            stack.extend((key in TEXT_KEYS, child) for key, child in reversed(value.items()))
        elif isinstance(value, list):
            stack.extend((is_text, child) for child in reversed(value))
    # A lone surrogate survives in the item's JSON (escaped) but cannot be indexed.
    return "\n".join(parts).encode("utf-8", "replace").decode("utf-8")


def _item_data(session_id: str, item: TResponseInputItem) -> dict[str, str]:
    return {ITEM_KEY: json.dumps(item, separators=(",", ":")), SESSION_KEY: session_id,
            TEXT_KEY: _text_of(item)}


def _item_of(event: taverin.TemporalEvent) -> Any:
    """The item an event holds; None for a None added, which is kept but never read back."""
    return json.loads(event.data[ITEM_KEY])


def _retraction(item_id: str, stamp: datetime) -> taverin.TemporalEvent:
    event = taverin.TemporalEvent()
    event.id = item_id
    event.valid_from = event.valid_to = event.recorded_at = stamp
    event.retracted = True
    return event


@dataclass
class _Scope:
    """What the sessions of one id prefix hold now: live lists the seqs of the items not popped,
    cleared or erased, ascending; next_seq is past every seq the prefix ever held."""

    live: array[int]
    next_seq: int


class _SharedStore:
    """One open store and the scopes of the sessions over it. Every session of the store reads
    and writes under lock, so a scope always agrees with the store."""

    def __init__(self, store: taverin.TemporalCore, key: str | None) -> None:
        self.store = store
        self.key = key
        self.lock = threading.RLock()
        self.users = 0
        self.scopes: dict[str, _Scope] = {}
        store.configure_search(field_weights={ITEM_KEY: 0, SESSION_KEY: 0})

    def scope(self, prefix: str) -> _Scope:
        """The scope of prefix, read from the store the first time; call under lock."""
        scope = self.scopes.get(prefix)
        if scope is None:
            every = self.store.ids(prefix, latest_only=False)
            live = array("q", (int(item_id[len(prefix):]) for item_id in self.store.ids(prefix)))
            scope = _Scope(live, int(every[-1][len(prefix):]) + 1 if every else 0)
            self.scopes[prefix] = scope
        return scope


# The durable stores sessions hold open in this process, by real path: a store has one writer,
# so every session over a file shares its store.
_open_stores: dict[str, _SharedStore] = {}
_open_stores_lock = threading.Lock()


def _acquire_store(path: str | os.PathLike[str] | None) -> _SharedStore:
    if path is None:
        shared = _SharedStore(taverin.TemporalCore(), None)
        shared.users = 1
        return shared
    key = os.path.realpath(os.fspath(path))
    with _open_stores_lock:
        found = _open_stores.get(key)
        shared = found if found is not None else _SharedStore(taverin.open(key), key)
        _open_stores[key] = shared
        shared.users += 1
        return shared


def _release_store(shared: _SharedStore) -> None:
    with _open_stores_lock:
        shared.users -= 1
        if shared.users > 0:
            return
        if shared.key is not None:
            del _open_stores[shared.key]
        with shared.lock:
            shared.store.close()


@dataclass(frozen=True)
class SessionHit:
    """One item search found: the session it belongs to, the item, its BM25 score and when it
    was added."""

    session_id: str
    item: TResponseInputItem
    score: float
    recorded_at: datetime

    def summary(self, max_chars: int) -> dict[str, str]:
        """The hit as a tool shows it: session, role (or item type), time and text, the text cut
        to max_chars characters."""
        text = _text_of(self.item)
        if len(text) > max_chars:
            text = text[:max_chars] + "…"
        item: Mapping[str, Any] = self.item if isinstance(self.item, Mapping) else {}
        return {"session_id": self.session_id, "role": str(item.get("role", item.get("type"))),
                "recorded_at": self.recorded_at.isoformat(), "text": text}


class TaverinSession(SessionABC):
    """A conversation history in a taverin store, as the Agents SDK's Session protocol reads it.

    TaverinSession(session_id) keeps its store in memory, for this object alone;
    TaverinSession(session_id, path) keeps it in the durable store at path (taverin.open: every
    change is on disk before the call returns, and survives a killed process). Sessions over one
    path in a process share one open store, closed when the last of them closes; any number of
    session ids live in one file. session_settings (a SessionSettings or a dict of its fields)
    gives get_items its default limit, which a Runner learns even through a wrapping session
    (OpenAIResponsesCompactionSession), as it does from the SDK's own sessions.

    Safe to use from several threads and event loops at once. Durable stores are written from a
    worker thread, so the event loop runs on while a change reaches the disk; a change, once
    started, finishes even when its caller is cancelled.
    """

    session_id: str
    session_settings: SessionSettings | None

    def __init__(self, session_id: str, path: str | os.PathLike[str] | None = None, *,
                 session_settings: SessionSettings | dict[str, Any] | None = None) -> None:
        self._prefix = session_prefix(session_id)
        self.session_id = session_id
        self.session_settings = (coerce_session_settings(session_settings)
                                 if session_settings is not None else SessionSettings())
        self._closed = False
        self._shared = _acquire_store(path)

    async def get_items(self, limit: int | None = None, *,
                        as_of: datetime | None = None) -> list[TResponseInputItem]:
        """The session's items in the order they were added: the latest limit of them (None:
        session_settings' limit, and with none there, all; zero or less: none).

        as_of: the items the session held at that time (an aware datetime), popped and cleared
        ones included if they were still there then.
        """
        resolved = resolve_session_limit(limit, self.session_settings)
        window = self._take_history_window()
        if window is not None:  # a wrapper's Runner learns the limit this read applied
            window.limit = resolved
        return await self._read(lambda: self._read_items(resolved, as_of))

    _windowed_get_items = get_items

    async def add_items(self, items: list[TResponseInputItem]) -> None:
        """Append items to the session, all or none: an item json cannot encode raises (TypeError,
        or ValueError for one that holds itself) and adds nothing."""
        data = [_item_data(self.session_id, item) for item in items]
        if not data:
            self._check_open()
            return
        await self._run(lambda: self._append(data))

    async def pop_item(self) -> TResponseInputItem | None:
        """Retract the most recent item and return it; None when the session is empty."""
        return await self._run(self._pop)

    async def clear_session(self) -> None:
        """Retract every item of the session, at one time; the store's history keeps them."""
        await self._run(self._clear)

    async def erase_session(self) -> int:
        """Forget every item the session ever held, popped and cleared ones included, from every
        file of the store, and return how many versions went (items and their retractions)."""
        return await self._run(self._erase)

    async def search(self, query: str, *, limit: int = 10, session_id: str | None = None,
                     as_of: datetime | None = None) -> list[SessionHit]:
        """The items whose text best matches query, by BM25, best first (at most limit).

        session_id: search that session only; None: every session in this store. as_of: search
        the items the sessions held at that time. A query without a searchable word finds none.
        """
        prefix = SESSIONS_PREFIX if session_id is None else session_prefix(session_id)
        return await self._read(lambda: self._search(query, prefix, limit, as_of, None))

    def recall_tool(self, *, limit: int = 5, include_this_session: bool = False,
                    name: str = "recall", max_chars: int = 1000) -> FunctionTool:
        """A function tool that lets an agent search the earlier conversations of this store.

        The tool takes a query and answers with a JSON list of up to limit hits, best first,
        each {"session_id", "role", "recorded_at", "text"}, the text cut to max_chars
        characters. It searches every other session of the store, and this one too with
        include_this_session (whose latest turns, the question among them, the agent already
        sees).
        """
        if limit < 1 or max_chars < 1:
            raise ValueError(f"recall_tool: limit and max_chars must be at least 1, not "
                             f"{limit} and {max_chars}")

        where = None if include_this_session else {SESSION_KEY: {"$ne": self.session_id}}

        async def recall(query: str) -> str:
            """Search earlier conversations for what was said about something.

            Args:
                query: the words to look for.
            """
            hits = await self._read(
                lambda: self._search(query, SESSIONS_PREFIX, limit, None, where))
            return json.dumps([hit.summary(max_chars) for hit in hits], ensure_ascii=False)

        return function_tool(
            recall, name_override=name,
            description_override="Search earlier conversations for what was said about "
                                 "something: the best matching messages and tool results, best "
                                 "first, with their session and time.")

    def close(self) -> None:
        """Release the store (closed when no other session of this process holds it); later
        calls raise RuntimeError. Closing twice does nothing."""
        with self._shared.lock:
            if self._closed:
                return
            self._closed = True
        _release_store(self._shared)

    def __enter__(self) -> TaverinSession:
        return self

    def __exit__(self, *args: object) -> None:
        self.close()

    def __repr__(self) -> str:
        where = self._shared.key or "memory"
        return f"TaverinSession({self.session_id!r}, {where!r})"

    async def _run(self, work: Callable[[], _T]) -> _T:
        """Run a change: on a durable store in a worker thread, as it waits for the disk."""
        if self._shared.key is None:
            return work()
        return await await_session_mutation(asyncio.to_thread(work))

    async def _read(self, work: Callable[[], _T]) -> _T:
        """Run a read, which never waits for the disk: at once when no change holds the store,
        else in a worker thread, so the event loop never waits for another thread's write."""
        if not self._shared.lock.acquire(blocking=False):
            return await asyncio.to_thread(work)
        try:
            return work()
        finally:
            self._shared.lock.release()

    def _check_open(self) -> None:
        if self._closed:
            raise RuntimeError(f"{type(self).__name__} is closed")

    @contextmanager
    def _open_scope(self) -> Iterator[tuple[taverin.TemporalCore, _Scope]]:
        with self._shared.lock:
            self._check_open()
            yield self._shared.store, self._shared.scope(self._prefix)

    def _item_id(self, seq: int) -> str:
        return f"{self._prefix}{seq:0{SEQ_DIGITS}d}"

    def _read_items(self, limit: int | None, as_of: datetime | None) -> list[TResponseInputItem]:
        with self._open_scope() as (store, scope):
            if limit is not None and limit <= 0:
                return []
            if as_of is None and limit is not None:
                return self._latest_items(store, scope, limit)
            events = store.query_range(ALL_TIME, as_of, None, True, prefix=self._prefix)
        events.sort(key=attrgetter("id"))
        items = [item for item in map(_item_of, events) if item is not None]
        return items if limit is None else items[-limit:]

    def _latest_items(self, store: taverin.TemporalCore, scope: _Scope,
                      limit: int) -> list[TResponseInputItem]:
        """The latest limit items now, read newest first from the scope, one get each."""
        items: list[TResponseInputItem] = []
        for seq in reversed(scope.live):
            if len(items) == limit:
                break
            event = store.get(self._item_id(seq))
            assert event is not None
            item = _item_of(event)
            if item is not None:
                items.append(item)
        items.reverse()
        return items

    def _append(self, data: list[dict[str, str]]) -> None:
        with self._open_scope() as (store, scope):
            stamp = store.now()
            first = scope.next_seq
            store.add_events([(self._item_id(first + n), stamp, stamp, stamp, "", values)
                              for n, values in enumerate(data)])
            scope.next_seq = first + len(data)
            scope.live.extend(range(first, scope.next_seq))

    def _pop(self) -> TResponseInputItem | None:
        with self._open_scope() as (store, scope):
            while scope.live:
                item_id = self._item_id(scope.live[-1])
                event = store.get(item_id)
                assert event is not None
                store.retract(item_id)
                scope.live.pop()
                item = _item_of(event)
                if item is not None:
                    return item
            return None

    def _clear(self) -> None:
        with self._open_scope() as (store, scope):
            if scope.live:
                stamp = store.now()
                store.add_events([_retraction(self._item_id(seq), stamp) for seq in scope.live])
                del scope.live[:]

    def _erase(self) -> int:
        with self._open_scope() as (store, scope):
            erased = store.erase(prefix=self._prefix)
            del scope.live[:]
            return erased

    def _search(self, query: str, prefix: str, limit: int, as_of: datetime | None,
                where: dict[str, Any] | None) -> list[SessionHit]:
        if not isinstance(query, str):
            raise TypeError(f"query must be a str, not {type(query).__name__}")
        with self._shared.lock:
            self._check_open()
            hits = self._shared.store.search(query, limit=limit, as_of=as_of, prefix=prefix,
                                             where=where)
        return [SessionHit(hit.event.data[SESSION_KEY], _item_of(hit.event), hit.score,
                           hit.event.recorded_at) for hit in hits]
