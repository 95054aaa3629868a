/*
 * Keeps a TemporalCore on disk as a snapshot plus a journal of later changes, under a lock that
 * admits one writer. Opening takes the lock, loads the snapshot, replays the journal over it and
 * installs the store as the core's change hook, whose callbacks encode a change and hand it to
 * append. A checkpoint moves everything into a new snapshot and starts a new journal; an erasure
 * does the same to get the erased versions out of the files. In the journal, journal_size_ ends
 * the whole records and written_end_ the zeros written after them. Once failure_ is set, the store
 * refuses changes until reopened.
 */
#include "persistence/durable_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include "persistence/file_io.h"
#include "persistence/store_files.h"
#include "persistence/store_reader.h"

namespace taverin {
namespace {

constexpr mode_t kNewFileMode = 0666;  // Narrowed by the process umask, as for any new file.
// Zeros written ahead of the records, so that most appends leave the file's size alone.
constexpr std::uint64_t kWriteAheadBytes = std::uint64_t{1} << 20;
// A process whose environment names a stage of erasing here is killed when it reaches it: how
// tests interrupt an erasure at a point of their choosing. The stages, in order: "journaled",
// "snapshot-written", "checkpoint-recorded", "snapshot-replaced", "journal-replaced".
constexpr const char* kKillAtEraseStage = "TAVERIN_KILL_AT_ERASE_STAGE";

// Reads errno as it stands, so callers take the text before a close() or another call that may
// overwrite it.
std::string system_error_text() {
  return std::strerror(errno);
}

// SIGKILL cannot be caught, so no destructor runs and no buffer is flushed, and the files stay
// exactly as the stage left them. Without the variable this does nothing.
void reach_erase_stage(std::string_view stage) {
  const char* chosen = std::getenv(kKillAtEraseStage);
  if (chosen && stage == chosen) ::raise(SIGKILL);
}

std::string damaged_copy_of(const std::string& journal) {
  return journal + "-damaged";
}

bool file_exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// Why a path cannot hold a store, before any file is made: it names a directory, or a folder on
// the way is missing. Empty when the path may hold one.
std::string unusable_store_path(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) {
    return S_ISDIR(status.st_mode) ? std::strerror(EISDIR) : "";
  }
  // Only a missing file leads on to the folder check, since a new store has no file yet. Other
  // errors, such as a denied search of a folder, are reported for the path itself.
  if (errno != ENOENT) return system_error_text();
  const std::string folder = directory_of(path);
  if (::stat(folder.c_str(), &status) != 0) return folder + ": " + system_error_text();
  return S_ISDIR(status.st_mode) ? "" : folder + ": " + std::strerror(ENOTDIR);
}

}  // namespace

// The lock is held for as long as the descriptor stays open; a killed process releases it. A
// lock taken on a file that a failed open removed meanwhile is no lock: take it anew.
DurableStore::Lock DurableStore::take_lock(const std::string& path) {
  const std::string lock_path = lock_path_of(path);
  for (;;) {
    Lock lock;
    // O_EXCL tells whether this call made the file. open() needs to know, because it removes the
    // lock file after a failed load only if this attempt created it.
    lock.descriptor =
        ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
    lock.created = lock.descriptor >= 0;
    if (!lock.created && errno == EEXIST) {
      lock.descriptor = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    }
    if (lock.descriptor < 0) {
      throw std::runtime_error("taverin.open: cannot open the lock file " + lock_path + " (" +
                               system_error_text() +
                               "); taverin.open(path, readonly=True) reads a store without "
                               "writing any file");
    }
    if (::flock(lock.descriptor, LOCK_EX | LOCK_NB) != 0) {
      // errno is examined and turned into text before close(), which may change it.
      const bool held = errno == EWOULDBLOCK;
      const std::string reason = system_error_text();
      ::close(lock.descriptor);
      if (held) {
        throw std::runtime_error("taverin.open: " + path + " is already open (its lock " +
                                 lock_path +
                                 " is held by another open store, in this or another process); "
                                 "only one may write at a time; taverin.open(path, "
                                 "readonly=True) reads it beside the writer");
      }
      throw std::runtime_error("taverin.open: cannot lock " + lock_path + " (" + reason + ")");
    }
    // Checks that the locked file is still the one the path names. Suppose A creates the file and
    // locks it, B opens it, and A fails and unlinks it: B then locks a file without a name, while
    // C can create and lock a new one, and both would write. Differing inode or device numbers
    // send B round the loop again.
    struct stat held {};
    struct stat named {};
    if (::fstat(lock.descriptor, &held) == 0 && ::stat(lock_path.c_str(), &named) == 0 &&
        held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
      return lock;
    }
    ::close(lock.descriptor);
  }
}

