/*
 * Reads a durable store's snapshot and journal into a core, then feeds that core the records added
 * later. open fills a core through read_store and read_once and hands the reader to it as its
 * change hook. refresh goes on from position_: along the same journal with catch_up, along a
 * replaced one with continue_with_new_journal, or by reading the whole store again. refresh, mark
 * and close share position_ under refreshing_, while ReplayScope names the thread whose changes
 * refuse_change lets through. The JournalMark functions need no reader: they turn a stopping place
 * into text and back, and read what follows it.
 */
#include "persistence/store_reader.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <stdexcept>

#include "base/interruption.h"
#include "persistence/crc32c.h"
#include "persistence/store_files.h"

namespace taverin {
namespace {

// A checkpoint replaces the snapshot and then the journal; a reader caught between reads again.
constexpr int kReadAttempts = 200;
// With 200 attempts, a store whose files keep disagreeing is given up after about one second of
// pauses.
constexpr auto kPauseBetweenAttempts = std::chrono::milliseconds(5);
constexpr std::size_t kReadChunkBytes = std::size_t{1} << 20;

std::unique_ptr<FileReader> open_if_present(const std::string& path) {
  // Null stands for a missing file, whether it is missing here or vanishes before the open below;
  // other errors reach the caller.
  if (!identity_of(path)) return nullptr;
  try {
    return std::make_unique<FileReader>(path);
  } catch (const FileError& error) {
    if (error.error_number() == ENOENT) return nullptr;  // Gone since: renamed over.
    throw;
  }
}

// The file's bytes from offset to its end now (it may have grown since it was opened).
std::string read_rest(const FileReader& file, std::uint64_t offset) {
  std::string bytes;
  // Each read appends to bytes, so the next one starts where it ended, and a short read ends the
  // loop: 2.5 MiB takes reads of 1, 1 and 0.5 MiB.
  while (file.read_at(offset + bytes.size(), kReadChunkBytes, bytes) == kReadChunkBytes) {
  }
  return bytes;
}

// The bytes before a mark's offset that its checksum covers.
constexpr std::uint64_t kMarkedTailBytes = 64;
// The header's bytes before its own CRC32C, which the mark's header checksum covers: a CRC32C of
// bytes followed by their own CRC32C is the same constant for every header, and so is the tail's
// of a mark right after the header.
constexpr std::size_t kMarkedHeaderBytes = kJournalHeaderBytes - sizeof(std::uint32_t);

JournalMark mark_at(const FileReader& journal, std::uint64_t offset) {
  std::string header;
  std::string tail;
  journal.read_at(0, kMarkedHeaderBytes, header);
  // The minimum keeps the unsigned subtraction from wrapping: offset 1000 gives bytes 936 to 1000,
  // offset 40 gives bytes 0 to 40.
  const std::uint64_t first = offset - std::min(offset, kMarkedTailBytes);
  journal.read_at(first, static_cast<std::size_t>(offset - first), tail);
  return JournalMark{journal.identity(), offset, crc32c(header), crc32c(tail)};
}

// Marks the calling thread as the one whose changes the reader lets through.
class ReplayScope {
 public:
  explicit ReplayScope(std::atomic<std::thread::id>& replaying) : replaying_(replaying) {
    replaying_ = std::this_thread::get_id();
  }
  // A default id belongs to no running thread, so changes are refused again once the scope ends,
  // also when a replay throws.
  ~ReplayScope() { replaying_ = std::thread::id{}; }
  ReplayScope(const ReplayScope&) = delete;
  ReplayScope& operator=(const ReplayScope&) = delete;

