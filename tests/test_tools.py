"""The tool-call adapter as an agent sees it: the catalogue, the envelopes, the exact messages."""

import gc
import json
from datetime import datetime, timedelta, timezone
from pathlib import Path

import jsonschema
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import taverin

FIXTURES = Path(__file__).parent / "fixtures"
TIME_SUFFIX = " (ISO 8601 UTC or int64 ns)"
TIME_KEYS = {"as_of", "start", "end", "valid_from", "valid_to", "recorded_at"}
BAD_TIMESTAMP = "timestamp must be ISO string or int64 nanoseconds"
NS_PER_S = 1_000_000_000
START = datetime(2024, 1, 1, tzinfo=timezone.utc)  # the story below starts here
START_NS = 1_704_067_200 * NS_PER_S


def at(second):
    """ISO text of a whole second after the start."""
    return (START + timedelta(seconds=second)).strftime("%Y-%m-%dT%H:%M:%S.000Z")


def ns(second):
    return START_NS + second * NS_PER_S


def event_json(id, start, end, recorded, *, type="", data=None, links=(), branch="main",
               confidence=1.0):
    """The event object the adapter writes for an event with whole-second times."""
    return {
        "branch_id": branch, "causal_links": list(links), "confidence": confidence,
        "data": data or {}, "id": id,
        "recorded_at": at(recorded), "recorded_at_ns": ns(recorded), "type": type,
        "valid_from": at(start), "valid_from_ns": ns(start),
        "valid_to": at(end), "valid_to_ns": ns(end),
    }


def event_args(id, start, end, recorded, **extra):
    return {"id": id, "valid_from": at(start), "valid_to": at(end), "recorded_at": at(recorded),
            **extra}


def ok(result):
    return {"ok": True, "result": result}


def error(message):
    return {"error": message, "ok": False}


def missing(key):
    return error(f"[json.exception.out_of_range.403] key '{key}' not found")


def wrong_type(expected, actual):
    return error(f"[json.exception.type_error.302] type must be {expected}, but is {actual}")


NO_ARGS = object()


class Agent:
    """A store, its engine and the adapter over them."""

    def __init__(self):
        self.core = taverin.TemporalCore()
        self.engine = taverin.TemporalEngine(self.core)
        self.adapter = taverin.LLMToolAdapter(self.core, self.engine)

    def __call__(self, tool, args=NO_ARGS):
        return self.adapter.handle_tool_call(tool, {} if args is NO_ARGS else args)


# a [0, 10] -> b [10, 20] -> c [30, 40] on main; d [60, 90] predicted on "plan", caused by c.
STORY = [
    ("add_event", event_args("a", 0, 10, 0, type="sense", data={"zone": "A"})),
    ("add_event", event_args("b", 10, 20, 1, type="move", causal_links=["a"])),
    ("add_event", event_args("c", 30, 40, 2, causal_links=["b"])),
    ("add_projection", event_args("d", 60, 90, 3, causal_links=["c"], branch_id="plan",
                                  confidence=0.5)),
]
A = event_json("a", 0, 10, 0, type="sense", data={"zone": "A"})
B = event_json("b", 10, 20, 1, type="move", links=["a"])
C = event_json("c", 30, 40, 2, links=["b"])
D = event_json("d", 60, 90, 3, links=["c"], branch="plan", confidence=0.5)


@pytest.fixture
def agent():
    return Agent()


@pytest.fixture
def story():
    agent = Agent()
    for tool, args in STORY:
        assert agent(tool, args) == ok({"status": "added"})
    return agent


# --- catalogue -----------------------------------------------------------------------------------

def test_catalogue_is_exactly_the_published_one(agent):
    expected = json.loads((FIXTURES / "tool_catalogue.json").read_text(encoding="utf-8"))
    catalogue = agent.adapter.get_tool_schemas()
    assert catalogue == expected
    assert [list(tool) for tool in catalogue] == [["description", "input_schema", "name"]] * 22
    assert agent("list_tools", None) == ok(catalogue)
    assert agent.adapter.get_tool_schemas() == catalogue


def test_every_input_schema_is_valid_draft_2020_12(agent):
    for tool in agent.adapter.get_tool_schemas():
        schema = tool["input_schema"]
        jsonschema.Draft202012Validator.check_schema(schema)
        assert set(schema["required"]) <= set(schema["properties"]), tool["name"]
        for key, prop in schema["properties"].items():
            is_time = prop.get("description", "").endswith(TIME_SUFFIX)
            assert is_time == (key in TIME_KEYS), (tool["name"], key)


