// The journal below the Python face: CRC32C check values, every record kind through encode,
// scan and replay, batch adds through the change hook, and which copies of a store carry it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/temporal_core.h"
#include "persistence/crc32c.h"
#include "persistence/durable_store.h"
#include "persistence/journal.h"

namespace taverin {
namespace {

namespace fs = std::filesystem;

TEST(Crc32c, MatchesPublishedCheckValues) {
  // With no bytes read, the all-ones starting register is only inverted at the end, which gives 0.
  EXPECT_EQ(crc32c(""), 0u);
  EXPECT_EQ(crc32c("123456789"), 0xE3069283u);
  // Zero bytes still change the checksum because the register starts at all ones. The explicit
  // length keeps the NUL bytes in the string.
  EXPECT_EQ(crc32c(std::string(32, '\0')), 0x8A9136AAu);
  EXPECT_EQ(crc32c(std::string(32, '\xFF')), 0x62A8AB43u);
  std::string ascending;
  for (int byte = 0; byte < 32; ++byte) ascending.push_back(static_cast<char>(byte));
  EXPECT_EQ(crc32c(ascending), 0x46DD794Eu);
}

TEST(Crc32c, ExtendingPieceByPieceEqualsOneCall) {
  std::string text;
  // 37 is odd, so the bytes go through all 256 values, those with the high bit set included,
  // before they repeat.
  for (int index = 0; index < 1000; ++index) text.push_back(static_cast<char>(index * 37));
  // Splits 0 and 1000 leave one side empty, and 7, 8 and 9 fall around an eight-byte word
  // boundary.
  for (std::size_t split : {0u, 1u, 7u, 8u, 9u, 500u, 1000u}) {
    // The finished checksum of the head is the seed for the tail, so extending has to take up a
    // value that was already inverted at its end. A seed of 0 means nothing has been read yet.
    const std::uint32_t head = crc32c_extend(0, text.data(), split);
    EXPECT_EQ(crc32c_extend(head, text.data() + split, text.size() - split), crc32c(text));
  }
}

// Bit by bit, as the polynomial defines it.
std::uint32_t crc32c_bitwise(const unsigned char* bytes, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::size_t at = 0; at < size; ++at) {
    crc ^= bytes[at];
    // The low bit leaves first, so the polynomial is written bit-reversed and is xored in after
    // the right shift when the bit that left was 1.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78 : crc >> 1;
  }
  return ~crc;
}

TEST(Crc32c, EveryLengthAndAlignmentMatchesTheBitwiseDefinition) {
  std::vector<unsigned char> bytes(160);
  for (std::size_t at = 0; at < bytes.size(); ++at)
    bytes[at] = static_cast<unsigned char>(at * 131 + 7);
  // Eight offsets put the start at each position within an eight-byte word, and each offset is
  // tried with every size from 0 up to the end of the buffer.
  for (std::size_t offset = 0; offset < 8; ++offset) {
    for (std::size_t size = 0; size + offset <= bytes.size(); ++size) {
      ASSERT_EQ(crc32c_extend(0, bytes.data() + offset, size),
                crc32c_bitwise(bytes.data() + offset, size))
          << "offset " << offset << ", size " << size;
    }
  }
}

// All three times are the same tick, and the link names an id that no test here stores, so a cause
// that is not present has to survive the journal too.
TemporalEvent event_at(std::string id, std::int64_t tick, std::string branch = kMainBranch) {
  TemporalEvent event;
  event.id = std::move(id);
  event.valid_from = event.valid_to = event.recorded_at = from_ticks(tick);
  event.branch_id = std::move(branch);
  event.data = {{"k", "v"}};
  event.causal_links = {"elsewhere"};
  return event;
}

TEST(Journal, EveryRecordKindReplaysToTheSameStore) {
  const std::vector<TemporalEvent> batch = {event_at("a", 10), event_at("p", 11, "plan"),
                                            event_at("q", 12, "scrap")};
  const JournalHeader header{{123, 456}, from_ticks(5)};
  std::string journal = encode_journal_header(header);
  journal += journal_events_record(batch);
  journal += journal_clock_record(from_ticks(1'000));
  journal += journal_promote_record("plan", from_ticks(2'000));
  journal += journal_branch_record(JournalRecordKind::kRefute, "plan");
  journal += journal_branch_record(JournalRecordKind::kPrune, "scrap");
  journal += journal_checkpoint_record({7, 8});
  journal += std::string(64, '\0');  // room written ahead

  const JournalScan scan = scan_journal(journal, "journal");
  EXPECT_EQ(scan.ending, JournalEnding::kClean);
  // The scan has to stop where the zeros begin: they are neither a record nor damage.
  EXPECT_EQ(scan.valid_end, journal.size() - 64);
  EXPECT_EQ(scan.header.base, header.base);
  EXPECT_EQ(scan.header.clock, header.clock);
  // The three events share one record, followed by clock, promote, refute, prune and checkpoint.
  // The header is not counted.
  ASSERT_EQ(scan.records.size(), 6u);
  EXPECT_EQ(checkpoint_named(scan.records[5]), (SnapshotIdentity{7, 8}));
  EXPECT_EQ(clock_named(scan.records[1]), from_ticks(1'000));

  TemporalCore replayed;
  // The checkpoint record is replayed as well. It has no counterpart among the direct calls below,
  // so it must leave the events, refuted branches and clock as they were.
  for (std::string_view body : scan.records) replay_journal_record(replayed, body);
  TemporalCore direct;
  // These calls keep the order of the records, because replay applies them one after another.
  direct.add_events(batch);
  direct.advance_clock_to(from_ticks(1'000));
  direct.promote_branch_at("plan", from_ticks(2'000));
  direct.refute_branch("plan");
  direct.prune_branch("scrap");
  const auto replayed_events = replayed.get_all_events();
  const auto direct_events = direct.get_all_events();
  ASSERT_EQ(replayed_events.size(), direct_events.size());
  for (std::size_t index = 0; index < direct_events.size(); ++index) {
    EXPECT_EQ(replayed_events[index].id, direct_events[index].id);
    EXPECT_EQ(replayed_events[index].recorded_at, direct_events[index].recorded_at);
    EXPECT_EQ(replayed_events[index].branch_id, direct_events[index].branch_id);
    EXPECT_EQ(replayed_events[index].data, direct_events[index].data);
    EXPECT_EQ(replayed_events[index].causal_links, direct_events[index].causal_links);
  }
  EXPECT_EQ(replayed.get_refuted_branches(), direct.get_refuted_branches());
  // Equal events do not prove equal clocks, so the clock is compared by itself.
  EXPECT_EQ(replayed.read().high_water_mark(), direct.read().high_water_mark());
}

TEST(Journal, ALargeBatchSplitsIntoRecordsOfWholeEvents) {
  std::vector<TemporalEvent> batch;
  for (int index = 0; index < 70; ++index) {
    std::string id = "e";
    id += std::to_string(index);
    batch.push_back(event_at(id, index));
    // Seventy pads of 1 MiB come to more than one record takes, so the scan below finds two.
    batch.back().data["pad"].assign(std::size_t{1} << 20, 'x');
  }
  const std::string journal =
      encode_journal_header({{0, 0}, from_ticks(0)}) + journal_events_record(batch);
  const JournalScan scan = scan_journal(journal, "journal");
  ASSERT_EQ(scan.ending, JournalEnding::kClean);
  EXPECT_EQ(scan.records.size(), 2u);
  TemporalCore replayed;
  // Each body is replayed by itself, which works only if no event is cut across two records.
  for (std::string_view body : scan.records) replay_journal_record(replayed, body);
  const auto events = replayed.get_all_events();
  ASSERT_EQ(events.size(), batch.size());
  for (std::size_t index = 0; index < batch.size(); ++index) {
    EXPECT_EQ(events[index].id, batch[index].id);
  }
}

// Gives each test a new folder of its own with the store's path inside it; the journal lies beside
// that path with "-journal" added.
class DurableFolder : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "taverin-durable-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so the pattern must be a writable string and is copied
    // to folder_ only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    path_ = (folder_ / "memory.tvr").string();
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path folder_;
  std::string path_;
};

TEST_F(DurableFolder, BatchAddAndPromotionSurviveReopening) {
  {
    // The inner scope destroys this store before the path is opened again, so the second store can
    // know only what reached the disk.
    TemporalCore core = DurableStore::open(path_, {});
    const std::vector<TemporalEvent> batch = {event_at("a", 1), event_at("b", 2), event_at("a", 3)};
    core.add_events(batch);
    core.promote_branch_at(kMainBranch, from_ticks(50));
  }
  TemporalCore reopened = DurableStore::open(path_, {});
  const auto events = reopened.get_all_events();
  ASSERT_EQ(events.size(), 6u);  // three added, three copies by the promotion
  // The copies follow the originals and are recorded one microsecond, or ten ticks, apart: 50, 60
  // and 70.
  EXPECT_EQ(events[3].recorded_at, from_ticks(50));
  EXPECT_EQ(events[5].recorded_at, from_ticks(50 + 2 * kTicksPerMicrosecond));
  // The third copy is of the second "a", so it is the latest version of that id.
  EXPECT_EQ(reopened.get("a")->recorded_at, from_ticks(50 + 2 * kTicksPerMicrosecond));
}

TEST_F(DurableFolder, CopiesNeverCarryTheHookAndAssignmentKeepsIt) {
  TemporalCore core = DurableStore::open(path_, {});
  ASSERT_NE(durable_store_of(core), nullptr);
  EXPECT_EQ(durable_store_of(core.clone()), nullptr);
  TemporalCore copy(core);
  EXPECT_EQ(durable_store_of(copy), nullptr);
  TemporalCore plain;
  plain = core.clone();
  EXPECT_EQ(durable_store_of(plain), nullptr);
  // Moving hands the hook on to the new object, while the copies above get none.
  TemporalCore moved(std::move(core));
  EXPECT_NE(durable_store_of(moved), nullptr);
}

TEST_F(DurableFolder, AStringNoReaderTakesIsRefusedBeforeAnythingIsWritten) {
  TemporalCore core = DurableStore::open(path_, {});
  // Measured after opening, so that whatever opening writes is not taken for part of the refused
  // add.
  const auto journal_size = fs::file_size(path_ + "-journal");
  TemporalEvent huge = event_at("huge", 1);
  // The shift binds before the or, so this is 268,435,457 bytes, one more than 256 MiB.
  huge.type.assign(std::size_t{1} << 28 | 1, 't');
  EXPECT_THROW(core.add_event(huge), std::runtime_error);
  EXPECT_EQ(core.read().record_count(), 0u);
  EXPECT_EQ(fs::file_size(path_ + "-journal"), journal_size);
}

}  // namespace
}  // namespace taverin
