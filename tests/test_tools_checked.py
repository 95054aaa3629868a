"""The checked tool adapter: every call checked against its tool's schema, always an envelope,
always RFC 8259 JSON; paging, one id's history and latest-only window reads."""

import json
import math

import jsonschema
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import taverin
from test_tools import A, B, C, D, STORY, SUCCESSES, at, error, event_args, ns, ok

RELATIONS = ("precedes, meets, overlaps, finished_by, contains, starts, equals, started_by, "
             "during, finishes, overlapped_by, met_by, preceded_by")
TIME = "an ISO 8601 UTC timestamp string or integer nanoseconds"
EVENT_ARGUMENTS = ("branch_id, causal_links, confidence, data, id, recorded_at, type, valid_from, "
                   "valid_to")
LIST_TOOLS = ["query_range", "what_happened_during", "get_ancestors", "get_descendants",
              "get_causes", "get_effects", "find_related", "get_projections",
              "get_refuted_branches", "get_all_events", "why_not", "history"]
PAGED_TOOLS = LIST_TOOLS + ["explain", "explain_with", "search"]


class CheckedAgent:
    def __init__(self):
        self.core = taverin.TemporalCore()
        self.engine = taverin.TemporalEngine(self.core)
        self.adapter = taverin.LLMToolAdapter(self.core, self.engine, checked=True)

    def __call__(self, tool, args=None):
        return self.adapter.handle_tool_call(tool, {} if args is None else args)


def with_story(agent):
    for tool, args in STORY:
        assert agent(tool, args) == ok({"status": "added"})
    return agent


@pytest.fixture
def story():
    return with_story(CheckedAgent())


# --- catalogue -----------------------------------------------------------------------------------

def test_checked_catalogue_is_the_default_one_closed_and_extended():
    core = taverin.TemporalCore()
    checked = taverin.LLMToolAdapter(core, taverin.TemporalEngine(core), checked=True)
    default = taverin.LLMToolAdapter(core, taverin.TemporalEngine(core))
    assert not default.checked and checked.checked
    names = [tool["name"] for tool in checked.get_tool_schemas()]
    default_names = [tool["name"] for tool in default.get_tool_schemas()]
    assert names == (default_names[:3] + ["retract", default_names[3], "history", "search"] +
                     default_names[4:])
    by_name = {tool["name"]: tool for tool in default.get_tool_schemas()}
    for tool in checked.get_tool_schemas():
        schema = tool["input_schema"]
        jsonschema.Draft202012Validator.check_schema(schema)
        assert schema["additionalProperties"] is False, tool["name"]
        assert ("limit" in schema["properties"]) == (tool["name"] in PAGED_TOOLS), tool["name"]
        if tool["name"] in by_name:
            assert tool["description"] == by_name[tool["name"]]["description"]
            assert schema["required"] == by_name[tool["name"]]["input_schema"]["required"]
            assert set(by_name[tool["name"]]["input_schema"]["properties"]) <= set(
                schema["properties"])
    assert CheckedAgent()("list_tools") == ok(checked.get_tool_schemas())


# --- bad calls -----------------------------------------------------------------------------------

