#pragma once
// The catalogue of the checked tool adapter: the same tools with schemas exact enough to check a
// call against (closed argument lists, both time forms, string-valued data, the relation names,
// ranges), paging on every list result, latest-only window reads, one id's history and search.

#include <string_view>

#include "tools/json_codec.h"

namespace taverin {

// The arguments that page a list result; both optional, non-negative integers.
inline constexpr const char* kLimitArgument = "limit";
inline constexpr const char* kOffsetArgument = "offset";
// The window reads' switch to the latest visible version of each id.
inline constexpr const char* kLatestOnlyArgument = "latest_only";

// The checked catalogue: the default one with "history" and "search" after "get_event", every
// input schema closed ("additionalProperties": false) and each property typed as the checked
// dispatcher reads it. Every call builds the same content.
json checked_tool_catalogue();

// The tool object named name in a catalogue, or nullptr.
const json* find_catalogue_tool(const json& catalogue, std::string_view name);

}  // namespace taverin
