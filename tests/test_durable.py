"""The durable store: taverin.open, its journal, recovery after crashes and the one-writer lock."""

import gc
import os
import random
import shutil
import signal
import subprocess
import sys
import textwrap
import time
import warnings
from datetime import datetime, timezone
from pathlib import Path

import pytest

import taverin
from conftest import T0, make_event

SYNC_POLICIES = ["full", "normal", "off"]
JOURNAL_HEADER_BYTES = 38


def full_state(core):
    """Everything a reopened store must reproduce, as plain values."""
    events = [(e.id, e.valid_from, e.valid_to, e.recorded_at, e.type, dict(e.data),
               list(e.causal_links), e.branch_id, e.confidence) for e in core.get_all_events()]
    return events, core.get_refuted_branches()


def journal_of(path):
    return Path(f"{path}-journal")


def record_ends(content):
    """The offset just past each whole record of a journal; the zeros written ahead after the
    records end the list."""
    ends, offset = [], JOURNAL_HEADER_BYTES
    while offset + 4 <= len(content) and content[offset:offset + 4] != bytes(4):
        offset += 12 + int.from_bytes(content[offset:offset + 4], "little")
        ends.append(offset)
    return ends


def journal_records(path):
    """The journal's bytes up to the end of its last record, without the zeros written ahead."""
    content = journal_of(path).read_bytes()
    return content[:([JOURNAL_HEADER_BYTES] + record_ends(content))[-1]]


def every_kind_of_change(core):
    """Changes of every kind, one call each; yields after each so callers can observe the files."""
    core.add_event(make_event("a", 0, 10, 1, type="sense", data={"zone": "A", "": "empty key"}))
    yield
    core.add_event(make_event("b", 5, 20, 2, causal_links=["a", "a", "nowhere"], confidence=0.25))
    yield
    core.add_projection(make_event("p", 30, 40, 3, branch_id="plan", causal_links=["b"]))
    yield
    core.add_projection(make_event("ignored", 30, 40, 3))  # main: no change at all
    yield
    core.add_event(make_event("a", 0, 11, 0, data={"zone": "B"}))  # a late correction of a
    yield
    core.now()
    yield
    core.promote_branch("plan")
    yield
    core.add_projection(make_event("q", 50, 60, 4, branch_id="guess"))
    yield
    core.refute_branch("guess")
    yield
    core.refute_branch("never-seen")
    yield
    core.add_projection(make_event("r", 70, 80, 5, branch_id="scrap"))
    yield
    core.prune_branch("scrap")
    yield


def run_all(core):
    for _ in every_kind_of_change(core):
        pass


@pytest.fixture
def store_path(tmp_path):
    return tmp_path / "memory.tvr"


@pytest.mark.parametrize("sync", SYNC_POLICIES)
@pytest.mark.parametrize("auto_checkpoint_bytes", [0, 1, 200], ids=["never", "every-change", "some"])
def test_reopen_gives_the_same_store(store_path, sync, auto_checkpoint_bytes):
    with taverin.open(store_path, sync, auto_checkpoint_bytes=auto_checkpoint_bytes) as core:
        run_all(core)
        expected = full_state(core)
        last_reading = core.now()
    assert [e[0] for e in expected[0]] == ["a", "b", "p", "a", "p", "q"]
    with taverin.open(store_path, sync) as reopened:
        assert full_state(reopened) == expected
        assert reopened.now() > last_reading


def test_checkpoint_empties_the_journal_and_keeps_everything(store_path):
    with taverin.open(store_path) as core:
        run_all(core)
        expected = full_state(core)
        assert len(journal_records(store_path)) > JOURNAL_HEADER_BYTES
        core.checkpoint()
        assert journal_of(store_path).stat().st_size == JOURNAL_HEADER_BYTES
        assert store_path.read_bytes()[10:14] == (2).to_bytes(4, "little")
    with taverin.open(store_path) as reopened:
        assert full_state(reopened) == expected
    restored = taverin.TemporalCore()
    taverin.TemporalPersistence(restored).load(store_path)
    assert full_state(restored) == expected


