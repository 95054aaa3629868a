/*
 * Runs a tool call by name against the store and the engine, and wraps the outcome as {"ok": true,
 * "result": ...} or {"ok": false, "error": ...}. An unchecked adapter hands the raw arguments to
 * the handler found in kTools; a checked one first passes them through check_arguments, then runs
 * the same handlers plus history and search. Handlers report failure by throwing, and the two
 * dispatch methods turn the exception's message into the error. List results go through paged,
 * which cuts them only for a checked adapter, while search leaves paging to its request.
 */
#include "tools/llm_tool_adapter.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "reasoning/allen_queries.h"
#include "reasoning/allen_relation.h"
#include "reasoning/causal_walk.h"
#include "reasoning/counterfactual.h"
#include "search/search.h"
#include "tools/argument_check.h"
#include "tools/checked_catalogue.h"
#include "tools/provider_formats.h"
#include "tools/tool_catalogue.h"

namespace taverin {
namespace {

constexpr const char* kUnknownTool = "unknown tool: ";
constexpr const char* kAvailableTools = "; available tools: ";
constexpr const char* kUnknownFormat = "unknown tool format: ";
// Written out by hand, so a format added to parse_tool_format has to be added here too.
constexpr const char* kKnownFormats =
    "; expected catalogue, openai_chat, openai_responses, anthropic or mcp";
constexpr const char* kProjectionOnMain =
    "add_projection: branch_id must name a projection branch, not 'main'";
constexpr const char* kPromoteMain = "promote_branch: the main branch cannot be promoted";
constexpr const char* kRefuteMain = "refute_branch: the main branch cannot be refuted";
constexpr const char* kPruneMain = "prune_branch: the main branch cannot be pruned";
// Ends in a separator because the branch name is appended; the three messages for main are thrown
// as they stand.
constexpr const char* kPromoteUnknown = "promote_branch: unknown branch: ";

json ok_result(json result) {
  return {{"ok", true}, {"result", std::move(result)}};
}

json error_result(std::string_view message) {
  return {{"error", message}, {"ok", false}};
}

// Text that may hold bytes that are not UTF-8, with each bad byte replaced by U+FFFD, so the
// message that echoes it is still valid JSON.
std::string printable_text(std::string_view text) {
  // dump would throw on invalid UTF-8 with its default handler. Parsing the dumped string back
  // removes the quotes and escapes again, so valid text comes out unchanged.
  return json::parse(json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace))
      .get<std::string>();
}

json status(std::string_view word) {
  return {{"status", word}};
}

// Throws when the member is missing or not a string, or when args is not an object; the dispatcher
// turns that into an error result.
std::string required_string(const json& args, const char* name) {
  return args.at(name).get<std::string>();
}

time_point required_time(const json& args, const char* name) {
  return parse_timestamp(args.at(name));
}

// The member's value when args is an object holding it and it is not null.
const json* optional_member(const json& args, const char* name) {
  // An unchecked call may pass null or an array as args; each optional argument then counts as
  // absent. The pointer returned below leads into args and must not outlive it.
  if (!args.is_object()) return nullptr;
  auto member = args.find(name);
  return member == args.end() || member->is_null() ? nullptr : &*member;
}

std::optional<std::string> optional_string_arg(const json& args, const char* name) {
  const json* member = optional_member(args, name);
  if (!member) return std::nullopt;
  return member->get<std::string>();
}

std::optional<time_point> optional_time_arg(const json& args, const char* name) {
  const json* member = optional_member(args, name);
  if (!member) return std::nullopt;
  return parse_timestamp(*member);
}

// Unlike optional_member, value() falls back only when the key is absent: an explicit null throws
// a type error, and so does an args that is not an object. Checked calls arrive with their nulls
// already dropped.
bool flag_defaulting_true(const json& args, const char* name) {
  return args.value(name, true);
}

json explanation_to_json(const TemporalEngine::Explanation& explanation) {
  return {{"causes", events_to_json(explanation.causes)},
          {"completed_before_target", explanation.completed_before_target}};
}

json event_or_null(const std::optional<TemporalEvent>& event) {
  return event ? event_to_json(*event) : json(nullptr);
}

// Without "recorded_at" an event takes the store's transaction clock rather than the wall clock,
// so it never sorts before a version already stored.
void stamp_if_unrecorded(TemporalEvent& event, const json& source, TemporalCore& clock) {
  // Asks the source JSON, not the event: event_from_json has already filled in the wall clock, so
  // the event no longer shows whether the time was given.
  if (!source.contains("recorded_at")) event.recorded_at = clock.now();
}

// Built once: every checked call looks its tool's schema up in it.
const json& checked_catalogue() {
  // A function-local static is built on first use, once even with several threads, and lives to
  // the end of the program, so tool pointers found in it stay valid.
  static const json catalogue = checked_tool_catalogue();
  return catalogue;
}

// Joins the names in catalogue order, as in "now, add_event"; an empty catalogue gives an empty
// string.
std::string tool_names(const json& catalogue) {
  std::string names;
  for (const json& tool : catalogue) {
    names.append(names.empty() ? "" : ", ").append(tool["name"].get<std::string>());
  }
  return names;
}

void reject_main(std::string_view branch, const char* message) {
  if (branch == kMainBranch) throw std::invalid_argument(message);
}

}  // namespace

