"""What checked tool answers hold: times that read back to the very tick, years every reader
takes, pages bounded in count and in bytes, JSON text in and out, and calls that leave the GIL to
other threads."""

import json
import sys
import threading
import time

import pytest

import taverin
from test_tools import at, error, ok

NS_PER_S = 1_000_000_000
START_NS = 1_704_067_200 * NS_PER_S  # 2024-01-01T00:00:00Z
YEARS = "(the year must be from 0001 to 9999)"


class CheckedMemory:
    """A store and a checked adapter over it, answering as the adapter does."""

    def __init__(self, core=None):
        self.core = core or taverin.TemporalCore()
        self.adapter = taverin.LLMToolAdapter(self.core, taverin.TemporalEngine(self.core),
                                              checked=True)
        self.handle_tool_call = self.adapter.handle_tool_call
        self.handle_tool_call_json = self.adapter.handle_tool_call_json


def checked_adapter(core=None):
    return CheckedMemory(core)


def call(adapter, tool, args):
    return adapter.handle_tool_call(tool, args)


def add(adapter, id, start, end, **extra):
    answer = call(adapter, "add_event", {"id": id, "valid_from": start, "valid_to": end, **extra})
    assert answer == ok({"status": "added"}), answer


# --- times ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("checked", [True, False], ids=["checked", "default"])
@pytest.mark.parametrize("text", ["0000-01-01T00:00:00Z", "0000-12-31T23:59:59.999+00:00"])
def test_year_zero_is_refused_naming_the_accepted_years(checked, text):
    core = taverin.TemporalCore()
    adapter = taverin.LLMToolAdapter(core, taverin.TemporalEngine(core), checked=checked)
    answer = call(adapter, "add_event", {"id": "x", "valid_from": text, "valid_to": text})
    assert not answer["ok"] and answer["error"].endswith(f"bad ISO timestamp: {text} {YEARS}")
    assert core.get_all_events() == []


def test_the_first_and_last_readable_instants_store_and_read_back():
    adapter = checked_adapter()
    add(adapter, "x", "0001-01-01T00:00:00Z", "9999-12-31T23:59:59.9999999Z", recorded_at=0)
    event = call(adapter, "get_event", {"id": "x"})["result"]
    assert (event["valid_from"], event["valid_to"]) == ("0001-01-01T00:00:00.000Z",
                                                       "9999-12-31T23:59:59.9999999Z")
    assert event["valid_from_ns"] is None and event["valid_to_ns"] is None
    assert adapter.core.get("x").valid_from.year == 1


@pytest.mark.parametrize("text, stored, stored_ns", [
    ("1066-10-14T09:00:00Z", "1066-10-14T09:00:00.000Z", None),
    ("2300-01-01T00:00:00Z", "2300-01-01T00:00:00.000Z", None),
    ("1677-09-21T00:12:43.1452242Z", "1677-09-21T00:12:43.1452242Z", -(2**63) + 8),
    ("1677-09-21T00:12:43.1452241Z", "1677-09-21T00:12:43.1452241Z", None),
    ("2262-04-11T23:47:16.8547758Z", "2262-04-11T23:47:16.8547758Z", 2**63 - 8),
    ("2262-04-11T23:47:16.8547759Z", "2262-04-11T23:47:16.8547759Z", None),
], ids=["1066", "2300", "first-int64", "before-int64", "last-int64", "after-int64"])
def test_ns_fields_are_null_where_64_bits_cannot_hold_the_time(text, stored, stored_ns):
    adapter = checked_adapter()
    add(adapter, "x", text, text, recorded_at=0)
    event = call(adapter, "get_event", {"id": "x"})["result"]
    assert (event["valid_from"], event["valid_from_ns"]) == (stored, stored_ns)
    # What the answer says reads back as the same time.
    add(adapter, "y", event["valid_from"], event["valid_to"], recorded_at=0)
    assert call(adapter, "get_event", {"id": "y"})["result"]["valid_to"] == stored


def test_an_events_own_recorded_at_sent_back_as_as_of_finds_it():
    adapter = checked_adapter()
    recorded = START_NS + 123_456_700  # a time between two milliseconds
    add(adapter, "x", 0, 0, recorded_at=recorded)
    add(adapter, "x", 0, 0, recorded_at=recorded + 100, type="later")
    first = call(adapter, "history", {"id": "x"})["result"][0]
    assert first["recorded_at"] == "2024-01-01T00:00:00.1234567Z"
    assert call(adapter, "get_event", {"id": "x", "as_of": first["recorded_at"]})["result"] == first
    now = call(adapter, "now", {})["result"]  # the clock's reading reads back as itself too
    add(adapter, "z", now["iso"], now["iso"], recorded_at=now["iso"])
    assert call(adapter, "get_event", {"id": "z"})["result"]["recorded_at_ns"] == now["ns"]


