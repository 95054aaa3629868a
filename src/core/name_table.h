#pragma once
// A two-way table between strings and 32-bit numbers. Numbers are handed out in order and never
// reused; strings are never removed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace taverin {

class NameTable {
 public:
  // Numbers below first_number are never handed out.
  explicit NameTable(std::uint32_t first_number) : names_(first_number) {}

  // The number of name, entering it if it is new.
  std::uint32_t enter(std::string_view name) {
    if (auto known = find(name)) return *known;
    auto number = static_cast<std::uint32_t>(names_.size());
    names_.emplace_back(name);
    numbers_.emplace(names_.back(), number);
    return number;
  }

  // The number of name, or nothing when the table does not hold it.
  std::optional<std::uint32_t> find(std::string_view name) const {
    auto it = numbers_.find(name);
    if (it == numbers_.end()) return std::nullopt;
    return it->second;
  }

  // The name of number; an empty string for a number the table does not hold.
  const std::string& name(std::uint32_t number) const {
    static const std::string kNone;
    return number < names_.size() ? names_[number] : kNone;
  }

  // One past the greatest number handed out.
  std::uint32_t end_number() const { return static_cast<std::uint32_t>(names_.size()); }

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> numbers_;
  std::vector<std::string> names_;  // Indexed by number; unused numbers hold empty strings.
};

}  // namespace taverin