def test_every_catalogued_tool_dispatches_and_nothing_else(story):
    names = [tool["name"] for tool in story.adapter.get_tool_schemas()]
    assert len(names) == len(set(names)) == 22
    for name in names:
        envelope = story(name, {"branch": "nowhere"})
        assert not envelope.get("error", "").startswith("unknown tool: "), name
    for name in ["lookup_event", "Now", "NOW", " now", "now ", "", "list_tools\0", "get-event"]:
        assert story(name, {}) == error("unknown tool: " + name)


def test_schemas_require_what_the_dispatcher_requires(story):
    """With no arguments, a tool with required arguments reports one of them missing."""
    for tool in story.adapter.get_tool_schemas():
        required = tool["input_schema"]["required"]
        envelope = story(tool["name"], {})
        if required:
            assert envelope in [missing(key) for key in required], tool["name"]
        else:
            assert envelope["ok"], tool["name"]


# --- success shapes ------------------------------------------------------------------------------

SUCCESSES = [
    ("get_event", {"id": "a"}, A),
    ("get_event", {"id": "nobody"}, None),
    ("get_event", {"id": "d", "branch": "plan", "as_of": ns(3)}, D),
    ("get_event", {"id": "d", "as_of": at(2)}, None),
    ("query_range", {"start": at(5), "end": ns(15)}, [A, B]),
    ("query_range", {"start": at(5), "end": at(15), "branch": "plan"}, []),
    ("what_happened_during", {"start": at(20), "end": at(60)}, [B, C, D]),
    ("explain", {"id": "c"}, {"causes": [A, B], "completed_before_target": True}),
    ("explain", {"id": "b", "require_completed_before": False},
     {"causes": [A], "completed_before_target": False}),
    ("explain", {"id": "c", "as_of": at(0)}, {"causes": [], "completed_before_target": True}),
    ("get_ancestors", {"id": "d"}, ["c", "b", "a"]),
    ("get_descendants", {"id": "a"}, ["b", "c", "d"]),
    ("get_descendants", {"id": "a", "branch": "main"}, ["b", "c"]),
    ("get_causes", {"id": "c"}, ["b"]),
    ("get_effects", {"id": "a", "as_of": None}, ["b"]),
    ("find_related", {"relation": "meets", "id": "a"}, ["b"]),
    ("find_related", {"relation": "precedes", "id": "a"}, ["c", "d"]),
    ("is_refuted", {"branch": "plan"}, False),
    ("is_refuted", {"branch": "never-heard-of"}, False),
    ("get_projections", {}, [D]),
    ("get_projections", {"branch": "main"}, []),
    ("get_refuted_branches", None, []),
    ("get_all_events", None, [A, B, C, D]),
    ("why_not", {"id": "d"}, []),
    ("explain_with",
     {"target_id": "e", "mutation": event_args("e", 40, 50, 4, causal_links=["c"])},
     {"causes": [A, B, C], "completed_before_target": True}),
    ("prune_branch", {"branch": "never-heard-of"}, {"status": "pruned"}),
]


@pytest.mark.parametrize("tool, args, result", SUCCESSES,
                         ids=[f"{t}-{i}" for i, (t, _, _) in enumerate(SUCCESSES)])
def test_tool_answers_its_result_shape(story, tool, args, result):
    assert story(tool, args) == ok(result)


def test_explain_with_leaves_the_store_untouched(story):
    before = story("get_all_events")
    story("explain_with", {"target_id": "c", "mutation": event_args("x", 0, 1, 9)})
    assert story("get_all_events") == before


def test_now_advances_strictly(agent):
    first = agent("now", None)["result"]
    second = agent("now", "ignored")["result"]
    assert list(first) == ["iso", "ns"]
    assert second["ns"] - first["ns"] >= 100
    assert first["iso"].endswith("Z") and len(first["iso"]) == len("2024-01-01T00:00:00.000Z")


def test_lifecycle_tools_change_the_store(story):
    assert story("refute_branch", {"branch": "plan"}) == ok({"status": "refuted"})
    assert story("is_refuted", {"branch": "plan"}) == ok(True)
    assert story("get_refuted_branches") == ok(["plan"])
    assert story("get_projections") == ok([])
    assert story("why_not", {"id": "d"}) == ok(
        [{"branch": "plan", "hypothetical_event": D, "would_have_been_causes": [C, B, A]}])
    assert story("promote_branch", {"branch": "plan"}) == ok({"status": "promoted"})
    assert story("is_refuted", {"branch": "plan"}) == ok(False)
    promoted = story("get_event", {"id": "d", "branch": "main"})["result"]
    assert (promoted["branch_id"], promoted["confidence"]) == ("main", 1.0)
    assert story("prune_branch", {"branch": "plan"}) == ok({"status": "pruned"})
    assert story("get_event", {"id": "d", "branch": "plan"}) == ok(None)
    assert story("get_event", {"id": "d"})["result"]["branch_id"] == "main"


