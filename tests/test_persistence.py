"""The snapshot file: exact bytes, round trips, corrupt files, atomic saves and all-or-nothing
loads."""

import gc
import math
import os
import struct
import subprocess
import sys
import textwrap
from datetime import datetime, timedelta

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import taverin
from conftest import EPOCH, T0, UTC, make_event

MAGIC = b"TAVERIN-TP"

TRUNCATED = "persistence: read failed (truncated)"
MAX_STRING = 268_435_456
TIMESTAMP_FIELDS = ("valid_from", "valid_to", "recorded_at")


def absurdly_long(length):
    return f"persistence: absurdly long string ({length} bytes) \u2014 file likely corrupt"


def record(event):
    return (event.id, event.valid_from, event.valid_to, event.recorded_at, event.type,
            event.data, event.causal_links, event.branch_id, event.confidence)


def state(core):
    """Everything a load may change, except the clock (reading it moves it)."""
    return [record(e) for e in core.get_all_events()], core.get_refuted_branches()


def nanoseconds(moment):
    return (moment - EPOCH) // timedelta(microseconds=1) * 1000


class SnapshotBytes:
    """An independent encoder of the file format that remembers where its counts and lengths
    lie."""

    def __init__(self):
        self.data = bytearray()
        self.size_fields = []  # Offsets of every u32 count or length.

    def raw(self, content):
        self.data += content

    def u32(self, value, size_field=True):
        if size_field:
            self.size_fields.append(len(self.data))
        self.data += struct.pack("<I", value)

    def string(self, text):
        content = text.encode() if isinstance(text, str) else text
        self.u32(len(content))
        self.data += content

    def event(self, id, start_ns, end_ns, recorded_ns, type="", data=(), links=(),
              branch="main", confidence=1.0):
        self.string(id)
        self.data += struct.pack("<qqq", start_ns, end_ns, recorded_ns)
        self.string(type)
        self.u32(len(data))
        for key, value in data:
            self.string(key)
            self.string(value)
        self.u32(len(links))
        for link in links:
            self.string(link)
        self.string(branch)
        self.data += struct.pack("<d", confidence)

    def header(self, event_count):
        self.raw(MAGIC)
        self.u32(1, size_field=False)
        self.u32(event_count)

    def refuted(self, names):
        self.u32(len(names))
        for name in names:
            self.string(name)


def sample_snapshot():
    """Three events and one refuted branch, as the store would write them."""
    out = SnapshotBytes()
    out.header(3)
    ns = nanoseconds(T0)
    out.event("a", ns, ns + 10**9, ns + 5, data=[("k", "v")])
    out.event("b", ns, ns, ns + 6, type="u", links=["a", "a"], branch="guess", confidence=0.5)
    out.event("c", -ns, ns, ns + 7, data=[("x", ""), ("y", "z")])
    out.refuted(["guess"])
    return out


@pytest.fixture
def populated_core():
    """A store that already holds something, so that a failed load has something to spoil."""
    core = taverin.TemporalCore()
    core.add_event(make_event("old", T0, T0, T0, data={"k": "v"}))
    core.add_event(make_event("old-guess", T0, T0, T0, branch_id="hunch"))
    core.refute_branch("hunch")
    return core


def save_bytes(core, tmp_path):
    path = tmp_path / "snapshot.bin"
    taverin.TemporalPersistence(core).save(str(path))
    return path.read_bytes()


def load_bytes(core, tmp_path, content):
    path = tmp_path / "input.bin"
    path.write_bytes(bytes(content))
    taverin.TemporalPersistence(core).load(str(path))


# --- Exact bytes -----------------------------------------------------------------------------


def test_empty_store_is_exactly_22_bytes(core, tmp_path):
    assert save_bytes(core, tmp_path) == MAGIC + bytes([1, 0, 0, 0]) + bytes(8)