namespace {

std::string offset_text(std::uint64_t offset) {
  return "offset " + std::to_string(offset);
}

}  // namespace

DurableStore::DurableStore(std::string path, const DurableOptions& options, int lock_descriptor)
    : path_(std::move(path)),
      journal_path_(journal_path_of(path_)),
      options_(options),
      owner_(::getpid()),
      lock_descriptor_(lock_descriptor) {}

DurableStore::~DurableStore() {
  try {
    close();
  } catch (const std::exception&) {
    // Nothing can report a failure here; an explicit close() reports it.
  }
}

TemporalCore DurableStore::open(const std::string& path, const DurableOptions& options) {
  // A path with a NUL inside would be cut at that byte by the c_str() calls, and another file
  // would be opened than the one named.
  if (path.empty() || path.find('\0') != std::string::npos) {
    throw std::runtime_error("taverin.open: invalid path '" + path + "'");
  }
  if (const std::string reason = unusable_store_path(path); !reason.empty()) {
    throw std::runtime_error("taverin.open: cannot open the store " + path + " (" + reason + ")");
  }
  const Lock lock = take_lock(path);
  // Declared outside the try, so that when load() fails the store still holds the lock descriptor
  // while the handler unlinks the lock file. Its destructor closes the descriptor afterwards.
  std::unique_ptr<DurableStore> store(new DurableStore(path, options, lock.descriptor));
  try {
    TemporalCore core;
    store->load(core);
    core.set_change_hook(std::move(store));
    return core;
  } catch (...) {
    // Removed while still held, so no other opener can be holding a lock on it.
    if (lock.created) ::unlink(lock_path_of(path).c_str());
    throw;
  }
}

void DurableStore::load(TemporalCore& core) {
  // A killed writer's temporary file may hold versions since erased.
  remove_abandoned_temporaries(path_);
  remove_abandoned_temporaries(journal_path_);
  // Stays at its default when there is no snapshot. A journal created in that state carries the
  // same default identity in its header.
  SnapshotIdentity snapshot;
  if (holds_snapshot(path_)) {
    try {
      const SnapshotFile file(path_);
      file.add_to(core);
      snapshot = file.identity();
    } catch (const std::exception& error) {
      throw std::runtime_error("taverin.open: cannot read the snapshot " + path_ + " (" +
                               reason_of(error) + "); nothing was changed");
    }
  }
  try {
    recover(core, snapshot);
  } catch (const FileError& error) {
    throw std::runtime_error("taverin.open: cannot open the journal " + journal_path_ + " (" +
                             reason_of(error) + "); nothing was changed");
  }
  // Set during replay when the journal holds an erasure, which means that the process stopped
  // before a new journal replaced this one. The purge is finished here, before the core is handed
  // out.
  if (!purge_pending_) return;
  try {
    purge(core.read());
  } catch (const std::exception& error) {
    throw std::runtime_error("taverin.open: the journal " + journal_path_ +
                             " holds an erasure whose purge did not finish, and finishing it "
                             "failed (" +
                             std::string(error.what()) + ")");
  }
}