EVENT = {"id": "x", "valid_from": 0, "valid_to": 10}
BAD_CALLS = [
    # a misspelt argument is refused, naming the accepted ones
    ("add_event", {**EVENT, "branch": "plan"},
     f'add_event: unknown argument "branch"; accepted arguments: {EVENT_ARGUMENTS}'),
    ("get_event", {"id": "a", "asof": 0},
     'get_event: unknown argument "asof"; accepted arguments: as_of, branch, id'),
    ("now", {"x": 1}, 'now: unknown argument "x"; accepted arguments: '),
    ("explain_with", {"target_id": "c", "mutation": {**EVENT, "branch": "p"}},
     f'explain_with: unknown argument "mutation.branch"; accepted arguments: {EVENT_ARGUMENTS}'),
    # data must be an object of strings
    ("add_event", {**EVENT, "data": "zone A"},
     'add_event: argument "data" must be an object of strings, got "zone A"'),
    ("add_event", {**EVENT, "data": ["zone", "A"]},
     'add_event: argument "data" must be an object of strings or a list of '
     '{"key": string, "value": string} pairs'),
    ("add_event", {**EVENT, "data": {"k": 1}},
     'add_event: argument "data" must be an object of strings; member "k" is number'),
    ("add_projection", {**EVENT, "branch_id": "p", "data": {"k": None}},
     'add_projection: argument "data" must be an object of strings; member "k" is null'),
    # impossible dates and other bad times
    ("add_event", {**EVENT, "valid_from": "2025-02-30T00:00:00Z"},
     'add_event: argument "valid_from": bad ISO timestamp: 2025-02-30T00:00:00Z'),
    ("query_range", {"start": 0, "end": 1.5},
     f'query_range: argument "end" must be {TIME}, got number'),
    ("get_event", {"id": "a", "as_of": True},
     f'get_event: argument "as_of" must be {TIME}, got boolean'),
    ("get_event", {"id": "a", "as_of": "yesterday"},
     'get_event: argument "as_of": bad ISO timestamp: yesterday'),
    # intervals and windows that end before they start
    ("add_event",
     {**EVENT, "valid_from": "2025-03-02T00:00:00Z", "valid_to": "2025-02-28T00:00:00Z"},
     'add_event: argument "valid_to" (2025-02-28T00:00:00.000Z) is before argument "valid_from" '
     '(2025-03-02T00:00:00.000Z)'),
    ("explain_with",
     {"target_id": "c", "mutation": {"id": "m", "valid_from": 2_000_000, "valid_to": 1_000_000}},
     'explain_with: argument "mutation.valid_to" (1970-01-01T00:00:00.001Z) is before argument '
     '"mutation.valid_from" (1970-01-01T00:00:00.002Z)'),
    ("query_range", {"start": at(10), "end": at(9)},
     f'query_range: argument "end" ({at(9)}) is before argument "start" ({at(10)})'),
    # a wrong type names the tool, the argument and the type
    ("get_event", {"id": 5}, 'get_event: argument "id" must be a string, got number'),
    ("add_event", {**EVENT, "causal_links": ["a", 7]},
     'add_event: argument "causal_links" must be an array of strings; element 1 is number'),
    ("add_event", {**EVENT, "causal_links": "a"},
     'add_event: argument "causal_links" must be an array of strings, got "a"'),
    ("add_event", {**EVENT, "confidence": "high"},
     'add_event: argument "confidence" must be a number from 0 to 1, got "high"'),
    ("add_event", {**EVENT, "confidence": 1.5},
     'add_event: argument "confidence" must be a number from 0 to 1, got 1.500000'),
    ("add_event", {**EVENT, "confidence": math.nan},
     'add_event: argument "confidence" must be a number from 0 to 1, got nan'),
    ("add_event", {**EVENT, "branch_id": ["plan"]},
     'add_event: argument "branch_id" must be a string, got array'),
    ("explain", {"id": "c", "require_completed_before": "yes"},
     'explain: argument "require_completed_before" must be a boolean, got "yes"'),
    ("query_range", {"start": 0, "end": 1, "latest_only": 1},
     'query_range: argument "latest_only" must be a boolean, got number'),
    ("get_all_events", {"limit": -1},
     'get_all_events: argument "limit" must be a non-negative integer, got -1'),
    ("get_all_events", {"offset": 2.0},
     'get_all_events: argument "offset" must be a non-negative integer, got number'),
    ("get_all_events", {"limit": "10"},
     'get_all_events: argument "limit" must be a non-negative integer, got "10"'),
    # missing arguments name the tool, the argument and the type
    ("get_event", {}, 'get_event: missing required argument "id" (a string)'),
    ("get_event", {"id": None}, 'get_event: missing required argument "id" (a string)'),
    ("add_event", {"id": "x", "valid_to": 0},
     f'add_event: missing required argument "valid_from" ({TIME})'),
    ("add_projection", EVENT, 'add_projection: missing required argument "branch_id" (a string)'),
    ("explain_with", {"target_id": "c"},
     'explain_with: missing required argument "mutation" (an object)'),
    ("explain_with", {"target_id": "c", "mutation": {"id": "m", "valid_from": 0}},
     f'explain_with: missing required argument "mutation.valid_to" ({TIME})'),
    ("explain_with", {"target_id": "c", "mutation": "m"},
     'explain_with: argument "mutation" must be an object, got string'),
    ("find_related", {"id": "a"},
     f'find_related: missing required argument "relation" (one of: {RELATIONS})'),
    # relation errors list the thirteen names
    ("find_related", {"id": "a", "relation": "before"},
     f'find_related: argument "relation" must be one of: {RELATIONS}; got "before"'),
    ("find_related", {"id": "a", "relation": 3},
     f'find_related: argument "relation" must be one of: {RELATIONS}; got number'),
    # arguments that are not an object
    ("get_event", [], "get_event: arguments must be a JSON object, got array"),
    ("now", "now", "now: arguments must be a JSON object, got string"),
    # refusals of the operations themselves keep their own messages
    ("promote_branch", {"branch": "main"}, "promote_branch: the main branch cannot be promoted"),
    ("add_projection", {**EVENT, "branch_id": "main"},
     "add_projection: branch_id must name a projection branch, not 'main'"),
]


