#include "persistence/durable_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "persistence/file_io.h"

namespace taverin {
namespace {

constexpr mode_t kNewFileMode = 0666;  // Narrowed by the process umask, as for any new file.
// Zeros written ahead of the records, so that most appends leave the file's size alone.
constexpr std::uint64_t kWriteAheadBytes = std::uint64_t{1} << 20;

std::string system_error_text() {
  return std::strerror(errno);
}

bool file_exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// The lock is held for as long as the descriptor stays open; a killed process releases it.
int take_lock(const std::string& path) {
  const std::string lock_path = path + "-lock";
  const int descriptor = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kNewFileMode);
  if (descriptor < 0) {
    throw std::runtime_error("taverin.open: cannot open the lock file " + lock_path + " (" +
                             system_error_text() + ")");
  }
  if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    const std::string reason = system_error_text();
    ::close(descriptor);
    if (held) {
      throw std::runtime_error("taverin.open: " + path + " is already open (its lock " + lock_path +
                               " is held by another open store, in this or another process); "
                               "only one may write at a time");
    }
    throw std::runtime_error("taverin.open: cannot lock " + lock_path + " (" + reason + ")");
  }
  return descriptor;
}

std::string offset_text(std::uint64_t offset) {
  return "offset " + std::to_string(offset);
}

}  // namespace

DurableStore::DurableStore(std::string path, const DurableOptions& options, int lock_descriptor)
    : path_(std::move(path)),
      journal_path_(path_ + "-journal"),
      options_(options),
      lock_descriptor_(lock_descriptor) {}

DurableStore::~DurableStore() {
  try {
    close();
  } catch (const std::exception&) {
    // Nothing can report a failure here; an explicit close() reports it.
  }
}

TemporalCore DurableStore::open(const std::string& path, const DurableOptions& options) {
  if (path.empty() || path.find('\0') != std::string::npos) {
    throw std::runtime_error("taverin.open: invalid path '" + path + "'");
  }
  std::unique_ptr<DurableStore> store(new DurableStore(path, options, take_lock(path)));
  TemporalCore core;
  SnapshotIdentity snapshot;
  if (file_exists(path)) {
    const SnapshotFile file(path);
    file.add_to(core);
    snapshot = file.identity();
  }
  store->recover(core, snapshot);
  core.set_change_hook(std::move(store));
  return core;
}

void DurableStore::recover(TemporalCore& core, const SnapshotIdentity& snapshot) {
  if (!file_exists(journal_path_)) {
    create_journal({snapshot, core.high_water_mark()});
    return;
  }
  const std::string bytes = read_whole_file(journal_path_);
  const JournalScan scan = scan_journal(bytes, journal_path_);
  // A journal continuing an older snapshot holds a checkpoint record naming the current one
  // when a checkpoint stopped between replacing the snapshot and starting the new journal.
  std::size_t first_new = 0;
  if (scan.header.base != snapshot) {
    std::size_t index = scan.records.size();
    while (index > 0 && checkpoint_named(scan.records[index - 1]) != snapshot) --index;
    if (index == 0) {
      throw std::runtime_error("taverin.open: the journal " + journal_path_ +
                               " continues another snapshot than " + path_ +
                               " (the snapshot was replaced, restored or removed); nothing was "
                               "changed");
    }
    first_new = index;
  }
  if (scan.ending == JournalEnding::damaged && !options_.keep_valid_prefix) {
    throw std::runtime_error(
        "taverin.open: the journal " + journal_path_ + " is damaged at " +
        offset_text(scan.valid_end) + " (" + scan.problem +
        "); nothing was changed. Opening with keep_valid_prefix=True keeps the " +
        std::to_string(scan.valid_end) + " bytes before it and saves the damaged journal as " +
        journal_path_ + "-damaged");
  }
  core.advance_clock_to(scan.header.clock);
  for (std::size_t index = 0; index < scan.records.size(); ++index) {
    if (index >= first_new) {
      replay_journal_record(core, scan.records[index]);
    } else if (auto clock = clock_named(scan.records[index])) {
      core.advance_clock_to(*clock);
    }
  }
  written_end_ = bytes.size();
  if (scan.ending != JournalEnding::clean) drop_bad_end(bytes, scan);
  journal_descriptor_ = ::open(journal_path_.c_str(), O_RDWR | O_CLOEXEC);
  if (journal_descriptor_ < 0) {
    throw std::runtime_error("taverin.open: cannot open " + journal_path_ + " (" +
                             system_error_text() + ")");
  }
  journal_size_ = scan.valid_end;
}

void DurableStore::drop_bad_end(const std::string& bytes, const JournalScan& scan) {
  if (scan.ending == JournalEnding::damaged) {
    AtomicFileWriter copy(journal_path_ + "-damaged");
    copy.write(bytes.data(), bytes.size());
    copy.commit();
  }
  const int descriptor = ::open(journal_path_.c_str(), O_RDWR | O_CLOEXEC);
  const bool cut = descriptor >= 0 &&
                   ::ftruncate(descriptor, static_cast<off_t>(scan.valid_end)) == 0 &&
                   ::fsync(descriptor) == 0;
  const std::string reason = system_error_text();
  if (descriptor >= 0) ::close(descriptor);
  if (!cut) {
    throw std::runtime_error("taverin.open: cannot cut the journal " + journal_path_ +
                             " back to its whole records (" + reason + ")");
  }
  written_end_ = scan.valid_end;
  // The zeros written ahead after the bad record carried nothing.
  dropped_bytes_ = bytes.find_last_not_of('\0') + 1 - scan.valid_end;
  dropped_reason_ = scan.problem + " at " + offset_text(scan.valid_end);
}

