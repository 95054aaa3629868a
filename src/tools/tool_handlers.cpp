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
constexpr const char* kEraseNothingNamed = "erase: give ids, prefix or both";
constexpr const char* kRetract = "retract: ";
constexpr std::string_view kStoreRetract = "TemporalCore.retract: ";

// Wraps a value that is complete as it stands: with no PageNote, nothing is reported as left to
// fetch.
ToolResult plain(json value) {
  return {std::move(value), std::nullopt};
}

ToolResult status(std::string_view word) {
  return plain({{"status", word}});
}

// Must run before the core is called, so that a refused call changes nothing. The comparison is
// exact.
void reject_main(std::string_view branch, const char* message) {
  if (branch == kMainBranch) throw std::invalid_argument(message);
}

// The length of text once written as a JSON string: quotes, and escapes doubling or sextupling
// what they stand for.
std::size_t quoted_size(std::string_view text) {
  std::size_t size = 2;
  for (const char c : text) {
    // The cast matters where char is signed: a UTF-8 byte of 0x80 or above would otherwise be
    // negative, pass the test for control characters and count as 6 instead of 1.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      size += 2;
    } else {
      size += byte < 0x20 ? 6 : 1;
    }
  }
  return size;
}

// Measures the item's compact text after a second round of quoting, plus one for the comma between
// items. The JSON string "a" dumps to 3 characters, which become 7 when quoted again, so it counts
// 8. The replace handler keeps invalid UTF-8 from making dump throw.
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

// What a list handler has of its list of total items: the items from position first on. A whole
// list starts at 0; a ranked search holds only the page asked for, so starts at the offset.
template <typename Item>
struct ListPart {
  std::span<const Item> items;
  std::uint64_t first = 0;
  std::uint64_t total = 0;
};

template <typename Item>
ListPart<Item> whole_list(const std::vector<Item>& items) {
  return {std::span<const Item>(items), 0, items.size()};
}

// The page of items that args asks for, each written by write, within the context's byte bound.
template <typename Item, typename Write>
ToolResult page_of(const ToolContext& context, const ToolArguments& args, ListPart<Item> part,
                   Write write) {
  const std::uint64_t first = std::min<std::uint64_t>(args.page.offset, part.total);
  const std::uint64_t end =
      first + std::min(args.page.limit.value_or(part.total), part.total - first);
  const std::uint64_t held = part.items.size();
  const std::uint64_t from = std::min(first > part.first ? first - part.first : 0, held);
  const std::uint64_t count = std::min(end - first, held - from);
  return page_from(context, part.items.subspan(from, count), first, part.total, write);
}

ToolResult events_page(const ToolContext& context, const ToolArguments& args,
                       const std::vector<TemporalEvent>& events) {
  const JsonStyle style = context.style();
  return page_of(context, args, whole_list(events),
                 [style](const TemporalEvent& event) { return event_to_json(event, style); });
}

ToolResult names_page(const ToolContext& context, const ToolArguments& args,
                      const std::vector<std::string>& names) {
  return page_of(context, args, whole_list(names),
                 [](const std::string& name) { return json(name); });
}

// Only the causes are paged. The PageNote set by events_page stays on the result, so its total and
// next offset count causes, while completed_before_target is repeated on every page.
ToolResult explanation_result(const ToolContext& context, const ToolArguments& args,
                              const TemporalEngine::Explanation& explanation) {
  ToolResult causes = events_page(context, args, explanation.causes);
  // The new object is built in full before it is assigned, so the old value can be moved into its
  // own replacement.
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
  return args.read.branch.value();
}

// One entry of why_not. A checked entry holds the first causes only, as a first page within half
// a page's bytes would, and then says how many there are in "would_have_been_causes_total".
json counterfactual_json(const ToolContext& context, const CounterfactualExplanation& entry) {
  ToolContext half = context;
  half.page_bytes = context.page_bytes / 2;
  ToolArguments first_page;
  if (context.checked) first_page.page.limit = kDefaultPageLimit;
  ToolResult causes = events_page(half, first_page, entry.would_have_been_causes);
  json written{{"branch", entry.branch},
               {"hypothetical_event", event_to_json(entry.hypothetical_event, context.style())},
               {"would_have_been_causes", std::move(causes.value)}};
  if (causes.more) written["would_have_been_causes_total"] = causes.more->total;
  return written;
}

// The search a call asks for: its page, the read's view and the search's own terms.
SearchRequest search_request(const ToolArguments& args) {
  SearchRequest request;
  request.query = args.search.query;
  request.limit = args.page.limit.value_or(kDefaultSearchLimit);
  request.offset = args.page.offset;
  static_cast<ReadFilter&>(request.filters) = args.read;
  request.filters.types = args.search.types;
  request.filters.where = args.search.where;
  request.filters.ids = args.search.ids;
  request.count_total = true;
  return request;
}

}  // namespace

template <CausalWalk walk>
ToolResult walk_result(ToolContext& context, const ToolArguments& args) {
  const std::vector<std::string> names =
      walk(context.core.read({.as_of = args.read.as_of, .branch = args.read.branch}), args.id);
  return names_page(context, args, names);
}

template <auto store>
ToolResult window_result(ToolContext& context, const ToolArguments& args) {
  return events_page(context, args, store(context).query_range(*args.read.window, args.read));
}

const TemporalCore& adapter_store(const ToolContext& context) {
  return context.core;
}

const TemporalCore& engine_store(const ToolContext& context) {
  return context.engine.store();
}