 private:
  std::atomic<std::thread::id>& replaying_;
};

}  // namespace

StoreReader::StoreReader(std::string path, bool keep_valid_prefix)
    : path_(std::move(path)),
      journal_path_(journal_path_of(path_)),
      keep_valid_prefix_(keep_valid_prefix) {}

TemporalCore StoreReader::open(const std::string& path, bool keep_valid_prefix) {
  if (path.empty() || path.find('\0') != std::string::npos) {
    throw std::runtime_error("taverin.open: invalid path '" + path + "'");
  }
  std::unique_ptr<StoreReader> reader(new StoreReader(path, keep_valid_prefix));
  // Either file is enough: a store not yet checkpointed may have just its journal, a saved one
  // just its snapshot.
  if (!identity_of(path) && !identity_of(reader->journal_path_)) {
    throw std::runtime_error("taverin.open: there is no store at " + path +
                             " (neither it nor " + reader->journal_path_ +
                             " exists); a read-only open needs one");
  }
  TemporalCore core;
  reader->position_ = reader->read_store(core);
  // Installed last: the position must be stored before the reader is moved away, and from here on
  // the core refuses changes.
  core.set_change_hook(std::move(reader));
  return core;
}

StoreReader::Position StoreReader::read_store(TemporalCore& core) const {
  const std::string failed = "taverin.open: cannot read the store " + path_ + " read-only";
  std::string problem;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    // A new core for each attempt, so records applied by a failed one do not show up in the next.
    TemporalCore fresh;
    try {
      if (auto position = read_once(fresh, problem)) {
        core = std::move(fresh);
        return std::move(*position);
      }
    } catch (const FileError& error) {
      // A file renamed over between naming and opening it reads as missing: read again.
      problem = std::string(error.what()) + " (" + reason_of(error) + ")";
      if (error.error_number() != ENOENT) throw std::runtime_error(failed + ": " + problem);
    } catch (const std::exception& error) {
      throw std::runtime_error(failed + ": " + error.what());
    }
    std::this_thread::sleep_for(kPauseBetweenAttempts);
  }
  throw std::runtime_error(failed + ": " + problem);
}

std::optional<StoreReader::Position> StoreReader::read_once(TemporalCore& core,
                                                            std::string& problem) const {
  Position position;
  // Opened before the snapshot is read: a checkpoint replaces the snapshot first, so the snapshot
  // a new journal continues is already in place by now.
  position.journal = open_if_present(journal_path_);
  SnapshotIdentity snapshot;
  if (holds_snapshot(path_)) {
    const SnapshotFile file(path_);
    file.add_to(core);
    snapshot = file.identity();
  }
  if (!position.journal) {
    if (identity_of(journal_path_)) return std::nullopt;  // A writer made it meanwhile.
    // With no journal the core is exactly the snapshot; noting that lets refresh go on with the
    // first journal a writer makes for it.
    position.equals = snapshot;
    return position;
  }
  const std::string bytes = read_rest(*position.journal, 0);
  // Replayed as it is read: a journal refused below leaves only this unfinished core changed.
  const JournalReplay replay = [&] {
    const ReplayScope scope(replaying_);
    return replay_journal(bytes, journal_path_, core, snapshot, noting_checkpoints(position));
  }();
  const JournalScan& scan = replay.scan;
  if (!replay.first) {
    problem = "the journal " + journal_path_ + " continues another snapshot than " + path_;
    return std::nullopt;
  }
  // Damage is retried like a mismatch, so lasting damage is reported once the attempts run out.
  if (scan.ending == JournalEnding::kDamaged && !keep_valid_prefix_) {
    problem = "the journal " + journal_path_ + " is damaged at offset " +
              std::to_string(scan.valid_end) + " (" + scan.problem +
              "); opening with keep_valid_prefix=True reads the records before it";
    return std::nullopt;
  }
  // Bytes past valid_end, if any, are not counted as read: the next catch_up starts with them.
  position.consumed = scan.valid_end;
  return position;
}

std::function<void(std::string_view)> StoreReader::noting_checkpoints(Position& position) {
  // The function refers to position, which must stay in place until the replay is over.
  return [&position](std::string_view body) { position.equals = checkpoint_named(body); };
}

// Applied to the live core: not to be stopped half-way.
void StoreReader::catch_up(TemporalCore& core, Position& position) const {
  const InterruptionHold whole;
  const std::string bytes = read_rest(*position.journal, position.consumed);
  const ReplayScope scope(replaying_);
  const JournalScan scan = replay_journal_records(bytes, core, noting_checkpoints(position));
  // valid_end counts from the start of bytes, which is consumed and not the start of the file:
  // 1000 consumed and 240 bytes of valid records make 1240.
  position.consumed += scan.valid_end;
}

bool StoreReader::continue_with_new_journal(TemporalCore& core) {
  // Without a known snapshot nothing shows that a new journal follows on from the core's content.
  if (!position_.equals) return false;
  Position next;
  next.journal = open_if_present(journal_path_);
  if (!next.journal) return false;
  const std::string header = read_rest(*next.journal, 0).substr(0, kJournalHeaderBytes);
  JournalHeader continued;
  try {
    continued = scan_journal(header, journal_path_).header;
  } catch (const std::exception&) {
    // A header that cannot be read is no error here: refresh then reads the store anew.
    return false;
  }
  // A core that stopped at the checkpoint naming snapshot B takes a journal based on B; after a
  // further checkpoint the base is C, and the store is read whole.
  if (continued.base != *position_.equals) return false;
  core.advance_clock_to(continued.clock);
  next.consumed = kJournalHeaderBytes;
  catch_up(core, next);
  position_ = std::move(next);
  return true;
}

