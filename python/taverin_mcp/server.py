"""The MCP server: the checked tool catalogue and dispatcher of taverin over the official SDK's
low-level server, on a durable memory."""

import argparse
import json
import sys

import taverin
from taverin_mcp import knowledge_graph

NAME = "taverin-mcp"
HOST = "127.0.0.1"  # Never a public interface: the memory has no authentication.
DEFAULT_PORT = 8765
INSTRUCTIONS = (
    "A bitemporal memory of events: each event has a valid interval (when it held) and a "
    "transaction time (when it was recorded). Add events with add_event (projections, "
    "hypotheses on a branch other than main, with add_projection). Recall by content with search: "
    "the query's words, best match first, on the main branch (the ground truth) unless branch "
    "names another, with filters for time, type, data values and ids. Read events back by id or "
    "time with get_event, history, query_range or what_happened_during, ask why with explain, "
    "why_not or explain_with. Say that an event no longer holds with retract: reads then show "
    "nothing for it, and history keeps it. A prefix scopes the list reads and search to the ids "
    "starting with it. Every answer is a JSON envelope: {\"ok\": true, \"result\": ...} or "
    "{\"ok\": false, \"error\": message}. Lists come a page at a time (limit, offset); when "
    "more remain the envelope holds \"page\": {\"next_offset\", \"total\"}.")
# The most one answer's text may take once quoted inside its JSON-RPC message: an MCP client
# takes messages of up to a mebibyte, and the envelope of the message needs some room. The
# adapter's pages stay far below it; only a single huge item can reach it.
MAX_ANSWER_BYTES = 1_000_000


def bounded_answer(name, text):
    """text, or an error envelope when text would not fit in one message."""
    size = len(json.dumps(text, ensure_ascii=False).encode("utf-8"))
    if size <= MAX_ANSWER_BYTES:
        return text
    message = (f"{name}: the answer takes {size} bytes, more than the {MAX_ANSWER_BYTES} one "
               "message may carry; ask for less (a smaller limit or window)")
    return json.dumps({"error": message, "ok": False}, ensure_ascii=False)


def build_server(adapter):
    """A low-level MCP server whose tools are the adapter's own, schemas included."""
    try:
        import anyio.to_thread
        from mcp import types
        from mcp.server.lowlevel import Server
    except ImportError as error:
        raise SystemExit(f"{NAME}: the MCP SDK is missing ({error}); install the mcp "
                         "extra (pip install '.[mcp]' from a checkout)")

    tools = [types.Tool.model_validate(tool) for tool in adapter.get_tool_schemas(format="mcp")]

    async def list_tools(ctx, params):
        return types.ListToolsResult(tools=tools)

    async def call_tool(ctx, params):
        # Off the event loop and without the GIL, so a long call stalls no other client.
        arguments = json.dumps(params.arguments or {}, ensure_ascii=False)
        text = await anyio.to_thread.run_sync(adapter.handle_tool_call_json, params.name,
                                              arguments)
        text = bounded_answer(params.name, text)
        # The envelope's members are in key order: "error" comes first in an error envelope.
        return types.CallToolResult(content=[types.TextContent(type="text", text=text)],
                                    is_error=text.startswith('{"error"'))

    return Server(NAME, version=taverin.__version__, instructions=INSTRUCTIONS,
                  on_list_tools=list_tools, on_call_tool=call_tool)


async def serve_stdio(server):
    from mcp.server.stdio import stdio_server

    async with stdio_server() as (read_stream, write_stream):
        await server.run(read_stream, write_stream, server.create_initialization_options())


def serve_http(server, port):
    import uvicorn

    app = server.streamable_http_app(host=HOST)
    print(f"{NAME}: serving http://{HOST}:{port}/mcp", file=sys.stderr, flush=True)
    uvicorn.run(app, host=HOST, port=port, log_level="warning")


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog=NAME, description="Serve a durable taverin memory to MCP clients.")
    parser.add_argument("--memory", required=True, metavar="PATH",
                        help="the durable memory to open (created when missing)")
    parser.add_argument("--transport", choices=["stdio", "http"], default="stdio",
                        help="stdio (default), or streamable HTTP on 127.0.0.1")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT,
                        help=f"the HTTP port (default {DEFAULT_PORT})")
    parser.add_argument("--allow-erase", action="store_true",
                        help="offer the erase tool, which removes ids from the memory and its "
                             "files for good (off by default)")
    parser.add_argument("--profile", choices=["events", "knowledge-graph"], default="events",
                        help="the tools to serve: events (default), or knowledge-graph, the "
                             "tools of the reference MCP memory server")
    return parser.parse_args(argv)


def main(argv=None):
    """Runs the server until its client goes away; returns the process exit status."""
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["import-memory-jsonl"]:
        return knowledge_graph.import_main(argv[1:])
    arguments = parse_arguments(argv)
    try:
        core = taverin.open(arguments.memory)
    except Exception as error:  # the store's own message says what is wrong
        print(f"{NAME}: cannot open the memory at {arguments.memory}: {error}", file=sys.stderr)
        return 2
    try:
        if arguments.profile == "knowledge-graph":
            server = knowledge_graph.build_server(core)
        else:
            server = build_server(taverin.LLMToolAdapter(core, taverin.TemporalEngine(core),
                                                         checked=True,
                                                         allow_erase=arguments.allow_erase))
        if arguments.transport == "http":
            serve_http(server, arguments.port)
        else:
            import anyio

            anyio.run(serve_stdio, server)
    finally:
        core.close()
    return 0