void DurableStore::recover(TemporalCore& core, const SnapshotIdentity& snapshot) {
  // A missing journal is no error: a new one is started that continues the snapshot just loaded
  // and records the core's high water mark.
  if (!file_exists(journal_path_)) {
    create_journal({snapshot, core.read().high_water_mark()});
    return;
  }
  const std::string bytes = read_whole_file(journal_path_);
  // Replayed as it is read: a journal refused below leaves only this unfinished core changed.
  const JournalReplay replay =
      replay_journal(bytes, journal_path_, core, snapshot,
                     [this](std::string_view body) { purge_pending_ |= is_erasure(body); });
  const JournalScan& scan = replay.scan;
  if (!replay.first) {
    throw std::runtime_error("taverin.open: the journal " + journal_path_ +
                             " continues another snapshot than " + path_ +
                             " (the snapshot was replaced, restored or removed); nothing was "
                             "changed");
  }
  // Only damage needs the caller's consent. An ending that is neither clean nor damaged is cut off
  // below without asking.
  if (scan.ending == JournalEnding::kDamaged && !options_.keep_valid_prefix) {
    throw std::runtime_error(
        "taverin.open: the journal " + journal_path_ + " is damaged at " +
        offset_text(scan.valid_end) + " (" + scan.problem +
        "); nothing was changed. Opening with keep_valid_prefix=True keeps the " +
        std::to_string(scan.valid_end) + " bytes before it and saves the damaged journal as " +
        journal_path_ + "-damaged");
  }
  // The file may be longer than its records because of the zeros written ahead. Counting them as
  // written lets later appends fill them without growing the file.
  written_end_ = bytes.size();
  if (scan.ending != JournalEnding::kClean) drop_bad_end(bytes, scan);
  journal_descriptor_ = ::open(journal_path_.c_str(), O_RDWR | O_CLOEXEC);
  if (journal_descriptor_ < 0) {
    throw std::runtime_error("taverin.open: cannot open " + journal_path_ + " (" +
                             system_error_text() + ")");
  }
  // The next record goes right after the last whole one, over any zeros that follow it.
  journal_size_ = scan.valid_end;
}

// Cuts the journal back to its last whole record. For a damaged journal the full copy is committed
// first, so a process killed between the two steps still leaves all the bytes in the original, and
// a failed copy leaves the journal uncut.
void DurableStore::drop_bad_end(const std::string& bytes, const JournalScan& scan) {
  if (scan.ending == JournalEnding::kDamaged) {
    AtomicFileWriter copy(damaged_copy_of(journal_path_));
    copy.write(bytes.data(), bytes.size());
    copy.commit();
  }
  // The cut is synced before the store accepts a change, so new records are not appended to a
  // length that a crash could undo.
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
  // No zeros are left beyond the records, so the next append writes a new stretch of them.
  written_end_ = scan.valid_end;
  // The zeros written ahead after the bad record carried nothing.
  dropped_bytes_ = bytes.find_last_not_of('\0') + 1 - scan.valid_end;
  dropped_reason_ = scan.problem + " at " + offset_text(scan.valid_end);
}

// Puts a journal holding only a header in place and makes it the one appended to. Used both for a
// store without a journal and after a snapshot has taken over the old records.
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
  // The old descriptor still refers to the replaced file, where further records would be lost. It
  // is given up only once the new file is open.
  if (journal_descriptor_ >= 0) ::close(journal_descriptor_);
  journal_descriptor_ = descriptor;
  // Both ends meet after the header: there are no records yet and no zeros ahead.
  journal_size_ = written_end_ = bytes.size();
  unsynced_ = false;
}

// Called before anything is written. The process is checked first because a fork has its own copy
// of journal_size_ but shares the file: parent and child would both write their next record at the
// same offset.
void DurableStore::refuse_if_unusable() const {
  if (!in_opening_process()) {
    throw std::runtime_error("TemporalCore: the durable store " + path_ +
                             " was opened by process " + std::to_string(owner_) + "; process " +
                             std::to_string(::getpid()) +
                             " (a fork of it) may read its copy but not change the store; the "
                             "change was not made. Open the store anew in this process once the "
                             "other has closed it");
  }
  if (closed_) {
    throw std::runtime_error("TemporalCore: the durable store " + path_ +
                             " is closed; changes are refused");
  }
  if (!failure_.empty()) {
    throw std::runtime_error("TemporalCore: the durable store " + path_ + " failed (" + failure_ +
                             ") and refuses further changes; reopen it");
  }
}

void DurableStore::append(const ReadHandle& store, const std::string& record, bool is_change) {
  refuse_if_unusable();
  // The checkpoint comes before the record because the hook runs before the core applies the
  // change. The snapshot therefore lacks the change, and its record must land in the new journal;
  // written first, it would be left behind in the old one. A limit of 0 turns automatic
  // checkpoints off, and one record may carry the journal past the limit before the next append
  // acts on it.
  if (options_.auto_checkpoint_bytes > 0 && journal_size_ >= options_.auto_checkpoint_bytes) {
    checkpoint(store);
  }
  write_record(record);
  // Clock readings pass false for is_change and so are not synced by themselves.
  if (is_change && options_.sync == SyncPolicy::kFull) sync_journal();
}

