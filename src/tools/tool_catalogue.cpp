#include "tools/tool_catalogue.h"

#include <array>
#include <optional>
#include <string>

#include "reasoning/allen_relation.h"

namespace taverin {
namespace {

constexpr std::string_view kTimeSuffix = " (ISO 8601 UTC or int64 ns)";
constexpr const char* kDataDescription = "string -> string key-value metadata";
constexpr const char* kCausalLinksDescription = "ids of events this event depends on";
constexpr const char* kConfidenceDescription = "0..1 probability";
constexpr const char* kMutationDescription = "Event to add to the fork";
constexpr const char* kTransactionCeiling = "Transaction-time ceiling";
constexpr const char* kBranchFilter = "Branch filter";

json data_property_schema(std::optional<std::string_view> description = std::nullopt) {
  json schema{{"type", "object"}};
  if (description) schema["description"] = *description;
  return schema;
}

json causal_links_property_schema(std::optional<std::string_view> description = std::nullopt) {
  json schema{{"type", "array"}, {"items", {{"type", "string"}}}};
  if (description) schema["description"] = *description;
  return schema;
}

json confidence_property_schema() {
  return {{"type", "number"}, {"description", kConfidenceDescription}};
}

json mutation_property_schema() {
  return {{"type", "object"}, {"description", kMutationDescription}};
}

}  // namespace

json string_property_schema(std::string_view description) {
  return {{"type", "string"}, {"description", description}};
}

json time_property_schema(std::string_view description) {
  return string_property_schema(std::string(description).append(kTimeSuffix));
}

json boolean_property_schema(std::string_view description, bool default_value) {
  return {{"type", "boolean"}, {"description", description}, {"default", default_value}};
}

namespace {

json count_property_schema(std::string_view description) {
  return {{"type", "integer"}, {"minimum", 0}, {"description", description}};
}

json object_schema(json properties, const std::vector<std::string>& required) {
  json input_schema{{"type", "object"}, {"properties", std::move(properties)}};
  input_schema["required"] = required;
  return input_schema;
}

// The arguments of the lookups by id: the id, then the two visibility filters.
json id_query_properties() {
  return {{"id", string_property_schema("Event id")},
          {"as_of", time_property_schema(kTransactionCeiling)},
          {"branch", string_property_schema(kBranchFilter)}};
}

// The arguments of the window queries: the closed window, then the two visibility filters.
json window_query_properties() {
  return {{"start", time_property_schema("Window start")},
          {"end", time_property_schema("Window end")},
          {"as_of", time_property_schema(kTransactionCeiling)},
          {"branch", string_property_schema(kBranchFilter)}};
}

constexpr std::initializer_list<ArgumentSlot> kWalkOrder = {ArgumentSlot::kBranch,
                                                            ArgumentSlot::kAsOf, ArgumentSlot::kId};

ToolDefinition tool(std::string_view name, std::string_view description, json properties,
                    const std::vector<std::string>& required,
                    std::initializer_list<ArgumentSlot> reading_order, ToolHandler handler,
                    std::uint32_t flags) {
  return {name, description, object_schema(std::move(properties), required), reading_order,
          handler, flags};
}

std::vector<ToolDefinition> build_tool_table() {
  std::vector<ToolDefinition> table;
  for (auto& tool : std::initializer_list<ToolDefinition>{
      tool("now",
           "Current monotonic transaction time. Returns {iso, ns}. Use this as an offset "
           "anchor when constructing future timestamps.",
           json::object(), {},
           {}, &tool_handlers::now, kReadOnly),
      tool(
          "add_event",
          "Add a ground-truth event to the main branch. Required fields: id, valid_from, valid_to. "
          "Optional: type, data, causal_links, recorded_at (defaults to now), branch_id, "
          "confidence.",
          json{{"id", string_property_schema("Stable event identifier")},
               {"valid_from", time_property_schema("Start of the event's valid interval")},
               {"valid_to", time_property_schema("End of the event's valid interval")},
               {"recorded_at", time_property_schema("When the system learned of the event")},
               {"type", string_property_schema("Event category (e.g. perception, action)")},
               {"data", data_property_schema(kDataDescription)},
               {"causal_links", causal_links_property_schema(kCausalLinksDescription)},
               {"branch_id", string_property_schema("Branch name; defaults to main")},
               {"confidence", confidence_property_schema()}},
          {"id", "valid_from", "valid_to"},
          {ArgumentSlot::kEvent}, &tool_handlers::add_event, 0),
      tool(
          "add_projection",
          "Add a hypothetical/future event on a non-main branch. Same fields as add_event but "
          "branch_id must not be 'main'.",
          json{{"id", string_property_schema("Stable event identifier")},
               {"valid_from", time_property_schema("Start of the projected interval")},
               {"valid_to", time_property_schema("End of the projected interval")},
               {"recorded_at", time_property_schema("When the projection was made")},
               {"type", string_property_schema("Event category")},
               {"data", data_property_schema()},
               {"causal_links", causal_links_property_schema()},
               {"branch_id", string_property_schema("Projection branch name (must not be 'main')")},
               {"confidence", confidence_property_schema()}},
          {"id", "valid_from", "valid_to", "branch_id"},
          {ArgumentSlot::kEvent}, &tool_handlers::add_projection, 0),
      tool("get_event",
           "Look up the latest version of an event by id. Optional as_of to replay the "
           "system's past belief state. Optional branch to filter.",
           id_query_properties(), {"id"},
           {ArgumentSlot::kBranch, ArgumentSlot::kAsOf, ArgumentSlot::kId},
           &tool_handlers::get_event, kReadOnly | kIdempotent),
      tool("history",
           "Every recorded version of one event id, oldest first (ascending recorded_at, ties in "
           "order of addition): corrections, projections and versions on refuted branches "
           "included. Optional branch to keep only that branch's versions.",
           json{{"id", string_property_schema("Event id")},
                {"branch", string_property_schema(kBranchFilter)}},
           {"id"}, {ArgumentSlot::kId, ArgumentSlot::kBranch}, &tool_handlers::history,
           kCheckedOnly | kReadOnly | kIdempotent | kListResult),
      tool("search",
           "Recall by content: events whose type or data values hold the query's words, best "
           "match first (BM25; words are stemmed, case and accents ignored, Chinese, Japanese "
           "and Korean read by overlapping pairs of characters, and a word of 5 to 24 characters "
           "that no event holds is read as the nearest word that events hold; at most 256 "
           "distinct words), each with its score and the "
           "data keys that matched. Without a query, the events that pass the filters, "
           "newest first. Reads the main branch (ground truth) unless branch names another, so "
           "a projection never stands in for the fact. Filters: start and end (together: the "
           "valid interval overlaps them), as_of, branch, types, where (data keys with exact "
           "values) and ids. latest_only (default true) matches only each event's current "
           "version, so corrected facts no longer match their old text. Hits come a page at a "
           "time (limit, default 10, and offset); when more remain the envelope holds \"page\": "
           "{\"next_offset\", \"total\"}.",
           json{{"query", string_property_schema("Words to look for (at most 256 distinct)")},
                {"start", time_property_schema("Window start")},
                {"end", time_property_schema("Window end")},
                {"as_of", time_property_schema(kTransactionCeiling)},
                {"branch", string_property_schema("Branch to search (default main, the ground "
                                                  "truth); a projection branch, even refuted")},
                {kLatestOnlyArgument,
                 boolean_property_schema("If true, only the current version of each id can match",
                                         true)},
                {"types", causal_links_property_schema("Event types to keep")},
                {"where", {{"type", "object"},
                           {"additionalProperties", {{"type", "string"}}},
                           {"description", "Data keys and the exact values they must hold"}}},
                {"ids", causal_links_property_schema("Event ids to keep")},
                {kLimitArgument, count_property_schema("Return at most this many hits (default " +
                                                       std::to_string(kDefaultSearchLimit) + ")")},
                {kOffsetArgument, count_property_schema("Skip this many hits first (default 0)")}},
           {}, {}, &tool_handlers::search, kCheckedOnly | kReadOnly | kIdempotent),
      tool("query_range",
           "Events whose valid interval overlaps [start, end]. Bitemporal and branch-aware.",
           window_query_properties(), {"start", "end"},
           {ArgumentSlot::kStart, ArgumentSlot::kEnd, ArgumentSlot::kBranch, ArgumentSlot::kAsOf},
           &tool_handlers::query_range, kReadOnly | kIdempotent | kListResult | kWindowRead),
      tool(
          "explain",
          "Causal ancestry of an event, returned as full events in temporal order. Answers 'why "
          "did this happen?' from the system's belief state at the given transaction time.",
          json{{"id", string_property_schema("Event to explain")},
               {"as_of", time_property_schema(kTransactionCeiling)},
               {"require_completed_before",
                boolean_property_schema(
                    "If true, only include causes whose valid_to is at or before the target's "
                    "valid_from (completed causes). If false, also include ongoing context events.",
                    true)},
               {"branch", string_property_schema(kBranchFilter)}},
          {"id"},
          {ArgumentSlot::kBranch, ArgumentSlot::kRequireCompletedBefore, ArgumentSlot::kAsOf,
           ArgumentSlot::kId},
          &tool_handlers::explain, kReadOnly | kIdempotent | kPagedCauses),
      tool("what_happened_during",
           "Events overlapping a time window, returned as full events. Answers 'what was "
           "going on during this interval?'.",
           window_query_properties(), {"start", "end"},
           {ArgumentSlot::kStart, ArgumentSlot::kEnd, ArgumentSlot::kBranch, ArgumentSlot::kAsOf},
           &tool_handlers::what_happened_during,
           kReadOnly | kIdempotent | kListResult | kWindowRead),
      tool("get_ancestors", "Transitive causal ancestors of an event (ids only).",
           id_query_properties(), {"id"},
           kWalkOrder, &tool_handlers::get_ancestors, kReadOnly | kIdempotent | kListResult),
      tool("get_descendants", "Transitive causal descendants of an event (ids only).",
           id_query_properties(), {"id"},
           kWalkOrder, &tool_handlers::get_descendants, kReadOnly | kIdempotent | kListResult),
      tool("get_causes", "Direct causal parents of an event (ids only).",
           id_query_properties(), {"id"},
           kWalkOrder, &tool_handlers::get_causes, kReadOnly | kIdempotent | kListResult),
      tool("get_effects", "Direct causal children of an event (ids only).",
           id_query_properties(), {"id"},
           kWalkOrder, &tool_handlers::get_effects, kReadOnly | kIdempotent | kListResult),
      tool("find_related",
           "Find events standing in a given Allen interval relation to a source event. "
           "Relation names: precedes, meets, overlaps, finished_by, contains, starts, "
           "equals, started_by, during, finishes, overlapped_by, met_by, preceded_by.",
           json{{"id", string_property_schema("Source event id")},
                {"relation", string_property_schema("Allen relation name (snake_case)")},
                {"as_of", time_property_schema(kTransactionCeiling)},
                {"branch", string_property_schema(kBranchFilter)}},
           {"id", "relation"},
           {ArgumentSlot::kRelation, ArgumentSlot::kBranch, ArgumentSlot::kAsOf, ArgumentSlot::kId},
           &tool_handlers::find_related, kReadOnly | kIdempotent | kListResult),
      tool("promote_branch",
           "Promote a projection branch to ground truth. Appends main-branch copies of "
           "every event on the source branch with a fresh monotonic recorded_at, preserving "
           "the originals so bitemporal as_of queries before the promotion still see the "
           "projection form. Clears any refutation marker on the branch.",
           json{{"branch", string_property_schema("Branch name to promote (not 'main')")}},
           {"branch"},
           {ArgumentSlot::kRequiredBranch}, &tool_handlers::promote_branch, 0),
      tool(
          "refute_branch",
          "Mark a projection branch as refuted. Non-destructive: event data is preserved, but "
          "default queries will skip this branch. Explicit branch-name queries still see it.",
          json{{"branch", string_property_schema("Branch name to refute (not 'main')")}},
          {"branch"},
          {ArgumentSlot::kRequiredBranch}, &tool_handlers::refute_branch, kIdempotent),
      tool("prune_branch",
           "Destructively remove every event on a projection branch and clear any "
           "refutation marker. Use for cleanup. Main branch is protected.",
           json{{"branch", string_property_schema("Branch name to prune (not 'main')")}},
           {"branch"},
           {ArgumentSlot::kRequiredBranch}, &tool_handlers::prune_branch,
           kDestructive | kIdempotent),
      tool("is_refuted", "Check whether a branch is currently marked as refuted.",
           json{{"branch", string_property_schema("Branch name")}}, {"branch"},
           {ArgumentSlot::kRequiredBranch}, &tool_handlers::is_refuted, kReadOnly | kIdempotent),
      tool(
          "get_projections",
          "List every projection event (i.e. every non-main-branch event). Without a branch "
          "filter, skips refuted branches so you see only the open projections. Pass an explicit "
          "branch name to retrieve events on a specific projection branch even if it is refuted. "
          "Use this to enumerate the open forward-looking predictions the agent is currently "
          "entertaining, or to fetch the events on a named branch for audit purposes.",
          json{{"branch", string_property_schema(
                              "Optional branch filter. Omit to list all non-refuted projection "
                              "branches; name a specific branch to include it even if refuted.")}},
          {},
          {ArgumentSlot::kBranch}, &tool_handlers::get_projections,
          kReadOnly | kIdempotent | kListResult),
      tool("get_refuted_branches",
           "List the names of every projection branch currently marked as refuted. Refuted "
           "branches are preserved (their events are still queryable by explicit branch "
           "name and via why_not) but default queries skip them. Use this as the starting "
           "point for a counterfactual sweep — pair it with why_not to enumerate every "
           "refuted prediction and its would-have-been causal chain.",
           json::object(), {},
           {}, &tool_handlers::get_refuted_branches, kReadOnly | kIdempotent | kListResult),
      tool(
          "get_all_events",
          "Return every event currently in the store, across all branches (including refuted) and "
          "all versions, in insertion order. Useful for introspection when you need the full shape "
          "of the memory and the targeted query tools (explain, query_range, get_event) are too "
          "narrow. Returns events as full records with id, valid_from, valid_to, recorded_at, "
          "type, data, causal_links, branch_id, and confidence.",
          json::object(), {},
          {}, &tool_handlers::get_all_events, kReadOnly | kIdempotent | kListResult),
      tool("why_not",
           "Counterfactual query: 'why did this event NOT happen?' Returns one entry per "
           "refuted projection branch that contained a prediction of the given event id. "
           "Each entry has the refuted branch name, the predicted event (with "
           "data/confidence/links), and the would-have-been causal chain walked across all "
           "branches (not just refuted ones) so you see the full hypothetical ancestry. "
           "Empty if the event actually happened on main, if no prediction of it was ever "
           "made, or if every predicting branch was promoted rather than refuted. Use this "
           "to answer 'what almost happened?' without losing the bitemporal distinction.",
           json{{"id", string_property_schema("Event id that did not happen")}}, {"id"},
           {ArgumentSlot::kId}, &tool_handlers::why_not, kReadOnly | kIdempotent | kListResult),
      tool(
          "explain_with",
          "Hypothetical explain: ask 'if this event had happened, what would its causal "
          "explanation look like?' Clones the current core, applies the supplied mutation event "
          "via add_event on the fork, then runs explain() against the fork. The original core is "
          "untouched — callers can test causal hypotheses without committing them. The `mutation` "
          "argument takes the same shape as add_event (id, valid_from, valid_to required; type, "
          "data, causal_links, branch_id, confidence, recorded_at optional).",
          json{{"target_id", string_property_schema("Event id to explain in the fork")},
               {"mutation", mutation_property_schema()},
               {"as_of", time_property_schema("Transaction-time ceiling for the explain")},
               {"require_completed_before",
                boolean_property_schema("Only include ancestors completed before target start",
                                        true)},
               {"branch", string_property_schema("Branch filter for the explain")}},
          {"target_id", "mutation"},
          {ArgumentSlot::kMutation, ArgumentSlot::kBranch, ArgumentSlot::kRequireCompletedBefore,
           ArgumentSlot::kAsOf, ArgumentSlot::kTargetId},
          &tool_handlers::explain_with, kReadOnly | kIdempotent | kPagedCauses),
      tool("list_tools", "Return the full list of available tools with their input schemas.",
           json::object(), {},
           {}, &tool_handlers::list_tools, kReadOnly | kIdempotent),
  }) {
    table.push_back(tool);
  }
  return table;
}

// --- the checked form --------------------------------------------------------------------------

constexpr std::array<std::string_view, 6> kTimeArguments = {
    "as_of", "start", "end", "valid_from", "valid_to", "recorded_at"};

bool is_time_argument(std::string_view name) {
  for (std::string_view candidate : kTimeArguments) {
    if (candidate == name) return true;
  }
  return false;
}

// The property as the checker reads it.
json checked_property(const std::string& name, json property) {
  if (is_time_argument(name)) property["type"] = json::array({"string", "integer"});
  if (name == "data") property["additionalProperties"] = {{"type", "string"}};
  if (name == "confidence") {
    property["minimum"] = 0;
    property["maximum"] = 1;
  }
  if (name == "relation") {
    property["enum"] = json::array();
    for (std::string_view relation : kAllenRelationNames) property["enum"].push_back(relation);
  }
  return property;
}

// The input schema of a closed object whose members are read as checked_property says.
json closed_schema(const json& input_schema) {
  json schema = input_schema;
  for (auto& [name, property] : schema["properties"].items()) {
    property = checked_property(name, property);
  }
  schema["additionalProperties"] = false;
  return schema;
}

// The event object that "explain_with" forks the store with: add_event's own arguments.
json checked_mutation_schema(const json& described) {
  json schema = closed_schema(find_tool("add_event", false)->input_schema);
  schema["description"] = described["description"];
  return schema;
}

json catalogue_entry(const ToolDefinition& tool, json input_schema) {
  return {{"name", tool.name},
          {"description", tool.description},
          {"input_schema", std::move(input_schema)}};
}

json build_checked_input_schema(const ToolDefinition& tool) {
  json schema = closed_schema(tool.input_schema);
  json& properties = schema["properties"];
  if (properties.contains("mutation")) {
    properties["mutation"] = checked_mutation_schema(properties["mutation"]);
  }
  if (tool.has(kWindowRead)) {
    properties[kLatestOnlyArgument] = {
        {"type", "boolean"},
        {"default", false},
        {"description",
         "If true, only the latest visible version of each id, and only when that version "
         "overlaps the window."}};
  }
  if (tool.pages()) {
    properties[kLimitArgument] = count_property_schema(
        "Return at most this many items (default " + std::to_string(kDefaultPageLimit) + ")");
    properties[kOffsetArgument] = count_property_schema("Skip this many items first (default 0)");
  }
  return schema;
}

}  // namespace

std::span<const ToolDefinition> tool_table() {
  static const std::vector<ToolDefinition> table = build_tool_table();
  return table;
}

const ToolDefinition* find_tool(std::string_view name, bool checked) {
  for (const ToolDefinition& tool : tool_table()) {
    if (tool.name == name && (checked || !tool.has(kCheckedOnly))) return &tool;
  }
  return nullptr;
}

json tool_catalogue() {
  json catalogue = json::array();
  for (const ToolDefinition& tool : tool_table()) {
    if (!tool.has(kCheckedOnly)) catalogue.push_back(catalogue_entry(tool, tool.input_schema));
  }
  return catalogue;
}

const json& checked_tool_catalogue() {
  static const json catalogue = [] {
    json checked = json::array();
    for (const ToolDefinition& tool : tool_table()) {
      checked.push_back(catalogue_entry(tool, build_checked_input_schema(tool)));
    }
    return checked;
  }();
  return catalogue;
}

const json& checked_input_schema(const ToolDefinition& tool) {
  const auto index = static_cast<std::size_t>(&tool - tool_table().data());
  return checked_tool_catalogue()[index]["input_schema"];
}

}  // namespace taverin
