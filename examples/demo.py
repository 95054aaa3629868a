"""A delivery robot remembers its day: what it perceived, what it did, and a correction."""

import datetime as dt
import os
import tempfile

import taverin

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
    survive_restart(memory)


if __name__ == "__main__":
    main()
