#pragma once
// The binary snapshot file of a store. Layout, little-endian throughout: the magic
// "TAVERIN-TP", u32 format version, u32 event count, the event records in order of addition,
// u32 refuted-branch count, the refuted names. A string is a u32 byte count and its bytes;
// confidence is the f64's eight bytes. Format 1 writes times as i64 nanoseconds since the epoch
// and ends after the last name; format 2 writes times as i64 ticks (every time a store holds),
// then, for a store with vectors only, the vectors (u32 dimension, u32 row count, each row a u32
// record index, ascending, and its unit-length f32s), after them, when the store had built one,
// its approximate vector index (u32 kVectorIndexTag, u64 byte count, the bytes
// encode_vector_index gives), and ends with the u32 CRC32C of every byte before it. Format 1
// cannot hold vectors. A file without the index (any written before it was kept) loads as
// before; a load takes the index only into a store whose rows it was built over, and the next
// search walks it. A store that has erased keeps its count of erasures in format 2 after them
// (u32 kErasureCountTag, u64 count); without vectors it writes the vectors as dimension 0 and no
// rows before it, which no file without the count holds. Format 1 keeps no count. A retraction's
// record is an event record marked so (kRetractionMark), in both formats.

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/temporal_core.h"
#include "core/temporal_event.h"
#include "core/time_point.h"
#include "persistence/byte_codec.h"
#include "persistence/file_io.h"

namespace taverin {

inline constexpr std::string_view kSnapshotMagic = "TAVERIN-TP";
inline constexpr std::uint32_t kSnapshotFormatVersion = 1;
inline constexpr std::uint32_t kChecksummedSnapshotFormatVersion = 2;
// Opens the approximate vector index of a format 2 file ("VIDX" read as a little-endian u32).
inline constexpr std::uint32_t kVectorIndexTag = 0x58444956;
// Opens the erasure count of a format 2 file ("ERAS" read as a little-endian u32).
inline constexpr std::uint32_t kErasureCountTag = 0x53415245;
// The earliest and latest time points whose nanoseconds fit a signed 64-bit integer, both
// included: the range of format 1.
inline constexpr time_point kEarliestSnapshotTime =
    from_ticks(std::numeric_limits<std::int64_t>::min() / kNanosecondsPerTick);
inline constexpr time_point kLatestSnapshotTime =
    from_ticks(std::numeric_limits<std::int64_t>::max() / kNanosecondsPerTick);

// What a durable store's journal remembers of the snapshot it continues: the file's size and
// the CRC32C of its content (all bytes in format 1, the trailer's value in format 2). A store
// without a snapshot file has size 0.
struct SnapshotIdentity {
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  bool operator==(const SnapshotIdentity&) const = default;
};

// The content of one snapshot file, as read and checked.
struct Snapshot {
  std::vector<TemporalEvent> events;          // In file order.
  std::vector<std::string> refuted_branches;  // In file order.
  std::uint32_t vector_dimension = 0;         // 0 when the file holds no vectors.
  std::vector<record_index> vector_records;   // Ascending indices into events.
  std::vector<float> vector_rows;             // Their unit-length rows, back to back.
  std::string vector_index;                   // The kept index's bytes; empty without one.
  std::uint64_t erasure_count = 0;            // The erasures the store had made.
};

// Writes every record of core (all branches, refuted ones included, every version, in order of
// addition) and then its refuted branch names to path in the given format, replacing any file
// there atomically. Refuses, before any file is touched, an unknown format, a string longer than
// a reader accepts (naming the event), and in format 1 a store with vectors or a time outside
// kEarliestSnapshotTime..kLatestSnapshotTime. On any failure an existing file at path keeps its
// content. Never changes the core, read through the handle for the whole write. before_publish,
// when given,
// runs once the new file is complete and on disk, just before it replaces the old one; a throw from
// it leaves the old file in place.
SnapshotIdentity write_snapshot(
    const ReadHandle& core, const std::string& path,
    std::uint32_t format_version = kSnapshotFormatVersion,
    const std::function<void(const SnapshotIdentity&)>& before_publish = {});

// A snapshot file, streamed a piece at a time rather than held whole: the constructor checks its
// magic and version; check(), add_to and decode read the records and (format 2) check that
// nothing follows them and that the checksum holds. In format 2 a checksum that fails is the
// error reported, whatever else the damage broke. Memory grows with the bytes actually present,
// never with a count or length the file merely claims. In format 1, bytes after the last
// refuted name are ignored.
class SnapshotFile {
 public:
  explicit SnapshotFile(const std::string& path);

