"""A plain-Python model of the store's semantics, written for clarity rather than speed.

The model keeps its records as tuples of plain values and answers every query by scanning them,
so each rule of the store appears once, in the most direct form. The stateful test drives the
module and this model with the same operations and compares their answers.
"""

from collections import deque
from dataclasses import dataclass, field, replace

MAIN = "main"

# Allen relations by value, in the module's numbering.
(PRECEDES, MEETS, OVERLAPS, FINISHED_BY, CONTAINS, STARTS, EQUALS, STARTED_BY, DURING, FINISHES,
 OVERLAPPED_BY, MET_BY, PRECEDED_BY) = range(13)


@dataclass(frozen=True)
class Record:
    id: str
    valid_from: object  # any totally ordered time value (the tests use datetimes)
    valid_to: object
    recorded_at: object
    type: str = ""
    data: tuple = ()  # sorted (key, value) pairs
    links: tuple = ()
    branch: str = MAIN
    confidence: float = 1.0
    retracted: bool = False  # a retraction: no type, data or links; the id no longer holds


def record_of(event):
    """The model's record of a TemporalEvent the module returned."""
    return Record(event.id, event.valid_from, event.valid_to, event.recorded_at, event.type,
                  tuple(event.data.items()), tuple(event.causal_links), event.branch_id,
                  event.confidence, event.retracted)


def records_of(events):
    return [record_of(event) for event in events]


def in_scope(record, prefix):
    """Whether record's id lies in the scope of prefix (None: every id)."""
    return prefix is None or record.id.startswith(prefix)


def classify(a1, a2, b1, b2):
    """How [a1, a2] stands to [b1, b2]; raw values, points and inverted intervals included."""
    if a2 < b1:
        return PRECEDES
    if a2 == b1 and not (a1 == a2 == b2):
        return MEETS
    if a2 > b1:
        if b2 < a1:
            return PRECEDED_BY
        if b2 == a1 and a1 != a2:
            return MET_BY
    if a1 == b1:
        return EQUALS if a2 == b2 else STARTS if a2 < b2 else STARTED_BY
    if a2 == b2:
        return FINISHES if a1 > b1 else FINISHED_BY
    if a1 < b1:
        return CONTAINS if a2 > b2 else OVERLAPS
    return DURING if a2 < b2 else OVERLAPPED_BY