// "history" and "search" are left out on purpose of the lookup: an unchecked adapter finds no
// handler for them and answers that the tool is unknown. Names must be unique, since the first
// match wins.
const LLMToolAdapter::Tool LLMToolAdapter::kTools[] = {
    {"now", &LLMToolAdapter::now},
    {"add_event", &LLMToolAdapter::add_event},
    {"add_projection", &LLMToolAdapter::add_projection},
    {"get_event", &LLMToolAdapter::get_event},
    {"query_range", &LLMToolAdapter::query_range},
    {"explain", &LLMToolAdapter::explain},
    {"what_happened_during", &LLMToolAdapter::what_happened_during},
    {"get_ancestors", &LLMToolAdapter::get_ancestors},
    {"get_descendants", &LLMToolAdapter::get_descendants},
    {"get_causes", &LLMToolAdapter::get_causes},
    {"get_effects", &LLMToolAdapter::get_effects},
    {"find_related", &LLMToolAdapter::find_related},
    {"promote_branch", &LLMToolAdapter::promote_branch},
    {"refute_branch", &LLMToolAdapter::refute_branch},
    {"prune_branch", &LLMToolAdapter::prune_branch},
    {"is_refuted", &LLMToolAdapter::is_refuted},
    {"get_projections", &LLMToolAdapter::get_projections},
    {"get_refuted_branches", &LLMToolAdapter::get_refuted_branches},
    {"get_all_events", &LLMToolAdapter::get_all_events},
    {"why_not", &LLMToolAdapter::why_not},
    {"explain_with", &LLMToolAdapter::explain_with},
    {"list_tools", &LLMToolAdapter::list_tools},
};

// Returns a copy, so a caller may change it without touching the shared catalogue.
json LLMToolAdapter::get_tool_schemas() const {
  return checked_ ? checked_catalogue() : tool_catalogue();
}

json LLMToolAdapter::get_tool_schemas(std::string_view format, bool strict) const {
  const auto parsed = parse_tool_format(format);
  // Thrown to the caller, not turned into an error result, because this method is not a tool call.
  if (!parsed) throw std::invalid_argument(kUnknownFormat + std::string(format) + kKnownFormats);
  return tools_in_format(get_tool_schemas(), *parsed, strict);
}

json LLMToolAdapter::handle_tool_call(std::string_view tool_name, const json& args) {
  if (checked_) return handle_checked_call(tool_name, args);
  const Handler handler = find_handler(tool_name);
  if (!handler) return error_result(kUnknownTool + std::string(tool_name));
  // Only exceptions derived from std::exception become error results; anything else thrown by a
  // handler goes on to the caller.
  try {
    return ok_result((this->*handler)(args));
  } catch (const std::exception& error) {
    return error_result(error.what());
  }
}

