"""Incremental, crash-safe export of durable stores into one Hive-partitioned Parquet dataset.

Layout of a dataset folder:

    agent=NAME/day=YYYY-MM-DD/part-FIRST-LAST.parquet   versions, by the day of recorded_at
    _taverin/dataset.json                               marks the folder as such a dataset
    _taverin/agents/NAME.json                           each agent's watermark and counts
    _taverin/branches/agent=NAME/states.parquet         branches whose rows readers hide
    _taverin/staging/, _taverin/pending/                files of a run not yet committed
    .taverin-lock                                       held by the run writing the folder

Names starting with "_" or "." are hidden from Spark, pyarrow and pandas, so engines that read
the folder see the versions only. FIRST and LAST are the agent's sequence numbers of the run's
first and last version: a file name is never reused, and a committed file changes only when an
erasure rewrites it without the erased versions' rows (or removes it, when they were all it held).

A run per agent: the versions recorded after the agent's watermark are written to staging and
synced; a pending manifest naming every move is written and synced; the files are renamed into
place; the new watermark is written; the manifest is removed. A run killed before its manifest
leaves only staging files, which the next run deletes; a run killed after it is completed by the
next run from the manifest alone. Either way every version lands exactly once.

A store that erased ids since the agent's last run (its erasure_count moved on) keeps no trace of
what went, so that run compares the agent's rows (id, branch_id, recorded_at, as a multiset, then
the whole content where they differ) with the store's versions and drops every row the store no
longer holds: the erased ids' and, with them, rows of branches pruned before, which readers hid
already. The files that held them are rewritten in place through the same staging and manifest.

One run writes a dataset at a time: a run holds an exclusive flock on .taverin-lock from its
first look at the folder to its last commit, and a second run waits for it (or, told not to
wait, is refused with DatasetBusy). A run killed on the way lets go of the lock with its
process.

A run remembers where the store's journal stood when it read it; the next run reads only the
journal's records after that point while the journal is the same file and holds nothing that
needs the whole store (a promotion, a prune, vectors attached later). Otherwise it opens the
store read-only and reads it whole.
"""

from __future__ import annotations

import collections
import contextlib
import dataclasses
import datetime as dt
import errno
import fcntl
import json
import os
import re
import shutil
import uuid
import warnings
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Iterable, Iterator, Sequence

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq

import taverin

RETRACTED = "retracted"
FORMAT = "taverin-fleet"
FORMAT_VERSION = 1
META = "_taverin"
TICKS_PER_MICROSECOND = 10
TICKS_PER_DAY = 86_400 * 1_000_000 * TICKS_PER_MICROSECOND
# Large enough for engines to skip whole groups by their statistics, small enough to spread a
# file's groups over a cluster's tasks.
ROW_GROUP_ROWS = 1 << 17
# The columns whose values repeat (the Arrow table holds them dictionary-encoded already). For the
# others a dictionary is tried and given up page after page: plain pages write twice as fast and
# come out smaller.
DICTIONARY_COLUMNS = ["id", "type", "branch_id"]

# Letters first, so no engine reads a partition value as a number, a date or a default marker.
_AGENT_NAME = re.compile(r"[A-Za-z][A-Za-z0-9._-]{0,99}")
_TYPED_WORDS = {"nan", "inf", "infinity", "true", "false", "null", "none"}

_NEW_META = ".taverin-new-"
LOCK_FILE = ".taverin-lock"

BRANCH_STATES_SCHEMA = pa.schema([
    ("branch_id", pa.string()),
    ("state", pa.string()),
    ("through", pa.timestamp("us", tz="UTC")),
    ("through_ticks", pa.int64()),
])


class BackdatedWarning(UserWarning):
    """Versions were added to a store with a transaction time before what the dataset already
    holds of it; an incremental export cannot see them."""


class ExportError(ValueError):
    """An export that cannot start: a folder that is not such a dataset, a bad agent name, a
    missing store. Nothing was written when it is raised."""


