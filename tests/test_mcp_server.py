"""The MCP server end to end: the real MCP client over stdio, a server in a subprocess on a durable
memory, killed with SIGKILL and started again."""

import datetime as dt
import json
import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import anyio
import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client
from mcp.client.streamable_http import streamable_http_client

import taverin

pytestmark = pytest.mark.skipif(not hasattr(taverin, "open"),
                                reason="this build has no durable store (taverin.open)")

EVENTS = 12


def server_environment():
    """The test's own import path, so the server runs the module under test."""
    return {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}


def server_parameters(memory, *extra):
    return StdioServerParameters(command=sys.executable,
                                 args=["-m", "taverin_mcp", "--memory", str(memory), *extra],
                                 env=server_environment())


def child_pids():
    pids = set()
    for children in Path(f"/proc/{os.getpid()}/task").glob("*/children"):
        pids.update(int(pid) for pid in children.read_text().split())
    return pids


def server_pid(memory, before):
    """The server process this test started for memory."""
    for pid in child_pids() - before:
        cmdline = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
        if str(memory).encode() in cmdline:
            return pid
    raise AssertionError("server process not found")


def envelope(result):
    """The answer, which travels once: as the text content only."""
    assert [content.type for content in result.content] == ["text"]
    assert result.structured_content is None
    answer = json.loads(result.content[0].text)
    assert result.is_error is not answer["ok"]
    return answer


def event_args(number):
    return {"id": f"e{number}", "valid_from": f"2025-06-02T09:{number:02d}:00Z",
            "valid_to": f"2025-06-02T09:{number:02d}:30Z", "type": "step",
            "data": {"n": str(number)}}


async def add_until_killed(memory):
    """Adds events one by one through a live server, then SIGKILLs it; returns the acknowledged ids
    and the tool names it listed."""
    acknowledged = []
    before = child_pids()
    killed = False
    try:
        async with stdio_client(server_parameters(memory)) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                names = [tool.name for tool in (await session.list_tools()).tools]
                for number in range(EVENTS):
                    answer = envelope(await session.call_tool("add_event", event_args(number)))
                    assert answer == {"ok": True, "result": {"status": "added"}}
                    acknowledged.append(f"e{number}")
                second = subprocess.run(
                    [sys.executable, "-m", "taverin_mcp", "--memory", str(memory)],
                    stdin=subprocess.DEVNULL, capture_output=True, text=True,
                    env=server_environment(), timeout=60)
                os.kill(server_pid(memory, before), signal.SIGKILL)
                killed = True
                await anyio.sleep(0.2)
    except BaseException:  # only the transport noticing its dead server is expected here
        if not killed:
            raise
    return acknowledged, names, second


async def read_back(memory):
    async with stdio_client(server_parameters(memory)) as (read, write):
        async with ClientSession(read, write) as session:
            await session.initialize()
            events = envelope(await session.call_tool("get_all_events", {}))["result"]
            window = envelope(await session.call_tool(
                "query_range", {"start": "2025-06-02T09:00:00Z", "end": "2025-06-02T09:05:00Z",
                                "latest_only": True, "limit": 3}))["result"]
            misspelt = envelope(await session.call_tool("add_event", {
                **event_args(99), "branch": "plan"}))
    return events, window, misspelt


def test_acknowledged_events_survive_sigkill_and_a_second_server_is_refused(tmp_path):
    memory = tmp_path / "memory"
    acknowledged, names, second = anyio.run(add_until_killed, memory)
    core = taverin.TemporalCore()
    assert names == [t["name"] for t in taverin.LLMToolAdapter(
        core, taverin.TemporalEngine(core), checked=True).get_tool_schemas()]
    assert acknowledged == [f"e{number}" for number in range(EVENTS)]
    assert second.returncode == 2
    assert second.stderr.startswith(f"taverin-mcp: cannot open the memory at {memory}: ")

    events, window, misspelt = anyio.run(read_back, memory)
    assert [event["id"] for event in events] == acknowledged
    assert [event["data"] for event in events] == [{"n": str(n)} for n in range(EVENTS)]
    assert [event["id"] for event in window] == ["e0", "e1", "e2"]
    assert misspelt["ok"] is False and 'unknown argument "branch"' in misspelt["error"]


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


async def over_http(url):
    async with streamable_http_client(url) as streams:
        async with ClientSession(streams[0], streams[1]) as session:
            await session.initialize()
            tools = (await session.list_tools()).tools
            added = envelope(await session.call_tool("add_event", event_args(1)))
            history = envelope(await session.call_tool("history", {"id": "e1"}))
    return tools, added, history


