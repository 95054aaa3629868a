#pragma once
// The catalogue of tools offered to a language-model agent: name, description written for the
// agent, and a JSON Schema for the arguments of each tool.

#include <string>
#include <string_view>
#include <vector>

#include "tools/json_codec.h"

namespace taverin {

// The twenty-two tool objects, in catalogue order ("now" first, "list_tools" last); every call
// builds the same content.
json tool_catalogue();

// The property shapes the catalogue is built from.
json string_property_schema(std::string_view description);
// A string property whose description gains the suffix naming both accepted time forms.
json time_property_schema(std::string_view description);
json boolean_property_schema(std::string_view description, bool default_value);
// {"name", "description", "input_schema": {"type": "object", "properties", "required"}}.
json tool_schema(std::string_view name, std::string_view description, json properties,
                 const std::vector<std::string>& required);

}  // namespace taverin
