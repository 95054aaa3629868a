// The store's causal queries: direct and transitive causes and effects, and the cycle test.
// Every walk is iterative, so a causal chain of any length cannot exhaust the call stack.

#include <cstdint>
#include <deque>
#include <span>
#include <utility>

#include "core/temporal_core.h"
#include "reasoning/causal_walk.h"

namespace taverin {
namespace {

using Neighbours = std::vector<std::vector<id_number>>;

std::span<const id_number> neighbours_of(const Neighbours& lists, id_number id) {
  if (id >= lists.size()) return {};
  return lists[id];
}

// The resolved arguments of one walk.
struct WalkStart {
  id_number id;
  VisibilityFilter filter;
};

// A node is visible when any of its versions passes the filter, not necessarily its latest.
bool node_visible(const TemporalCore& core, id_number id, const VisibilityFilter& filter) {
  for (record_index index : core.versions(id)) {
    if (core.is_visible(core.record(index), filter)) return true;
  }
  return false;
}

// Whether id has a version recorded at or before as_of, whatever its branch.
bool recorded_by(const TemporalCore& core, id_number id, std::optional<time_point> as_of) {
  if (!as_of) return true;
  for (record_index index : core.versions(id)) {
    if (core.record(index).recorded_at <= *as_of) return true;
  }
  return false;
}

// The start of a walk: a known id with a version recorded by as_of (on any branch) and a known
// branch name; nothing otherwise.
std::optional<WalkStart> resolve_walk(const TemporalCore& core, std::string_view id,
                                      std::optional<time_point> as_of,
                                      const std::optional<std::string>& branch) {
  auto start = core.find_id(id);
  if (!start || !recorded_by(core, *start, as_of)) return std::nullopt;
  auto filter = core.resolve_filter(as_of, branch);
  if (!filter) return std::nullopt;
  return WalkStart{*start, *filter};
}

std::vector<std::string> visible_neighbours(const TemporalCore& core, const Neighbours& lists,
                                            const WalkStart& start) {
  std::vector<std::string> result;
  for (id_number neighbour : neighbours_of(lists, start.id)) {
    if (node_visible(core, neighbour, start.filter)) result.push_back(core.id_name(neighbour));
  }
  return result;
}

// Breadth-first over visible nodes only: an invisible node is neither reported nor walked
// through, so what lies only beyond it stays unreached.
std::vector<id_number> visible_reachable(const TemporalCore& core, const Neighbours& lists,
                                         const WalkStart& start) {
  std::vector<id_number> reached;
  std::vector<bool> visited(core.id_count(), false);
  std::deque<id_number> queue{start.id};
  visited[start.id] = true;
  while (!queue.empty()) {
    const id_number current = queue.front();
    queue.pop_front();
    for (id_number next : neighbours_of(lists, current)) {
      if (visited[next] || !node_visible(core, next, start.filter)) continue;
      visited[next] = true;
      reached.push_back(next);
      queue.push_back(next);
    }
  }
  return reached;
}

std::vector<std::string> names_of(const TemporalCore& core, const std::vector<id_number>& ids) {
  std::vector<std::string> names;
  names.reserve(ids.size());
  for (id_number id : ids) names.push_back(core.id_name(id));
  return names;
}

enum class SearchState : std::uint8_t { Unvisited, OnPath, Finished };

// Depth-first from root along causes lists with an explicit stack of (node, next list position).
bool cycle_reachable_from(const Neighbours& causes, id_number root,
                          std::vector<SearchState>& state) {
  std::vector<std::pair<id_number, std::size_t>> stack{{root, 0}};
  state[root] = SearchState::OnPath;
  while (!stack.empty()) {
    auto& [node, position] = stack.back();
    const auto& list = causes[node];
    if (position == list.size()) {
      state[node] = SearchState::Finished;
      stack.pop_back();
      continue;
    }
    const id_number cause = list[position++];
    if (state[cause] == SearchState::OnPath) return true;
    if (state[cause] == SearchState::Unvisited) {
      state[cause] = SearchState::OnPath;
      stack.emplace_back(cause, 0);
    }
  }
  return false;
}

}  // namespace

void TemporalCore::build_causal_graph() {
  rebuild_causal_adjacency();
}

bool TemporalCore::has_cycle() {
  const Neighbours& causes = causal_adjacency().causes;
  std::vector<SearchState> state(causes.size(), SearchState::Unvisited);
  for (id_number root = 0; root < causes.size(); ++root) {
    if (state[root] == SearchState::Unvisited && cycle_reachable_from(causes, root, state)) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> TemporalCore::get_causes(std::string_view id,
                                                  std::optional<time_point> as_of,
                                                  const std::optional<std::string>& branch) {
  const Neighbours& causes = causal_adjacency().causes;
  auto start = resolve_walk(*this, id, as_of, branch);
  return start ? visible_neighbours(*this, causes, *start) : std::vector<std::string>{};
}

std::vector<std::string> TemporalCore::get_effects(std::string_view id,
                                                   std::optional<time_point> as_of,
                                                   const std::optional<std::string>& branch) {
  const Neighbours& effects = causal_adjacency().effects;
  auto start = resolve_walk(*this, id, as_of, branch);
  return start ? visible_neighbours(*this, effects, *start) : std::vector<std::string>{};
}

std::vector<std::string> TemporalCore::get_ancestors(std::string_view id,
                                                     std::optional<time_point> as_of,
                                                     const std::optional<std::string>& branch) {
  return names_of(*this, walk_causal_graph(*this, WalkDirection::kAncestors, id, as_of, branch));
}

std::vector<std::string> TemporalCore::get_descendants(std::string_view id,
                                                       std::optional<time_point> as_of,
                                                       const std::optional<std::string>& branch) {
  return names_of(*this, walk_causal_graph(*this, WalkDirection::kDescendants, id, as_of, branch));
}

std::vector<id_number> walk_causal_graph(TemporalCore& core, WalkDirection direction,
                                         std::string_view id, std::optional<time_point> as_of,
                                         const std::optional<std::string>& branch) {
  const CausalAdjacency& graph = core.causal_adjacency();
  auto start = resolve_walk(core, id, as_of, branch);
  if (!start) return {};
  return visible_reachable(
      core, direction == WalkDirection::kAncestors ? graph.causes : graph.effects, *start);
}

}  // namespace taverin