# --- argument errors and reading order -----------------------------------------------------------

ERRORS = [
    ("get_event", {}, missing("id")),
    ("get_event", None, error("[json.exception.type_error.304] cannot use at() with null")),
    ("get_event", [], error("[json.exception.type_error.304] cannot use at() with array")),
    ("get_event", {"id": 5}, wrong_type("string", "number")),
    ("get_event", {"id": "a", "branch": 1}, wrong_type("string", "number")),
    ("get_event", {"as_of": 1.5}, error(BAD_TIMESTAMP)),
    ("get_event", {"branch": [], "as_of": 1.5}, wrong_type("string", "array")),
    ("get_event", {"id": "a", "as_of": True}, error(BAD_TIMESTAMP)),
    ("get_event", {"id": "a", "as_of": "2024-01-01"}, error("bad ISO timestamp: 2024-01-01")),
    ("query_range", {"end": 0}, missing("start")),
    ("query_range", {"start": 0}, missing("end")),
    ("query_range", {"start": "soon", "end": 1.0}, error("bad ISO timestamp: soon")),
    ("query_range", {"start": 0, "end": 0, "as_of": 0.0, "branch": 3},
     wrong_type("string", "number")),
    ("explain", {"require_completed_before": None}, wrong_type("boolean", "null")),
    ("explain", {"require_completed_before": 1, "id": "a"}, wrong_type("boolean", "number")),
    ("explain", None, error("[json.exception.type_error.306] cannot use value() with null")),
    ("explain", "c", error("[json.exception.type_error.306] cannot use value() with string")),
    ("explain", {"as_of": {}}, error(BAD_TIMESTAMP)),
    ("explain", {}, missing("id")),
    ("what_happened_during", {"start": None, "end": 0}, error(BAD_TIMESTAMP)),
    ("get_ancestors", {"as_of": 2.0}, error(BAD_TIMESTAMP)),
    ("get_effects", {"id": None}, wrong_type("string", "null")),
    ("find_related", {"relation": "before"}, error("unknown Allen relation: before")),
    ("find_related", {"relation": "Meets", "id": "a"}, error("unknown Allen relation: Meets")),
    ("find_related", {"id": "a"}, missing("relation")),
    ("find_related", {"relation": "meets", "as_of": "x"}, error("bad ISO timestamp: x")),
    ("promote_branch", {}, missing("branch")),
    ("refute_branch", {"branch": None}, wrong_type("string", "null")),
    ("is_refuted", 7, error("[json.exception.type_error.304] cannot use at() with number")),
    ("get_projections", {"branch": False}, wrong_type("string", "boolean")),
    ("why_not", {}, missing("id")),
    ("add_event", {"valid_from": 0}, missing("id")),
    ("add_event", {"id": "x", "valid_from": 0, "valid_to": 0, "recorded_at": None},
     error(BAD_TIMESTAMP)),
    ("add_event", {"id": "x", "valid_from": 0, "valid_to": 0, "confidence": "high"},
     wrong_type("number", "string")),
    ("add_event", {"id": "x", "valid_from": 0, "valid_to": 0, "data": {"k": True}},
     wrong_type("string", "boolean")),
    ("add_projection", {"id": "x", "valid_from": 0}, missing("valid_to")),
    ("explain_with", {}, missing("mutation")),
    ("explain_with", {"mutation": {"id": "m"}}, missing("valid_from")),
    ("explain_with", {"mutation": event_args("m", 0, 1, 0), "as_of": 1.5}, error(BAD_TIMESTAMP)),
    ("explain_with", {"mutation": event_args("m", 0, 1, 0)}, missing("target_id")),
    ("explain_with", {"mutation": None, "target_id": "c"},
     error("[json.exception.type_error.304] cannot use at() with null")),
]


@pytest.mark.parametrize("tool, args, envelope", ERRORS,
                         ids=[f"{t}-{i}" for i, (t, _, _) in enumerate(ERRORS)])
