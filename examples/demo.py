"""A delivery robot remembers its day: what it perceived, what it did, and a correction."""

import datetime as dt
import json
import os
import tempfile

import taverin
import watch_demo  # beside this file

UTC = dt.timezone.utc
MORNING = dt.datetime(2025, 6, 2, 9, 0, tzinfo=UTC)


def minutes(n):
    return MORNING + dt.timedelta(minutes=n)


def event(id, start, end, type, data=None, causes=(), recorded=None, branch="main",
          confidence=1.0):
    """A TemporalEvent valid from start to end (minutes after 09:00), learned at recorded."""
    e = taverin.TemporalEvent()
    e.id, e.type, e.branch_id, e.confidence = id, type, branch, confidence
    e.valid_from, e.valid_to = minutes(start), minutes(end)
    e.recorded_at = minutes(recorded if recorded is not None else end)
    e.data = data or {}
    e.causal_links = list(causes)
    return e


def show(title, events):
    print(f"{title}:")
    for e in events:
        print(f"  {e.id:<14} {e.type:<10} {e.valid_from:%H:%M}-{e.valid_to:%H:%M} {e.data}")


def survive_restart(memory):
    """Save the memory to a snapshot file, load it into a fresh store, ask the same question."""
    question = "door-seen as of 09:30"
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "robot-memory.snapshot")
        taverin.TemporalPersistence(memory).save(path)
        restored = taverin.TemporalCore()
        taverin.TemporalPersistence(restored).load(path)
        print(f"\nsaved {len(memory.get_all_events())} event versions in "
              f"{os.path.getsize(path)} bytes, loaded them into a fresh store")
    for name, store in (("before saving", memory), ("after loading", restored)):
        print(f"{question}, {name}:", store.get("door-seen", as_of=minutes(30)).data)


def main():
    memory = taverin.TemporalCore()
    memory.add_event(event("order", 0, 1, "message", {"parcel": "P-17", "to": "Elm St 4"}))
    memory.add_event(event("pickup", 5, 8, "action", {"parcel": "P-17"}, causes=["order"]))
    memory.add_event(event("door-seen", 20, 21, "perception", {"door": "closed"}, causes=["pickup"]))
    memory.add_event(event("drop-off", 22, 24, "action", {"where": "porch"}, causes=["door-seen"]))
    # At 09:40 the camera log is re-read: the door was open after all. A new version is
    # recorded; the old belief stays in the history.
    memory.add_event(event("door-seen", 20, 21, "perception", {"door": "open"},
                           causes=["pickup"], recorded=40))

    print(taverin.__doc__.splitlines()[0], taverin.__version__, "\n")
    print("door-seen now:       ", memory.get("door-seen").data)
    print("door-seen as of 09:30:", memory.get("door-seen", as_of=minutes(30)).data)
    show("\nwhat held between 09:15 and 09:30",
         memory.query_range(taverin.TimeWindow(minutes(15), minutes(30))))
    print("\ntransaction clock:", memory.now().isoformat())
    reasoning(memory)
    survive_restart(memory)
    agent_session()
    print("\n--- a watch over a camera site")
    watch_demo.main()


def reasoning(memory):
    """The robot forecasts its return, the forecast fails, and it asks why."""
    print("\n--- why things happened, and why the forecast did not")
    memory.add_projection(event("back-at-depot", 35, 36, "arrival", {"dock": "2"},
                                causes=["drop-off"], recorded=24, branch="eta-forecast",
                                confidence=0.8))
    memory.add_event(event("flat-tyre", 27, 28, "perception", {"wheel": "rear-left"},
                           causes=["drop-off"], recorded=28))
    memory.add_event(event("wait-for-tow", 28, 70, "action", {"reason": "flat tyre"},
                           causes=["flat-tyre"], recorded=29))
    memory.refute_branch("eta-forecast")
    print("refuted branches:", memory.get_refuted_branches())

    engine = taverin.TemporalEngine(memory)
    show("explain(wait-for-tow): its causes in time order",
         engine.explain("wait-for-tow").causes)
    flat, wait = memory.get("flat-tyre"), memory.get("wait-for-tow")
    print("flat-tyre", memory.get_allen_relation(flat, wait), "wait-for-tow")
    for entry in memory.why_not("back-at-depot"):
        print(f"why_not(back-at-depot): {entry!r}")
        show("  the forecast would have followed", entry.would_have_been_causes)

    memory.add_event(event("tow-truck", 50, 60, "action", {"service": "RoadBot"},
                           causes=["wait-for-tow"], recorded=30))
    print("\nwhat happens while the robot waits:",
          memory.find_related("wait-for-tow", taverin.AllenRelation.Contains))
    arrival = event("back-at-depot", 65, 66, "arrival", causes=["tow-truck"], recorded=30)
    hypothetical = engine.explain_with("back-at-depot", arrival)
    print("explain_with(back-at-depot, towed home at 10:05):",
          [e.id for e in hypothetical.causes], "(the wait had not ended by then)")
    print("the memory itself is unchanged: get(back-at-depot) =", memory.get("back-at-depot"))