class DatasetBusy(ExportError):
    """Another run is writing the dataset now, and this one was told not to wait for it."""


@dataclass
class AgentState:
    """What the dataset holds of one agent: every version recorded before through_ticks and,
    per branch, the first at_watermark of those recorded at it (None: nothing yet); versions
    rows written in all (the next row's seq; rows an erasure removed included); the store's
    version count per branch at the last run and its refuted branches (sorted); per pruned branch
    the watermark at or before which its rows were pruned; when the last run read the store
    read-only, where the store's journal stood (a later run reads only what follows while the
    journal is the same file); and the store's erasure_count at the last run."""

    through_ticks: int | None = None
    versions: int = 0
    branches: dict[str, int] = field(default_factory=dict)
    pruned: dict[str, int] = field(default_factory=dict)
    at_watermark: dict[str, int] = field(default_factory=dict)
    refuted: list[str] = field(default_factory=list)
    journal_mark: str | None = None
    erasures: int = 0


@dataclass
class AgentExport:
    """One agent's share of a run: the versions it added, the watermark it reached, and the rows
    it removed because the store erased their versions, with the files it rewrote (or removed)
    for that."""

    agent: str
    store: str
    versions: int
    through_ticks: int | None
    erased_rows: int = 0
    rewritten_files: int = 0


@dataclass
class _RunResult:
    versions: int = 0
    erased_rows: int = 0
    rewritten_files: int = 0


def check_agent_name(name: str) -> str:
    if not _AGENT_NAME.fullmatch(name) or name.lower() in _TYPED_WORDS:
        raise ExportError(
            f"agent name {name!r} is not a safe folder name: it must start with a letter, hold "
            "only letters, digits, '.', '_' and '-', be at most 100 characters long and not be "
            "a word an engine reads as a value (true, false, null, nan, inf)")
    return name


def agent_name_of(store: str | os.PathLike[str]) -> str:
    """An agent is named after its store's file name, without the extension."""
    path = Path(store)
    return check_agent_name(path.stem if path.suffix else path.name)


