#pragma once
// Every message the snapshot service throws, in one place. Messages of an operation name the
// class and the operation; messages of the shared reading and writing steps carry the tag
// "persistence: ".

#include <cstdint>
#include <string>
#include <string_view>

namespace taverin::persistence_messages {

inline constexpr std::string_view kWriteFailed = "persistence: write failed";
inline constexpr std::string_view kStringTooLong = "persistence: string too long to serialize";
inline constexpr std::string_view kCountTooLarge = "persistence: count too large to serialize";
inline constexpr std::string_view kTruncated = "persistence: read failed (truncated)";

inline std::string save_cannot_open(std::string_view path) {
  return "TemporalPersistence::save: cannot open " + std::string(path);
}

inline std::string save_write_failed(std::string_view path) {
  return "TemporalPersistence::save: write failed for " + std::string(path);
}

inline std::string unrepresentable_time(std::string_view id, std::string_view field) {
  return "TemporalPersistence::save: " + std::string(field) + " of event '" + std::string(id) +
         "' does not fit the snapshot's signed 64-bit nanoseconds (it must lie between "
         "1677-09-21T00:12:43.145224192Z and 2262-04-11T23:47:16.854775807Z); nothing was "
         "written";
}

inline std::string load_cannot_open(std::string_view path) {
  return "TemporalPersistence::load: cannot open " + std::string(path);
}

inline std::string bad_magic(std::string_view path) {
  return "TemporalPersistence::load: bad magic in " + std::string(path);
}

inline std::string unsupported_version(std::uint32_t version, std::string_view path) {
  return "TemporalPersistence::load: unsupported format version " + std::to_string(version) +
         " in " + std::string(path);
}

inline std::string absurdly_long_string(std::uint32_t length) {
  return "persistence: absurdly long string (" + std::to_string(length) +
         " bytes) \u2014 file likely corrupt";
}

}  // namespace taverin::persistence_messages
