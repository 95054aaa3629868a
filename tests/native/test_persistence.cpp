// The snapshot file below microsecond precision and at the edges of its time range, which
// Python's datetime cannot reach, claimed sizes that must not be trusted for memory, and the
// approximate vector index it keeps damaged at every byte.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/temporal_core.h"
#include "persistence/crc32c.h"
#include "persistence/temporal_persistence.h"
#include "search/vector_search.h"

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
  std::string read_file() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Saves original in both formats and loads each into a fresh store: the same events.
  void expect_round_trip(TemporalCore& original) const {
    for (const std::uint32_t version : {1u, 2u}) {
      TemporalPersistence(original).save(path_, version);
      TemporalCore loaded;
      TemporalPersistence(loaded).load(path_);
      EXPECT_TRUE(loaded.get_all_events() == original.get_all_events()) << "format " << version;
    }
  }
  // Loading content fails as a checksum mismatch and changes nothing.
  void expect_checksum_refusal(const std::string& content, const std::string& what) const {
    write_file(content);
    TemporalCore core;
    try {
      TemporalPersistence(core).load(path_);
      ADD_FAILURE() << what << " was loaded";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find("checksum mismatch"), std::string::npos)
          << what << ": " << error.what();
    }
    EXPECT_EQ(core.read().record_count(), 0u);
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
    EXPECT_EQ(core.read().record_count(), 0u);
  }
}

// A store large enough that loading parses ahead on a second thread and files the interval
// indexes on another: links to ids stored earlier, later and never, one id linking to many
// others (repeats included), several versions per id, several branches, backward intervals.
std::string numbered(const char* prefix, std::uint64_t number) {
  std::string name(prefix);
  name += std::to_string(number);
  return name;
}