// Writes one record at journal_size_, which moves only after the whole write succeeded. A failure
// is undone by cutting the file there, and the store stays usable; only when the cut fails too is
// failure_ set.
void DurableStore::write_record(const std::string& record) {
  // With journal_size_ and written_end_ both 100, a 300-byte record does not fit, so 1 MiB of
  // zeros moves written_end_ to 1048676. The record then fills 100 to 400, and later records need
  // no growth until they would pass 1048676.
  const bool written =
      (journal_size_ + record.size() <= written_end_ || write_zeros_ahead(record.size())) &&
      write_all_at(journal_descriptor_, record.data(), record.size(), journal_size_);
  if (!written) {
    const std::string reason = system_error_text();
    // A partial record left in place would read as damage once more records follow it.
    if (::ftruncate(journal_descriptor_, static_cast<off_t>(journal_size_)) != 0) {
      failure_ = "a journal write failed and could not be undone: " + reason;
    }
    // The cut took the zeros ahead with it, so both ends meet again.
    written_end_ = journal_size_;
    throw std::runtime_error("TemporalCore: cannot write the journal " + journal_path_ + " (" +
                             reason + "); the change was not made");
  }
  journal_size_ += record.size();
  unsynced_ = true;
}

// Adds at least as many zeros as the record has bytes, so one call is enough: a 3 MiB record gets
// 3 MiB, a small one 1 MiB. On failure written_end_ stays put, and write_record cuts off whatever
// was written.
bool DurableStore::write_zeros_ahead(std::size_t record_size) {
  const std::string zeros(std::max<std::uint64_t>(kWriteAheadBytes, record_size), '\0');
  if (!write_all_at(journal_descriptor_, zeros.data(), zeros.size(), written_end_)) return false;
  written_end_ += zeros.size();
  return true;
}

void DurableStore::sync_journal() {
  // fdatasync leaves out metadata that reading the data back does not need. Records that overwrite
  // zeros leave the file's size alone, which keeps this cheap.
  if (::fdatasync(journal_descriptor_) != 0) {
    // A failed sync is final for this store. The system may already have discarded the unwritten
    // pages, so a second sync could succeed without the records being on disk. The call below
    // throws with this text.
    failure_ = "syncing the journal failed: " + system_error_text();
    refuse_if_unusable();
  }
  unsynced_ = false;
}

// Moves the store into a new snapshot and then starts a new journal. The order lets a process be
// killed at any stage and the files still open: until the snapshot is replaced, the old pair
// stands; after that, the old journal already holds a record naming the new snapshot.
void DurableStore::write_files(const ReadHandle& store, bool erasing) {
  refuse_if_unusable();
  const auto reached = [erasing](std::string_view stage) {
    if (erasing) reach_erase_stage(stage);
  };
  SnapshotIdentity snapshot;
  try {
    snapshot = write_snapshot(store, path_, kChecksummedSnapshotFormatVersion,
                              [&](const SnapshotIdentity& written) {
                                reached("snapshot-written");
                                // Recorded before the new snapshot takes the old one's place.
                                // Without this record, a kill between the two replacements would
                                // leave a journal that continues another snapshot, which recover()
                                // refuses.
                                write_record(journal_checkpoint_record(written));
                                // The sync keeps a crash of the machine from preserving the new
                                // snapshot but not the record that names it. An erasure syncs
                                // under every policy; an ordinary checkpoint skips it under kOff.
                                if (erasing || options_.sync != SyncPolicy::kOff) sync_journal();
                                reached("checkpoint-recorded");
                              });
  } catch (const FileError& error) {
    // The shorter text is for purge(), whose callers put their own account of the erasure around
    // it.
    if (erasing) throw std::runtime_error("cannot write the snapshot (" + reason_of(error) + ")");
    throw std::runtime_error("TemporalCore: checkpointing the durable store " + path_ +
                             ": cannot write the snapshot (" + reason_of(error) +
                             "); the store and its files are as they were");
  }
  // The records are now in the snapshot. Whether or not the new journal gets in place, the
  // files on disk open as this store; but appending to a journal that may have been replaced
  // would lose changes.
  reached("snapshot-replaced");
  try {
    create_journal({snapshot, store.high_water_mark()});
  } catch (const std::exception& error) {
    // Set so that later changes are refused: the open descriptor may now belong to a journal that
    // is no longer at the path.
    failure_ = std::string("starting a new journal failed: ") + error.what();
    throw;
  }
  reached("journal-replaced");
}

