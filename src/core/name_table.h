#pragma once
// A two-way table between strings and 32-bit numbers. Numbers are handed out in order and never
// reused; strings are never removed. Lookups probe one flat array of slots (open addressing,
// linear probing, at most half full), so a lookup costs one slot read and one string compare,
// and a caller about to look up many names can prefetch both.

#include <cstdint>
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
    std::size_t slot = slot_of(hash);
    for (; slots_[slot].entry != kEmpty; slot = next(slot)) {
      if (matches(slots_[slot], hash, name)) return slots_[slot].entry - 1;
    }
    const auto number = static_cast<std::uint32_t>(names_.size());
    names_.emplace_back(name);
    slots_[slot] = Slot{tag_of(hash), number + 1};
    if (++entered_ * 2 > slots_.size()) grow();
    return number;
  }

  // The number of name, or nothing when the table does not hold it.
  std::optional<std::uint32_t> find(std::string_view name) const {
    const std::uint64_t hash = hash_of(name);
    for (std::size_t slot = slot_of(hash); slots_[slot].entry != kEmpty; slot = next(slot)) {
      if (matches(slots_[slot], hash, name)) return slots_[slot].entry - 1;
    }
    return std::nullopt;
  }

  // Hints that the name of this hash will be looked up soon: the first call fetches its slot, a
  // second call (once the slot has arrived) fetches the string it points to. Changes nothing.
  void prefetch(std::uint64_t hash, bool slot_fetched) const {
    std::size_t slot = slot_of(hash);
    if (!slot_fetched) {
      __builtin_prefetch(&slots_[slot]);
      return;
    }
    for (; slots_[slot].entry != kEmpty; slot = next(slot)) {
      if (slots_[slot].tag == tag_of(hash)) {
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
  // entry is the name's number plus one; 0 marks an empty slot. tag is the hash's high half,
  // so most mismatches are settled without touching the string.
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t entry = 0;
  };
  static constexpr std::uint32_t kEmpty = 0;
  static constexpr std::size_t kInitialSlots = 16;
  static constexpr int kTagShift = 32;

  static std::uint32_t tag_of(std::uint64_t hash) {
    return static_cast<std::uint32_t>(hash >> kTagShift);
  }
  std::size_t slot_of(std::uint64_t hash) const { return hash & (slots_.size() - 1); }
  std::size_t next(std::size_t slot) const { return (slot + 1) & (slots_.size() - 1); }
  bool matches(const Slot& slot, std::uint64_t hash, std::string_view name) const {
    return slot.tag == tag_of(hash) && names_[slot.entry - 1] == name;
  }

  // Refiled in number order: the names are read front to back, not in slot order.
  void grow() {
    slots_.assign(slots_.size() * 2, Slot{});
    for (std::uint32_t number = 0; number < names_.size(); ++number) {
      if (number < first_number_) continue;
      const std::uint64_t hash = hash_of(names_[number]);
      std::size_t position = slot_of(hash);
      while (slots_[position].entry != kEmpty) position = next(position);
      slots_[position] = Slot{tag_of(hash), number + 1};
    }
  }

  std::uint32_t first_number_;
  std::vector<std::string> names_;  // Indexed by number; unused numbers hold empty strings.
  std::vector<Slot> slots_;         // A power of two long, at most half full.
  std::size_t entered_ = 0;
};

}  // namespace taverin
