#include "tools/tool_handlers.h"

#include <algorithm>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/interruption.h"
#include "reasoning/allen_queries.h"
#include "reasoning/causal_walk.h"
#include "reasoning/counterfactual.h"
#include "search/search.h"
#include "tools/tool_catalogue.h"

namespace taverin::tool_handlers {
namespace {

constexpr const char* kProjectionOnMain =
    "add_projection: branch_id must name a projection branch, not 'main'";
constexpr const char* kPromoteMain = "promote_branch: the main branch cannot be promoted";
constexpr const char* kRefuteMain = "refute_branch: the main branch cannot be refuted";
constexpr const char* kPruneMain = "prune_branch: the main branch cannot be pruned";
constexpr const char* kPromoteUnknown = "promote_branch: unknown branch: ";

ToolResult plain(json value) {
  return {std::move(value), std::nullopt};
}

ToolResult status(std::string_view word) {
  return plain({{"status", word}});
}

void reject_main(std::string_view branch, const char* message) {
  if (branch == kMainBranch) throw std::invalid_argument(message);
}

// The length of text once written as a JSON string: quotes, and escapes doubling or sextupling
// what they stand for.
std::size_t quoted_size(std::string_view text) {
  std::size_t size = 2;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      size += 2;
    } else {
      size += byte < 0x20 ? 6 : 1;
    }
  }
  return size;
}

std::size_t carried_size(const json& item) {
  return quoted_size(item.dump(-1, ' ', false, json::error_handler_t::replace)) + 1;
}

// The page of items starting at offset first of a list of total items, each written by write,
// within the context's byte bound; the note says where the next page starts when items remain.
template <typename Item, typename Write>
ToolResult page_from(const ToolContext& context, std::span<const Item> items, std::uint64_t first,
                     std::uint64_t total, Write write) {
  json page = json::array();
  std::size_t bytes = 0;
  std::uint64_t next = first;
  for (const Item& item : items) {
    poll_interruption();  // A read: stopping changes nothing.
    json written = write(item);
    if (context.page_bytes != 0) {
      bytes += carried_size(written);
      if (bytes > context.page_bytes && next > first) break;
    }
    page.push_back(std::move(written));
    ++next;
  }
  ToolResult result = plain(std::move(page));
  if (next < total) result.more = PageNote{total, next};
  return result;
}

// The page of items that args asks for, each written by write, within the context's byte bound.
template <typename Item, typename Write>
ToolResult page_of(const ToolContext& context, const ToolArguments& args,
                   const std::vector<Item>& items, Write write) {
  const std::uint64_t total = items.size();
  const std::uint64_t first = std::min<std::uint64_t>(args.offset, total);
  const std::uint64_t end = first + std::min(args.limit.value_or(total), total - first);
  const std::span<const Item> page(items.data() + first, items.data() + end);
  return page_from(context, page, first, total, write);
}

ToolResult events_page(const ToolContext& context, const ToolArguments& args,
                       const std::vector<TemporalEvent>& events) {
  const JsonStyle style = context.style();
  return page_of(context, args, events,
                 [style](const TemporalEvent& event) { return event_to_json(event, style); });
}

ToolResult names_page(const ToolContext& context, const ToolArguments& args,
                      const std::vector<std::string>& names) {
  return page_of(context, args, names, [](const std::string& name) { return json(name); });
}

ToolResult explanation_result(const ToolContext& context, const ToolArguments& args,
                              const TemporalEngine::Explanation& explanation) {
  ToolResult causes = events_page(context, args, explanation.causes);
  causes.value = {{"causes", std::move(causes.value)},
                  {"completed_before_target", explanation.completed_before_target}};
  return causes;
}

// The event to add: without "recorded_at" it takes the store's transaction clock rather than the
// wall clock, so it never sorts before a version already stored.
TemporalEvent stamped(const EventArgument& argument, TemporalCore& clock) {
  TemporalEvent event = argument.event;
  if (!argument.recorded) event.recorded_at = clock.now();
  return event;
}

const std::string& branch_named(const ToolArguments& args) {
  return args.branch.value();
}

// One entry of why_not. A checked entry holds the first causes only, as a first page within half
// a page's bytes would, and then says how many there are in "would_have_been_causes_total".
json counterfactual_json(const ToolContext& context, const CounterfactualExplanation& entry) {
  ToolContext half = context;
  half.page_bytes = context.page_bytes / 2;
  ToolArguments first_page;
  if (context.checked) first_page.limit = kDefaultPageLimit;
  ToolResult causes = events_page(half, first_page, entry.would_have_been_causes);
  json written{{"branch", entry.branch},
               {"hypothetical_event", event_to_json(entry.hypothetical_event, context.style())},
               {"would_have_been_causes", std::move(causes.value)}};
  if (causes.more) written["would_have_been_causes_total"] = causes.more->total;
  return written;
}

}  // namespace

ToolResult now(ToolContext& context, const ToolArguments&) {
  const time_point now = context.core.now();
  const auto nanoseconds = exact_nanoseconds(now);
  const json ns = context.checked ? (nanoseconds ? json(*nanoseconds) : json(nullptr))
                                  : json(to_nanoseconds(now));
  return plain({{"iso", time_to_text(now, context.style())}, {"ns", ns}});
}

ToolResult add_event(ToolContext& context, const ToolArguments& args) {
  context.core.add_event(stamped(args.event, context.core));
  return status("added");
}

