#pragma once
// Checks a tool call's arguments against the tool's own input schema before anything runs, so a
// model learns which argument to fix and how; and keeps results within RFC 8259 JSON.

#include <string_view>

#include "tools/json_codec.h"

namespace taverin {

// The arguments as the dispatcher reads them, after checking them against input_schema (an
// object schema of the checked catalogue): members that are null are dropped (null means
// absent, as strict schemas send it), and "data" given as a list of {"key", "value"} pairs
// becomes an object. null arguments read as {}. Throws std::invalid_argument whose message names
// the tool, the argument and what it must be: an unknown argument lists the accepted ones, a
// closed list of names ("relation") lists them all.
json check_arguments(std::string_view tool, const json& input_schema, const json& args);

// value with every floating-point number that is NaN or infinite replaced by null, so that it
// serialises as RFC 8259 JSON. Walks iteratively.
json finite_numbers_only(json value);

}  // namespace taverin