def test_bad_arguments_answer_the_first_error_in_reading_order(story, tool, args, envelope):
    before = story.adapter.handle_tool_call("get_all_events", None)
    assert story(tool, args) == envelope
    assert story.adapter.handle_tool_call("get_all_events", None) == before


def test_add_projection_of_an_unnamed_branch_reads_main_and_is_refused(agent):
    """Adding nothing must not answer success."""
    answer = agent("add_projection", event_args("x", 0, 1, 0))
    assert answer == error("add_projection: branch_id must name a projection branch, not 'main'")


# --- mended faults -------------------------------------------------------------------------------

@pytest.mark.parametrize("text, stored", [
    ("2024-01-02T03:04:05+02:00", "2024-01-02T01:04:05.000Z"),
    ("2024-01-02T03:04:05-0130", "2024-01-02T04:34:05.000Z"),
    ("2024-01-02T03:04:05.250+05", "2024-01-01T22:04:05.250Z"),
    ("2024-01-02T03:04:05", "2024-01-02T03:04:05.000Z"),
    ("2024-01-02T03:04:05z", "2024-01-02T03:04:05.000Z"),
], ids=["colon-offset", "compact-west", "hours-only", "no-zone", "lower-z"])
def test_zone_offsets_are_applied(agent, text, stored):
    agent("add_event", {"id": "x", "valid_from": text, "valid_to": text, "recorded_at": 0})
    assert agent("get_event", {"id": "x"})["result"]["valid_from"] == stored


@pytest.mark.parametrize("suffix", [" PST", "garbage", "+2", "+02:00:00", "Z+01:00", "+25:00"])
def test_other_trailing_text_is_a_bad_timestamp(agent, suffix):
    text = "2024-01-02T03:04:05" + suffix
    assert agent("query_range", {"start": text, "end": 0}) == error("bad ISO timestamp: " + text)


@pytest.mark.parametrize("text", ["2025-02-30T00:00:00Z", "2025-04-31T12:00:00Z",
                                  "2023-02-29T00:00:00Z", "2100-02-29T00:00:00Z"])
def test_impossible_calendar_dates_are_bad_timestamps(agent, text):
    """30 February used to roll over into March, putting valid_from after valid_to."""
    answer = agent("add_event", {"id": "x", "valid_from": text, "valid_to": text})
    assert answer == error("bad ISO timestamp: " + text)
    assert agent("get_all_events") == ok([])


def test_leap_days_of_leap_years_read(agent):
    agent("add_event", {"id": "x", "valid_from": "2024-02-29T00:00:00Z",
                        "valid_to": "2000-02-29T23:59:59Z", "recorded_at": 0})
    event = agent("get_event", {"id": "x"})["result"]
    assert (event["valid_from"], event["valid_to"]) == ("2024-02-29T00:00:00.000Z",
                                                       "2000-02-29T23:59:59.000Z")


FUTURE = "2100-01-01T00:00:00.000Z"
FUTURE_NS = 4_102_444_800 * NS_PER_S


def test_unrecorded_events_take_the_store_clock_not_the_wall_clock(agent):
    """A stored future recorded_at must not let a later add sort before it."""
    agent("add_event", {"id": "x", "valid_from": 0, "valid_to": 0, "recorded_at": FUTURE,
                        "type": "old"})
    assert agent("add_event", {"id": "x", "valid_from": 0, "valid_to": 0, "type": "new"}) == ok(
        {"status": "added"})
    latest = agent("get_event", {"id": "x"})["result"]
    assert (latest["type"], latest["recorded_at_ns"]) == ("new", FUTURE_NS + 1000)
    agent("add_projection", {"id": "y", "valid_from": 0, "valid_to": 0, "branch_id": "p"})
    assert agent("get_event", {"id": "y"})["result"]["recorded_at_ns"] == FUTURE_NS + 2000
    assert agent("now")["result"] == {"iso": "2100-01-01T00:00:00.000Z", "ns": FUTURE_NS + 3000}
    # An explicit recorded_at is kept as given, through the tool and through Python alike.
    agent("add_event", {"id": "z", "valid_from": 0, "valid_to": 0, "recorded_at": 500})
    assert agent("get_event", {"id": "z"})["result"]["recorded_at_ns"] == 500


