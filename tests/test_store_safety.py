"""Holding a durable store safely: forks, snapshots of open stores, backups, read-only readers,
the GIL and Ctrl-C in long calls, and errors that name the file and the reason."""

import errno
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import warnings
from pathlib import Path

import pytest

import taverin
from conftest import make_event

IS_ROOT = os.geteuid() == 0
NOBODY = 65534


def ids(core):
    return [event.id for event in core.get_all_events()]


def run_python(script, *args, **options):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)],
                          capture_output=True, text=True, timeout=120, **options)


@pytest.fixture
def store_path(tmp_path):
    return tmp_path / "memory.tvr"


@pytest.fixture
def filled(store_path):
    """An open store with three events, the first folded into its snapshot."""
    core = taverin.open(store_path)
    core.add_event(make_event("a", 0, 1))
    core.checkpoint()
    core.add_event(make_event("b", 1, 2))
    core.add_event(make_event("c", 2, 3))
    yield core
    core.close()


# ---------------------------------------------------------------------------------------------
# fork


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_forked_child_reads_but_cannot_change_and_leaves_the_parent_intact(filled, store_path):
    read, write = os.pipe()
    child = os.fork()
    if child == 0:  # pragma: no cover - runs in the child
        try:
            seen = ",".join(ids(filled))
            try:
                filled.add_event(make_event("from-child", 5, 6))
                outcome = "accepted"
            except RuntimeError as error:
                outcome = str(error)
            for operation in (filled.checkpoint, filled.flush):
                try:
                    operation()
                    outcome += "|accepted"
                except RuntimeError:
                    pass
            filled.close()
            os.write(write, f"{seen}\n{outcome}".encode())
        finally:
            os._exit(0)
    os.close(write)
    os.waitpid(child, 0)
    with os.fdopen(read) as pipe:
        seen, outcome = pipe.read().split("\n", 1)
    assert seen == "a,b,c"
    assert f"opened by process {os.getpid()}; process {child} (a fork of it)" in outcome
    assert "accepted" not in outcome
    # The child's close released nothing: the parent still holds the lock and writes on.
    with pytest.raises(RuntimeError, match="is already open"):
        taverin.open(store_path)
    filled.add_event(make_event("d", 3, 4))
    filled.close()
    with taverin.open(store_path) as reopened:
        assert ids(reopened) == ["a", "b", "c", "d"]


# ---------------------------------------------------------------------------------------------
# snapshots of open stores, backups


@pytest.mark.parametrize("suffix", ["", "-journal", "-lock"])
@pytest.mark.parametrize("operation", ["save", "load"])
def test_snapshot_files_of_an_open_store_are_refused(filled, store_path, operation, suffix):
    target = f"{store_path}{suffix}"
    before = {name: Path(store_path.parent, name).read_bytes()
              for name in os.listdir(store_path.parent)}
    instead = "backup" if operation == "save" else "readonly=True"
    with pytest.raises(RuntimeError, match=rf"is a file of the durable store .*open.*{instead}"):
        getattr(taverin.TemporalPersistence(taverin.TemporalCore()), operation)(target)
    assert {name: Path(store_path.parent, name).read_bytes()
            for name in os.listdir(store_path.parent)} == before
    filled.close()
    with taverin.open(store_path) as reopened:
        assert ids(reopened) == ["a", "b", "c"]


def test_backup_is_the_whole_store_while_it_stays_open_and_writable(filled, tmp_path):
    copy = tmp_path / "copy.tvr"
    filled.backup(copy)
    filled.add_event(make_event("d", 3, 4))
    restored = taverin.TemporalCore()
    taverin.TemporalPersistence(restored).load(str(copy))
    assert ids(restored) == ["a", "b", "c"]
    assert copy.read_bytes()[10:14] == (2).to_bytes(4, "little")
    with taverin.open(copy) as opened:
        assert ids(opened) == ["a", "b", "c"]
    assert ids(filled) == ["a", "b", "c", "d"]


