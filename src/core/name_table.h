#pragma once
// A two-way table between strings and 32-bit numbers. Numbers are handed out in order and never
// reused; strings are never removed.
//
// Invariant: every entered name sits in exactly one slot of an open-addressed table (linear
// probing, at most half full) holding its number and hash, and names_[number] is the name.
// Not thread-safe: the owning store guards it.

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
  explicit NameTable(std::uint32_t first_number) : names_(first_number) {}

  // The number of name, entering it if it is new.
  std::uint32_t enter(std::string_view name) {
    const std::uint32_t hash = hash_of(name);
    if (auto known = find_hashed(name, hash)) return *known;
    if (2 * (count_ + 1) > slots_.size()) grow();
    auto number = static_cast<std::uint32_t>(names_.size());
    names_.emplace_back(name);
    place({number, hash});
    ++count_;
    return number;
  }

  // The number of name, or nothing when the table does not hold it.
  std::optional<std::uint32_t> find(std::string_view name) const {
    return find_hashed(name, hash_of(name));
  }

  // The name of number; an empty string for a number the table does not hold.
  const std::string& name(std::uint32_t number) const {
    static const std::string kNone;
    return number < names_.size() ? names_[number] : kNone;
  }

  // One past the greatest number handed out.
  std::uint32_t end_number() const { return static_cast<std::uint32_t>(names_.size()); }

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFF;
  struct Slot {
    std::uint32_t number = kEmpty;
    std::uint32_t hash = 0;
  };

  static std::uint32_t hash_of(std::string_view name) {
    const std::size_t full = std::hash<std::string_view>{}(name);
    return static_cast<std::uint32_t>(full ^ (full >> 32));
  }

  std::optional<std::uint32_t> find_hashed(std::string_view name, std::uint32_t hash) const {
    if (slots_.empty()) return std::nullopt;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.number == kEmpty) return std::nullopt;
      if (slot.hash == hash && names_[slot.number] == name) return slot.number;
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
    slots_.assign(old.empty() ? 16 : 2 * old.size(), Slot{});
    for (const Slot& slot : old) {
      if (slot.number != kEmpty) place(slot);
    }
  }

  std::vector<std::string> names_;  // Indexed by number; unused numbers hold empty strings.
  std::vector<Slot> slots_;         // Size a power of two, or empty.
  std::size_t count_ = 0;
};

}  // namespace taverin