void StoreReader::refresh(TemporalCore& core) {
  const std::lock_guard guard(refreshing_);
  if (closed_) {
    throw std::runtime_error("TemporalCore.refresh: the store " + path_ + " is closed");
  }
  // When the journal is still the same file, this is all the work. Records added between this read
  // and the identity check are picked up by the second catch_up if the file was replaced.
  if (position_.journal) catch_up(core, position_);
  const std::optional<FileIdentity> journal = identity_of(journal_path_);
  if (!journal) return;  // No writer has opened the store yet.
  if (position_.journal && *journal == position_.journal->identity()) return;
  // Replaced: the old journal is complete now, up to the checkpoint record naming the snapshot
  // the new one continues.
  if (position_.journal) catch_up(core, position_);
  if (continue_with_new_journal(core)) return;
  TemporalCore fresh;
  // Read into a separate core, so a failure here throws before core or position_ is replaced.
  Position position = read_store(fresh);
  core = std::move(fresh);
  position_ = std::move(position);
}

std::optional<JournalMark> StoreReader::mark() {
  const std::lock_guard guard(refreshing_);
  if (!position_.journal) return std::nullopt;
  // Taken from the file held open, so after a checkpoint the mark still describes the old journal,
  // and read_journal_after returns nothing for it.
  return mark_at(*position_.journal, position_.consumed);
}

void StoreReader::close() {
  const std::lock_guard guard(refreshing_);
  closed_ = true;
  // Drops the journal's file; the core keeps its content, and mark returns nothing from now on.
  position_ = Position{};
}

void StoreReader::refuse_change() const {
  if (replaying_.load() == std::this_thread::get_id()) return;
  throw std::runtime_error("TemporalCore: the durable store " + path_ +
                           " is open read-only; changes are refused (taverin.open(path) opens "
                           "it for writing)");
}

StoreReader* store_reader_of(const TemporalCore& core) {
  // The cast gives nullptr both for a core without a hook and for one whose hook is of another
  // kind.
  return dynamic_cast<StoreReader*>(core.change_hook());
}

std::string mark_text(const JournalMark& mark) {
  return std::to_string(mark.file.device) + ':' + std::to_string(mark.file.inode) + ':' +
         std::to_string(mark.offset) + ':' + std::to_string(mark.header_crc) + ':' +
         std::to_string(mark.tail_crc);
}

JournalMark mark_of_text(const std::string& text) {
  const auto refuse = [&] {
    return std::invalid_argument("taverin: '" + text + "' is not a journal mark");
  };
  constexpr std::size_t kFields = 5;
  std::uint64_t fields[kFields];
  const char* at = text.data();
  const char* const end = text.data() + text.size();
  for (std::size_t index = 0; index < kFields; ++index) {
    const auto [stop, error] = std::from_chars(at, end, fields[index]);
    const bool last = index + 1 == kFields;
    // The first four numbers must stop at a colon and the fifth at the end of the text:
    // "1:2:300:4:5" passes, while "1:2:300:4" and "1:2:300:4:5x" are refused.
    if (error != std::errc{} || stop == at || (last ? stop != end : stop == end || *stop != ':')) {
      throw refuse();
    }
    at = stop + 1;
  }
  constexpr std::uint64_t kMostCrc = std::numeric_limits<std::uint32_t>::max();
  // Checked before the casts below, which would turn 4294967296 into 0 and so accept a different
  // mark.
  if (fields[3] > kMostCrc || fields[4] > kMostCrc) throw refuse();
  return JournalMark{{fields[0], fields[1]},
                     fields[2],
                     static_cast<std::uint32_t>(fields[3]),
                     static_cast<std::uint32_t>(fields[4])};
}


std::optional<JournalChanges> read_journal_after(const std::string& path, JournalMark& mark) {
  const std::unique_ptr<FileReader> journal = open_if_present(journal_path_of(path));
  // Recomputing the mark at the same offset compares the file's identity, its header and the bytes
  // before the offset in one step.
  if (!journal || mark_at(*journal, mark.offset) != mark) return std::nullopt;
  const std::string bytes = read_rest(*journal, mark.offset);
  const JournalScan scan = scan_journal_records(bytes);
  if (scan.ending == JournalEnding::kDamaged) return std::nullopt;
  JournalChanges changes = collect_journal_changes(scan);
  // Moved only on success, so after a return of nothing the caller's mark is unchanged. Mark 500
  // with 120 bytes of valid records becomes 620.
  mark = mark_at(*journal, mark.offset + scan.valid_end);
  return changes;
}

}  // namespace taverin