def test_small_store_matches_an_independent_encoding(core, tmp_path):
    start = datetime(2024, 1, 2, 3, 4, 5, 678901, tzinfo=UTC)
    before_epoch = datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC)
    core.add_event(make_event("door", start, start + timedelta(seconds=1), start,
                              type="open", data={"b": "2", "a": "1"}, confidence=0.25))
    core.add_event(make_event("alarm", before_epoch, start, start,
                              causal_links=["door", "ghost", "door"],
                              branch_id="hypothesis", confidence=-1.5))
    core.refute_branch("hypothesis")
    core.refute_branch("never-used")

    expected = SnapshotBytes()
    expected.header(2)
    expected.event("door", nanoseconds(start), nanoseconds(start) + 10**9, nanoseconds(start),
                   type="open", data=[("a", "1"), ("b", "2")], confidence=0.25)
    expected.event("alarm", -1000, nanoseconds(start), nanoseconds(start),
                   links=["door", "ghost", "door"], branch="hypothesis", confidence=-1.5)
    expected.refuted(["hypothesis", "never-used"])
    assert save_bytes(core, tmp_path) == bytes(expected.data)


# --- Round trips -----------------------------------------------------------------------------


def rich_store():
    core = taverin.TemporalCore()
    earliest = datetime(1677, 9, 21, 0, 13, tzinfo=UTC)
    latest = datetime(2262, 4, 11, 23, 47, tzinfo=UTC)
    tick = timedelta(microseconds=1)
    core.add_event(make_event("sensor", T0, T0 + timedelta(hours=1), T0, data={"room": "kitchen"}))
    core.add_event(make_event("sensor", T0, T0 + timedelta(hours=2), T0 + tick,
                              data={"room": "hall"}))  # A newer version.
    core.add_event(make_event("sensor", T0, T0, T0 - tick))  # Recorded earlier, added later.
    core.add_event(make_event("", earliest, latest, earliest, type="", data={"": ""}))
    core.add_event(make_event("événement 😀", T0, T0, latest, type="тип",
                              data={"ключ": "значение", "z": "\u2014"},
                              causal_links=["sensor"]))
    core.add_event(make_event("effect", T0, T0, T0,
                              causal_links=["sensor", "sensor", "missing", ""]))
    core.add_event(make_event("forecast", T0, T0, T0, branch_id="plan-b", confidence=0.0))
    core.add_event(make_event("forecast", T0, T0, T0, branch_id="plan-c", confidence=1e308))
    core.add_event(make_event("bad", T0, T0, T0, branch_id="refuted-one", confidence=-math.inf))
    core.refute_branch("refuted-one")
    core.refute_branch("no-events-ever")
    return core


def test_round_trip_keeps_every_record_and_refutation(tmp_path):
    original = rich_store()
    first = save_bytes(original, tmp_path)
    restored = taverin.TemporalCore()
    taverin.TemporalPersistence(restored).load(str(tmp_path / "snapshot.bin"))

    assert state(restored) == state(original)
    assert restored.is_refuted("no-events-ever")
    assert restored.now() >= max(e.recorded_at for e in original.get_all_events())
    assert restored.get("sensor").data == {"room": "hall"}
    assert save_bytes(restored, tmp_path) == first


def test_nan_confidence_keeps_its_bits(core, tmp_path):
    nan = struct.unpack("<d", struct.pack("<Q", 0x7FF8_0000_0000_1234))[0]
    core.add_event(make_event("n", T0, T0, T0, confidence=nan))
    content = save_bytes(core, tmp_path)
    assert content.endswith(struct.pack("<Q", 0x7FF8_0000_0000_1234) + bytes(4))


def test_load_appends_to_a_non_empty_store(populated_core, tmp_path):
    content = bytes(sample_snapshot().data)
    before = state(populated_core)[0]
    load_bytes(populated_core, tmp_path, content)
    once = state(populated_core)[0]
    load_bytes(populated_core, tmp_path, content)
    twice, refuted = state(populated_core)

    assert once[:len(before)] == before and len(once) == len(before) + 3
    assert twice == once + once[len(before):]
    assert refuted == ["hunch", "guess"]
    assert [e.confidence for e in populated_core.get_all_events() if e.id == "b"] == [0.5, 0.5]


def test_repeated_data_key_keeps_the_first_value_and_trailing_bytes_are_ignored(core, tmp_path):
    content = SnapshotBytes()
    content.header(1)
    content.event("e", 0, 0, 0, data=[("k", "first"), ("k", "second"), ("a", "b")])
    content.refuted([])
    load_bytes(core, tmp_path, bytes(content.data) + b"garbage after the end")
    assert core.get("e").data == {"a": "b", "k": "first"}