def _fsync_path(path: Path) -> None:
    descriptor = os.open(path, os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def _write_json(path: Path, value: Any) -> None:
    """Replaces path by value in one rename; synced before and after."""
    path.parent.mkdir(parents=True, exist_ok=True)
    temporary = path.with_name(f".{path.name}.{uuid.uuid4().hex}.tmp")
    with open(temporary, "w", encoding="utf-8") as file:
        json.dump(value, file, sort_keys=True)
        file.flush()
        os.fsync(file.fileno())
    os.replace(temporary, path)
    _fsync_path(path.parent)


def _read_json(path: Path) -> Any:
    with open(path, encoding="utf-8") as file:
        return json.load(file)


def _compacted(table: pa.Table) -> pa.Table:
    """The table with each dictionary column's dictionary cut to the values its rows use. A slice
    keeps the whole store's dictionary, which the writer would store in every row group."""
    for index, column in enumerate(table.columns):
        if pa.types.is_dictionary(column.type):
            values = column.cast(column.type.value_type).combine_chunks()
            table = table.set_column(index, table.field(index), pc.dictionary_encode(values))
    return table


def _file_table(table: pa.Table) -> pa.Table:
    """A file's rows as written: dictionaries compacted, and the retracted column only where a
    row is a retraction (readers take a file without it as holding none)."""
    if RETRACTED in table.column_names and not pc.any(table.column(RETRACTED)).as_py():
        table = table.drop_columns([RETRACTED])
    return _compacted(table)


def _left_by_runs(entry: Path) -> bool:
    """What a folder holds before its metadata is in place: the lock and a creation's leftovers."""
    return entry.name == LOCK_FILE or entry.name.startswith(_NEW_META)


class Dataset:
    """A dataset folder, checked or created on opening (waiting, unless told not to, while
    another run writes it)."""

    def __init__(self, root: str | os.PathLike[str], wait: bool = True) -> None:
        self.root = Path(root)
        self.meta = self.root / META
        self._holds_dataset()  # a folder that is not one is refused before anything is written
        with self.locked(wait):
            if not self._holds_dataset():
                self._create()

    @contextlib.contextmanager
    def locked(self, wait: bool = True) -> Iterator[None]:
        """Holds the folder's lock for the with block: an exclusive flock on .taverin-lock,
        which every run on the dataset takes. Waits while another holds it, or with wait=False
        raises DatasetBusy. Not reentrant: a second hold in the same thread waits forever."""
        self.root.mkdir(parents=True, exist_ok=True)
        path = self.root / LOCK_FILE
        descriptor = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            self._lock(descriptor, path, wait)
            yield
        finally:
            os.close(descriptor)  # lets go of the lock

    def _lock(self, descriptor: int, path: Path, wait: bool) -> None:
        try:
            try:
                fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                if not wait:
                    raise DatasetBusy(f"another export is writing {self.root} now (it holds "
                                      f"{path}); run again once it has finished") from None
                fcntl.flock(descriptor, fcntl.LOCK_EX)
        except OSError as error:
            if error.errno not in (errno.ENOLCK, errno.EOPNOTSUPP, errno.ENOSYS):
                raise
            raise ExportError(f"cannot lock {path} ({error.strerror}): export into a folder on "
                              "a local file system, then copy the dataset where it is read")

    def _holds_dataset(self) -> bool:
        """True when the folder holds such a dataset, False when it is new or empty but for
        what runs leave there; raises ExportError, writing nothing, when it is neither."""
        if self.root.exists() and not self.root.is_dir():
            raise ExportError(f"{self.root} is not a taverin fleet dataset (not a folder)")
        marker = self.meta / "dataset.json"
        if marker.is_file():
            self._check_marker(marker)
            return True
        if self.root.is_dir() and not all(map(_left_by_runs, self.root.iterdir())):
            raise ExportError(f"{self.root} is not a taverin fleet dataset (no {META}/dataset.json)"
                              "; export into a new or empty folder")
        return False

    def _create(self) -> None:
        """Makes the metadata folder whole under a hidden name, then renames it into place, so a
        folder holds all of it or nothing but such a hidden leftover, which is removed. Runs
        under the lock, so no other run is making one."""
        for leftover in self.root.glob(f"{_NEW_META}*"):
            shutil.rmtree(leftover)
        building = self.root / f"{_NEW_META}{uuid.uuid4().hex}"
        for folder in ("agents", "branches", "staging", "pending"):
            (building / folder).mkdir(parents=True)
        _write_json(building / "dataset.json", {"format": FORMAT, "version": FORMAT_VERSION})
        os.rename(building, self.meta)
        _fsync_path(self.root)

    def _check_marker(self, marker: Path) -> None:
        try:
            content = _read_json(marker)
        except (OSError, ValueError) as error:
            raise ExportError(f"{self.root} is not a taverin fleet dataset ({marker}: {error})")
        if not isinstance(content, dict) or content.get("format") != FORMAT:
            raise ExportError(f"{self.root} is not a taverin fleet dataset ({marker} names "
                              "another format)")
        if content.get("version") != FORMAT_VERSION:
            raise ExportError(f"{self.root} holds a taverin fleet dataset of version "
                              f"{content.get('version')}; this exporter writes version "
                              f"{FORMAT_VERSION}")

    def state_path(self, agent: str) -> Path:
        return self.meta / "agents" / f"{agent}.json"

    def pending_path(self, agent: str) -> Path:
        return self.meta / "pending" / f"{agent}.json"

    def states_path(self, agent: str) -> Path:
        return self.meta / "branches" / f"agent={agent}" / "states.parquet"

    def staging(self, agent: str) -> Path:
        return self.meta / "staging" / agent

    def load_state(self, agent: str) -> AgentState:
        path = self.state_path(agent)
        if not path.exists():
            return AgentState()
        content = _read_json(path)
        return AgentState(**content)

    def recover(self, agent: str) -> None:
        """Completes a run that wrote its manifest, then drops what a run left before one."""
        pending = self.pending_path(agent)
        if pending.exists():
            manifest = _read_json(pending)
            self._apply(manifest["moves"], manifest.get("removals", []))
            _write_json(self.state_path(agent), manifest["state"])
            pending.unlink()
            _fsync_path(pending.parent)
        for leftover in self.staging(agent).glob("*"):
            leftover.unlink()

    def _apply(self, moves: Iterable[Sequence[str]], removals: Iterable[str] = ()) -> None:
        """Renames the staged files into place (over a file an erasure rewrites), then removes
        the files an erasure emptied and their folders once empty; done again, it does nothing."""
        folders = set()
        for staged, final in moves:
            source, target = self.root / staged, self.root / final
            if source.exists():
                target.parent.mkdir(parents=True, exist_ok=True)
                os.replace(source, target)
                folders.add(target.parent)
        for removal in map(self.root.joinpath, removals):
            removal.unlink(missing_ok=True)
            folder = removal.parent
            while folder != self.root and folder.is_dir() and not any(folder.iterdir()):
                folder.rmdir()  # a day, then an agent, whose every row was erased
                folder = folder.parent
            folders.add(folder)
        for folder in folders:
            if folder.is_dir():
                _fsync_path(folder)

    def commit(self, agent: str, files: list[tuple[pa.Table, str]], state: AgentState,
               removals: Sequence[str] = ()) -> None:
        """Writes each (table, final path) through staging and a manifest, removes the files
        named by removals (paths in the folder), then writes the state."""
        staging = self.staging(agent)
        staging.mkdir(parents=True, exist_ok=True)
        staged = [staging / f"{uuid.uuid4().hex}.parquet" for _ in files]

        def write(table: pa.Table, path: Path) -> None:
            pq.write_table(_file_table(table), path, row_group_size=ROW_GROUP_ROWS,
                           use_dictionary=DICTIONARY_COLUMNS)
            _fsync_path(path)

        # The writer releases the GIL: the files are encoded and synced side by side.
        with ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
            list(pool.map(write, [table for table, _ in files], staged))
        _fsync_path(staging)
        moves = [(str(path.relative_to(self.root)), final)
                 for path, (_, final) in zip(staged, files)]
        manifest = {"moves": moves, "removals": list(removals), "state": state.__dict__}
        _write_json(self.pending_path(agent), manifest)
        self._apply(moves, removals)
        _write_json(self.state_path(agent), manifest["state"])
        self.pending_path(agent).unlink()
        _fsync_path(self.pending_path(agent).parent)


def _day_names(day_numbers: np.ndarray) -> list[str]:
    dates = np.asarray(day_numbers, dtype="datetime64[D]")
    return [str(date) for date in dates]


_MICROSECOND = dt.timedelta(microseconds=1)


def _since_datetime(through_ticks: int) -> dt.datetime:
    """A datetime no later than the watermark: the rows between it and the watermark are dropped
    after the read by their exact ticks."""
    epoch = dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc)
    first = (dt.datetime.min.replace(tzinfo=dt.timezone.utc) - epoch) // _MICROSECOND
    last = (dt.datetime.max.replace(tzinfo=dt.timezone.utc) - epoch) // _MICROSECOND
    microseconds = through_ticks // TICKS_PER_MICROSECOND  # floor: never after the watermark
    return epoch + dt.timedelta(microseconds=min(max(microseconds, first), last))


