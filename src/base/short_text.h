#pragma once
// Hashing and comparing the short strings the store is full of (ids, types, data keys and
// values are mostly a few bytes) with whole-word loads instead of library calls. Pure functions.

#include <cstdint>
#include <cstring>
#include <string_view>

namespace taverin {
namespace short_text_detail {

inline std::uint64_t load_u64(const char* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

inline std::uint32_t load_u32(const char* bytes) {
  std::uint32_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// The last one to seven bytes as one number: two overlapping four-byte loads, or three single
// bytes below four.
inline std::uint64_t load_tail(const char* bytes, std::size_t size) {
  if (size >= sizeof(std::uint32_t)) {
    return std::uint64_t{load_u32(bytes)} << 32 | load_u32(bytes + size - sizeof(std::uint32_t));
  }
  const auto byte = [&](std::size_t at) {
    return std::uint64_t{static_cast<unsigned char>(bytes[at])};
  };
  return byte(0) << 16 | byte(size / 2) << 8 | byte(size - 1);
}

// The splitmix64 finaliser: every input bit reaches every output bit.
inline std::uint64_t mix(std::uint64_t value) {
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ULL;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBULL;
  return value ^ (value >> 31);
}

}  // namespace short_text_detail

// A 32-bit hash of text; the length is mixed in, so texts that differ only in length differ.
inline std::uint32_t short_text_hash(std::string_view text) {
  using namespace short_text_detail;
  constexpr std::size_t kWord = sizeof(std::uint64_t);
  std::uint64_t hash = mix(text.size() + 0x9E3779B97F4A7C15ULL);
  std::size_t at = 0;
  for (; at + kWord <= text.size(); at += kWord) hash = mix(hash ^ load_u64(text.data() + at));
  if (at < text.size()) hash = mix(hash ^ load_tail(text.data() + at, text.size() - at));
  return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

// Whether a and b hold the same bytes; up to sixteen bytes are compared as words.
inline bool same_short_text(std::string_view a, std::string_view b) {
  using namespace short_text_detail;
  constexpr std::size_t kWord = sizeof(std::uint64_t);
  const std::size_t size = a.size();
  if (size != b.size()) return false;
  if (size > 2 * kWord) return std::memcmp(a.data(), b.data(), size) == 0;
  if (size >= kWord) {
    return load_u64(a.data()) == load_u64(b.data()) &&
           load_u64(a.data() + size - kWord) == load_u64(b.data() + size - kWord);
  }
  return size == 0 || load_tail(a.data(), size) == load_tail(b.data(), size);
}

}  // namespace taverin