def test_times_are_truncated_toward_zero_to_whole_ticks(core, tmp_path):
    content = SnapshotBytes()
    content.header(1)
    content.event("e", -1999, 1999, 10**18)
    content.refuted([])
    load_bytes(core, tmp_path, content.data)
    event = core.get("e")
    # -1999 ns is -19 ticks, shown through whole microseconds as -1 us.
    assert event.valid_from == EPOCH - timedelta(microseconds=1)
    assert event.valid_to == EPOCH + timedelta(microseconds=1)
    assert event.recorded_at == EPOCH + timedelta(seconds=10**9)


text = st.text(max_size=8)
events = st.lists(
    st.tuples(text, st.integers(-10**12, 10**12), text,
              st.dictionaries(text, text, max_size=3), st.lists(text, max_size=3),
              st.sampled_from(["main", "p", "q", "é"]),
              st.floats(allow_nan=False)),
    max_size=8)


@settings(max_examples=40, deadline=None)
@given(events=events, refuted=st.lists(text, max_size=3))
def test_any_store_survives_a_round_trip(tmp_path_factory, events, refuted):
    original = taverin.TemporalCore()
    for id, offset_us, type, data, links, branch, confidence in events:
        moment = T0 + timedelta(microseconds=offset_us)
        original.add_event(make_event(id, moment, T0, moment, type, data, links, branch,
                                      confidence))
    for name in refuted:
        original.refute_branch(name)
    folder = tmp_path_factory.mktemp("roundtrip")
    save_bytes(original, folder)
    restored = taverin.TemporalCore()
    taverin.TemporalPersistence(restored).load(str(folder / "snapshot.bin"))
    assert state(restored) == state(original)


# --- Bad files: every failure leaves the store as it was --------------------------------------


def corrupt_header(magic=MAGIC, version=1):
    return magic + struct.pack("<II", version, 0) + bytes(4)


def string_length_file(length):
    content = SnapshotBytes()
    content.header(1)
    content.u32(length)
    content.raw(b"only a few bytes")
    return content.data


@pytest.mark.parametrize("content, message", [
    pytest.param(corrupt_header(magic=b"TAVERIN-TQ"), "bad magic in {path}", id="wrong-magic"),
    pytest.param(b"NOT-TAVERI", "bad magic in {path}", id="wrong-magic-before-missing-version"),
    pytest.param(corrupt_header(version=3), "unsupported format version 3 in {path}",
                 id="version-3"),
    pytest.param(corrupt_header(version=2), "checksum mismatch in {path} (the file is damaged or "
                 "cut short)", id="version-2-without-checksum"),
    pytest.param(corrupt_header(version=0xFFFFFFFF),
                 "unsupported format version 4294967295 in {path}", id="version-max"),
    pytest.param(b"", TRUNCATED, id="empty-file"),
    pytest.param(MAGIC[:9], TRUNCATED, id="short-magic"),
    pytest.param(string_length_file(MAX_STRING), TRUNCATED, id="length-at-limit-is-read"),
    pytest.param(string_length_file(MAX_STRING + 1), absurdly_long(MAX_STRING + 1),
                 id="length-over-limit"),
    pytest.param(string_length_file(0xFFFFFFFF), absurdly_long(0xFFFFFFFF), id="length-max"),
])
def test_bad_file_fails_with_its_message(populated_core, tmp_path, content, message):
    before = state(populated_core)
    path = tmp_path / "input.bin"
    expected = message.format(path=path)
    if "{path}" in message:
        expected = "TemporalPersistence::load: " + expected
    with pytest.raises(RuntimeError) as error:
        load_bytes(populated_core, tmp_path, content)
    assert str(error.value) == expected
    assert state(populated_core) == before


def test_cut_at_every_byte_fails_and_adds_nothing(populated_core, tmp_path):
    content = bytes(sample_snapshot().data)
    before = state(populated_core)
    for length in range(len(content)):
        with pytest.raises(RuntimeError, match=r"^persistence: read failed \(truncated\)$"):
            load_bytes(populated_core, tmp_path, content[:length])
        assert state(populated_core) == before, f"cut at {length}"