def test_explain_with_stamps_the_mutation_on_the_fork_only(agent):
    agent("add_event", {"id": "cause", "valid_from": 0, "valid_to": 10, "recorded_at": FUTURE,
                        "type": "stored"})
    agent("add_event", {"id": "t", "valid_from": 20, "valid_to": 30, "recorded_at": FUTURE,
                        "causal_links": ["cause"]})
    mutation = {"id": "cause", "valid_from": 0, "valid_to": 10, "type": "hypothetical"}
    answer = agent("explain_with", {"target_id": "t", "mutation": mutation})
    assert [cause["type"] for cause in answer["result"]["causes"]] == ["hypothetical"]
    assert answer["result"]["causes"][0]["recorded_at_ns"] == FUTURE_NS + 1000
    # The real store's clock did not move: its next reading is the first microsecond after FUTURE.
    assert agent("now")["result"]["ns"] == FUTURE_NS + 1000


MAIN_REFUSALS = [
    ("add_projection", {"id": "x", "valid_from": 0, "valid_to": 0, "branch_id": "main"},
     "add_projection: branch_id must name a projection branch, not 'main'"),
    ("add_projection", {"id": "x", "valid_from": 0, "valid_to": 0},
     "add_projection: branch_id must name a projection branch, not 'main'"),
    ("promote_branch", {"branch": "main"}, "promote_branch: the main branch cannot be promoted"),
    ("refute_branch", {"branch": "main"}, "refute_branch: the main branch cannot be refuted"),
    ("prune_branch", {"branch": "main"}, "prune_branch: the main branch cannot be pruned"),
    ("promote_branch", {"branch": "ghost"}, "promote_branch: unknown branch: ghost"),
]


@pytest.mark.parametrize("tool, args, message", MAIN_REFUSALS,
                         ids=["projection-on-main", "projection-unnamed", "promote-main",
                              "refute-main", "prune-main", "promote-unknown"])
def test_calls_that_would_do_nothing_are_refused_and_change_nothing(story, tool, args, message):
    before = story("get_all_events")
    refuted_before = story("get_refuted_branches")
    assert story(tool, args) == error(message)
    assert story("get_all_events") == before
    assert story("get_refuted_branches") == refuted_before
    assert story("is_refuted", {"branch": "main"}) == ok(False)


def test_python_lifecycle_methods_stay_silent_on_main():
    core = taverin.TemporalCore()
    core.promote_branch("main")
    core.refute_branch("main")
    core.prune_branch("main")
    core.promote_branch("ghost")
    assert not core.is_refuted("main")


@pytest.mark.parametrize("depth", [10_000, 200_000])
def test_deep_arguments_raise_recursion_error(agent, depth):
    nested = []
    for _ in range(depth):
        nested = [nested]
    with pytest.raises(RecursionError):
        agent.adapter.handle_tool_call("get_event", {"id": "a", "extra": nested})
    deep_dict = {}
    for _ in range(depth):
        deep_dict = {"k": deep_dict}
    with pytest.raises(RecursionError):
        agent.adapter.handle_tool_call("get_event", deep_dict)


def test_moderately_nested_arguments_still_convert(agent):
    nested = "leaf"
    for _ in range(100):
        nested = [nested]
    assert agent("get_event", {"id": "a", "extra": nested}) == ok(None)


# --- JSON conversion -----------------------------------------------------------------------------

class Key:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


class BadKey:
    def __str__(self):
        raise KeyError("no text")


class MyInt(int):
    pass


class MyStr(str):
    pass


def stored_data(agent, id, data, links=()):
    agent("add_event", {"id": id, "valid_from": 0, "valid_to": 0, "recorded_at": 0,
                        "data": data, "causal_links": links})
    event = agent("get_event", {"id": id})["result"]
    return event["data"], event["causal_links"]


def test_dict_keys_become_str_and_later_duplicates_win(agent):
    data, _ = stored_data(agent, "x", {1: "int key", "1": "str key", Key("k"): "v", None: "n"})
    assert data == {"1": "str key", "k": "v", "None": "n"}
    data, _ = stored_data(agent, "y", {"1": "str key", 1: "int key"})
    assert data == {"1": "int key"}


def test_tuples_and_subclasses_convert(agent):
    data, links = stored_data(agent, "x", {MyStr("k"): MyStr("v")}, links=("a", MyStr("b")))
    assert (data, links) == ({"k": "v"}, ["a", "b"])
    assert agent("get_event", {"id": "x", "as_of": MyInt(0)})["result"]["id"] == "x"


def test_bool_stays_bool(agent):
    assert agent("get_event", {"id": True}) == wrong_type("string", "boolean")
    assert agent("get_event", {"id": "x", "as_of": False}) == error(BAD_TIMESTAMP)


