"""A pytest plugin that runs the OpenAI Agents SDK's own session tests against TaverinSession.

Loaded with -p agents_sdk_plugin into a pytest run in the SDK's source tree (test_agents_sdk.py
does that), it puts TaverinSession in place of the SQLiteSession the tests import, once pytest is
configured and before it collects them: SQLiteSession(session_id, db_path) becomes
TaverinSession(session_id, db_path), ":memory:" a store held in memory. The class keeps the name
SQLiteSession, so the messages the tests match ("SQLiteSession is closed") name it as they
expect. Importing this file swaps nothing.

LEFT_OUT lists the cases that test SQLite itself rather than the Session behaviour, with why, by
file and test (a parametrized case with its parameters); they are deselected, and a name there
that matches no case fails the run.
"""

from __future__ import annotations

import os
from typing import Any

import agents
import agents.memory
import pytest

from taverin.agents import TaverinSession


class SQLiteSession(TaverinSession):
    """TaverinSession under the SDK's SQLiteSession signature (the table names mean nothing)."""

    def __init__(self, session_id: str, db_path: str | os.PathLike[str] = ":memory:",
                 sessions_table: str = "agent_sessions", messages_table: str = "agent_messages",
                 session_settings: Any = None) -> None:
        path = None if os.fspath(db_path) == ":memory:" else db_path
        super().__init__(session_id, path, session_settings=session_settings)


_CONNECTIONS = "SQLite's per-thread connections and their cleanup"
_RAW_ROWS = ("writes malformed or non-item rows straight into SQLite's messages table, which a "
             "store written only through the session never holds")
_SQLITE_ERRORS = "makes SQLite fail (a dropped table, a failing connection) and checks its locks"
_NEGATIVE_LIMIT = ("reads SQLite's negative limit as unlimited, its historical reading; the "
                   "Session protocol, and TaverinSession, give no items for it")
LEFT_OUT = {
    "test_session.py::test_sqlite_session_close_closes_worker_thread_connections": _CONNECTIONS,
    "test_session.py::test_sqlite_session_reaps_connections_from_exited_worker_threads":
        _CONNECTIONS,
    "test_session.py::test_sqlite_session_closes_retired_connections_before_the_next_allocation":
        _CONNECTIONS,
    "test_session.py::test_sqlite_session_keeps_connections_of_live_worker_threads": _CONNECTIONS,
    "test_session.py::test_sqlite_session_pop_item_skips_corrupt_most_recent": _RAW_ROWS,
    "test_session.py::test_sqlite_session_pop_item_returns_none_after_dropping_only_corrupt_rows":
        _RAW_ROWS,
    "test_session.py::test_sqlite_session_pop_item_preserves_falsey_non_null_rows": _RAW_ROWS,
    "test_session.py::test_sqlite_session_pop_item_skips_middle_null_row": _RAW_ROWS,
    "test_session.py::test_sqlite_session_get_items_limit_skips_corrupt_newest_rows": _RAW_ROWS,
    "test_session.py::test_sqlite_session_get_items_session_settings_limit_skips_corrupt_rows":
        _RAW_ROWS,
    "test_session.py::test_sqlite_session_file_lock_is_shared_across_instances":
        "counts SQLiteSession's class-level file locks (sharing one store is tested in "
        "test_agents_session.py)",
    "test_session.py::test_sqlite_session_failed_add_items_releases_write_lock": _SQLITE_ERRORS,
    "test_session.py::test_sqlite_session_late_serialization_failure_rolls_back":
        "reads SQLite's shared connection and its private compaction snapshot",
    "test_session.py::test_sqlite_session_failed_clear_session_rolls_back": _SQLITE_ERRORS,
    "test_session.py::test_sqlite_session_failed_pop_item_releases_write_lock": _SQLITE_ERRORS,
    "test_session.py::test_sqlite_session_rollback_failure_evicts_connection": _SQLITE_ERRORS,
    "test_session.py::test_sqlite_session_close_retries_quarantined_connection": _SQLITE_ERRORS,
    "test_session.py::test_sqlite_session_post_commit_cancellation_propagates_after_known_outcome":
        "pauses a SQLite connection's commit",
    "test_openai_responses_compaction_session.py::TestOpenAIResponsesCompactionSession::"
    "test_rollback_does_not_revive_items_expired_during_compaction":
        "an EncryptedSession's expiry over SQLite, with the cryptography package's clock patched",
    "test_openai_responses_compaction_session.py::TestOpenAIResponsesCompactionSession::"
    "test_automatic_compaction_rollback_budget[True]":
        "SQLite's own atomic rewrite of the history's end (its private compaction snapshot); "
        "the case without it ([False]) runs",
    "test_openai_responses_compaction_session.py::TestOpenAIResponsesCompactionSession::"
    "test_settled_pop_failure_invalidates_response_chain": _SQLITE_ERRORS,
    "test_openai_responses_compaction_session.py::TestOpenAIResponsesCompactionSession::"
    "test_settled_clear_failure_invalidates_response_chain": _SQLITE_ERRORS,
    "test_openai_responses_compaction_session.py::TestOpenAIResponsesCompactionSession::"
    "test_compaction_preserves_unlimited_read[override]": _NEGATIVE_LIMIT,
    "test_openai_responses_compaction_session.py::TestOpenAIResponsesCompactionSession::"
    "test_compaction_preserves_unlimited_read[negative]": _NEGATIVE_LIMIT,
    "test_openai_responses_compaction_session.py::TestOpenAIResponsesCompactionSession::"
    "test_run_compaction_restores_sqlite_history_after_partial_clear":
        "makes SQLite's clear fail halfway through its connection",
}


def pytest_configure(config: pytest.Config) -> None:
    """Swap the class in before the tests are collected (and so before they import it)."""
    agents.SQLiteSession = SQLiteSession  # type: ignore[misc]
    agents.memory.SQLiteSession = SQLiteSession  # type: ignore[misc]


def _names(item: pytest.Item) -> set[str]:
    """The keys LEFT_OUT may name the item by: its file and test, with or without parameters."""
    path = os.path.basename(item.path)
    test = item.nodeid.split("::", 1)[1]
    return {f"{path}::{test}", f"{path}::{test.split('[', 1)[0]}"}


def pytest_collection_modifyitems(config: pytest.Config, items: list[pytest.Item]) -> None:
    left_out = [item for item in items if _names(item) & LEFT_OUT.keys()]
    unmatched = LEFT_OUT.keys() - set().union(*map(_names, left_out))
    if unmatched:
        raise pytest.UsageError(f"left-out cases the suite no longer has: {sorted(unmatched)}")
    config.hook.pytest_deselected(items=left_out)
    items[:] = [item for item in items if not _names(item) & LEFT_OUT.keys()]
