/*
 * Defines the tools an agent can call and selects which of them a given offer shows. Each
 * definition is made by tool(), which derives the open schema and the checked argument list from
 * one declaration, so both forms stay in step. The table and the erase tool are built on first use
 * and then kept unchanged, which lets the lookups hand out pointers to them. Lookups, lists and
 * catalogues apply the same two rules: checked-only tools need a checked offer, and erase, kept
 * outside the table, needs both flags.
 */
#include "tools/tool_catalogue.h"

#include <initializer_list>
#include <string>
#include <utility>

#include "reasoning/causal_walk.h"

namespace taverin {
namespace {

using namespace arguments;

constexpr const char* kTransactionCeiling = "Transaction-time ceiling";
constexpr const char* kBranchFilter = "Branch filter";
// Model-facing text for rules that are carried out elsewhere, so a change to how comparisons work
// has to be made here too. It ends without a full stop because the strict form appends "; a list
// of {key, op, value} items, op null for an exact match".
constexpr const char* kWhereDescription =
    "Data key -> the exact string value it must hold, or -> comparisons that must all hold: "
    "$eq, $ne, $gt, $gte, $lt, $lte (one value each) and $in (a list; any value matching as $eq "
    "would). A number compares numerically with stored values that are whole decimal numbers "
    "(\"10\", \"-3.5\", \"1e3\"), so 9 < 10; a string compares as text (UTF-8 byte order). A "
    "stored value that is not a number never satisfies a numeric comparison but satisfies $ne; "
    "an event without the key satisfies only $ne. Every key must hold";

using Uses = std::vector<ToolArgument>;
using Order = std::vector<const Argument*>;

// The arguments of the lookups by id: the id, then the two visibility filters.
Uses id_query_arguments() {
  // Shared by get_event and the four walks over causal links, so a change here alters five tools.
  // True marks the id as required; the filters leave it out and are optional.
  return {{&kId, "Event id", true}, {&kAsOf, kTransactionCeiling}, {&kBranch, kBranchFilter}};
}

// The arguments of the window queries: the closed window, then the two visibility filters.
Uses window_query_arguments() {
  // Used by query_range and what_happened_during. Both ends are required, while latest_only,
  // prefix and the paging arguments are absent here because checked_arguments adds them for the
  // checked form.
  return {{&kStart, "Window start", true},
          {&kEnd, "Window end", true},
          {&kAsOf, kTransactionCeiling},
          {&kBranch, kBranchFilter}};
}

// The order in which an unchecked adapter reads the arguments, which is not the declared one: id
// comes first in the declaration but is read last. With several bad arguments the order settles
// which one is met first, so reordering can change the error a caller sees.
const Order kWalkOrder = {&kBranch, &kAsOf, &kId};
const Order kWindowOrder = {&kStart, &kEnd, &kBranch, &kAsOf};

// The use of an argument the tool does not declare itself, as the checked form adds it.
void add_unless_declared(Uses& uses, const ToolArgument& added) {
  for (const ToolArgument& use : uses) {
    // Compared by address, so two uses match when they point at the same shared Argument, whatever
    // their descriptions say. The tool's own declaration then stands: search keeps its own limit
    // text.
    if (use.argument == added.argument) return;
  }
  uses.push_back(added);
}

// Starts from the declared arguments and appends the ones the flags call for, in a fixed order.
// query_range declares start, end, as_of and branch and gains latest_only, prefix, limit and
// offset. search declares eleven and gains prefix alone, as its limit and offset are already there
// and it is not flagged as a window read.
Uses checked_arguments(const ToolDefinition& tool) {
  Uses uses = tool.arguments;
  if (tool.has(kWindowRead)) {
    // The last value is the default: false here, true where search declares the same argument,
    // whose description says "default true".
    add_unless_declared(uses, {&kLatestOnly,
                               "If true, only the latest visible version of each id, and only "
                               "when that version overlaps the window.",
                               false, false});
  }
  if (tool.has(kScoped)) {
    add_unless_declared(uses, {&kPrefix,
                               "Only events whose id starts with this text, a scope such as "
                               "\"user-42/\" (not empty)"});
  }
  if (tool.pages()) {
    // Built once and kept for the rest of the program, so a use that merely refers to the text
    // stays valid after the function returns.
    static const std::string limit_description =
        "Return at most this many items (default " + std::to_string(kDefaultPageLimit) + ")";
    add_unless_declared(uses, {&kLimit, limit_description});
    add_unless_declared(uses, {&kOffset, "Skip this many items first (default 0)"});
  }
  return uses;
}

ToolDefinition tool(std::string_view name, std::string_view description, Uses uses,
                    Order reading_order, ToolHandler handler, std::uint32_t flags,
                    std::uint64_t default_limit = kDefaultPageLimit) {
  // The two empty braces stand for the open schema and the checked argument list. Both are filled
  // in below from the definition itself, as uses has been moved from by then, and the checked list
  // also needs the flags in place.
  ToolDefinition definition{name,    description, std::move(uses), std::move(reading_order),
                            handler, flags,       default_limit,   {},
                            {}};
  definition.input_schema = open_object_schema(definition.arguments);
  definition.checked_arguments = checked_arguments(definition);
  return definition;
}

// The search description in the table spells out "default 10" by hand, so a change of
// kDefaultSearchLimit has to be carried over there.
const std::string kSearchLimitDescription =
    "Return at most this many hits (default " + std::to_string(kDefaultSearchLimit) + ")";

// Declares the tools in the order in which catalogues and error messages list them. Names must be
// distinct, since find_tool stops at the first match. The table holds 25 tools, of which retract,
// history and search are checked-only: an unchecked offer lists 22, a checked one 25, and one with
// erase 26. query_range and what_happened_during share one handler template and differ in the
// store it is given, the adapter's or the engine's; the four causal walks likewise share
// walk_result and differ in the walk function.
std::vector<ToolDefinition> build_tool_table() {
  // The flags also become MCP hints: add_event has none and is described as neither read-only,
  // destructive nor idempotent. now is read-only but not idempotent, as its answer moves with the
  // clock, and explain_with is read-only because its mutation goes to a fork. In the table
  // prune_branch alone is destructive; retract is not, since history keeps the versions.
  std::vector<ToolDefinition> table;
  // The calls in the list still mean the function tool, because the loop variable of that name
  // comes into scope after the range. retract and search have an empty reading order, since an
  // adapter that reads by it cannot find checked-only tools. add_event and add_projection name
  // kArgumentsAsEvent there instead of single arguments, as the whole argument object is read as
  // one event.
  for (
      auto& tool : std::initializer_list<ToolDefinition>{
          tool("now",
               "Current monotonic transaction time. Returns {iso, ns}. Use this as an offset "
               "anchor when constructing future timestamps.",
               {}, {}, &tool_handlers::now, kReadOnly),
          tool("add_event",
               "Add a ground-truth event to the main branch. Required fields: id, valid_from, "
               "valid_to. "
               "Optional: type, data, causal_links, recorded_at (defaults to now), branch_id, "
               "confidence.",
               Uses(added_event_arguments().begin(), added_event_arguments().end()),
               {&kArgumentsAsEvent}, &tool_handlers::add_event, 0),
          tool("add_projection",
               "Add a hypothetical/future event on a non-main branch. Same fields as add_event but "
               "branch_id must not be 'main'.",
               {{&kEventId, "Stable event identifier", true},
                {&kValidFrom, "Start of the projected interval", true},
                {&kValidTo, "End of the projected interval", true},
                {&kRecordedAt, "When the projection was made"},
                {&kType, "Event category"},
                {&kData, ""},
                {&kCausalLinks, ""},
                {&kBranchId, "Projection branch name (must not be 'main')", true},
                {&kConfidence, "0..1 probability"}},
               {&kArgumentsAsEvent}, &tool_handlers::add_projection, 0),
          tool("retract",
               "Record that an event no longer holds, from now on: a retraction stamped with the "
               "current transaction time, returned as recorded. Afterwards get_event, the window "
               "reads and search show nothing for the id. Not destructive: history keeps every "
               "version and the retraction, as_of before it still shows the old belief, and "
               "adding the id again brings it back. An id with no current version on the branch "
               "(never stored, or already retracted) is an error naming it.",
               {{&kId, "Event id that no longer holds", true},
                {&kBranchId, "Branch whose belief is retracted (default main)"}},
               {}, &tool_handlers::retract, kCheckedOnly),
          tool("get_event",
               "Look up the latest version of an event by id. Optional as_of to replay the "
               "system's past belief state. Optional branch to filter.",
               id_query_arguments(), kWalkOrder, &tool_handlers::get_event,
               kReadOnly | kIdempotent),
          tool("history",
               "Every recorded version of one event id, oldest first (ascending recorded_at, ties "
               "in "
               "order of addition): corrections, projections and versions on refuted branches "
               "included. Optional branch to keep only that branch's versions.",
               {{&kId, "Event id", true}, {&kBranch, kBranchFilter}}, {&kId, &kBranch},
               &tool_handlers::history, kCheckedOnly | kReadOnly | kIdempotent | kListResult),
          tool(
              "search",
              "Recall by content: events whose type or data values hold the query's words, best "
              "match first (BM25; words are stemmed, case and accents ignored, Chinese, Japanese "
              "and Korean read by overlapping pairs of characters, and a word of 5 to 24 "
              "characters "
              "that no event holds is read as the nearest word that events hold; at most 256 "
              "distinct words), each with its score and the "
              "data keys that matched. Without a query, the events that pass the filters, "
              "newest first. Reads the main branch (ground truth) unless branch names another, so "
              "a projection never stands in for the fact. Filters: start and end (together: the "
              "valid interval overlaps them), as_of, branch, types, where (data keys with exact "
              "values or comparisons: {\"$gt\": 9} compares numerically, {\"$gt\": \"9\"} as "
              "text) and ids. latest_only (default true) matches only each event's current "
              "version, so corrected facts no longer match their old text. Hits come a page at a "
              "time (limit, default 10, and offset); when more remain the envelope holds \"page\": "
              "{\"next_offset\", \"total\"}."
              " prefix keeps the search to the ids starting with it, as one scope.",
              {{&kQuery, "Words to look for (at most 256 distinct)"},
               {&kStart, "Window start"},
               {&kEnd, "Window end"},
               {&kAsOf, kTransactionCeiling},
               {&kBranch,
                "Branch to search (default main, the ground truth); a projection branch, even "
                "refuted"},
               {&kLatestOnly, "If true, only the current version of each id can match", false,
                true},
               {&kTypes, "Event types to keep"},
               {&kWhere, kWhereDescription},
               {&kIds, "Event ids to keep"},
               {&kLimit, kSearchLimitDescription},
               {&kOffset, "Skip this many hits first (default 0)"}},
              {}, &tool_handlers::search,
              kCheckedOnly | kReadOnly | kIdempotent | kListResult | kScoped, kDefaultSearchLimit),
          tool("query_range",
               "Events whose valid interval overlaps [start, end]. Bitemporal and branch-aware.",
               window_query_arguments(), kWindowOrder,
               &tool_handlers::window_result<&tool_handlers::adapter_store>,
               kReadOnly | kIdempotent | kListResult | kWindowRead | kScoped),
          tool("explain",
               "Causal ancestry of an event, returned as full events in temporal order. Answers "
               "'why "
               "did this happen?' from the system's belief state at the given transaction time.",
               {{&kId, "Event to explain", true},
                {&kAsOf, kTransactionCeiling},
                {&kRequireCompletedBefore,
                 "If true, only include causes whose valid_to is at or before the target's "
                 "valid_from (completed causes). If false, also include ongoing context events.",
                 false, true},
                {&kBranch, kBranchFilter}},
               {&kBranch, &kRequireCompletedBefore, &kAsOf, &kId}, &tool_handlers::explain,
               kReadOnly | kIdempotent | kPagedCauses),
          tool("what_happened_during",
               "Events overlapping a time window, returned as full events. Answers 'what was "
               "going on during this interval?'.",
               window_query_arguments(), kWindowOrder,
               &tool_handlers::window_result<&tool_handlers::engine_store>,
               kReadOnly | kIdempotent | kListResult | kWindowRead | kScoped),
          tool("get_ancestors", "Transitive causal ancestors of an event (ids only).",
               id_query_arguments(), kWalkOrder, &tool_handlers::walk_result<&get_ancestors>,
               kReadOnly | kIdempotent | kListResult),
          tool("get_descendants", "Transitive causal descendants of an event (ids only).",
               id_query_arguments(), kWalkOrder, &tool_handlers::walk_result<&get_descendants>,
               kReadOnly | kIdempotent | kListResult),
          tool("get_causes", "Direct causal parents of an event (ids only).", id_query_arguments(),
               kWalkOrder, &tool_handlers::walk_result<&get_causes>,
               kReadOnly | kIdempotent | kListResult),
          tool("get_effects", "Direct causal children of an event (ids only).",
               id_query_arguments(), kWalkOrder, &tool_handlers::walk_result<&get_effects>,
               kReadOnly | kIdempotent | kListResult),
          tool("find_related",
               "Find events standing in a given Allen interval relation to a source event. "
               "Relation names: precedes, meets, overlaps, finished_by, contains, starts, "
               "equals, started_by, during, finishes, overlapped_by, met_by, preceded_by.",
               {{&kId, "Source event id", true},
                {&kRelation, "Allen relation name (snake_case)", true},
                {&kAsOf, kTransactionCeiling},
                {&kBranch, kBranchFilter}},
               {&kRelation, &kBranch, &kAsOf, &kId}, &tool_handlers::find_related,
               kReadOnly | kIdempotent | kListResult),
          tool("promote_branch",
               "Promote a projection branch to ground truth. Appends main-branch copies of "
               "every event on the source branch with a fresh monotonic recorded_at, preserving "
               "the originals so bitemporal as_of queries before the promotion still see the "
               "projection form. Clears any refutation marker on the branch.",
               {{&kBranch, "Branch name to promote (not 'main')", true}}, {&kBranch},
               &tool_handlers::promote_branch, 0),
          tool("refute_branch",
               "Mark a projection branch as refuted. Non-destructive: event data is preserved, but "
               "default queries will skip this branch. Explicit branch-name queries still see it.",
               {{&kBranch, "Branch name to refute (not 'main')", true}}, {&kBranch},
               &tool_handlers::refute_branch, kIdempotent),
          tool("prune_branch",
               "Destructively remove every event on a projection branch and clear any "
               "refutation marker. Use for cleanup. Main branch is protected.",
               {{&kBranch, "Branch name to prune (not 'main')", true}}, {&kBranch},
               &tool_handlers::prune_branch, kDestructive | kIdempotent),
          tool("is_refuted", "Check whether a branch is currently marked as refuted.",
               {{&kBranch, "Branch name", true}}, {&kBranch}, &tool_handlers::is_refuted,
               kReadOnly | kIdempotent),
          tool("get_projections",
               "List every projection event (i.e. every non-main-branch event). Without a branch "
               "filter, skips refuted branches so you see only the open projections. Pass an "
               "explicit "
               "branch name to retrieve events on a specific projection branch even if it is "
               "refuted. "
               "Use this to enumerate the open forward-looking predictions the agent is currently "
               "entertaining, or to fetch the events on a named branch for audit purposes.",
               {{&kBranch,
                 "Optional branch filter. Omit to list all non-refuted projection branches; name a "
                 "specific branch to include it even if refuted."}},
               {&kBranch}, &tool_handlers::get_projections,
               kReadOnly | kIdempotent | kListResult | kScoped),
          tool("get_refuted_branches",
               "List the names of every projection branch currently marked as refuted. Refuted "
               "branches are preserved (their events are still queryable by explicit branch "
               "name and via why_not) but default queries skip them. Use this as the starting "
               "point for a counterfactual sweep — pair it with why_not to enumerate every "
               "refuted prediction and its would-have-been causal chain.",
               {}, {}, &tool_handlers::get_refuted_branches, kReadOnly | kIdempotent | kListResult),
          tool("get_all_events",
               "Return every event currently in the store, across all branches (including refuted) "
               "and "
               "all versions, in insertion order. Useful for introspection when you need the full "
               "shape "
               "of the memory and the targeted query tools (explain, query_range, get_event) are "
               "too "
               "narrow. Returns events as full records with id, valid_from, valid_to, recorded_at, "
               "type, data, causal_links, branch_id, and confidence.",
               {}, {}, &tool_handlers::get_all_events,
               kReadOnly | kIdempotent | kListResult | kScoped),
          tool("why_not",
               "Counterfactual query: 'why did this event NOT happen?' Returns one entry per "
               "refuted projection branch that contained a prediction of the given event id. "
               "Each entry has the refuted branch name, the predicted event (with "
               "data/confidence/links), and the would-have-been causal chain walked across all "
               "branches (not just refuted ones) so you see the full hypothetical ancestry. "
               "Empty if the event actually happened on main, if no prediction of it was ever "
               "made, or if every predicting branch was promoted rather than refuted. Use this "
               "to answer 'what almost happened?' without losing the bitemporal distinction.",
               {{&kId, "Event id that did not happen", true}}, {&kId}, &tool_handlers::why_not,
               kReadOnly | kIdempotent | kListResult),
          tool("explain_with",
               "Hypothetical explain: ask 'if this event had happened, what would its causal "
               "explanation look like?' Clones the current core, applies the supplied mutation "
               "event "
               "via add_event on the fork, then runs explain() against the fork. The original core "
               "is "
               "untouched — callers can test causal hypotheses without committing them. The "
               "`mutation` "
               "argument takes the same shape as add_event (id, valid_from, valid_to required; "
               "type, "
               "data, causal_links, branch_id, confidence, recorded_at optional).",
               {{&kTargetId, "Event id to explain in the fork", true},
                {&kMutation, "Event to add to the fork", true},
                {&kAsOf, "Transaction-time ceiling for the explain"},
                {&kRequireCompletedBefore, "Only include ancestors completed before target start",
                 false, true},
                {&kBranch, "Branch filter for the explain"}},
               {&kMutation, &kBranch, &kRequireCompletedBefore, &kAsOf, &kTargetId},
               &tool_handlers::explain_with, kReadOnly | kIdempotent | kPagedCauses),
          tool("list_tools", "Return the full list of available tools with their input schemas.",
               {}, {}, &tool_handlers::list_tools, kReadOnly | kIdempotent),
      }) {
    // Initializer list elements are const, so this copies the definition into the table.
    table.push_back(tool);
  }
  return table;
}

// These three keys are the ones in_format reads back when it rewraps an entry, and mcp_annotations
// finds the tool again by its name, so renaming a key here breaks the provider formats.
json catalogue_entry(const ToolDefinition& tool, json input_schema) {
  return {{"name", tool.name},
          {"description", tool.description},
          {"input_schema", std::move(input_schema)}};
}

json checked_entry(const ToolDefinition& tool) {
  // The checked schema is not stored in the definition as the open one is; it is built here, and
  // the callers keep the finished catalogues.
  return catalogue_entry(tool, checked_object_schema(tool.checked_arguments));
}

}  // namespace

// The first call builds the table, and C++ makes that happen once even with several threads
// calling. The vector is not changed afterwards, so the span and pointers into it stay valid while
// the program runs.
std::span<const ToolDefinition> tool_table() {
  static const std::vector<ToolDefinition> table = build_tool_table();
  return table;
}

// Stands outside the table, so a loop over tool_table does not meet it; offered_tools, find_tool
// and offered_catalogue add it separately. Neither argument is marked required, because either one
// alone will do.
const ToolDefinition& erase_tool() {
  static const ToolDefinition erase =
      tool("erase",
           "Erase events for good: every version of the given ids, and of every id starting with "
           "prefix, on every branch, from the memory and from every file it keeps. Nothing of them "
           "stays in history and no as_of brings them back. Give ids, prefix or both; answers how "
           "many versions went. To say that an event no longer holds and keep its history, use "
           "retract.",
           {{&kIds, "Event ids to erase"},
            {&kPrefix, "Erase every id starting with this text (not empty)"}},
           {}, &tool_handlers::erase, kCheckedOnly | kDestructive | kIdempotent);
  return erase;
}

namespace {

// A checked offer takes in the whole table; an unchecked one leaves out search, retract and
// history.
bool offers_table_tool(ToolOffer offer, const ToolDefinition& tool) {
  return offer.checked || !tool.has(kCheckedOnly);
}

// A ToolOffer of {false, true} can be formed, so asking for both flags here keeps erase out of an
// unchecked offer even then.
bool offers_erase(ToolOffer offer) {
  return offer.checked && offer.erase;
}

}  // namespace

// Table order with erase last, the same order as offered_catalogue, so the names in an error line
// up with the schemas. The pointers refer to static definitions and must not be freed.
std::vector<const ToolDefinition*> offered_tools(ToolOffer offer) {
  std::vector<const ToolDefinition*> offered;
  for (const ToolDefinition& tool : tool_table()) {
    if (offers_table_tool(offer, tool)) offered.push_back(&tool);
  }
  if (offers_erase(offer)) offered.push_back(&erase_tool());
  return offered;
}

// Names are matched exactly, case included. A tool that exists but is not offered is passed over
// and ends as null, the same as an unknown name: "search" under {false, false} gives null, under
// {true, false} its definition.
const ToolDefinition* find_tool(std::string_view name, ToolOffer offer) {
  for (const ToolDefinition& tool : tool_table()) {
    if (tool.name == name && offers_table_tool(offer, tool)) return &tool;
  }
  if (offers_erase(offer) && name == erase_tool().name) return &erase_tool();
  return nullptr;
}

// Erase is out of reach through this overload, whichever flag is passed.
const ToolDefinition* find_tool(std::string_view name, bool checked) {
  return find_tool(name, ToolOffer{checked, false});
}

json tool_catalogue() {
  json catalogue = json::array();
  for (const ToolDefinition& tool : tool_table()) {
    if (!tool.has(kCheckedOnly)) catalogue.push_back(catalogue_entry(tool, tool.input_schema));
  }
  return catalogue;
}

// Takes the whole table without a filter, checked-only tools included, and leaves erase to
// offered_catalogue. Built once, on the first call, then returned by reference.
const json& checked_tool_catalogue() {
  static const json catalogue = [] {
    json checked = json::array();
    for (const ToolDefinition& tool : tool_table()) {
      checked.push_back(checked_entry(tool));
    }
    return checked;
  }();
  return catalogue;
}

// Both static catalogues are built on the first call, whatever the offer, and later calls pick one
// by reference. A caller that needs its own copy takes one, as get_tool_schemas does by returning
// a value.
const json& offered_catalogue(ToolOffer offer) {
  static const json open = tool_catalogue();
  static const json with_erase = [] {
    // A copy, so that adding erase leaves the shared checked catalogue as it is.
    json catalogue = checked_tool_catalogue();
    catalogue.push_back(checked_entry(erase_tool()));
    return catalogue;
  }();
  // Tested first, so an unchecked offer gets the open catalogue whatever its erase flag says.
  if (!offer.checked) return open;
  return offers_erase(offer) ? with_erase : checked_tool_catalogue();
}

}  // namespace taverin
