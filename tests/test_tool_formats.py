"""The tool catalogue in each provider's format, checked against the providers' own SDK types, and
an offline tool-use loop per provider through the real SDK clients."""

import os
import subprocess
import sys
import typing
from pathlib import Path

import jsonschema
import mcp_types
import openai.types.chat as openai_chat
import openai.types.responses as openai_responses
import pydantic
import pytest
from anthropic.types import ToolParam as AnthropicToolParam
from openai.types.shared_params import FunctionDefinition

import taverin

EXAMPLES = Path(__file__).parent.parent / "examples"


def adapter(checked):
    core = taverin.TemporalCore()
    return taverin.LLMToolAdapter(core, taverin.TemporalEngine(core), checked=checked)


def assert_fits_typed_dict(value, typed_dict):
    """value validates as the SDK's request type and holds no key the type does not name."""
    pydantic.TypeAdapter(typed_dict).validate_python(value)
    assert set(value) <= set(typing.get_type_hints(typed_dict)), (value.keys(), typed_dict)


def parts(tool, format):
    """name, description and schema of a tool in format."""
    if format == "openai_chat":
        tool = tool["function"]
    schema_key = {"openai_chat": "parameters", "openai_responses": "parameters",
                  "anthropic": "input_schema", "mcp": "inputSchema",
                  "catalogue": "input_schema"}[format]
    return tool["name"], tool["description"], tool[schema_key]


def check_openai_chat(tool):
    assert_fits_typed_dict(tool, openai_chat.ChatCompletionFunctionToolParam)
    assert_fits_typed_dict(tool["function"], FunctionDefinition)
    openai_chat.ChatCompletionFunctionTool.model_validate(tool, strict=True)


def check_openai_responses(tool):
    assert_fits_typed_dict(tool, openai_responses.FunctionToolParam)
    openai_responses.FunctionTool.model_validate(tool, strict=True)


def check_anthropic(tool):
    assert_fits_typed_dict(tool, AnthropicToolParam)
    assert tool["input_schema"]["type"] == "object"


def check_mcp(tool):
    mcp_types.Tool.model_validate(tool, strict=True)


CHECKS = {"openai_chat": check_openai_chat, "openai_responses": check_openai_responses,
          "anthropic": check_anthropic, "mcp": check_mcp, "catalogue": lambda tool: None}


@pytest.mark.parametrize("checked", [False, True], ids=["default", "checked"])
@pytest.mark.parametrize("format", list(CHECKS))
def test_each_format_fits_the_provider_sdk_and_keeps_the_catalogue(checked, format):
    tools = adapter(checked)
    catalogue = tools.get_tool_schemas()
    shaped = tools.get_tool_schemas(format=format)
    assert len(shaped) == len(catalogue)
    for tool, original in zip(shaped, catalogue):
        CHECKS[format](tool)
        assert parts(tool, format) == (original["name"], original["description"],
                                       original["input_schema"])
        if format.startswith("openai"):
            assert tool.get("strict", tool.get("function", {}).get("strict")) is False


def strict_rule_breaches(schema, path):
    """Where schema breaks OpenAI's strict mode: open objects, properties not required, defaults."""
    breaches = []
    types = schema["type"] if isinstance(schema["type"], list) else [schema["type"]]
    if "default" in schema:
        breaches.append(path + ": default")
    if "object" in types:
        properties = schema.get("properties")
        if properties is None or schema.get("additionalProperties") is not False:
            breaches.append(path + ": open object")
        elif sorted(schema.get("required", [])) != sorted(properties):
            breaches.append(path + ": optional properties")
        for name, prop in (properties or {}).items():
            breaches += strict_rule_breaches(prop, f"{path}.{name}")
    if "array" in types and "items" in schema:
        breaches += strict_rule_breaches(schema["items"], path + "[]")
    return breaches


@pytest.mark.parametrize("format", ["openai_chat", "openai_responses"])
def test_strict_schemas_meet_strict_mode(format):
    tools = adapter(True)
    catalogue = tools.get_tool_schemas()
    for tool, original in zip(tools.get_tool_schemas(format=format, strict=True), catalogue):
        CHECKS[format](tool)
        name, _, schema = parts(tool, format)
        assert (tool.get("strict") or tool.get("function", {}).get("strict")) is True
        jsonschema.Draft202012Validator.check_schema(schema)
        assert strict_rule_breaches(schema, name) == []
        for key, prop in schema["properties"].items():
            optional = key not in original["input_schema"]["required"]
            assert ("null" in prop["type"]) == optional, (name, key)


def test_the_default_catalogue_breaks_strict_mode_where_the_checked_one_does_not():
    breaches = [breach for tool in adapter(False).get_tool_schemas()
                for breach in strict_rule_breaches(tool["input_schema"], tool["name"])]
    assert len(breaches) >= 22
    with pytest.raises(ValueError, match="checked=True"):
        adapter(False).get_tool_schemas(format="openai_chat", strict=True)


def null_call(schema, example):
    """A strict-mode call: the required arguments from example, null for every other one."""
    args = {}
    for name, prop in schema["properties"].items():
        if "null" in prop["type"]:
            args[name] = None
        elif prop.get("type") == "object":
            args[name] = null_call(prop, example)
        else:
            args[name] = example[name]
    return args


EXAMPLE_ARGUMENTS = {"id": "a", "target_id": "a", "relation": "equals", "branch": "plan",
                     "branch_id": "plan", "start": 0, "end": "2024-01-01T00:00:00Z",
                     "valid_from": 0, "valid_to": 10}


def test_strict_calls_with_every_optional_argument_null_dispatch():
    tools = adapter(True)
    for tool in tools.get_tool_schemas(format="openai_responses", strict=True):
        args = null_call(tool["parameters"], EXAMPLE_ARGUMENTS)
        jsonschema.validate(args, tool["parameters"])
        envelope = tools.handle_tool_call(tool["name"], args)
        assert envelope["ok"] or envelope["error"].startswith(
            "promote_branch: unknown branch"), (tool["name"], envelope)


@pytest.mark.parametrize("format, strict, message", [
    ("anthropic", True, "openai_chat and openai_responses formats only"),
    ("mcp", True, "openai_chat and openai_responses formats only"),
    ("gemini", False, "unknown tool format: gemini; expected catalogue, openai_chat"),
])
def test_unknown_formats_and_strict_elsewhere_raise_value_error(format, strict, message):
    with pytest.raises(ValueError, match=message):
        adapter(True).get_tool_schemas(format=format, strict=strict)


@pytest.mark.parametrize("example, expected", [
    ("openai_tools.py", "chat: Between 09:00 and 10:00: door_open (door: front, confidence 0.9)\n"
                        "responses: Between 09:00 and 10:00: door_open (door: front, "
                        "confidence 0.9)\n"),
    ("anthropic_tools.py", "messages: walk_in happened because of: door_open (2 events stored)\n"),
])
def test_offline_tool_loop_examples_run_through_the_real_sdk_clients(example, expected):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    done = subprocess.run([sys.executable, str(EXAMPLES / example)], capture_output=True,
                          text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == expected