def test_backup_of_a_store_held_in_memory_and_onto_store_files(filled, store_path, tmp_path):
    memory = taverin.TemporalCore()
    memory.add_event(make_event("m", 0, 1))
    memory.backup(tmp_path / "m.tvr")
    with taverin.open(tmp_path / "m.tvr", readonly=True) as reader:
        assert ids(reader) == ["m"]
    for target in (store_path, f"{store_path}-journal"):
        with pytest.raises(RuntimeError, match="is a file of the durable store"):
            memory.backup(target)
    with pytest.raises(RuntimeError, match=rf"cannot write {tmp_path} \({os.strerror(errno.EISDIR)}"):
        memory.backup(tmp_path)
    filled.close()
    # A closed store's snapshot is still its snapshot: its journal continues it.
    with pytest.raises(RuntimeError, match="is a file of the durable store"):
        memory.backup(store_path)
    with taverin.open(store_path) as reopened:
        assert ids(reopened) == ["a", "b", "c"]


def test_loading_a_snapshot_its_journal_has_moved_past_warns(filled, store_path):
    filled.close()
    loaded = taverin.TemporalCore()
    with pytest.warns(taverin.StaleSnapshotWarning, match=rf"{store_path}-journal .* 2 later"):
        taverin.TemporalPersistence(loaded).load(str(store_path))
    assert ids(loaded) == ["a"]
    with taverin.open(store_path) as reopened:
        reopened.checkpoint()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        taverin.TemporalPersistence(taverin.TemporalCore()).load(str(store_path))


BACKUP_WRITER = """
    import sys, taverin
    from datetime import datetime, timedelta, timezone
    core = taverin.open(sys.argv[1], "off")
    t0 = datetime(2024, 1, 1, tzinfo=timezone.utc)
    for n in range(10**9):
        event = taverin.TemporalEvent()
        event.id = f"e{n}"
        event.valid_from = event.valid_to = event.recorded_at = t0 + timedelta(seconds=n)
        event.data = {"pad": "x" * 2000}
        core.add_event(event)
        core.backup(sys.argv[2])
        if n >= 20:
            print(n, flush=True)
"""


def test_backup_killed_while_writing_leaves_the_last_whole_backup(store_path, tmp_path):
    backup = tmp_path / "backup.tvr"
    writer = subprocess.Popen([sys.executable, "-c", textwrap.dedent(BACKUP_WRITER),
                               str(store_path), str(backup)], stdout=subprocess.PIPE, text=True)
    try:
        assert writer.stdout.readline() == "20\n"
        for line in writer.stdout:  # killed during a backup ten or more later
            if line == "30\n":
                break
    finally:
        writer.send_signal(signal.SIGKILL)
        writer.wait()
    restored = taverin.TemporalCore()
    taverin.TemporalPersistence(restored).load(str(backup))
    backed_up = ids(restored)
    assert len(backed_up) > 20 and backed_up == [f"e{n}" for n in range(len(backed_up))]
    with taverin.open(store_path) as reopened:
        assert ids(reopened)[:len(backed_up)] == backed_up
    # The next backup clears the temporary file the killed one may have left.
    restored.backup(backup)
    assert not [name for name in os.listdir(tmp_path) if name.endswith(".taverin-tmp")]


# ---------------------------------------------------------------------------------------------
# read-only readers


def test_reader_beside_the_writer_catches_up_and_refuses_changes(filled, store_path):
    reader = taverin.open(store_path, readonly=True)
    assert (reader.readonly, filled.readonly) == (True, False)
    assert ids(reader) == ["a", "b", "c"] and reader.path == str(store_path)
    filled.add_event(make_event("d", 3, 4))
    assert ids(reader) == ["a", "b", "c"]
    reader.refresh()
    assert ids(reader) == ["a", "b", "c", "d"]
    filled.checkpoint()  # continues: the reader had every record before it
    filled.add_event(make_event("e", 4, 5))
    filled.checkpoint()
    filled.checkpoint()
    filled.add_event(make_event("f", 5, 6))
    reader.refresh()
    assert ids(reader) == ["a", "b", "c", "d", "e", "f"]
    for change in (lambda: reader.add_event(make_event("x", 0, 1)),
                   lambda: reader.refute_branch("plan"), reader.checkpoint, reader.flush):
        with pytest.raises(RuntimeError, match="open read-only"):
            change()
    reader.now()  # reading the clock changes nothing on disk
    filled.refresh()  # a writer is always current
    reader.close()
    with pytest.raises(RuntimeError, match="closed"):
        reader.refresh()