def _candidates(core: taverin.TemporalCore, through_ticks: int | None) -> pa.Table:
    """The versions recorded at or after the watermark: some recorded at the watermark itself
    may be new, since the clock's readings, cut to datetimes' microseconds, can repeat it."""
    if through_ticks is None:
        return core.to_arrow(ticks=True)
    table = core.to_arrow(since=_since_datetime(through_ticks - 1), ticks=True)
    return table.filter(pc.greater_equal(table.column("recorded_at_ticks"), through_ticks))


def _counts(column: pa.ChunkedArray) -> dict[str, int]:
    counted = pc.value_counts(column.cast(pa.string()))
    return {str(pair["values"]): int(pair["counts"]) for pair in counted.to_pylist()}


def _held_changes(before: AgentState, candidates: pa.Table,
                  store_counts: dict[str, int]) -> tuple[set[str], int]:
    """Branches pruned since the last run, and how many versions were added since with a
    recorded_at before the watermark. A prune removes a branch whole, so the store holds fewer
    of its versions from before the watermark than were exported, or, when every exported one
    sat at the watermark, fewer versions at the watermark than were exported there."""
    if before.through_ticks is None:
        return set(), 0
    found = _counts(candidates.column("branch_id"))
    at_mark = candidates.filter(pc.equal(candidates.column("recorded_at_ticks"),
                                         before.through_ticks))
    found_at_mark = _counts(at_mark.column("branch_id"))
    pruned, backdated = set(), 0
    for branch in {*before.branches, *store_counts}:
        exported = before.branches.get(branch, 0)
        exported_at_mark = before.at_watermark.get(branch, 0)
        held_before_mark = store_counts.get(branch, 0) - found.get(branch, 0)
        if exported and (held_before_mark < exported - exported_at_mark
                         or found_at_mark.get(branch, 0) < exported_at_mark):
            pruned.add(branch)
        else:
            backdated += max(0, held_before_mark - (exported - exported_at_mark))
    return pruned, backdated


