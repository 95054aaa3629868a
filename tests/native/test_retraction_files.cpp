// Retractions and erasures in the files: a retraction's event record is marked in place of its
// type, so a batch holding one stays one journal record; an erasure record names the ids alone
// and replays as the erasure; a snapshot keeps both, and the erasure count, in either format.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/change_hook.h"
#include "core/event_view.h"
#include "core/temporal_core.h"
#include "persistence/byte_codec.h"
#include "persistence/journal.h"
#include "persistence/snapshot.h"

namespace taverin {
namespace {

namespace fs = std::filesystem;

TemporalEvent version_of(std::string id, std::int64_t tick, bool retracted = false) {
  TemporalEvent event;
  event.id = std::move(id);
  event.valid_from = event.valid_to = event.recorded_at = from_ticks(tick);
  event.branch_id = kMainBranch;
  event.retracted = retracted;
  if (!retracted) event.data = {{"k", "v"}};
  return event;
}

// What a file must give back of each version, the retraction flag included.
struct Version {
  std::string id;
  time_point recorded_at;
  std::string type;
  std::map<std::string, std::string> data;
  bool retracted;
  bool operator==(const Version&) const = default;
};

std::vector<Version> versions_of(const TemporalCore& core) {
  std::vector<Version> versions;
  for (const TemporalEvent& event : core.get_all_events()) {
    versions.push_back({event.id, event.recorded_at, event.type, event.data, event.retracted});
  }
  return versions;
}

TEST(RetractionRecord, IsMarkedWhereTheTypeLengthStandsAndReadsBackAsARetraction) {
  for (const TimeUnit unit : {TimeUnit::kNanoseconds, TimeUnit::kTicks}) {
    const std::vector<TemporalEvent> events{version_of("gone", 5, true), version_of("", 6)};
    EventViewList written = views_of(events);
    ByteWriter out;
    for (const EventView& view : written.views()) {
      out.put_event(EventFields{view.id, view.valid_from, view.valid_to, view.recorded_at,
                                view.type, view.data, view.causal_links, view.branch_id,
                                view.confidence, view.retracted},
                    unit);
    }
    const std::string& bytes = out.bytes();
    // The id's length and bytes, three times, then the mark.
    constexpr std::size_t kMarkAt = 4 + 4 + 3 * 8;
    EXPECT_EQ(bytes.substr(kMarkAt, 4), std::string("\0\0\0\x80", 4));
    const std::optional<std::size_t> first = event_record_size(bytes);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, kMarkAt + 4 + 4 + 4 + 4 + std::string_view(kMainBranch).size() + 8);
    EXPECT_EQ(event_record_size(std::string_view(bytes).substr(0, *first - 1)), std::nullopt);
    ByteReader in(bytes);
    EventViewList read;
    take_event(in, unit, read);
    take_event(in, unit, read);
    EXPECT_EQ(in.remaining(), 0u);
    const std::span<const EventView> views = read.views();
    EXPECT_TRUE(views[0].retracted);
    EXPECT_EQ(views[0].type, "");
    EXPECT_EQ(views[0].id, "gone");
    EXPECT_FALSE(views[1].retracted);  // an empty type is no retraction
    for (const std::size_t count_at : {kMarkAt + 4, kMarkAt + 8}) {  // data, then links
      std::string damaged = bytes;
      damaged[count_at] = 1;
      ByteReader reading(damaged);
      EventViewList into;
      EXPECT_THROW(take_event(reading, unit, into), std::runtime_error) << count_at;
    }
  }
}

TEST(RetractionRecord, ABatchHoldingOneIsOneRecordAndErasuresReplay) {
  const std::vector<TemporalEvent> batch{version_of("a", 10), version_of("b", 11),
                                         version_of("a", 12, true)};
  const std::vector<std::string_view> erased{"b"};
  std::string journal = encode_journal_header({{0, 0}, from_ticks(0)});
  journal += journal_events_record(batch);
  journal += journal_erase_record(erased);
  const JournalScan scan = scan_journal(journal, "journal");
  ASSERT_EQ(scan.ending, JournalEnding::kClean);
  ASSERT_EQ(scan.records.size(), 2u);
  EXPECT_FALSE(is_erasure(scan.records[0]));
  EXPECT_TRUE(is_erasure(scan.records[1]));

  TemporalCore replayed;
  for (const std::string_view body : scan.records) replay_journal_record(replayed, body);
  TemporalCore direct;
  direct.add_events(batch);
  const std::vector<std::string> ids{"b"};
  EXPECT_EQ(direct.erase(ids, std::nullopt), 1u);
  EXPECT_EQ(versions_of(replayed), versions_of(direct));
  EXPECT_EQ(replayed.read().erasure_count(), 1u);
  EXPECT_FALSE(replayed.get("a"));  // the retraction is current

  // The versions a run adds are told without the store, an erasure not.
  const JournalChanges changes = collect_journal_changes(scan);
  EXPECT_FALSE(changes.complete);
  EXPECT_EQ(versions_of(changes.added).size(), 3u);
}

// The store never gives a retraction a vector, so a record that does holds damage: it does not
// decode, rather than fail when replayed.
TEST(RetractionRecord, WithAVectorDoesNotDecode) {
  const std::vector<TemporalEvent> batch{version_of("a", 1, true)};
  const std::vector<float> row{1.0f, 0.0f};
  const std::string journal = encode_journal_header({{0, 0}, from_ticks(0)}) +
                              journal_events_record(batch, VectorBatch{row, 2}) +
                              journal_clock_record(from_ticks(5));
  const JournalScan scan = scan_journal(journal, "journal");
  EXPECT_EQ(scan.ending, JournalEnding::kDamaged);
  EXPECT_EQ(scan.problem, "a record that does not decode (a retraction with a vector)");
  EXPECT_TRUE(scan.records.empty());
}

class SnapshotFolder : public testing::TestWithParam<std::uint32_t> {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "taverin-retraction-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path folder_;
};

TEST_P(SnapshotFolder, KeepsRetractionsAndFormat2TheErasureCount) {
  const std::uint32_t format = GetParam();
  TemporalCore core;
  core.add_events(
      std::vector<TemporalEvent>{version_of("a", 1), version_of("b", 2), version_of("a", 3, true)});
  const std::vector<std::string> ids{"b"};
  core.erase(ids, std::nullopt);
  const std::string path = (folder_ / "store.tvr").string();
  write_snapshot(core.read(), path, format);
  const Snapshot snapshot = read_snapshot(path);
  ASSERT_EQ(snapshot.events.size(), 2u);
  EXPECT_TRUE(snapshot.events[1].retracted);
  const bool counted = format == kChecksummedSnapshotFormatVersion;
  EXPECT_EQ(snapshot.erasure_count, counted ? 1u : 0u);
  EXPECT_EQ(snapshot.vector_dimension, 0u);
  TemporalCore loaded;
  SnapshotFile(path).add_to(loaded);
  EXPECT_EQ(versions_of(loaded), versions_of(core));
  EXPECT_EQ(loaded.read().erasure_count(), counted ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Formats, SnapshotFolder,
                         testing::Values(kSnapshotFormatVersion,
                                         kChecksummedSnapshotFormatVersion));

}  // namespace
}  // namespace taverin
