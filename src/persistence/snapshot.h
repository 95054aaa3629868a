#pragma once
// The binary snapshot file of a store. Layout, little-endian throughout: the magic
// "TAVERIN-TP", u32 format version, u32 event count, the event records in order of addition,
// u32 refuted-branch count, the refuted names. A string is a u32 byte count and its bytes; a
// time is i64 nanoseconds since the epoch; confidence is the f64's eight bytes.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/temporal_core.h"
#include "core/temporal_event.h"
#include "core/time_point.h"

namespace taverin {

inline constexpr std::string_view kSnapshotMagic = "TAVERIN-TP";
inline constexpr std::uint32_t kSnapshotFormatVersion = 1;
// The longest string a reader accepts (256 MiB); a longer length marks a corrupt file.
inline constexpr std::uint32_t kMaxSnapshotString = std::uint32_t{1} << 28;
inline constexpr std::int64_t kNanosecondsPerTick = 100;
// The earliest and latest time points whose nanoseconds fit a signed 64-bit integer, both
// included.
inline constexpr time_point kEarliestSnapshotTime =
    from_ticks(std::numeric_limits<std::int64_t>::min() / kNanosecondsPerTick);
inline constexpr time_point kLatestSnapshotTime =
    from_ticks(std::numeric_limits<std::int64_t>::max() / kNanosecondsPerTick);

// The content of one snapshot file, as read and checked.
struct Snapshot {
  std::vector<TemporalEvent> events;          // In file order.
  std::vector<std::string> refuted_branches;  // In file order.
};

// Writes every record of core (all branches, refuted ones included, every version, in order of
// addition) and then its refuted branch names to path, replacing any file there atomically.
// When a time lies outside kEarliestSnapshotTime..kLatestSnapshotTime nothing is written. On
// any failure an existing file at path keeps its content. Never changes the core.
void write_snapshot(const TemporalCore& core, const std::string& path);

// Reads and checks the whole snapshot at path without touching any store. Memory grows with the
// bytes actually present, never with a count or length the file merely claims. Bytes after the
// last refuted name are not read.
Snapshot read_snapshot(const std::string& path);

}  // namespace taverin