@dataclass
class Model:
    records: list = field(default_factory=list)  # in order of addition
    refuted: set = field(default_factory=set)
    known_branches: set = field(default_factory=lambda: {MAIN})
    erasures: int = 0  # erase calls that removed versions

    # --- adding and the lifecycle ---

    def add_event(self, record):
        self.records.append(record)
        self.known_branches.add(record.branch)

    def add_projection(self, record):
        if record.branch != MAIN:
            self.add_event(record)

    def promote_branch(self, branch, promotion_times):
        """promotion_times: the core's time for each copy, in record order."""
        if branch == MAIN or branch not in self.known_branches:
            return
        copied = [r for r in self.records if r.branch == branch]
        for record, time in zip(copied, promotion_times, strict=True):
            self.add_event(replace(record, branch=MAIN, recorded_at=time, confidence=1.0))
        self.refuted.discard(branch)

    def refute_branch(self, branch):
        if branch != MAIN:
            self.known_branches.add(branch)
            self.refuted.add(branch)

    def prune_branch(self, branch):
        if branch == MAIN or branch not in self.known_branches:
            return
        self.records = [r for r in self.records if r.branch != branch]
        self.refuted.discard(branch)

    def is_refuted(self, branch):
        return branch in self.refuted

    def get_projections(self, branch=None):
        if branch is not None and branch not in self.known_branches:
            return []
        return [r for r in self.records
                if r.branch != MAIN and self._passes_branch(r, branch)]

    # --- the filters and lookups ---

    def _passes_branch(self, record, branch):
        return record.branch == branch if branch is not None else record.branch not in self.refuted

    def _visible(self, record, as_of, branch):
        return (as_of is None or record.recorded_at <= as_of) and self._passes_branch(record,
                                                                                     branch)

    def _versions(self, id):
        """Records of id, latest recorded_at first, equal recorded_at in order of addition."""
        mine = [r for r in self.records if r.id == id]
        return sorted(mine, key=lambda r: r.recorded_at, reverse=True)  # sorted() is stable

    def _latest(self, id, as_of, branch):
        """The latest visible version of id, a retraction included."""
        if branch is not None and branch not in self.known_branches:
            return None
        return next((r for r in self._versions(id) if self._visible(r, as_of, branch)), None)

    def get(self, id, as_of=None, branch=None):
        """The latest visible version of id; nothing when that version is a retraction."""
        latest = self._latest(id, as_of, branch)
        return None if latest is None or latest.retracted else latest

    def query_range(self, start, end, as_of=None, branch=None, latest_only=False, prefix=None):
        """A retraction is never shown; latest_only keeps each id's current version alone."""
        if branch is not None and branch not in self.known_branches:
            return []
        found = [r for r in self.records if r.valid_from <= end and r.valid_to >= start
                 and in_scope(r, prefix) and not r.retracted and self._visible(r, as_of, branch)
                 and (not latest_only or r is self.get(r.id, as_of, branch))]
        return sorted(found, key=lambda r: r.valid_from)

    # --- retraction, erasure and id scopes ---

    def history(self, id, branch=None):
        """Every version of id, retractions included, ascending recorded_at, ties in order of
        addition."""
        mine = [r for r in self.records if r.id == id and (branch is None or r.branch == branch)]
        return sorted(mine, key=lambda r: r.recorded_at)

    def get_all_events(self, prefix=None):
        return [r for r in self.records if in_scope(r, prefix)]

    def retractable(self, id, branch):
        """What retract(id, branch) ends: the latest version of id on branch, or on main when
        branch holds none; nothing when that is a retraction or there is no such version."""
        latest = self._latest(id, None, branch)
        if latest is None and branch != MAIN:
            latest = self._latest(id, None, MAIN)
        return None if latest is None or latest.retracted else latest

    def retract(self, id, branch, stamp):
        """stamp: the transaction time the core gave the retraction."""
        if self.retractable(id, branch) is None:
            raise KeyError(id)
        retraction = Record(id, stamp, stamp, stamp, branch=branch, retracted=True)
        self.add_event(retraction)
        return retraction

    def erase(self, ids=(), prefix=None):
        """Remove every version of the ids named or in scope, on every branch; how many went."""
        doomed = set(ids) | {r.id for r in self.records if prefix is not None
                             and in_scope(r, prefix)}
        kept = [r for r in self.records if r.id not in doomed]
        erased, self.records = len(self.records) - len(kept), kept
        self.erasures += erased > 0
        return erased

    def ids(self, prefix=None, as_of=None, branch=None, latest_only=True, limit=None, offset=0):
        """Ids in id order that have a shown version (latest_only: whose latest visible version
        is not a retraction), then the page."""
        names = sorted({r.id for r in self.records if in_scope(r, prefix)})
        if latest_only:
            shown = [n for n in names if self.get(n, as_of, branch) is not None]
        else:
            shown = [n for n in names if any(r.id == n and not r.retracted
                                             and self._visible(r, as_of, branch)
                                             for r in self.records)]
        return shown[offset:None if limit is None else offset + limit]

    def search(self, word=None, as_of=None, branch=None, latest_only=True, prefix=None,
               where=None):
        """The hits of a search for one word (None: attribute search), newest recorded_at first,
        ties in order of addition. The word matches a version's type or a data value equal to
        it; where holds keys and the exact values they must hold. Search reads "main" unless
        given a branch."""
        branch = MAIN if branch is None else branch

        def passes(r):
            values = dict(r.data)
            return (in_scope(r, prefix)
                    and all(values.get(key) == value for key, value in (where or {}).items())
                    and (word is None or word == r.type or word in values.values()))

        if latest_only:
            admitted = [r for r in self.records if r is self.get(r.id, as_of, branch)]
        else:
            admitted = [r for r in self.records
                        if not r.retracted and self._visible(r, as_of, branch)]
        return sorted(filter(passes, admitted), key=lambda r: r.recorded_at, reverse=True)

    # --- the causal graph ---

    def _stored_ids(self):
        return {r.id for r in self.records}

    def causes_of(self, id):
        """Distinct stored ids named by any record of id, in order of first appearance."""
        stored, causes = self._stored_ids(), []
        for record in self.records:
            if record.id == id:
                for link in record.links:
                    if link in stored and link not in causes:
                        causes.append(link)
        return causes

    def effects_of(self, id):
        stored, effects = self._stored_ids(), []
        if id not in stored:
            return []
        for record in self.records:
            if id in record.links and record.id not in effects:
                effects.append(record.id)
        return effects

    def _node_visible(self, id, as_of, branch):
        """A node counts while its latest visible version is believed (not a retraction)."""
        return self.get(id, as_of, branch) is not None

    def _recorded_by(self, id, as_of):
        """The latest version of id recorded by as_of on any branch, refuted ones included."""
        return next((r for r in self._versions(id) if as_of is None or r.recorded_at <= as_of),
                    None)

    def _walk_start_ok(self, id, as_of, branch):
        if branch is not None and branch not in self.known_branches:
            return False
        start = self._recorded_by(id, as_of)
        return start is not None and not start.retracted

    def get_causes(self, id, as_of=None, branch=None):
        if not self._walk_start_ok(id, as_of, branch):
            return []
        return [c for c in self.causes_of(id) if self._node_visible(c, as_of, branch)]

    def get_effects(self, id, as_of=None, branch=None):
        if not self._walk_start_ok(id, as_of, branch):
            return []
        return [e for e in self.effects_of(id) if self._node_visible(e, as_of, branch)]

    def _walk(self, id, neighbours, as_of, branch):
        if not self._walk_start_ok(id, as_of, branch):
            return []
        visited, queue, found = {id}, deque([id]), []
        while queue:
            for next_id in neighbours(queue.popleft()):
                if next_id not in visited and self._node_visible(next_id, as_of, branch):
                    visited.add(next_id)
                    found.append(next_id)
                    queue.append(next_id)
        return found

    def get_ancestors(self, id, as_of=None, branch=None):
        return self._walk(id, self.causes_of, as_of, branch)

    def get_descendants(self, id, as_of=None, branch=None):
        return self._walk(id, self.effects_of, as_of, branch)

    def has_cycle(self):
        """A cycle exists when some stored id reaches itself through causes."""
        for start in self._stored_ids():
            seen, queue = set(), deque(self.causes_of(start))
            while queue:
                node = queue.popleft()
                if node == start:
                    return True
                if node not in seen:
                    seen.add(node)
                    queue.extend(self.causes_of(node))
        return False

    # --- Allen search, counterfactuals and explanations ---

    def find_related(self, id, relation, as_of=None, branch=None):
        source = self._recorded_by(id, as_of)
        if (source is None or source.retracted
                or (branch is not None and branch not in self.known_branches)):
            return []
        s1, s2 = source.valid_from, source.valid_to
        found = []
        for record in sorted(self.records, key=lambda r: r.valid_from):
            if relation in (PRECEDES, MEETS):
                in_family = record.valid_from >= s2
            elif relation in (MET_BY, PRECEDED_BY):
                in_family = record.valid_from <= s1
            else:
                in_family = record.valid_from <= s2 and record.valid_to >= s1
            # A retraction relates to nothing, and a retracted id is no longer believed.
            believed = not record.retracted and self.get(record.id, as_of, branch) is not None
            if (in_family and record.id != id and self._visible(record, as_of, branch)
                    and believed
                    and classify(s1, s2, record.valid_from, record.valid_to) == relation):
                found.append(record)
        return found

    def why_not(self, id):
        """(branch, predicted record, would-have-been causes) per refuted record of id."""
        causes, visited, queue = [], {id}, deque([id])
        while queue:
            for cause in self.causes_of(queue.popleft()):
                if cause not in visited:
                    visited.add(cause)
                    causes.append(self._versions(cause)[0])
                    queue.append(cause)
        return [(r.branch, r, causes) for r in self.records
                if r.id == id and r.branch in self.refuted]

    def explain(self, id, as_of=None, require_completed_before=True, branch=None):
        causes = [self.get(a, as_of, branch) for a in self.get_ancestors(id, as_of, branch)]
        causes.sort(key=lambda r: r.valid_from)
        target = self.get(id, as_of, branch)
        if require_completed_before and target is not None:
            causes = [c for c in causes if c.valid_to <= target.valid_from]
        return causes, require_completed_before

    def explain_with(self, target_id, mutation, as_of=None, require_completed_before=True,
                     branch=None):
        fork = Model(list(self.records), set(self.refuted), set(self.known_branches))
        fork.add_event(mutation)
        return fork.explain(target_id, as_of, require_completed_before, branch)