json LLMToolAdapter::handle_checked_call(std::string_view tool_name, const json& args) {
  const json& catalogue = checked_catalogue();
  const json* tool = find_catalogue_tool(catalogue, tool_name);
  if (!tool) {
    // The name comes from the caller and may hold bad bytes, so it is made printable before it is
    // echoed. Listing the known tools lets a model correct its call.
    return error_result(kUnknownTool + printable_text(tool_name) + kAvailableTools +
                        tool_names(catalogue));
  }
  try {
    // From here on handlers must get checked and not args: dropped nulls, the rewritten "data" and
    // the default limit exist only in it.
    const json checked = check_arguments(tool_name, (*tool)["input_schema"], args);
    Handler handler = find_checked_only_handler(tool_name);
    // Every tool in the checked catalogue needs an entry in kTools or in
    // find_checked_only_handler, because the pointer is called below without a null test.
    if (!handler) handler = find_handler(tool_name);
    return ok_result(finite_numbers_only((this->*handler)(checked)));
  } catch (const std::exception& error) {
    return error_result(error.what());
  }
}

// Handlers that only handle_checked_call can reach, so they may rely on arguments that have been
// checked.
LLMToolAdapter::Handler LLMToolAdapter::find_checked_only_handler(std::string_view tool_name) {
  if (tool_name == "history") return &LLMToolAdapter::history;
  if (tool_name == "search") return &LLMToolAdapter::search;
  return nullptr;
}

LLMToolAdapter::Handler LLMToolAdapter::find_handler(std::string_view tool_name) {
  for (const Tool& tool : kTools) {
    if (tool.name == tool_name) return tool.handler;
  }
  return nullptr;
}

// Skips offset items, then keeps at most limit of the rest. With 10 items, offset 4 and limit 5,
// the items at index 4 to 8 remain; with offset 12 the offset is clamped to 10 and the page is
// empty.
template <typename Item>
std::vector<Item> LLMToolAdapter::paged(std::vector<Item> items, const json& args) const {
  // Has to come before args is read: an unchecked call may pass an args that is not an object, on
  // which value() would throw.
  if (!checked_) return items;
  // The 0ULL default makes value() read an unsigned 64-bit number; a plain 0 would read an int and
  // cut large offsets. Clamping to the size keeps the iterator below in range.
  const auto offset = std::min<std::uint64_t>(args.value(kOffsetArgument, 0ULL), items.size());
  items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(offset));
  // Without a limit the whole rest is returned. The clamp means resize can only shrink the list; a
  // larger limit would otherwise pad it with default-built items.
  if (args.contains(kLimitArgument)) {
    const auto limit =
        std::min<std::uint64_t>(args[kLimitArgument].get<std::uint64_t>(), items.size());
    items.resize(static_cast<std::size_t>(limit));
  }
  return items;
}

// Pages before converting, so events outside the page are never turned into JSON.
json LLMToolAdapter::events_result(std::vector<TemporalEvent> events, const json& args) const {
  return events_to_json(paged(std::move(events), args));
}

json LLMToolAdapter::list_tools(const json&) {
  return get_tool_schemas();
}

json LLMToolAdapter::now(const json&) {
  // The clock is read once, so both forms name the same reading.
  const time_point now = core_->now();
  return {{"iso", format_iso8601(now)}, {"ns", to_nanoseconds(now)}};
}

json LLMToolAdapter::add_event(const json& args) {
  // Parsed before stamping, so an event with a bad member throws before the store's clock is
  // asked.
  TemporalEvent event = event_from_json(args);
  stamp_if_unrecorded(event, args, *core_);
  core_->add_event(event);
  return status("added");
}

json LLMToolAdapter::add_projection(const json& args) {
  TemporalEvent event = event_from_json(args);
  // Refused before stamping, so a refused call leaves even the clock alone.
  reject_main(event.branch_id, kProjectionOnMain);
  stamp_if_unrecorded(event, args, *core_);
  core_->add_projection(event);
  return status("added");
}

// The order of reading decides which bad argument an unchecked call reports: a bad branch is named
// before a missing id. Keep it when changing a handler.
json LLMToolAdapter::get_event(const json& args) {
  auto branch = optional_string_arg(args, "branch");
  auto as_of = optional_time_arg(args, "as_of");
  auto id = required_string(args, "id");
  return event_or_null(core_->get(id, as_of, branch));
}

