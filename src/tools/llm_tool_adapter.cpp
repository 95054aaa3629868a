/*
 * Takes a tool call as JSON values or as JSON text and answers with an envelope holding either the
 * result or an error. The text entry point parses under a depth limit and hands over to the JSON
 * one, which looks the tool up among those offered, reads its arguments and passes both to run,
 * where the tool's handler does the work. The lookup, the schemas and the names listed in an error
 * all start from the same offer, so they agree on which tools exist. Failures of a call become
 * error envelopes, while a bad constructor combination or schema format throws.
 */
#include "tools/llm_tool_adapter.h"

#include <stdexcept>
#include <string>

#include "tools/argument_check.h"
#include "tools/provider_formats.h"
#include "tools/tool_catalogue.h"

namespace taverin {
namespace {

constexpr const char* kUnknownTool = "unknown tool: ";
constexpr const char* kAvailableTools = "; available tools: ";
constexpr const char* kUnknownFormat = "unknown tool format: ";
constexpr const char* kKnownFormats =
    "; expected catalogue, openai_chat, openai_responses, anthropic or mcp";
constexpr const char* kEraseUnchecked =
    "the erase tool is offered by a checked adapter only (an adapter made with checked=True)";
constexpr const char* kNotJson = ": the arguments are not JSON text: ";
constexpr const char* kTooDeep = ": the arguments: ";

// Text that may hold bytes that are not UTF-8, with each bad byte replaced by U+FFFD, so the
// message that echoes it is still valid JSON.
std::string printable_text(std::string_view text) {
  // Dumping replaces the bad bytes and parsing undoes the quoting and escaping that dumping added,
  // so valid text, quotes and backslashes included, comes back as it was.
  return json::parse(json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace))
      .get<std::string>();
}

std::string tool_names(ToolOffer offer) {
  std::string names;
  for (const ToolDefinition* tool : offered_tools(offer)) {
    names.append(names.empty() ? "" : ", ").append(tool->name);
  }
  return names;
}

json unknown_tool(std::string_view tool_name, ToolOffer offer) {
  if (!offer.checked) return error_envelope(kUnknownTool + std::string(tool_name));
  return error_envelope(kUnknownTool + printable_text(tool_name) + kAvailableTools +
                        tool_names(offer));
}

// JSON text read without recursion, refusing nesting deeper than max_depth.
json parse_bounded(std::string_view text, int max_depth) {
  const json::parser_callback_t depth_check = [max_depth](int depth, json::parse_event_t event,
                                                          json&) {
    const bool opens =
        event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    // The depth passed in counts the containers already open, so the outermost one has depth 0;
    // with max_depth 32 the 33rd nested container is refused. Throwing stops the parse, whereas
    // returning false would drop the value and read on.
    if (opens && depth >= max_depth) {
      throw std::length_error("nested deeper than " + std::to_string(max_depth) + " levels");
    }
    return true;
  };
  return json::parse(text, depth_check);
}

}  // namespace

json error_envelope(std::string_view message) {
  return {{"error", message}, {"ok", false}};
}

LLMToolAdapter::LLMToolAdapter(TemporalCore& core, TemporalEngine& engine, bool checked,
                               EraseTool erase)
    : core_(&core),
      engine_(&engine),
      checked_(checked),
      erase_offered_(erase == EraseTool::kOffered) {
  if (erase_offered_ && !checked_) throw std::invalid_argument(kEraseUnchecked);
}

ToolOffer LLMToolAdapter::offer() const {
  return {checked_, erase_offered_};
}

json LLMToolAdapter::get_tool_schemas() const {
  return offered_catalogue(offer());
}

json LLMToolAdapter::get_tool_schemas(std::string_view format, bool strict) const {
  const auto parsed = parse_tool_format(format);
  if (!parsed) throw std::invalid_argument(kUnknownFormat + std::string(format) + kKnownFormats);
  return tools_in_format(get_tool_schemas(), *parsed, strict);
}

json LLMToolAdapter::handle_tool_call(std::string_view tool_name, const json& args) {
  const ToolDefinition* tool = find_tool(tool_name, offer());
  if (!tool) return unknown_tool(tool_name, offer());
  try {
    // The arguments are read in full before run is entered, so a bad one is answered before the
    // handler starts.
    return run(*tool, checked_ ? check_arguments(*tool, args) : read_arguments(*tool, args));
  } catch (const std::exception& error) {
    return error_envelope(error.what());
  }
}

std::string LLMToolAdapter::handle_tool_call_json(std::string_view tool_name,
                                                  std::string_view arguments_json) {
  json envelope;
  try {
    const json args = parse_bounded(arguments_json, kMaxArgumentDepth);
    envelope = handle_tool_call(tool_name, args);
  } catch (const std::length_error& error) {
    // Caught ahead of std::exception, its base, to keep the depth message apart from the one for
    // text that is not JSON.
    envelope = error_envelope(printable_text(tool_name) + kTooDeep + error.what());
  } catch (const std::exception& error) {
    envelope = error_envelope(printable_text(tool_name) + kNotJson + error.what());
  }
  // A strict dump would throw on bytes that are not UTF-8, and this line is outside the try.
  return envelope.dump(-1, ' ', false, json::error_handler_t::replace);
}

json LLMToolAdapter::run(const ToolDefinition& tool, const ToolArguments& args) {
  ToolContext context{*core_, *engine_, checked_, erase_offered_, checked_ ? kPageBytes : 0};
  ToolResult result = tool.handler(context, args);
  json envelope{{"ok", true}, {"result", std::move(result.value)}};
  if (result.more) {
    envelope["page"] = {{"next_offset", result.more->next_offset}, {"total", result.more->total}};
  }
  return envelope;
}

}  // namespace taverin
