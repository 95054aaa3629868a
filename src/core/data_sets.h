#pragma once
// The data maps of the store, each distinct one held once and named by a number, so records
// that repeat a map (the usual case: a few keys, values from a small vocabulary) share it.
//
// Invariant: set number n is entries [begin, begin + count) of the pool, in ascending key order;
// no two numbers name equal entry lists; every number sits in one slot of an open-addressed
// table (linear probing, at most half full) with its hash. Number 0 is the empty map.
// Not thread-safe: the owning store guards it.

#include <cstdint>
#include <span>
#include <vector>

#include "core/stored_event.h"

namespace taverin {

class DataSets {
 public:
  DataSets() { sets_.push_back({0, 0}); }

  // The number of the map holding exactly entries, entering it if it is new.
  std::uint32_t enter(std::span<const DataEntry> entries);
  std::span<const DataEntry> entries(std::uint32_t set) const {
    const Run& run = sets_[set];
    return {pool_.data() + run.begin, run.count};
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFF;
  struct Run {
    std::uint32_t begin;
    std::uint32_t count;
  };
  struct Slot {
    std::uint32_t set = kEmpty;
    std::uint32_t hash = 0;
  };
  static std::uint32_t hash_of(std::span<const DataEntry> entries);
  bool same(std::uint32_t set, std::span<const DataEntry> entries) const;
  void place(Slot slot);
  void grow();

  std::vector<DataEntry> pool_;
  std::vector<Run> sets_;    // Indexed by set number.
  std::vector<Slot> slots_;  // Size a power of two, or empty.
};

}  // namespace taverin