def _drop_exported(before: AgentState, candidates: pa.Table, pruned: set[str]) -> pa.Table:
    """Leaves out, per branch, the first versions recorded at the watermark: those the dataset
    holds already (records keep their order of addition, and a prune removes a branch whole)."""
    skip = {b: n for b, n in before.at_watermark.items() if b not in pruned}
    if not skip:
        return candidates
    at_mark = pc.equal(candidates.column("recorded_at_ticks"), before.through_ticks)
    indices = pc.indices_nonzero(at_mark).to_pylist()
    branches = candidates.column("branch_id").take(pa.array(indices, pa.int64())).to_pylist()
    keep = np.ones(candidates.num_rows, dtype=bool)
    for index, branch in zip(indices, branches):
        if skip.get(branch, 0) > 0:
            skip[branch] -= 1
            keep[index] = False
    return candidates.filter(pa.array(keep))


def _next_state(before: AgentState, new: pa.Table, store_counts: dict[str, int],
                pruned: set[str], refuted: Iterable[str], journal_mark: str | None,
                erasures: int) -> AgentState:
    through = before.through_ticks
    at_watermark = {b: n for b, n in before.at_watermark.items() if b not in pruned}
    if new.num_rows:
        highest = pc.max(new.column("recorded_at_ticks")).as_py()
        if through is None or highest > through:
            through, at_watermark = highest, {}
        at_mark = new.filter(pc.equal(new.column("recorded_at_ticks"), through))
        for branch, count in _counts(at_mark.column("branch_id")).items():
            at_watermark[branch] = at_watermark.get(branch, 0) + count
    # Watermarks only rise, so a later prune's mark covers an earlier one's rows. A prune is
    # found only once something was exported, so the old watermark is set.
    marks = dict(before.pruned)
    if before.through_ticks is not None:
        marks.update((branch, before.through_ticks) for branch in pruned)
    return AgentState(through, before.versions + new.num_rows,
                      {branch: count for branch, count in store_counts.items() if count},
                      marks, at_watermark, sorted(set(refuted)), journal_mark, erasures)


