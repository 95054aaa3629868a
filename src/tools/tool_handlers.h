#pragma once
// What each tool does with its typed arguments: one free function per tool, over the store and
// the engine an adapter drives. Each answers its result or throws with the message for the agent.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/temporal_core.h"
#include "reasoning/temporal_engine.h"
#include "tools/json_codec.h"
#include "tools/tool_arguments.h"

namespace taverin {

// The store and engine a call runs on, and how its result is written.
struct ToolContext {
  TemporalCore& core;
  TemporalEngine& engine;
  bool checked = false;  // Results written as JsonStyle::kExact, the checked catalogue listed.
  bool erase_offered = false;  // "erase" listed too (a checked adapter made to offer it).
  // A page ends early once its items would pass this many bytes as JSON text quoted inside
  // another JSON string (as a transport carries it); 0 for no such bound. A page holds at least
  // one item, so a long list always makes progress.
  std::size_t page_bytes = 0;

  JsonStyle style() const { return checked ? JsonStyle::kExact : JsonStyle::kMilliseconds; }
};

// Where a paged result stopped short of the end.
struct PageNote {
  std::uint64_t total = 0;        // Items in the whole list.
  std::uint64_t next_offset = 0;  // The offset of the next page.
};

struct ToolResult {
  json value;
  std::optional<PageNote> more;  // Set when items remain after this page.
};

using ToolHandler = ToolResult (*)(ToolContext& context, const ToolArguments& args);

namespace tool_handlers {

ToolResult now(ToolContext& context, const ToolArguments& args);
ToolResult add_event(ToolContext& context, const ToolArguments& args);
ToolResult add_projection(ToolContext& context, const ToolArguments& args);
// The retraction recorded for "id" on "branch_id" (default main). An id without a current
// version there (not stored, no version on the branch or main, retracted already) throws
// std::invalid_argument naming it and the store's reason.
ToolResult retract(ToolContext& context, const ToolArguments& args);
// Removes every version of "ids" and of the ids starting with "prefix", on every branch; answers
// {"status": "erased", "versions": n}. Neither given throws std::invalid_argument.
ToolResult erase(ToolContext& context, const ToolArguments& args);
ToolResult get_event(ToolContext& context, const ToolArguments& args);
ToolResult history(ToolContext& context, const ToolArguments& args);
// Ranked search, on main unless a branch is named. It takes its own "limit" (default
// kDefaultSearchLimit) and "offset", and its page ends and says where the next starts as every
// list result's does.
ToolResult search(ToolContext& context, const ToolArguments& args);
ToolResult explain(ToolContext& context, const ToolArguments& args);
// The causal walks (get_ancestors, get_descendants, get_causes, get_effects), one handler each,
// the same but for walk: the ids it finds from "id" under the read's as_of and branch.
using CausalWalk = std::vector<std::string> (*)(const ReadHandle&, std::string_view);
template <CausalWalk walk>
ToolResult walk_result(ToolContext& context, const ToolArguments& args);
// The window reads, the same but for the store they read: versions overlapping the window under
// the read's filter. "query_range" reads the adapter's store, "what_happened_during" the engine's.
template <auto store>
ToolResult window_result(ToolContext& context, const ToolArguments& args);
const TemporalCore& adapter_store(const ToolContext& context);
const TemporalCore& engine_store(const ToolContext& context);
ToolResult find_related(ToolContext& context, const ToolArguments& args);
ToolResult promote_branch(ToolContext& context, const ToolArguments& args);
ToolResult refute_branch(ToolContext& context, const ToolArguments& args);
ToolResult prune_branch(ToolContext& context, const ToolArguments& args);
ToolResult is_refuted(ToolContext& context, const ToolArguments& args);
ToolResult get_projections(ToolContext& context, const ToolArguments& args);
ToolResult get_refuted_branches(ToolContext& context, const ToolArguments& args);
ToolResult get_all_events(ToolContext& context, const ToolArguments& args);
ToolResult why_not(ToolContext& context, const ToolArguments& args);
ToolResult explain_with(ToolContext& context, const ToolArguments& args);
// The catalogue the adapter offers: the checked one when the context is checked, with "erase"
// when it is offered.
ToolResult list_tools(ToolContext& context, const ToolArguments& args);

}  // namespace tool_handlers
}  // namespace taverin
