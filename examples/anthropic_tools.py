"""A tool-use loop through the Anthropic SDK, offline: a scripted model behind a mock transport.

The real `anthropic` client sends the memory's tools (`input_schema`) to the Messages API; the
scripted model stands in for the server, records what it was sent, and answers with `tool_use`
blocks and then with text. Run it with `python examples/anthropic_tools.py`.
"""

import json

import anthropic
import httpx2

import taverin

# What the scripted model does, turn by turn: three tool calls, then an answer.
SCRIPT = [
    ("add_event", {"id": "door_open", "valid_from": "2025-06-02T09:00:00Z",
                   "valid_to": "2025-06-02T09:00:30Z", "type": "perception",
                   "data": {"door": "front"}, "confidence": 0.9}),
    ("add_event", {"id": "walk_in", "valid_from": "2025-06-02T09:00:30Z",
                   "valid_to": "2025-06-02T09:01:00Z", "type": "action",
                   "causal_links": ["door_open"]}),
    ("explain", {"id": "walk_in"}),
]


class ScriptedModel:
    """Answers each request with the next scripted tool use, then names the causes it was shown."""

    def __init__(self):
        self.requests = []

    def __call__(self, request: httpx2.Request) -> httpx2.Response:
        body = json.loads(request.content)
        self.requests.append(body)
        turn = len(self.requests) - 1
        if turn < len(SCRIPT):
            name, arguments = SCRIPT[turn]
            block = {"type": "tool_use", "id": f"toolu_{turn}", "name": name, "input": arguments}
            return httpx2.Response(200, json=message([block], "tool_use"))
        result = body["messages"][-1]["content"][0]
        causes = json.loads(result["content"])["result"]["causes"]
        text = "walk_in happened because of: " + ", ".join(cause["id"] for cause in causes)
        return httpx2.Response(200, json=message([{"type": "text", "text": text}], "end_turn"))


def message(content, stop_reason):
    return {"id": "msg_scripted", "type": "message", "role": "assistant", "model": "scripted",
            "content": content, "stop_reason": stop_reason, "stop_sequence": None,
            "usage": {"input_tokens": 1, "output_tokens": 1}}


def tool_loop(adapter, client, question):
    messages = [{"role": "user", "content": question}]
    tools = adapter.get_tool_schemas(format="anthropic")
    while True:
        reply = client.messages.create(model="scripted", max_tokens=1024, messages=messages,
                                       tools=tools)
        content = [block.model_dump(exclude_none=True) for block in reply.content]
        messages.append({"role": "assistant", "content": content})
        if reply.stop_reason != "tool_use":
            return "".join(block.text for block in reply.content if block.type == "text")
        results = []
        for block in reply.content:
            if block.type != "tool_use":
                continue
            envelope = adapter.handle_tool_call(block.name, block.input)
            results.append({"type": "tool_result", "tool_use_id": block.id,
                            "content": json.dumps(envelope, allow_nan=False),
                            "is_error": not envelope["ok"]})
        messages.append({"role": "user", "content": results})


def main():
    core = taverin.TemporalCore()
    adapter = taverin.LLMToolAdapter(core, taverin.TemporalEngine(core), checked=True)
    model = ScriptedModel()
    client = anthropic.Anthropic(api_key="offline", base_url="http://scripted.invalid",
                                 http_client=httpx2.Client(transport=httpx2.MockTransport(model)))
    answer = tool_loop(adapter, client, "Why did someone walk in?")
    assert model.requests[0]["tools"] == adapter.get_tool_schemas(format="anthropic")
    print(f"messages: {answer} ({len(core.get_all_events())} events stored)")


if __name__ == "__main__":
    main()