def _branch_states_table(state: AgentState) -> pa.Table:
    rows: list[tuple[str, str, int | None]] = [(branch, "refuted", None)
                                               for branch in state.refuted]
    rows += [(branch, "pruned", ticks) for branch, ticks in sorted(state.pruned.items())]
    ticks = pa.array([row[2] for row in rows], pa.int64())
    microseconds = pc.divide(ticks, TICKS_PER_MICROSECOND)  # truncated toward zero
    return pa.table([pa.array([row[0] for row in rows], pa.string()),
                     pa.array([row[1] for row in rows], pa.string()),
                     microseconds.cast(pa.timestamp("us", tz="UTC")), ticks],
                    schema=BRANCH_STATES_SCHEMA)


def _day_files(agent: str, first: int, table: pa.Table) -> list[tuple[pa.Table, str]]:
    """The run's versions split by the UTC day of recorded_at, one file per day."""
    ticks = table.column("recorded_at_ticks").to_numpy()
    days = np.floor_divide(ticks, TICKS_PER_DAY)
    ordered_days = days
    if np.any(np.diff(days) < 0):
        order = np.argsort(days, kind="stable")
        ordered_days = days[order]
        table = table.take(pa.array(order))
    bounds = np.flatnonzero(np.diff(ordered_days)) + 1
    starts = np.concatenate(([0], bounds))
    ends = np.concatenate((bounds, [len(ordered_days)]))
    names = _day_names(ordered_days[starts])
    last = first + ticks.size - 1
    return [(table.slice(start, end - start),
             f"agent={agent}/day={day}/part-{first:012d}-{last:012d}.parquet")
            for start, end, day in zip(starts, ends, names)]


def _warn_backdated(agent: str, backdated: int) -> None:
    if backdated:
        warnings.warn(f"{agent}: {backdated} versions were added with a recorded_at before the "
                      "dataset's watermark (a past transaction time) and are not exported",
                      BackdatedWarning, stacklevel=3)


# A version's key in the dataset, and the columns a row holds of the version beside it.
_KEY = ["id", "branch_id", "recorded_at_ticks"]
_CONTENT = [*_KEY, "valid_from_ticks", "valid_to_ticks", "type", "data", "causal_links",
            "confidence"]


@dataclass
class _Erasure:
    """What an erasing run changes: the files it rewrites (their remaining rows, their paths in
    the dataset) and removes, the rows that went, the versions it holds at the watermark per
    branch afterwards, and the store's versions before the watermark the dataset lacks."""

    rewrites: list[tuple[pa.Table, str]]
    removals: list[str]
    rows: int
    at_watermark: dict[str, int]
    backdated: int


def _keys(table: pa.Table) -> list[tuple[Any, ...]]:
    return list(zip(*(table.column(name).to_pylist() for name in _KEY)))


def _contents(table: pa.Table) -> list[tuple[Any, ...]]:
    """Each row's version, whole (a retraction differs from any other version; confidences by
    their exact bits, so a NaN equals itself)."""
    columns = [table.column(name).to_pylist() for name in _CONTENT]
    retracted = (table.column(RETRACTED).to_pylist() if RETRACTED in table.column_names
                 else [False] * table.num_rows)
    return [(*row[:6], tuple(row[6]), tuple(row[7]), float(row[8]).hex(), bool(gone))
            for *row, gone in zip(*columns, retracted)]


def _agent_files(dataset: Dataset, agent: str) -> list[Path]:
    """The agent's version files (part-FIRST-LAST.parquet) in the order of their rows' seq."""
    files = (dataset.root / f"agent={agent}").glob("day=*/part-*-*.parquet")
    return sorted(files, key=lambda path: int(path.name.split("-")[1]))