template ToolResult walk_result<&taverin::get_ancestors>(ToolContext&, const ToolArguments&);
template ToolResult walk_result<&taverin::get_descendants>(ToolContext&, const ToolArguments&);
template ToolResult walk_result<&taverin::get_causes>(ToolContext&, const ToolArguments&);
template ToolResult walk_result<&taverin::get_effects>(ToolContext&, const ToolArguments&);
template ToolResult window_result<&adapter_store>(ToolContext&, const ToolArguments&);
template ToolResult window_result<&engine_store>(ToolContext&, const ToolArguments&);

ToolResult now(ToolContext& context, const ToolArguments&) {
  // The clock is read once, so "iso" and "ns" describe the same instant.
  const time_point now = context.core.now();
  const auto nanoseconds = exact_nanoseconds(now);
  // A checked call answers null when exact_nanoseconds has no value to give, while an unchecked
  // one takes whatever to_nanoseconds returns.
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

ToolResult retract(ToolContext& context, const ToolArguments& args) {
  // "branch_id" lands where an adding tool's does.
  const std::string& branch = args.event.event.branch_id;
  try {
    return plain(event_to_json(context.core.retract(args.id, branch), context.style()));
  } catch (const std::out_of_range& error) {
    // The store's own reason (not stored, no version there, retracted already), as the tool's.
    std::string_view reason = error.what();
    if (reason.starts_with(kStoreRetract)) reason.remove_prefix(kStoreRetract.size());
    throw std::invalid_argument(kRetract + std::string(reason));
  }
}

ToolResult erase(ToolContext& context, const ToolArguments& args) {
  // "ids" lands where search's does, "prefix" in the read's scope.
  const std::optional<std::vector<std::string>>& ids = args.search.ids;
  if (!ids && !args.read.prefix) throw std::invalid_argument(kEraseNothingNamed);
  const auto named = ids ? std::span<const std::string>(*ids) : std::span<const std::string>();
  const std::size_t versions = context.core.erase(named, args.read.prefix);
  return plain({{"status", "erased"}, {"versions", versions}});
}

ToolResult get_event(ToolContext& context, const ToolArguments& args) {
  const auto event = context.core.read(args.read).get(args.id);
  return plain(event ? event_to_json(*event, context.style()) : json(nullptr));
}

ToolResult history(ToolContext& context, const ToolArguments& args) {
  // Read, then written: the store's lock is not held while the page is written.
  const std::vector<TemporalEvent> versions = context.core.read(args.read).history(args.id);
  return events_page(context, args, versions);
}

namespace {

// An explanation reads the engine's store under the arguments' transaction time and branch.
ReadHandle explanation_read(const ToolContext& context, const ToolArguments& args) {
  return context.engine.core().read({.as_of = args.read.as_of, .branch = args.read.branch});
}

}  // namespace

ToolResult explain(ToolContext& context, const ToolArguments& args) {
  const TemporalEngine::Explanation explanation =
      taverin::explain(explanation_read(context, args), args.id, args.require_completed_before);
  return explanation_result(context, args, explanation);
}

ToolResult find_related(ToolContext& context, const ToolArguments& args) {
  const std::vector<std::string> names = taverin::find_related(
      context.core.read({.as_of = args.read.as_of, .branch = args.read.branch}), args.id,
      args.relation);
  return names_page(context, args, names);
}

ToolResult promote_branch(ToolContext& context, const ToolArguments& args) {
  const std::string& branch = branch_named(args);
  reject_main(branch, kPromoteMain);
  if (!context.core.read().find_branch(branch))
    throw std::invalid_argument(kPromoteUnknown + branch);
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
  return events_page(context, args,
                     context.core.get_projections(args.read.branch, args.read.prefix));
}

ToolResult get_refuted_branches(ToolContext& context, const ToolArguments& args) {
  return names_page(context, args, context.core.get_refuted_branches());
}

ToolResult get_all_events(ToolContext& context, const ToolArguments& args) {
  return events_page(context, args, context.core.get_all_events(args.read.prefix));
}

ToolResult why_not(ToolContext& context, const ToolArguments& args) {
  const std::vector<CounterfactualExplanation> entries =
      taverin::why_not(context.core.read(), args.id);
  return page_of(context, args, whole_list(entries),
                 [&context](const CounterfactualExplanation& entry) {
                   return counterfactual_json(context, entry);
                 });
}

ToolResult explain_with(ToolContext& context, const ToolArguments& args) {
  // Without "recorded_at" the mutation is dated on the fork, so the store's clock stays put.
  const auto run = args.event.recorded ? &taverin::explain_with : &explain_with_on_fork_clock;
  const TemporalEngine::Explanation explanation = run(
      explanation_read(context, args), args.id, args.event.event, args.require_completed_before);
  return explanation_result(context, args, explanation);
}

ToolResult search(ToolContext& context, const ToolArguments& args) {
  if (args.start.has_value() != args.end.has_value()) {
    throw std::invalid_argument("search: give start and end together, or neither");
  }
  const SearchPage found = taverin::search(context.core, search_request(args));
  const JsonStyle style = context.style();
  const ListPart<SearchHit> ranked{std::span<const SearchHit>(found.hits), args.page.offset,
                                   *found.total};
  return page_of(context, args, ranked, [style](const SearchHit& hit) {
    return json{
        {"event", event_to_json(hit.event, style)}, {"score", hit.score}, {"fields", hit.fields}};
  });
}

ToolResult list_tools(ToolContext& context, const ToolArguments&) {
  return plain(offered_catalogue({context.checked, context.erase_offered}));
}

}  // namespace taverin::tool_handlers
