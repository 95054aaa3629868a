"""Small builders shared by the reasoning tests: events on a seconds scale from a fixed origin."""

from datetime import datetime, timedelta, timezone

import taverin

ORIGIN = datetime(2024, 1, 1, tzinfo=timezone.utc)


def at(seconds):
    return ORIGIN + timedelta(seconds=seconds)


def event(id, start=0, end=0, links=(), branch="main", recorded=0, type="", confidence=1.0):
    e = taverin.TemporalEvent()
    e.id = id
    e.valid_from = at(start)
    e.valid_to = at(end)
    e.recorded_at = at(recorded)
    e.causal_links = list(links)
    e.branch_id = branch
    e.type = type
    e.confidence = confidence
    return e


def store(*events):
    core = taverin.TemporalCore()
    for e in events:
        core.add_event(e)
    return core


def ids(events):
    return [e.id for e in events]
