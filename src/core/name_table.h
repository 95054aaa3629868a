#pragma once
// A two-way table between strings and 32-bit numbers, every string's bytes in one shared pool:
// an entry costs its bytes, an eight-byte offset and its share of the probe table, where a
// std::string per name costs 32 bytes and a heap block besides. Numbers are handed out in order
// and never reused; strings are never removed but all at once (clear).
//
// Invariant: name n is pool_[offsets_[n], offsets_[n + 1]) (empty below the first number handed
// out), and every entered name sits in exactly one slot of an open-addressed table (linear
// probing, at most half full) holding its number and hash. A name returned by name() stays valid
// until the next enter or clear. Not thread-safe: the owner guards it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/growth.h"
#include "base/short_text.h"

namespace taverin {

class NameTable {
 public:
  // Numbers below first_number are never handed out.
  explicit NameTable(std::uint32_t first_number = 0)
      : first_number_(first_number), offsets_(first_number + 1, 0) {}

  // The number of name, entering it if it is new: a new name's number is the end_number() it
  // found.
  std::uint32_t enter(std::string_view name) { return enter_hashed(name, hash_of(name)); }

  // Enters every name in order, as enter() would one at a time, and writes the number of
  // names[i] to numbers[i]. The table is read ahead of the name being entered, so a long run of
  // names waits on memory about once rather than twice per name.
  void enter_all(std::span<const std::string_view> names, std::span<std::uint32_t> numbers) {
    constexpr std::size_t kSlotsAhead = 32;
    constexpr std::size_t kNamesAhead = 16;
    std::vector<std::uint32_t> hashes(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) hashes[i] = hash_of(names[i]);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i + kSlotsAhead < names.size()) prefetch_slot(hashes[i + kSlotsAhead]);
      if (i + kNamesAhead < names.size()) prefetch_name(hashes[i + kNamesAhead]);
      numbers[i] = enter_hashed(names[i], hashes[i]);
    }
  }

  // The number of name, or nothing when the table does not hold it.
  std::optional<std::uint32_t> find(std::string_view name) const {
    return find_hashed(name, hash_of(name));
  }

  // The name of number; an empty string for a number the table does not hold.
  std::string_view name(std::uint32_t number) const {
    return number < end_number() ? held(number) : std::string_view();
  }

  // One past the greatest number handed out.
  std::uint32_t end_number() const { return static_cast<std::uint32_t>(offsets_.size() - 1); }

  // Forgets every name; numbers start again at the first.
  void clear() {
    pool_.clear();
    offsets_.assign(first_number_ + 1, 0);
    slots_.clear();
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFF;
  static constexpr std::size_t kFirstSlots = 16;
  struct Slot {
    std::uint32_t number = kEmpty;
    std::uint32_t hash = 0;
  };

  // A hint to load address's cache line. GCC drops a __builtin_prefetch whose address comes from
  // a load it sees no other use of, so x86-64 gets the instruction itself.
  template <typename T>
  static void prefetch(const T* address) {
#if defined(__x86_64__)
    asm volatile("prefetcht0 %0" : : "m"(*address));
#else
    __builtin_prefetch(address);
#endif
  }

  static std::uint32_t hash_of(std::string_view name) { return short_text_hash(name); }

  // The name of a number the table handed out.
  std::string_view held(std::uint32_t number) const {
    const std::uint64_t begin = offsets_[number];
    return {pool_.data() + begin, static_cast<std::size_t>(offsets_[number + 1] - begin)};
  }

  std::uint32_t enter_hashed(std::string_view name, std::uint32_t hash) {
    if (auto known = find_hashed(name, hash)) return *known;
    if (2 * (entered_count() + 1) > slots_.size()) grow();
    const std::uint32_t number = end_number();
    reserve_more(pool_, name.size());
    pool_.append(name);
    reserve_more(offsets_, 1);
    offsets_.push_back(pool_.size());
    place({number, hash});
    return number;
  }

  std::size_t entered_count() const { return end_number() - first_number_; }

  void prefetch_slot(std::uint32_t hash) const {
    if (!slots_.empty()) prefetch(&slots_[hash & (slots_.size() - 1)]);
  }

  // The name a lookup of hash would compare first, if it is among the first few slots probed.
  void prefetch_name(std::uint32_t hash) const {
    constexpr std::size_t kProbes = 8;
    if (slots_.empty()) return;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask, probe = 0; probe < kProbes; at = (at + 1) & mask, ++probe) {
      const Slot& slot = slots_[at];
      if (slot.number == kEmpty) return;
      if (slot.hash == hash) {
        prefetch(pool_.data() + offsets_[slot.number]);
        return;
      }
    }
  }

  // Inlined into each lookup: a call per name costs a loaded store a tenth of its time.
  [[gnu::always_inline]] std::optional<std::uint32_t> find_hashed(std::string_view name,
                                                                  std::uint32_t hash) const {
    if (slots_.empty()) return std::nullopt;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.number == kEmpty) return std::nullopt;
      if (slot.hash == hash && same_short_text(held(slot.number), name)) return slot.number;
    }
  }

  void place(Slot entry) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = entry.hash & mask;
    while (slots_[at].number != kEmpty) at = (at + 1) & mask;
    slots_[at] = entry;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? kFirstSlots : 2 * old.size(), Slot{});
    for (const Slot& slot : old) {
      if (slot.number != kEmpty) place(slot);
    }
  }

  std::uint32_t first_number_;
  std::string pool_;                    // Every name's bytes, one after another.
  std::vector<std::uint64_t> offsets_;  // offsets_[n]: where name n begins; one past the end.
  std::vector<Slot> slots_;             // Size a power of two, or empty.
};

}  // namespace taverin