def test_an_existing_snapshot_opens_as_a_durable_store(store_path):
    plain = taverin.TemporalCore()
    run_all(plain)
    taverin.TemporalPersistence(plain).save(store_path)
    with taverin.open(store_path) as core:
        assert full_state(core) == full_state(plain)
        core.add_event(make_event("more"))
    with taverin.open(str(store_path)) as core:
        assert full_state(core)[0][-1][0] == "more"


def test_loading_a_snapshot_into_a_durable_store_is_journaled(store_path, tmp_path):
    plain = taverin.TemporalCore()
    run_all(plain)
    taverin.TemporalPersistence(plain).save(tmp_path / "other.bin", format_version=2)
    with taverin.open(store_path) as core:
        taverin.TemporalPersistence(core).load(tmp_path / "other.bin")
    with taverin.open(store_path) as core:
        assert full_state(core) == full_state(plain)


def test_changes_through_the_tool_adapter_are_journaled(store_path):
    core = taverin.open(store_path)
    adapter = taverin.LLMToolAdapter(core, taverin.TemporalEngine(core))
    calls = [
        ("add_event", {"id": "t", "valid_from": "2024-01-01T00:00:00.000Z",
                       "valid_to": "2024-01-02T00:00:00.000Z"}),
        ("add_projection", {"id": "u", "valid_from": "2024-01-03T00:00:00.000Z",
                            "valid_to": "2024-01-04T00:00:00.000Z", "branch_id": "plan"}),
        ("promote_branch", {"branch": "plan"}),
    ]
    for tool, args in calls:
        assert adapter.handle_tool_call(tool, args)["ok"], tool
    expected = full_state(core)
    assert [e[0] for e in expected[0]] == ["t", "u", "u"]
    del adapter
    core.close()
    with taverin.open(store_path) as reopened:
        assert full_state(reopened) == expected


def test_clone_is_an_ordinary_store(store_path):
    with taverin.open(store_path) as core:
        core.add_event(make_event("kept"))
        copy = core.clone()
        copy.add_event(make_event("only-in-the-copy"))
        assert copy.path is None and not copy.closed
    with taverin.open(store_path) as reopened:
        assert [e[0] for e in full_state(reopened)[0]] == ["kept"]


def test_closed_store_refuses_changes_but_reads(store_path):
    core = taverin.open(store_path)
    core.add_event(make_event("a"))
    core.close()
    core.close()
    assert core.closed
    changes = [lambda: core.add_event(make_event("b")), lambda: core.now(),
               lambda: core.refute_branch("x"), lambda: core.checkpoint(), lambda: core.flush()]
    for change in changes:
        with pytest.raises(RuntimeError, match=r"^TemporalCore: the durable store .* is closed"):
            change()
    assert core.get("a").id == "a"


def save_over(path):
    other = taverin.TemporalCore()
    other.add_event(make_event("other"))
    taverin.TemporalPersistence(other).save(path)


def back_up_over(path):
    other = taverin.TemporalCore()
    other.add_event(make_event("other"))
    other.backup(path)


@pytest.mark.parametrize("write", [save_over, back_up_over])
@pytest.mark.parametrize("suffix", ["", "-journal"])
def test_writing_a_snapshot_over_a_closed_stores_files_is_refused(store_path, write, suffix):
    with taverin.open(store_path) as core:
        core.add_event(make_event("a"))
        core.checkpoint()
        core.add_event(make_event("b"))  # the journal continues the snapshot
    target = f"{store_path}{suffix}"
    before = {name: (store_path.parent / name).read_bytes()
              for name in os.listdir(store_path.parent)}
    with pytest.raises(RuntimeError, match=rf"{target} is a file of the durable store "
                                           rf"{store_path}; .* would break that store"):
        write(target)
    assert {name: (store_path.parent / name).read_bytes()
            for name in os.listdir(store_path.parent)} == before
    with taverin.open(store_path) as reopened:
        assert [event.id for event in reopened.get_all_events()] == ["a", "b"]


def test_a_snapshot_named_like_a_journal_is_no_stores_file(tmp_path):
    lookalike = tmp_path / "notes-journal"
    save_over(lookalike)
    save_over(lookalike)
    back_up_over(lookalike)


def test_store_closes_when_collected_and_on_leaving_a_with_block(store_path):
    core = taverin.open(store_path, "normal")
    core.add_event(make_event("a"))
    del core
    gc.collect()
    with taverin.open(store_path) as core:
        assert core.get("a") is not None
    assert core.closed
    taverin.open(store_path).close()