class HttpServer:
    """A server over streamable HTTP on a memory, for the length of a with block."""

    def __init__(self, memory):
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}/mcp"
        self.process = subprocess.Popen(
            [sys.executable, "-m", "taverin_mcp", "--memory", str(memory),
             "--transport", "http", "--port", str(self.port)],
            stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
            env=server_environment())

    def __enter__(self):
        assert self.process.stderr.readline() == f"taverin-mcp: serving {self.url}\n"
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with socket.socket() as probe:
                if probe.connect_ex(("127.0.0.1", self.port)) == 0:
                    break
            time.sleep(0.05)
        return self

    def __exit__(self, *exc):
        self.process.send_signal(signal.SIGINT)
        self.process.wait(timeout=30)


def test_streamable_http_on_localhost(tmp_path):
    with HttpServer(tmp_path / "memory") as server:
        tools, added, history = anyio.run(over_http, server.url)
    assert len(tools) == 25 and tools[0].input_schema["additionalProperties"] is False
    assert added["ok"] and [event["id"] for event in history["result"]] == ["e1"]
    hints = {tool.name: tool.annotations for tool in tools}
    assert all(hints[name].read_only_hint for name in
               ["get_event", "history", "query_range", "explain", "get_all_events", "list_tools"])
    assert not any(hints[name].read_only_hint for name in
                   ["add_event", "add_projection", "promote_branch", "refute_branch",
                    "prune_branch"])
    assert [name for name, hint in hints.items() if hint.destructive_hint] == ["prune_branch"]
    assert hints["refute_branch"].idempotent_hint and not hints["add_event"].idempotent_hint


LARGE = 100_000
BIG_DATA = 300_000  # the first five events hold this much text: a hundred would not fit


def large_memory(path):
    """LARGE events in a chain of causes, each caused by the one before; a projection branch
    holding them all once more, refuted."""
    moment = dt.datetime(2025, 1, 1, tzinfo=dt.timezone.utc)

    def rows(branch):
        for n in range(LARGE):
            data = {"n": str(n), "text": "x" * BIG_DATA} if n < 5 else {"n": str(n)}
            yield (f"e{n}", moment, moment, moment, "step", data, [f"e{n - 1}"] if n else [],
                   branch)

    with taverin.open(path) as memory:
        memory.add_events(rows("main"))
        memory.add_events(rows("plan"))
        memory.refute_branch("plan")


LIST_CALLS = [
    ("get_all_events", {}), ("query_range", {"start": 0, "end": "2100-01-01T00:00:00Z"}),
    ("what_happened_during", {"start": 0, "end": "2100-01-01T00:00:00Z"}),
    ("get_ancestors", {"id": f"e{LARGE - 1}"}), ("get_descendants", {"id": "e0"}),
    ("get_causes", {"id": "e7"}), ("get_effects", {"id": "e7"}),
    ("find_related", {"id": "e0", "relation": "equals"}),
    ("get_projections", {"branch": "plan"}), ("get_refuted_branches", {}), ("search", {}),
    ("history", {"id": "e3"}), ("why_not", {"id": "e3"}),
    ("explain", {"id": f"e{LARGE - 1}"}),
    ("explain_with", {"target_id": "m", "mutation": {
        "id": "m", "valid_from": "2025-01-02T00:00:00Z", "valid_to": "2025-01-02T00:00:00Z",
        "causal_links": [f"e{LARGE - 1}"]}}),
]


async def every_list_call(url):
    answers = {}
    with anyio.fail_after(600):
        async with streamable_http_client(url) as streams:
            async with ClientSession(streams[0], streams[1]) as session:
                await session.initialize()
                for tool, args in LIST_CALLS:
                    answers[tool] = envelope(await session.call_tool(tool, args))
    return answers


def test_every_list_tool_answers_a_page_over_http_however_large_the_memory(tmp_path):
    large_memory(tmp_path / "memory")
    with HttpServer(tmp_path / "memory") as server:
        answers = anyio.run(every_list_call, server.url)
    for tool, answer in answers.items():
        assert answer["ok"], (tool, answer)
        items = answer["result"]["causes"] if tool.startswith("explain") else answer["result"]
        assert len(items) <= 100, tool
        if "page" in answer:
            assert answer["page"]["next_offset"] == len(items) < answer["page"]["total"], tool
    assert 0 < len(answers["get_all_events"]["result"]) < 5  # the big events end the page early
    assert answers["get_all_events"]["page"]["total"] == 2 * LARGE
    assert 0 < len(answers["search"]["result"]) < 5  # so does the default search
    assert answers["search"]["page"]["total"] == LARGE  # the ground truth only
    assert answers["get_ancestors"]["page"]["total"] == LARGE - 1
    assert answers["explain"]["page"]["total"] == LARGE - 1