@pytest.mark.parametrize("value", [MAX_STRING, MAX_STRING + 1, 0x7FFFFFFF, 0xFFFFFFFF])
def test_large_count_or_length_anywhere_fails_and_adds_nothing(populated_core, tmp_path, value):
    sample = sample_snapshot()
    before = state(populated_core)
    for offset in sample.size_fields:
        content = bytearray(sample.data)
        content[offset:offset + 4] = struct.pack("<I", value)
        with pytest.raises(RuntimeError) as error:
            load_bytes(populated_core, tmp_path, content)
        assert str(error.value) == TRUNCATED or str(error.value).startswith(
            "persistence: absurdly long string ("), f"field at {offset}"
        assert state(populated_core) == before, f"field at {offset}"


def test_failed_load_leaves_the_clock_where_it_was(core, tmp_path):
    future = datetime(2200, 1, 1, tzinfo=UTC)
    content = SnapshotBytes()
    content.header(2)
    content.event("from-the-future", 0, 0, nanoseconds(future))
    with pytest.raises(RuntimeError, match="truncated"):
        load_bytes(core, tmp_path, content.data)
    assert core.now() < future


@pytest.mark.parametrize("operation", ["save", "load"])
@pytest.mark.parametrize("where", ["missing-folder", "a-folder", "nul-in-name"])
def test_path_that_cannot_be_opened(core, tmp_path, operation, where):
    path = {"missing-folder": str(tmp_path / "no" / "such.bin"), "a-folder": str(tmp_path),
            "nul-in-name": str(tmp_path / "a\0b")}[where]
    with pytest.raises(RuntimeError) as error:
        getattr(taverin.TemporalPersistence(core), operation)(path)
    # The message stops at a NUL: Python exception texts are C strings.
    expected = f"TemporalPersistence::{operation}: cannot open {path}"
    assert str(error.value) == expected.split("\0")[0]
    assert os.listdir(tmp_path) == []


