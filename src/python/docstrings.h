/*
 * Holds the help text of the Python module as one C string per class, method, property or
 * constructor. Binding functions such as bind_search and bind_tools pass these constants as the
 * doc argument of a pybind11 definition, which makes them the __doc__ that Python shows. The text
 * is also the contract callers read, so a change of behaviour in a bound method has to be made
 * here too. Adjacent literals are joined with nothing between them, so each piece carries its own
 * trailing space or \n. Being inline, the constants can be included by several binding sources and
 * still have one definition.
 */
#pragma once
// The docstrings of the Python faces, kept in one place so the binding code stays readable.
// help(taverin.X) shows them; the stubs in python/taverin carry them into IDEs.

namespace taverin::python::doc {

// TemporalEvent, TimeWindow.
inline constexpr const char* kTemporalEvent =
    "One version of one event: what held in the world (valid_from to valid_to), when the store "
    "learned it (recorded_at), and on which branch.\n\n"
    "A plain value: every field is a read/write property, == compares every field, and copy, "
    "deepcopy and pickle keep every field exactly. Adding a second event with the same id to a "
    "TemporalCore records a newer version; nothing is overwritten.";
// The Args follow the field order that add_events expects in plain tuples (id, valid_from,
// valid_to, recorded_at, type, data, causal_links, branch_id, confidence). Those tuples are
// positional, so a field listed elsewhere than at its real place would mislead anyone who writes
// rows by hand from this help.
inline constexpr const char* kTemporalEventInit =
    "Create an event; every field may be given by keyword and defaults as shown.\n\n"
    "Args:\n"
    "    id: identity of the event; several versions share one id.\n"
    "    valid_from, valid_to: the valid interval (aware datetimes, closed at both ends).\n"
    "    recorded_at: transaction time, when this version was learned (aware datetime).\n"
    "    type: free-form kind of event.\n"
    "    data: free-form str -> str attributes, kept in key order.\n"
    "    causal_links: ids of the events that caused this one, in order, duplicates kept.\n"
    "    branch_id: \"main\" for ground truth, any other name for a projection branch.\n"
    "    confidence: belief in this version.\n\n"
    "Raises:\n"
    "    ValueError: a naive datetime, or bytes that are not valid UTF-8.";
inline constexpr const char* kEventId = "Identity of the event (str); versions share it.";
inline constexpr const char* kEventValidFrom =
    "Start of the valid interval: when the event began to hold (aware datetime, UTC on read).";
inline constexpr const char* kEventValidTo =
    "End of the valid interval, included in range queries (aware datetime, UTC on read).";
inline constexpr const char* kEventRecordedAt =
    "Transaction time: when the store learned this version (aware datetime, UTC on read).";
inline constexpr const char* kEventType = "Free-form kind of event (str).";
// The wording about a new dict matters: event.data["k"] = "v" changes a temporary copy and the
// event keeps its old attributes. The change sticks only when a whole mapping is assigned, as in
// event.data = {**event.data, "k": "v"}.
inline constexpr const char* kEventData =
    "Free-form attributes, a new dict of str to str in key order on every read; assign a whole "
    "mapping to change them.";
// As with data, append on the list that was read is lost; assign a new sequence instead. Order and
// duplicates are part of the value, so ["a", "b", "a"] keeps all three entries.
inline constexpr const char* kEventCausalLinks =
    "Ids of the events that caused this one, a new list on every read; assign a whole sequence to "
    "change them.";
inline constexpr const char* kEventBranchId =
    "The branch of this version: \"main\" is ground truth, any other name a projection.";
inline constexpr const char* kEventConfidence = "Belief in this version (float).";
// A retraction is stored as a version of its id, so it takes part in choosing the latest one and
// that is how it hides the versions before it. Code that walks history or get_all_events meets
// retractions and has to test this flag.
inline constexpr const char* kEventRetracted =
    "True for a retraction: the version that says its id no longer holds (see "
    "TemporalCore.retract). A retraction has no type, data or causal links.";
// Since both ends are included, a window from 10:00 to 11:00 overlaps an event that begins at
// exactly 11:00. Windows laid end to end with a shared bound therefore both return an event that
// touches the bound.
inline constexpr const char* kTimeWindow =
    "A window of time closed at both ends: start and end are both included. Nothing checks that "
    "start is not after end. == compares both ends; copy and pickle keep them exactly.";
// The default window is the single instant 1970-01-01T00:00:00 UTC, not an unbounded one. Passed
// as a filter it keeps just the versions whose valid interval contains that instant; to leave time
// open, pass no window where the method allows None.
inline constexpr const char* kTimeWindowInit = "A window with both ends at the epoch.";
inline constexpr const char* kTimeWindowInitBounds =
    "A window from start to end, both included (aware datetimes).";
inline constexpr const char* kWindowStart = "First instant of the window (aware datetime).";
inline constexpr const char* kWindowEnd = "Last instant of the window, included (aware datetime).";

// Explanations.
inline constexpr const char* kAllenRelation =
    "Allen's thirteen relations between two intervals, from Precedes (a ends before b starts) to "
    "PrecededBy (b ends before a starts).";
inline constexpr const char* kExplanation =
    "Why an event happened: its causes in ascending valid_from, as TemporalEngine.explain and "
    "explain_with return it. Read-only; == compares both fields.";
inline constexpr const char* kExplanationCauses =
    "The visible causal ancestors of the target, earliest valid_from first (a new list of views "
    "into this explanation on every read).";
// With True, a cause valid from 08:00 to 09:00 is kept for a target that begins at 10:00, while
// one valid from 08:00 to 11:00 is dropped because it was still going on. The flag is kept with
// the result so that an empty list of causes can be read correctly.
inline constexpr const char* kExplanationCompleted =
    "The require_completed_before the explanation was asked with: True when only causes that had "
    "ended by the time the target began were kept.";
inline constexpr const char* kCounterfactual =
    "Why a predicted event did not happen: one refuted prediction of it, as "
    "TemporalCore.why_not returns it. Read-only; == compares every field.";
// The name stays usable after refutation: passing it as branch to a query still reads the versions
// that default queries hide.
inline constexpr const char* kCounterfactualBranch = "The refuted branch that held the prediction.";
inline constexpr const char* kCounterfactualEvent = "The predicted version of the event.";
inline constexpr const char* kCounterfactualCauses =
    "The causes the prediction would have had: the latest version of each ancestor.";

// TemporalCore.
inline constexpr const char* kTemporalCore =
    "The bitemporal event store: every version of every event, append-only.\n\n"
    "Each version has a valid interval (when it held) and a transaction time recorded_at (when "
    "it was learned). Queries take as_of (see only what was recorded by then) and branch (only "
    "that branch, refuted or not; default: every branch that is not refuted). Unknown ids and "
    "branches give None or empty results, never errors.";
inline constexpr const char* kCoreInit = "An empty store.";
// Unit length leaves the direction and drops the magnitude: [3, 4] is kept as about [0.6, 0.8],
// the same as [6, 8] would be. Cosine similarity needs no more than that, and it is why a zero
// vector, which has no direction, is refused. The first vector has a lasting effect, as a store
// that began with 384 floats refuses one of 768 afterwards.
inline constexpr const char* kAddEvent =
    "Record the event as a further version of its id (copied in; recorded_at kept as given).\n\n"
    "vector: this version's embedding, for search(vector=...): any buffer of floats (a NumPy "
    "array, array.array, memoryview) or a sequence of numbers, kept as float32 of unit length. "
    "The store's first vector fixes the dimension of every later one.\n\n"
    "Raises:\n"
    "    ValueError: a vector of another dimension than the store's, one holding NaN or "
    "infinity, or a zero vector (cosine cannot rank it); nothing is added then.";
// The event is dropped without an error when its branch_id is "main", so a caller who forgets to
// set the branch sees no exception and no new version. Use add_event when ground truth is meant.
inline constexpr const char* kAddProjection =
    "Record the event as add_event does, unless it is on \"main\": then nothing happens.";
// latest_only picks the latest version first and tests the window second. Say an event was
// recorded for Monday and later corrected to Friday: a query for Monday returns the old version
// with latest_only=False and nothing with True. Testing the window first would bring the
// superseded Monday version back as if it were current.
inline constexpr const char* kQueryRange =
    "The versions whose valid interval overlaps window (closed at both ends), ascending "
    "valid_from.\n\n"
    "Args:\n"
    "    window: the TimeWindow to overlap.\n"
    "    as_of: only versions recorded at or before it; None: no limit.\n"
    "    branch: only this branch's versions, refuted or not; None: every unrefuted branch.\n"
    "    latest_only: False gives every visible version; True gives only the latest visible "
    "version of each id (as get returns it), and only when that version overlaps the window: "
    "a correction that moved an event out of the window removes it.\n"
    "    prefix: only the ids that start with it (a scope such as \"user-42/\"); the read costs "
    "what the scope holds, not the whole store. None: every id; an empty prefix is a "
    "ValueError.\n\n"
    "Retractions are never returned; with latest_only a retracted id shows nothing.\n\n"
    "Returns:\n"
    "    A new list of TemporalEvent copies.";
// The stamp comes from the transaction clock, so it is later than every recorded_at stored and the
// retraction becomes the latest version at once. For a version recorded at 10:00 and retracted at
// 12:00, as_of 11:00 still shows the version and a read without as_of shows nothing. Retracting
// the same id twice raises KeyError the second time, so a caller that may repeat itself has to
// expect that.
inline constexpr const char* kRetract =
    "Record, stamped by the transaction clock, that id no longer holds on branch_id from now "
    "on, and return the retraction recorded.\n\n"
    "Afterwards every current read (get, query_range with latest_only, search, ids, the tools) "
    "shows nothing for id; as_of any earlier time shows what was believed then; history(id) "
    "lists the retraction (retracted=True) after the versions it ends. A later add_event or "
    "record of id brings it back. A retraction on a projection branch retracts on main when "
    "the branch is promoted. The retraction's valid_from, valid_to and recorded_at are the "
    "stamp; it has no type, data or causal links.\n\n"
    "Raises:\n"
    "    KeyError: id has no current version to retract: it was never stored (a typo), or its "
    "latest version on branch_id (on a projection branch without one, its latest on main) is "
    "a retraction already. Nothing is recorded then.";
// The count is of versions, not ids: erasing one id with three versions and one unknown id returns
// 3. The empty prefix is refused because every string starts with it, which would turn a blank
// variable into the loss of the whole store. Surviving causal links may go on naming an erased id,
// so code that follows links must accept ids that resolve to nothing.
inline constexpr const char* kErase =
    "Remove every version of the ids, and of every id starting with prefix, on every branch, "
    "and return how many versions went.\n\n"
    "Unlike retract, which keeps history, erase forgets: the versions leave the records and "
    "every index (text, vectors, causal adjacency, version lists, name tables), and no read as "
    "of any time finds them again. On a durable store the erasure is journaled without the "
    "erased content and then purged from every file of the store before the call returns; "
    "read-only readers lose it at their next refresh. A causal link of a surviving version that "
    "names an erased id stays as it was. Ids the store does not hold are passed over (they "
    "count 0).\n\n"
    "Args:\n"
    "    ids: an id (str) or an iterable of ids.\n"
    "    prefix: erase every id that starts with it.\n\n"
    "Raises:\n"
    "    ValueError: neither ids nor prefix given, or an empty prefix (which would erase "
    "everything); nothing is erased then.";
// Byte order is not alphabetical order: "Z" (0x5A) comes before "a" (0x61), and "é" (0xC3 0xA9)
// after both. Paging counts positions in the listing as it stands at each call, so an id added in
// front of the offset between two calls moves the rest along by one and the next page repeats an
// id.
inline constexpr const char* kIds =
    "The ids a read shows, in id order (the byte order of their UTF-8), as a new list of str.\n\n"
    "Args:\n"
    "    prefix: only the ids that start with it; the listing costs what the scope holds. None: "
    "every id; an empty prefix is a ValueError.\n"
    "    as_of: only versions recorded at or before it; None: no limit.\n"
    "    branch: only this branch's versions, refuted or not; None: every unrefuted branch.\n"
    "    latest_only: True lists an id when its latest visible version is not a retraction (as "
    "get finds it); False lists every id with a visible version, retracted ones too.\n"
    "    limit: at most this many ids; None: all.\n"
    "    offset: ids to skip first, for paging.";
// This counts calls, not versions: one erase that removes 40 versions adds 1, and one that matches
// nothing adds 0. A copier compares the number with the one it saved, and any difference means its
// copy may hold versions that are gone here. Reading only newer versions by recorded_at would not
// reveal that.
inline constexpr const char* kErasureCount =
    "How many erase calls removed versions from this store over its life (an erasure that found "
    "nothing does not count). Lets a reader that copies the store elsewhere learn that it must "
    "drop what went.";
// The tie rule differs from taking the last entry of history. If A and then B are added with the
// same recorded_at, history gives [A, B] and get returns A. A correction therefore needs a later
// recorded_at to take effect, which record ensures by stamping it from the clock.
inline constexpr const char* kGet =
    "The latest version of id recorded by as_of on the visible branches, or None.\n\n"
    "Among versions with equal recorded_at the one added first wins. None for an unknown id or "
    "branch.";
// The last entry is not always the current version: it may lie on a refuted branch, be a
// retraction, or lose to an earlier one with the same recorded_at. Use get for the current version
// and this list for audit.
inline constexpr const char* kHistory =
    "Every version of id in transaction order: ascending recorded_at, ties in order of addition.\n"
    "\n"
    "Versions on refuted branches are included; each version's branch_id tells where it lives "
    "(see is_refuted). With branch, only that branch's versions. Empty for an unknown id or "
    "branch.";
// Calling this is a matter of timing, not of correctness: it moves the cost of the rebuild to a
// moment the caller chooses instead of the next causal query.
inline constexpr const char* kBuildCausalGraph =
    "Rebuild the causal adjacency from every version's causal_links now (queries also rebuild it "
    "when it is out of date).";
// Links of all branches are taken together. If A names B as its cause on main and B names A on a
// projection branch, the answer is True although neither branch holds a cycle by itself.
inline constexpr const char* kHasCycle =
    "True when the causal links of all versions, on every branch, form a cycle.";
// For a chain in which C is caused by B and B by A, asking for C gives B, then A. If B was
// recorded after as_of, the result is empty even when A is visible, because the walk does not pass
// through an event the reader could not have known. An ancestor reached by two paths is listed
// once.
inline constexpr const char* kGetAncestors =
    "Ids of the transitive causes of id, nearest first, each once; only causes visible under "
    "as_of and branch count, and an invisible one blocks the walk.";
// The same walk in the other direction, with the same blocking rule: an effect that can be reached
// only through an invisible event is left out.
inline constexpr const char* kGetDescendants =
    "Ids of the transitive effects of id, nearest first, each once; only effects visible under "
    "as_of and branch count, and an invisible one blocks the walk.";
inline constexpr const char* kGetCauses =
    "Ids of the direct causes of id visible under as_of and branch.";
inline constexpr const char* kGetEffects =
    "Ids of the events visible under as_of and branch that name id as a direct cause.";
inline constexpr const char* kGetAllenRelation =
    "The AllenRelation of a's valid interval to b's (reads only the two events).";
inline constexpr const char* kHolds = "True when relation holds from a's interval to b's.";
// The result is per version, so an id with two matching versions appears twice. Callers that want
// distinct ids have to remove the repeats themselves.
inline constexpr const char* kFindRelated =
    "Ids of the visible versions standing in relation to id's latest version, ascending "
    "valid_from; every matching version counts on its own, id itself never does.";
// With None, refuted branches are left out; naming a refuted branch still returns its versions.
// This is the same rule that the branch argument of the queries follows.
inline constexpr const char* kGetProjections =
    "Projection versions in order of addition: of branch (refuted or not), or with None of every "
    "unrefuted projection branch. \"main\" gives an empty list.";
// The microsecond between copies carries meaning. Three versions of one id are stamped t, t + 1 µs
// and t + 2 µs, so the last one added becomes current on main. With one shared stamp the tie rule
// of get would choose the first copy, which is the oldest belief.
inline constexpr const char* kPromoteBranch =
    "Make branch ground truth: copy each of its versions to \"main\" with confidence 1.0 and new "
    "transaction times (in order of addition, one microsecond apart) and lift any refutation. "
    "\"main\" and unknown names change nothing.";
// Refuting only hides and can be undone, since promote_branch lifts it. Choose this over
// prune_branch when why_not should still be able to tell what the branch predicted.
inline constexpr const char* kRefuteBranch =
    "Hide branch from default queries; its versions stay for audit, for why_not and for queries "
    "naming the branch. \"main\" cannot be refuted.";
// Unlike a refutation this cannot be taken back. It also has a cost for search: pruning renumbers
// the vectors, so the approximate index no longer applies until build_vector_index runs again, and
// the text index is rebuilt.
inline constexpr const char* kPruneBranch =
    "Destroy every version on branch and lift any refutation. \"main\" cannot be pruned.";
inline constexpr const char* kIsRefuted = "True when branch is currently refuted.";
// The clock is strictly increasing even when the system clock is not: two readings within the same
// microsecond still differ. Storing an event whose recorded_at lies in the future pushes later
// readings past that time, so stamps given by record and retract then run ahead of wall time too.
inline constexpr const char* kNow =
    "Read the transaction clock: an aware UTC datetime in whole microseconds, strictly later than "
    "every earlier reading and every recorded_at stored.";
// This is the one to use for audit and copying, as it applies no visibility rule. A caller after
// current facts wants query_range with latest_only, or get for a single id.
inline constexpr const char* kGetAllEvents =
    "Every version on every branch, refuted ones and retractions included, in order of "
    "addition.\n\n"
    "prefix: only the versions of the ids that start with it (costing what the scope holds); "
    "an empty prefix is a ValueError.";
inline constexpr const char* kGetRefutedBranches = "Names of the refuted branches.";
// Two rules are easy to miss. Giving window, as_of or latest_only switches branch=None from every
// branch to the unrefuted ones, while since alone does not, so an incremental export keeps refuted
// rows. With ticks, the microsecond columns round toward zero: a time of -15 ticks (-1.5 µs) shows
// as -1 µs, and only the int64 columns hold it exactly. since is exclusive, so a row added later
// with the same recorded_at as the last one exported would be skipped.
inline constexpr const char* kToArrow =
    "The store's versions as a pyarrow.Table, one row per version, built from native columns.\n\n"
    "Columns: id, type, branch_id (dictionary-encoded strings), valid_from, valid_to, recorded_at "
    "(timestamps in UTC), data (map<string, string>), causal_links (list<string>), confidence "
    "(float64). Times are timestamp[ns] when every one lies in the years 1677 to 2262 (exact to "
    "the store's 100 ns tick), otherwise timestamp[us] as datetimes show them. Rows are in order "
    "of addition; with a window, in ascending valid_from as query_range returns them.\n\n"
    "A retraction (see retract) is a version like any other, with an empty type, no data and no "
    "links: when the rows hold one, a last column retracted (bool) is true for it and false for "
    "the others. An export whose rows hold none has no such column, and add_events reads a "
    "table without it as holding none. A window or latest_only export never holds a "
    "retraction, as query_range never returns one.\n\n"
    "An exporter that keeps the greatest recorded_at it wrote passes it as since on the next call "
    "and reads only the versions recorded after it, promotion copies included (a promotion "
    "records its copies later than every version before it). Versions added with a recorded_at "
    "of their own can share one, so such an exporter also keeps how many versions it wrote at "
    "that time and reads from just before it (taverin-export does).\n\n"
    "Args:\n"
    "    window: only versions whose valid interval overlaps it; None: every version.\n"
    "    as_of: only versions recorded at or before it; None: no limit.\n"
    "    branch: only this branch's versions; None: every version when none of window, as_of and "
    "latest_only is given (refuted branches included, as get_all_events), otherwise every "
    "unrefuted branch (as query_range).\n"
    "    since: only versions recorded after it (exclusive); None: no limit.\n"
    "    ticks: times as timestamp[us] (truncated toward zero), followed by the exact times in "
    "int64 columns valid_from_ticks, valid_to_ticks, recorded_at_ticks (100 ns ticks since "
    "the epoch).\n"
    "    vectors: a column vector (list<float>) after the others but retracted: each version's "
    "vector as the store keeps it (scaled to unit length), null for a version without one. "
    "add_events gives the versions of such a table their vectors back.\n"
    "    prefix: only the versions of the ids that start with it (a scope); the export costs "
    "what the scope holds, not the whole store. None: every id.\n"
    "    latest_only: only each id's latest visible version under as_of and branch (what get "
    "returns), none for a retracted id; with a window, only when it overlaps the window.\n\n"
    "Raises:\n"
    "    ValueError: an empty prefix, which would scope nothing.\n"
    "    ImportError: pyarrow is not installed (pip install taverin[arrow]).";
// The call it stands for has no ticks argument, so a frame has no exact tick columns; take
// to_arrow(ticks=True) when a time may fall outside the nanosecond range and must keep its last
// digit.
inline constexpr const char* kToPandas =
    "The rows of to_arrow(window, as_of, branch, since, vectors=vectors, prefix=prefix, "
    "latest_only=latest_only) as a pandas.DataFrame; with vectors, the column vector holds a "
    "NumPy float32 array or None.\n\n"
    "Raises:\n"
    "    ValueError: an empty prefix.\n"
    "    ImportError: pyarrow or pandas is not installed (pip install taverin[arrow]).";
// The rows of to_arrow carry a branch name but not whether it is refuted, so an exporter needs
// this table beside them to hide what the store hides. A pruned branch shows up with versions 0
// instead of vanishing, which tells a reader to drop the rows it copied earlier.
inline constexpr const char* kBranchStates =
    "Every branch name the store knows as a pyarrow.Table: branch_id (string), versions (int64: "
    "how many versions it holds now) and refuted (bool), main first.\n\n"
    "A pruned branch keeps its name with no versions; a reader of exported versions hides the "
    "refuted branches' rows, as queries do. The store keeps no time of a refutation or a prune.\n\n"
    "Raises:\n"
    "    ImportError: pyarrow is not installed (pip install taverin[arrow]).";
// How much is stored after a failure depends on the input. If row 2 of five plain tuples is bad,
// rows 0 and 1 stay and a retry must start at row 2, or those two are recorded again as further
// versions. With vectors, or from a table, the same failure stores nothing and the whole call can
// be repeated. Vectors are checked first for this reason: a bad last row must not leave events
// without their embeddings.
inline constexpr const char* kAddEvents =
    "Add many versions at once, in order, as a loop of add_event would.\n\n"
    "events: an iterable of TemporalEvent objects or of plain tuples (or lists) holding the "
    "event's fields in order (id, valid_from, valid_to, recorded_at, type, data, causal_links, "
    "branch_id, confidence), trailing fields optional with TemporalEvent's defaults; or a "
    "pyarrow.Table (or RecordBatch) with the columns of to_arrow, or a pandas.DataFrame with "
    "the columns of to_pandas, added in row order, so an exported table or frame imports back "
    "into equal records.\n\n"
    "For a table only id is required; a missing column gives every row the TemporalEvent default. "
    "Times must "
    "be timestamps with a time zone; nanoseconds finer than the store's 100 ns tick are "
    "truncated. A column vector (lists of floats, as to_arrow(vectors=True) writes it) gives "
    "each row's version its vector, a null row none; every vector is checked before any event "
    "is added.\n\n"
    "vectors: one embedding per event, row i for event i: a two-dimensional buffer of floats "
    "(a NumPy array of shape (len(events), dimension)) or a sequence of vectors, each kept as "
    "add_event(event, vector) keeps one. Every row is checked before any event is added.\n\n"
    "Raises:\n"
    "    TypeError: a row that is not an event or a tuple of its fields, or a field of the wrong "
    "type (named with the row's position); the rows before it are stored, none after (with "
    "vectors, none at all).\n"
    "    ValueError: a row's field whose value cannot be stored (a naive datetime, text with a "
    "lone surrogate), named with the row's position and the field, the rows before it stored; "
    "or a table column that is missing or of the wrong type, a null (in data or causal_links "
    "too, named with its row) or a string that is not valid UTF-8; nothing is added then; and "
    "for vectors, a row count other than the number of events, a dimension other than the "
    "store's, NaN, infinity or a zero row.\n"
    "    KeyboardInterrupt: Ctrl-C while rows are read stops the call as a bad row would: the "
    "rows before it are stored, none after (with vectors or from a table, none at all).";

// Vector search.
inline constexpr const char* kConfigureVectorSearch =
    "Set how this store ranks by vector and return the settings as a dict.\n\n"
    "approximate_from: the number of vectors from which a broad search walks the approximate "
    "index, once build_vector_index built one (250000 unless set). vector_weight: the weight of the vector ranking when fused with "
    "a text ranking (1.0 unless set). None keeps a setting. Settings live with the store in "
    "memory (a clone copies them) and are not saved.";

// TemporalEngine.
inline constexpr const char* kTemporalEngine =
    "Answers why an event happened, what happened during a window, and what an explanation would "
    "look like with a hypothetical event. Reads its TemporalCore live and keeps it alive.";
inline constexpr const char* kEngineInit = "An engine over core, which it keeps alive.";
// The result is sorted by valid_from, while get_ancestors gives the nearest cause first, so the
// two can list the same ids in different orders. An unknown id and an event without causes both
// give an empty list; use get to tell them apart.
inline constexpr const char* kExplain =
    "The causes of id: its visible causal ancestors, earliest valid_from first.\n\n"
    "With require_completed_before, only causes that had ended by the time id began count. "
    "Returns an Explanation (empty causes for an unknown id).";
inline constexpr const char* kWhatHappenedDuring =
    "The versions overlapping window, as TemporalCore.query_range returns them.";

// LLMToolAdapter.
inline constexpr const char* kToolAdapter =
    "Offers the memory to a language model as JSON tools and runs their calls. Keeps its core "
    "and engine alive.";
// allow_erase is keyword-only, so a stray third positional flag cannot turn it on. The binding has
// keep_alive<1, 2> and <1, 3>, which tie core and engine to the life of the adapter; without them
// Python could free either while the adapter still uses it. Clients should page with next_offset
// rather than adding limit to offset: if the size cap ends a page after 60 of 100 items, the next
// page begins at 60, and offset 100 would skip 40.
inline constexpr const char* kToolAdapterInit =
    "An adapter over core and engine.\n\n"
    "With checked=True every call is checked against its tool's schema before it runs (unknown, "
    "missing and mistyped arguments answer an error naming them), list results and the causes "
    "of explain and explain_with come a page at a time (limit, default 100, and offset; a page "
    "also ends before 512 KiB of JSON, and when more remain the envelope holds \"page\": "
    "{\"next_offset\", \"total\"}; when a why_not entry holds only its first causes, 100 at "
    "most and within 256 KiB, would_have_been_causes_total gives their count), a history tool "
    "and latest_only window reads are added, and every result is valid JSON whose times are "
    "exact to the 100 ns tick (seven fraction digits where a time is not a whole millisecond; a "
    "*_ns field that 64 bits cannot hold is None). The default keeps the original catalogue and "
    "argument reading.\n\n"
    "The checked catalogue also holds retract (an id no longer holds from now on; history keeps "
    "it, and the retraction's event carries \"retracted\": true) and a prefix scope on "
    "query_range, what_happened_during, get_all_events and search (only ids starting with it). "
    "allow_erase=True adds the erase tool, which removes ids for good on every branch; no "
    "adapter offers it otherwise, and a call of it is then an unknown tool's.\n\n"
    "Raises:\n"
    "    ValueError: allow_erase without checked=True.";
inline constexpr const char* kToolAdapterChecked = "Whether calls are checked against the schemas.";
// The binding calls the plain overload only when format is None and strict is False. With
// strict=True and no format it passes "catalogue", which is not one of the formats strict mode
// applies to, so that combination ends in ValueError and is not quietly ignored.
inline constexpr const char* kGetToolSchemas =
    "The tool catalogue: a list of dicts with name, description and input_schema (a JSON "
    "Schema of the arguments).\n\n"
    "format: None or \"catalogue\" (that list), \"openai_chat\", \"openai_responses\", "
    "\"anthropic\" or \"mcp\", the same tools in that provider's shape.\n"
    "strict: OpenAI strict mode (every property required, null for absent); needs a checked "
    "adapter and an OpenAI format.\n\n"
    "Raises:\n"
    "    ValueError: an unknown format, or strict where it cannot apply.";
// The promise not to raise covers the tool itself. Name and arguments are converted before it
// starts: a checked adapter turns a conversion problem into an envelope that begins with the tool
// name, while an unchecked one lets it raise, with TypeError for a name that is not valid Unicode.
// The conversion needs the GIL, so it is finished before the GIL is released for the tool.
inline constexpr const char* kHandleToolCall =
    "Run one tool call: tool_name with args (a dict of JSON-like values).\n\n"
    "Returns {\"ok\": True, \"result\": ...} or {\"ok\": False, \"error\": message}; a failing "
    "tool never raises. The tool runs without the GIL; on the main thread Ctrl-C stops it with "
    "KeyboardInterrupt.";
// Lone surrogates in arguments_json are replaced by "?" when the text is encoded, whether or not
// the adapter is checked. The tool name follows the stricter rule of handle_tool_call, so an
// unchecked adapter still raises TypeError for a bad one.
inline constexpr const char* kHandleToolCallJson =
    "handle_tool_call with JSON text in and out: arguments_json is the arguments as JSON text, "
    "and the answer is the envelope as JSON text. Reading, running and writing all happen "
    "without the GIL, so other threads run meanwhile; text that is not JSON answers an error "
    "envelope.";

// TemporalPersistence.
inline constexpr const char* kPersistence =
    "Writes the whole store to one binary snapshot file and reads it back. Keeps its core alive.";
inline constexpr const char* kPersistenceInit = "Snapshots of core, which it keeps alive.";
// The years of format 1 follow from its unit: 2^63 ns is about 292 years, which reaches from 1970
// back to 1677 and on to 2262. The store counts in ticks of 100 ns and so covers a far longer
// span, which is why a store can hold an event that format 1 cannot. Pass format_version=2 when
// vectors, such times or the checksum matter, as the default does not provide them.
inline constexpr const char* kSave =
    "Write the snapshot of the store to path (str, bytes or os.PathLike), replacing the file "
    "atomically.\n\n"
    "format_version: 1 (the default) writes the original format, whose times are signed 64-bit "
    "nanoseconds (years 1677 to 2262) and which has no checksum; 2 holds every time the store "
    "can hold, the vectors and the approximate vector index built for them, and ends in a CRC32C "
    "of the whole file.\n\n"
    "Raises:\n"
    "    RuntimeError: the file cannot be written, the store holds what the format cannot "
    "(the message names the event), or path is a file of a durable store (open, or the "
    "snapshot or journal of a closed one); nothing is written and an earlier snapshot stays as "
    "it was.";
// Loading adds to the store and does not replace its content, so use an empty store to get back
// just what was saved. The index in the file is taken only when the store had no vectors, because
// it describes the vectors of the file and not a mixture.
inline constexpr const char* kLoad =
    "Read the snapshot at path (str, bytes or os.PathLike; format 1 or 2) and add its versions "
    "and refutations to the store, and their vectors; the vector index the file keeps comes "
    "with them into a store that had no vectors of its own.\n\n"
    "Raises:\n"
    "    RuntimeError: the file cannot be read or is damaged; the store is unchanged then.";
inline constexpr const char* kFormatVersion = "The snapshot format version this module writes.";

// Anomaly detection.
inline constexpr const char* kAnomalyType = "The kind of an AnomalyResult.";
inline constexpr const char* kAnomalyResult =
    "One finding of an AnomalyDetector. Read-only; == compares every field.";
inline constexpr const char* kResultType = "The kind of finding (AnomalyType).";
inline constexpr const char* kResultSeverity = "Strength of the finding, at most 1.0.";
inline constexpr const char* kResultDescription = "A human-readable account of the finding.";
inline constexpr const char* kResultInvolved = "Ids of the events concerned (a new list).";
inline constexpr const char* kDecayConfig =
    "Parameters of the exponential confidence decay: half-life, bonus per extra observation, "
    "floor and ceiling. == compares the four fields; copy and pickle keep them.";
inline constexpr const char* kDecayInit = "The default parameters.";
inline constexpr const char* kDecayInitFields = "Parameters given one by one; defaults as shown.";
inline constexpr const char* kHalfLife = "Seconds after which confidence halves.";
// The first observation earns nothing: with a bonus of 0.05, three observations add 0.10, and the
// ceiling limits the result.
inline constexpr const char* kReinforcement = "Confidence added per observation beyond the first.";
inline constexpr const char* kFloor = "Lowest confidence decay can reach.";
inline constexpr const char* kMaxConfidence = "Highest confidence reinforcement can reach.";
inline constexpr const char* kSecurityDecay = "Decay preset for security: a half-life of one day.";
inline constexpr const char* kAgricultureDecay =
    "Decay preset for agriculture: a half-life of seven days.";
inline constexpr const char* kFinanceDecay =
    "Decay preset for finance: a half-life of ninety days.";
inline constexpr const char* kNetworkDecay = "Decay preset for networks: a half-life of two days.";
// As the windows are fetched with query_range, its defaults apply here too: refuted branches are
// left out unless named, and both ends of a window count, so an event on a bound shared by
// baseline and current is seen in both.
inline constexpr const char* kAnomalyDetector =
    "Looks for anomalies in the events of one TemporalCore, which it keeps alive. Every detector "
    "fetches its windows with query_range(window, as_of, branch) and returns a list of "
    "AnomalyResult.";
inline constexpr const char* kDetectorInit = "A detector over core, which it keeps alive.";
inline constexpr const char* kDetectMissing =
    "Entities of entity_type seen at least min_baseline_appearances times in baseline and not at "
    "all in current (AnomalyType.MissingEntity).";
// Rates make windows of different length comparable. With 48 events in a baseline of 24 hours and
// 6 in a current window of one hour, the rate went from 2 to 6 per hour, a rise, although the
// plain counts seem to fall.
inline constexpr const char* kDetectFrequency =
    "A change of event rate (events per second) from baseline to current by spike_threshold or "
    "more, optionally of one event_type (FrequencySpike or FrequencyDrop).";
inline constexpr const char* kDetectCoOccurrence =
    "Pairs of event types that overlapped at least min_co_occurrences times in baseline of which "
    "only one is present in current (CoOccurrenceBreak).";
// The comparison is strict, so an event that lasts exactly max_duration_secs is not reported.
inline constexpr const char* kDetectLoitering =
    "Events in window, optionally of event_type, whose valid interval lasts longer than "
    "max_duration_secs (Loitering).";
// Decay starts at valid_to, not at recorded_at, so an old event that was recorded today has
// already lost confidence.
inline constexpr const char* kDetectConfidenceDecay =
    "Events in window whose confidence, decayed from valid_to until now with decay, fell below "
    "threshold (ConfidenceDecay).";

// Text search.
inline constexpr const char* kRecord =
    "Add a version stamped by the store's transaction clock and return it.\n\n"
    "recorded_at is a fresh now() reading, so the version is current at once; valid_from "
    "defaults to that stamp and valid_to to valid_from; a valid_to before valid_from raises "
    "ValueError. add_event keeps recorded_at as given. vector: the version's embedding, taken as "
    "add_event takes one. A refused record changes nothing, the clock included.";
// search reads its keywords itself, so its signature is written here as pybind11 would write it.
inline constexpr const char* kSearchSignature =
    "search(self: taverin.TemporalCore, query: str | None = None, *, vector: "
    "collections.abc.Buffer | collections.abc.Sequence[float] | None = None, limit: "
    "typing.SupportsInt | typing.SupportsIndex = 10, offset: typing.SupportsInt | "
    "typing.SupportsIndex = 0, window: taverin.TimeWindow | None = None, as_of: "
    "datetime.datetime | None = None, branch: str | None = None, latest_only: bool = True, "
    "types: collections.abc.Sequence[str] | None = None, where: collections.abc.Mapping[str, "
    "str | collections.abc.Mapping[str, str | float | collections.abc.Sequence[str | float]]] | "
    "None = None, ids: collections.abc.Sequence[str] | None = None, prefix: str | None = None) "
    "-> "
    "list[taverin.SearchHit]";
// search_method fills a SearchRequest keyword by keyword, so an omitted keyword keeps the default
// of that struct; the vector is converted last, after the prefix check. read_count refuses -1 with
// ValueError but takes 2**63, past the signed range, as the largest size_t. In where, {"n": 5} is
// a TypeError, {"n": {"$gt": 5}} compares numerically and {"n": {"$gt": True}} is a ValueError,
// since bool is kept apart from int. A new keyword needs an entry in kSearchKeywords, a place in
// kSearchSignature and a line here.
inline constexpr const char* kSearch =
    "Ranked search over the versions this query may see.\n\n"
    "With a query, hits are ranked by BM25 as Lucene scores it: the sum over the query's "
    "distinct terms t found in a version of idf(t) * tf / (tf + k1 * (1 - b + b * dl / avgdl)), "
    "idf(t) = ln(1 + (N - df + 0.5) / (df + 0.5)). A version's searchable text is its type "
    "(weight 1) and its data values, each weighted by its key's field weight (default 1; a "
    "weight of 0 leaves the key out); tf is the weighted count of t in the version and dl the "
    "weighted count of all its terms, each summed exactly and then kept in single precision, "
    "as the weights are. The statistics "
    "cover every version stored, on every branch, refuted and superseded ones included: N is "
    "their number, df(t) the number of them holding t, avgdl their mean dl. They do not depend "
    "on the filters, so a version scores the same in every query that finds it. Terms come from "
    "taverin.tokenize with the store's language. A query word whose term no version holds and "
    "that has 5 to 24 characters stands instead for the term of a held word (a word of the text "
    "versions were indexed with, before stemming) one edit away (a character deleted, two "
    "neighbours swapped, or a letter a-z or digit put in place of a character or between two), "
    "the one whose term the most versions hold, of equals the first such word in code point "
    "order, so a misspelt word still finds what it meant (\"meetnig\" finds \"meeting\"); a "
    "longer word is read only as it is. Each term counts once. A query holds at most 256 "
    "distinct words (as taverin.tokenize splits it without a language). A query with no terms "
    "left returns no hits. "
    "Without a query (None) the search is by attribute: every admitted version, score 0.0, "
    "newest recorded_at first.\n\n"
    "With a vector (the query embedding, of the store's dimension), versions with a vector are "
    "ranked by cosine similarity with it, which is their score; versions without one take no "
    "part. Up to approximate_from vectors (configure_vector_search) every admitted vector is "
    "scored exactly; beyond, the approximate index build_vector_index made serves broad filters "
    "(vectors added since its build, and every vector while there is none, are scored exactly; "
    "a narrow filter is still ranked exactly, and a page is never shortened). With a query and a "
    "vector, the whole text ranking and the whole vector ranking (every admitted version with a "
    "vector, scored exactly) are fused by reciprocal rank: score = 1 / (60 + text rank) + "
    "vector_weight / (60 + vector rank), ranks from 1, a ranking that misses a version adding "
    "nothing. As the rankings are whole, every page is a slice of one order: paging through "
    "finds each hit once.\n\n"
    "Filters narrow the versions inside the index walk, so a page is never shortened by them "
    "and never widened past them: window (the valid interval overlaps it, closed at both ends, "
    "as query_range), as_of (recorded at or before it), branch (only that branch, refuted or not; "
    "default \"main\", the ground truth, so a recorded hypothesis never stands in for the fact "
    "it projects), types (type among them), where (conditions on data values, below) and "
    "ids (id among them; unknown ids match nothing). latest_only (default True) keeps only the "
    "latest version of each id visible under as_of and branch, and only when that version "
    "passes every other filter: a corrected fact's old text never matches. An empty types or "
    "ids list matches nothing.\n\n"
    "where maps a data key to the exact str its value must be, or to a dict of comparisons "
    "{\"$eq\"|\"$ne\"|\"$gt\"|\"$gte\"|\"$lt\"|\"$lte\": value} and {\"$in\": [values]}; every "
    "comparison of every key must hold. A number (int or float, not bool; compared as a 64-bit "
    "float) compares numerically with stored values that read as numbers, a stored value "
    "reading as a number when the whole string is a finite decimal number (\"10\", \"-3.5\", "
    "\".5\", \"1e3\"; not \"\", \" 1\", \"+1\", \"nan\", \"inf\", \"0x10\", nor one beyond a "
    "float's range such as \"1e400\"), so 9 < 10 and 10 equals \"10.0\". A str compares as "
    "text, in the byte order of UTF-8 (code point order), so \"9\" > \"10\". A stored value "
    "that is not a number never satisfies a numeric comparison but satisfies $ne; a version "
    "without the key satisfies only $ne. $in holds when any listed value would satisfy $eq (an "
    "empty list: never).\n\n"
    "Order: score, highest first; then recorded_at, latest first; then order of addition. The "
    "page is hits[offset:offset + limit] of that order.\n\n"
    "The text index is built by the first search, in the calling thread, and caught up at each "
    "later search with what was added since (a prune or load rebuilds it); a store that never "
    "searches pays nothing for it. Copies and clones build their own.\n\n"
    "Args:\n"
    "    query: the text to look for, or None for attribute search.\n"
    "    vector: an embedding to rank by (a buffer of floats or a sequence of numbers).\n"
    "    limit: most hits to return (0: none); must not be negative.\n"
    "    offset: hits to skip first; must not be negative.\n"
    "    window: a TimeWindow the valid interval must overlap.\n"
    "    as_of: only versions recorded at or before it.\n"
    "    branch: only this branch's versions, refuted or not; \"main\" unless given.\n"
    "    latest_only: only each id's current belief (see above).\n"
    "    types: event types to keep.\n"
    "    where: data keys and the exact values they must hold, or comparisons (see above).\n"
    "    ids: event ids to keep.\n"
    "    prefix: only ids that start with it (a scope); the search scores only the scope's "
    "versions. An empty prefix is a ValueError.\n\n"
    "Returns:\n"
    "    A list of SearchHit.\n\n"
    "Raises:\n"
    "    ValueError: limit or offset is negative; a query of more than 256 distinct words; a "
    "vector of another dimension than the store's, holding NaN or infinity, or zero (finite "
    "float64 values beyond float32's range are scaled first by a power of two, which keeps the "
    "vector's direction exactly); in where, an unknown operator, an empty dict of comparisons, "
    "or a value that is not a str or a finite int or float ($in: a list or tuple of them), each "
    "named with its key and operator.\n"
    "    TypeError: a keyword of the wrong type, or a where key that is not a str or a value that "
    "is neither a str nor a dict of comparisons.";
// The method reads the current settings, changes what was given and stores the whole set again.
// None keeps k1, b and field_weights, but for language None is a real value (no stemming, no stop
// words), so Ellipsis stands for "not given" there. Weights are replaced, not merged: {"title":
// 2.0} followed by {"note": 3.0} leaves title at the default 1, and an empty dict clears them all.
inline constexpr const char* kConfigureSearch =
    "Set how this store's text is ranked; the text index is rebuilt at the next search.\n\n"
    "A setting not given keeps its current value (unless set: k1 1.2, b 0.75, no field "
    "weights, language \"english\"); field_weights, when given, replaces every weight. "
    "Settings live with this store object: clones keep them, but snapshots and journals do not "
    "record them.\n\n"
    "Args:\n"
    "    k1: term-frequency saturation, finite and >= 0.\n"
    "    b: length normalisation, in [0, 1].\n"
    "    field_weights: weight of each data key's values (others count 1; 0 leaves a key out), "
    "at most 1e29, as weights are kept in single precision.\n"
    "    language: a Snowball stemmer name (\"english\" also drops English stop words), or None "
    "for neither stemming nor stop words.\n\n"
    "Raises:\n"
    "    ValueError: a setting out of range or an unknown language.";
// The dict is built anew on each call, weights included, so editing it does not change the store;
// pass the values to configure_search for that. language is None when stemming is off.
inline constexpr const char* kSearchSettings =
    "This store's search settings as a dict (k1, b, field_weights, language).";
// Pairs are what let a short word be found without spaces: "我住在北京" gives 我住, 住在, 在北 and 北京, and
// the query "北京" gives the one term 北京, which is among them. language is keyword-only with
// "english" as its default, while a store uses its own setting; pass that language here to see the
// terms a search of the store works with.
inline constexpr const char* kTokenize =
    "The search terms of text, in order: text folded (Unicode NFKC, case folded, "
    "default-ignorable characters removed, and diacritics removed from Latin, Greek and "
    "Cyrillic letters (Coptic and Armenian too), as vowel points from Arabic and Hebrew ones; "
    "marks of other scripts, such as Japanese voicing marks and Thai or "
    "Devanagari vowel signs, are kept), split into words (runs of letters and digits, an "
    "apostrophe between two of them kept), then, with a language, stop words dropped (English "
    "only) and every word replaced by its Snowball stem. Scripts written without spaces are "
    "split further: a run of Han, Hiragana or Hangul gives each overlapping pair of its "
    "characters (a lone character itself), so \"北京\" is found inside \"我住在北京\" and "
    "\"서울\" inside \"서울에\"; a run of Thai, Lao, Khmer or Myanmar gives the words ICU's "
    "dictionaries find in it; a Katakana run is one word.";
// Names from this list also suit the language setting of configure_search.
inline constexpr const char* kSearchLanguages = "The Snowball stemmer names tokenize accepts.";
// All three properties are read-only and their getters return by value, so each read gives a fresh
// copy. Changing hit.event or hit.fields affects neither the hit nor the store.
inline constexpr const char* kSearchHit =
    "One search result: the version found, its score and the data keys that matched.";
inline constexpr const char* kHitEvent = "The TemporalEvent version found.";
// Scores of different kinds of search cannot be compared. For one term with N 10, df 2, tf 1, dl
// equal to avgdl and k1 1.2, BM25 gives ln(4.4) * 1 / 2.2, about 0.67. A fused hit at text rank 1
// and vector rank 3 with vector_weight 1.0 gets 1/61 + 1/63, about 0.032, however good the match
// is.
inline constexpr const char* kHitScore =
    "Its BM25 score; its cosine similarity with a search's vector; the fused reciprocal-rank "
    "score for a query with a vector; 0.0 for attribute search.";
// The type of an event is searchable but is not a data key, so a version found by its type alone
// has no key to show here.
inline constexpr const char* kHitFields =
    "The data keys whose value holds a query term, in key order (a list of str).";

// Durable stores.
inline constexpr const char* kCheckpoint =
    "Write the whole store as the snapshot (atomically) and start an empty journal.";
inline constexpr const char* kFlush =
    "Force every journaled change to disk, whatever the sync policy.";
// A reader stays at the state it last caught up to until this is called, which keeps a series of
// reads consistent. It is also the point at which erased versions leave the reader.
inline constexpr const char* kRefresh =
    "Catch a store opened with readonly=True up with every change its writer has journaled "
    "since. Does nothing for a store opened for writing, which is always current.";
// Format 2 is used here, although save defaults to format 1, so a backup keeps vectors, their
// index and times outside the years 1677 to 2262.
inline constexpr const char* kBackup =
    "Write the store as it stands to path as a checksummed (format 2) snapshot, atomically, while "
    "it stays open and writable; the file opens with taverin.open or TemporalPersistence.load. "
    "Refuses the files of a durable store.";
// Closing twice is harmless, so cleanup code can call this without testing closed first.
inline constexpr const char* kClose =
    "Flush and release the files and the lock; later changes raise. Does nothing for a store "
    "held only in memory, or when already closed.";
inline constexpr const char* kClosed =
    "True once a durable store is closed; always False for a store held in memory.";
inline constexpr const char* kReadonly = "True for a durable store opened with readonly=True.";
// None is what distinguishes a store in memory from a durable one; closed and readonly are plain
// bools and cannot tell the two apart when False.
inline constexpr const char* kPath =
    "The snapshot path of a durable store; None for a store held in memory.";
inline constexpr const char* kSync =
    "The sync policy of a durable store; None for a store held in memory.";
// A value above 0 means that changes at the end of the journal were not recovered, so check it
// after opening a store that was not closed properly.
inline constexpr const char* kDroppedJournalBytes =
    "Journal bytes dropped when the store was opened (a torn last record, or the damaged "
    "rest under keep_valid_prefix); 0 when the journal was whole.";
// Building is not enough to change how a search runs. With 100000 vectors and approximate_from at
// 250000, ranking stays exact and the index goes unused until that setting is lowered. The binding
// releases the GIL inside the interruptible call, so other Python threads run during a long build
// and Ctrl-C can still end it.
inline constexpr const char* kBuildVectorIndex =
    "Build the approximate vector index of this store's vectors, or extend the one it has to the "
    "vectors added since, and return the number of vectors it covers.\n\n"
    "A search never builds the index: until one exists (and after pruning renumbers the "
    "vectors, until the next build) every search ranks exactly. Past approximate_from vectors "
    "(configure_vector_search) a broad search walks the index and scores the vectors added "
    "since its build exactly. Each distinct vector is indexed once, so versions that repeat an "
    "embedding do not crowd it. The index is kept with the store: save (format 2), backup and "
    "checkpoint write it beside the vectors, and loading, reopening or opening read-only takes "
    "it back for the same vectors, so no rebuild is needed; the vectors journaled since are "
    "scored exactly until the next build. A clone starts without one, and so does a store a "
    "snapshot is loaded into after vectors of its own (the index describes other vectors). The "
    "build runs without the GIL, a step at a time, and searches and writes go on beside it.\n\n"
    "Raises:\n"
    "    KeyboardInterrupt: Ctrl-C stops the build between steps; the steps made stay in the "
    "index and the next call goes on from there.";
// The lookup goes from id to its latest visible version to that version's vector row, and a miss
// at any step gives None. It does not fall back to an older version, so a correction added without
// a vector hides the embedding of the version before it. The values are float32 widened to Python
// floats: 0.6 reads as 0.6000000238, so compare with a tolerance.
inline constexpr const char* kVectorOf =
    "The vector of the version get(id, as_of, branch) returns, as the store keeps it (scaled to "
    "unit length), as a list of floats; None when that version has none or there is no such "
    "version. Events stay records of their fields alone; to_arrow(vectors=True) gives every "
    "version's vector at once.";
// Compare this with the number of vectors to decide when to build again: with 300000 vectors and
// 290000 covered, each broad search scores the other 10000 one by one.
inline constexpr const char* kVectorIndexRows =
    "The number of vectors the approximate index covers (build_vector_index, or the index a "
    "snapshot or durable store kept); 0 without an index of the current vectors.";
// Check this before embedding a query, as a search vector of another length raises ValueError.
// While it is 0, the next vector added decides the dimension.
inline constexpr const char* kVectorDimension =
    "The number of floats of every vector in the store; 0 before the first.";

}  // namespace taverin::python::doc