ToolResult add_projection(ToolContext& context, const ToolArguments& args) {
  // Refused before stamping, so a refused call leaves even the clock alone.
  reject_main(args.event.event.branch_id, kProjectionOnMain);
  context.core.add_projection(stamped(args.event, context.core));
  return status("added");
}

ToolResult get_event(ToolContext& context, const ToolArguments& args) {
  const auto event = context.core.get(args.id, args.as_of, args.branch);
  return plain(event ? event_to_json(*event, context.style()) : json(nullptr));
}

ToolResult history(ToolContext& context, const ToolArguments& args) {
  return events_page(context, args, context.core.history(args.id, args.branch));
}

ToolResult query_range(ToolContext& context, const ToolArguments& args) {
  return events_page(context, args,
                     context.core.query_range(args.window,
                                              {args.as_of, args.branch, args.latest_only.value_or(false)}));
}

ToolResult explain(ToolContext& context, const ToolArguments& args) {
  return explanation_result(
      context, args,
      context.engine.explain(args.id, args.as_of, args.require_completed_before, args.branch));
}

ToolResult what_happened_during(ToolContext& context, const ToolArguments& args) {
  return events_page(context, args,
                     context.engine.store().query_range(
                         args.window, {args.as_of, args.branch, args.latest_only.value_or(false)}));
}

ToolResult get_ancestors(ToolContext& context, const ToolArguments& args) {
  return names_page(context, args,
                    taverin::get_ancestors(context.core, args.id, args.as_of, args.branch));
}

ToolResult get_descendants(ToolContext& context, const ToolArguments& args) {
  return names_page(context, args,
                    taverin::get_descendants(context.core, args.id, args.as_of, args.branch));
}

ToolResult get_causes(ToolContext& context, const ToolArguments& args) {
  return names_page(context, args,
                    taverin::get_causes(context.core, args.id, args.as_of, args.branch));
}

ToolResult get_effects(ToolContext& context, const ToolArguments& args) {
  return names_page(context, args,
                    taverin::get_effects(context.core, args.id, args.as_of, args.branch));
}

ToolResult find_related(ToolContext& context, const ToolArguments& args) {
  return names_page(context, args,
                    taverin::find_related(context.core, args.id, args.relation, args.as_of,
                                          args.branch));
}

ToolResult promote_branch(ToolContext& context, const ToolArguments& args) {
  const std::string& branch = branch_named(args);
  reject_main(branch, kPromoteMain);
  if (!context.core.read().find_branch(branch)) throw std::invalid_argument(kPromoteUnknown + branch);
  context.core.promote_branch(branch);
  return status("promoted");
}

ToolResult refute_branch(ToolContext& context, const ToolArguments& args) {
  const std::string& branch = branch_named(args);
  reject_main(branch, kRefuteMain);
  context.core.refute_branch(branch);
  return status("refuted");
}

ToolResult prune_branch(ToolContext& context, const ToolArguments& args) {
  const std::string& branch = branch_named(args);
  reject_main(branch, kPruneMain);
  context.core.prune_branch(branch);
  return status("pruned");
}

ToolResult is_refuted(ToolContext& context, const ToolArguments& args) {
  return plain(context.core.is_refuted(branch_named(args)));
}

ToolResult get_projections(ToolContext& context, const ToolArguments& args) {
  return events_page(context, args, context.core.get_projections(args.branch));
}

ToolResult get_refuted_branches(ToolContext& context, const ToolArguments& args) {
  return names_page(context, args, context.core.get_refuted_branches());
}

ToolResult get_all_events(ToolContext& context, const ToolArguments& args) {
  return events_page(context, args, context.core.get_all_events());
}

ToolResult why_not(ToolContext& context, const ToolArguments& args) {
  return page_of(context, args, taverin::why_not(context.core, args.id),
                 [&context](const CounterfactualExplanation& entry) {
                   return counterfactual_json(context, entry);
                 });
}

ToolResult explain_with(ToolContext& context, const ToolArguments& args) {
  // Without "recorded_at" the mutation is dated on the fork, so the store's clock stays put.
  const auto run = args.event.recorded ? &TemporalEngine::explain_with
                                       : &TemporalEngine::explain_with_on_fork_clock;
  return explanation_result(context, args,
                            (context.engine.*run)(args.id, args.event.event, args.as_of,
                                                  args.require_completed_before, args.branch));
}

ToolResult search(ToolContext& context, const ToolArguments& args) {
  if (args.start_given != args.end_given) {
    throw std::invalid_argument("search: give start and end together, or neither");
  }
  SearchRequest request;
  request.query = args.query;
  request.limit = args.limit.value_or(kDefaultSearchLimit);
  request.offset = args.offset;
  if (args.start_given) request.filters.window = args.window;
  request.filters.as_of = args.as_of;
  request.filters.branch = args.branch;
  request.filters.latest_only = args.latest_only.value_or(true);
  request.filters.types = args.types;
  request.filters.where.assign(args.where.begin(), args.where.end());
  request.filters.ids = args.ids;
  request.count_total = true;
  const SearchPage found = taverin::search(context.core, request);
  const JsonStyle style = context.style();
  return page_from(context, std::span<const SearchHit>(found.hits), args.offset, *found.total,
                   [style](const SearchHit& hit) {
                     return json{{"event", event_to_json(hit.event, style)},
                                 {"score", hit.score},
                                 {"fields", hit.fields}};
                   });
}

ToolResult list_tools(ToolContext& context, const ToolArguments&) {
  return plain(context.checked ? checked_tool_catalogue() : tool_catalogue());
}

}  // namespace taverin::tool_handlers
