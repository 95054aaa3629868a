"""Retraction and erasure on disk: a retraction survives the journal, every snapshot format and
reopening; an erasure is journaled as its ids alone and purged before erase returns, so no file
of the store keeps a byte of the erased versions, also when the process is killed part way."""

import contextlib
import fcntl
import json
import os
import signal
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import taverin

# Held only by the erased versions: their ids, data keys and values, types and text.
MARKER = "Zq8vMarkedForErasure"
ERASED_PREFIX = "gone/"
ERASED_IDS = [f"{ERASED_PREFIX}{MARKER}", f"{ERASED_PREFIX}b"]
KILL_STAGE = "TAVERIN_KILL_AT_ERASE_STAGE"
# The stages of an erasure, in order, as the durable store reports them to its kill hook.
ERASE_STAGES = ["journaled", "snapshot-written", "checkpoint-recorded", "snapshot-replaced",
                "journal-replaced"]


def history_state(core, id):
    return [(e.id, e.valid_from, e.valid_to, e.recorded_at, e.type, dict(e.data), e.branch_id,
             e.confidence, e.retracted) for e in core.history(id)]


def full_state(core):
    events = [(e.id, e.valid_from, e.recorded_at, e.type, dict(e.data), list(e.causal_links),
               e.branch_id, e.retracted) for e in core.get_all_events()]
    return events, core.get_refuted_branches()


def store_files(folder):
    """Every file under folder and its bytes."""
    files = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as file:
                files[path] = file.read()
    return files


# ---------------------------------------------------------------------------------------------
# Retractions on disk


def retracted_store(core):
    """Ids retracted on main, on a projection and by promoting one; returns a time when "fact"
    still held."""
    core.record("fact", data={"holds": "yes"})
    before = core.now()
    core.record("fact", type="note", data={"holds": "still"})
    core.record("plan-fact", branch_id="plan", data={"p": "1"})
    core.record("other", data={"kept": "1"}, causal_links=["fact"])
    assert core.retract("fact").retracted
    core.retract("plan-fact", branch_id="plan")
    core.record("draft-fact", branch_id="draft")
    core.retract("draft-fact", branch_id="draft")
    core.promote_branch("draft")
    return before


def reopened(store, tmp_path, route):
    """The store read back the way route names; closes store."""
    path = str(tmp_path / "copy.tvr")
    if route == "journal":
        store.close()
        return taverin.open(tmp_path / "store.tvr")
    if route == "checkpoint":
        store.checkpoint()
        store.close()
        return taverin.open(tmp_path / "store.tvr")
    if route == "read-only":
        store.close()
        return taverin.open(tmp_path / "store.tvr", readonly=True)
    if route == "backup":
        store.backup(path)
        store.close()
        return taverin.open(path)
    version = {"save-1": 1, "save-2": 2}[route]
    taverin.TemporalPersistence(store).save(path, format_version=version)
    store.close()
    loaded = taverin.TemporalCore()
    taverin.TemporalPersistence(loaded).load(path)
    return loaded


@pytest.mark.parametrize("route", ["journal", "checkpoint", "read-only", "backup", "save-1",
                                   "save-2"])
def test_a_retraction_round_trips_through_every_file(tmp_path, route):
    store = taverin.open(tmp_path / "store.tvr")
    before = retracted_store(store)
    expected = full_state(store), history_state(store, "fact"), history_state(store, "plan-fact")
    assert [entry[-1] for entry in expected[1]] == [False, False, True]
    back = reopened(store, tmp_path, route)
    assert (full_state(back), history_state(back, "fact"),
            history_state(back, "plan-fact")) == expected
    assert back.get("fact") is None and back.get("plan-fact", branch="plan") is None
    assert back.get("draft-fact") is None and back.history("draft-fact")[-1].retracted
    assert back.get("fact", as_of=before).data == {"holds": "yes"}
    assert back.get("other").data == {"kept": "1"}


