#include "core/list_pool.h"

#include <algorithm>

#include "base/growth.h"

namespace taverin {
namespace {

constexpr std::uint32_t kFirstCapacity = 2;
constexpr std::size_t kCompactionSlack = 4096;

}  // namespace

ListPool::Slot& ListPool::room_for_one(std::uint32_t key) {
  if (key >= slots_.size()) slots_.resize(std::size_t{key} + 1);
  if (slots_[key].size < slots_[key].capacity) return slots_[key];
  if (pool_.size() > live_ + live_ / 4 + kCompactionSlack) compact();
  Slot& slot = slots_[key];
  const std::uint32_t capacity = slot.capacity ? 2 * slot.capacity : kFirstCapacity;
  const auto begin = static_cast<std::uint32_t>(pool_.size());
  reserve_more(pool_, capacity);
  pool_.resize(pool_.size() + capacity);
  std::copy_n(pool_.begin() + slot.begin, slot.size, pool_.begin() + begin);
  live_ += capacity - slot.capacity;
  slot.begin = begin;
  slot.capacity = capacity;
  return slot;
}

void ListPool::push_back(std::uint32_t key, value_type value) {
  Slot& slot = room_for_one(key);
  pool_[slot.begin + slot.size++] = value;
}

void ListPool::insert(std::uint32_t key, std::size_t position, value_type value) {
  Slot& slot = room_for_one(key);
  auto first = pool_.begin() + slot.begin;
  std::copy_backward(first + static_cast<std::ptrdiff_t>(position), first + slot.size,
                     first + slot.size + 1);
  first[static_cast<std::ptrdiff_t>(position)] = value;
  ++slot.size;
}

void ListPool::assign(std::uint32_t key, std::span<const value_type> values) {
  clear(key);
  for (value_type value : values) push_back(key, value);
}

void ListPool::assign_grouped(std::span<const KeyedValue> pairs, std::uint32_t key_end) {
  slots_.assign(key_end, Slot{});
  for (const KeyedValue& pair : pairs) ++slots_[pair.key].capacity;
  std::uint32_t begin = 0;
  for (Slot& slot : slots_) {
    slot.begin = begin;
    begin += slot.capacity;
  }
  pool_.resize(pairs.size());
  for (const KeyedValue& pair : pairs) {
    Slot& slot = slots_[pair.key];
    pool_[slot.begin + slot.size++] = pair.value;
  }
  live_ = pool_.size();
}

void ListPool::repack(bool keep_room) {
  std::size_t room = 0;
  for (Slot& slot : slots_) {
    if (!keep_room) slot.capacity = slot.size;
    room += slot.capacity;
  }
  std::vector<value_type> packed;
  packed.reserve(room + (keep_room ? kCompactionSlack : room / 8));
  for (Slot& slot : slots_) {
    const auto begin = static_cast<std::uint32_t>(packed.size());
    packed.insert(packed.end(), pool_.begin() + slot.begin,
                  pool_.begin() + slot.begin + slot.capacity);
    slot.begin = begin;
  }
  pool_ = std::move(packed);
  live_ = room;
}

}  // namespace taverin
