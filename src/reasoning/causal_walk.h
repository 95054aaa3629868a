#pragma once
// The store's causal queries: direct and transitive causes and effects, and the cycle test.
// The walks report only nodes with a version visible under as_of and branch, and an invisible
// node blocks them; the start node needs a version recorded by as_of (on any branch) and is never
// reported. Each gives an empty list for an unknown id or branch. Every walk is iterative, so a
// causal chain of any length cannot exhaust the call stack. Each function takes the store's
// read lock for its whole run.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// The ids a walk has reached: an open-addressing table while the walk is small, then a bitmap,
// so a short walk costs only itself and a long one a bit per id.
class VisitedIds {
 public:
  // True when id was not reached before.
  bool insert(id_number id) {
    if (!bits_.empty()) return insert_bit(id);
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

 private:
  static constexpr std::size_t kFewIds = 512;
  static constexpr std::size_t kFirstSlots = 64;
  static constexpr std::uint64_t kEmptySlot = ~std::uint64_t{0};

  std::size_t first_slot(id_number id) const {
    // Fibonacci hashing: the top bits of the product spread neighbouring ids apart.
    return static_cast<std::size_t>((std::uint64_t{id} * 0x9E3779B97F4A7C15ull) >> 32) &
           (slots_.size() - 1);
  }
  bool insert_bit(id_number id) {
    const std::size_t word = id / 64;
    if (word >= bits_.size()) bits_.resize(word + 1, 0);
    const std::uint64_t bit = std::uint64_t{1} << (id % 64);
    if (bits_[word] & bit) return false;
    bits_[word] |= bit;
    return true;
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
      if (id != kEmptySlot) insert_bit(static_cast<id_number>(id));
    }
    slots_ = {};
  }

  std::vector<std::uint64_t> slots_;
  std::size_t count_ = 0;
  std::vector<std::uint64_t> bits_;
};

// Breadth-first over visible nodes only: an invisible node is neither reported nor walked
// through, so what lies only beyond it stays unreached. Costs the walk, never the store's size.
template <typename View>
std::vector<id_number> visible_reachable(const View& view, WalkDirection direction,
                                         const WalkStart& start) {
  std::vector<id_number> reached;
  VisitedIds visited;
  visited.insert(start.id);
  // The queue is reached itself: nodes are walked in the order they were reached.
  std::size_t next_to_walk = 0;
  auto visit = [&](id_number next) {
    // An invisible node stays unreached whichever way it is met, so it is marked at once.
    if (!visited.insert(next) || !view.node_visible(next, start.filter)) return;
    reached.push_back(next);
  };
  for (id_number current = start.id;; current = reached[next_to_walk++]) {
    if (direction == WalkDirection::kAncestors) {
      view.for_each_cause(current, visit);
    } else {
      view.for_each_effect(current, visit);
    }
    if (next_to_walk == reached.size()) break;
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