@pytest.mark.parametrize("tool, args, message", BAD_CALLS,
                         ids=[f"{t}-{i}" for i, (t, _, _) in enumerate(BAD_CALLS)])
def test_bad_calls_answer_an_error_naming_what_to_fix(story, tool, args, message):
    before = story("get_all_events")
    assert story(tool, args) == error(message)
    assert story("get_all_events") == before


def test_unknown_tools_list_the_available_ones(story):
    names = ", ".join(tool["name"] for tool in story.adapter.get_tool_schemas())
    assert story("lookup_event") == error(f"unknown tool: lookup_event; available tools: {names}")
    assert story("\ud800") == error(f"unknown tool: ?; available tools: {names}")


ODD_JSON = [
    ('{"id": "\\ud800"}', 'get_event: argument "id": text that is not valid Unicode (a lone '
                          'surrogate)'),
    ('{"\\udfff": 1}', "get_event: an argument name that is not valid Unicode (a lone surrogate)"),
    ('{"id": "a", "as_of": 100000000000000000000000000000}',
     f'get_event: argument "as_of" must be {TIME}, got number'),
    ('{"id": "a", "as_of": NaN}', f'get_event: argument "as_of" must be {TIME}, got number'),
    ('{"id": "a", "as_of": -Infinity}', f'get_event: argument "as_of" must be {TIME}, got number'),
    ('{"id": "a", "branch": ' + "[" * 900 + "]" * 900 + "}",
     'get_event: argument "branch": nested deeper than 32 levels'),
    ("[" * 900 + "]" * 900, "get_event: the arguments: nested deeper than 32 levels"),
    ('{"id": "a", "branch": {"\\ud800": "x"}}',
     'get_event: argument "branch": a key that is not valid Unicode (a lone surrogate)'),
]


@pytest.mark.parametrize("text, message", ODD_JSON,
                         ids=["surrogate", "surrogate-name", "huge-int", "nan", "infinity",
                              "deep", "deep-args", "surrogate-key"])
def test_whatever_json_loads_gives_answers_an_envelope(story, text, message):
    assert story("get_event", json.loads(text)) == error(message)


def test_objects_of_no_json_kind_still_raise_type_error(story):
    with pytest.raises(TypeError):
        story.adapter.handle_tool_call("get_event", {"id": {1, 2}})


# --- well-formed calls ---------------------------------------------------------------------------

@pytest.mark.parametrize("tool, args, result", SUCCESSES,
                         ids=[f"{t}-{i}" for i, (t, _, _) in enumerate(SUCCESSES)])
def test_well_formed_calls_answer_as_the_default_adapter_does(story, tool, args, result):
    assert story(tool, args) == ok(result)


def test_null_reads_as_absent_as_strict_schemas_send_it(story):
    strict_call = {"id": "e", "valid_from": at(40), "valid_to": at(50), "recorded_at": None,
                   "type": None, "data": None, "causal_links": None, "branch_id": None,
                   "confidence": None}
    assert story("add_event", strict_call) == ok({"status": "added"})
    event = story("get_event", {"id": "e", "as_of": None, "branch": None})["result"]
    assert (event["branch_id"], event["confidence"], event["data"], event["type"]) == (
        "main", 1.0, {}, "")
    assert story("explain", {"id": "c", "require_completed_before": None, "as_of": None,
                             "branch": None}) == ok({"causes": [A, B],
                                                     "completed_before_target": True})
    assert story("get_all_events", {"limit": None, "offset": None})["result"][:4] == [A, B, C, D]


