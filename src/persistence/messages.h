/*
 * Builds error texts and does nothing else: no code here throws, opens a file or keeps state, so
 * the functions can be called in any order. The constants are fixed texts, while the functions
 * work values such as a path, an id, a size or a version into a new std::string that does not
 * depend on its arguments staying alive. For an over-long string, field_named turns an EventString
 * into a phrase that fits the what argument of string_too_long_to_load and
 * string_too_long_for_journal. These two and refuted_name_too_long pass the offending names
 * through clipped, so that a huge one cannot swell the message.
 */
#pragma once
// Every message the snapshot service throws, in one place. Messages of an operation name the
// class and the operation; messages of the shared reading and writing steps carry the tag
// "persistence: ".

#include <cstdint>
#include <string>
#include <string_view>

#include "persistence/byte_codec.h"

namespace taverin::persistence_messages {

// These view whole string literals, which last as long as the program, so a view of one never
// dangles.
inline constexpr std::string_view kWriteFailed = "persistence: write failed";
inline constexpr std::string_view kStringTooLong = "persistence: string too long to serialize";
inline constexpr std::string_view kCountTooLarge = "persistence: count too large to serialize";
inline constexpr std::string_view kTruncated = "persistence: read failed (truncated)";
inline constexpr std::string_view kRetractionWithContent =
    "persistence: a retraction holding data or causal links (the file is damaged)";
inline constexpr std::string_view kBadVectorRecord =
    "persistence: a vector names a record out of order or out of range";

// The path is copied into a std::string because + cannot join a literal and a string_view.
inline std::string save_cannot_open(std::string_view path) {
  return "TemporalPersistence::save: cannot open " + std::string(path);
}

// Saving over a file of the durable store at store: while it is open, its own backup writes
// the snapshot elsewhere.
inline std::string save_over_store(std::string_view path, std::string_view store, bool open) {
  const std::string start = "TemporalPersistence::save: " + std::string(path) +
                            " is a file of the durable store " + std::string(store);
  // Only an open store can be told to use backup(path); for a closed one the advice is to pick
  // another path.
  if (!open) return start + "; saving over it would break that store. Save to another path";
  return start +
         ", which is open; saving over it would break that store. Use backup(path) on "
         "the open store to write a snapshot of it elsewhere";
}

inline std::string save_write_failed(std::string_view path) {
  return "TemporalPersistence::save: write failed for " + std::string(path);
}

// The two times quoted are the limits of a signed 64-bit count of nanoseconds from 1970: the later
// one is 9223372036854775807 ns, or 9223372036.854775807 s, after it.
inline std::string unrepresentable_time(std::string_view id, std::string_view field) {
  return "TemporalPersistence::save: " + std::string(field) + " of event '" + std::string(id) +
         "' does not fit the snapshot's signed 64-bit nanoseconds (it must lie between "
         "1677-09-21T00:12:43.145224192Z and 2262-04-11T23:47:16.854775807Z); nothing was "
         "written. Snapshot format 2 holds every time: save(path, format_version=2)";
}

// Names a string that may be huge by its first bytes.
inline std::string clipped(std::string_view text) {
  constexpr std::size_t kShown = 64;
  // The limit counts bytes: 64 come back whole, while 65 come back as the first 64 and "...", 67
  // in all.
  return text.size() <= kShown ? std::string(text) : std::string(text.substr(0, kShown)) + "...";
}

// An event's string as a refusal names it; a data key and a data value by the key.
inline std::string field_named(EventString what, std::string_view key) {
  switch (what) {
    case EventString::kId:
      return "id";
    case EventString::kType:
      return "type";
    case EventString::kDataKey:
      return "data key '" + clipped(key) + "'";
    case EventString::kDataValue:
      return "data value of key '" + clipped(key) + "'";
    case EventString::kCausalLink:
      return "causal link";
    case EventString::kBranchId:
      return "branch_id";
  }
  // Reached only by a value outside the cases above, which then gets an empty name.
  return {};
}

// With what as "data value of key 'note'" and id "e1", the text begins "the data value of key
// 'note' of event 'e1' is". "Nothing was written" holds only if the caller checks lengths before
// it writes.
inline std::string string_too_long_to_load(std::string_view id, std::string_view what,
                                           std::size_t length) {
  return "TemporalPersistence::save: the " + std::string(what) + " of event '" + clipped(id) +
         "' is " + std::to_string(length) + " bytes, more than the " +
         std::to_string(kMaxStoredString) + " a snapshot can load; nothing was written";
}

inline std::string string_too_long_for_journal(std::string_view id, std::string_view what,
                                               std::size_t length) {
  return "TemporalCore: event '" + clipped(id) + "' cannot be stored durably: its " +
         std::string(what) + " is " + std::to_string(length) + " bytes, more than the " +
         std::to_string(kMaxStoredString) + " a journal record holds; the change was not made";
}

inline std::string refuted_name_too_long(std::string_view name) {
  // The size is that of the full name, not the clipped one: a 70-byte name shows 64 bytes but is
  // reported as 70.
  return "TemporalPersistence::save: the refuted branch name '" + clipped(name) + "' is " +
         std::to_string(name.size()) + " bytes, more than the " + std::to_string(kMaxStoredString) +
         " a snapshot can load; nothing was written";
}

inline std::string vectors_need_format_2() {
  return "TemporalPersistence::save: this store holds vectors, which snapshot format 1 cannot "
         "keep; nothing was written. Snapshot format 2 keeps them: save(path, format_version=2)";
}

inline std::string save_unsupported_version(std::uint32_t version) {
  return "TemporalPersistence::save: unsupported format version " + std::to_string(version) +
         " (1 and 2 can be written)";
}

inline std::string checksum_mismatch(std::string_view path) {
  return "TemporalPersistence::load: checksum mismatch in " + std::string(path) +
         " (the file is damaged or cut short)";
}

inline std::string bytes_after_end(std::size_t count, std::string_view path) {
  return "TemporalPersistence::load: " + std::to_string(count) +
         " unexpected bytes after the last record in " + std::string(path) +
         " (the file is damaged)";
}

// Both dimensions have the same type, so swapped arguments would compile and blame the wrong side;
// the file's comes first.
inline std::string load_dimension_differs(std::uint32_t file, std::uint32_t store) {
  return "TemporalPersistence::load: the file's vectors have " + std::to_string(file) +
         " dimensions, this store's have " + std::to_string(store) + "; nothing was changed";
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