@pytest.mark.parametrize("vectors", [False, True], ids=["no vectors", "vectors"])
def test_the_erasure_count_survives_reopening_checkpoints_and_readers(tmp_path, vectors):
    path = tmp_path / "store.tvr"
    with taverin.open(path) as core:
        for number in range(3):
            core.record(f"x{number}", vector=[1.0, float(number)] if vectors else None)
        assert core.erase(["x0"]) == 1 and core.erase(prefix="x1") == 1
        assert core.erasure_count == 2
    with taverin.open(path) as core:
        assert core.erasure_count == 2 and [e.id for e in core.get_all_events()] == ["x2"]
        core.record("later")
        if vectors:  # the index's section, then the count's
            assert core.build_vector_index() == 1
        core.checkpoint()
        core.backup(tmp_path / "backup.tvr")
    with taverin.open(path, readonly=True) as reader:
        assert reader.erasure_count == 2
        assert reader.vector_index_rows == (1 if vectors else 0)
    loaded = taverin.TemporalCore()
    taverin.TemporalPersistence(loaded).load(tmp_path / "backup.tvr")
    assert loaded.erasure_count == 2
    assert [e.id for e in loaded.get_all_events()] == ["x2", "later"]


# ---------------------------------------------------------------------------------------------
# Erasure: no byte left


def unique_vector(seed):
    return np.random.default_rng(seed).uniform(0.5, 1.5, 8).astype(np.float32)


def fill(core):
    """Survivors and versions to erase, in the snapshot and in the journal after it; returns the
    bytes of every erased vector as given and as the store keeps it."""
    vectors = []

    def record(id, seed, branch_id="main", **fields):
        core.record(id, branch_id=branch_id, vector=unique_vector(seed), **fields)
        vectors.append(unique_vector(seed).tobytes())
        kept = core.vector_of(id, branch=branch_id)
        vectors.append(np.asarray(kept, dtype=np.float32).tobytes())

    core.record("keep/1", data={"note": "plain"}, vector=unique_vector(1))
    record(ERASED_IDS[0], 2, type=f"type-{MARKER}", data={f"key-{MARKER}": f"value {MARKER}"})
    record(ERASED_IDS[1], 3, data={"note": f"text {MARKER} words"})
    core.build_vector_index()
    core.checkpoint()
    record(ERASED_IDS[0], 4, data={"again": f"{MARKER} later"})
    record(ERASED_IDS[1], 5, branch_id="plan", data={"plan": MARKER})
    core.retract(ERASED_IDS[1])
    core.record("keep/2", data={"note": "also plain"}, causal_links=["keep/1"])
    core.search(MARKER)  # the text index holds the marker's terms
    core.build_vector_index()
    return vectors


def survivors_state(core):
    return [(e.id, e.recorded_at, dict(e.data), list(e.causal_links))
            for e in core.get_all_events()]


def assert_erased(core, folder, vector_bytes, survivors):
    """The erased ids are nowhere in the store, nor any of their bytes in any file under folder,
    and the survivors are as they were."""
    assert survivors_state(core) == survivors
    assert all(core.history(id) == [] for id in ERASED_IDS)
    assert core.search(MARKER) == [] and core.erasure_count == 1
    assert_no_marker(folder, vector_bytes)


def assert_no_marker(folder, vector_bytes=()):
    files = store_files(folder)
    assert files, folder
    for path, content in files.items():
        assert not path.endswith(".taverin-tmp"), path
        assert MARKER.encode() not in content, path
        for row in vector_bytes:
            assert row not in content, path


@pytest.mark.parametrize("damaged", [False, True], ids=["whole journal", "damaged copy kept"])
def test_erase_leaves_no_byte_of_the_erased_versions_in_any_file(tmp_path, damaged):
    path = tmp_path / "store.tvr"
    with taverin.open(path, auto_checkpoint_bytes=0) as core:
        vector_bytes = fill(core)
        core.record("keep/tail")
    if damaged:  # a byte of a record before the last flipped: the open keeps a damaged copy
        journal = bytearray((tmp_path / "store.tvr-journal").read_bytes().rstrip(b"\0"))
        journal[journal.rindex(b"keep/2")] ^= 0xFF
        (tmp_path / "store.tvr-journal").write_bytes(bytes(journal))
    with (pytest.warns(taverin.RecoveryWarning) if damaged else contextlib.nullcontext()):
        core = taverin.open(path, keep_valid_prefix=damaged)
    with core:
        assert os.path.exists(f"{path}-journal-damaged") == damaged
        assert any(MARKER.encode() in content for content in store_files(tmp_path).values())
        survivors = [entry for entry in survivors_state(core)
                     if not entry[0].startswith(ERASED_PREFIX)]
        assert core.erase(prefix=ERASED_PREFIX) == 5
        assert_erased(core, tmp_path, vector_bytes, survivors)
        core.record("keep/after")
        survivors = survivors_state(core)
    with taverin.open(path) as core:
        assert_erased(core, tmp_path, vector_bytes, survivors)