def test_in_memory_store_has_no_durable_operations(core):
    assert core.path is None and core.sync is None and not core.closed
    assert core.dropped_journal_bytes == 0
    for operation in ("checkpoint", "flush"):
        with pytest.raises(RuntimeError, match="held only in memory"):
            getattr(core, operation)()
    core.close()
    with core as same:
        same.add_event(make_event("still-fine"))


@pytest.mark.parametrize("sync, message", [
    ("FULL", "sync must be 'full', 'normal' or 'off', not 'FULL'"),
    ("", "sync must be 'full', 'normal' or 'off', not ''"),
])
def test_unknown_sync_policy(store_path, sync, message):
    with pytest.raises(ValueError, match=message):
        taverin.open(store_path, sync)
    assert not store_path.exists()


def test_open_arguments(store_path):
    with taverin.open(path=os.fsencode(store_path), sync="off", auto_checkpoint_bytes=0,
                      keep_valid_prefix=True) as core:
        assert (core.path, core.sync) == (str(store_path), "off")
    with pytest.raises(TypeError):
        taverin.open(store_path, "full", 0)  # the tuning arguments are keyword-only


# ---------------------------------------------------------------------------------------------
# One writer


def test_second_open_in_the_same_process_is_refused_at_once(store_path):
    with taverin.open(store_path):
        with pytest.raises(RuntimeError, match=r"is already open \(its lock .*-lock is held"):
            taverin.open(store_path)
    taverin.open(store_path).close()


def run_python(script, *args):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)],
                          capture_output=True, text=True, timeout=60)