  // Checks the structure of every record, touching no store; the dimension of the file's
  // vectors, 0 when it has none.
  std::uint32_t check() const;
  // Adds the events (as add_event would, a batch at a time), refutes the refuted branches and
  // gives the events their vectors (attach_vectors), all in one section of the store
  // (in_one_section), then gives the store the index kept with them
  // (adopt_vector_index: taken only when it fits the store's rows). A store without a change
  // hook (one being opened, or held in memory) has its erasure count raised to the file's.
  // A file whose records turn out malformed (found only by check or on the way) throws part
  // way, leaving the events before the fault added.
  void add_to(TemporalCore& core) const;
  // The file's identity; in format 2 its checksum as check or add_to verify it.
  SnapshotIdentity identity() const;
  std::uint32_t format_version() const { return version_; }
  Snapshot decode() const;

 private:
  // Some events and the file bytes their views point into.
  struct Batch {
    EventViewList events;
    std::string bytes;
  };

  // Reads the records front to back: the events a batch at a time, then the refuted names,
  // summing every byte it reads.
  class Cursor {
   public:
    explicit Cursor(const SnapshotFile& file);
    // The next events, valid until the following call; empty once all are read.
    std::span<const EventView> next_batch();
    // Replaces batch's events with up to limit next ones; none once all are read.
    void fill(Batch& batch, std::size_t limit);
    // How many events the file can still hold: its claim, bounded by the bytes left.
    std::size_t events_present() const;
    // Reads the refuted names and (format 2) the vectors, the index and the erasure count kept
    // after them, then checks that nothing follows and the checksum.
    template <typename NameSink, typename VectorSink, typename IndexSink, typename ErasureSink>
    void take_names(NameSink&& on_name, VectorSink&& on_vectors, IndexSink&& on_index,
                    ErasureSink&& on_erasures);

   private:
    // Appends up to count more bytes of the records to into; how many there were.
    std::size_t read_more(std::string& into, std::size_t count);

    const SnapshotFile& file_;
    std::uint64_t offset_ = 0;  // Of the next byte to read.
    std::uint32_t crc_ = 0;     // Of every byte read so far.
    std::uint32_t events_left_ = 0;
    std::uint32_t event_count_ = 0;
    std::string carry_;  // Bytes read past the last whole event handed out.
    Batch batch_;
  };

  template <typename EventBatchSink, typename NameSink, typename VectorSink, typename IndexSink,
            typename ErasureSink>
  void walk(EventBatchSink&& on_events, NameSink&& on_name, VectorSink&& on_vectors,
            IndexSink&& on_index, ErasureSink&& on_erasures) const;
  // Runs work; in format 2 a failure whose cause is a failing checksum reports that.
  template <typename Work>
  void checksummed(Work&& work) const;
  // The CRC32C of the file's bytes before end.
  std::uint32_t crc_up_to(std::uint64_t end) const;
  // add_to's events, each batch parsed on a second thread while core stores the one before.
  void add_read_ahead(Cursor& cursor, TemporalCore::Section& section) const;

  std::string path_;
  FileReader file_;
  std::uint32_t version_ = 0;
  std::uint64_t records_end_ = 0;  // Where the records end: before the trailer in format 2.
  std::uint32_t trailer_crc_ = 0;
};

// Reads and checks the whole snapshot at path without touching any store.
Snapshot read_snapshot(const std::string& path);

}  // namespace taverin