def test_reader_refreshed_after_each_change_between_checkpoints(store_path):
    # Each refresh reads on from where the one before it stopped.
    with taverin.open(store_path) as writer:
        writer.add_event(make_event("a", 0, 1))
        writer.checkpoint()
        with taverin.open(store_path, readonly=True) as reader:
            for number, added in enumerate("bcd", start=1):
                writer.add_event(make_event(added, number, number + 1))
                reader.refresh()
                assert ids(reader) == ["a", "b", "c", "d"][:number + 1]


def test_reader_after_the_writer_has_gone(filled, store_path, tmp_path):
    filled.close()
    shutil.copytree(tmp_path, tmp_path.parent / "moved")
    with taverin.open(tmp_path.parent / "moved" / store_path.name, readonly=True) as reader:
        assert ids(reader) == ["a", "b", "c"]
    with pytest.raises(RuntimeError, match="there is no store at"):
        taverin.open(tmp_path / "absent.tvr", readonly=True)


@pytest.fixture
def shared_folder():
    """A folder only its owner may write in, that another user may read."""
    folder = Path(tempfile.mkdtemp(prefix="taverin-ro-", dir="/tmp"))
    folder.chmod(0o755)
    yield folder
    shutil.rmtree(folder)


READER = """
    import datetime, os, signal, sys, threading, taverin
    if os.geteuid() == 0:  # Everything imported, it becomes a user who may not write the folder.
        os.setgid(65534)
        os.setuid(65534)
    reader = taverin.open(sys.argv[1], readonly=True)
    last = -1
    while True:
        got = [e.id for e in reader.get_all_events()]
        assert got == [f"e{n}" for n in range(len(got))], got[:5]
        assert len(got) >= last
        last = len(got)
        if last >= int(sys.argv[2]):
            break
        reader.refresh()
    print(last)
"""

WRITER = """
    import sys, taverin
    from datetime import datetime, timedelta, timezone
    t0 = datetime(2024, 1, 1, tzinfo=timezone.utc)
    with taverin.open(sys.argv[1], "off", auto_checkpoint_bytes=3000) as core:
        for n in range(int(sys.argv[2])):
            event = taverin.TemporalEvent()
            event.id = f"e{n}"
            event.valid_from = event.valid_to = event.recorded_at = t0 + timedelta(seconds=n)
            event.data = {"pad": "x" * 100}
            core.add_event(event)
"""


def test_readers_on_a_read_only_folder_see_whole_prefixes_while_the_writer_appends(
        shared_folder):
    path = shared_folder / "memory.tvr"
    count = 600
    taverin.open(path).close()
    writer = subprocess.Popen([sys.executable, "-c", textwrap.dedent(WRITER), str(path), str(count)])
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        # The child turns into a user who may not write the sanitized run's leak logs, so a leak
        # report at its exit (Python's own, as in every sanitized child) would end it by SIGKILL.
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    other = subprocess.Popen([sys.executable, "-c", textwrap.dedent(READER), str(path), str(count)],
                             stdout=subprocess.PIPE, text=True, env=env)
    try:
        reader = taverin.open(path, readonly=True)
        seen = 0
        while seen < count:
            got = ids(reader)
            assert got == [f"e{n}" for n in range(len(got))]
            assert len(got) >= seen
            seen = len(got)
            reader.refresh()
        assert writer.wait(timeout=60) == 0
        assert other.communicate(timeout=60)[0] == f"{count}\n"
        assert other.returncode == 0
    finally:
        writer.kill()
        other.kill()
    assert sorted(os.listdir(shared_folder)) == [
        "memory.tvr", "memory.tvr-journal", "memory.tvr-lock"]


def test_reader_writes_nothing_on_a_read_only_folder(filled, store_path, tmp_path):
    filled.close()
    stamps = {name: os.stat(tmp_path / name).st_mtime_ns for name in os.listdir(tmp_path)}
    tmp_path.chmod(0o555)
    try:
        with taverin.open(store_path, readonly=True) as reader:
            reader.refresh()
            assert ids(reader) == ["a", "b", "c"]
    finally:
        tmp_path.chmod(0o755)
    assert {name: os.stat(tmp_path / name).st_mtime_ns for name in os.listdir(tmp_path)} == stamps