@pytest.mark.parametrize("prefix, erased", [("k/", 0), (ERASED_PREFIX[:1], 3)],
                         ids=["nothing", "everything"])
def test_erasing_nothing_writes_nothing_and_erasing_everything_leaves_an_empty_store(
        tmp_path, prefix, erased):
    path = tmp_path / "store.tvr"
    with taverin.open(path) as core:
        core.record(ERASED_IDS[0], data={"v": MARKER})
        core.checkpoint()
        core.record(ERASED_IDS[0], data={"v": MARKER})
        core.record(ERASED_IDS[1], data={"v": MARKER})
        files = store_files(tmp_path)
        assert core.erase(prefix=prefix) == erased
        assert core.erase(["never stored"]) == 0
        if not erased:
            assert store_files(tmp_path) == files  # not even a record of it
    with taverin.open(path) as core:
        assert len(core.get_all_events()) == 3 - erased
        assert core.erasure_count == (1 if erased else 0)
    if erased:
        assert_no_marker(tmp_path)


def test_the_erasure_record_holds_the_ids_alone(tmp_path):
    path = tmp_path / "store.tvr"
    with taverin.open(path) as core:
        fill(core)
    result = erase_in_child(path, "journaled", ids=ERASED_IDS[::-1] + ["never stored"])
    assert result.returncode == -signal.SIGKILL, result.stderr
    content = (tmp_path / "store.tvr-journal").read_bytes().rstrip(b"\0")
    ids = [id.encode() for id in ERASED_IDS]
    body = bytes([9]) + struct.pack("<I", len(ids)) + b"".join(
        struct.pack("<I", len(id)) + id for id in ids)
    framed = struct.pack("<I", len(body))
    assert content.endswith(body) and content[-len(body) - 12:-len(body) - 8] == framed


# ---------------------------------------------------------------------------------------------
# Erasure killed part way: completed by the next open, never half


ERASING_CHILD = """
import json, sys, taverin
core = taverin.open(sys.argv[1])
ids = json.loads(sys.argv[2])
core.erase(ids) if ids else core.erase(prefix=sys.argv[3])
print("erased")
"""


def erase_in_child(path, stage, ids=None):
    environment = dict(os.environ)
    if stage:
        environment[KILL_STAGE] = stage
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(ERASING_CHILD), str(path), json.dumps(ids or []),
         ERASED_PREFIX], env=environment, capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("stage", ERASE_STAGES + [None])
def test_erase_killed_at_any_stage_is_completed_on_reopen(tmp_path, stage):
    path = tmp_path / "store.tvr"
    with taverin.open(path) as core:
        vector_bytes = fill(core)
        survivors = [entry for entry in survivors_state(core)
                     if not entry[0].startswith(ERASED_PREFIX)]
    result = erase_in_child(path, stage)
    if stage is None:
        assert result.returncode == 0 and result.stdout == "erased\n", result.stderr
    else:  # killed where the test chose, before erase returned
        assert result.returncode == -signal.SIGKILL and result.stdout == "", result.stderr
    # A reader of the files as the kill left them already sees the erasure whole.
    with taverin.open(path, readonly=True) as reader:
        assert survivors_state(reader) == survivors and reader.erasure_count == 1
    with taverin.open(path) as core:
        assert_erased(core, tmp_path, vector_bytes, survivors)
        core.record("keep/after")
        survivors = survivors_state(core)
    with taverin.open(path) as core:
        assert_erased(core, tmp_path, vector_bytes, survivors)