def test_data_as_key_value_pairs_is_an_object_later_keys_winning(story):
    pairs = [{"key": "zone", "value": "A"}, {"key": "n", "value": "1"},
             {"key": "zone", "value": "B"}]
    story("add_event", event_args("p", 0, 1, 5, data=pairs))
    assert story("get_event", {"id": "p"})["result"]["data"] == {"n": "1", "zone": "B"}


def paged(result, next_offset, total):
    """A page after which items remain."""
    return {"ok": True, "page": {"next_offset": next_offset, "total": total}, "result": result}


PAGES = [
    ({}, [A, B, C, D], None),
    ({"limit": None, "offset": None}, [A, B, C, D], None),
    ({"limit": 2}, [A, B], 2),
    ({"offset": 1}, [B, C, D], None),
    ({"offset": 1, "limit": 2}, [B, C], 3),
    ({"limit": 0}, [], 0),
    ({"offset": 4}, [], None),
    ({"offset": 2**63 - 1, "limit": 2**63 - 1}, [], None),
    ({"limit": 2**63 - 1}, [A, B, C, D], None),
]


def page_of(result, next_offset, total):
    return ok(result) if next_offset is None else paged(result, next_offset, total)


@pytest.mark.parametrize("page, events, next_offset", PAGES,
                         ids=[str(page) for page, _, _ in PAGES])
def test_limit_and_offset_page_list_results(story, page, events, next_offset):
    assert story("get_all_events", page) == page_of(events, next_offset, 4)
    assert story("what_happened_during", {"start": 0, "end": at(100), **page}) == page_of(
        events, next_offset, 4)
    offset, limit = page.get("offset") or 0, page.get("limit")
    descendants = ["b", "c", "d"][offset:][:limit]
    more = offset + len(descendants) if offset + len(descendants) < 3 else None
    assert story("get_descendants", {"id": "a", **page}) == page_of(descendants, more, 3)


def test_every_paged_tool_takes_limit_zero(story):
    for tool in story.adapter.get_tool_schemas():
        if "limit" not in tool["input_schema"]["properties"]:
            continue
        args = {name: example_value(name) for name in tool["input_schema"]["required"]}
        answer = story(tool["name"], {**args, "limit": 0})
        assert answer["result"] in ([], {"causes": [], "completed_before_target": True}), answer
        assert answer.get("page", {"next_offset": 0})["next_offset"] == 0, tool["name"]


def example_value(name):
    return {"relation": "precedes", "start": 0, "end": at(100), "target_id": "c",
            "mutation": {"id": "m", "valid_from": 0, "valid_to": 0}}.get(name, "a")


# --- history and latest-only window reads --------------------------------------------------------

def test_history_lists_every_version_oldest_first(story):
    story("add_event", event_args("a", 0, 20, 5, type="corrected"))
    story("add_projection", event_args("a", 0, 30, 6, branch_id="plan"))
    versions = story("history", {"id": "a"})["result"]
    assert [(v["type"], v["branch_id"], v["recorded_at_ns"]) for v in versions] == [
        ("sense", "main", ns(0)), ("corrected", "main", ns(5)), ("", "plan", ns(6))]
    assert story("history", {"id": "a", "branch": "plan"})["result"] == versions[2:]
    assert story("history", {"id": "a", "offset": 1, "limit": 1}) == paged(versions[1:2], 2, 3)
    assert story("history", {"id": "nobody"}) == ok([])


def test_latest_only_window_reads_drop_superseded_versions(story):
    # b moves out of [10, 20]: the plain read still sees its old version, the latest-only one not.
    story("add_event", event_args("b", 50, 55, 5, type="move", causal_links=["a"]))
    window = {"start": at(12), "end": at(18)}
    assert [e["id"] for e in story("query_range", window)["result"]] == ["b"]
    for tool in ["query_range", "what_happened_during"]:
        assert story(tool, {**window, "latest_only": True}) == ok([]), tool
        assert story(tool, {**window, "latest_only": False})["result"] == [B], tool
    later = {"start": at(50), "end": at(50), "latest_only": True}
    assert [e["valid_from"] for e in story("query_range", later)["result"]] == [at(50)]
    assert story("query_range", {**later, "as_of": at(4)}) == ok([])