def run_limited(tmp_path, script, *arguments):
    """Runs script in a fresh interpreter that has imported taverin, and returns its output."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *arguments],
                            capture_output=True, text=True, env=env, cwd=tmp_path, check=True)
    return result.stdout.splitlines()


def test_claimed_counts_and_lengths_cost_no_memory(tmp_path):
    huge_count = corrupt_header()[:14] + struct.pack("<I", 0xFFFFFFFF) + b"\0\0\0"
    files = {"count.bin": huge_count, "length.bin": bytes(string_length_file(MAX_STRING))}
    for name, content in files.items():
        (tmp_path / name).write_bytes(content)
    # Under an address-space limit far below what the claims would need.
    output = run_limited(tmp_path, """
        import re, resource, sys, taverin
        status = open("/proc/self/status").read()
        in_use = int(re.search(r"VmSize:\\s+(\\d+) kB", status).group(1)) * 1024
        limit = in_use + 96 * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        for path in sys.argv[1:]:
            try:
                taverin.TemporalPersistence(taverin.TemporalCore()).load(path)
            except Exception as error:
                print(type(error).__name__, error)
        """, *files)
    assert output == [f"RuntimeError {TRUNCATED}"] * 2


# --- Saves are atomic ------------------------------------------------------------------------


@pytest.fixture
def old_snapshot(tmp_path):
    """A good snapshot already at the target, with its own permissions."""
    path = tmp_path / "memory.bin"
    path.write_bytes(bytes(sample_snapshot().data))
    path.chmod(0o640)
    return path


def assert_untouched(path):
    assert path.read_bytes() == bytes(sample_snapshot().data)
    assert os.listdir(path.parent) == [path.name]


@pytest.mark.parametrize("field", TIMESTAMP_FIELDS)
@pytest.mark.parametrize("moment", [
    pytest.param(datetime(1677, 9, 21, 0, 12, 43, tzinfo=UTC), id="before-1677-09-21"),
    pytest.param(datetime(2262, 4, 11, 23, 47, 17, tzinfo=UTC), id="after-2262-04-11"),
    pytest.param(datetime(1, 1, 1, tzinfo=UTC), id="year-1"),
])
def test_unrepresentable_time_is_refused_and_nothing_written(core, old_snapshot, field, moment):
    core.add_event(make_event("fine", T0, T0, T0))
    event = make_event("too-far", T0, T0, T0)
    setattr(event, field, moment)
    core.add_event(event)
    with pytest.raises(RuntimeError) as error:
        taverin.TemporalPersistence(core).save(str(old_snapshot))
    assert str(error.value).startswith(
        f"TemporalPersistence::save: {field} of event 'too-far' does not fit")
    assert_untouched(old_snapshot)


@pytest.mark.skipif(os.geteuid() == 0, reason="root may write into any folder")
def test_save_into_unwritable_folder_keeps_the_old_file(core, old_snapshot):
    old_snapshot.parent.chmod(0o555)
    try:
        with pytest.raises(RuntimeError, match="^TemporalPersistence::save: cannot open "):
            taverin.TemporalPersistence(core).save(str(old_snapshot))
    finally:
        old_snapshot.parent.chmod(0o755)
    assert_untouched(old_snapshot)


@pytest.mark.parametrize("value_bytes, message", [
    pytest.param(10_000, "TemporalPersistence::save: write failed for {path}", id="final-flush"),
    pytest.param(3 * 2**20, "persistence: write failed", id="mid-write"),
])
def test_save_that_fails_writing_keeps_the_old_file(tmp_path, old_snapshot, value_bytes,
                                                    message):
    # A file-size limit makes the disk refuse the write, even for root.
    output = run_limited(tmp_path, """
        import resource, signal, sys, taverin
        from datetime import datetime, timezone
        event = taverin.TemporalEvent()
        event.recorded_at = event.valid_from = event.valid_to = datetime.now(timezone.utc)
        event.data = {"blob": "x" * int(sys.argv[2])}
        core = taverin.TemporalCore()
        core.add_event(event)
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        try:
            taverin.TemporalPersistence(core).save(sys.argv[1])
        except RuntimeError as error:
            print(error)
        """, str(old_snapshot), str(value_bytes))
    assert output == [message.format(path=old_snapshot)]
    assert_untouched(old_snapshot)


def test_save_replaces_the_old_file_keeping_its_permissions(populated_core, old_snapshot):
    taverin.TemporalPersistence(populated_core).save(str(old_snapshot))
    restored = taverin.TemporalCore()
    taverin.TemporalPersistence(restored).load(str(old_snapshot))
    assert state(restored) == state(populated_core)
    assert old_snapshot.stat().st_mode & 0o777 == 0o640
    assert os.listdir(old_snapshot.parent) == [old_snapshot.name]


def test_read_only_file_is_not_replaced(core, old_snapshot):
    if os.geteuid() == 0:
        pytest.skip("root may write any file")
    old_snapshot.chmod(0o444)
    with pytest.raises(RuntimeError, match="^TemporalPersistence::save: cannot open "):
        taverin.TemporalPersistence(core).save(str(old_snapshot))
    assert_untouched(old_snapshot)


def test_save_never_changes_the_store(populated_core, tmp_path):
    before = state(populated_core)
    save_bytes(populated_core, tmp_path)
    assert state(populated_core) == before


# --- Python face -----------------------------------------------------------------------------


def test_format_version_is_a_read_only_class_attribute(core):
    persistence = taverin.TemporalPersistence(core)
    assert taverin.TemporalPersistence.format_version == 1
    assert persistence.format_version == 1
    with pytest.raises(AttributeError):
        taverin.TemporalPersistence.format_version = 2
    with pytest.raises(AttributeError):
        persistence.format_version = 2
    assert taverin.TemporalPersistence.format_version == 1


def test_arguments_by_keyword_and_core_kept_alive(tmp_path):
    core = taverin.TemporalCore()
    core.add_event(make_event("kept", T0, T0, T0))
    persistence = taverin.TemporalPersistence(core=core)
    del core
    gc.collect()
    path = str(tmp_path / "kept.bin")
    assert persistence.save(path=path) is None
    assert persistence.load(path=path) is None


def test_constructor_needs_a_core():
    with pytest.raises(TypeError):
        taverin.TemporalPersistence()
    with pytest.raises(TypeError):
        taverin.TemporalPersistence(None)
