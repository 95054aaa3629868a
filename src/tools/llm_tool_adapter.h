#pragma once
// The entry point of a language-model agent: runs JSON tool calls from the catalogue against one
// store and one engine, and always answers with an envelope the agent can act on. Holds no state
// of its own besides the two it drives, so calls may run from several threads at once, as the
// store allows.

#include <string>
#include <string_view>

#include "core/temporal_core.h"
#include "reasoning/temporal_engine.h"
#include "tools/json_codec.h"

namespace taverin {

struct ToolDefinition;
struct ToolArguments;
struct ToolOffer;

// The answer of a call that failed: {"error": message, "ok": false}. Every error a tool call
// answers, in this layer or in a binding, is written by it.
json error_envelope(std::string_view message);

// Whether an adapter offers "erase", which removes ids for good: withheld unless the operator
// asks for it.
enum class EraseTool : bool { kWithheld, kOffered };

class LLMToolAdapter {
 public:
  // Owns neither; both must outlive the adapter. "explain", "what_happened_during" and
  // "explain_with" run on the engine (and so on the engine's own store), every other tool on core.
  // A checked adapter offers the checked catalogue and checks every call against its tool's own
  // schema before anything runs (see handle_tool_call). With EraseTool::kOffered it also offers
  // "erase", last; only a checked adapter can (std::invalid_argument otherwise). Without it a
  // call of "erase" is an unknown tool's.
  LLMToolAdapter(TemporalCore& core, TemporalEngine& engine, bool checked = false,
                 EraseTool erase = EraseTool::kWithheld);

  bool checked() const { return checked_; }
  bool erase_offered() const { return erase_offered_; }

  // The tool catalogue (the checked one for a checked adapter); reads no state.
  json get_tool_schemas() const;
  // The same tools in a provider's format: "catalogue", "openai_chat", "openai_responses",
  // "anthropic" or "mcp" (see tools_in_format). Throws std::invalid_argument for another name, and
  // for strict schemas of an unchecked adapter, whose open "data" and "mutation" objects strict
  // mode cannot express.
  json get_tool_schemas(std::string_view format, bool strict) const;

  // Runs the tool named exactly tool_name with its arguments (normally an object). Answers
  // {"ok": true, "result": R}, or {"error": message, "ok": false} for an unknown tool, a bad
  // argument (read before anything changes) or a failing operation. Throws nothing of the standard
  // exception family.
  //
  // A checked adapter first checks the arguments against the tool's checked schema (unknown,
  // missing and mistyped arguments answer an error naming the tool, the argument and what it must
  // be; null means absent). Its list results, and the causes of "explain" and "explain_with", come
  // a page at a time: "offset" and "limit" (default kDefaultPageLimit) choose it, and a page also
  // ends before its items pass kPageBytes of JSON text; when items remain, the envelope says so as
  // "page": {"next_offset", "total"}. Every result is RFC 8259 JSON with times to the tick (see
  // JsonStyle::kExact).
  json handle_tool_call(std::string_view tool_name, const json& args);
  // handle_tool_call with the arguments as JSON text and the envelope written as JSON text
  // (invalid UTF-8 replaced). Text that is not JSON, or nests deeper than kMaxArgumentDepth,
  // answers an error envelope.
  std::string handle_tool_call_json(std::string_view tool_name, std::string_view arguments_json);

  const TemporalCore& core() const { return *core_; }

  // The byte bound of a checked page, as JSON text carried inside a JSON string: well under the
  // megabyte an MCP client takes in one message.
  static constexpr std::size_t kPageBytes = 512 * 1024;
  // Deeper than any checked schema goes (an event inside "mutation" holding "data"), with room.
  static constexpr int kMaxArgumentDepth = 32;

 private:
  json run(const ToolDefinition& tool, const ToolArguments& args);

  ToolOffer offer() const;  // The tools this adapter offers.

  TemporalCore* core_;      // Not owned.
  TemporalEngine* engine_;  // Not owned.
  bool checked_;
  bool erase_offered_;
};

}  // namespace taverin
