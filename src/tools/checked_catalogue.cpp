/*
 * Builds the checked catalogue by copying each tool of tool_catalogue(), rewriting its properties
 * by name and closing its argument list. checked_tool does the work for one tool: it closes the
 * schema first, then gives "mutation" the rules of add_event and adds the latest-only switch and
 * the paging arguments. Which tools get these extras depends on the name arrays at the top, so a
 * new list tool has to be named there. Nothing is cached here, so a caller that needs the
 * catalogue often should keep the result.
 */
#include "tools/checked_catalogue.h"

#include <array>
#include <string>

#include "reasoning/allen_relation.h"
#include "tools/tool_catalogue.h"

namespace taverin {
namespace {

// Matched by property name in whatever tool declares it, so these names must not be used for an
// argument that is not a time.
constexpr std::array<std::string_view, 6> kTimeArguments = {
    "as_of", "start", "end", "valid_from", "valid_to", "recorded_at"};

// Tools whose result is a list, and so take "limit" and "offset".
constexpr std::array<std::string_view, 13> kListTools = {
    "query_range",     "what_happened_during", "get_ancestors",
    "get_descendants", "get_causes",           "get_effects",
    "find_related",    "get_projections",      "get_all_events",
    "why_not",         "get_refuted_branches", "history",
    "search"};

// "search" stays out: it declares its own "latest_only" with default true, which the entry added
// for these tools would overwrite with false.
constexpr std::array<std::string_view, 2> kWindowReads = {"query_range", "what_happened_during"};

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::string_view candidate : names) {
    if (candidate == name) return true;
  }
  return false;
}

// The minimum of 0 matters because the adapter reads both counts as unsigned 64-bit numbers.
json count_property_schema(std::string_view description) {
  return {{"type", "integer"}, {"minimum", 0}, {"description", description}};
}

// Declares no paging arguments itself; they come from checked_tool, because kListTools holds
// "history".
json history_tool() {
  return tool_schema(
      "history",
      "Every recorded version of one event id, oldest first (ascending recorded_at, ties in order "
      "of addition): corrections, projections and versions on refuted branches included. "
      "Optional branch to keep only that branch's versions.",
      json{{"id", string_property_schema("Event id")},
           {"branch", string_property_schema("Branch filter")}},
      {"id"});
}

json string_list_schema(std::string_view description) {
  return {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", description}};
}

// No argument is required. That start and end must come together is not expressed in the schema;
// the search handler enforces it.
json search_tool() {
  return tool_schema(
      "search",
      "Recall by content: events whose type or data values hold the query's words, best match "
      "first (BM25; words are stemmed, case and accents ignored), each with its score and the "
      "data keys that matched. Without a query, the events that pass the filters, newest first. "
      "Filters: start and end (together: the valid interval overlaps them), as_of, branch, "
      "types, where (data keys with exact values) and ids. latest_only (default true) matches "
      "only each event's current version, so corrected facts no longer match their old text. "
      "limit defaults to 10.",
      json{{"query", string_property_schema("Words to look for")},
           {"start", time_property_schema("Window start")},
           {"end", time_property_schema("Window end")},
           {"as_of", time_property_schema("Transaction-time ceiling")},
           {"branch", string_property_schema("Branch filter")},
           {"latest_only", boolean_property_schema(
                               "If true, only the current version of each id can match", true)},
           {"types", string_list_schema("Event types to keep")},
           {"where", {{"type", "object"},
                      {"additionalProperties", {{"type", "string"}}},
                      {"description", "Data keys and the exact values they must hold"}}},
           {"ids", string_list_schema("Event ids to keep")}},
      {});
}

// The property as the checked dispatcher reads it.
json checked_property(const std::string& name, json property) {
  // Replaces whatever type the property had, to match parse_timestamp, which takes ISO text or
  // integer nanoseconds.
  if (is_one_of(kTimeArguments, name)) property["type"] = json::array({"string", "integer"});
  // event_from_json reads each data value as a string and throws on any other type, so {"count":
  // 3} has to be sent as {"count": "3"}.
  if (name == "data") property["additionalProperties"] = {{"type", "string"}};
  if (name == "confidence") {
    property["minimum"] = 0;
    property["maximum"] = 1;
  }
  if (name == "relation") {
    // Starts from an empty array so that a list already in the property is replaced, not extended.
    property["enum"] = json::array();
    for (std::string_view relation : kAllenRelationNames) property["enum"].push_back(relation);
  }
  return property;
}

// The input schema of a closed object whose members are read as checked_property says.
json closed_schema(const json& input_schema) {
  json schema = input_schema;
  // property refers to the member inside schema, so assigning to it rewrites the copy in place; no
  // key is added during the loop.
  for (auto& [name, property] : schema["properties"].items()) {
    property = checked_property(name, property);
  }
  // Closes the top level only. A nested object such as "where" keeps its own additionalProperties.
  schema["additionalProperties"] = false;
  return schema;
}

// The event object that "explain_with" forks the store with: add_event's own arguments.
json mutation_schema(const json& add_event_tool, const json& described) {
  json schema = closed_schema(add_event_tool["input_schema"]);
  // The text comes from the "mutation" property it replaces, which must have a description:
  // reading a missing key of a const json is undefined.
  schema["description"] = described["description"];
  return schema;
}

void add_paging(json& properties) {
  properties[kLimitArgument] = count_property_schema("Return at most this many items");
  properties[kOffsetArgument] = count_property_schema("Skip this many items first (default 0)");
}

json checked_tool(const json& tool, const json& add_event_tool) {
  json checked = tool;
  const std::string name = tool["name"];
  json& schema = checked["input_schema"];
  schema = closed_schema(schema);
  // Taken after the assignment above, which replaces the whole schema and would leave an earlier
  // reference dangling.
  json& properties = schema["properties"];
  // Tested with contains because operator[] on a mutable object would insert an empty "mutation"
  // into tools that have none.
  if (properties.contains("mutation")) {
    properties["mutation"] = mutation_schema(add_event_tool, properties["mutation"]);
  }
  if (is_one_of(kWindowReads, name)) {
    properties[kLatestOnlyArgument] = {
        {"type", "boolean"},
        {"default", false},
        {"description",
         "If true, only the latest visible version of each id, and only when that version "
         "overlaps the window."}};
  }
  if (is_one_of(kListTools, name)) add_paging(properties);
  return checked;
}

}  // namespace

// The pointer leads into catalogue, so it is good only while that object lives unchanged. Each
// element must have a string "name".
const json* find_catalogue_tool(const json& catalogue, std::string_view name) {
  for (const json& tool : catalogue) {
    if (tool["name"].get_ref<const std::string&>() == name) return &tool;
  }
  return nullptr;
}

json checked_tool_catalogue() {
  const json catalogue = tool_catalogue();
  // Dereferenced without a test: the default catalogue must hold "add_event". The reference leads
  // into the local catalogue, which outlives the loop.
  const json& add_event_tool = *find_catalogue_tool(catalogue, "add_event");
  json checked = json::array();
  for (const json& tool : catalogue) {
    checked.push_back(checked_tool(tool, add_event_tool));
    // The two extra tools take the same path as the others, which is how they get closed schemas
    // and paging.
    if (tool["name"] == "get_event") {
      checked.push_back(checked_tool(history_tool(), add_event_tool));
      checked.push_back(checked_tool(search_tool(), add_event_tool));
    }
  }
  return checked;
}

}  // namespace taverin
