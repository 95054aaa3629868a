"""Tool arguments as every tool takes them: one meaning per argument name across the catalogue,
every argument of every tool checked before anything runs, every flag's default as its schema
says, and search paged within the byte bound as every list result is."""

import json

import pytest

import taverin
from test_tools import at, event_args


def adapter_pair():
    core = taverin.TemporalCore()
    engine = taverin.TemporalEngine(core)
    return (core, taverin.LLMToolAdapter(core, engine, checked=True),
            taverin.LLMToolAdapter(core, engine))


CHECKED_CATALOGUE = adapter_pair()[1].get_tool_schemas()
OPEN_CATALOGUE = adapter_pair()[2].get_tool_schemas()
PROPERTIES = [(tool["name"], name, schema)
              for tool in CHECKED_CATALOGUE
              for name, schema in tool["input_schema"]["properties"].items()]

# A valid value of each required argument, so that only the argument under test is wrong.
VALID = {"id": "t", "target_id": "t", "branch": "plan", "branch_id": "plan", "relation": "equals",
         "start": 0, "end": 10, "valid_from": 0, "valid_to": 10,
         "mutation": {"id": "m", "valid_from": 0, "valid_to": 10}}
# A value of the wrong kind for each JSON type a checked schema names ("time": both forms).
WRONG = {"string": 7, "boolean": "yes", "integer": -1, "number": "high", "array": "a",
         "object": 5, "time": True}


def required_arguments(tool_name):
    [tool] = [tool for tool in CHECKED_CATALOGUE if tool["name"] == tool_name]
    return {name: VALID[name] for name in tool["input_schema"]["required"]}


def shape(schema):
    """What a property is, beside how it is described to the agent."""
    return {key: value for key, value in schema.items() if key not in ("description", "default")}


@pytest.mark.parametrize("catalogue", [OPEN_CATALOGUE, CHECKED_CATALOGUE], ids=["open", "checked"])
def test_an_argument_name_has_one_shape_in_every_tool(catalogue):
    shapes = {}
    for tool in catalogue:
        for name, schema in tool["input_schema"]["properties"].items():
            shapes.setdefault(name, {})[tool["name"]] = json.dumps(shape(schema), sort_keys=True)
    for name, by_tool in shapes.items():
        assert len(set(by_tool.values())) == 1, (name, by_tool)
    assert {"as_of", "branch", "id", "start", "end", "require_completed_before"} <= set(shapes)


@pytest.mark.parametrize("tool, name, schema", PROPERTIES,
                         ids=[f"{tool}.{name}" for tool, name, _ in PROPERTIES])
def test_every_argument_of_every_tool_is_checked_before_anything_runs(tool, name, schema):
    core, checked, _ = adapter_pair()
    kind = schema["type"] if isinstance(schema["type"], str) else "time"
    args = {**required_arguments(tool), name: WRONG[kind]}
    answer = checked.handle_tool_call(tool, args)
    assert answer["ok"] is False
    assert answer["error"].startswith(f'{tool}: argument "{name}" must be '), answer
    assert core.get_all_events() == [] and core.get_refuted_branches() == []


def flag_story():
    """A store where every flag changes an answer: "t" has a cause still running when it began,
    and "c" was corrected to a text that no longer holds the word searched."""
    core, checked, unchecked = adapter_pair()
    for args in (event_args("c", 0, 20, 0, type="sense", data={"note": "smoke"}),
                 event_args("t", 10, 30, 1, causal_links=["c"]),
                 event_args("c", 40, 50, 2, type="sense", data={"note": "clear"})):
        assert checked.handle_tool_call("add_event", args)["ok"]
    return checked, unchecked


FLAG_CALLS = {"search": {"query": "smoke"}, "query_range": {"start": at(0), "end": at(20)},
              "what_happened_during": {"start": at(0), "end": at(20)}, "explain": {"id": "t"},
              "explain_with": {"target_id": "t",
                               "mutation": {"id": "m", "valid_from": 0, "valid_to": 0}}}
FLAGS = [(tool["name"], name, schema["default"], checked)
         for checked, catalogue in ((True, CHECKED_CATALOGUE), (False, OPEN_CATALOGUE))
         for tool in catalogue
         for name, schema in tool["input_schema"]["properties"].items()
         if schema["type"] == "boolean"]


@pytest.mark.parametrize("tool, flag, default, checked", FLAGS,
                         ids=[f"{'checked' if c else 'open'}-{t}.{f}" for t, f, _, c in FLAGS])
def test_a_flag_left_out_takes_the_default_its_schema_names(tool, flag, default, checked):
    adapter = flag_story()[0 if checked else 1]
    args = FLAG_CALLS[tool]
    left_out = adapter.handle_tool_call(tool, args)
    assert left_out["ok"], left_out
    assert left_out == adapter.handle_tool_call(tool, {**args, flag: default})
    assert left_out != adapter.handle_tool_call(tool, {**args, flag: not default})


def carried_size(value):
    """Bytes of value's JSON text once quoted inside another JSON string."""
    return len(json.dumps(json.dumps(value, ensure_ascii=False), ensure_ascii=False).encode())


@pytest.mark.parametrize("tool, args, ids_of", [
    ("get_all_events", {}, lambda item: item["id"]),
    ("search", {"query": "bulk", "limit": 40}, lambda item: item["event"]["id"]),
])
def test_search_pages_within_the_byte_bound_as_every_list_does(tool, args, ids_of):
    _, checked, _ = adapter_pair()
    big = {"text": "\"\\\n" * 20_000}  # escapes grow it once more inside a message
    for n in range(40):
        args_n = event_args(f"e{n:02}", 0, 0, 0, type="bulk", data=big)
        assert checked.handle_tool_call("add_event", args_n)["ok"]
    offset, ids, pages = 0, [], 0
    while True:
        answer = checked.handle_tool_call(tool, {**args, "offset": offset})
        assert 0 < carried_size(answer["result"]) <= 512 * 1024
        ids += [ids_of(item) for item in answer["result"]]
        pages += 1
        if "page" not in answer:
            break
        assert answer["page"] == {"next_offset": len(ids), "total": 40}
        offset = answer["page"]["next_offset"]
    assert sorted(ids) == [f"e{n:02}" for n in range(40)] and pages > 2
