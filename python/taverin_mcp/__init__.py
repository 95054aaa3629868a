"""An MCP server over a durable taverin memory.

`taverin-mcp --memory PATH` (or `python -m taverin_mcp --memory PATH`) serves the checked tool
catalogue of `taverin.LLMToolAdapter` over stdio, or over streamable HTTP on 127.0.0.1 with
`--transport http --port N`. Every change is journaled by the durable store before the call is
answered, so an acknowledged call survives a crash; a second server on the same memory is refused.
The erase tool, which removes ids for good, is offered only with `--allow-erase`.

`--profile knowledge-graph` serves the nine tools of the MCP reference memory server instead
(taverin_mcp.knowledge_graph), and `taverin-mcp import-memory-jsonl PATH --memory STORE` imports
that server's memory.jsonl.
"""

from taverin_mcp.server import build_server, main

__all__ = ["build_server", "main"]
