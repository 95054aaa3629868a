"""
TAVERIN-Tempolith: unified temporal reasoning engine.
Bitemporal events, causal DAG, Allen interval algebra, branching
projections, lifecycle ops, LLM tool-call adapter, and binary
persistence — all in one substrate.
"""
from __future__ import annotations
import collections.abc
import datetime
import os
import pandas
import pyarrow
import typing
__all__: list[str] = ['AllenRelation', 'AnomalyDetector', 'AnomalyResult', 'AnomalyType', 'CounterfactualExplanation', 'DecayConfig', 'Explanation', 'LLMToolAdapter', 'RecoveryWarning', 'SearchHit', 'StaleSnapshotWarning', 'TemporalCore', 'TemporalEngine', 'TemporalEvent', 'TemporalPersistence', 'TimeWindow', 'agriculture_decay', 'compute_decay', 'finance_decay', 'network_decay', 'open', 'search_languages', 'security_decay', 'tokenize']
class AllenRelation:
    """
    Allen's thirteen relations between two intervals, from Precedes (a ends before b starts) to PrecededBy (b ends before a starts).
    
    Members:
    
      Precedes
    
      Meets
    
      Overlaps
    
      FinishedBy
    
      Contains
    
      Starts
    
      Equals
    
      StartedBy
    
      During
    
      Finishes
    
      OverlappedBy
    
      MetBy
    
      PrecededBy
    """
    Contains: typing.ClassVar[AllenRelation]
    During: typing.ClassVar[AllenRelation]
    Equals: typing.ClassVar[AllenRelation]
    FinishedBy: typing.ClassVar[AllenRelation]
    Finishes: typing.ClassVar[AllenRelation]
    Meets: typing.ClassVar[AllenRelation]
    MetBy: typing.ClassVar[AllenRelation]
    OverlappedBy: typing.ClassVar[AllenRelation]
    Overlaps: typing.ClassVar[AllenRelation]
    PrecededBy: typing.ClassVar[AllenRelation]
    Precedes: typing.ClassVar[AllenRelation]
    StartedBy: typing.ClassVar[AllenRelation]
    Starts: typing.ClassVar[AllenRelation]
    __members__: typing.ClassVar[dict[str, AllenRelation]]
    @typing.overload
    def __eq__(self, other: AllenRelation) -> bool:
        ...
    @typing.overload
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __int__(self) -> int:
        ...
    @typing.overload
    def __ne__(self, other: AllenRelation) -> bool:
        ...
    @typing.overload
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class TemporalEvent:
    """
    One version of one event: what held in the world (valid_from to valid_to), when the store learned it (recorded_at), and on which branch.
    
    A plain value: every field is a read/write property, == compares every field, and copy, deepcopy and pickle keep every field exactly. Adding a second event with the same id to a TemporalCore records a newer version; nothing is overwritten.
    """
    __hash__: typing.ClassVar[None] = None
    def __copy__(self) -> TemporalEvent:
        """
        An independent copy.
        """
    def __deepcopy__(self, memo: dict) -> TemporalEvent:
        """
        An independent copy.
        """
    def __eq__(self, other: typing.Any) -> bool:
        """
        True when other is of the same class and every field is equal.
        """
    def __getstate__(self) -> tuple:
        ...
    def __init__(self, id: str = '', valid_from: datetime.datetime = datetime.datetime(1970, 1, 1, 0, 0, tzinfo=datetime.timezone.utc), valid_to: datetime.datetime = datetime.datetime(1970, 1, 1, 0, 0, tzinfo=datetime.timezone.utc), recorded_at: datetime.datetime = datetime.datetime(1970, 1, 1, 0, 0, tzinfo=datetime.timezone.utc), type: str = '', data: collections.abc.Mapping[str, str] = {}, causal_links: collections.abc.Sequence[str] = [], branch_id: str = 'main', confidence: typing.SupportsFloat | typing.SupportsIndex = 1.0, retracted: bool = False) -> None:
        """
        Create an event; every field may be given by keyword and defaults as shown.
        
        Args:
            id: identity of the event; several versions share one id.
            valid_from, valid_to: the valid interval (aware datetimes, closed at both ends).
            recorded_at: transaction time, when this version was learned (aware datetime).
            type: free-form kind of event.
            data: free-form str -> str attributes, kept in key order.
            causal_links: ids of the events that caused this one, in order, duplicates kept.
            branch_id: "main" for ground truth, any other name for a projection branch.
            confidence: belief in this version.
        
        Raises:
            ValueError: a naive datetime, or bytes that are not valid UTF-8.
        """
    def __repr__(self) -> str:
        ...
    def __setstate__(self, arg0: tuple) -> None:
        ...
    @property
    def branch_id(self) -> str:
        """
        The branch of this version: "main" is ground truth, any other name a projection.
        """
    @branch_id.setter
    def branch_id(self, arg0: str) -> None:
        ...
    @property
    def causal_links(self) -> list[str]:
        """
        Ids of the events that caused this one, a new list on every read; assign a whole sequence to change them.
        """
    @causal_links.setter
    def causal_links(self, arg0: collections.abc.Sequence[str]) -> None:
        ...
    @property
    def confidence(self) -> float:
        """
        Belief in this version (float).
        """
    @confidence.setter
    def confidence(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def data(self) -> dict[str, str]:
        """
        Free-form attributes, a new dict of str to str in key order on every read; assign a whole mapping to change them.
        """
    @data.setter
    def data(self, arg0: collections.abc.Mapping[str, str]) -> None:
        ...
    @property
    def id(self) -> str:
        """
        Identity of the event (str); versions share it.
        """
    @id.setter
    def id(self, arg0: str) -> None:
        ...
    @property
    def recorded_at(self) -> datetime.datetime:
        """
        Transaction time: when the store learned this version (aware datetime, UTC on read).
        """
    @recorded_at.setter
    def recorded_at(self, arg0: datetime.datetime) -> None:
        ...
    @property
    def retracted(self) -> bool:
        """
        True for a retraction: the version that says its id no longer holds (see TemporalCore.retract). A retraction has no type, data or causal links.
        """
    @retracted.setter
    def retracted(self, arg0: bool) -> None:
        ...
    @property
    def type(self) -> str:
        """
        Free-form kind of event (str).
        """
    @type.setter
    def type(self, arg0: str) -> None:
        ...
    @property
    def valid_from(self) -> datetime.datetime:
        """
        Start of the valid interval: when the event began to hold (aware datetime, UTC on read).
        """
    @valid_from.setter
    def valid_from(self, arg0: datetime.datetime) -> None:
        ...
    @property
    def valid_to(self) -> datetime.datetime:
        """
        End of the valid interval, included in range queries (aware datetime, UTC on read).
        """
    @valid_to.setter
    def valid_to(self, arg0: datetime.datetime) -> None:
        ...
class TimeWindow:
    """
    A window of time closed at both ends: start and end are both included. Nothing checks that start is not after end. == compares both ends; copy and pickle keep them exactly.
    """
    __hash__: typing.ClassVar[None] = None
    def __copy__(self) -> TimeWindow:
        """
        An independent copy.
        """
    def __deepcopy__(self, memo: dict) -> TimeWindow:
        """
        An independent copy.
        """
    def __eq__(self, other: typing.Any) -> bool:
        """
        True when other is of the same class and every field is equal.
        """
    def __getstate__(self) -> tuple:
        ...
    @typing.overload
    def __init__(self) -> None:
        """
        A window with both ends at the epoch.
        """
    @typing.overload
    def __init__(self, start: datetime.datetime, end: datetime.datetime) -> None:
        """
        A window from start to end, both included (aware datetimes).
        """
    def __repr__(self) -> str:
        ...
    def __setstate__(self, arg0: tuple) -> None:
        ...
    @property
    def end(self) -> datetime.datetime:
        """
        Last instant of the window, included (aware datetime).
        """
    @end.setter
    def end(self, arg0: datetime.datetime) -> None:
        ...
    @property
    def start(self) -> datetime.datetime:
        """
        First instant of the window (aware datetime).
        """
    @start.setter
    def start(self, arg0: datetime.datetime) -> None:
        ...
class Explanation:
    """
    Why an event happened: its causes in ascending valid_from, as TemporalEngine.explain and explain_with return it. Read-only; == compares both fields.
    """
    __hash__: typing.ClassVar[None] = None
    def __eq__(self, other: typing.Any) -> bool:
        """
        True when other is of the same class and every field is equal.
        """
    def __repr__(self) -> str:
        ...
    @property
    def causes(self) -> list[TemporalEvent]:
        """
        The visible causal ancestors of the target, earliest valid_from first (a new list of views into this explanation on every read).
        """
    @property
    def completed_before_target(self) -> bool:
        """
        The require_completed_before the explanation was asked with: True when only causes that had ended by the time the target began were kept.
        """
class CounterfactualExplanation:
    """
    Why a predicted event did not happen: one refuted prediction of it, as TemporalCore.why_not returns it. Read-only; == compares every field.
    """
    __hash__: typing.ClassVar[None] = None
    def __eq__(self, other: typing.Any) -> bool:
        """
        True when other is of the same class and every field is equal.
        """
    def __repr__(self) -> str:
        ...
    @property
    def branch(self) -> str:
        """
        The refuted branch that held the prediction.
        """
    @property
    def hypothetical_event(self) -> TemporalEvent:
        """
        The predicted version of the event.
        """
    @property
    def would_have_been_causes(self) -> list[TemporalEvent]:
        """
        The causes the prediction would have had: the latest version of each ancestor.
        """
class TemporalCore:
    """
    The bitemporal event store: every version of every event, append-only.
    
    Each version has a valid interval (when it held) and a transaction time recorded_at (when it was learned). Queries take as_of (see only what was recorded by then) and branch (only that branch, refuted or not; default: every branch that is not refuted). Unknown ids and branches give None or empty results, never errors.
    """
    def __enter__(self) -> typing.Any:
        ...
    def __exit__(self, *args) -> bool:
        ...
    def __init__(self) -> None:
        """
        An empty store.
        """
    def __repr__(self) -> str:
        ...
    def add_event(self, event: TemporalEvent, vector: collections.abc.Buffer | collections.abc.Sequence[float] | None = None) -> None:
        """
        Record the event as a further version of its id (copied in; recorded_at kept as given).
        
        vector: this version's embedding, for search(vector=...): any buffer of floats (a NumPy array, array.array, memoryview) or a sequence of numbers, kept as float32 of unit length. The store's first vector fixes the dimension of every later one.
        
        Raises:
            ValueError: a vector of another dimension than the store's, one holding NaN or infinity, or a zero vector (cosine cannot rank it); nothing is added then.
        """
    def add_events(self, events: typing.Any, vectors: collections.abc.Buffer | collections.abc.Sequence[collections.abc.Sequence[float]] | None = None) -> None:
        """
        Add many versions at once, in order, as a loop of add_event would.
        
        events: an iterable of TemporalEvent objects or of plain tuples (or lists) holding the event's fields in order (id, valid_from, valid_to, recorded_at, type, data, causal_links, branch_id, confidence), trailing fields optional with TemporalEvent's defaults; or a pyarrow.Table (or RecordBatch) with the columns of to_arrow, or a pandas.DataFrame with the columns of to_pandas, added in row order, so an exported table or frame imports back into equal records.
        
        For a table only id is required; a missing column gives every row the TemporalEvent default. Times must be timestamps with a time zone; nanoseconds finer than the store's 100 ns tick are truncated. A column vector (lists of floats, as to_arrow(vectors=True) writes it) gives each row's version its vector, a null row none; every vector is checked before any event is added.
        
        vectors: one embedding per event, row i for event i: a two-dimensional buffer of floats (a NumPy array of shape (len(events), dimension)) or a sequence of vectors, each kept as add_event(event, vector) keeps one. Every row is checked before any event is added.
        
        Raises:
            TypeError: a row that is not an event or a tuple of its fields, or a field of the wrong type (named with the row's position); the rows before it are stored, none after (with vectors, none at all).
            ValueError: a row's field whose value cannot be stored (a naive datetime, text with a lone surrogate), named with the row's position and the field, the rows before it stored; or a table column that is missing or of the wrong type, a null (in data or causal_links too, named with its row) or a string that is not valid UTF-8; nothing is added then; and for vectors, a row count other than the number of events, a dimension other than the store's, NaN, infinity or a zero row.
            KeyboardInterrupt: Ctrl-C while rows are read stops the call as a bad row would: the rows before it are stored, none after (with vectors or from a table, none at all).
        """
    def add_projection(self, event: TemporalEvent) -> None:
        """
        Record the event as add_event does, unless it is on "main": then nothing happens.
        """
    def backup(self, path: os.PathLike | str | bytes) -> None:
        """
        Write the store as it stands to path as a checksummed (format 2) snapshot, atomically, while it stays open and writable; the file opens with taverin.open or TemporalPersistence.load. Refuses the files of a durable store.
        """
    def branch_states(self) -> pyarrow.Table:
        """
        Every branch name the store knows as a pyarrow.Table: branch_id (string), versions (int64: how many versions it holds now) and refuted (bool), main first.
        
        A pruned branch keeps its name with no versions; a reader of exported versions hides the refuted branches' rows, as queries do. The store keeps no time of a refutation or a prune.
        
        Raises:
            ImportError: pyarrow is not installed (pip install taverin[arrow]).
        """
    def build_causal_graph(self) -> None:
        """
        Rebuild the causal adjacency from every version's causal_links now (queries also rebuild it when it is out of date).
        """
    def build_vector_index(self) -> int:
        """
        Build the approximate vector index of this store's vectors, or extend the one it has to the vectors added since, and return the number of vectors it covers.
        
        A search never builds the index: until one exists (and after pruning renumbers the vectors, until the next build) every search ranks exactly. Past approximate_from vectors (configure_vector_search) a broad search walks the index and scores the vectors added since its build exactly. Each distinct vector is indexed once, so versions that repeat an embedding do not crowd it. The index is kept with the store: save (format 2), backup and checkpoint write it beside the vectors, and loading, reopening or opening read-only takes it back for the same vectors, so no rebuild is needed; the vectors journaled since are scored exactly until the next build. A clone starts without one, and so does a store a snapshot is loaded into after vectors of its own (the index describes other vectors). The build runs without the GIL, a step at a time, and searches and writes go on beside it.
        
        Raises:
            KeyboardInterrupt: Ctrl-C stops the build between steps; the steps made stay in the index and the next call goes on from there.
        """
    def checkpoint(self) -> None:
        """
        Write the whole store as the snapshot (atomically) and start an empty journal.
        """
    def clone(self) -> TemporalCore:
        """
        Deep-copy the core into an independent TemporalCore. Use for hypothetical reasoning: clone, mutate the copy, query, drop.
        """
    def close(self) -> None:
        """
        Flush and release the files and the lock; later changes raise. Does nothing for a store held only in memory, or when already closed.
        """
    def configure_search(self, *, k1: typing.SupportsFloat | typing.SupportsIndex | None = None, b: typing.SupportsFloat | typing.SupportsIndex | None = None, field_weights: collections.abc.Mapping[str, typing.SupportsFloat | typing.SupportsIndex] | None = None, language: str | None = ...) -> None:
        """
        Set how this store's text is ranked; the text index is rebuilt at the next search.
        
        A setting not given keeps its current value (unless set: k1 1.2, b 0.75, no field weights, language "english"); field_weights, when given, replaces every weight. Settings live with this store object: clones keep them, but snapshots and journals do not record them.
        
        Args:
            k1: term-frequency saturation, finite and >= 0.
            b: length normalisation, in [0, 1].
            field_weights: weight of each data key's values (others count 1; 0 leaves a key out), at most 1e29, as weights are kept in single precision.
            language: a Snowball stemmer name ("english" also drops English stop words), or None for neither stemming nor stop words.
        
        Raises:
            ValueError: a setting out of range or an unknown language.
        """
    def configure_vector_search(self, *, approximate_from: typing.SupportsInt | typing.SupportsIndex | None = None, vector_weight: typing.SupportsFloat | typing.SupportsIndex | None = None) -> dict:
        """
        Set how this store ranks by vector and return the settings as a dict.
        
        approximate_from: the number of vectors from which a broad search walks the approximate index, once build_vector_index built one (250000 unless set). vector_weight: the weight of the vector ranking when fused with a text ranking (1.0 unless set). None keeps a setting. Settings live with the store in memory (a clone copies them) and are not saved.
        """
    def erase(self, ids: typing.Any = None, *, prefix: str | None = None) -> int:
        """
        Remove every version of the ids, and of every id starting with prefix, on every branch, and return how many versions went.
        
        Unlike retract, which keeps history, erase forgets: the versions leave the records and every index (text, vectors, causal adjacency, version lists, name tables), and no read as of any time finds them again. On a durable store the erasure is journaled without the erased content and then purged from every file of the store before the call returns; read-only readers lose it at their next refresh. A causal link of a surviving version that names an erased id stays as it was. Ids the store does not hold are passed over (they count 0).
        
        Args:
            ids: an id (str) or an iterable of ids.
            prefix: erase every id that starts with it.
        
        Raises:
            ValueError: neither ids nor prefix given, or an empty prefix (which would erase everything); nothing is erased then.
        """
    def find_related(self, id: str, relation: AllenRelation, as_of: datetime.datetime | None = None, branch: str | None = None) -> list[str]:
        """
        Ids of the visible versions standing in relation to id's latest version, ascending valid_from; every matching version counts on its own, id itself never does.
        """
    def flush(self) -> None:
        """
        Force every journaled change to disk, whatever the sync policy.
        """
    def get(self, id: str, as_of: datetime.datetime | None = None, branch: str | None = None) -> TemporalEvent | None:
        """
        The latest version of id recorded by as_of on the visible branches, or None.
        
        Among versions with equal recorded_at the one added first wins. None for an unknown id or branch.
        """
    def get_all_events(self, *, prefix: str | None = None) -> list[TemporalEvent]:
        """
        Every version on every branch, refuted ones and retractions included, in order of addition.
        
        prefix: only the versions of the ids that start with it (costing what the scope holds); an empty prefix is a ValueError.
        """
    def get_allen_relation(self, a: TemporalEvent, b: TemporalEvent) -> AllenRelation:
        """
        The AllenRelation of a's valid interval to b's (reads only the two events).
        """
    def get_ancestors(self, id: str, as_of: datetime.datetime | None = None, branch: str | None = None) -> list[str]:
        """
        Ids of the transitive causes of id, nearest first, each once; only causes visible under as_of and branch count, and an invisible one blocks the walk.
        """
    def get_causes(self, id: str, as_of: datetime.datetime | None = None, branch: str | None = None) -> list[str]:
        """
        Ids of the direct causes of id visible under as_of and branch.
        """
    def get_descendants(self, id: str, as_of: datetime.datetime | None = None, branch: str | None = None) -> list[str]:
        """
        Ids of the transitive effects of id, nearest first, each once; only effects visible under as_of and branch count, and an invisible one blocks the walk.
        """
    def get_effects(self, id: str, as_of: datetime.datetime | None = None, branch: str | None = None) -> list[str]:
        """
        Ids of the events visible under as_of and branch that name id as a direct cause.
        """
    def get_projections(self, branch: str | None = None) -> list[TemporalEvent]:
        """
        Projection versions in order of addition: of branch (refuted or not), or with None of every unrefuted projection branch. "main" gives an empty list.
        """
    def get_refuted_branches(self) -> list[str]:
        """
        Names of the refuted branches.
        """
    def has_cycle(self) -> bool:
        """
        True when the causal links of all versions, on every branch, form a cycle.
        """
    def history(self, id: str, branch: str | None = None) -> list[TemporalEvent]:
        """
        Every version of id in transaction order: ascending recorded_at, ties in order of addition.
        
        Versions on refuted branches are included; each version's branch_id tells where it lives (see is_refuted). With branch, only that branch's versions. Empty for an unknown id or branch.
        """
    def holds(self, relation: AllenRelation, a: TemporalEvent, b: TemporalEvent) -> bool:
        """
        True when relation holds from a's interval to b's.
        """
    def ids(self, prefix: str | None = None, *, as_of: datetime.datetime | None = None, branch: str | None = None, latest_only: bool = True, limit: typing.SupportsInt | typing.SupportsIndex | None = None, offset: typing.SupportsInt | typing.SupportsIndex = 0) -> list[str]:
        """
        The ids a read shows, in id order (the byte order of their UTF-8), as a new list of str.
        
        Args:
            prefix: only the ids that start with it; the listing costs what the scope holds. None: every id; an empty prefix is a ValueError.
            as_of: only versions recorded at or before it; None: no limit.
            branch: only this branch's versions, refuted or not; None: every unrefuted branch.
            latest_only: True lists an id when its latest visible version is not a retraction (as get finds it); False lists every id with a visible version, retracted ones too.
            limit: at most this many ids; None: all.
            offset: ids to skip first, for paging.
        """
    def is_refuted(self, branch: str) -> bool:
        """
        True when branch is currently refuted.
        """
    def now(self) -> datetime.datetime:
        """
        Read the transaction clock: an aware UTC datetime in whole microseconds, strictly later than every earlier reading and every recorded_at stored.
        """
    def promote_branch(self, branch: str) -> None:
        """
        Make branch ground truth: copy each of its versions to "main" with confidence 1.0 and new transaction times (in order of addition, one microsecond apart) and lift any refutation. "main" and unknown names change nothing.
        """
    def prune_branch(self, branch: str) -> None:
        """
        Destroy every version on branch and lift any refutation. "main" cannot be pruned.
        """
    def query_range(self, window: TimeWindow, as_of: datetime.datetime | None = None, branch: str | None = None, latest_only: bool = False, *, prefix: str | None = None) -> list[TemporalEvent]:
        """
        The versions whose valid interval overlaps window (closed at both ends), ascending valid_from.
        
        Args:
            window: the TimeWindow to overlap.
            as_of: only versions recorded at or before it; None: no limit.
            branch: only this branch's versions, refuted or not; None: every unrefuted branch.
            latest_only: False gives every visible version; True gives only the latest visible version of each id (as get returns it), and only when that version overlaps the window: a correction that moved an event out of the window removes it.
            prefix: only the ids that start with it (a scope such as "user-42/"); the read costs what the scope holds, not the whole store. None: every id; an empty prefix is a ValueError.
        
        Retractions are never returned; with latest_only a retracted id shows nothing.
        
        Returns:
            A new list of TemporalEvent copies.
        """
    def record(self, id: str, *, valid_from: datetime.datetime | None = None, valid_to: datetime.datetime | None = None, type: str = '', data: collections.abc.Mapping[str, str] | None = None, causal_links: collections.abc.Sequence[str] | None = None, branch_id: str = 'main', confidence: typing.SupportsFloat | typing.SupportsIndex = 1.0, vector: collections.abc.Buffer | collections.abc.Sequence[float] | None = None) -> TemporalEvent:
        """
        Add a version stamped by the store's transaction clock and return it.
        
        recorded_at is a fresh now() reading, so the version is current at once; valid_from defaults to that stamp and valid_to to valid_from; a valid_to before valid_from raises ValueError. add_event keeps recorded_at as given. vector: the version's embedding, taken as add_event takes one. A refused record changes nothing, the clock included.
        """
    def refresh(self) -> None:
        """
        Catch a store opened with readonly=True up with every change its writer has journaled since. Does nothing for a store opened for writing, which is always current.
        """
    def refute_branch(self, branch: str) -> None:
        """
        Hide branch from default queries; its versions stay for audit, for why_not and for queries naming the branch. "main" cannot be refuted.
        """
    def retract(self, id: str, *, branch_id: str = 'main') -> TemporalEvent:
        """
        Record, stamped by the transaction clock, that id no longer holds on branch_id from now on, and return the retraction recorded.
        
        Afterwards every current read (get, query_range with latest_only, search, ids, the tools) shows nothing for id; as_of any earlier time shows what was believed then; history(id) lists the retraction (retracted=True) after the versions it ends. A later add_event or record of id brings it back. A retraction on a projection branch retracts on main when the branch is promoted. The retraction's valid_from, valid_to and recorded_at are the stamp; it has no type, data or causal links.
        
        Raises:
            KeyError: id has no current version to retract: it was never stored (a typo), or its latest version on branch_id (on a projection branch without one, its latest on main) is a retraction already. Nothing is recorded then.
        """
    def search(self, query: str | None = None, *, vector: collections.abc.Buffer | collections.abc.Sequence[float] | None = None, limit: typing.SupportsInt | typing.SupportsIndex = 10, offset: typing.SupportsInt | typing.SupportsIndex = 0, window: TimeWindow | None = None, as_of: datetime.datetime | None = None, branch: str | None = None, latest_only: bool = True, types: collections.abc.Sequence[str] | None = None, where: collections.abc.Mapping[str, str | collections.abc.Mapping[str, str | float | collections.abc.Sequence[str | float]]] | None = None, ids: collections.abc.Sequence[str] | None = None, prefix: str | None = None) -> list[SearchHit]:
        """
        Ranked search over the versions this query may see.
        
        With a query, hits are ranked by BM25 as Lucene scores it: the sum over the query's distinct terms t found in a version of idf(t) * tf / (tf + k1 * (1 - b + b * dl / avgdl)), idf(t) = ln(1 + (N - df + 0.5) / (df + 0.5)). A version's searchable text is its type (weight 1) and its data values, each weighted by its key's field weight (default 1; a weight of 0 leaves the key out); tf is the weighted count of t in the version and dl the weighted count of all its terms, each summed exactly and then kept in single precision, as the weights are. The statistics cover every version stored, on every branch, refuted and superseded ones included: N is their number, df(t) the number of them holding t, avgdl their mean dl. They do not depend on the filters, so a version scores the same in every query that finds it. Terms come from taverin.tokenize with the store's language. A query word whose term no version holds and that has 5 to 24 characters stands instead for the term of a held word (a word of the text versions were indexed with, before stemming) one edit away (a character deleted, two neighbours swapped, or a letter a-z or digit put in place of a character or between two), the one whose term the most versions hold, of equals the first such word in code point order, so a misspelt word still finds what it meant ("meetnig" finds "meeting"); a longer word is read only as it is. Each term counts once. A query holds at most 256 distinct words (as taverin.tokenize splits it without a language). A query with no terms left returns no hits. Without a query (None) the search is by attribute: every admitted version, score 0.0, newest recorded_at first.
        
        With a vector (the query embedding, of the store's dimension), versions with a vector are ranked by cosine similarity with it, which is their score; versions without one take no part. Up to approximate_from vectors (configure_vector_search) every admitted vector is scored exactly; beyond, the approximate index build_vector_index made serves broad filters (vectors added since its build, and every vector while there is none, are scored exactly; a narrow filter is still ranked exactly, and a page is never shortened). With a query and a vector, the whole text ranking and the whole vector ranking (every admitted version with a vector, scored exactly) are fused by reciprocal rank: score = 1 / (60 + text rank) + vector_weight / (60 + vector rank), ranks from 1, a ranking that misses a version adding nothing. As the rankings are whole, every page is a slice of one order: paging through finds each hit once.
        
        Filters narrow the versions inside the index walk, so a page is never shortened by them and never widened past them: window (the valid interval overlaps it, closed at both ends, as query_range), as_of (recorded at or before it), branch (only that branch, refuted or not; default "main", the ground truth, so a recorded hypothesis never stands in for the fact it projects), types (type among them), where (conditions on data values, below) and ids (id among them; unknown ids match nothing). latest_only (default True) keeps only the latest version of each id visible under as_of and branch, and only when that version passes every other filter: a corrected fact's old text never matches. An empty types or ids list matches nothing.
        
        where maps a data key to the exact str its value must be, or to a dict of comparisons {"$eq"|"$ne"|"$gt"|"$gte"|"$lt"|"$lte": value} and {"$in": [values]}; every comparison of every key must hold. A number (int or float, not bool; compared as a 64-bit float) compares numerically with stored values that read as numbers, a stored value reading as a number when the whole string is a finite decimal number ("10", "-3.5", ".5", "1e3"; not "", " 1", "+1", "nan", "inf", "0x10", nor one beyond a float's range such as "1e400"), so 9 < 10 and 10 equals "10.0". A str compares as text, in the byte order of UTF-8 (code point order), so "9" > "10". A stored value that is not a number never satisfies a numeric comparison but satisfies $ne; a version without the key satisfies only $ne. $in holds when any listed value would satisfy $eq (an empty list: never).
        
        Order: score, highest first; then recorded_at, latest first; then order of addition. The page is hits[offset:offset + limit] of that order.
        
        The text index is built by the first search, in the calling thread, and caught up at each later search with what was added since (a prune or load rebuilds it); a store that never searches pays nothing for it. Copies and clones build their own.
        
        Args:
            query: the text to look for, or None for attribute search.
            vector: an embedding to rank by (a buffer of floats or a sequence of numbers).
            limit: most hits to return (0: none); must not be negative.
            offset: hits to skip first; must not be negative.
            window: a TimeWindow the valid interval must overlap.
            as_of: only versions recorded at or before it.
            branch: only this branch's versions, refuted or not; "main" unless given.
            latest_only: only each id's current belief (see above).
            types: event types to keep.
            where: data keys and the exact values they must hold, or comparisons (see above).
            ids: event ids to keep.
            prefix: only ids that start with it (a scope); the search scores only the scope's versions. An empty prefix is a ValueError.
        
        Returns:
            A list of SearchHit.
        
        Raises:
            ValueError: limit or offset is negative; a query of more than 256 distinct words; a vector of another dimension than the store's, holding NaN or infinity, or zero (finite float64 values beyond float32's range are scaled first by a power of two, which keeps the vector's direction exactly); in where, an unknown operator, an empty dict of comparisons, or a value that is not a str or a finite int or float ($in: a list or tuple of them), each named with its key and operator.
            TypeError: a keyword of the wrong type, or a where key that is not a str or a value that is neither a str nor a dict of comparisons.
        """
    def search_settings(self) -> dict:
        """
        This store's search settings as a dict (k1, b, field_weights, language).
        """
    def to_arrow(self, window: TimeWindow | None = None, as_of: datetime.datetime | None = None, branch: str | None = None, since: datetime.datetime | None = None, *, ticks: bool = False, vectors: bool = False, prefix: str | None = None, latest_only: bool = False) -> pyarrow.Table:
        """
        The store's versions as a pyarrow.Table, one row per version, built from native columns.
        
        Columns: id, type, branch_id (dictionary-encoded strings), valid_from, valid_to, recorded_at (timestamps in UTC), data (map<string, string>), causal_links (list<string>), confidence (float64). Times are timestamp[ns] when every one lies in the years 1677 to 2262 (exact to the store's 100 ns tick), otherwise timestamp[us] as datetimes show them. Rows are in order of addition; with a window, in ascending valid_from as query_range returns them.
        
        A retraction (see retract) is a version like any other, with an empty type, no data and no links: when the rows hold one, a last column retracted (bool) is true for it and false for the others. An export whose rows hold none has no such column, and add_events reads a table without it as holding none. A window or latest_only export never holds a retraction, as query_range never returns one.
        
        An exporter that keeps the greatest recorded_at it wrote passes it as since on the next call and reads only the versions recorded after it, promotion copies included (a promotion records its copies later than every version before it). Versions added with a recorded_at of their own can share one, so such an exporter also keeps how many versions it wrote at that time and reads from just before it (taverin-export does).
        
        Args:
            window: only versions whose valid interval overlaps it; None: every version.
            as_of: only versions recorded at or before it; None: no limit.
            branch: only this branch's versions; None: every version when none of window, as_of and latest_only is given (refuted branches included, as get_all_events), otherwise every unrefuted branch (as query_range).
            since: only versions recorded after it (exclusive); None: no limit.
            ticks: times as timestamp[us] (truncated toward zero), followed by the exact times in int64 columns valid_from_ticks, valid_to_ticks, recorded_at_ticks (100 ns ticks since the epoch).
            vectors: a column vector (list<float>) after the others but retracted: each version's vector as the store keeps it (scaled to unit length), null for a version without one. add_events gives the versions of such a table their vectors back.
            prefix: only the versions of the ids that start with it (a scope); the export costs what the scope holds, not the whole store. None: every id.
            latest_only: only each id's latest visible version under as_of and branch (what get returns), none for a retracted id; with a window, only when it overlaps the window.
        
        Raises:
            ValueError: an empty prefix, which would scope nothing.
            ImportError: pyarrow is not installed (pip install taverin[arrow]).
        """
    def to_pandas(self, window: TimeWindow | None = None, as_of: datetime.datetime | None = None, branch: str | None = None, since: datetime.datetime | None = None, *, vectors: bool = False, prefix: str | None = None, latest_only: bool = False) -> pandas.DataFrame:
        """
        The rows of to_arrow(window, as_of, branch, since, vectors=vectors, prefix=prefix, latest_only=latest_only) as a pandas.DataFrame; with vectors, the column vector holds a NumPy float32 array or None.
        
        Raises:
            ValueError: an empty prefix.
            ImportError: pyarrow or pandas is not installed (pip install taverin[arrow]).
        """
    def vector_of(self, id: str, as_of: datetime.datetime | None = None, branch: str | None = None) -> list[float] | None:
        """
        The vector of the version get(id, as_of, branch) returns, as the store keeps it (scaled to unit length), as a list of floats; None when that version has none or there is no such version. Events stay records of their fields alone; to_arrow(vectors=True) gives every version's vector at once.
        """
    def why_not(self, id: str) -> list[CounterfactualExplanation]:
        """
        Counterfactual: return one CounterfactualExplanation per refuted projection branch that contained a prediction of `id`. Empty if the event actually happened on main.
        """
    @property
    def closed(self) -> bool:
        """
        True once a durable store is closed; always False for a store held in memory.
        """
    @property
    def dropped_journal_bytes(self) -> int:
        """
        Journal bytes dropped when the store was opened (a torn last record, or the damaged rest under keep_valid_prefix); 0 when the journal was whole.
        """
    @property
    def erasure_count(self) -> int:
        """
        How many erase calls removed versions from this store over its life (an erasure that found nothing does not count). Lets a reader that copies the store elsewhere learn that it must drop what went.
        """
    @property
    def path(self) -> str | None:
        """
        The snapshot path of a durable store; None for a store held in memory.
        """
    @property
    def readonly(self) -> bool:
        """
        True for a durable store opened with readonly=True.
        """
    @property
    def sync(self) -> str | None:
        """
        The sync policy of a durable store; None for a store held in memory.
        """
    @property
    def vector_dimension(self) -> int:
        """
        The number of floats of every vector in the store; 0 before the first.
        """
    @property
    def vector_index_rows(self) -> int:
        """
        The number of vectors the approximate index covers (build_vector_index, or the index a snapshot or durable store kept); 0 without an index of the current vectors.
        """
class TemporalEngine:
    """
    Answers why an event happened, what happened during a window, and what an explanation would look like with a hypothetical event. Reads its TemporalCore live and keeps it alive.
    """
    def __init__(self, core: TemporalCore) -> None:
        """
        An engine over core, which it keeps alive.
        """
    def __repr__(self) -> str:
        ...
    def explain(self, id: str, as_of: datetime.datetime | None = None, require_completed_before: bool = True, branch: str | None = None) -> Explanation:
        """
        The causes of id: its visible causal ancestors, earliest valid_from first.
        
        With require_completed_before, only causes that had ended by the time id began count. Returns an Explanation (empty causes for an unknown id).
        """
    def explain_with(self, target_id: str, mutation: TemporalEvent, as_of: datetime.datetime | None = None, require_completed_before: bool = True, branch: str | None = None) -> Explanation:
        """
        Hypothetical explain: clone the core, apply the mutation, and run explain() on the target in the fork. Original core is untouched.
        """
    def what_happened_during(self, window: TimeWindow, as_of: datetime.datetime | None = None, branch: str | None = None) -> list[TemporalEvent]:
        """
        The versions overlapping window, as TemporalCore.query_range returns them.
        """
class SearchHit:
    """
    One search result: the version found, its score and the data keys that matched.
    """
    def __repr__(self) -> str:
        ...
    @property
    def event(self) -> TemporalEvent:
        """
        The TemporalEvent version found.
        """
    @property
    def fields(self) -> list[str]:
        """
        The data keys whose value holds a query term, in key order (a list of str).
        """
    @property
    def score(self) -> float:
        """
        Its BM25 score; its cosine similarity with a search's vector; the fused reciprocal-rank score for a query with a vector; 0.0 for attribute search.
        """
class LLMToolAdapter:
    """
    Offers the memory to a language model as JSON tools and runs their calls. Keeps its core and engine alive.
    """
    def __init__(self, core: TemporalCore, engine: TemporalEngine, checked: bool = False, *, allow_erase: bool = False) -> None:
        """
        An adapter over core and engine.
        
        With checked=True every call is checked against its tool's schema before it runs (unknown, missing and mistyped arguments answer an error naming them), list results and the causes of explain and explain_with come a page at a time (limit, default 100, and offset; a page also ends before 512 KiB of JSON, and when more remain the envelope holds "page": {"next_offset", "total"}; when a why_not entry holds only its first causes, 100 at most and within 256 KiB, would_have_been_causes_total gives their count), a history tool and latest_only window reads are added, and every result is valid JSON whose times are exact to the 100 ns tick (seven fraction digits where a time is not a whole millisecond; a *_ns field that 64 bits cannot hold is None). The default keeps the original catalogue and argument reading.
        
        The checked catalogue also holds retract (an id no longer holds from now on; history keeps it, and the retraction's event carries "retracted": true) and a prefix scope on query_range, what_happened_during, get_all_events and search (only ids starting with it). allow_erase=True adds the erase tool, which removes ids for good on every branch; no adapter offers it otherwise, and a call of it is then an unknown tool's.
        
        Raises:
            ValueError: allow_erase without checked=True.
        """
    def __repr__(self) -> str:
        ...
    def get_tool_schemas(self, format: str | None = None, strict: bool = False) -> typing.Any:
        """
        The tool catalogue: a list of dicts with name, description and input_schema (a JSON Schema of the arguments).
        
        format: None or "catalogue" (that list), "openai_chat", "openai_responses", "anthropic" or "mcp", the same tools in that provider's shape.
        strict: OpenAI strict mode (every property required, null for absent); needs a checked adapter and an OpenAI format.
        
        Raises:
            ValueError: an unknown format, or strict where it cannot apply.
        """
    def handle_tool_call(self, tool_name: str, args: typing.Any) -> typing.Any:
        """
        Run one tool call: tool_name with args (a dict of JSON-like values).
        
        Returns {"ok": True, "result": ...} or {"ok": False, "error": message}; a failing tool never raises. The tool runs without the GIL; on the main thread Ctrl-C stops it with KeyboardInterrupt.
        """
    def handle_tool_call_json(self, tool_name: str, arguments_json: str) -> str:
        """
        handle_tool_call with JSON text in and out: arguments_json is the arguments as JSON text, and the answer is the envelope as JSON text. Reading, running and writing all happen without the GIL, so other threads run meanwhile; text that is not JSON answers an error envelope.
        """
    @property
    def checked(self) -> bool:
        """
        Whether calls are checked against the schemas.
        """
class StaleSnapshotWarning(UserWarning):
    """
    Warned by TemporalPersistence.load when the journal beside the snapshot holds later changes the snapshot lacks: the file alone is an older state of a durable store.
    """
class TemporalPersistence:
    """
    Writes the whole store to one binary snapshot file and reads it back. Keeps its core alive.
    """
    format_version: typing.ClassVar[int] = 1
    """
    The snapshot format version this module writes.
    """
    def __init__(self, core: TemporalCore) -> None:
        """
        Snapshots of core, which it keeps alive.
        """
    def __repr__(self) -> str:
        ...
    def load(self, path: os.PathLike | str | bytes) -> None:
        """
        Read the snapshot at path (str, bytes or os.PathLike; format 1 or 2) and add its versions and refutations to the store, and their vectors; the vector index the file keeps comes with them into a store that had no vectors of its own.
        
        Raises:
            RuntimeError: the file cannot be read or is damaged; the store is unchanged then.
        """
    def save(self, path: os.PathLike | str | bytes, format_version: typing.SupportsInt | typing.SupportsIndex = 1) -> None:
        """
        Write the snapshot of the store to path (str, bytes or os.PathLike), replacing the file atomically.
        
        format_version: 1 (the default) writes the original format, whose times are signed 64-bit nanoseconds (years 1677 to 2262) and which has no checksum; 2 holds every time the store can hold, the vectors and the approximate vector index built for them, and ends in a CRC32C of the whole file.
        
        Raises:
            RuntimeError: the file cannot be written, the store holds what the format cannot (the message names the event), or path is a file of a durable store (open, or the snapshot or journal of a closed one); nothing is written and an earlier snapshot stays as it was.
        """
class RecoveryWarning(UserWarning):
    """
    Warned by taverin.open when it drops a torn last record of the journal (an interrupted write); the store opens with every whole record before it.
    """
class AnomalyType:
    """
    The kind of an AnomalyResult.
    
    Members:
    
      MissingEntity
    
      FrequencySpike
    
      FrequencyDrop
    
      CoOccurrenceBreak
    
      Loitering
    
      ConfidenceDecay
    """
    CoOccurrenceBreak: typing.ClassVar[AnomalyType]
    ConfidenceDecay: typing.ClassVar[AnomalyType]
    FrequencyDrop: typing.ClassVar[AnomalyType]
    FrequencySpike: typing.ClassVar[AnomalyType]
    Loitering: typing.ClassVar[AnomalyType]
    MissingEntity: typing.ClassVar[AnomalyType]
    __members__: typing.ClassVar[dict[str, AnomalyType]]
    @typing.overload
    def __eq__(self, other: AnomalyType) -> bool:
        ...
    @typing.overload
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __int__(self) -> int:
        ...
    @typing.overload
    def __ne__(self, other: AnomalyType) -> bool:
        ...
    @typing.overload
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class AnomalyResult:
    """
    One finding of an AnomalyDetector. Read-only; == compares every field.
    """
    __hash__: typing.ClassVar[None] = None
    def __eq__(self, other: typing.Any) -> bool:
        """
        True when other is of the same class and every field is equal.
        """
    def __repr__(self) -> str:
        ...
    @property
    def description(self) -> str:
        """
        A human-readable account of the finding.
        """
    @property
    def involved_events(self) -> list[str]:
        """
        Ids of the events concerned (a new list).
        """
    @property
    def severity(self) -> float:
        """
        Strength of the finding, at most 1.0.
        """
    @property
    def type(self) -> AnomalyType:
        """
        The kind of finding (AnomalyType).
        """
class DecayConfig:
    """
    Parameters of the exponential confidence decay: half-life, bonus per extra observation, floor and ceiling. == compares the four fields; copy and pickle keep them.
    """
    __hash__: typing.ClassVar[None] = None
    def __copy__(self) -> DecayConfig:
        """
        An independent copy.
        """
    def __deepcopy__(self, memo: dict) -> DecayConfig:
        """
        An independent copy.
        """
    def __eq__(self, other: typing.Any) -> bool:
        """
        True when other is of the same class and every field is equal.
        """
    def __getstate__(self) -> tuple:
        ...
    @typing.overload
    def __init__(self) -> None:
        """
        The default parameters.
        """
    @typing.overload
    def __init__(self, half_life_secs: typing.SupportsFloat | typing.SupportsIndex = 86400.0, reinforcement_bonus: typing.SupportsFloat | typing.SupportsIndex = 0.15, floor: typing.SupportsFloat | typing.SupportsIndex = 0.05, max_confidence: typing.SupportsFloat | typing.SupportsIndex = 1.0) -> None:
        """
        Parameters given one by one; defaults as shown.
        """
    def __repr__(self) -> str:
        ...
    def __setstate__(self, arg0: tuple) -> None:
        ...
    @property
    def floor(self) -> float:
        """
        Lowest confidence decay can reach.
        """
    @floor.setter
    def floor(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def half_life_secs(self) -> float:
        """
        Seconds after which confidence halves.
        """
    @half_life_secs.setter
    def half_life_secs(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def max_confidence(self) -> float:
        """
        Highest confidence reinforcement can reach.
        """
    @max_confidence.setter
    def max_confidence(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def reinforcement_bonus(self) -> float:
        """
        Confidence added per observation beyond the first.
        """
    @reinforcement_bonus.setter
    def reinforcement_bonus(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
class AnomalyDetector:
    """
    Looks for anomalies in the events of one TemporalCore, which it keeps alive. Every detector fetches its windows with query_range(window, as_of, branch) and returns a list of AnomalyResult.
    """
    def __init__(self, core: TemporalCore) -> None:
        """
        A detector over core, which it keeps alive.
        """
    def __repr__(self) -> str:
        ...
    def detect_co_occurrence_break(self, baseline: TimeWindow, current: TimeWindow, min_co_occurrences: typing.SupportsInt | typing.SupportsIndex = 2, as_of: datetime.datetime | None = None, branch: str | None = None) -> list[AnomalyResult]:
        """
        Pairs of event types that overlapped at least min_co_occurrences times in baseline of which only one is present in current (CoOccurrenceBreak).
        """
    def detect_confidence_decay(self, window: TimeWindow, now: datetime.datetime, threshold: typing.SupportsFloat | typing.SupportsIndex = 0.3, decay: DecayConfig = DecayConfig(), as_of: datetime.datetime | None = None, branch: str | None = None) -> list[AnomalyResult]:
        """
        Events in window whose confidence, decayed from valid_to until now with decay, fell below threshold (ConfidenceDecay).
        """
    def detect_frequency_anomaly(self, baseline: TimeWindow, current: TimeWindow, spike_threshold: typing.SupportsFloat | typing.SupportsIndex = 3.0, event_type: str | None = None, as_of: datetime.datetime | None = None, branch: str | None = None) -> list[AnomalyResult]:
        """
        A change of event rate (events per second) from baseline to current by spike_threshold or more, optionally of one event_type (FrequencySpike or FrequencyDrop).
        """
    def detect_loitering(self, window: TimeWindow, max_duration_secs: typing.SupportsFloat | typing.SupportsIndex, event_type: str | None = None, as_of: datetime.datetime | None = None, branch: str | None = None) -> list[AnomalyResult]:
        """
        Events in window, optionally of event_type, whose valid interval lasts longer than max_duration_secs (Loitering).
        """
    def detect_missing(self, entity_type: str, baseline: TimeWindow, current: TimeWindow, min_baseline_appearances: typing.SupportsInt | typing.SupportsIndex = 2, as_of: datetime.datetime | None = None, branch: str | None = None) -> list[AnomalyResult]:
        """
        Entities of entity_type seen at least min_baseline_appearances times in baseline and not at all in current (AnomalyType.MissingEntity).
        """
def _journal_changes(path: os.PathLike | str | bytes, mark: str) -> typing.Any:
    """
    What the journal of the store at path holds after mark: (a TemporalCore of the versions added, the branches refuted, False when a promotion, prune, erasure or attached vector needs the whole store, the new mark), or None when the journal is no longer the file marked or is damaged after it.
    """
def _journal_mark(core: TemporalCore) -> str | None:
    """
    Where a read-only store's content ends in its journal, as text; None without one.
    """
def agriculture_decay() -> DecayConfig:
    """
    Decay preset for agriculture: a half-life of seven days.
    """
def compute_decay(elapsed_secs: typing.SupportsFloat | typing.SupportsIndex, observation_count: typing.SupportsInt | typing.SupportsIndex, config: DecayConfig = DecayConfig()) -> float:
    """
    Compute decayed confidence using Kelmora2 exponential model.
    """
def finance_decay() -> DecayConfig:
    """
    Decay preset for finance: a half-life of ninety days.
    """
def network_decay() -> DecayConfig:
    """
    Decay preset for networks: a half-life of two days.
    """
def open(path: os.PathLike | str | bytes, sync: str = 'full', *, auto_checkpoint_bytes: typing.SupportsInt | typing.SupportsIndex = 67108864, keep_valid_prefix: bool = False, readonly: bool = False) -> TemporalCore:
    """
    Open (or create) a durable store at path and return it as a TemporalCore whose every change is in its journal before the call returns.
    
    path names the snapshot file; the journal is path + '-journal' and the lock file path + '-lock', beside it. sync is 'full' (fsync each change), 'normal' (fsync at checkpoints, flush and close; a crash of the process loses nothing) or 'off'. A change that finds the journal at least auto_checkpoint_bytes long writes a checkpoint first (0: never). A journal damaged before its last record is refused unless keep_valid_prefix is true. A torn last record is dropped with a RecoveryWarning and counted in dropped_journal_bytes. An erasure that a crash interrupted (its record is in the journal) is completed before open returns: no file keeps the erased versions; temporary files a killed writer left are removed.
    
    readonly=True opens the store for reading only, beside its writer (in any process) or without one, also on a read-only disk: it writes no file and takes no lock. It holds the snapshot and every whole journal record as of the open; refresh() catches up with the writer; changes raise.
    """
def search_languages() -> list[str]:
    """
    The Snowball stemmer names tokenize accepts.
    """
def security_decay() -> DecayConfig:
    """
    Decay preset for security: a half-life of one day.
    """
def tokenize(text: str, *, language: str | None = 'english') -> list[str]:
    """
    The search terms of text, in order: text folded (Unicode NFKC, case folded, default-ignorable characters removed, and diacritics removed from Latin, Greek and Cyrillic letters (Coptic and Armenian too), as vowel points from Arabic and Hebrew ones; marks of other scripts, such as Japanese voicing marks and Thai or Devanagari vowel signs, are kept), split into words (runs of letters and digits, an apostrophe between two of them kept), then, with a language, stop words dropped (English only) and every word replaced by its Snowball stem. Scripts written without spaces are split further: a run of Han, Hiragana or Hangul gives each overlapping pair of its characters (a lone character itself), so "北京" is found inside "我住在北京" and "서울" inside "서울에"; a run of Thai, Lao, Khmer or Myanmar gives the words ICU's dictionaries find in it; a Katakana run is one word.
    """
__version__: str = '0.3.0'
