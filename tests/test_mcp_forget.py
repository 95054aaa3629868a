"""Forgetting through the MCP server, driven by the real MCP client over stdio: retract is offered
and survives a restart; erase only when the server is started with --allow-erase."""

import anyio
import pytest
from mcp import ClientSession
from mcp.client.stdio import stdio_client

import taverin
from test_mcp_server import envelope, event_args, server_parameters

pytestmark = pytest.mark.skipif(not hasattr(taverin, "open"),
                                reason="this build has no durable store (taverin.open)")


async def serve(memory, calls, flags=()):
    """The tools a server on memory lists, and the envelope of each call, in one session."""
    async with stdio_client(server_parameters(memory, *flags)) as (read, write):
        async with ClientSession(read, write) as session:
            await session.initialize()
            tools = {tool.name: tool for tool in (await session.list_tools()).tools}
            answers = [envelope(await session.call_tool(name, args)) for name, args in calls]
    return tools, answers


def test_the_server_retracts_durably_and_offers_no_erase_by_default(tmp_path):
    memory = tmp_path / "memory"
    tools, [_, _, retracted, erase, got] = anyio.run(serve, memory, [
        ("add_event", event_args(1)), ("add_event", event_args(2)), ("retract", {"id": "e1"}),
        ("erase", {"ids": ["e2"]}), ("get_event", {"id": "e1"})])
    assert "retract" in tools and "erase" not in tools
    hints = tools["retract"].annotations
    assert not (hints.read_only_hint or hints.destructive_hint or hints.idempotent_hint)
    assert retracted["ok"] and retracted["result"]["retracted"] is True
    assert erase["ok"] is False
    assert erase["error"] == "unknown tool: erase; available tools: " + ", ".join(tools)
    assert got == {"ok": True, "result": None}

    _, [history, kept] = anyio.run(serve, memory, [("history", {"id": "e1"}),
                                                   ("get_event", {"id": "e2"})])
    assert [event.get("retracted", False) for event in history["result"]] == [False, True]
    assert history["result"][1] == retracted["result"]
    assert kept["result"]["id"] == "e2"


def test_with_allow_erase_the_server_erases_for_good(tmp_path):
    memory = tmp_path / "memory"
    adds = [("add_event", event_args(number)) for number in (1, 2, 10)]
    tools, answers = anyio.run(serve, memory, [
        *adds, ("erase", {"prefix": "e1"}), ("get_all_events", {})], ("--allow-erase",))
    assert list(tools)[-1] == "erase" and tools["erase"].annotations.destructive_hint
    assert answers[3] == {"ok": True, "result": {"status": "erased", "versions": 2}}
    assert [event["id"] for event in answers[4]["result"]] == ["e2"]

    tools, [listed, erase] = anyio.run(serve, memory, [("get_all_events", {}),
                                                       ("erase", {"ids": ["e2"]})])
    assert "erase" not in tools and erase["ok"] is False
    assert [event["id"] for event in listed["result"]] == ["e2"]
