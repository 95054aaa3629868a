#pragma once
// The tool catalogue in the shapes that model providers and MCP clients take tool definitions in.
// Only the wrapping changes; names, descriptions and argument schemas stay the catalogue's own.

#include <optional>
#include <string_view>

#include "tools/json_codec.h"

namespace taverin {

enum class ToolFormat {
  kCatalogue,   // {"name", "description", "input_schema"}, as get_tool_schemas() lists them
  kOpenAIChat,  // {"type": "function", "function": {"name", "description", "parameters", "strict"}}
  kOpenAIResponses,  // {"type": "function", "name", "description", "parameters", "strict"}
  kAnthropic,        // {"name", "description", "input_schema"}
  kMcp,              // {"name", "description", "inputSchema", "annotations"}
};

// The format named "catalogue", "openai_chat", "openai_responses", "anthropic" or "mcp".
std::optional<ToolFormat> parse_tool_format(std::string_view name);

// catalogue (tool objects as get_tool_schemas lists them) in format. strict turns every input
// schema into the form OpenAI's strict mode accepts: each object closed
// ("additionalProperties": false) with all its properties required, the optional ones typed as
// nullable (absent is sent as null), no "default", string-to-string maps as lists of
// {"key", "value"} pairs, and maps of strings or comparisons (search's where) as lists of
// {"key", "op", "value"} items. Throws std::invalid_argument when strict is asked of a schema that
// cannot be made strict (an open object) or of a format other than the two OpenAI ones.
json tools_in_format(const json& catalogue, ToolFormat format, bool strict);

}  // namespace taverin
