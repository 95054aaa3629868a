"""Forgetting through the tools: retract (an id no longer holds; history keeps it), erase (gone
for good, offered only when the adapter is made to offer it), and prefix scopes on the list
reads."""

import pytest

import taverin
from test_tool_formats import CHECKS, parts, strict_rule_breaches
from test_tools import B, STORY, Agent, at, error, event_args, ok, wrong_type


def adapter(checked=True, **options):
    core = taverin.TemporalCore()
    return taverin.LLMToolAdapter(core, taverin.TemporalEngine(core), checked=checked, **options)


class CheckedAgent:
    def __init__(self, **options):
        self.core = taverin.TemporalCore()
        self.adapter = taverin.LLMToolAdapter(self.core, taverin.TemporalEngine(self.core),
                                              checked=True, **options)

    def __call__(self, tool, args=None):
        return self.adapter.handle_tool_call(tool, {} if args is None else args)

    def events(self, **args):
        return self("get_all_events", {"limit": 1000, **args})["result"]


def told(agent, calls):
    for tool, args in calls:
        assert agent(tool, args) == ok({"status": "added"}), (tool, args)
    return agent


# Three users' notes side by side, each scope an id prefix; "user-1/note" has two versions and
# user 1 also has a plan on a projection branch.
SCOPED = [
    ("add_event", event_args("user-1/note", 0, 10, 0, type="note", data={"text": "likes tea"})),
    ("add_event", event_args("user-1/note", 0, 20, 1, type="note",
                             data={"text": "likes coffee"})),
    ("add_event", event_args("user-1/todo", 5, 15, 2, type="todo", data={"text": "buy tea"})),
    ("add_event", event_args("user-12/note", 0, 10, 3, type="note", data={"text": "likes tea"})),
    ("add_event", event_args("user-2/note", 0, 10, 4, type="note", data={"text": "likes tea"})),
    ("add_projection", event_args("user-1/plan", 30, 40, 5, type="plan", branch_id="plan",
                                  data={"text": "tea at four"})),
]


@pytest.fixture
def story():
    return told(CheckedAgent(), STORY)


@pytest.fixture
def scoped():
    return told(CheckedAgent(allow_erase=True), SCOPED)


def ids(events):
    return [event["id"] for event in events]


# --- the catalogue -------------------------------------------------------------------------------

def names(tools, format):
    return [parts(tool, format)[0] for tool in tools]


@pytest.mark.parametrize("format", list(CHECKS))
def test_retract_is_offered_and_erase_only_when_allowed_in_every_format(format):
    default = adapter().get_tool_schemas(format=format)
    allowed = adapter(allow_erase=True).get_tool_schemas(format=format)
    assert "retract" in names(default, format) and "erase" not in names(default, format)
    assert allowed[:-1] == default  # offering erase changes no other tool
    assert names(allowed, format)[-1] == "erase"
    catalogue = adapter(allow_erase=True).get_tool_schemas()
    for tool, original in zip(allowed, catalogue, strict=True):
        CHECKS[format](tool)
        assert parts(tool, format) == (original["name"], original["description"],
                                       original["input_schema"])
    unchecked = names(adapter(checked=False).get_tool_schemas(format=format), format)
    assert "retract" not in unchecked and "erase" not in unchecked


@pytest.mark.parametrize("format", ["openai_chat", "openai_responses"])
def test_erase_and_the_scoped_reads_meet_strict_mode(format):
    for tool in adapter(allow_erase=True).get_tool_schemas(format=format, strict=True):
        CHECKS[format](tool)
        name, _, schema = parts(tool, format)
        assert strict_rule_breaches(schema, name) == []


SCOPED_TOOLS = ["query_range", "what_happened_during", "get_all_events", "get_projections",
                "search", "erase"]