# ---------------------------------------------------------------------------------------------
# errors name the file and the reason


@pytest.mark.parametrize("readonly", [False, True])
def test_a_folder_as_the_store_names_it_and_why_and_leaves_no_lock(tmp_path, readonly):
    folder = tmp_path / "folder"
    folder.mkdir()
    with pytest.raises(RuntimeError) as error:
        taverin.open(folder, readonly=readonly)
    assert str(folder) in str(error.value)
    assert os.strerror(errno.EISDIR) in str(error.value)
    assert sorted(os.listdir(tmp_path)) == ["folder"]


def test_a_missing_folder_names_the_reason(tmp_path):
    with pytest.raises(RuntimeError, match=os.strerror(errno.ENOENT)) as error:
        taverin.open(tmp_path / "no" / "memory.tvr")
    assert str(tmp_path / "no") in str(error.value)
    assert os.listdir(tmp_path) == []


def test_an_empty_file_is_an_empty_store(store_path):
    store_path.touch()
    with taverin.open(store_path) as core:
        assert ids(core) == []
        core.add_event(make_event("a", 0, 1))
        core.checkpoint()
    with taverin.open(store_path) as core:
        assert ids(core) == ["a"]


def test_an_unreadable_snapshot_names_itself_and_leaves_no_lock(store_path):
    store_path.write_bytes(b"TAVERIN-TP\x01\x00")
    with pytest.raises(RuntimeError, match=rf"cannot read the snapshot {store_path} \(.*truncated"):
        taverin.open(store_path)
    assert os.listdir(store_path.parent) == [store_path.name]


def test_a_failed_open_keeps_a_lock_file_that_was_there(store_path):
    Path(f"{store_path}-lock").touch()
    Path(f"{store_path}-journal").write_bytes(b"not a journal at all, but long enough to read")
    with pytest.raises(RuntimeError, match="wrong magic"):
        taverin.open(store_path)
    assert Path(f"{store_path}-lock").exists()


def test_a_checkpoint_the_disk_refuses_names_the_file_and_the_reason(store_path):
    # A file-size limit makes the disk refuse the write, even for root.
    result = run_python("""
        import resource, signal, sys, taverin
        from datetime import datetime, timezone
        core = taverin.open(sys.argv[1], auto_checkpoint_bytes=0)
        event = taverin.TemporalEvent()
        event.recorded_at = event.valid_from = event.valid_to = datetime.now(timezone.utc)
        event.data = {"blob": "x" * 100_000}
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        core.add_event(event)
        hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, hard))
        try:
            core.checkpoint()
        except RuntimeError as error:
            print(error)
        resource.setrlimit(resource.RLIMIT_FSIZE, (hard, hard))
        core.add_event(event)
        """, store_path)
    assert result.returncode == 0, result.stderr
    assert str(store_path) in result.stdout
    assert os.strerror(errno.EFBIG) in result.stdout
    with taverin.open(store_path) as core:
        assert len(ids(core)) == 2


def test_a_path_that_is_no_text_keeps_its_bytes(tmp_path):
    path = os.fsencode(tmp_path) + b"/m\xffemory.tvr"
    shown = os.fsdecode(path)
    with taverin.open(path) as core:
        assert core.path == shown
        with pytest.raises(RuntimeError) as error:
            taverin.open(path)
        assert shown in str(error.value)
        core.add_event(make_event("a", 0, 1))
    with taverin.open(path, readonly=True) as reader:
        assert reader.path == shown and ids(reader) == ["a"]
    with pytest.raises(RuntimeError) as error:
        taverin.open(os.fsencode(tmp_path) + b"/no\xff/x.tvr")
    assert os.fsdecode(os.fsencode(tmp_path) + b"/no\xff") in str(error.value)


# ---------------------------------------------------------------------------------------------
# the GIL and Ctrl-C during long calls


def big_store(folder, doublings):
    """A store of 10 000 events, doubled by loading its own backup."""
    t0 = make_event().valid_from
    core = taverin.TemporalCore()
    core.add_events([(f"e{n}", t0, t0, t0, "", {"k": "v" * 20}) for n in range(10_000)])
    for _ in range(doublings):
        core.backup(folder / "half.tvr")
        taverin.TemporalPersistence(core).load(str(folder / "half.tvr"))
    return core


