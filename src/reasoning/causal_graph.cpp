/*
 * Answers causal questions over a read handle: whether the causes lists form a loop, and which ids
 * are direct or transitive causes or effects. The cycle test colours ids over the whole adjacency,
 * while the other queries go through a StoreView and the shared walk templates, which apply the
 * handle's filter. Ids stay numbers until they are put into a result.
 */
#include <cstdint>
#include <utility>

#include "reasoning/causal_walk.h"
#include "reasoning/store_view.h"

namespace taverin {
namespace {

std::vector<std::string> names_of(const ReadHandle& reader, const std::vector<id_number>& ids) {
  std::vector<std::string> names;
  names.reserve(ids.size());
  for (id_number id : ids) names.emplace_back(reader.id_name(id));
  return names;
}

enum class SearchState : std::uint8_t { kUnvisited, kOnPath, kFinished };

// Depth-first from root along causes lists with an explicit stack of (node, next list position).
bool cycle_reachable_from(const CausalAdjacency& graph, id_number root,
                          std::vector<SearchState>& state) {
  std::vector<std::pair<id_number, std::size_t>> stack{{root, 0}};
  state[root] = SearchState::kOnPath;
  while (!stack.empty()) {
    auto& [node, position] = stack.back();
    const auto list = graph.causes(node);
    if (position == list.size()) {
      state[node] = SearchState::kFinished;
      stack.pop_back();
      continue;
    }
    // Advanced before the push below, which may reallocate the stack and leave node and position
    // dangling.
    const id_number cause = list[position++];
    // If 1 has cause 2 and 2 has cause 1, the walk from 1 pushes 2, then meets 1 still on the
    // path. A finished cause is skipped, so two paths to one node are no cycle.
    if (state[cause] == SearchState::kOnPath) return true;
    if (state[cause] == SearchState::kUnvisited) {
      state[cause] = SearchState::kOnPath;
      stack.emplace_back(cause, 0);
    }
  }
  return false;
}

}  // namespace

bool has_cycle(const ReadHandle& reader) {
  const CausalAdjacency& graph = reader.causal_adjacency();
  // Shared by all roots, so a node finished under one is not walked again under a later one.
  std::vector<SearchState> state(reader.id_count(), SearchState::kUnvisited);
  for (id_number root = 0; root < state.size(); ++root) {
    if (state[root] == SearchState::kUnvisited && cycle_reachable_from(graph, root, state)) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> causal_neighbours(const ReadHandle& reader, WalkDirection direction,
                                           std::string_view id) {
  const StoreView view(reader);
  std::vector<std::string> result;
  auto start = resolve_walk(view, id);
  if (!start) return result;
  auto keep_visible = [&](id_number neighbour) {
    if (view.node_visible(neighbour, start->filter)) result.emplace_back(reader.id_name(neighbour));
  };
  for_each_neighbour(view, direction, start->id, keep_visible);
  return result;
}

std::vector<std::string> causal_reach(const ReadHandle& reader, WalkDirection direction,
                                      std::string_view id) {
  // Names keep the walk's order, nearest first.
  return names_of(reader, walk_causal_graph(StoreView(reader), direction, id));
}

}  // namespace taverin