def test_mcp_hints_and_schemas_of_the_forgetting_tools():
    tools = {tool["name"]: tool for tool in adapter(allow_erase=True).get_tool_schemas("mcp")}
    hints = {"readOnlyHint": False, "idempotentHint": False, "openWorldHint": False}
    assert tools["retract"]["annotations"] == {**hints, "destructiveHint": False}
    assert tools["erase"]["annotations"] == {**hints, "destructiveHint": True,
                                             "idempotentHint": True}
    assert tools["retract"]["inputSchema"]["required"] == ["id"]
    assert tools["erase"]["inputSchema"]["required"] == []
    scoped = {name for name, tool in tools.items() if "prefix" in tool["inputSchema"]["properties"]}
    assert scoped == set(SCOPED_TOOLS)


def test_erase_needs_a_checked_adapter():
    with pytest.raises(ValueError, match="offered by a checked adapter only"):
        adapter(checked=False, allow_erase=True)


@pytest.mark.parametrize("checked", [True, False], ids=["checked", "default"])
def test_without_the_option_erase_is_an_unknown_tool_and_removes_nothing(checked):
    agent = told(CheckedAgent() if checked else Agent(), STORY)
    before = agent("get_all_events")
    listed = ", ".join(tool["name"] for tool in agent.adapter.get_tool_schemas())
    expected = f"unknown tool: erase; available tools: {listed}" if checked else (
        "unknown tool: erase")
    assert agent("erase", {"ids": ["a"]}) == error(expected)
    assert "erase" not in listed.split(", ")
    assert agent("get_all_events") == before


def test_an_adapter_offering_erase_lists_it_and_names_it_among_the_available(scoped):
    assert scoped("list_tools") == ok(scoped.adapter.get_tool_schemas())
    assert scoped("lookup")["error"].endswith(", list_tools, erase")


# --- retract -------------------------------------------------------------------------------------

def test_retract_hides_the_id_from_current_reads_and_history_keeps_it(story):
    assert [hit["event"]["id"] for hit in story("search", {"query": "move"})["result"]] == ["b"]
    answer = story("retract", {"id": "b"})
    retraction = answer["result"]
    assert answer == ok(retraction) and retraction["retracted"] is True
    assert (retraction["id"], retraction["branch_id"], retraction["type"], retraction["data"],
            retraction["causal_links"], retraction["confidence"]) == ("b", "main", "", {}, [], 1.0)
    assert retraction["valid_from"] == retraction["valid_to"] == retraction["recorded_at"]

    assert story("get_event", {"id": "b"}) == ok(None)
    assert story("get_event", {"id": "b", "as_of": at(10)}) == ok(B)  # the belief before it
    assert story("search", {"query": "move"}) == ok([])
    window = {"start": at(0), "end": at(100), "latest_only": True}
    for tool in ["query_range", "what_happened_during"]:
        assert ids(story(tool, window)["result"]) == ["a", "c", "d"], tool
    assert story("history", {"id": "b"}) == ok([B, retraction])
    assert story.events()[-1] == retraction
    # Only a retraction says so: every other event's object is as it always was.
    assert [event for event in story.events() if "retracted" in event] == [retraction]

    assert story("retract", {"id": "b"}) == error(
        "retract: 'b' is retracted already; nothing was recorded")
    # A version recorded before the retraction changes nothing; one after it brings the id back.
    story("add_event", event_args("b", 10, 20, 50, type="move"))
    assert story("get_event", {"id": "b"}) == ok(None)
    story("add_event", {"id": "b", "valid_from": at(10), "valid_to": at(20), "type": "back"})
    assert story("get_event", {"id": "b"})["result"]["type"] == "back"


def test_a_projection_branch_retracts_its_own_prediction(story):
    retraction = story("retract", {"id": "d", "branch_id": "plan"})["result"]
    assert (retraction["branch_id"], retraction["retracted"]) == ("plan", True)
    assert story("get_event", {"id": "d", "branch": "plan"}) == ok(None)
    assert story("get_projections", {})["result"][-1] == retraction