def test_result_dicts_come_back_in_key_order(story):
    event = story("get_event", {"id": "a"})["result"]
    assert list(event) == sorted(event)
    assert list(story("get_event", {})) == ["error", "ok"]
    assert list(story("now")) == ["ok", "result"]


@pytest.mark.parametrize("args", [
    {"id": {1, 2}}, {"id": b"a"}, {"id": object()}, [{"nested": {"deep": frozenset()}}],
    {"id": "a", "extra": [1, 2, {3}]}, b"{}",
], ids=["set", "bytes", "object", "nested-frozenset", "set-in-list", "bytes-args"])
def test_unconvertible_arguments_raise_type_error(agent, args):
    with pytest.raises(TypeError):
        agent.adapter.handle_tool_call("get_event", args)


@pytest.mark.parametrize("value", [2**63, -(2**63) - 1, 10**30])
def test_integers_outside_64_bits_raise_runtime_error(agent, value):
    with pytest.raises(RuntimeError):
        agent.adapter.handle_tool_call("get_event", {"id": "a", "as_of": [0, {"n": value}]})


def test_64_bit_integer_limits_convert(agent):
    assert agent("get_event", {"id": "a", "as_of": 2**63 - 1}) == ok(None)
    assert agent("get_event", {"id": "a", "as_of": -(2**63)}) == ok(None)


def test_str_of_a_key_raising_propagates(agent):
    with pytest.raises(KeyError):
        agent.adapter.handle_tool_call("get_event", {BadKey(): 1})


def test_adapter_keeps_core_and_engine_alive():
    core = taverin.TemporalCore()
    adapter = taverin.LLMToolAdapter(engine=taverin.TemporalEngine(core), core=core)
    del core
    gc.collect()
    adapter.handle_tool_call(tool_name="add_event",
                             args={"id": "x", "valid_from": 0, "valid_to": 0})
    assert adapter.handle_tool_call("explain", {"id": "x"}) == ok(
        {"causes": [], "completed_before_target": True})
    assert len(adapter.handle_tool_call("get_all_events", None)["result"]) == 1


def test_adapter_requires_a_core_and_an_engine():
    core = taverin.TemporalCore()
    with pytest.raises(TypeError):
        taverin.LLMToolAdapter(core, core)
    with pytest.raises(TypeError):
        taverin.LLMToolAdapter(core)


# --- the agent transcript ------------------------------------------------------------------------

def transcript_steps():
    lines = (FIXTURES / "agent_transcript.jsonl").read_text(encoding="utf-8").splitlines()
    return [json.loads(line) for line in lines if line.strip()]


def test_agent_transcript_replays_exactly():
    agent = Agent()
    for number, step in enumerate(transcript_steps(), start=1):
        envelope = agent(step["tool"], step["args"])
        assert envelope == step["expect"], f"step {number}: {step.get('note', step['tool'])}"


# --- fuzz ----------------------------------------------------------------------------------------

TOOL_NAMES = [tool["name"] for tool in json.loads(
    (FIXTURES / "tool_catalogue.json").read_text(encoding="utf-8"))]

scalars = st.one_of(
    st.none(), st.booleans(), st.integers(min_value=-(2**63), max_value=2**63 - 1),
    st.floats(allow_nan=False), st.text(max_size=12),
    st.sampled_from(["main", "plan", "a", "b", "meets", "2024-01-01T00:00:05Z",
                     "2024-01-01T00:00:05+01:00", "2024-01-01"]))
json_values = st.recursive(scalars, lambda inner: st.one_of(
    st.lists(inner, max_size=3), st.dictionaries(st.text(max_size=6), inner, max_size=3)),
    max_leaves=8)
argument_names = st.sampled_from(
    ["id", "target_id", "branch", "branch_id", "as_of", "start", "end", "relation", "mutation",
     "valid_from", "valid_to", "recorded_at", "require_completed_before", "causal_links", "data",
     "confidence", "type"])
tool_arguments = st.one_of(
    st.dictionaries(argument_names, json_values, max_size=8),
    json_values)


@pytest.mark.parametrize("tool", TOOL_NAMES)
@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(args=tool_arguments)
def test_random_arguments_always_answer_an_envelope(tool, args):
    agent = FUZZ_AGENT
    envelope = agent(tool, args)
    if envelope["ok"]:
        assert list(envelope) == ["ok", "result"]
    else:
        assert list(envelope) == ["error", "ok"] and isinstance(envelope["error"], str)


FUZZ_AGENT = Agent()
for _tool, _args in STORY:
    FUZZ_AGENT(_tool, _args)