void DurableStore::create_journal(const JournalHeader& header) {
  const std::string bytes = encode_journal_header(header);
  AtomicFileWriter writer(journal_path_);
  writer.write(bytes.data(), bytes.size());
  writer.commit();
  const int descriptor = ::open(journal_path_.c_str(), O_RDWR | O_CLOEXEC);
  if (descriptor < 0) {
    throw std::runtime_error("durable store " + path_ + ": cannot open " + journal_path_ + " (" +
                             system_error_text() + ")");
  }
  if (journal_descriptor_ >= 0) ::close(journal_descriptor_);
  journal_descriptor_ = descriptor;
  journal_size_ = written_end_ = bytes.size();
  unsynced_ = false;
}

void DurableStore::refuse_if_unusable() const {
  if (closed_) {
    throw std::runtime_error("TemporalCore: the durable store " + path_ +
                             " is closed; changes are refused");
  }
  if (!failure_.empty()) {
    throw std::runtime_error("TemporalCore: the durable store " + path_ + " failed (" + failure_ +
                             ") and refuses further changes; reopen it");
  }
}

void DurableStore::append(const TemporalCore& core, const std::string& record, bool is_change) {
  refuse_if_unusable();
  if (options_.auto_checkpoint_bytes > 0 && journal_size_ >= options_.auto_checkpoint_bytes) {
    checkpoint(core);
  }
  write_record(record);
  if (is_change && options_.sync == SyncPolicy::full) sync_journal();
}

void DurableStore::write_record(const std::string& record) {
  const bool written =
      (journal_size_ + record.size() <= written_end_ || write_zeros_ahead(record.size())) &&
      write_all_at(journal_descriptor_, record.data(), record.size(), journal_size_);
  if (!written) {
    const std::string reason = system_error_text();
    // A partial record left in place would read as damage once more records follow it.
    if (::ftruncate(journal_descriptor_, static_cast<off_t>(journal_size_)) != 0) {
      failure_ = "a journal write failed and could not be undone: " + reason;
    }
    written_end_ = journal_size_;
    throw std::runtime_error("TemporalCore: cannot write the journal " + journal_path_ + " (" +
                             reason + "); the change was not made");
  }
  journal_size_ += record.size();
  unsynced_ = true;
}

bool DurableStore::write_zeros_ahead(std::size_t record_size) {
  const std::string zeros(std::max<std::uint64_t>(kWriteAheadBytes, record_size), '\0');
  if (!write_all_at(journal_descriptor_, zeros.data(), zeros.size(), written_end_)) return false;
  written_end_ += zeros.size();
  return true;
}

void DurableStore::sync_journal() {
  if (::fdatasync(journal_descriptor_) != 0) {
    failure_ = "syncing the journal failed: " + system_error_text();
    refuse_if_unusable();
  }
  unsynced_ = false;
}

void DurableStore::checkpoint(const TemporalCore& core) {
  refuse_if_unusable();
  const SnapshotIdentity snapshot = write_snapshot(
      core, path_, kChecksummedSnapshotFormatVersion, [&](const SnapshotIdentity& written) {
        write_record(journal_checkpoint_record(written));
        if (options_.sync != SyncPolicy::off) sync_journal();
      });
  // The records are now in the snapshot. Whether or not the new journal gets in place, the
  // files on disk open as this store; but appending to a journal that may have been replaced
  // would lose changes.
  try {
    create_journal({snapshot, core.high_water_mark()});
  } catch (const std::exception& error) {
    failure_ = std::string("starting a new journal failed: ") + error.what();
    throw;
  }
}

void DurableStore::flush() {
  refuse_if_unusable();
  if (unsynced_) sync_journal();
}

void DurableStore::close() {
  if (closed_) return;
  closed_ = true;
  const bool synced = !unsynced_ || options_.sync == SyncPolicy::off || !failure_.empty() ||
                      ::fdatasync(journal_descriptor_) == 0;
  const std::string reason = system_error_text();
  if (journal_descriptor_ >= 0) ::close(journal_descriptor_);
  ::close(lock_descriptor_);
  journal_descriptor_ = lock_descriptor_ = -1;
  if (!synced) {
    throw std::runtime_error("TemporalCore: closing the durable store " + path_ +
                             ": syncing the journal failed (" + reason + ")");
  }
}

void DurableStore::events_added(const TemporalCore& core, std::span<const TemporalEvent> events,
                                const VectorBatch& vectors) {
  append(core, journal_events_record(events, vectors), true);
}

void DurableStore::vectors_attached(const TemporalCore& core,
                                    std::span<const record_index> records,
                                    const VectorBatch& rows) {
  append(core, journal_vectors_record(records, rows), true);
}

void DurableStore::branch_promoted(const TemporalCore& core, std::string_view branch,
                                   time_point first_time) {
  append(core, journal_promote_record(branch, first_time), true);
}

void DurableStore::branch_refuted(const TemporalCore& core, std::string_view branch) {
  append(core, journal_branch_record(JournalRecordKind::refute, branch), true);
}

void DurableStore::branch_pruned(const TemporalCore& core, std::string_view branch) {
  append(core, journal_branch_record(JournalRecordKind::prune, branch), true);
}

// A clock reading changes no record: written at once, so a killed process keeps it, and synced
// with the next change that may depend on it.
void DurableStore::clock_moved(const TemporalCore& core, time_point high_water_mark) {
  append(core, journal_clock_record(high_water_mark), false);
}

DurableStore* durable_store_of(const TemporalCore& core) {
  return dynamic_cast<DurableStore*>(core.change_hook());
}

}  // namespace taverin
