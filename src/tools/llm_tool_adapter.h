#pragma once
// The entry point of a language-model agent: runs JSON tool calls from the catalogue against one
// store and one engine, and always answers with an envelope the agent can act on. Single-threaded,
// like the store it drives.

#include <string_view>
#include <vector>

#include "core/temporal_core.h"
#include "reasoning/temporal_engine.h"
#include "tools/json_codec.h"

namespace taverin {

class LLMToolAdapter {
 public:
  // Owns neither; both must outlive the adapter. "explain", "what_happened_during" and
  // "explain_with" run on the engine (and so on the engine's own store), every other tool on core.
  // A checked adapter offers the checked catalogue and checks every call against its tool's own
  // schema before anything runs (see handle_tool_call).
  LLMToolAdapter(TemporalCore& core, TemporalEngine& engine, bool checked = false)
      : core_(&core), engine_(&engine), checked_(checked) {}

  bool checked() const { return checked_; }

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
  // be; null means absent); list results take "limit" and "offset"; every result is RFC 8259
  // JSON, a NaN or infinite confidence being written as null.
  json handle_tool_call(std::string_view tool_name, const json& args);

  const TemporalCore& core() const { return *core_; }

 private:
  using Handler = json (LLMToolAdapter::*)(const json& args);
  struct Tool {
    std::string_view name;
    Handler handler;
  };
  static const Tool kTools[];
  // The handler of a tool of the default catalogue, or nullptr.
  static Handler find_handler(std::string_view tool_name);

  json handle_checked_call(std::string_view tool_name, const json& args);
  // A list result, paged by "limit" and "offset" when the adapter is checked.
  template <typename Item>
  std::vector<Item> paged(std::vector<Item> items, const json& args) const;
  json events_result(std::vector<TemporalEvent> events, const json& args) const;

  // Each returns the result R of its tool, or throws with the message for the agent.
  json list_tools(const json& args);
  json now(const json& args);
  json add_event(const json& args);
  json add_projection(const json& args);
  json get_event(const json& args);
  json query_range(const json& args);
  json explain(const json& args);
  json what_happened_during(const json& args);
  // The four causal walks read "branch", "as_of" and "id", in that order.
  using CausalWalk = std::vector<std::string> (*)(const TemporalCore&, std::string_view,
                                                  std::optional<time_point>,
                                                  const std::optional<std::string>&);
  json causal_walk(const json& args, CausalWalk walk);
  json get_ancestors(const json& args);
  json get_descendants(const json& args);
  json get_causes(const json& args);
  json get_effects(const json& args);
  json find_related(const json& args);
  json promote_branch(const json& args);
  json refute_branch(const json& args);
  json prune_branch(const json& args);
  json is_refuted(const json& args);
  json get_projections(const json& args);
  json get_refuted_branches(const json& args);
  json get_all_events(const json& args);
  json why_not(const json& args);
  json explain_with(const json& args);
  json history(const json& args);
  // Ranked search, paged by the search itself: "limit" defaults to 10.
  json search(const json& args);
  // The handler of a tool only the checked catalogue has, or nullptr.
  static Handler find_checked_only_handler(std::string_view tool_name);

  TemporalCore* core_;      // Not owned.
  TemporalEngine* engine_;  // Not owned.
  bool checked_;
};

}  // namespace taverin