@pytest.mark.parametrize("fraction, ticks", [("", 0), (".1", 1_000_000), (".0000001", 1),
                                             (".00000019", 1), (".123456789", 1_234_567)])
def test_iso_fractions_of_any_length_read_to_the_tick(fraction, ticks):
    adapter = checked_adapter()
    add(adapter, "x", f"2024-01-01T00:00:00{fraction}Z", START_NS + NS_PER_S, recorded_at=0)
    assert call(adapter, "get_event", {"id": "x"})["result"]["valid_from_ns"] == (
        START_NS + ticks * 100)


def test_the_default_adapter_keeps_its_millisecond_form():
    core = taverin.TemporalCore()
    default = taverin.LLMToolAdapter(core, taverin.TemporalEngine(core))
    default.handle_tool_call("add_event", {"id": "x", "valid_from": START_NS + 100,
                                           "valid_to": START_NS + 100, "recorded_at": 0})
    event = default.handle_tool_call("get_event", {"id": "x"})["result"]
    assert (event["valid_from"], event["valid_from_ns"]) == ("2024-01-01T00:00:00.000Z",
                                                             START_NS + 100)


# --- pages ---------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def chain():
    """150 events on main, each caused by the one before it."""
    adapter = checked_adapter()
    adapter.core.add_events((f"e{n}", taverin_time(n), taverin_time(n), taverin_time(0), "", {},
                             [f"e{n - 1}"] if n else []) for n in range(150))
    return adapter


def taverin_time(second):
    import datetime as dt

    return dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc) + dt.timedelta(seconds=second)


@pytest.mark.parametrize("tool, args", [
    ("get_all_events", {}),
    ("query_range", {"start": 0, "end": at(10_000)}),
    ("what_happened_during", {"start": 0, "end": at(10_000)}),
    ("get_ancestors", {"id": "e149"}),
    ("history", {"id": "e1"}),
])
def test_list_tools_answer_a_page_of_a_hundred_by_default(chain, tool, args):
    answer = call(chain, tool, args)
    total = 1 if tool == "history" else 149 if tool == "get_ancestors" else 150
    if total <= 100:
        assert "page" not in answer and len(answer["result"]) == total
        return
    assert len(answer["result"]) == 100
    assert answer["page"] == {"next_offset": 100, "total": total}
    rest = call(chain, tool, {**args, "offset": 100})
    assert len(rest["result"]) == total - 100 and "page" not in rest


@pytest.mark.parametrize("tool, args", [
    ("explain", {"id": "e149"}),
    ("explain_with", {"target_id": "m", "mutation": {"id": "m", "valid_from": at(200),
                                                     "valid_to": at(200),
                                                     "causal_links": ["e149"]}}),
])
def test_explanations_page_their_causes(chain, tool, args):
    first = call(chain, tool, {**args, "limit": 60})
    total = 149 if tool == "explain" else 150
    assert len(first["result"]["causes"]) == 60
    assert first["page"] == {"next_offset": 60, "total": total}
    rest = call(chain, tool, {**args, "offset": 60})
    ids = [cause["id"] for cause in first["result"]["causes"] + rest["result"]["causes"]]
    assert ids == [f"e{n}" for n in range(total)] and "page" not in rest


def test_why_not_entries_hold_a_first_page_of_causes_and_their_count():
    memory = checked_adapter()
    memory.core.add_events((f"e{n}", taverin_time(n), taverin_time(n), taverin_time(0), "", {},
                            [f"e{n - 1}"] if n else []) for n in range(150))
    call(memory, "add_projection", {"id": "m", "valid_from": at(200), "valid_to": at(200),
                                    "branch_id": "plan", "causal_links": ["e149"]})
    call(memory, "refute_branch", {"branch": "plan"})
    [entry] = call(memory, "why_not", {"id": "m"})["result"]
    assert entry["would_have_been_causes_total"] == 150
    assert [cause["id"] for cause in entry["would_have_been_causes"]] == [
        f"e{n}" for n in range(149, 49, -1)]
    default = taverin.LLMToolAdapter(memory.core, taverin.TemporalEngine(memory.core))
    [whole] = default.handle_tool_call("why_not", {"id": "m"})["result"]
    assert len(whole["would_have_been_causes"]) == 150 and len(whole) == 3


def carried_size(value):
    """Bytes of value's JSON text once quoted inside another JSON string."""
    return len(json.dumps(json.dumps(value, ensure_ascii=False), ensure_ascii=False).encode())


