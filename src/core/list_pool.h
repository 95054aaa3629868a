#pragma once
// Many short lists of 32-bit numbers, one per key, in a single shared array: a list costs twelve
// bytes plus its entries instead of a vector and its own allocation.
//
// Invariant: each list is a run of a PooledRuns (core/pooled_runs.h): a list that outgrows its
// room moves to the end of the pool with twice the room; once the abandoned rooms pass a quarter
// of the reserved ones the pool is rewritten compactly, so it stays within about a quarter of the
// room its lists hold. Not thread-safe: the owning store guards it.

#include <cstdint>
#include <span>
#include <vector>

#include "core/pooled_runs.h"

namespace taverin {

class ListPool {
 public:
  using value_type = std::uint32_t;

  std::span<const value_type> list(std::uint32_t key) const {
    const Slot* slot = runs_.find(key);
    if (!slot) return {};
    return {runs_.values(*slot), slot->size};
  }
  std::size_t size(std::uint32_t key) const {
    const Slot* slot = runs_.find(key);
    return slot ? slot->size : 0;
  }
  void push_back(std::uint32_t key, value_type value);
  // Inserts value before the entry at position (at most the list's size).
  void insert(std::uint32_t key, std::size_t position, value_type value);
  void assign(std::uint32_t key, std::span<const value_type> values);
  struct KeyedValue {
    std::uint32_t key;
    value_type value;
  };
  // Replaces every list at once, in one counting pass: list k, for every k below key_end, holds
  // the values of the pairs keyed k, in the order given.
  void assign_grouped(std::span<const KeyedValue> pairs, std::uint32_t key_end);
  // Calls edit(list) with each list's entries to rewrite in place; edit returns how many of
  // them, from the front, the list keeps.
  template <typename Edit>
  void edit_each(Edit edit) {
    for (Slot& slot : runs_.runs()) {
      slot.size =
          static_cast<std::uint32_t>(edit(std::span<value_type>(runs_.values(slot), slot.size)));
    }
  }
  // Empties one list, keeping its room.
  void clear(std::uint32_t key) {
    if (Slot* slot = runs_.find(key)) slot->size = 0;
  }
  // Empties one list for good: its room is left for the next compaction to take back.
  void release(std::uint32_t key) { runs_.release(key); }
  // Rewrites the pool with each list's run exactly as long as the list, and an eighth of room
  // spare at its end for the lists that grow next.
  void pack() { runs_.pack(); }
  // Drops every list.
  void reset() { runs_.clear(); }

 private:
  struct Slot {
    std::uint32_t begin = 0;
    std::uint32_t size = 0;
    std::uint32_t capacity = 0;
  };
  struct Growth {
    static constexpr std::size_t kFirstRoom = 2;
    static constexpr std::size_t kGrowthNumerator = 2;
    static constexpr std::size_t kGrowthDenominator = 1;
    static constexpr std::size_t kCompactionSlack = 4096;
    static constexpr std::size_t kPackSpareDivisor = 8;
    static constexpr const char* kFullMessage = "a list pool would pass 2^32 entries";
  };

  PooledRuns<value_type, Slot, Growth> runs_;  // Keyed as the lists are.
};

}  // namespace taverin
