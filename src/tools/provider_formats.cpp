/*
 * Turns catalogue entries into the tool definitions a given provider takes, one entry at a time.
 * tools_in_format refuses strict for formats without it, then in_format builds the wrapper, and
 * for strict schemas parameters starts a recursive rewrite at the tool's argument object.
 * strict_object and strict_schema call each other down through nested objects, carrying a dotted
 * path that an error can name. MCP hints come from the tool table, looked up by name, as the entry
 * itself holds no flags.
 */
#include "tools/provider_formats.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "tools/tool_catalogue.h"

namespace taverin {
namespace {

constexpr const char* kStrictFormats =
    "strict tool schemas exist for the openai_chat and openai_responses formats only";
constexpr const char* kOpenObject =
    "strict tool schemas need the checked catalogue (an adapter made with checked=True): ";

// A single type becomes a pair, "string" giving ["string", "null"], and a list of types gains
// "null" at its end.
json nullable_type(const json& type) {
  json types = type.is_array() ? type : json::array({type});
  types.push_back("null");
  return types;
}

// Closed objects hold false under this key and so do not match. Comparison maps do match, which is
// why strict_schema tests for them first.
bool is_string_map(const json& schema) {
  return schema.contains("additionalProperties") && schema["additionalProperties"].is_object();
}

// Free keys cannot be listed as properties, so each entry turns into one closed item: {"city":
// "Oslo"} is written [{"key": "city", "value": "Oslo"}].
json key_value_pairs_schema(const json& map_schema) {
  const json pair{{"type", "object"},
                  {"properties", {{"key", {{"type", "string"}}}, {"value", {{"type", "string"}}}}},
                  {"required", {"key", "value"}},
                  {"additionalProperties", false}};
  json schema{{"type", "array"}, {"items", pair}};
  const std::string described =
      map_schema.contains("description") ? map_schema["description"].get<std::string>() + "; " : "";
  schema["description"] = described + "a list of {key, value} string pairs";
  return schema;
}

// A map whose values are a string or an object of comparisons (search's where).
bool is_comparison_map(const json& schema) {
  return is_string_map(schema) && schema["additionalProperties"].contains("properties");
}

// The strict form of a comparison map: a list of {"key", "op", "value"} items, op one of the
// comparisons' operators or null for an exact match, value what the operators take.
json comparison_items_schema(const json& map_schema) {
  const json& comparisons = map_schema["additionalProperties"]["properties"];
  json ops = json::array();
  json value_types = json::array({"array"});
  for (const auto& [op, operand] : comparisons.items()) {
    ops.push_back(op);
    // A type given as a plain string is visited once, as iterating a JSON scalar yields the scalar
    // itself. Repeats are skipped: two operators that both take string and number give ["array",
    // "string", "number"].
    for (const json& type : operand["type"]) {
      if (type != "array" &&
          std::find(value_types.begin(), value_types.end(), type) == value_types.end()) {
        value_types.push_back(type);
      }
    }
  }
  // op is typed nullable, but its enum must list null as well for an exact match to validate.
  ops.push_back(nullptr);
  // The element schema of a list value comes from $in, so a comparison map has to define that
  // operator with items.
  const json item{{"type", "object"},
                  {"properties",
                   {{"key", {{"type", "string"}}},
                    {"op", {{"type", json::array({"string", "null"})}, {"enum", ops}}},
                    {"value", {{"type", value_types}, {"items", comparisons["$in"]["items"]}}}}},
                  {"required", {"key", "op", "value"}},
                  {"additionalProperties", false}};
  json schema{{"type", "array"}, {"items", item}};
  const std::string described =
      map_schema.contains("description") ? map_schema["description"].get<std::string>() + "; " : "";
  schema["description"] =
      described + "a list of {key, op, value} items, op null for an exact match";
  return schema;
}

json strict_schema(const json& schema, bool optional, const std::string& where);

// Every property required, the optional ones nullable, and nothing else admitted.
json strict_object(const json& schema, const std::string& where) {
  json strict = schema;
  json required = schema.value("required", json::array());
  json properties = json::object();
  for (const auto& [name, property] : schema["properties"].items()) {
    // The names already required come first and the rest are appended: required ["id"] with an
    // optional "branch" ends as ["id", "branch"].
    const bool optional = std::find(required.begin(), required.end(), name) == required.end();
    properties[name] = strict_schema(property, optional, where + "." + name);
    if (optional) required.push_back(name);
  }
  strict["properties"] = std::move(properties);
  strict["required"] = std::move(required);
  strict["additionalProperties"] = false;
  return strict;
}

json strict_schema(const json& schema, bool optional, const std::string& where) {
  json strict;
  if (is_comparison_map(schema)) {
    strict = comparison_items_schema(schema);
  } else if (is_string_map(schema)) {
    strict = key_value_pairs_schema(schema);
  } else if (schema["type"] == "object") {
    // An object with neither listed properties nor a value schema takes arbitrary members, which a
    // closed schema cannot describe; the message ends with its path, such as "add_event.data".
    if (!schema.contains("properties")) throw std::invalid_argument(kOpenObject + where);
    strict = strict_object(schema, where);
  } else {
    strict = schema;
    strict.erase("default");
  }
  // Applied after the conversion, so an optional map ends as a nullable list, ["array", "null"].
  // An enum needs null too, or it would still reject what the type admits.
  if (optional) {
    strict["type"] = nullable_type(strict["type"]);
    if (strict.contains("enum")) strict["enum"].push_back(nullptr);
  }
  return strict;
}

// The MCP hints of a tool of the table: what a client may run without asking. Nothing reaches
// outside the memory.
json mcp_annotations(const json& tool) {
  // The widest offer finds erase and the checked-only tools as well; a name that matches no tool
  // gets no hints.
  const ToolDefinition* definition =
      find_tool(tool["name"].get<std::string>(), ToolOffer{true, true});
  if (!definition) return json::object();
  return {{"readOnlyHint", definition->has(kReadOnly)},
          {"destructiveHint", definition->has(kDestructive)},
          {"idempotentHint", definition->has(kIdempotent)},
          {"openWorldHint", false}};
}

json parameters(const json& tool, bool strict) {
  const json& schema = tool["input_schema"];
  return strict ? strict_object(schema, tool["name"].get<std::string>()) : schema;
}

json in_format(const json& tool, ToolFormat format, bool strict) {
  const json& name = tool["name"];
  const json& description = tool["description"];
  switch (format) {
    case ToolFormat::kOpenAIChat:
      return {{"type", "function"},
              {"function",
               {{"name", name},
                {"description", description},
                {"parameters", parameters(tool, strict)},
                {"strict", strict}}}};
    case ToolFormat::kOpenAIResponses:
      return {{"type", "function"},
              {"name", name},
              {"description", description},
              {"parameters", parameters(tool, strict)},
              {"strict", strict}};
    case ToolFormat::kAnthropic:
      return {{"name", name}, {"description", description}, {"input_schema", tool["input_schema"]}};
    case ToolFormat::kMcp:
      return {{"name", name},
              {"description", description},
              {"inputSchema", tool["input_schema"]},
              {"annotations", mcp_annotations(tool)}};
    case ToolFormat::kCatalogue:
      break;
  }
  return tool;
}

}  // namespace

std::optional<ToolFormat> parse_tool_format(std::string_view name) {
  if (name == "catalogue") return ToolFormat::kCatalogue;
  if (name == "openai_chat") return ToolFormat::kOpenAIChat;
  if (name == "openai_responses") return ToolFormat::kOpenAIResponses;
  if (name == "anthropic") return ToolFormat::kAnthropic;
  if (name == "mcp") return ToolFormat::kMcp;
  return std::nullopt;
}

json tools_in_format(const json& catalogue, ToolFormat format, bool strict) {
  // Tested before the loop, so in_format can leave strict aside for the remaining formats.
  if (strict && format != ToolFormat::kOpenAIChat && format != ToolFormat::kOpenAIResponses) {
    throw std::invalid_argument(kStrictFormats);
  }
  json tools = json::array();
  for (const json& tool : catalogue) tools.push_back(in_format(tool, format, strict));
  return tools;
}

}  // namespace taverin
