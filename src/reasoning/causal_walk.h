#pragma once
// The store's causal queries: direct and transitive causes and effects, and the cycle test.
// The walks report only nodes with a version visible under as_of and branch, and an invisible
// node blocks them; the start node needs a version recorded by as_of (on any branch) and is never
// reported. Each gives an empty list for an unknown id or branch. Every walk is iterative, so a
// causal chain of any length cannot exhaust the call stack. Each function takes the store's
// read lock for its whole run.

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/temporal_core.h"

namespace taverin {

enum class WalkDirection { kAncestors, kDescendants };

// Over every record, whatever its branch or transaction time.
bool has_cycle(const TemporalCore& core);
std::vector<std::string> get_causes(const TemporalCore& core, std::string_view id,
                                    std::optional<time_point> as_of = {},
                                    const std::optional<std::string>& branch = {});
std::vector<std::string> get_effects(const TemporalCore& core, std::string_view id,
                                     std::optional<time_point> as_of = {},
                                     const std::optional<std::string>& branch = {});
// Transitive causes, breadth-first: nearest first, each once.
std::vector<std::string> get_ancestors(const TemporalCore& core, std::string_view id,
                                       std::optional<time_point> as_of = {},
                                       const std::optional<std::string>& branch = {});
// Transitive effects, breadth-first: nearest first, each once.
std::vector<std::string> get_descendants(const TemporalCore& core, std::string_view id,
                                         std::optional<time_point> as_of = {},
                                         const std::optional<std::string>& branch = {});

// The resolved arguments of one walk.
struct WalkStart {
  id_number id;
  VisibilityFilter filter;
};

// The start of a walk: a known id with a version recorded by as_of (on any branch) and a known
// branch name; nothing otherwise.
template <typename View>
std::optional<WalkStart> resolve_walk(const View& view, std::string_view id,
                                      std::optional<time_point> as_of,
                                      const std::optional<std::string>& branch) {
  auto start = view.find_id(id);
  if (!start || !view.recorded_by(*start, as_of)) return std::nullopt;
  auto filter = view.resolve_filter(as_of, branch);
  if (!filter) return std::nullopt;
  return WalkStart{*start, *filter};
}

// Breadth-first over visible nodes only: an invisible node is neither reported nor walked
// through, so what lies only beyond it stays unreached. Costs the walk, never the store's size.
template <typename View>
std::vector<id_number> visible_reachable(const View& view, WalkDirection direction,
                                         const WalkStart& start) {
  std::vector<id_number> reached;
  std::unordered_set<id_number> visited{start.id};
  std::deque<id_number> queue{start.id};
  auto visit = [&](id_number next) {
    if (visited.contains(next) || !view.node_visible(next, start.filter)) return;
    visited.insert(next);
    reached.push_back(next);
    queue.push_back(next);
  };
  while (!queue.empty()) {
    const id_number current = queue.front();
    queue.pop_front();
    if (direction == WalkDirection::kAncestors) {
      view.for_each_cause(current, visit);
    } else {
      view.for_each_effect(current, visit);
    }
  }
  return reached;
}

// The ids of get_ancestors or get_descendants, in the same order.
template <typename View>
std::vector<id_number> walk_causal_graph(const View& view, WalkDirection direction,
                                         std::string_view id, std::optional<time_point> as_of,
                                         const std::optional<std::string>& branch) {
  auto start = resolve_walk(view, id, as_of, branch);
  if (!start) return {};
  return visible_reachable(view, direction, *start);
}

}  // namespace taverin
