#pragma once
// A table from strings to 32-bit numbers handed out in order (0, 1, ...), with every string's
// bytes in one shared pool: an entry costs its bytes, a four-byte offset and its share of the
// probe table, where a node map costs a node, a std::string and a bucket. Strings are never
// removed but all at once. Not thread-safe: the owner guards it.
//
// Invariant: string n is pool_[offsets_[n], offsets_[n + 1]) and its number sits in exactly one
// slot of an open-addressed table (linear probing, at most seven eighths full). A slot holds the
// number alone, half what a kept hash would take: the strings a probe compares sit in the pool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/growth.h"
#include "base/short_text.h"

namespace taverin {

class PooledStrings {
 public:
  struct Entered {
    std::uint32_t number;
    bool added;  // The string was new.
  };

  // The number of text, entering it if it is new.
  Entered enter(std::string_view text) {
    const std::uint32_t hash = short_text_hash(text);
    if (auto known = find_hashed(text, hash)) return {*known, false};
    if (8 * (size() + 1) > 7 * slots_.size()) grow();
    const std::uint32_t number = size();
    reserve_more(pool_, text.size());
    pool_.append(text);
    reserve_more(offsets_, 1);
    offsets_.push_back(static_cast<std::uint32_t>(pool_.size()));
    place(number, hash);
    return {number, true};
  }

  std::optional<std::uint32_t> find(std::string_view text) const {
    return find_hashed(text, short_text_hash(text));
  }

  std::string_view text(std::uint32_t number) const {
    const std::uint32_t begin = offsets_[number];
    return std::string_view(pool_).substr(begin, offsets_[number + 1] - begin);
  }

  std::uint32_t size() const { return static_cast<std::uint32_t>(offsets_.size() - 1); }

  void clear() {
    pool_.clear();
    offsets_.assign(1, 0);
    slots_.clear();
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFF;
  static constexpr std::size_t kFirstSlots = 64;

  std::optional<std::uint32_t> find_hashed(std::string_view text, std::uint32_t hash) const {
    if (slots_.empty()) return std::nullopt;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const std::uint32_t number = slots_[at];
      if (number == kEmpty) return std::nullopt;
      if (same_short_text(this->text(number), text)) return number;
    }
  }

  void place(std::uint32_t number, std::uint32_t hash) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = hash & mask;
    while (slots_[at] != kEmpty) at = (at + 1) & mask;
    slots_[at] = number;
  }

  void grow() {
    slots_.assign(slots_.empty() ? kFirstSlots : 2 * slots_.size(), kEmpty);
    for (std::uint32_t number = 0; number < size(); ++number) {
      place(number, short_text_hash(text(number)));
    }
  }

  std::string pool_;
  std::vector<std::uint32_t> offsets_{0};  // offsets_[n]: where string n begins; one past the end.
  std::vector<std::uint32_t> slots_;       // Size a power of two, or empty.
};

}  // namespace taverin