json LLMToolAdapter::query_range(const json& args) {
  // Braced initialisation evaluates left to right, so a bad start is reported before a bad end.
  const TimeWindow window{required_time(args, "start"), required_time(args, "end")};
  auto branch = optional_string_arg(args, "branch");
  auto as_of = optional_time_arg(args, "as_of");
  // checked_ is tested first, so an unchecked call ignores "latest_only" and cannot fail on a
  // value of the wrong type there.
  if (checked_ && args.value(kLatestOnlyArgument, false)) {
    return events_result(core_->query_range_latest(window, as_of, branch), args);
  }
  return events_result(core_->query_range(window, as_of, branch), args);
}

json LLMToolAdapter::explain(const json& args) {
  auto branch = optional_string_arg(args, "branch");
  const bool require_completed_before = flag_defaulting_true(args, "require_completed_before");
  auto as_of = optional_time_arg(args, "as_of");
  auto id = required_string(args, "id");
  return explanation_to_json(engine_->explain(id, as_of, require_completed_before, branch));
}

json LLMToolAdapter::what_happened_during(const json& args) {
  const TimeWindow window{required_time(args, "start"), required_time(args, "end")};
  auto branch = optional_string_arg(args, "branch");
  auto as_of = optional_time_arg(args, "as_of");
  // The latest-only read goes straight to the engine's store; the engine's own method serves the
  // read of all versions.
  if (checked_ && args.value(kLatestOnlyArgument, false)) {
    return events_result(engine_->store().query_range_latest(window, as_of, branch), args);
  }
  return events_result(engine_->what_happened_during(window, as_of, branch), args);
}

// Shared body of the four causal tools, which differ only in the function passed as walk. The
// paged vector becomes a JSON array by the library's implicit conversion, [] when empty.
json LLMToolAdapter::causal_walk(const json& args, CausalWalk walk) {
  auto branch = optional_string_arg(args, "branch");
  auto as_of = optional_time_arg(args, "as_of");
  return paged(walk(*core_, required_string(args, "id"), as_of, branch), args);
}

json LLMToolAdapter::get_ancestors(const json& args) {
  // Qualified with taverin:: here and in the next three handlers because the plain name would find
  // the member function of the same name.
  return causal_walk(args, &taverin::get_ancestors);
}

json LLMToolAdapter::get_descendants(const json& args) {
  return causal_walk(args, &taverin::get_descendants);
}

json LLMToolAdapter::get_causes(const json& args) {
  return causal_walk(args, &taverin::get_causes);
}

json LLMToolAdapter::get_effects(const json& args) {
  return causal_walk(args, &taverin::get_effects);
}

json LLMToolAdapter::find_related(const json& args) {
  // The relation is parsed before the other arguments are read, so a failure there is the one
  // reported.
  const AllenRelation relation = parse_allen_relation(required_string(args, "relation"));
  auto branch = optional_string_arg(args, "branch");
  auto as_of = optional_time_arg(args, "as_of");
  return paged(taverin::find_related(*core_, required_string(args, "id"), relation, as_of, branch),
               args);
}

json LLMToolAdapter::promote_branch(const json& args) {
  auto branch = required_string(args, "branch");
  reject_main(branch, kPromoteMain);
  // Checked here so that the message can name the branch, and before the promotion, so a refused
  // call changes nothing.
  if (!core_->find_branch(branch)) throw std::invalid_argument(kPromoteUnknown + branch);
  core_->promote_branch(branch);
  return status("promoted");
}

json LLMToolAdapter::refute_branch(const json& args) {
  // Only main is refused here; other names, unknown ones included, are passed on to the store.
  // prune_branch does the same.
  auto branch = required_string(args, "branch");
  reject_main(branch, kRefuteMain);
  core_->refute_branch(branch);
  return status("refuted");
}

json LLMToolAdapter::prune_branch(const json& args) {
  auto branch = required_string(args, "branch");
  reject_main(branch, kPruneMain);
  core_->prune_branch(branch);
  return status("pruned");
}

json LLMToolAdapter::is_refuted(const json& args) {
  // The answer itself is the result, with no status object around it.
  return core_->is_refuted(required_string(args, "branch"));
}

json LLMToolAdapter::get_projections(const json& args) {
  return events_result(core_->get_projections(optional_string_arg(args, "branch")), args);
}

// Without a checked adapter, args is not looked at.
json LLMToolAdapter::get_refuted_branches(const json& args) {
  return paged(core_->get_refuted_branches(), args);
}

