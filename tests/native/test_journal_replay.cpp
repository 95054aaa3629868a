// Replaying a journal as it is read: each record applied whole or not at all, the clock of the
// header and of the records before a checkpoint, and the same store as reading first and
// replaying after.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/temporal_core.h"
#include "persistence/crc32c.h"
#include "persistence/journal.h"

namespace taverin {
namespace {

// Builds journals in memory from encoded records, replays them into fresh cores and checks which
// events arrived, where the scan ended and where the high-water mark stands.
// replay_journal_records takes bare records, while replay_journal also takes a header and looks
// for the place that matches a snapshot identity. One damaged sequence goes through both, so their
// results can be compared.
TemporalEvent event_at(std::string id, std::int64_t tick) {
  TemporalEvent event;
  event.id = std::move(id);
  event.valid_from = event.valid_to = event.recorded_at = from_ticks(tick);
  event.data = {{"k", "v"}};
  return event;
}

// An events record whose checksums hold but whose last event is cut short inside its body: it
// reads whole and does not decode.
std::string undecodable_events_record() {
  std::string record =
      journal_events_record(std::vector{event_at("bad1", 30), event_at("bad2", 31)});
  std::string body = record.substr(kJournalRecordHeaderBytes);
  // The length and checksums are computed after this cut, so they agree with the shortened body
  // and only decoding can fail.
  body.resize(body.size() - 3);
  std::string framed;
  // Writes the least significant byte first: 0x01020304 becomes 04 03 02 01.
  const auto put_u32 = [&framed](std::uint32_t value) {
    for (int byte = 0; byte < 4; ++byte) framed.push_back(static_cast<char>(value >> (8 * byte)));
  };
  put_u32(static_cast<std::uint32_t>(body.size()));
  // At this point framed holds just the four length bytes, so this checksum covers them alone; the
  // order of the three calls matters.
  put_u32(crc32c(framed));
  put_u32(crc32c(body));
  return framed + body;
}

std::vector<std::string> ids(const TemporalCore& core) {
  std::vector<std::string> found;
  for (const TemporalEvent& event : core.get_all_events()) found.push_back(event.id);
  return found;
}

TEST(JournalReplay, AppliesTheRecordsBeforeARecordThatDoesNotDecodeAndNoneOfIt) {
  const std::string records = journal_events_record(std::vector{event_at("a", 10)}) +
                              journal_clock_record(from_ticks(20)) + undecodable_events_record() +
                              journal_events_record(std::vector{event_at("after", 40)});
  TemporalCore caught_up;
  std::vector<std::size_t> told;
  const JournalScan scan = replay_journal_records(
      records, caught_up, [&](std::string_view body) { told.push_back(body.size()); });
  EXPECT_EQ(scan.ending, JournalEnding::kDamaged);
  // The event and the clock count; the undecodable record ends the scan, so the good record after
  // it is not reached.
  EXPECT_EQ(scan.records.size(), 2u);
  EXPECT_EQ(told.size(), 2u);
  EXPECT_EQ(ids(caught_up), std::vector<std::string>{"a"});
  EXPECT_EQ(caught_up.read().high_water_mark(), from_ticks(20));

  const SnapshotIdentity snapshot{5, 6};
  const std::string journal = encode_journal_header({snapshot, from_ticks(3)}) + records;
  TemporalCore opened;
  const JournalReplay replay = replay_journal(journal, "journal", opened, snapshot);
  ASSERT_EQ(replay.first, std::optional<std::size_t>{0});
  EXPECT_EQ(replay.scan.ending, JournalEnding::kDamaged);
  // The bare records' offset starts after the header, so the same stopping place lies one header
  // length further on here.
  EXPECT_EQ(replay.scan.valid_end, scan.valid_end + kJournalHeaderBytes);
  EXPECT_EQ(ids(opened), std::vector<std::string>{"a"});
}

TEST(JournalReplay, ContinuesAfterTheCheckpointNamingTheSnapshot) {
  const SnapshotIdentity old_snapshot{1, 2};
  const SnapshotIdentity snapshot{7, 8};
  const std::string journal = encode_journal_header({old_snapshot, from_ticks(3)}) +
                              journal_events_record(std::vector{event_at("in-snapshot", 10)}) +
                              journal_clock_record(from_ticks(50)) +
                              journal_checkpoint_record(snapshot) +
                              journal_events_record(std::vector{event_at("after", 20)});
  TemporalCore opened;
  const JournalReplay replay = replay_journal(journal, "journal", opened, snapshot);
  // Counting from zero, the event is 0, the clock 1 and the checkpoint 2, so applying starts at 3.
  ASSERT_EQ(replay.first, std::optional<std::size_t>{3});
  EXPECT_EQ(replay.scan.ending, JournalEnding::kClean);
  EXPECT_EQ(ids(opened), std::vector<std::string>{"after"});
  // Tick 50 comes from the clock record before the checkpoint, although the event beside it was
  // skipped; the applied event reaches only tick 20.
  EXPECT_EQ(opened.read().high_water_mark(), from_ticks(50));

  TemporalCore untouched;
  // Neither the header nor the checkpoint names {9, 9}, so first stays empty and the core is left
  // as new.
  const JournalReplay elsewhere = replay_journal(journal, "journal", untouched, {9, 9});
  EXPECT_FALSE(elsewhere.first);
  EXPECT_TRUE(ids(untouched).empty());
  EXPECT_EQ(untouched.read().high_water_mark(), TemporalCore().read().high_water_mark());
}

}  // namespace
}  // namespace taverin