def test_second_writer_in_another_process_is_refused_until_the_first_dies(store_path):
    holder = subprocess.Popen(
        [sys.executable, "-c", "import sys, taverin; s = taverin.open(sys.argv[1]); "
         "print('open', flush=True); sys.stdin.read()", str(store_path)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "open\n"
        began = time.monotonic()
        with pytest.raises(RuntimeError, match="is already open"):
            taverin.open(store_path)
        assert time.monotonic() - began < 5
    finally:
        holder.send_signal(signal.SIGKILL)
        holder.wait()
    taverin.open(store_path).close()


# ---------------------------------------------------------------------------------------------
# The journal on disk: torn tails, damage, foreign journals


@pytest.fixture
def recorded_journal(tmp_path):
    """A journal written change by change, the file size after each change and the store's state
    after each, the first state being the empty store."""
    path = tmp_path / "source" / "memory.tvr"
    path.parent.mkdir()
    ends, states = [], []
    with taverin.open(path, auto_checkpoint_bytes=0) as core:
        ends.append(len(journal_records(path)))
        states.append(full_state(core))
        for _ in every_kind_of_change(core):
            ends.append(len(journal_records(path)))
            states.append(full_state(core))
    assert journal_of(path).read_bytes().rstrip(b"\0") == journal_records(path).rstrip(b"\0")
    return journal_records(path), ends, states


def open_journal_bytes(folder, content, **options):
    folder.mkdir()
    path = folder / "memory.tvr"
    journal_of(path).write_bytes(content)
    return path, taverin.open(path, **options)


def test_cut_at_every_offset_reopens_as_its_whole_record_prefix(tmp_path, recorded_journal):
    content, ends, states = recorded_journal
    boundaries = [JOURNAL_HEADER_BYTES] + record_ends(content)
    assert boundaries[-1] == len(content)
    for cut in range(JOURNAL_HEADER_BYTES, len(content) + 1):
        whole = max(index for index, end in enumerate(ends) if end <= cut)
        kept = max(end for end in boundaries if end <= cut)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            path, core = open_journal_bytes(tmp_path / f"cut-{cut}", content[:cut])
        assert full_state(core) == states[whole], cut
        dropped = len(content[kept:cut].rstrip(b"\0"))
        assert core.dropped_journal_bytes == dropped
        if dropped:
            assert [w.category for w in caught] == [taverin.RecoveryWarning]
            assert f"dropped {dropped} bytes at the end of the journal" in str(caught[0].message)
        else:
            assert caught == []
        # The torn record is gone from the file, so the next change follows the good ones.
        assert journal_of(path).stat().st_size == kept
        core.add_event(make_event("after"))
        core.close()
        with taverin.open(path) as again:
            assert full_state(again)[0][-1][0] == "after"


@pytest.mark.parametrize("garbage, torn", [
    (b"", False),
    (bytes(100), False),  # room written ahead, never filled
    (b"\x07\x00", True),  # a record header cut short
    (b"\x07\x00\x00\x00" + bytes(100), True),  # a length written, the rest never was
    ("half of a record", True),  # then the room written ahead
], ids=["nothing", "zeros", "short-header", "length-then-zeros", "half-record-then-zeros"])
def test_zeros_after_the_records_are_room_and_a_record_before_them_is_torn(
        tmp_path, recorded_journal, garbage, torn):
    content, ends, states = recorded_journal
    if garbage == "half of a record":
        last = content[ends[-2]:]
        content, garbage = content[:ends[-2]], last[:len(last) // 2] + bytes(100)
        states = states[:-1]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        path, core = open_journal_bytes(tmp_path / "tail", content + garbage)
    assert full_state(core) == states[-1]
    assert core.dropped_journal_bytes == len(garbage.rstrip(b"\0"))
    assert len(caught) == torn
    core.add_event(make_event("after"))
    core.close()
    with taverin.open(path) as again:
        assert full_state(again)[0][-1][0] == "after"


def test_flipped_byte_before_the_tail_refuses_and_changes_nothing(tmp_path, recorded_journal):
    content, ends, states = recorded_journal
    last_record_start = ends[-2]
    for offset in range(JOURNAL_HEADER_BYTES, last_record_start):
        damaged = bytearray(content)
        damaged[offset] ^= 0x20
        folder = tmp_path / f"flip-{offset}"
        with pytest.raises(RuntimeError) as error:
            open_journal_bytes(folder, bytes(damaged))
        assert "is damaged at offset" in str(error.value), offset
        assert "nothing was changed" in str(error.value)
        assert sorted(os.listdir(folder)) == ["memory.tvr-journal"]  # and no lock file left
        assert journal_of(folder / "memory.tvr").read_bytes() == bytes(damaged)


def test_keep_valid_prefix_opens_the_records_before_the_damage(tmp_path, recorded_journal):
    content, ends, states = recorded_journal
    damaged = bytearray(content)
    damaged[ends[3] + 14] ^= 0x01  # inside the body of the fourth record
    with pytest.warns(taverin.RecoveryWarning, match=f"at offset {ends[3]}"):
        path, core = open_journal_bytes(tmp_path / "keep", bytes(damaged),
                                        keep_valid_prefix=True)
    assert full_state(core) == states[3]
    assert core.dropped_journal_bytes == len(content) - ends[3]
    assert Path(f"{path}-journal-damaged").read_bytes() == bytes(damaged)
    core.close()
    with taverin.open(path) as again:
        assert full_state(again) == states[3]


@pytest.mark.parametrize("offset", [0, 9, 10, 14, 30, 37])
def test_damaged_journal_header_refuses(tmp_path, recorded_journal, offset):
    content = bytearray(recorded_journal[0])
    content[offset] ^= 0x01
    with pytest.raises(RuntimeError, match=r"^taverin.open: the journal .* has a "):
        open_journal_bytes(tmp_path / "header", bytes(content), keep_valid_prefix=True)


def test_journal_of_another_snapshot_refuses(store_path, tmp_path):
    with taverin.open(store_path) as core:
        core.add_event(make_event("a"))
        core.checkpoint()
        core.add_event(make_event("b"))
    other = taverin.TemporalCore()
    other.add_event(make_event("x"))
    # Put there by hand: save refuses a closed store's snapshot.
    taverin.TemporalPersistence(other).save(tmp_path / "other.tvr", format_version=2)
    os.replace(tmp_path / "other.tvr", store_path)
    before = journal_of(store_path).read_bytes()
    with pytest.raises(RuntimeError, match="continues another snapshot than"):
        taverin.open(store_path)
    assert journal_of(store_path).read_bytes() == before
    store_path.unlink()
    with pytest.raises(RuntimeError, match="continues another snapshot than"):
        taverin.open(store_path)


def test_checkpoint_stopped_after_replacing_the_snapshot(store_path, tmp_path):
    """A checkpoint killed between replacing the snapshot and starting the new journal leaves the
    old journal, ending in a record naming the new snapshot: it opens without doubling."""
    with taverin.open(store_path, auto_checkpoint_bytes=0) as core:
        run_all(core)
        expected = full_state(core)
        old_journal = journal_records(store_path)
        core.checkpoint()
        # The checkpoint record went to the old journal just before the snapshot was replaced.
    shutil.copy(store_path, tmp_path / "kept-snapshot")
    journal_of(store_path).write_bytes(old_journal + checkpoint_record_of(store_path))
    reader = taverin.open(store_path, readonly=True)  # so does a reader, writing nothing
    assert full_state(reader) == expected
    with taverin.open(store_path) as reopened:
        assert full_state(reopened) == expected
        reopened.add_event(make_event("after"))
        reopened.checkpoint()
        reopened.add_event(make_event("later"))
    with taverin.open(store_path) as reopened:
        assert full_state(reopened)[0][:-2] == expected[0]
        reader.refresh()
        assert full_state(reader) == full_state(reopened)


def checkpoint_record_of(snapshot):
    """The journal record naming the snapshot file as a checkpoint, framed as the store writes
    it."""
    import struct
    content = Path(snapshot).read_bytes()
    trailer = int.from_bytes(content[-4:], "little")  # checkpoints write format 2
    body = bytes([6]) + struct.pack("<QI", len(content), trailer)
    length = struct.pack("<I", len(body))
    return length + struct.pack("<II", crc32c(length), crc32c(body)) + body


def crc32c(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def test_crc32c_matches_the_standard_check_value():
    assert crc32c(b"123456789") == 0xE3069283


# ---------------------------------------------------------------------------------------------
# Crashes: a child writes, reports each acknowledged change, and is killed at random moments

# Change k of the sequence: every tenth refutes the projection branch of the change before it.
CHILD = """
import sys, taverin
from datetime import datetime, timedelta, timezone
path, sync, first = sys.argv[1], sys.argv[2], int(sys.argv[3])
core = taverin.open(path, sync, auto_checkpoint_bytes=4096)
base = datetime(2024, 1, 1, tzinfo=timezone.utc)
number = first
while True:
    if number % 10 == 9:
        core.refute_branch(f"b{number - 1}")
    else:
        event = taverin.TemporalEvent()
        event.id = f"e{number}"
        event.valid_from = event.valid_to = event.recorded_at = base + timedelta(seconds=number)
        event.data = {"n": str(number), "pad": "x" * (number % 97)}
        if number % 10 == 8:
            event.branch_id = f"b{number}"
            core.add_projection(event)
        else:
            core.add_event(event)
    if number % 50 == 49:
        core.checkpoint()
    sys.stdout.write(f"{number}\\n")
    sys.stdout.flush()
    number += 1
"""


def applied_changes(core):
    """How many changes of the sequence the store holds, checking it holds exactly that prefix
    and that every stored event is whole."""
    numbers = []
    for event in core.get_all_events():
        number = int(event.id[1:])
        assert event.data == {"n": str(number), "pad": "x" * (number % 97)}
        numbers.append(number)
    refuted = set(core.get_refuted_branches())
    count = numbers[-1] + 1 if numbers else 0
    if count % 10 == 9 and f"b{count - 1}" in refuted:
        count += 1
    assert numbers == [k for k in range(count) if k % 10 != 9]
    assert refuted == {f"b{k - 1}" for k in range(count) if k % 10 == 9}
    return count


@pytest.mark.parametrize("sync", ["full", "normal"])
def test_killed_writer_loses_no_acknowledged_change(store_path, sync):
    rng = random.Random(sync)
    acknowledged = -1
    kills = 0
    # Many kills, and enough changes to cross several checkpoints: each run is killed once it
    # has acknowledged a number of changes drawn at random, and runs on until the kill lands,
    # anywhere in a change.
    while kills < 40 or acknowledged < 150:
        with taverin.open(store_path, sync) as core:
            count = applied_changes(core)
        # A process killed with "normal" loses nothing either: only the machine's crash would.
        assert count - 1 >= acknowledged
        child = subprocess.Popen([sys.executable, "-c", CHILD, str(store_path), sync, str(count)],
                                 stdout=subprocess.PIPE, text=True)
        seen = [child.stdout.readline() for _ in range(rng.randrange(1, 10))]
        child.send_signal(signal.SIGKILL)
        output = "".join(seen) + child.stdout.read()
        child.wait()
        complete = [int(line) for line in output.split("\n")[:-1]]  # the last may be cut short
        if complete:
            acknowledged = complete[-1]
        kills += 1
    assert kills >= 10
    with taverin.open(store_path, sync) as core:
        assert applied_changes(core) - 1 >= acknowledged >= 100


# ---------------------------------------------------------------------------------------------
# Snapshot format 2 and the mended edges of save and load


EXTREME = datetime(1, 1, 1, tzinfo=timezone.utc), datetime(9999, 12, 31, tzinfo=timezone.utc)


def test_format_2_holds_every_time_and_format_1_points_to_it(tmp_path):
    core = taverin.TemporalCore()
    core.add_event(make_event("still-true", EXTREME[0], EXTREME[1], EXTREME[1]))
    with pytest.raises(RuntimeError, match=r"Snapshot format 2 holds every time: "
                                           r"save\(path, format_version=2\)"):
        taverin.TemporalPersistence(core).save(tmp_path / "v1.bin")
    assert not (tmp_path / "v1.bin").exists()
    taverin.TemporalPersistence(core).save(tmp_path / "v2.bin", format_version=2)
    restored = taverin.TemporalCore()
    taverin.TemporalPersistence(restored).load(tmp_path / "v2.bin")
    assert full_state(restored) == full_state(core)


def test_format_1_is_written_as_before_and_format_2_adds_ticks_and_a_checksum(tmp_path):
    core = taverin.TemporalCore()
    core.add_event(make_event("a", 0, 1, 2))
    persistence = taverin.TemporalPersistence(core)
    persistence.save(tmp_path / "default.bin")
    persistence.save(tmp_path / "v1.bin", format_version=1)
    persistence.save(tmp_path / "v2.bin", format_version=2)
    v1, v2 = (tmp_path / "v1.bin").read_bytes(), (tmp_path / "v2.bin").read_bytes()
    assert (tmp_path / "default.bin").read_bytes() == v1
    assert v1[10:14] == (1).to_bytes(4, "little") and v2[10:14] == (2).to_bytes(4, "little")
    assert len(v2) == len(v1) + 4
    assert v2[-4:] == crc32c(v2[:-4]).to_bytes(4, "little")
    ticks = int((T0 - datetime(1970, 1, 1, tzinfo=timezone.utc)).total_seconds()) * 10**7
    assert v2.find(ticks.to_bytes(8, "little")) == v1.find((ticks * 100).to_bytes(8, "little"))
    with pytest.raises(RuntimeError, match=r"unsupported format version 3 \(1 and 2 can be "):
        persistence.save(tmp_path / "v3.bin", format_version=3)


def test_flipped_byte_in_format_2_refuses_and_adds_nothing(tmp_path):
    source = taverin.TemporalCore()
    run_all(source)
    path = tmp_path / "v2.bin"
    taverin.TemporalPersistence(source).save(path, format_version=2)
    content = path.read_bytes()
    for offset in range(14, len(content)):
        damaged = bytearray(content)
        damaged[offset] ^= 0x04
        path.write_bytes(bytes(damaged))
        core = taverin.TemporalCore()
        core.add_event(make_event("kept"))
        with pytest.raises(RuntimeError, match="checksum mismatch in"):
            taverin.TemporalPersistence(core).load(path)
        assert [e[0] for e in full_state(core)[0]] == ["kept"]
    path.write_bytes(content + b"\0")
    with pytest.raises(RuntimeError, match="checksum mismatch"):
        taverin.TemporalPersistence(taverin.TemporalCore()).load(path)


@pytest.mark.parametrize("where", ["id", "data-key", "data-value", "branch"])
def test_save_refuses_a_string_load_would_refuse_naming_the_event(tmp_path, where):
    huge = "x" * ((1 << 28) + 1)
    event = make_event("big-one")
    if where == "id":
        event.id = huge
    elif where == "type":
        event.type = huge
    elif where == "data-key":
        event.data = {huge: "v"}
    elif where == "data-value":
        event.data = {"k": huge}
    elif where == "link":
        event.causal_links = [huge]
    else:
        event.branch_id = huge
    core = taverin.TemporalCore()
    core.add_event(event)
    del event
    name = "x" * 64 + "..." if where == "id" else "big-one"
    for version in (1, 2):
        with pytest.raises(RuntimeError) as error:
            taverin.TemporalPersistence(core).save(tmp_path / "big.bin", format_version=version)
        message = str(error.value)
        assert message.startswith("TemporalPersistence::save: the ")
        assert f"of event '{name}' is 268435457 bytes" in message
        assert message.endswith("nothing was written")
        assert os.listdir(tmp_path) == []


def test_durable_store_refuses_a_string_its_journal_could_not_replay(store_path):
    with taverin.open(store_path) as core:
        with pytest.raises(RuntimeError, match=r"event 'big' cannot be stored durably: its data "
                                               r"value of key 'k' is 268435457 bytes"):
            core.add_event(make_event("big", data={"k": "x" * ((1 << 28) + 1)}))
        assert core.get("big") is None
        core.add_event(make_event("small"))
    with taverin.open(store_path) as core:
        assert [e[0] for e in full_state(core)[0]] == ["small"]


def test_save_removes_temporary_files_of_killed_saves_only(tmp_path):
    import fcntl
    target = tmp_path / "memory.bin"
    abandoned = tmp_path / ".memory.bin.0badf00d.taverin-tmp"
    live = tmp_path / ".memory.bin.600dcafe.taverin-tmp"
    other_target = tmp_path / ".other.bin.0badf00d.taverin-tmp"
    for path in (abandoned, live, other_target):
        path.write_bytes(b"partial snapshot")
    with open(live, "rb") as owner:
        fcntl.flock(owner, fcntl.LOCK_EX)  # a save still running in some process
        taverin.TemporalPersistence(taverin.TemporalCore()).save(target)
        assert sorted(os.listdir(tmp_path)) == sorted([target.name, live.name, other_target.name])
    taverin.TemporalPersistence(taverin.TemporalCore()).save(target)
    assert sorted(os.listdir(tmp_path)) == sorted([target.name, other_target.name])


def test_save_killed_midway_leaves_a_temporary_the_next_save_removes(tmp_path):
    target = tmp_path / "memory.bin"
    script = """
    import os, signal, sys, taverin
    from datetime import datetime, timezone
    core = taverin.TemporalCore()
    moment = datetime(2024, 1, 1, tzinfo=timezone.utc)
    for number in range(200):
        event = taverin.TemporalEvent()
        event.id, event.valid_from, event.valid_to, event.recorded_at = str(number), moment, moment, moment
        event.data = {"pad": "x" * 100000}
        core.add_event(event)
    # A file size limit stops the save half-way with SIGXFSZ, which kills the process.
    import resource
    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)  # Python ignores it by default
    resource.setrlimit(resource.RLIMIT_FSIZE, (4 << 20, 4 << 20))
    taverin.TemporalPersistence(core).save(sys.argv[1])
    """
    result = run_python(script, target)
    assert result.returncode == -signal.SIGXFSZ, result.stderr
    leftovers = [name for name in os.listdir(tmp_path) if name.endswith(".taverin-tmp")]
    assert len(leftovers) == 1 and not target.exists()
    taverin.TemporalPersistence(taverin.TemporalCore()).save(target)
    assert os.listdir(tmp_path) == [target.name]


def test_every_path_argument_takes_a_path_like(tmp_path):
    core = taverin.TemporalCore()
    core.add_event(make_event("a"))
    persistence = taverin.TemporalPersistence(core)
    persistence.save(tmp_path / "a.bin")
    persistence.save(path=os.fsencode(tmp_path / "b.bin"), format_version=2)
    restored = taverin.TemporalCore()
    taverin.TemporalPersistence(restored).load(path=tmp_path / "a.bin")
    taverin.TemporalPersistence(restored).load(os.fsencode(tmp_path / "b.bin"))
    assert len(restored.get_all_events()) == 2
    with pytest.raises(TypeError):
        persistence.save(42)