def test_search_ranks_by_text_and_filters_like_the_store(story):
    story("add_event", event_args("a", 0, 10, 5, type="sense", data={"zone": "B"}))
    story("add_event", event_args("z", 0, 10, 6, type="sense", data={"zone": "A zone"}))
    hits = story("search", {"query": "zone A"})["result"]
    assert [(h["event"]["id"], h["fields"]) for h in hits] == [("z", ["zone"])]
    assert hits[0]["score"] > 0 and hits[0]["event"]["recorded_at_ns"] == ns(6)
    # The shorter of a's two versions ranks first; the page after it holds the other one.
    page = story("search", {"query": "sensing", "latest_only": False, "limit": 1, "offset": 1,
                            "as_of": at(5)})["result"]
    assert [h["event"]["recorded_at_ns"] for h in page] == [ns(5)]
    assert story("search", {"query": "zone", "limit": 0}) == paged([], 0, 1)
    assert [h["event"]["id"] for h in story("search", {"types": ["move"], "where": {}})[
        "result"]] == ["b"]
    assert [h["event"]["id"] for h in story("search", {"start": at(60), "end": at(60),
                                                       "branch": "plan"})["result"]] == ["d"]


@pytest.mark.parametrize("args, message", [
    ({"query": "x", "start": 0}, "start and end together"),
    ({"query": "x", "start": at(5)}, "start and end together"),
    ({"query": "x", "end": at(5)}, "start and end together"),
    ({"query": "x", "start": at(5), "end": at(4)}, '"end" ('),
    ({"query": "x", "tags": []}, "tags"),
    ({"types": "move"}, "types"),
])
def test_search_refuses_bad_arguments(story, args, message):
    envelope = story("search", args)
    assert envelope["ok"] is False and message in envelope["error"]


def test_search_reads_the_ground_truth_unless_a_branch_is_named(story):
    story("add_event", event_args("home", 0, 10, 1, data={"city": "Paris"}))
    story("add_projection", event_args("home", 0, 10, 2, data={"city": "Berlin"},
                                       branch_id="plan"))
    found = lambda args: [h["event"]["data"]["city"]  # noqa: E731
                          for h in story("search", args)["result"]]
    assert found({"query": "Paris"}) == ["Paris"] and found({"query": "Berlin"}) == []
    assert found({"query": "Berlin", "branch": "plan"}) == ["Berlin"]
    assert found({"ids": ["home"]}) == ["Paris"]


def test_search_reads_only_the_latest_version_unless_asked(story):
    story("add_event", event_args("job", 0, 10, 1, data={"text": "works at Acme"}))
    story("add_event", event_args("job", 0, 10, 2, data={"text": "works at Globex"}))
    found = lambda args: [h["event"]["data"]["text"]  # noqa: E731
                          for h in story("search", args)["result"]]
    assert found({"query": "acme"}) == [] and found({"query": "globex"}) == ["works at Globex"]
    assert found({"query": "acme", "latest_only": False}) == ["works at Acme"]


def test_search_pages_like_every_list_tool():
    agent = CheckedAgent()
    for n in range(25):
        agent("add_event", event_args(f"e{n}", n, n, n, data={"text": "apple " * (1 + n % 4)}))
    whole = agent("search", {"query": "apple", "limit": 100})
    assert whole["ok"] and "page" not in whole and len(whole["result"]) == 25
    pages, offset = [], 0
    while True:
        answer = agent("search", {"query": "apple", "limit": 10, "offset": offset})
        pages += answer["result"]
        if "page" not in answer:
            break
        assert answer["page"] == {"next_offset": offset + 10, "total": 25}
        offset = answer["page"]["next_offset"]
    assert pages == whole["result"]
    assert agent("search", {"query": "apple", "offset": 10**12}) == ok([])
    assert agent("search", {"offset": 10**12}) == ok([])
    assert agent("search", {"query": "pear"}) == ok([])