def _erasure(dataset: Dataset, agent: str, store: pa.Table, through: int) -> _Erasure:
    """Drops the rows of versions store (the store's whole to_arrow(ticks=True)) no longer holds:
    by key where it holds fewer than the dataset, and of those keys, by content, the first rows
    staying where equal ones repeat."""
    store_keys = _keys(store)
    held = collections.Counter(store_keys)
    files = [(path, _keys(pq.ParquetFile(path).read(columns=_KEY)))
             for path in _agent_files(dataset, agent)]
    found = collections.Counter(key for _, keys in files for key in keys)
    doubtful = {key for key, count in found.items() if count > held[key]}
    # The store's versions that rows of those keys may still match, each once.
    matching = [row for row, key in enumerate(store_keys) if key in doubtful]
    keep_free = collections.Counter(_contents(store.take(pa.array(matching, pa.int64()))))
    gone: collections.Counter[tuple[Any, ...]] = collections.Counter()
    rewrites: list[tuple[pa.Table, str]] = []
    removals: list[str] = []
    for path, keys in files:
        if doubtful.isdisjoint(keys):
            continue
        table = pq.ParquetFile(path).read()
        keep = []
        for key, content in zip(keys, _contents(table)):
            kept = key not in doubtful or keep_free[content] > 0
            if key in doubtful and kept:
                keep_free[content] -= 1
            if not kept:
                gone[key] += 1
            keep.append(kept)
        if all(keep):
            continue
        name = str(path.relative_to(dataset.root))
        if any(keep):
            rewrites.append((table.filter(pa.array(keep)), name))
        else:
            removals.append(name)
    staying = found - gone
    at_watermark: collections.Counter[str] = collections.Counter()
    for (_, branch, recorded), count in staying.items():
        if recorded == through:
            at_watermark[branch] += count
    backdated = sum(max(0, count - staying[key]) for key, count in held.items() if key[2] < through)
    return _Erasure(rewrites, removals, sum(gone.values()), dict(at_watermark), backdated)


def _write_run(dataset: Dataset, agent: str, before: AgentState, new: pa.Table,
               state: AgentState, erasure: _Erasure | None = None) -> None:
    """Commits the run's versions (numbered on from before), the files an erasure rewrites or
    removes, and the branch states, unless nothing changed."""
    states = _branch_states_table(state)
    states_path = dataset.states_path(agent)
    rewrites, removals = (erasure.rewrites, erasure.removals) if erasure else ([], [])
    unchanged = (new.num_rows == 0 and state == before and not rewrites and not removals
                 and states_path.exists() and pq.read_table(states_path).equals(states))
    if unchanged:
        return
    files = rewrites + (_day_files(agent, before.versions, new) if new.num_rows else [])
    files.append((states, str(states_path.relative_to(dataset.root))))
    dataset.commit(agent, files, state, removals)


def _numbered(before: AgentState, new: pa.Table) -> pa.Table:
    sequence = np.arange(before.versions, before.versions + new.num_rows, dtype=np.int64)
    return new.append_column("seq", pa.array(sequence))


def export_core(core: taverin.TemporalCore, dataset: Dataset, agent: str,
                wait: bool = True) -> int:
    """Exports what core recorded since the agent's watermark, and drops the rows of versions it
    erased since; returns the versions added. For an agent exporting its own open store as it
    runs; export_stores opens stores read-only. Waits while another run writes the dataset, or
    with wait=False raises DatasetBusy."""
    with dataset.locked(wait):
        return _export_core(core, dataset, agent).versions


def _export_core(core: taverin.TemporalCore, dataset: Dataset, agent: str) -> _RunResult:
    dataset.recover(agent)
    before = dataset.load_state(agent)
    erasures = core.erasure_count  # read first: an erasure after it is the next run's
    erasure = None
    if erasures != before.erasures and before.through_ticks is not None:
        erasure = _erasure(dataset, agent, core.to_arrow(ticks=True), before.through_ticks)
        before = dataclasses.replace(before, at_watermark=erasure.at_watermark)
    candidates = _candidates(core, before.through_ticks)
    store_states = core.branch_states()
    store_counts = dict(zip(store_states.column("branch_id").to_pylist(),
                            store_states.column("versions").to_pylist()))
    refuted = [branch for branch, is_refuted in zip(store_states.column("branch_id").to_pylist(),
                                                    store_states.column("refuted").to_pylist())
               if is_refuted]
    # An erasing run leaves no row the store lacks, so no prune is left to find.
    pruned, backdated = ((set(), erasure.backdated) if erasure
                         else _held_changes(before, candidates, store_counts))
    _warn_backdated(agent, backdated)
    new = _numbered(before, _drop_exported(before, candidates, pruned))
    state = _next_state(before, new, store_counts, pruned, refuted, taverin._journal_mark(core),
                        erasures)
    _write_run(dataset, agent, before, new, state, erasure)
    if erasure is None:
        return _RunResult(new.num_rows)
    return _RunResult(new.num_rows, erasure.rows, len(erasure.rewrites) + len(erasure.removals))


