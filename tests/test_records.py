"""TemporalEvent and TimeWindow as values."""

import pytest

import taverin
from conftest import EPOCH, at, make_event


def test_event_defaults():
    event = taverin.TemporalEvent()
    assert (event.id, event.type, event.branch_id, event.confidence) == ("", "", "main", 1.0)
    assert event.valid_from == event.valid_to == event.recorded_at == EPOCH
    assert event.data == {} and event.causal_links == []


def test_data_reads_back_in_key_byte_order():
    event = taverin.TemporalEvent()
    event.data = {"b": "1", "a": "2", "\u00e9": "3", "ab": "4"}
    assert list(event.data) == ["a", "ab", "b", "\u00e9"]


def test_data_accepts_any_mapping():
    from types import MappingProxyType

    event = taverin.TemporalEvent()
    event.data = MappingProxyType({"k": "v"})
    assert event.data == {"k": "v"}


def test_getters_return_copies():
    event = make_event(data={"k": "v"}, causal_links=["a"])
    event.data["k"] = "changed"
    event.causal_links.append("b")
    assert event.data == {"k": "v"} and event.causal_links == ["a"]
    event.causal_links = ["a", "a", "b"]
    assert event.causal_links == ["a", "a", "b"]


def test_confidence_accepts_integers_and_strings_accept_bytes():
    event = taverin.TemporalEvent()
    event.confidence = 2
    event.id = b"raw"
    assert event.confidence == 2.0 and event.id == "raw"
    with pytest.raises(TypeError):
        event.confidence = "high"


@pytest.mark.parametrize(
    "id, branch, type, expected",
    [
        ("", "main", "", "<TemporalEvent id='' branch='main' type=''>"),
        ("e1", "main", "sensor", "<TemporalEvent id='e1' branch='main' type='sensor'>"),
        ("it's", "b", "\u00e9", "<TemporalEvent id='it's' branch='b' type='\u00e9'>"),
    ],
    ids=["default", "plain", "quote-and-unicode"],
)
def test_event_repr(id, branch, type, expected):
    assert repr(make_event(id, type=type, branch_id=branch)) == expected


def test_window_accepts_inverted_bounds_and_keywords():
    window = taverin.TimeWindow(end=at(0), start=at(10))
    assert (window.start, window.end) == (at(10), at(0))
    window.end = at(20)
    assert window.end == at(20)
    assert taverin.TimeWindow().start == EPOCH


def test_event_handed_to_the_store_is_copied_in(core):
    event = make_event("x", type="before")
    core.add_event(event)
    event.type = "after"
    assert core.get("x").type == "before"
    core.get("x").type = "changed"
    assert core.get("x").type == "before"