TemporalCore large_linked_store() {
  TemporalCore core;
  std::mt19937_64 random(5);
  constexpr int kEvents = 70'000;
  for (int n = 0; n < kEvents; ++n) {
    const bool hub = n % 1000 == 0;
    const std::int64_t from = static_cast<std::int64_t>(random() % 1'000'000) - 500'000;
    const std::int64_t to =
        n % 13 == 0 ? from - 5 : from + static_cast<std::int64_t>(random() % 5000);
    TemporalEvent event = event_at(hub ? "hub" : numbered("e", random() % 20'000), from_ticks(from),
                                   from_ticks(to), from_ticks(n / 3));
    for (int link = 0; link < (hub ? 40 : 1 + n % 2); ++link) {
      event.causal_links.push_back(n % 7 == 0 ? numbered("never", n % 3)
                                              : numbered("e", random() % 25'000));
    }
    event.branch_id = n % 5 == 0 ? "forecast" : n % 11 == 0 ? "what-if" : kMainBranch;
    core.add_event(event);
  }
  return core;
}

std::vector<std::uint32_t> copied(std::span<const std::uint32_t> values) {
  return {values.begin(), values.end()};
}

TEST_F(SnapshotFile, ALargeLoadFilesEverythingAsAddingOneByOneDoes) {
  TemporalCore original_store = large_linked_store();
  TemporalPersistence(original_store).save(path_);
  TemporalCore loaded_store;
  TemporalPersistence(loaded_store).load(path_);
  const ReadHandle original = original_store.read();
  const ReadHandle loaded = loaded_store.read();
  ASSERT_EQ(loaded.record_count(), original.record_count());
  ASSERT_EQ(loaded.id_count(), original.id_count());
  const CausalAdjacency& expected = original.causal_adjacency();
  const CausalAdjacency& got = loaded.causal_adjacency();
  for (id_number id = 1; id < original.id_count(); ++id) {
    ASSERT_EQ(loaded.id_name(id), original.id_name(id));
    EXPECT_EQ(copied(loaded.versions(id)), copied(original.versions(id))) << original.id_name(id);
    EXPECT_EQ(copied(got.causes(id)), copied(expected.causes(id))) << original.id_name(id);
    EXPECT_EQ(copied(got.effects(id)), copied(expected.effects(id))) << original.id_name(id);
    EXPECT_EQ(copied(got.pending_sources(id)), copied(expected.pending_sources(id)))
        << original.id_name(id);
  }
  const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  for (const std::optional<branch_number> branch :
       {std::optional<branch_number>{}, std::optional<branch_number>{0},
        std::optional<branch_number>{1}}) {
    for (auto [start, end] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {kMin, kMax}, {-500'000, -499'000}, {0, 0}, {12'345, 12'400}, {499'999, kMax}}) {
      EXPECT_EQ(loaded.records_reaching(from_ticks(start), from_ticks(end), branch),
                original.records_reaching(from_ticks(start), from_ticks(end), branch));
      EXPECT_EQ(loaded.records_starting_within(from_ticks(start), from_ticks(end), branch),
                original.records_starting_within(from_ticks(start), from_ticks(end), branch));
    }
  }
}

// A fault deep in a file that is parsed ahead surfaces as the same error, and changes nothing.
TEST_F(SnapshotFile, ATruncatedLargeFileIsRefusedWhole) {
  TemporalCore original = large_linked_store();
  TemporalPersistence(original).save(path_);
  const auto full = fs::file_size(path_);
  fs::resize_file(path_, full - full / 3);
  TemporalCore core;
  core.add_event(event_at("kept", from_ticks(1), from_ticks(2), from_ticks(3)));
  EXPECT_THROW(TemporalPersistence(core).load(path_), std::runtime_error);
  EXPECT_EQ(core.read().record_count(), 1u);
  EXPECT_EQ(core.read().records_reaching(kEarliestTime, from_ticks(10), {}).size(), 1u);
}

// The reader streams the file a batch of bytes at a time: events far larger than that room,
// first, in the middle and last, in both formats, on the small and the parsed-ahead paths.
TEST_F(SnapshotFile, EventsLargerThanTheReadingRoomLoadWhole) {
  for (const int events : {3, 20'000}) {
    TemporalCore original;
    for (int n = 0; n < events; ++n) {
      TemporalEvent event = event_at(numbered("e", n), from_ticks(n), from_ticks(n), from_ticks(n));
      if (n == 0 || n == events / 2 || n == events - 1) {
        event.data["blob"] = std::string(5'000'000 + n, static_cast<char>('a' + n % 26));
        event.causal_links.assign(3, std::string(1'000'000, 'l'));
      }
      original.add_event(event);
    }
    expect_round_trip(original);
  }
}

// A batch that reaches its count with a large event's first part left over: the next batch
// starts from bytes that already fill its room, and must read on rather than stop.
TEST_F(SnapshotFile, ALargeEventLeftOverFromAFullBatchIsReadOn) {
  TemporalCore original;
  const auto add = [&](int n, std::size_t blob) {
    TemporalEvent event = event_at(numbered("e", n), from_ticks(n), from_ticks(n), from_ticks(n));
    if (blob > 0) event.data["blob"] = std::string(blob, 'b');
    original.add_event(event);
  };
  add(0, 5'000'000);
  for (int n = 1; n < 16'384; ++n) add(n, 0);
  add(16'384, 5'000'000);
  for (int n = 16'385; n < 16'400; ++n) add(n, 0);
  expect_round_trip(original);
}

// Format 2 cut short anywhere after its version, even inside the event count, is reported as
// the checksum failing, and changes nothing.
TEST_F(SnapshotFile, FormatTwoCutAnywhereIsReportedAsTheChecksum) {
  TemporalCore original;
  original.add_event(event_at("a", from_ticks(1), from_ticks(2), from_ticks(3)));
  original.refute_branch("gone");
  TemporalPersistence(original).save(path_, 2);
  const std::string bytes = read_file();
  for (std::size_t cut = 14; cut < bytes.size(); ++cut) {
    expect_checksum_refusal(bytes.substr(0, cut), "a file cut at " + std::to_string(cut));
  }
}

// Damage in format 2 is reported as the checksum failing, whatever else it broke: a length made
// absurd, a count made huge, a byte of text changed, the file cut inside the records.
TEST_F(SnapshotFile, DamageInFormatTwoIsReportedAsTheChecksum) {
  TemporalCore original = large_linked_store();
  TemporalPersistence(original).save(path_, 2);
  const std::string bytes = read_file();
  const std::size_t middle = bytes.size() / 2;
  const auto at_id_length = bytes.find(u32_bytes(6) + "e1", middle);  // An id's length field.
  ASSERT_NE(at_id_length, std::string::npos);
  std::vector<std::string> damaged(4, bytes);
  damaged[0].replace(at_id_length, 4, u32_bytes(0xFFFFFFF0));
  damaged[1].replace(at_id_length, 4, u32_bytes(70'000));
  damaged[2][at_id_length + 5] ^= 0x01;
  damaged[3].resize(middle);
  for (std::size_t kind = 0; kind < damaged.size(); ++kind) {
    expect_checksum_refusal(damaged[kind], "damage of kind " + std::to_string(kind));
  }
}

// 120 versions of 60 distinct 4-dimensional vectors, each recorded twice, the index built.
TemporalCore indexed_store() {
  TemporalCore core;
  std::mt19937 random(9);
  std::normal_distribution<float> normal;
  std::vector<float> distinct(60 * 4);
  for (float& value : distinct) value = normal(random);
  for (int copy = 0; copy < 2; ++copy) {
    for (std::size_t row = 0; row < 60; ++row) {
      const std::string id = std::string("v").append(std::to_string(row)).append("-").append(
          std::to_string(copy));
      core.add_event(event_at(id, from_ticks(1), from_ticks(2), from_ticks(3)),
                     std::span(distinct).subspan(row * 4, 4));
    }
  }
  EXPECT_EQ(build_vector_index(core), 120u);
  return core;
}

// The snapshot of indexed_store() and where its index section starts: where the snapshot of a
// copy, which has no index, ends before its checksum.
std::pair<std::string, std::size_t> indexed_snapshot(const std::string& path) {
  const auto content = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  TemporalCore original = indexed_store();
  TemporalCore copy = original.clone();
  TemporalPersistence(copy).save(path, 2);
  const std::size_t section = content().size() - 4;
  TemporalPersistence(original).save(path, 2);
  std::string bytes = content();
  EXPECT_GT(bytes.size(), section + 4);
  return {std::move(bytes), section};
}

// With its checksum put right, so only the reader's own checks stand between the bytes and the
// graph: a change anywhere in the index section either refuses the file (its tag, its byte
// count) or loads every record with the index whole or ignored, and a search answers in full.
TEST_F(SnapshotFile, EveryByteOfTheKeptIndexDamagedLoadsSafely) {
  const auto [bytes, section] = indexed_snapshot(path_);
  const std::vector<float> query{1, -1, 0.5f, 2};
  std::size_t refused = 0, ignored = 0;
  for (std::size_t at = section; at + 4 < bytes.size(); ++at) {
    // A low bit (a count or link one off) or the whole byte, in turn.
    std::string damaged = bytes.substr(0, bytes.size() - 4);
    damaged[at] = static_cast<char>(damaged[at] ^ (at % 2 == 0 ? 0x01 : 0xFF));
    write_file(damaged + u32_bytes(crc32c(damaged)));
    TemporalCore core;
    try {
      TemporalPersistence(core).load(path_);
    } catch (const std::runtime_error&) {
      EXPECT_LT(at, section + 12) << "refused at " << at;
      EXPECT_EQ(core.read().record_count(), 0u);
      ++refused;
      continue;
    }
    const ReadHandle reader = core.read();
    ASSERT_EQ(reader.record_count(), 120u);
    const std::size_t covered = vector_index_rows(reader);
    EXPECT_TRUE(covered == 0 || covered == 120) << "at " << at << ": " << covered;
    ignored += covered == 0;
    set_vector_search_settings(reader, {10, 1.0});
    EXPECT_EQ(rank_by_vector(reader, VectorRankQuery{query, 10, {}, nullptr}, "test").size(), 10u);
  }
  EXPECT_GT(refused, 0u);
  EXPECT_GT(ignored, (bytes.size() - section) / 4);
}

// The section cut short at every length within its header and its first rows' labels, then at
// lengths 13 apart, its byte count and checksum made to fit: ignored.
TEST_F(SnapshotFile, AKeptIndexCutShortIsIgnored) {
  const auto [bytes, section] = indexed_snapshot(path_);
  const std::size_t index_start = section + 12;
  for (std::size_t kept = 0; index_start + kept + 4 < bytes.size(); kept += kept < 64 ? 1 : 13) {
    std::string cut = bytes.substr(0, index_start + kept);
    cut.replace(section + 4, 8, u32_bytes(static_cast<std::uint32_t>(kept)) + u32_bytes(0));
    write_file(cut + u32_bytes(crc32c(cut)));
    TemporalCore core;
    TemporalPersistence(core).load(path_);
    EXPECT_EQ(vector_index_rows(core.read()), 0u) << "kept " << kept;
    EXPECT_EQ(core.read().record_count(), 120u);
  }
}

}  // namespace
}  // namespace taverin