// A purge that failed earlier is tried again here, since rewriting the files alone would leave the
// damaged copy in place.
void DurableStore::checkpoint(const ReadHandle& store) {
  if (purge_pending_) {
    purge(store);
  } else {
    write_files(store, false);
  }
}

// Rewrites the snapshot and the journal without the erased versions and removes the saved damaged
// journal, which may still hold them. If a step throws, purge_pending_ stays true, and the next
// checkpoint starts over.
void DurableStore::purge(const ReadHandle& store) {
  purge_pending_ = true;  // Until every file is rewritten.
  write_files(store, true);
  const std::string damaged = damaged_copy_of(journal_path_);
  // A missing copy is the usual case and counts as removed.
  if (::unlink(damaged.c_str()) != 0 && errno != ENOENT) {
    throw std::runtime_error("cannot remove " + damaged + " (" + system_error_text() + ")");
  }
  purge_pending_ = false;
}

// Syncs under every policy, kOff included, because the caller asked for it.
void DurableStore::flush() {
  refuse_if_unusable();
  if (unsynced_) sync_journal();
}

// Syncs what the policy calls for, then gives up the journal and the lock. closed_ is set first,
// so after a throw neither a second call nor the destructor tries again.
void DurableStore::close() {
  if (closed_) return;
  closed_ = true;
  if (!in_opening_process()) {
    // The descriptors are this process's copies: closing them leaves the opener's lock held.
    if (journal_descriptor_ >= 0) ::close(journal_descriptor_);
    ::close(lock_descriptor_);
    journal_descriptor_ = lock_descriptor_ = -1;
    return;
  }
  // The tests run from left to right, and the first true one skips the sync: nothing unsynced, a
  // policy of kOff, or an earlier failure that was already reported.
  const bool synced = !unsynced_ || options_.sync == SyncPolicy::kOff || !failure_.empty() ||
                      ::fdatasync(journal_descriptor_) == 0;
  // Taken before the closes, which may change errno. The descriptors are closed even after a
  // failed sync, so the lock is released before the throw below.
  const std::string reason = system_error_text();
  if (journal_descriptor_ >= 0) ::close(journal_descriptor_);
  ::close(lock_descriptor_);
  journal_descriptor_ = lock_descriptor_ = -1;
  if (!synced) {
    throw std::runtime_error("TemporalCore: closing the durable store " + path_ +
                             ": syncing the journal failed (" + reason + ")");
  }
}

// Events and their vectors share one record, so a write cut short cannot keep the events and lose
// their vectors.
void DurableStore::events_added(const ReadHandle& store, std::span<const EventView> events,
                                const VectorBatch& vectors) {
  append(store, journal_events_record(events, vectors), true);
}

void DurableStore::vectors_attached(const ReadHandle& store,
                                    std::span<const record_index> records,
                                    const VectorBatch& rows) {
  append(store, journal_vectors_record(records, rows), true);
}

void DurableStore::branch_promoted(const ReadHandle& store, std::string_view branch,
                                   time_point first_time) {
  append(store, journal_promote_record(branch, first_time), true);
}

void DurableStore::branch_refuted(const ReadHandle& store, std::string_view branch) {
  append(store, journal_branch_record(JournalRecordKind::kRefute, branch), true);
}

void DurableStore::branch_pruned(const ReadHandle& store, std::string_view branch) {
  append(store, journal_branch_record(JournalRecordKind::kPrune, branch), true);
}

// First half of an erasure: the journal gets the ids by name, looked up while the store still
// holds them. erasure_applied does the second half once the core has dropped the versions.
void DurableStore::ids_erased(const ReadHandle& store, std::span<const id_number> ids) {
  std::vector<std::string_view> names;
  names.reserve(ids.size());
  for (const id_number id : ids) names.push_back(store.id_name(id));
  append(store, journal_erase_record(names), true);
  // An erasure is synced under every policy; under kFull append has done so already. It is thus on
  // disk before any file is rewritten, and a reopened store can finish the purge.
  if (options_.sync != SyncPolicy::kFull) sync_journal();
  reach_erase_stage("journaled");
}