RETRACT_ERRORS = [
    ({"id": "nobody"}, "retract: 'nobody' is not stored; nothing was recorded"),
    ({"id": "d"},  # predicted on "plan" only
     "retract: 'd' has no version on branch 'main'; nothing was recorded"),
    ({"id": "d", "branch_id": "other"},
     "retract: 'd' has no version on branch 'other' or main; nothing was recorded"),
    ({}, 'retract: missing required argument "id" (a string)'),
    ({"id": "a", "branch_id": 7}, 'retract: argument "branch_id" must be a string, got number'),
    ({"id": "a", "branch": "plan"},
     'retract: unknown argument "branch"; accepted arguments: branch_id, id'),
]


@pytest.mark.parametrize("args, message", RETRACT_ERRORS,
                         ids=["unknown", "other-branch", "neither-branch", "no-id",
                              "bad-branch", "misspelt"])
def test_a_bad_retraction_answers_an_error_naming_it_and_changes_nothing(story, args, message):
    before = story("get_all_events")
    assert story("retract", args) == error(message)
    assert story("get_all_events") == before


def test_decoding_an_event_takes_an_optional_boolean_retracted():
    agent = Agent()
    assert agent("add_event", {**event_args("x", 0, 1, 0), "retracted": "yes"}) == wrong_type(
        "boolean", "string")
    assert agent("get_all_events") == ok([])
    assert agent("add_event", {**event_args("x", 0, 1, 0), "retracted": False}) == ok(
        {"status": "added"})
    assert "retracted" not in agent("get_event", {"id": "x"})["result"]


# --- prefix scopes -------------------------------------------------------------------------------

PREFIXES = ["user-1/", "user-1", "u", "user-1/note", "user-1/note/", "nobody"]
SCOPED_READS = [
    ("get_all_events", {}),
    ("query_range", {"start": at(0), "end": at(100)}),
    ("query_range", {"start": at(12), "end": at(14), "latest_only": True}),
    ("query_range", {"start": at(15), "end": at(15)}),  # an instant touching user-1/todo's end
    ("what_happened_during", {"start": at(0), "end": at(100), "latest_only": False}),
    ("get_projections", {}),
]


@pytest.mark.parametrize("prefix", PREFIXES)
@pytest.mark.parametrize("tool, args", SCOPED_READS,
                         ids=["all", "range", "range-latest", "instant", "during", "projections"])
def test_a_scoped_list_is_the_whole_list_keeping_only_ids_with_the_prefix(scoped, tool, args,
                                                                          prefix):
    whole = scoped(tool, {**args, "limit": 1000})["result"]
    inside = [event for event in whole if event["id"].startswith(prefix)]
    assert scoped(tool, {**args, "prefix": prefix, "limit": 1000}) == ok(inside)


@pytest.mark.parametrize("prefix, found", [
    ("user-1/", ["user-1/todo"]), ("user-1", ["user-1/todo", "user-12/note"]),
    ("user-1/note", []), ("nobody", []),
])
def test_a_scoped_search_ranks_only_the_scope(scoped, prefix, found):
    whole = scoped("search", {"query": "tea", "limit": 100})["result"]
    hits = scoped("search", {"query": "tea", "prefix": prefix})["result"]
    assert sorted(hit["event"]["id"] for hit in hits) == found
    assert hits == [hit for hit in whole if hit["event"]["id"].startswith(prefix)]


def test_a_scoped_list_is_paged_over_its_scope(scoped):
    scope = scoped.events(prefix="user-1/")
    assert ids(scope) == ["user-1/note", "user-1/note", "user-1/todo", "user-1/plan"]
    first = scoped("get_all_events", {"prefix": "user-1/", "limit": 3})
    assert first == {"ok": True, "page": {"next_offset": 3, "total": 4}, "result": scope[:3]}
    assert scoped("get_all_events", {"prefix": "user-1/", "offset": 3}) == ok(scope[3:])
    hits = scoped("search", {"query": "tea", "prefix": "user-", "limit": 1})
    assert hits["page"] == {"next_offset": 1, "total": 3}


