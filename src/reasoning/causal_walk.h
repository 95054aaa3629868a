#pragma once
// The store's causal queries: direct and transitive causes and effects, and the cycle test.
// The walks report only nodes with a version visible under the handle's as_of and branch, and an
// invisible node blocks them; the start node needs a version recorded by as_of (on any branch)
// and is never reported. Each gives an empty list for an unknown id or branch. Every walk is
// iterative, so a causal chain of any length cannot exhaust the call stack. Each reads through
// the handle it is given, so several queries under one handle see one state of the store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/interruption.h"
#include "core/temporal_core.h"
#include "reasoning/store_view.h"

namespace taverin {

enum class WalkDirection { kAncestors, kDescendants };

// Over every record, whatever its branch or transaction time (the handle's filter is not read).
bool has_cycle(const ReadHandle& reader);
// The direct causes (kAncestors) or effects (kDescendants) of id, in the adjacency's order.
std::vector<std::string> causal_neighbours(const ReadHandle& reader, WalkDirection direction,
                                           std::string_view id);
// Transitive causes or effects, breadth-first: nearest first, each once.
std::vector<std::string> causal_reach(const ReadHandle& reader, WalkDirection direction,
                                      std::string_view id);

inline std::vector<std::string> get_causes(const ReadHandle& reader, std::string_view id) {
  return causal_neighbours(reader, WalkDirection::kAncestors, id);
}
inline std::vector<std::string> get_effects(const ReadHandle& reader, std::string_view id) {
  return causal_neighbours(reader, WalkDirection::kDescendants, id);
}
inline std::vector<std::string> get_ancestors(const ReadHandle& reader, std::string_view id) {
  return causal_reach(reader, WalkDirection::kAncestors, id);
}
inline std::vector<std::string> get_descendants(const ReadHandle& reader, std::string_view id) {
  return causal_reach(reader, WalkDirection::kDescendants, id);
}

// The resolved arguments of one walk.
struct WalkStart {
  id_number id;
  VisibilityFilter filter;
};

// The start of a walk: a known id with a version recorded by the filter's as_of (on any branch)
// under a filter whose branch is known; nothing otherwise.
template <CausalView View>
std::optional<WalkStart> resolve_walk(const View& view, std::string_view id) {
  const auto& filter = view.visibility();
  if (!filter) return std::nullopt;
  auto start = view.find_id(id);
  if (!start || !view.recorded_by(*start, filter->as_of)) return std::nullopt;
  return WalkStart{*start, *filter};
}

// The ids a walk has reached: an open-addressing table while the walk is small, then a bitmap,
// so a short walk costs only itself and a long one a bit per id.
class VisitedIds {
 public:
  // True when id was not reached before.
  bool insert(id_number id) {
    if (is_bitmap()) return insert_counted(id) == 1;
    if (slots_.empty()) slots_.assign(kFirstSlots, kEmptySlot);
    for (std::size_t slot = first_slot(id);; slot = (slot + 1) & (slots_.size() - 1)) {
      if (slots_[slot] == id) return false;
      if (slots_[slot] != kEmptySlot) continue;
      slots_[slot] = id;
      if (++count_ > kFewIds) {
        spread();
      } else if (2 * count_ > slots_.size()) {
        grow();
      }
      return true;
    }
  }
  // Whether the set has become a bitmap, as it does once a walk passes a few hundred ids.
  bool is_bitmap() const { return !bits_.empty(); }
  // Once the set is a bitmap: as insert, answered as 1 or 0 without branching on the answer,
  // which a long walk cannot predict.
  std::size_t insert_counted(id_number id) {
    const std::size_t word = id / 64;
    if (word >= bits_.size()) bits_.resize(word + 1, 0);
    const std::uint64_t bit = std::uint64_t{1} << (id % 64);
    const std::size_t unseen = (bits_[word] & bit) == 0;
    bits_[word] |= bit;
    return unseen;
  }

