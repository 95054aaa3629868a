"""Shared helpers: aware times and events built in one call."""

import datetime as dt
import os

import pytest

import taverin

# The test command names the build whose module it means to test; an installed copy must not
# stand in for it.
if os.environ.get("TAVERIN_MODULE_DIR"):
    assert taverin.__file__.startswith(os.environ["TAVERIN_MODULE_DIR"]), taverin.__file__

UTC = dt.timezone.utc
EPOCH = dt.datetime(1970, 1, 1, tzinfo=UTC)
T0 = dt.datetime(2024, 1, 1, tzinfo=UTC)


def at(seconds, base=T0):
    """The aware UTC datetime seconds after base (T0 unless given)."""
    return base + dt.timedelta(seconds=seconds)


def make_event(id="e", valid_from=0, valid_to=None, recorded_at=0, type="", data=None,
               causal_links=(), branch_id="main", confidence=1.0):
    """A TemporalEvent; times are seconds after T0 (or datetimes), valid_to defaults to valid_from."""
    as_time = lambda value: value if isinstance(value, dt.datetime) else at(value)  # noqa: E731
    event = taverin.TemporalEvent()
    event.id = id
    event.valid_from = as_time(valid_from)
    event.valid_to = as_time(valid_from if valid_to is None else valid_to)
    event.recorded_at = as_time(recorded_at)
    event.type = type
    event.data = dict(data or {})
    event.causal_links = list(causal_links)
    event.branch_id = branch_id
    event.confidence = confidence
    return event


@pytest.fixture
def core():
    return taverin.TemporalCore()
