#pragma once
// A two-way table between strings and 32-bit numbers. Numbers are handed out in order and never
// reused; strings are never removed. Lookups probe one flat array of slots (open addressing,
// linear probing, at most half full): a lookup reads one slot, and compares the stored string
// only for a name longer than a slot holds; a caller about to look up many names can prefetch
// both.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace taverin {

class NameTable {
 public:
  // Numbers below first_number are never handed out.
  explicit NameTable(std::uint32_t first_number)
      : first_number_(first_number), names_(first_number), slots_(kInitialSlots) {}

  // The number of name, entering it if it is new.
  std::uint32_t enter(std::string_view name) { return enter(name, hash_of(name)); }

  // As enter(name), with hash = hash_of(name) computed ahead.
  std::uint32_t enter(std::string_view name, std::uint64_t hash) {
    const Slot key = key_of(name, hash);
    std::size_t slot = slot_of(hash);
    for (; slots_[slot].entry != kEmpty; slot = next(slot)) {
      if (matches(slots_[slot], key, name)) return slots_[slot].entry - 1;
    }
    const auto number = static_cast<std::uint32_t>(names_.size());
    names_.emplace_back(name);
    slots_[slot] = key;
    slots_[slot].entry = number + 1;
    if (++entered_ * 2 > slots_.size()) grow();
    return number;
  }

  // The number of name, or nothing when the table does not hold it.
  std::optional<std::uint32_t> find(std::string_view name) const {
    const std::uint64_t hash = hash_of(name);
    const Slot key = key_of(name, hash);
    for (std::size_t slot = slot_of(hash); slots_[slot].entry != kEmpty; slot = next(slot)) {
      if (matches(slots_[slot], key, name)) return slots_[slot].entry - 1;
    }
    return std::nullopt;
  }

  // Hints that name (whose hash_of is hash) will be looked up soon: the first call fetches its
  // slot, a second call (once the slot has arrived) fetches the stored string a long name is
  // compared with. Changes nothing.
  void prefetch(std::string_view name, std::uint64_t hash, bool slot_fetched) const {
    std::size_t slot = slot_of(hash);
    if (!slot_fetched) {
      __builtin_prefetch(&slots_[slot]);
      return;
    }
    if (name.size() <= kHeadBytes) return;
    const Slot key = key_of(name, hash);
    for (; slots_[slot].entry != kEmpty; slot = next(slot)) {
      if (slots_[slot].tag == key.tag && slots_[slot].head == key.head) {
        __builtin_prefetch(&names_[slots_[slot].entry - 1]);
        return;
      }
    }
  }

  // The name of number; an empty string for a number the table does not hold.
  const std::string& name(std::uint32_t number) const {
    static const std::string kNone;
    return number < names_.size() ? names_[number] : kNone;
  }

  // One past the greatest number handed out.
  std::uint32_t end_number() const { return static_cast<std::uint32_t>(names_.size()); }

  // The hash the table files name under.
  static std::uint64_t hash_of(std::string_view name) {
    return std::hash<std::string_view>{}(name);
  }

 private:
  static constexpr std::size_t kHeadBytes = sizeof(std::uint64_t);
  // tag holds 24 bits of the hash and the name's length (up to 255), head its first bytes
  // (zero-padded), so a name of up to kHeadBytes is matched within the slot alone. entry is the
  // name's number plus one; 0 marks an empty slot.
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t entry = 0;
    std::uint64_t head = 0;
  };
  static constexpr std::uint32_t kEmpty = 0;
  static constexpr std::size_t kInitialSlots = 16;
  static constexpr int kTagHashShift = 40;
  static constexpr int kLengthBits = 8;
  static constexpr std::size_t kMaxTaggedLength = 255;

  static Slot key_of(std::string_view name, std::uint64_t hash) {
    Slot key;
    key.tag = static_cast<std::uint32_t>(hash >> kTagHashShift) << kLengthBits |
              static_cast<std::uint32_t>(std::min(name.size(), kMaxTaggedLength));
    std::memcpy(&key.head, name.data(), std::min(name.size(), kHeadBytes));
    return key;
  }
  std::size_t slot_of(std::uint64_t hash) const { return hash & (slots_.size() - 1); }
  std::size_t next(std::size_t slot) const { return (slot + 1) & (slots_.size() - 1); }
  bool matches(const Slot& slot, const Slot& key, std::string_view name) const {
    return slot.tag == key.tag && slot.head == key.head &&
           (name.size() <= kHeadBytes || names_[slot.entry - 1] == name);
  }

  // Refiled in number order: the names are read front to back, not in slot order.
  void grow() {
    slots_.assign(slots_.size() * 2, Slot{});
    for (std::uint32_t number = first_number_; number < names_.size(); ++number) {
      const std::uint64_t hash = hash_of(names_[number]);
      std::size_t position = slot_of(hash);
      while (slots_[position].entry != kEmpty) position = next(position);
      slots_[position] = key_of(names_[number], hash);
      slots_[position].entry = number + 1;
    }
  }

  std::uint32_t first_number_;
  std::vector<std::string> names_;  // Indexed by number; unused numbers hold empty strings.
  std::vector<Slot> slots_;         // A power of two long, at most half full.
  std::size_t entered_ = 0;
};

}  // namespace taverin
