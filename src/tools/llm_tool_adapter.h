#pragma once
// The entry point of a language-model agent: runs JSON tool calls from the catalogue against one
// store and one engine, and always answers with an envelope the agent can act on. Single-threaded,
// like the store it drives.

#include <string_view>

#include "core/temporal_core.h"
#include "reasoning/temporal_engine.h"
#include "tools/json_codec.h"

namespace taverin {

class LLMToolAdapter {
 public:
  // Owns neither; both must outlive the adapter. "explain", "what_happened_during" and
  // "explain_with" run on the engine (and so on the engine's own store), every other tool on core.
  LLMToolAdapter(TemporalCore& core, TemporalEngine& engine) : core_(&core), engine_(&engine) {}

  // The tool catalogue; reads no state.
  json get_tool_schemas() const;

  // Runs the tool named exactly tool_name with its arguments (normally an object). Answers
  // {"ok": true, "result": R}, or {"error": message, "ok": false} for an unknown tool, a bad
  // argument (read before anything changes) or a failing operation. Throws nothing of the standard
  // exception family.
  json handle_tool_call(std::string_view tool_name, const json& args);

 private:
  using Handler = json (LLMToolAdapter::*)(const json& args);
  struct Tool {
    std::string_view name;
    Handler handler;
  };
  static const Tool kTools[];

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

  TemporalCore* core_;      // Not owned.
  TemporalEngine* engine_;  // Not owned.
};

}  // namespace taverin
