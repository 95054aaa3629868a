// The snapshot file below microsecond precision and at the edges of its time range, which
// Python's datetime cannot reach, and claimed sizes that must not be trusted for memory.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/temporal_core.h"
#include "persistence/temporal_persistence.h"

namespace taverin {
namespace {

namespace fs = std::filesystem;

class SnapshotFile : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "taverin-snapshot-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    path_ = (folder_ / "snapshot.bin").string();
  }
  void TearDown() override { fs::remove_all(folder_); }

  void write_file(const std::string& bytes) const {
    std::ofstream(path_, std::ios::binary) << bytes;
  }

  fs::path folder_;
  std::string path_;
};

TemporalEvent event_at(std::string id, time_point from, time_point to, time_point recorded) {
  TemporalEvent event;
  event.id = std::move(id);
  event.valid_from = from;
  event.valid_to = to;
  event.recorded_at = recorded;
  return event;
}

std::string u32_bytes(std::uint32_t value) {
  std::string bytes;
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(value >> shift));
  return bytes;
}

TEST_F(SnapshotFile, TimesSurviveToTheTickAcrossTheWholeRange) {
  TemporalCore original;
  original.add_event(event_at("a", from_ticks(15'000'009), from_ticks(-15), from_ticks(1)));
  original.add_event(event_at("b", kEarliestSnapshotTime, kLatestSnapshotTime, from_ticks(-1)));
  TemporalPersistence(original).save(path_);

  TemporalCore restored;
  TemporalPersistence(restored).load(path_);
  const auto events = restored.get_all_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].valid_from, from_ticks(15'000'009));
  EXPECT_EQ(events[0].valid_to, from_ticks(-15));
  EXPECT_EQ(events[1].valid_from, kEarliestSnapshotTime);
  EXPECT_EQ(events[1].valid_to, kLatestSnapshotTime);
}

TEST_F(SnapshotFile, OneTickBeyondTheRangeIsRefusedBeforeAnyFileIsMade) {
  const time_point beyond[] = {kEarliestSnapshotTime - ticks{1}, kLatestSnapshotTime + ticks{1},
                               kEarliestTime};
  for (time_point moment : beyond) {
    TemporalCore core;
    core.add_event(event_at("x", from_ticks(0), from_ticks(0), moment));
    EXPECT_THROW(TemporalPersistence(core).save(path_), std::runtime_error);
    EXPECT_TRUE(fs::is_empty(folder_));
  }
}

TEST_F(SnapshotFile, FormatTwoHoldsEveryTimeToTheTick) {
  const time_point extremes[] = {kEarliestTime,
                                 from_ticks(std::numeric_limits<std::int64_t>::max()),
                                 kEarliestSnapshotTime - ticks{1}, from_ticks(-1)};
  TemporalCore original;
  for (time_point moment : extremes) original.add_event(event_at("x", moment, moment, moment));
  TemporalPersistence(original).save(path_, kChecksummedSnapshotFormatVersion);
  TemporalCore restored;
  TemporalPersistence(restored).load(path_);
  const auto events = restored.get_all_events();
  ASSERT_EQ(events.size(), std::size(extremes));
  for (std::size_t index = 0; index < events.size(); ++index) {
    EXPECT_EQ(events[index].valid_from, extremes[index]);
    EXPECT_EQ(events[index].recorded_at, extremes[index]);
  }
}

// Each count claims four billion entries in a file of a few dozen bytes; reading must run out of
// bytes, not allocate for the claim (the sanitizer build aborts on an absurd allocation).
TEST_F(SnapshotFile, ClaimedCountsAreNotTrustedForMemory) {
  const std::string kMany = u32_bytes(0xFFFFFFFF);
  const std::string kEmpty = u32_bytes(0);
  const std::string kZeroTime(8, '\0');
  const std::string header = "TAVERIN-TP" + u32_bytes(1);
  const std::string event_start = u32_bytes(1) + "e" + kZeroTime + kZeroTime + kZeroTime + kEmpty;
  const std::string files[] = {
      header + kMany,
      header + u32_bytes(1) + event_start + kMany,
      header + u32_bytes(1) + event_start + kEmpty + kMany,
      header + kEmpty + kMany,
  };
  for (const std::string& content : files) {
    write_file(content);
    TemporalCore core;
    try {
      TemporalPersistence(core).load(path_);
      ADD_FAILURE() << "a file claiming more than it holds was loaded";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "persistence: read failed (truncated)");
    }
    EXPECT_EQ(core.record_count(), 0u);
  }
}

}  // namespace
}  // namespace taverin
