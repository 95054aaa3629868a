"""An Agents SDK agent whose conversations live in a durable taverin store, offline.

Two sessions share one file: on Monday the user tells the agent a fact; on Tuesday, in a new
session, the agent recalls it with the session's recall tool. A retracted turn is gone from the
conversation but still there as of the time before; erasing a session forgets it for good. The
model is the SDK's ScriptedModel, so the run needs no key and no network.

Run: python examples/agents_session.py [FOLDER]   (the store goes to a temporary folder unless
FOLDER is given)
"""

from __future__ import annotations

import asyncio
import os
import sys
import tempfile

from agents import Agent, Runner, set_tracing_disabled
from agents.testing import ScriptedModel, assistant_message, function_call

import taverin
from taverin.agents import TaverinSession


def texts(items: list) -> list[str]:
    """Each item's words, as the conversation shows them."""
    shown = []
    for item in items:
        content = item.get("content", "")
        shown.append(content if isinstance(content, str) else content[0]["text"])
    return shown


async def main(folder: str) -> None:
    path = os.path.join(folder, "assistant.taverin")

    with TaverinSession("monday", path) as monday:
        model = ScriptedModel([[assistant_message("Noted: the gate code is 2468.")]])
        agent = Agent(name="assistant", model=model)
        await Runner.run(agent, "Remember that the gate code is 2468.", session=monday)
        print("monday:", texts(await monday.get_items()))

    with TaverinSession("tuesday", path) as tuesday:
        model = ScriptedModel([
            [function_call("recall", {"query": "gate code"}, call_id="call-1")],
            [assistant_message("The gate code is 2468, as you told me on Monday.")],
        ])
        agent = Agent(name="assistant", model=model, tools=[tuesday.recall_tool(limit=2)])
        result = await Runner.run(agent, "What was the gate code?", session=tuesday)
        print("tuesday:", result.final_output)

        with taverin.open(path, readonly=True) as reader:
            before = reader.now()
        popped = await tuesday.pop_item()
        print("popped:", texts([popped] if popped else []))
        print("now:", len(await tuesday.get_items()), "items; before the pop:",
              len(await tuesday.get_items(as_of=before)), "items")

        hits = await tuesday.search("gate code", limit=1)
        print("search:", [(hit.session_id, round(hit.score, 3)) for hit in hits])
        with TaverinSession("monday", path) as monday:
            print("erased monday:", await monday.erase_session(), "versions")
        print("search after:", [hit.session_id for hit in await tuesday.search("2468")])


if __name__ == "__main__":
    set_tracing_disabled(True)  # traces would go to the OpenAI platform
    if len(sys.argv) > 1:
        asyncio.run(main(sys.argv[1]))
    else:
        with tempfile.TemporaryDirectory() as folder:
            asyncio.run(main(folder))