def _export_journal_changes(path: str, dataset: Dataset, agent: str) -> int | None:
    """The run of export_stores that reads only what the store's journal holds past where the
    last run stopped; None, writing nothing, when that cannot tell every change (the last run
    left no mark, a checkpoint replaced the journal since, or a promotion or prune needs the
    whole store): the store is then read whole. Every version in that part of the journal is
    new to the dataset but those recorded before the watermark (a past transaction time)."""
    dataset.recover(agent)
    before = dataset.load_state(agent)
    if before.journal_mark is None:
        return None
    changes = taverin._journal_changes(path, before.journal_mark)
    if changes is None or not changes[2]:
        return None
    added, refuted, _, mark = changes
    table = added.to_arrow(ticks=True)
    new = table
    if before.through_ticks is not None:
        new = table.filter(pc.greater_equal(table.column("recorded_at_ticks"),
                                            before.through_ticks))
    _warn_backdated(agent, table.num_rows - new.num_rows)
    store_counts = dict(before.branches)
    for branch, count in _counts(table.column("branch_id")).items():
        store_counts[branch] = store_counts.get(branch, 0) + count
    new = _numbered(before, new)
    state = _next_state(before, new, store_counts, set(), [*before.refuted, *refuted], mark,
                        before.erasures)
    _write_run(dataset, agent, before, new, state)
    return new.num_rows


def _open_store(path: str) -> taverin.TemporalCore:
    """Read-only: a live agent keeps writing meanwhile, and the export sees every change the
    agent had journaled when it began."""
    return taverin.open(path, readonly=True)


def _export_store(path: str, dataset: Dataset, agent: str) -> _RunResult:
    from_journal = _export_journal_changes(path, dataset, agent)
    if from_journal is not None:
        return _RunResult(from_journal)
    with _open_store(path) as core:
        run = _export_core(core, dataset, agent)
    return run


def export_stores(stores: Sequence[str | os.PathLike[str]], dataset: str | os.PathLike[str],
                  agent: str | None = None, wait: bool = True) -> list[AgentExport]:
    """Exports each store's versions recorded since the last export into dataset, and removes
    the rows of versions a store erased since.

    Each agent is named after its store's file name without the extension, or agent for a
    single store. Everything is checked before anything is written: a folder that is neither
    new, empty nor such a dataset, an unsafe or repeated agent name and a missing store are
    refused with ExportError. One run writes a dataset at a time: while another writes it, this
    one waits, or with wait=False is refused with DatasetBusy."""
    if not stores:
        raise ExportError("no store to export")
    if agent is not None and len(stores) != 1:
        raise ExportError("an agent name can be given for a single store only")
    paths = [os.fspath(store) for store in stores]
    names = [check_agent_name(agent)] if agent is not None else [agent_name_of(p) for p in paths]
    for path in paths:
        if not os.path.isfile(path) and not os.path.isfile(f"{path}-journal"):
            raise ExportError(f"no durable store at {path}")
    repeated = sorted({name for name in names if names.count(name) > 1})
    if repeated:
        raise ExportError(f"two stores would export as agent {repeated[0]!r}; give them "
                          "different file names")
    target = Dataset(dataset, wait)
    results = []
    with target.locked(wait):
        for path, name in zip(paths, names):
            run = _export_store(path, target, name)
            results.append(AgentExport(name, path, run.versions,
                                       target.load_state(name).through_ticks, run.erased_rows,
                                       run.rewritten_files))
    return results
