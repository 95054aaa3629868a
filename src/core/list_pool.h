#pragma once
// Many short lists of 32-bit numbers, one per key, in a single shared array: a list costs twelve
// bytes plus its entries instead of a vector and its own allocation.
//
// Invariant: list k occupies entries [begin, begin + size) of the pool inside a reserved run of
// capacity entries that no other list overlaps. A list that outgrows its run moves to the end of
// the pool with twice the room; once the abandoned runs pass a quarter of the reserved ones the
// pool is rewritten compactly, so it stays within about a quarter of the room its lists hold.
// Not thread-safe: the owning store guards it.

#include <cstdint>
#include <span>
#include <vector>

namespace taverin {

class ListPool {
 public:
  using value_type = std::uint32_t;

  std::span<const value_type> list(std::uint32_t key) const {
    if (key >= slots_.size()) return {};
    const Slot& slot = slots_[key];
    return {pool_.data() + slot.begin, slot.size};
  }
  std::size_t size(std::uint32_t key) const { return key < slots_.size() ? slots_[key].size : 0; }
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
    for (Slot& slot : slots_) {
      slot.size = static_cast<std::uint32_t>(
          edit(std::span<value_type>(pool_.data() + slot.begin, slot.size)));
    }
  }
  // Empties one list, keeping its room.
  void clear(std::uint32_t key) {
    if (key < slots_.size()) slots_[key].size = 0;
  }
  // Empties one list for good: its room is left for the next compaction to take back.
  void release(std::uint32_t key) {
    if (key >= slots_.size()) return;
    live_ -= slots_[key].capacity;
    slots_[key] = Slot{};
  }
  // Rewrites the pool with each list's run exactly as long as the list, and an eighth of room
  // spare at its end for the lists that grow next.
  void pack() { repack(false); }
  // Drops every list.
  void reset() {
    slots_.clear();
    pool_.clear();
    live_ = 0;
  }

 private:
  struct Slot {
    std::uint32_t begin = 0;
    std::uint32_t size = 0;
    std::uint32_t capacity = 0;
  };
  // Makes room for one more entry in key's list and returns its slot.
  Slot& room_for_one(std::uint32_t key);
  void compact() { repack(true); }
  // Rewrites the pool without abandoned runs; each run keeps its room, or shrinks to its list.
  void repack(bool keep_room);

  std::vector<Slot> slots_;  // Indexed by key.
  std::vector<value_type> pool_;
  std::size_t live_ = 0;  // Entries reserved by the lists' runs.
};

}  // namespace taverin