def test_an_empty_store_scopes_erases_and_retracts_nothing():
    agent = CheckedAgent(allow_erase=True)
    assert agent("get_all_events", {"prefix": "u"}) == ok([])
    assert agent("search", {"prefix": "u"}) == ok([])
    assert agent("erase", {"prefix": "u"}) == ok({"status": "erased", "versions": 0})
    assert agent("retract", {"id": "u"}) == error(
        "retract: 'u' is not stored; nothing was recorded")


@pytest.mark.parametrize("tool", SCOPED_TOOLS)
@pytest.mark.parametrize("prefix, given", [("", '""'), (["user-1/"], "array")],
                         ids=["empty", "list"])
def test_a_prefix_must_be_a_non_empty_string(scoped, tool, prefix, given):
    required = {"start": 0, "end": 1} if tool in ("query_range", "what_happened_during") else {}
    before = scoped.events()
    assert scoped(tool, {**required, "prefix": prefix}) == error(
        f'{tool}: argument "prefix" must be a non-empty string, got {given}')
    assert scoped.events() == before


# --- erase ---------------------------------------------------------------------------------------

ERASURES = [
    ({"ids": ["user-1/note"]}, 2),
    ({"ids": ["user-1/plan"]}, 1),  # a projection branch's
    ({"prefix": "user-1/"}, 4),
    ({"prefix": "user-1"}, 5),
    ({"prefix": "user-1/note"}, 2),
    ({"ids": ["user-2/note"], "prefix": "user-1/"}, 5),
    ({"ids": ["user-1/note"], "prefix": "user-1/"}, 4),
    ({"ids": ["nobody"]}, 0),
    ({"prefix": "nobody"}, 0),
    ({"ids": []}, 0),
]


@pytest.mark.parametrize("args, versions", ERASURES, ids=[str(args) for args, _ in ERASURES])
def test_erase_removes_every_version_of_the_ids_on_every_branch(scoped, args, versions):
    def erased(id):
        return id in args.get("ids", []) or id.startswith(args.get("prefix", "\0"))

    before = scoped.events()
    assert scoped("erase", args) == ok({"status": "erased", "versions": versions})
    assert scoped.events() == [event for event in before if not erased(event["id"])]
    for id in {event["id"] for event in before if erased(event["id"])}:
        assert scoped("history", {"id": id}) == ok([])
        assert scoped("get_event", {"id": id, "branch": "plan"}) == ok(None)


def test_erase_takes_retractions_with_the_versions(scoped):
    scoped("retract", {"id": "user-2/note"})
    assert scoped("erase", {"prefix": "user-2/"}) == ok({"status": "erased", "versions": 2})
    assert scoped("history", {"id": "user-2/note"}) == ok([])
    assert scoped("search", {"query": "tea", "latest_only": False, "prefix": "user-2/"}) == ok([])


@pytest.mark.parametrize("args, message", [
    ({}, "erase: give ids, prefix or both"),
    ({"ids": None, "prefix": None}, "erase: give ids, prefix or both"),
    ({"ids": "user-1/note"}, 'erase: argument "ids" must be an array of strings, got '
                             '"user-1/note"'),
    ({"ids": ["user-1/note", 1]},
     'erase: argument "ids" must be an array of strings; element 1 is number'),
    ({"id": "user-1/note"}, 'erase: unknown argument "id"; accepted arguments: ids, prefix'),
], ids=["nothing", "nulls", "lone-id", "not-text", "misspelt"])
def test_a_bad_erasure_answers_an_error_and_removes_nothing(scoped, args, message):
    before = scoped.events()
    assert scoped("erase", args) == error(message)
    assert scoped.events() == before
