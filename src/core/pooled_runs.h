#pragma once
// Runs of values, one per key, each in a room of one shared pool: a run costs its slot (where its
// room begins, its size and its capacity, and whatever its owner keeps beside them) and its room,
// instead of a vector and an allocation of its own.
//
// Invariant: run k occupies pool[begin, begin + size) inside a room of capacity entries that no
// other run's room overlaps, and reserved_ is the sum of the rooms. A run that outgrows its room
// moves to the pool's end with Growth::kGrowthNumerator / kGrowthDenominator times its room
// (kFirstRoom at least); once the abandoned rooms pass a quarter of the reserved ones (and
// Growth::kCompactionSlack entries) the pool is rewritten without them. Not thread-safe: the
// owner guards it.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <vector>

#include "base/growth.h"

namespace taverin {

// A run's slot: its room's place and size in the pool, and how much of it the run fills.
template <typename Run>
concept RunSlot = requires(Run run) {
  { run.begin } -> std::convertible_to<std::uint32_t>;
  { run.size } -> std::convertible_to<std::uint32_t>;
  { run.capacity } -> std::convertible_to<std::uint32_t>;
};

// Growth names the policy: kFirstRoom, kGrowthNumerator, kGrowthDenominator, kCompactionSlack,
// kPackSpareDivisor (pack() leaves room / divisor spare at the pool's end; 0 leaves none) and
// kFullMessage (the std::length_error thrown once the pool would pass 2^32 entries).
template <typename Value, RunSlot Run, typename Growth>
class PooledRuns {
 public:
  const Run* find(std::uint32_t key) const { return key < runs_.size() ? &runs_[key] : nullptr; }
  Run* find(std::uint32_t key) { return key < runs_.size() ? &runs_[key] : nullptr; }
  std::span<Run> runs() { return runs_; }
  const Value* values(const Run& run) const { return pool_.data() + run.begin; }
  Value* values(const Run& run) { return pool_.data() + run.begin; }

  // Key's run, with room for more entries after its size; a run the pool did not hold yet is
  // empty. The reference stays valid until a key above every key so far is named.
  Run& make_room(std::uint32_t key, std::size_t more) {
    if (key >= runs_.size()) runs_.resize(std::size_t{key} + 1);
    Run& run = runs_[key];
    if (run.size + more > run.capacity) move_to_end(run, more);
    return run;
  }
  // Empties key's run for good: its room is left for the next compaction to take back.
  void release(std::uint32_t key) {
    if (key >= runs_.size()) return;
    reserved_ -= runs_[key].capacity;
    runs_[key] = Run{};
  }
  // Drops every run, then gives key k (for each k below capacities.size()) an empty room of
  // capacities[k] entries, the rooms back to back.
  void lay_out(std::span<const std::uint32_t> capacities) {
    runs_.assign(capacities.size(), Run{});
    std::uint32_t begin = 0;
    for (std::size_t key = 0; key < capacities.size(); ++key) {
      runs_[key].begin = begin;
      runs_[key].capacity = capacities[key];
      begin += capacities[key];
    }
    pool_.assign(begin, Value{});
    reserved_ = begin;
  }
  // Drops every run.
  void clear() {
    runs_.clear();
    pool_.clear();
    reserved_ = 0;
  }
  // Rewrites the pool with each run's room exactly as long as the run, and the policy's spare
  // room at its end.
  void pack() { repack(false); }

 private:
  void move_to_end(Run& run, std::size_t more) {
    if (pool_.size() > reserved_ + reserved_ / 4 + Growth::kCompactionSlack) repack(true);
    const std::size_t capacity = std::max<std::size_t>(
        {run.size + more,
         std::size_t{run.capacity} * Growth::kGrowthNumerator / Growth::kGrowthDenominator,
         Growth::kFirstRoom});
    if (pool_.size() + capacity > std::numeric_limits<std::uint32_t>::max()) {
      throw std::length_error(Growth::kFullMessage);
    }
    const auto begin = static_cast<std::uint32_t>(pool_.size());
    reserve_more(pool_, capacity);
    pool_.resize(pool_.size() + capacity);
    std::copy_n(pool_.begin() + run.begin, run.size, pool_.begin() + begin);
    reserved_ += capacity - run.capacity;
    run.begin = begin;
    run.capacity = static_cast<std::uint32_t>(capacity);
  }

  // Rewrites the pool without abandoned rooms; each run keeps its room, or shrinks to its size.
  void repack(bool keep_room) {
    std::size_t room = 0;
    for (Run& run : runs_) {
      if (!keep_room) run.capacity = run.size;
      room += run.capacity;
    }
    std::size_t spare = Growth::kCompactionSlack;
    if (!keep_room) spare = Growth::kPackSpareDivisor ? room / Growth::kPackSpareDivisor : 0;
    std::vector<Value> packed;
    packed.reserve(room + spare);
    for (Run& run : runs_) {
      const auto begin = static_cast<std::uint32_t>(packed.size());
      packed.insert(packed.end(), pool_.begin() + run.begin,
                    pool_.begin() + run.begin + run.capacity);
      run.begin = begin;
    }
    pool_ = std::move(packed);
    reserved_ = room;
  }

  std::vector<Run> runs_;  // By key.
  std::vector<Value> pool_;
  std::size_t reserved_ = 0;  // Entries of the runs' rooms.
};

}  // namespace taverin
