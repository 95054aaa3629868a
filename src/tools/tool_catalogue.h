#pragma once
// The one table of the tools offered to a language-model agent: for each, its name, the
// description written for the agent, its arguments (from the argument table), the order in which
// the unchecked adapter reads them, its handler and its flags. Both catalogues are built from it.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tools/argument_table.h"
#include "tools/json_codec.h"
#include "tools/tool_handlers.h"

namespace taverin {

// What a tool is, for the catalogues and the dispatcher. Flags combine with |.
enum ToolFlag : std::uint32_t {
  kCheckedOnly = 1u << 0,  // Offered by the checked adapter only.
  kListResult = 1u << 1,   // The result is a list, paged by "limit" and "offset".
  kPagedCauses = 1u << 2,  // The result's "causes" are paged by "limit" and "offset".
  kWindowRead = 1u << 3,   // Takes "latest_only" when checked.
  kReadOnly = 1u << 4,     // Changes nothing.
  kDestructive = 1u << 5,  // Removes what cannot be had back.
  kIdempotent = 1u << 6,   // Calling twice with the same arguments does no more than once.
  kScoped = 1u << 7,       // Takes "prefix" when checked: only ids starting with it are listed.
};

// The page size of a checked list result without "limit".
inline constexpr std::uint64_t kDefaultPageLimit = 100;
// The hits a search answers when the call names no limit.
inline constexpr std::uint64_t kDefaultSearchLimit = 10;

struct ToolDefinition {
  std::string_view name;
  std::string_view description;
  std::vector<ToolArgument> arguments;  // The open schema's properties.
  // The order in which the unchecked adapter reads the arguments, each as the JSON library
  // reads it: the first bad one is the error.
  std::vector<const Argument*> reading_order;
  ToolHandler handler;
  std::uint32_t flags = 0;
  std::uint64_t default_limit = kDefaultPageLimit;  // A checked page's size without "limit".
  // Made from the above: the open input schema, and the arguments of the checked form (the
  // tool's own, then "latest_only" for a window read, "prefix" for a scoped one and
  // "limit"/"offset" for a paged tool unless the tool declares them itself).
  json input_schema;
  std::vector<ToolArgument> checked_arguments;

  bool has(ToolFlag flag) const { return (flags & flag) != 0; }
  bool pages() const { return has(kListResult) || has(kPagedCauses); }
};

// Every tool an adapter offers by default, in catalogue order ("now" first, "history" after
// "get_event", "list_tools" last). Built once; never changes.
std::span<const ToolDefinition> tool_table();
// The tool that removes ids for good, "erase": in no catalogue of the table. Only an adapter made
// to offer it (a checked one) lists it, after the table's tools, and runs it.
const ToolDefinition& erase_tool();

// The tools an adapter offers: the open ones, the checked_only ones too when checked, and
// "erase" only when checked and erase are both set.
struct ToolOffer {
  bool checked = false;
  bool erase = false;
};
// The tools offered, in catalogue order.
std::vector<const ToolDefinition*> offered_tools(ToolOffer offer);
// The offered tool of that exact name, or nullptr.
const ToolDefinition* find_tool(std::string_view name, ToolOffer offer);
// The tool of that exact name (checked_only tools included only when checked), or nullptr.
const ToolDefinition* find_tool(std::string_view name, bool checked);

// The twenty-two tool objects {"name", "description", "input_schema"} of the unchecked adapter.
json tool_catalogue();
// The checked catalogue: every tool, each input schema closed ("additionalProperties": false)
// with exact types (both time forms, string-valued data, the relation names, ranges), and
// "limit"/"offset" on every paged tool, "latest_only" on the window reads; "mutation" is
// add_event's own schema. Built once.
const json& checked_tool_catalogue();
// The catalogue of the tools offered: tool_catalogue(), checked_tool_catalogue(), or the checked
// one followed by "erase". Built once each.
const json& offered_catalogue(ToolOffer offer);

}  // namespace taverin
