#pragma once
// A tool call's arguments as typed values, read once from the call's JSON (by the checker, or in
// each tool's own reading order for the unchecked adapter). A member a tool does not take keeps
// its default; handlers read only the members of their own tool.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/read_handle.h"
#include "core/temporal_event.h"
#include "core/time_point.h"
#include "reasoning/allen_relation.h"
#include "search/where_condition.h"

namespace taverin {

// The event an adding tool stores, or "explain_with" forks the store with.
struct EventArgument {
  TemporalEvent event;
  // Whether the call gave "recorded_at"; without it the event takes a transaction clock's time.
  bool recorded = false;
};

// The query and filters of "search" beyond the read's own view.
struct SearchTerms {
  std::optional<std::string> query;
  std::optional<std::vector<std::string>> types;
  std::optional<std::vector<std::string>> ids;
  std::vector<WhereCondition> where;
};

// The page of a list result: items from offset on, at most limit of them (none: all).
struct PageRequest {
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> limit;
};

struct ToolArguments {
  // The read's view: "as_of", "branch" (a filter, or the branch a lifecycle tool acts on),
  // "latest_only", and the window once both "start" and "end" are given.
  ReadFilter read;
  // "start" and "end" as given, so a tool taking the window as a whole can tell one end alone.
  std::optional<time_point> start;
  std::optional<time_point> end;
  std::string id;  // "id", or "target_id" of "explain_with"
  AllenRelation relation = AllenRelation::kEquals;
  bool require_completed_before = true;
  SearchTerms search;
  EventArgument event;  // "add_event" and "add_projection" themselves, or "mutation"
  PageRequest page;
};

}  // namespace taverin
