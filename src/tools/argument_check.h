#pragma once
// Tool arguments from a call's JSON into typed values, read once, before anything runs: checked
// against the tool's checked schema (so a model learns which argument to fix and how), or read in
// the tool's own order as the unchecked adapter always has.

#include <string_view>

#include "tools/json_codec.h"
#include "tools/tool_arguments.h"
#include "tools/tool_catalogue.h"

namespace taverin {

// The arguments of a checked call, against the tool's checked arguments. Members that are null
// are dropped (null means absent, as strict schemas send it), a flag left out takes its default,
// "data" given as a list of {"key", "value"} pairs is read as an object, a null args as {}, and a
// paged tool without "limit" takes its default_limit. Throws
// std::invalid_argument whose message names the tool, the argument and what it must be: an
// unknown argument lists the accepted ones, a closed list of names ("relation") lists them all.
ToolArguments check_arguments(const ToolDefinition& tool, const json& args);

// The arguments of an unchecked call, read in tool.reading_order, each as the JSON library reads
// it; the first bad one throws (the library's own exceptions, std::runtime_error for a time).
ToolArguments read_arguments(const ToolDefinition& tool, const json& args);

}  // namespace taverin
