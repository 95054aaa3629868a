/*
 * Writes to the per-key lists, one value at a time or in bulk. The single writes ask the pool for
 * room before they take a pointer to the values, because making room may move the run.
 */
#include "core/list_pool.h"

#include <algorithm>

namespace taverin {

void ListPool::push_back(std::uint32_t key, value_type value) {
  Slot& slot = runs_.make_room(key, 1);
  runs_.values(slot)[slot.size++] = value;
}

void ListPool::insert(std::uint32_t key, std::size_t position, value_type value) {
  Slot& slot = runs_.make_room(key, 1);
  value_type* const first = runs_.values(slot);
  std::copy_backward(first + position, first + slot.size, first + slot.size + 1);
  first[position] = value;
  ++slot.size;
}

void ListPool::assign(std::uint32_t key, std::span<const value_type> values) {
  clear(key);
  for (value_type value : values) push_back(key, value);
}

void ListPool::assign_grouped(std::span<const KeyedValue> pairs, std::uint32_t key_end) {
  std::vector<std::uint32_t> counts(key_end, 0);
  for (const KeyedValue& pair : pairs) ++counts[pair.key];
  // Pairs keyed 2, 0, 2 with key_end 3 give rooms of 1, 0 and 2.
  runs_.lay_out(counts);
  for (const KeyedValue& pair : pairs) {
    Slot& slot = *runs_.find(pair.key);
    runs_.values(slot)[slot.size++] = pair.value;
  }
}

}  // namespace taverin
