"""The module frame: attributes, the version gate, time point conversion, exception style."""

import datetime as dt
import os
import shutil
import subprocess
import sys

import pytest

import taverin
from conftest import EPOCH, UTC, make_event

MODULE_DOC = (
    "TAVERIN-Tempolith: unified temporal reasoning engine.\n"
    "Bitemporal events, causal DAG, Allen interval algebra, branching\n"
    "projections, lifecycle ops, LLM tool-call adapter, and binary\n"
    "persistence \u2014 all in one substrate."
)
NAIVE_MESSAGE = (
    "TAVERIN time_point caster: naive datetime is ambiguous. Pass a tz-aware datetime, "
    "e.g. datetime.now(timezone.utc)."
)


def test_module_attributes():
    assert taverin.__version__ == "0.3.0"
    assert taverin.__doc__ == MODULE_DOC


def test_reimport_returns_the_same_module():
    first = sys.modules.pop("taverin")
    try:
        import taverin as again

        assert again is first
    finally:
        sys.modules["taverin"] = first


GATE_SCRIPT = """
import importlib.machinery, importlib.util, os, sys
sys.setdlopenflags(os.RTLD_LAZY | os.RTLD_GLOBAL)
loader = importlib.machinery.ExtensionFileLoader("taverin", sys.argv[1])
spec = importlib.util.spec_from_file_location("taverin", sys.argv[1], loader=loader)
try:
    importlib.util.module_from_spec(spec)
except ImportError as error:
    print(str(error), end="")
else:
    print("LOADED", end="")
"""


def pyenv_python(minor):
    """The newest pyenv CPython 3.<minor> interpreter."""
    pyenv = shutil.which("pyenv")
    if not pyenv:
        pytest.skip("pyenv is not installed")
    versions = subprocess.run([pyenv, "versions", "--bare"], capture_output=True, text=True).stdout
    matching = [v for v in versions.split() if v.startswith(f"3.{minor}.")]
    assert matching, f"pyenv has no CPython 3.{minor}"
    newest = max(matching, key=lambda v: tuple(int(p) for p in v.split(".")))
    prefix = subprocess.run([pyenv, "prefix", newest], capture_output=True, text=True).stdout
    return os.path.join(prefix.strip(), "bin", "python")


@pytest.mark.parametrize("minor", [11, 13])
def test_other_interpreters_refuse_the_module(minor):
    python = pyenv_python(minor)
    version = subprocess.run([python, "-c", "import sys; print(sys.version, end='')"],
                             capture_output=True, text=True, check=True).stdout
    loaded = subprocess.run([python, "-c", GATE_SCRIPT, taverin.__file__],
                            capture_output=True, text=True, check=True).stdout
    assert loaded == (
        "Python version mismatch: module was compiled for Python 3.12, but the interpreter "
        f"version is incompatible: {version}."
    )


def test_naive_datetime_is_refused_everywhere(core):
    naive = dt.datetime(2024, 1, 1)
    event = taverin.TemporalEvent()
    with pytest.raises(ValueError) as error:
        event.valid_from = naive
    assert str(error.value) == NAIVE_MESSAGE
    with pytest.raises(ValueError, match="naive datetime"):
        core.get("x", as_of=naive)
    with pytest.raises(ValueError, match="naive datetime"):
        taverin.TimeWindow(naive, naive)


@pytest.mark.parametrize("value", [None, dt.date(2024, 1, 1), 0, "2024-01-01"],
                         ids=["none", "date", "int", "text"])
def test_non_datetimes_do_not_convert(value):
    with pytest.raises(TypeError):
        taverin.TimeWindow(value, value)


def test_none_as_of_is_the_same_as_leaving_it_out(core):
    core.add_event(make_event("x"))
    assert core.get("x", as_of=None).id == "x"


class Plus2(dt.tzinfo):
    def utcoffset(self, _):
        return dt.timedelta(hours=2)

    def dst(self, _):
        return dt.timedelta(0)


@pytest.mark.parametrize(
    "value, expected",
    [
        (EPOCH + dt.timedelta(seconds=1.5), EPOCH + dt.timedelta(seconds=1.5)),
        (dt.datetime(2024, 1, 1, 2, tzinfo=dt.timezone(dt.timedelta(hours=2))),
         dt.datetime(2024, 1, 1, tzinfo=UTC)),
        (dt.datetime(2024, 1, 1, 2, tzinfo=Plus2()), dt.datetime(2024, 1, 1, tzinfo=UTC)),
        (dt.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC),
         dt.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC)),
        (dt.datetime(1, 1, 1, tzinfo=UTC), dt.datetime(1, 1, 1, tzinfo=UTC)),
        (dt.datetime(9999, 12, 31, 23, 59, 59, tzinfo=UTC),
         dt.datetime(9999, 12, 31, 23, 59, 59, tzinfo=UTC)),
    ],
    ids=["fraction", "offset-zone", "custom-tzinfo", "before-epoch", "first-year", "last-second"],
)
def test_time_points_round_trip_in_utc(value, expected):
    window = taverin.TimeWindow(value, value)
    assert window.start == expected
    assert window.start.tzinfo is UTC


def test_sub_microsecond_ticks_are_truncated_toward_zero(core):
    # Only the tools take times finer than a microsecond (int64 nanoseconds).
    adapter = taverin.LLMToolAdapter(core, taverin.TemporalEngine(core))
    future = dt.datetime(2100, 1, 1, tzinfo=UTC)
    future_ns = (future - EPOCH) // dt.timedelta(microseconds=1) * 1000
    for id, recorded_ns in [("x", future_ns + 300), ("y", -1500)]:
        args = {"id": id, "valid_from": 0, "valid_to": 0, "recorded_at": recorded_ns}
        assert adapter.handle_tool_call("add_event", args)["ok"]
    assert core.get("x").recorded_at == future
    assert core.get("y").recorded_at == EPOCH - dt.timedelta(microseconds=1)
    assert core.now() == future + dt.timedelta(microseconds=1)  # the next whole microsecond


def test_native_times_beyond_datetime_raise_on_read():
    # Only a pickled state can carry such a time point: ticks a datetime cannot show.
    state = list(taverin.TemporalEvent().__getstate__())
    state[1] = 2**63 - 1
    event = taverin.TemporalEvent.__new__(taverin.TemporalEvent)
    event.__setstate__(tuple(state))
    with pytest.raises(ValueError, match="year 31197 is out of range"):
        event.valid_from
    window = taverin.TimeWindow.__new__(taverin.TimeWindow)
    window.__setstate__((-(2**63), 0))
    assert repr(window) == (
        "<TimeWindow start=-9223372036854775808 ticks end=1970-01-01T00:00:00+00:00>")


def test_exceptions_from_tzinfo_methods_propagate():
    class Broken(dt.tzinfo):
        def utcoffset(self, _):
            raise ZeroDivisionError("no offset")

    with pytest.raises(ZeroDivisionError, match="no offset"):
        taverin.TimeWindow(dt.datetime(2024, 1, 1, tzinfo=Broken()), EPOCH)
