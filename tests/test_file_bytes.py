"""The bytes a durable store writes: every path an event takes to the journal (one event, a batch
of objects, a batch of rows with borrowed text, with and without vectors) and the snapshot a
checkpoint writes of them stay the files earlier builds wrote and read."""

import hashlib

import numpy as np
import pytest

import taverin
from conftest import at, make_event

# Written by the build before the journal took borrowed event text: a change of layout, field
# order, data order or framing changes them.
JOURNAL_SHA256 = "e03356d8f09a5114a9e6d4394d08e7a81e2efb3872aebc086f97b23ba083eb33"
SNAPSHOT_SHA256 = "78cafb64fbb90989bd2bb7ca27ae10710a6337e398a34aa63050c302f110205a"


def fill(core):
    core.add_event(make_event("a", 1, 2, 3, "kind", {"b": "2", "a": "1"}, ["x", "x"], "main", 0.5))
    # Rows: the data's keys unsorted, as a dict keeps its insertion order.
    core.add_events([("b", at(4), at(5), at(6), "row", {"z": "26", "m": "13", "a": "1"}, ["a"],
                      "plan", 0.75),
                     ("c", at(7), at(7), at(8), "", {}, [], "main", 1.0)])
    vectors = np.arange(1, 7, dtype=np.float32).reshape(2, 3)
    core.add_events([make_event("d", 9, recorded_at=9, data={"y": "1", "x": "2"}),
                     ("e", at(10), at(11), at(12), "row", {"q": "", "p": "long " * 40})], vectors)
    core.add_event(make_event("f", 13, recorded_at=13, branch_id="scrap"), [0.5, -1.0, 2.0])
    core.refute_branch("plan")
    core.prune_branch("scrap")


def digest(path):
    return hashlib.sha256(path.read_bytes().rstrip(b"\0")).hexdigest()


@pytest.mark.parametrize("sync", ["full", "off"])
def test_journal_and_snapshot_keep_their_bytes(tmp_path, sync):
    path = tmp_path / "store.tvr"
    with taverin.open(path, sync=sync) as core:
        fill(core)
        assert digest(tmp_path / "store.tvr-journal") == JOURNAL_SHA256
        core.checkpoint()
    assert digest(path) == SNAPSHOT_SHA256
    with taverin.open(path, readonly=True) as reader:
        assert [e.id for e in reader.get_all_events()] == ["a", "b", "c", "d", "e"]
        assert dict(reader.get("b", branch="plan").data) == {"a": "1", "m": "13", "z": "26"}