// Must run after the core has dropped the versions, since purge() writes the new snapshot from
// what the store holds now. A failure here cannot take the erasure back, which is why the error
// says what was done and what remains.
void DurableStore::erasure_applied(const ReadHandle& store) {
  try {
    purge(store);
  } catch (const std::exception& error) {
    throw std::runtime_error(
        "TemporalCore.erase: the versions are erased from the store, but purging them from the "
        "files of " +
        path_ + " failed (" + error.what() +
        "); the journal holds the erasure, so reopening the store (or its next checkpoint) "
        "purges them");
  }
}

// A clock reading changes no record: written at once, so a killed process keeps it, and synced
// with the next change that may depend on it.
// A fork's copy reads the clock for itself: nothing to write down.
void DurableStore::clock_moved(const ReadHandle& store, time_point high_water_mark) {
  // Returns before append, which would throw in a fork and so make reading the clock there fail.
  if (!in_opening_process()) return;
  append(store, journal_clock_record(high_water_mark), false);
}

// Writes a snapshot of the store to another path and leaves the journal alone. Inside the first
// if, the name store means the durable store that owns the target, not the one being backed up.
void write_backup(const ReadHandle& store, const std::string& target) {
  if (const std::optional<OwningStore> store = store_owning(target)) {
    throw std::runtime_error("TemporalCore.backup: " + target + " is a file of the durable store " +
                             store->path +
                             "; replacing it would break that store. Back up to "
                             "another path");
  }
  try {
    write_snapshot(store, target, kChecksummedSnapshotFormatVersion);
  } catch (const FileError& error) {
    throw std::runtime_error("TemporalCore.backup: cannot write " + target + " (" +
                             reason_of(error) + "); nothing was written");
  }
}

// Null when the core has no change hook or one of another type, as dynamic_cast passes a null
// pointer through.
DurableStore* durable_store_of(const TemporalCore& core) {
  return dynamic_cast<DurableStore*>(core.change_hook());
}

// Names must match exactly, in lower case. By policy, appended records are synced after each
// change (full), at checkpoints, erasures, flush and close (normal), or only at erasures and flush
// (off).
SyncPolicy sync_policy_named(const std::string& name) {
  if (name == "full") return SyncPolicy::kFull;
  if (name == "normal") return SyncPolicy::kNormal;
  if (name == "off") return SyncPolicy::kOff;
  throw std::invalid_argument("taverin.open: sync must be 'full', 'normal' or 'off', not '" + name +
                              "'");
}

const char* sync_policy_name(SyncPolicy policy) {
  switch (policy) {
    case SyncPolicy::kFull:
      return "full";
    case SyncPolicy::kNormal:
      return "normal";
    case SyncPolicy::kOff:
      return "off";
  }
  // Reached only by a value outside the enumerators; it gives such a value an empty name.
  return "";
}

StoreKind store_kind(const TemporalCore& core) {
  if (durable_store_of(core)) return StoreKind::kDurable;
  if (store_reader_of(core)) return StoreKind::kReadOnly;
  return StoreKind::kInMemory;
}

// Read-only stores are looked for first, as they have no DurableStore either and would otherwise
// be reported as held only in memory. The core owns the store returned, so the reference must not
// outlive it.
DurableStore& writable_store_for(const TemporalCore& core, const char* method) {
  if (const StoreReader* reader = store_reader_of(core)) {
    throw std::runtime_error(std::string("TemporalCore.") + method + ": the store " +
                             reader->path() + " is open read-only");
  }
  DurableStore* store = durable_store_of(core);
  if (!store) {
    throw std::runtime_error(std::string("TemporalCore.") + method +
                             ": this store is held only in memory; open a durable one with "
                             "taverin.open(path)");
  }
  return *store;
}

// Null for a store held in memory. The pointer leads into the durable store or reader itself and
// is valid only while that lives.
const std::string* store_path_of(const TemporalCore& core) {
  if (const DurableStore* store = durable_store_of(core)) return &store->path();
  if (const StoreReader* reader = store_reader_of(core)) return &reader->path();
  return nullptr;
}

// A store held in memory has neither object and so is never reported closed.
bool store_closed(const TemporalCore& core) {
  const DurableStore* store = durable_store_of(core);
  const StoreReader* reader = store_reader_of(core);
  return (store && store->closed()) || (reader && reader->closed());
}


}  // namespace taverin