def iso(n):
    """ISO text of n minutes after 09:00, as a tool call carries times."""
    return minutes(n).strftime("%Y-%m-%dT%H:%M:%SZ")


def compact(value):
    """An envelope on one line, each event object shortened to id[valid span] type data."""
    if isinstance(value, dict) and "valid_from_ns" in value:
        span = f"{value['valid_from'][11:16]}-{value['valid_to'][11:16]}"
        branch = "" if value["branch_id"] == "main" else "@" + value["branch_id"]
        return f"{value['id']}{branch}[{span}] {value['type']} {json.dumps(value['data'])}"
    if isinstance(value, dict):
        return "{" + ", ".join(f"{key}: {compact(item)}" for key, item in value.items()) + "}"
    if isinstance(value, list):
        return "[" + ", ".join(compact(item) for item in value) + "]"
    return json.dumps(value)


def agent_session():
    """The same morning, told by an agent through the JSON tool calls of LLMToolAdapter."""
    memory = taverin.TemporalCore()
    tools = taverin.LLMToolAdapter(memory, taverin.TemporalEngine(memory))
    names = [tool["name"] for tool in tools.get_tool_schemas()]
    print(f"\n--- an agent's session: {len(names)} tools ({', '.join(names[:4])}, ...)")

    def call(tool, **args):
        print(f"> {tool} {json.dumps(args, separators=(',', ':'))}")
        print(f"  {compact(tools.handle_tool_call(tool, args))}")

    call("add_event", id="order", valid_from=iso(0), valid_to=iso(1), recorded_at=iso(1),
         type="message", data={"parcel": "P-17", "to": "Elm St 4"})
    call("add_event", id="pickup", valid_from=iso(5), valid_to=iso(8), recorded_at=iso(8),
         type="action", data={"parcel": "P-17"}, causal_links=["order"])
    call("add_event", id="door-seen", valid_from=iso(20), valid_to=iso(21), recorded_at=iso(21),
         type="perception", data={"door": "closed"}, causal_links=["pickup"])
    call("add_projection", id="drop-off", valid_from=iso(22), valid_to=iso(24),
         recorded_at=iso(21), type="action", data={"where": "mailbox"},
         causal_links=["door-seen"], branch_id="plan-mailbox", confidence=0.4)
    call("add_event", id="drop-off", valid_from=iso(22), valid_to=iso(24), recorded_at=iso(24),
         type="action", data={"where": "porch"}, causal_links=["door-seen"])
    call("refute_branch", branch="plan-mailbox")
    call("explain", id="drop-off")
    call("why_not", id="drop-off")
    call("add_event", id="door-seen", valid_from=iso(20), valid_to=iso(21), recorded_at=iso(40),
         type="perception", data={"door": "open"}, causal_links=["pickup"])
    call("get_event", id="door-seen", as_of=iso(30))
    call("what_happened_during", start=iso(15), end=iso(30))
    call("explain_with", target_id="thank-you",
         mutation={"id": "thank-you", "valid_from": iso(30), "valid_to": iso(31),
                   "recorded_at": iso(31), "type": "message", "causal_links": ["drop-off"]})
    call("get_event", id="thank-you")
    call("promote_branch", branch="main")
    call("get_event", at=iso(30))


if __name__ == "__main__":
    main()