def test_a_page_ends_before_half_a_mebibyte_of_json():
    adapter = checked_adapter()
    big = {"text": "\"\\\n" * 20_000}  # escapes grow it once more inside a message
    for n in range(40):
        add(adapter, f"e{n}", 0, 0, data=big, recorded_at=0)
    offset, ids = 0, []
    while True:
        answer = call(adapter, "get_all_events", {"offset": offset})
        assert 0 < carried_size(answer["result"]) <= 512 * 1024
        ids += [event["id"] for event in answer["result"]]
        if "page" not in answer:
            break
        assert answer["page"]["total"] == 40
        offset = answer["page"]["next_offset"]
    assert ids == [f"e{n}" for n in range(40)]


def test_one_item_larger_than_a_page_still_comes_alone():
    adapter = checked_adapter()
    add(adapter, "huge", 0, 0, data={"text": "x" * 600_000}, recorded_at=0)
    add(adapter, "small", 0, 0, recorded_at=0)
    answer = call(adapter, "get_all_events", {})
    assert [event["id"] for event in answer["result"]] == ["huge"]
    assert answer["page"] == {"next_offset": 1, "total": 2}


# --- JSON text in and out ------------------------------------------------------------------------

@pytest.mark.parametrize("tool, args", [
    ("get_event", {"id": "e3"}), ("get_all_events", {"limit": 2}), ("get_event", {"id": 5}),
    ("explain", {"id": "e5", "as_of": None}), ("nope", {}), ("now", []),
])
def test_json_text_answers_what_the_dict_call_answers(chain, tool, args):
    text = chain.handle_tool_call_json(tool, json.dumps(args))
    assert json.loads(text) == chain.handle_tool_call(tool, args)


@pytest.mark.parametrize("text, message", [
    ("{\"id\": ", "get_event: the arguments are not JSON text: "),
    ("{\"id\": NaN}", "get_event: the arguments are not JSON text: "),
    ("[" * 40 + "]" * 40, "get_event: the arguments: nested deeper than 32 levels"),
])
def test_json_text_that_cannot_be_read_answers_an_error(chain, text, message):
    answer = json.loads(chain.handle_tool_call_json("get_event", text))
    assert answer["ok"] is False and answer["error"].startswith(message)


@pytest.mark.parametrize("nanoseconds", [2**63, 2**64 - 1])
def test_integer_times_past_64_bits_are_refused_not_read_as_another_time(nanoseconds):
    memory = checked_adapter()
    text = json.dumps({"id": "x", "valid_from": nanoseconds, "valid_to": nanoseconds})
    answer = json.loads(memory.handle_tool_call_json("add_event", text))
    assert answer == error(
        'add_event: argument "valid_from" must be an ISO 8601 UTC timestamp string or integer '
        "nanoseconds within the signed 64-bit range (the years 1677 to 2262), got "
        f"{nanoseconds}")
    assert memory.core.get_all_events() == []


def test_json_text_keeps_unicode_and_changes_the_store_as_the_dict_call_does():
    adapter = checked_adapter()
    answer = adapter.handle_tool_call_json(
        "add_event", json.dumps({"id": "café ☕", "valid_from": 0, "valid_to": 0}))
    assert json.loads(answer) == ok({"status": "added"})
    assert json.loads(adapter.handle_tool_call_json("get_event", '{"id": "café ☕"}'))[
        "result"]["id"] == "café ☕"


# --- the GIL -------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def large():
    core = taverin.TemporalCore()
    core.add_events((f"e{n}", taverin_time(n), taverin_time(n + 1), taverin_time(0), "step",
                     {"n": str(n)}, [f"e{n - 1}"] if n else []) for n in range(100_000))
    return checked_adapter(core)


@pytest.mark.parametrize("entry", ["handle_tool_call", "handle_tool_call_json"])
def test_another_thread_keeps_running_during_a_long_tool_call(large, entry):
    """With a switch interval far longer than the call, the ticker can only run while the call
    has let go of the GIL."""
    ticks = 0
    running = True

    def ticker():
        nonlocal ticks
        while running:
            ticks += 1
            time.sleep(0.0005)

    args = {"id": "e99999", "limit": 1}
    arguments = json.dumps(args) if entry.endswith("json") else args
    interval = sys.getswitchinterval()
    thread = threading.Thread(target=ticker)
    sys.setswitchinterval(30)
    try:
        thread.start()
        time.sleep(0.01)
        before = ticks
        answer = getattr(large, entry)("explain", arguments)
        during = ticks - before
    finally:
        running = False
        sys.setswitchinterval(interval)
        thread.join()
    answer = json.loads(answer) if isinstance(answer, str) else answer
    assert answer["page"] == {"next_offset": 1, "total": 99_999}
    assert during >= 3


def test_unchecked_errors_keep_their_messages_without_the_gil():
    core = taverin.TemporalCore()
    default = taverin.LLMToolAdapter(core, taverin.TemporalEngine(core))
    assert default.handle_tool_call("get_event", {"as_of": 1.5}) == error(
        "timestamp must be ISO string or int64 nanoseconds")