json LLMToolAdapter::get_all_events(const json& args) {
  return events_result(core_->get_all_events(), args);
}

json LLMToolAdapter::why_not(const json& args) {
  json entries = json::array();
  // Paging counts entries, not events: a limit of 1 gives one entry with its whole list of causes.
  for (const auto& entry : paged(taverin::why_not(*core_, required_string(args, "id")), args)) {
    entries.push_back({{"branch", entry.branch},
                       {"hypothetical_event", event_to_json(entry.hypothetical_event)},
                       {"would_have_been_causes", events_to_json(entry.would_have_been_causes)}});
  }
  return entries;
}

json LLMToolAdapter::explain_with(const json& args) {
  const json& mutation_object = args.at("mutation");
  // Without "recorded_at" this already holds the wall clock, so the choice of run below has to ask
  // mutation_object and not the parsed event.
  const TemporalEvent mutation = event_from_json(mutation_object);
  auto branch = optional_string_arg(args, "branch");
  const bool require_completed_before = flag_defaulting_true(args, "require_completed_before");
  auto as_of = optional_time_arg(args, "as_of");
  auto target_id = required_string(args, "target_id");
  // Without "recorded_at" the mutation is dated on the fork, so the store's clock stays put.
  const auto run = mutation_object.contains("recorded_at")
                       ? &TemporalEngine::explain_with
                       : &TemporalEngine::explain_with_on_fork_clock;
  return explanation_to_json(
      (engine_->*run)(target_id, mutation, as_of, require_completed_before, branch));
}

json LLMToolAdapter::history(const json& args) {
  auto branch = optional_string_arg(args, "branch");
  return events_result(core_->history(required_string(args, "id"), branch), args);
}

namespace {

// Keeps absent and empty apart: no "types" gives nullopt, while "types": [] gives an empty list.
// An element that is not a string throws.
std::optional<std::vector<std::string>> optional_names_arg(const json& args, const char* name) {
  const json* member = optional_member(args, name);
  if (!member) return std::nullopt;
  return member->get<std::vector<std::string>>();
}

// Neither bound means no window, and one alone is refused, so {"start": ...} without an end
// throws. A null bound counts as absent.
std::optional<TimeWindow> optional_window_arg(const json& args) {
  const json* start = optional_member(args, "start");
  const json* end = optional_member(args, "end");
  if (!start && !end) return std::nullopt;
  if (!start || !end) throw std::invalid_argument("search: give start and end together, or neither");
  return TimeWindow{parse_timestamp(*start), parse_timestamp(*end)};
}

json hit_to_json(const SearchHit& hit) {
  return {{"event", event_to_json(hit.event)}, {"score", hit.score}, {"fields", hit.fields}};
}

}  // namespace

// Fills one SearchRequest and leaves offset and limit to taverin::search. The hits must not go
// through paged as well, or the offset would be skipped twice: offset 20 would start at the
// forty-first hit.
json LLMToolAdapter::search(const json& args) {
  SearchRequest request;
  request.query = optional_string_arg(args, "query");
  // The default is typed as unsigned 64-bit because value() returns the type of its default. The
  // 10 repeats what the tool's description promises.
  request.limit = args.value(kLimitArgument, std::uint64_t{10});
  request.offset = args.value(kOffsetArgument, std::uint64_t{0});
  request.filters.window = optional_window_arg(args);
  request.filters.as_of = optional_time_arg(args, "as_of");
  request.filters.branch = optional_string_arg(args, "branch");
  // True when absent, the opposite of the window reads, where the same argument defaults to false.
  request.filters.latest_only = flag_defaulting_true(args, kLatestOnlyArgument);
  request.filters.types = optional_names_arg(args, "types");
  // Each key and its exact value become one pair in the request; without "where" the list is left
  // as SearchRequest made it.
  if (const json* where = optional_member(args, "where")) {
    for (const auto& [key, value] : where->items()) {
      request.filters.where.emplace_back(key, value.get<std::string>());
    }
  }
  request.filters.ids = optional_names_arg(args, "ids");
  json hits = json::array();
  // As every list tool: a limit of 0 is an empty page.
  if (request.limit == 0) return hits;
  for (const SearchHit& hit : taverin::search(*core_, request)) hits.push_back(hit_to_json(hit));
  return hits;
}

}  // namespace taverin
