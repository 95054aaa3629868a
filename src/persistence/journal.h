#pragma once
// The journal of a durable store: an append-only file of checksummed change records that,
// replayed over the snapshot it continues, rebuilds the store exactly.
//
// Layout, little-endian: a 38-byte header (magic "TAVERIN-JL", u32 format version 1, the u64
// size and u32 CRC32C of the snapshot file it continues, or 0 and 0 for none, the i64 tick
// high-water mark of the store when the journal began, u32 CRC32C of the 34 bytes before it),
// then records back to back, then zeros written ahead for records to come (so appending does
// not change the file's size, and syncing one record need not sync the file's metadata). A
// record is u32 body length, u32 CRC32C of those four length
// bytes, u32 CRC32C of the body, then the body: one kind byte and its fields (times as i64
// ticks, strings and events as in the snapshot, a retraction among the events too).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/temporal_core.h"
#include "persistence/snapshot.h"

namespace taverin {

inline constexpr std::string_view kJournalMagic = "TAVERIN-JL";
inline constexpr std::uint32_t kJournalFormatVersion = 1;
inline constexpr std::size_t kJournalHeaderBytes = 38;
inline constexpr std::size_t kJournalRecordHeaderBytes = 12;

struct JournalHeader {
  SnapshotIdentity base;  // The snapshot the records continue.
  time_point clock{};     // The store's high-water mark when the journal began.
};

enum class JournalRecordKind : std::uint8_t {
  kEvents = 1,        // u32 count, the events (add_event, add_projection, add_events).
  kPromote = 2,       // branch name, i64 first transaction time (promote_branch_at).
  kRefute = 3,        // branch name.
  kPrune = 4,         // branch name.
  kClock = 5,         // i64 new high-water mark (now(), advance_clock_to).
  kCheckpoint = 6,    // u64 size, u32 CRC32C of a snapshot holding every record before this one.
  kVectorEvents = 7,  // u32 dimension, u32 count, each event followed by its vector's f32s
                      // (add_event and add_events with vectors).
  kVectors = 8,       // u32 dimension, u32 count, each a u32 record index and the f32s of its
                      // unit-length row (attach_vectors).
  kErase = 9,         // u32 count, the erased ids, nothing of their versions (erase).
                      // Once the erasure is applied the store rewrites its files without the
                      // record, so a journal holding one is a purge still to finish.
};

std::string encode_journal_header(const JournalHeader& header);
// One events record, or for a batch past 64 MiB several, each of whole events, the data of each
// as the store keeps it (ascending keys, a repeated key's first value). With vectors, records of
// kind vector_events. Refuses, before encoding any, an event with a string no reader would take
// back.
std::string journal_events_record(std::span<const EventView> events,
                                  const VectorBatch& vectors = {});
std::string journal_events_record(std::span<const TemporalEvent> events,
                                  const VectorBatch& vectors = {});
std::string journal_vectors_record(std::span<const record_index> records, const VectorBatch& rows);
std::string journal_promote_record(std::string_view branch, time_point first_time);
std::string journal_branch_record(JournalRecordKind kind, std::string_view branch);
std::string journal_clock_record(time_point high_water_mark);
std::string journal_erase_record(std::span<const std::string_view> ids);
std::string journal_checkpoint_record(const SnapshotIdentity& snapshot);

// How reading a journal ended.
enum class JournalEnding {
  kClean,     // Every byte belongs to a whole, checked record, or is a zero written ahead.
  kTornTail,  // The last record is cut short or fails its checks with only zeros after it: a
              // write a crash interrupted. Everything before it is good.
  kDamaged,   // A record fails its checks with records after it, or does not decode.
};

struct JournalScan {
  JournalHeader header;
  std::vector<std::string_view> records;  // Bodies of the whole, checked records, in order.
  std::uint64_t valid_end = 0;            // Offset just past the last of them; only zeros
                                          // follow when clean.
  JournalEnding ending = JournalEnding::kClean;
  std::string problem;  // What is wrong at valid_end, when not clean.
};

// Reads the records of a journal held in memory; the views point into bytes. Throws, naming
// path, when the header itself is cut short or fails its checks.
JournalScan scan_journal(std::string_view bytes, const std::string& path);

// Reads the records of a journal's bytes that follow its header or records already read, as
// scan_journal does; valid_end counts from the start of bytes, and the header is left unset.
JournalScan scan_journal_records(std::string_view bytes);

// Opening a store: scan_journal, first_record_continuing and replay_journal_from in one. Reads
// the journal in bytes and replays into core, which holds snapshot, the records that continue
// it, after moving core's clock to the header's. Each body is decoded once and applied whole as
// it is read when the header names snapshot; when a checkpoint record does, the records are read
// first and replayed after. core then holds the records before any damage the scan found; first
// is nothing, and core unchanged, when no record continues snapshot. on_record as for
// replay_journal_from.
struct JournalReplay {
  JournalScan scan;
  std::optional<std::size_t> first;  // The first record continuing snapshot.
};
JournalReplay replay_journal(std::string_view bytes, const std::string& path, TemporalCore& core,
                             const SnapshotIdentity& snapshot,
                             const std::function<void(std::string_view)>& on_record = {});
// Catching up: scan_journal_records and replay_journal_from from the first record in one, each
// body decoded once and applied whole as it is read.
JournalScan replay_journal_records(std::string_view bytes, TemporalCore& core,
                                   const std::function<void(std::string_view)>& on_record = {});

// Applies one checked record body to core through its public operations (a checkpoint record
// changes nothing).
void replay_journal_record(TemporalCore& core, std::string_view body);
// The snapshot a checkpoint record names; nothing for other kinds.
std::optional<SnapshotIdentity> checkpoint_named(std::string_view body);
// Whether the body is an erasure record.
bool is_erasure(std::string_view body);
// The high-water mark a clock record sets; nothing for other kinds.
std::optional<time_point> clock_named(std::string_view body);

// The first record of scan that continues snapshot: 0 when the journal's header names it, else
// the one after the last checkpoint record naming it (a checkpoint stopped between replacing the
// snapshot and starting the new journal); nothing when no record names it.
std::optional<std::size_t> first_record_continuing(const JournalScan& scan,
                                                   const SnapshotIdentity& snapshot);
// Replays scan's records from first on into core; an earlier record only moves its clock on.
// Ctrl-C may stop it between records. on_record, when given, sees every record after it is dealt
// with.
void replay_journal_from(TemporalCore& core, const JournalScan& scan, std::size_t first,
                         const std::function<void(std::string_view)>& on_record = {});

// What a run of records changes that can be told without the store they continue: the versions
// they add, in order with their vectors, in a core of their own, and the branches they refute.
// Promotions, prunes, erasures and vectors attached to earlier records need the store itself:
// complete is false when the run holds one.
struct JournalChanges {
  TemporalCore added;
  std::vector<std::string> refuted;  // In journal order.
  bool complete = true;
};
JournalChanges collect_journal_changes(const JournalScan& scan);

}  // namespace taverin