def test_search_pages_end_before_large_values_pass_the_page_bound():
    agent = CheckedAgent()
    for n in range(12):
        agent("add_event", event_args(f"e{n}", n, n, n, data={"text": "apple " + "x" * 100_000}))
    for args in [{}, {"query": "apple"}, {"query": "apple", "limit": 12}]:
        answer = agent("search", args)
        assert answer["ok"] and 0 < len(answer["result"]) < 10, args
        assert answer["page"] == {"next_offset": len(answer["result"]), "total": 12}, args
        assert len(json.dumps(answer)) < 600 * 1024, args


# --- results are RFC 8259 JSON -------------------------------------------------------------------

def test_non_finite_confidence_is_written_as_null(story):
    for id, confidence in [("n", math.nan), ("p", math.inf), ("m", -math.inf)]:
        event = taverin.TemporalEvent()
        event.id, event.confidence = id, confidence
        story.core.add_event(event)
        answer = story("get_event", {"id": id})
        assert answer["result"]["confidence"] is None
        json.dumps(answer, allow_nan=False)
    assert all(e["confidence"] is None for e in story("get_all_events")["result"][4:])
    default = taverin.LLMToolAdapter(story.core, story.engine)
    assert math.isnan(default.handle_tool_call("get_event", {"id": "n"})["result"]["confidence"])


# --- fuzz ----------------------------------------------------------------------------------------

def strict_json_text(value):
    """The envelope as a transport sends it: RFC 8259 JSON in UTF-8."""
    return json.dumps(value, allow_nan=False, ensure_ascii=False).encode("utf-8")


texts = st.one_of(
    st.text(max_size=10),
    st.sampled_from(["\ud800", "a\udfffb", "main", "plan", "a", "d", "meets", "",
                     "2024-01-01T00:00:05Z", "2025-02-30T00:00:00Z", "2024-01-01"]))
numbers = st.one_of(
    st.integers(), st.integers(min_value=-(2**64), max_value=2**64),
    st.floats(allow_nan=True, allow_infinity=True), st.sampled_from([0, 1, 0.5, -1, 2**63 - 1]))
scalars = st.one_of(st.none(), st.booleans(), numbers, texts)
argument_names = st.one_of(st.sampled_from(
    ["id", "target_id", "branch", "branch_id", "as_of", "start", "end", "relation", "mutation",
     "valid_from", "valid_to", "recorded_at", "require_completed_before", "causal_links", "data",
     "confidence", "type", "limit", "offset", "latest_only", "key", "value"]), texts)
json_values = st.recursive(scalars, lambda inner: st.one_of(
    st.lists(inner, max_size=3), st.dictionaries(argument_names, inner, max_size=4)),
    max_leaves=10)
tool_arguments = st.one_of(st.dictionaries(argument_names, json_values, max_size=8), json_values)

CHECKED_TOOLS = [tool["name"] for tool in CheckedAgent().adapter.get_tool_schemas()]
FUZZ_AGENT = with_story(CheckedAgent())


@pytest.mark.parametrize("tool", CHECKED_TOOLS)
@settings(max_examples=120, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(args=tool_arguments)
@example(args=None)
@example(args={})
@example(args={"id": "\ud800", "start": 2**64, "end": -(2**64), "confidence": math.nan})
@example(args={"id": "a", "start": -(2**63), "end": 2**63 - 1, "limit": 0, "offset": 2**63 - 1,
               "latest_only": True, "branch": "plan"})
@example(args={"id": "z", "valid_from": 2**63 - 1, "valid_to": 2**63 - 1, "branch_id": "p",
               "confidence": 0.0, "relation": "meets", "target_id": "z",
               "mutation": {"id": "z", "valid_from": -(2**63), "valid_to": -(2**63)}})
@example(args={"start": "2024-01-01T00:00:00Z", "end": "2024-01-01T00:00:00Z", "id": "a",
               "relation": "equals", "branch": "plan", "target_id": "a",
               "mutation": {"id": "m", "valid_from": 0, "valid_to": 0}})
def test_any_json_arguments_answer_an_envelope_of_valid_json(tool, args):
    envelope = FUZZ_AGENT(tool, args)
    assert list(envelope) in (["ok", "result"], ["ok", "page", "result"], ["error", "ok"])
    assert envelope["ok"] is ("result" in envelope)
    if not envelope["ok"]:
        assert isinstance(envelope["error"], str) and envelope["error"].startswith(tool)
    assert json.loads(strict_json_text(envelope)) == envelope
