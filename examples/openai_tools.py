"""A tool-use loop through the OpenAI SDK, offline: a scripted model behind a mock transport.

The real `openai` client sends the memory's tools in strict mode, once through Chat Completions and
once through the Responses API; the scripted model stands in for the server, records what it was
sent, and answers with tool calls and then with text. Run it with `python examples/openai_tools.py`.
"""

import json

import httpx2
import openai

import taverin

# What the scripted model does, turn by turn: two tool calls, then an answer. Strict mode sends
# every argument, null for the ones not meant.
SCRIPT = [
    ("add_event", {"id": "door_open", "valid_from": "2025-06-02T09:00:00Z",
                   "valid_to": "2025-06-02T09:00:30Z", "recorded_at": None, "type": "perception",
                   "data": [{"key": "door", "value": "front"}], "causal_links": None,
                   "branch_id": None, "confidence": 0.9}),
    ("query_range", {"start": "2025-06-02T09:00:00Z", "end": "2025-06-02T10:00:00Z",
                     "as_of": None, "branch": None, "latest_only": None, "limit": 10,
                     "offset": None}),
]


class ScriptedModel:
    """Answers each request with the next scripted tool call, then with the ids it was shown."""

    def __init__(self, api):
        self.api = api
        self.requests = []

    def __call__(self, request: httpx2.Request) -> httpx2.Response:
        body = json.loads(request.content)
        self.requests.append(body)
        turn = len(self.requests) - 1
        if turn < len(SCRIPT):
            name, arguments = SCRIPT[turn]
            return httpx2.Response(200, json=self.tool_call(turn, name, json.dumps(arguments)))
        return httpx2.Response(200, json=self.answer(self.last_tool_output(body)))

    def tool_call(self, turn, name, arguments):
        call_id = f"call_{turn}"
        if self.api == "chat":
            message = {"role": "assistant", "content": None, "tool_calls": [
                {"id": call_id, "type": "function",
                 "function": {"name": name, "arguments": arguments}}]}
            return chat_completion(message, "tool_calls")
        return response([{"type": "function_call", "id": f"fc_{turn}", "call_id": call_id,
                          "name": name, "arguments": arguments, "status": "completed"}])

    def last_tool_output(self, body):
        if self.api == "chat":
            return json.loads(body["messages"][-1]["content"])
        return json.loads(body["input"][-1]["output"])

    def answer(self, envelope):
        ids = sorted({event["id"] for event in envelope["result"]})
        text = "Between 09:00 and 10:00: " + ", ".join(ids)
        if self.api == "chat":
            return chat_completion({"role": "assistant", "content": text}, "stop")
        return response([{"type": "message", "id": "msg_1", "role": "assistant",
                          "status": "completed",
                          "content": [{"type": "output_text", "text": text, "annotations": []}]}])


def chat_completion(message, finish_reason):
    return {"id": "chatcmpl-scripted", "object": "chat.completion", "created": 0,
            "model": "scripted", "choices": [
                {"index": 0, "message": message, "finish_reason": finish_reason}]}


def response(output):
    return {"id": "resp_scripted", "object": "response", "created_at": 0, "model": "scripted",
            "status": "completed", "output": output, "parallel_tool_calls": True,
            "tool_choice": "auto", "tools": []}


def client_for(model):
    return openai.OpenAI(api_key="offline", base_url="http://scripted.invalid/v1",
                         http_client=httpx2.Client(transport=httpx2.MockTransport(model)))


def chat_loop(adapter, client, question):
    messages = [{"role": "user", "content": question}]
    tools = adapter.get_tool_schemas(format="openai_chat", strict=True)
    while True:
        reply = client.chat.completions.create(model="scripted", messages=messages, tools=tools)
        message = reply.choices[0].message
        messages.append(message.model_dump(exclude_none=True))
        if not message.tool_calls:
            return message.content
        for call in message.tool_calls:
            envelope = adapter.handle_tool_call(call.function.name,
                                                json.loads(call.function.arguments))
            messages.append({"role": "tool", "tool_call_id": call.id,
                             "content": json.dumps(envelope, allow_nan=False)})


def responses_loop(adapter, client, question):
    items = [{"role": "user", "content": question}]
    tools = adapter.get_tool_schemas(format="openai_responses", strict=True)
    while True:
        reply = client.responses.create(model="scripted", input=items, tools=tools)
        calls = [item for item in reply.output if item.type == "function_call"]
        if not calls:
            return reply.output_text
        for call in calls:
            items.append(call.model_dump(exclude_none=True))
            envelope = adapter.handle_tool_call(call.name, json.loads(call.arguments))
            items.append({"type": "function_call_output", "call_id": call.call_id,
                          "output": json.dumps(envelope, allow_nan=False)})


def main():
    for api, loop in [("chat", chat_loop), ("responses", responses_loop)]:
        core = taverin.TemporalCore()
        adapter = taverin.LLMToolAdapter(core, taverin.TemporalEngine(core), checked=True)
        model = ScriptedModel(api)
        answer = loop(adapter, client_for(model), "What happened this morning?")
        format = "openai_chat" if api == "chat" else "openai_responses"
        assert model.requests[0]["tools"] == adapter.get_tool_schemas(format=format, strict=True)
        stored = core.get("door_open")
        print(f"{api}: {answer} (door: {stored.data['door']}, confidence {stored.confidence})")


if __name__ == "__main__":
    main()