FAILING_PURGE_CHILD = """
import resource, signal, sys, taverin
core = taverin.open(sys.argv[1])
core.record("keep/big", data={"pad": "x" * (3 << 20)})
core.record(sys.argv[2], data={"secret": sys.argv[2]})
core.checkpoint()
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails instead
# Past the journal's room written ahead, short of the snapshot.
resource.setrlimit(resource.RLIMIT_FSIZE, (3 << 19, resource.RLIM_INFINITY))
try:
    core.erase(sys.argv[2])
except RuntimeError as error:
    print(error)
resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
assert [e.id for e in core.get_all_events()] == ["keep/big"]
core.record("keep/after")
if sys.argv[3] == "checkpoint":
    core.checkpoint()
    print("checkpointed")
"""


@pytest.mark.parametrize("then", ["checkpoint", "reopen"])
def test_a_purge_that_fails_is_finished_by_the_next_checkpoint_or_open(tmp_path, then):
    """The snapshot cannot be rewritten (the file size limit): erase says so, the store goes on
    without the erased versions, and the next checkpoint, or else opening, purges the files."""
    path = tmp_path / "store.tvr"
    secret = f"{ERASED_PREFIX}{MARKER}"
    result = subprocess.run([sys.executable, "-c", FAILING_PURGE_CHILD, str(path), secret, then],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    said = result.stdout.splitlines()
    assert said[0].startswith("TemporalCore.erase: the versions are erased from the store, but "
                              f"purging them from the files of {path} failed (")
    assert said[0].endswith("); the journal holds the erasure, so reopening the store (or its "
                            "next checkpoint) purges them")
    assert said[1:] == (["checkpointed"] if then == "checkpoint" else [])
    if then == "checkpoint":  # purged before any reopen
        assert_no_marker(tmp_path)
    with taverin.open(path) as core:
        assert [e.id for e in core.get_all_events()] == ["keep/big", "keep/after"]
        assert core.erasure_count == 1
        assert_no_marker(tmp_path)


@pytest.mark.parametrize("target", ["store.tvr", "store.tvr-journal"])
def test_opening_removes_the_temporary_files_killed_writers_left(tmp_path, target):
    with taverin.open(tmp_path / "store.tvr") as core:
        core.record("a")
        core.checkpoint()
    abandoned = tmp_path / f".{target}.0badf00d.taverin-tmp"
    live = tmp_path / f".{target}.600dcafe.taverin-tmp"
    for path in (abandoned, live):
        path.write_bytes(f"a checkpoint's copy of {MARKER}".encode())
    with open(live, "rb") as owner:
        fcntl.flock(owner, fcntl.LOCK_EX)  # a writer still running
        taverin.open(tmp_path / "store.tvr").close()
    assert not abandoned.exists() and live.exists()


# ---------------------------------------------------------------------------------------------
# Readers


def test_a_reader_loses_the_erased_versions_at_its_next_refresh(tmp_path):
    path = tmp_path / "store.tvr"
    with taverin.open(path) as core:
        fill(core)
        reader = taverin.open(path, readonly=True)
        behind = taverin.open(path, readonly=True)
        assert reader.get(ERASED_IDS[0]) is not None
        with pytest.raises(RuntimeError, match="open read-only; changes are refused"):
            reader.erase(prefix=ERASED_PREFIX)
        assert reader.get(ERASED_IDS[0]) is not None and reader.erasure_count == 0
        core.erase(prefix=ERASED_PREFIX)
        assert reader.get(ERASED_IDS[0]) is not None  # until it refreshes
        reader.refresh()
        expected = survivors_state(core)
        assert survivors_state(reader) == expected and reader.erasure_count == 1
        core.record("keep/after")
        reader.refresh()
        assert survivors_state(reader) == survivors_state(core)
        behind.refresh()  # catching up over the erasure and the changes after it at once
        assert survivors_state(behind) == survivors_state(core) and behind.erasure_count == 1
        reader.close()
        behind.close()
