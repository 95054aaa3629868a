/*
 * Gives equal sequences of key/value entries one shared set number, so each distinct sequence is
 * stored once. The entries lie end to end in one pool, and an open-addressing hash table finds a
 * set by content. Order counts: the same pairs rearranged form another set.
 */
#include "core/data_sets.h"

#include <algorithm>

namespace taverin {

std::uint32_t DataSets::hash_of(std::span<const DataEntry> entries) {
  std::uint64_t hash = 1469598103934665603ULL;
  for (const DataEntry& entry : entries) {
    hash = (hash ^ entry.key) * 1099511628211ULL;
    hash = (hash ^ entry.value) * 1099511628211ULL;
  }
  return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

bool DataSets::same(std::uint32_t set, std::span<const DataEntry> entries) const {
  const auto held = this->entries(set);
  return std::equal(
      held.begin(), held.end(), entries.begin(), entries.end(),
      [](const DataEntry& a, const DataEntry& b) { return a.key == b.key && a.value == b.value; });
}

std::uint32_t DataSets::enter(std::span<const DataEntry> entries) {
  if (entries.empty()) return 0;
  const std::uint32_t hash = hash_of(entries);
  if (!slots_.empty()) {
    const std::size_t mask = slots_.size() - 1;
    // Linear probing ends at the first empty slot, which exists because enter keeps the table at
    // most about half full.
    for (std::size_t at = hash & mask; slots_[at].set != kEmpty; at = (at + 1) & mask) {
      if (slots_[at].hash == hash && same(slots_[at].set, entries)) return slots_[at].set;
    }
  }
  // Must precede place, which needs a free slot; it also makes the first table, since 0 >= 0. With
  // 16 slots, 8 sets trigger doubling.
  if (2 * sets_.size() >= slots_.size()) grow();
  const auto set = static_cast<std::uint32_t>(sets_.size());
  sets_.push_back(
      {static_cast<std::uint32_t>(pool_.size()), static_cast<std::uint32_t>(entries.size())});
  pool_.insert(pool_.end(), entries.begin(), entries.end());
  place({set, hash});
  return set;
}

void DataSets::place(Slot slot) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = slot.hash & mask;
  while (slots_[at].set != kEmpty) at = (at + 1) & mask;
  slots_[at] = slot;
}

void DataSets::grow() {
  std::vector<Slot> old = std::move(slots_);
  // Sizes stay powers of two, as masking with size - 1 requires.
  slots_.assign(old.empty() ? 16 : 2 * old.size(), Slot{});
  // The mask has changed, so each slot is placed anew from its stored hash, without rereading the
  // pool.
  for (const Slot& slot : old) {
    if (slot.set != kEmpty) place(slot);
  }
}

}  // namespace taverin