def test_checkpoint_lets_other_threads_run(store_path, tmp_path):
    big_store(tmp_path, 4).backup(store_path)
    core = taverin.open(store_path)
    beats = []
    stop = threading.Event()

    def heartbeat():
        while not stop.is_set():
            beats.append(time.monotonic())
            time.sleep(0.001)

    thread = threading.Thread(target=heartbeat)
    thread.start()
    try:
        time.sleep(0.02)
        began = time.monotonic()
        core.checkpoint()
        ended = time.monotonic()
    finally:
        stop.set()
        thread.join()
        core.close()
    assert len([beat for beat in beats if began < beat < ended]) >= 3


LONG_LOAD = """
    import signal, sys, time, taverin
    # Ctrl-C as an interactive interpreter has it, even when started as a background job (which
    # inherits SIGINT ignored).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    from datetime import datetime, timedelta, timezone
    path = sys.argv[1]
    t0 = datetime(2024, 1, 1, tzinfo=timezone.utc)
    core = taverin.TemporalCore()
    core.add_events([(f"e{n}", t0 + timedelta(seconds=n), t0 + timedelta(seconds=n), t0)
                     for n in range(20_000)])
    taverin.TemporalPersistence(core).save(path)

    # Doubled until loading the file takes long enough to be interrupted half-way.
    persistence, took, count = taverin.TemporalPersistence(core), 0, 20_000
    while took < 1.5 and count < 2**23:
        began = time.monotonic()
        persistence.load(path)
        took = time.monotonic() - began
        persistence.save(path)
        count *= 2
    fresh = taverin.TemporalCore()
    print("ready", took, flush=True)
    began = time.monotonic()
    try:
        taverin.TemporalPersistence(fresh).load(path)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic() - began, len(fresh.get_all_events()), flush=True)
    # A handler that raises nothing: the call goes on as if never stopped.
    calls = []
    signal.signal(signal.SIGINT, lambda *_: calls.append(1))
    print("again", flush=True)
    taverin.TemporalPersistence(fresh).load(path)
    print("finished", len(calls), len(fresh.get_all_events()) == count, flush=True)
"""


LONG_ADD = """
    import signal, sys, time, taverin
    signal.signal(signal.SIGINT, signal.default_int_handler)
    from datetime import datetime, timezone
    t0 = datetime(2024, 1, 1, tzinfo=timezone.utc)
    # One row many times over: doubled until adding them takes long enough to be interrupted.
    rows, took = [("e", t0, t0, t0)] * 50_000, 0
    while took < 1.5 and len(rows) < 2**24:
        rows *= 2
        began = time.monotonic()
        taverin.TemporalCore().add_events(rows)
        took = time.monotonic() - began
    core = taverin.TemporalCore()
    print("ready", took, flush=True)
    began = time.monotonic()
    try:
        core.add_events(rows)
        print("finished", flush=True)
    except KeyboardInterrupt:
        took = time.monotonic() - began
        print("interrupted", took, 0 < len(core.history("e")) < len(rows), flush=True)
"""


def test_ctrl_c_stops_adding_rows_with_the_rows_before_it_stored():
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(LONG_ADD)],
                             stdout=subprocess.PIPE, text=True)
    try:
        word, full = child.stdout.readline().split()
        assert word == "ready" and float(full) >= 1.5
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        word, took, partial = child.communicate(timeout=120)[0].split()
        assert word == "interrupted" and float(took) < 1.5 and partial == "True"
    finally:
        child.kill()


def test_ctrl_c_stops_a_long_call_and_leaves_the_store_as_it_was(tmp_path):
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(LONG_LOAD),
                              str(tmp_path / "big.tvr")], stdout=subprocess.PIPE, text=True)
    try:
        word, full = child.stdout.readline().split()
        assert word == "ready" and float(full) >= 1.5
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        word, took, count = child.stdout.readline().split()
        assert word == "interrupted" and float(took) < 1.5 and count == "0"
        assert child.stdout.readline() == "again\n"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        assert child.communicate(timeout=120)[0] == "finished 1 True\n"
    finally:
        child.kill()