 private:
  static constexpr std::size_t kFewIds = 512;
  static constexpr std::size_t kFirstSlots = 64;
  static constexpr std::uint64_t kEmptySlot = ~std::uint64_t{0};

  std::size_t first_slot(id_number id) const {
    // Fibonacci hashing: the top bits of the product spread neighbouring ids apart.
    return static_cast<std::size_t>((std::uint64_t{id} * 0x9E3779B97F4A7C15ull) >> 32) &
           (slots_.size() - 1);
  }
  void grow() {
    std::vector<std::uint64_t> old(2 * slots_.size(), kEmptySlot);
    old.swap(slots_);
    count_ = 0;
    for (std::uint64_t id : old) {
      if (id != kEmptySlot) insert(static_cast<id_number>(id));
    }
  }
  void spread() {
    bits_.push_back(0);
    for (std::uint64_t id : slots_) {
      if (id != kEmptySlot) insert_counted(static_cast<id_number>(id));
    }
    slots_ = {};
  }

  std::vector<std::uint64_t> slots_;
  std::size_t count_ = 0;
  std::vector<std::uint64_t> bits_;
};

// Calls visit with each cause of id, or each effect, as direction says.
template <CausalView View, typename Visit>
void for_each_neighbour(const View& view, WalkDirection direction, id_number id, Visit&& visit) {
  if (direction == WalkDirection::kAncestors) {
    view.for_each_cause(id, visit);
  } else {
    view.for_each_effect(id, visit);
  }
}

// The rest of a long walk on which every node is visible: each neighbour is written after the
// reached ones and kept only if it is new, so no branch depends on whether it was.
template <CausalView View>
void reach_every_rest(const View& view, WalkDirection direction, VisitedIds& visited,
                      std::vector<id_number>& reached, std::size_t next_to_walk) {
  std::size_t count = reached.size();
  auto visit = [&](id_number next) {
    if (count == reached.size()) reached.resize(2 * count + 1);
    reached[count] = next;
    count += visited.insert_counted(next);
  };
  while (next_to_walk < count) {
    poll_interruption();
    for_each_neighbour(view, direction, reached[next_to_walk++], visit);
  }
  reached.resize(count);
}

// Breadth-first over visible nodes only: an invisible node is neither reported nor walked
// through, so what lies only beyond it stays unreached. Costs the walk, never the store's size.
template <CausalView View>
std::vector<id_number> visible_reachable(const View& view, WalkDirection direction,
                                         const WalkStart& start) {
  // Room for a short walk at once, rather than growing through every power of two up to it.
  constexpr std::size_t kShortWalk = 32;
  std::vector<id_number> reached;
  reached.reserve(kShortWalk);
  VisitedIds visited;
  visited.insert(start.id);
  // The queue is reached itself: nodes are walked in the order they were reached.
  std::size_t next_to_walk = 0;
  auto visit = [&](id_number next) {
    // An invisible node stays unreached whichever way it is met, so it is marked at once.
    if (!visited.insert(next) || !view.node_visible(next, start.filter)) return;
    reached.push_back(next);
  };
  const bool every_node_visible = view.every_node_visible(start.filter);
  for (id_number current = start.id;; current = reached[next_to_walk++]) {
    poll_interruption();
    for_each_neighbour(view, direction, current, visit);
    if (next_to_walk == reached.size()) return reached;
    if (every_node_visible && visited.is_bitmap()) break;
  }
  reach_every_rest(view, direction, visited, reached, next_to_walk);
  return reached;
}

// The ids of get_ancestors or get_descendants, in the same order.
template <CausalView View>
std::vector<id_number> walk_causal_graph(const View& view, WalkDirection direction,
                                         std::string_view id) {
  auto start = resolve_walk(view, id);
  if (!start) return {};
  return visible_reachable(view, direction, *start);
}

}  // namespace taverin
