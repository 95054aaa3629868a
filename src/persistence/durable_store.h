#pragma once
// A store kept on disk: a snapshot file at PATH, the journal of every change since at
// PATH-journal, and a lock file PATH-lock that makes one open store the only writer. Every
// change is in the journal before the operation that makes it returns; opening replays snapshot
// and journal into the same store. Installed as the change hook of the TemporalCore it keeps,
// and serialised by that store's own lock: every hook call runs inside a change's exclusive
// section. Only the process that opened it may change it: a copy inherited by a forked child
// reads, but its changes are refused and its close leaves the parent's files and lock alone.
//
// An erasure is journaled as the erased ids alone and synced, then purged before erase returns:
// the snapshot is rewritten without the erased versions and a new journal file replaces the old
// one, so no file of the store keeps their content. A journal found holding an erasure record
// is a purge a crash interrupted: opening replays it and purges before it returns. Opening
// also removes the temporary files killed writers left beside the snapshot and the journal.

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "core/change_hook.h"
#include "core/temporal_core.h"
#include "persistence/journal.h"
#include "persistence/snapshot.h"

namespace taverin {

// When the journal is forced to disk: after every change (full), at checkpoints, flush and
// close (normal; a crash of the process loses nothing, a crash of the machine may lose the last
// changes but leaves a consistent prefix), or never (off).
enum class SyncPolicy { kFull, kNormal, kOff };

// A journal this long is folded into the snapshot before it grows further, unless told otherwise.
inline constexpr std::uint64_t kDefaultAutoCheckpointBytes = std::uint64_t{64} << 20;

struct DurableOptions {
  SyncPolicy sync = SyncPolicy::kFull;
  // A change that finds the journal at least this long checkpoints first; 0 never does.
  std::uint64_t auto_checkpoint_bytes = kDefaultAutoCheckpointBytes;
  // Open a journal damaged before its tail with the records before the damage (the damaged
  // journal is kept at PATH-journal-damaged) instead of refusing.
  bool keep_valid_prefix = false;
};

class DurableStore final : public ChangeHook {
 public:
  // Opens or creates the store at path and returns it with this object installed as its hook.
  // Throws when another open store holds the lock, when the snapshot or journal cannot be read,
  // when the journal continues another snapshot, and when the journal is damaged before its
  // tail (unless keep_valid_prefix), naming the file and the reason; nothing on disk changes
  // then, and a lock file the failed open made is removed. An empty file at path is an empty
  // store. A torn last record is dropped and reported by dropped_bytes().
  static TemporalCore open(const std::string& path, const DurableOptions& options);
  ~DurableStore() override;
  DurableStore(const DurableStore&) = delete;
  DurableStore& operator=(const DurableStore&) = delete;

  // Writes the store as a format 2 snapshot atomically, then starts an empty journal. The
  // handle is taken under the store's exclusive lock (read_under), as flush and close also need.
  // After an erasure whose purge failed, the checkpoint is that purge.
  void checkpoint(const ReadHandle& store);
  // Forces every journaled change to disk, whatever the policy. Checkpoint and flush refuse,
  // as changes do, in a process other than the one that opened the store.
  void flush();
  // Flushes (unless the policy is off), releases the files and the lock; later changes are
  // refused. Closing twice does nothing. In a process other than the opener it only lets go of
  // its inherited descriptors.
  void close();

  bool closed() const { return closed_; }
  const std::string& path() const { return path_; }
  SyncPolicy sync() const { return options_.sync; }
  // Journal bytes dropped when opening (a torn tail, or the damaged rest under
  // keep_valid_prefix), and why; 0 and empty when the journal was whole.
  std::uint64_t dropped_bytes() const { return dropped_bytes_; }
  const std::string& dropped_reason() const { return dropped_reason_; }

  void events_added(const ReadHandle& store, std::span<const EventView> events,
                    const VectorBatch& vectors) override;
  void vectors_attached(const ReadHandle& store, std::span<const record_index> records,
                        const VectorBatch& rows) override;
  void branch_promoted(const ReadHandle& store, std::string_view branch,
                       time_point first_time) override;
  void branch_refuted(const ReadHandle& store, std::string_view branch) override;
  void branch_pruned(const ReadHandle& store, std::string_view branch) override;
  void clock_moved(const ReadHandle& store, time_point high_water_mark) override;
  // Journals the ids about to be erased and syncs the record, whatever the policy.
  void ids_erased(const ReadHandle& store, std::span<const id_number> ids) override;
  // Purges the erased versions from the files, store being the store without them. Throws when
  // that fails, saying the next checkpoint or opening purges them.
  void erasure_applied(const ReadHandle& store) override;

 private:
  struct Lock {
    int descriptor = -1;
    bool created = false;  // The open made the lock file.
  };

  DurableStore(std::string path, const DurableOptions& options, int lock_descriptor);

  static Lock take_lock(const std::string& path);
  void load(TemporalCore& core);
  void recover(TemporalCore& core, const SnapshotIdentity& snapshot);
  void drop_bad_end(const std::string& bytes, const JournalScan& scan);
  void create_journal(const JournalHeader& header);
  // The checkpoint: store as a snapshot, then a new journal. For a purge (erasing) the journal is
  // synced whatever the policy, and each stage reached is reported to the kill hook tests use.
  void write_files(const ReadHandle& store, bool erasing);
  // Rewrites the files without what store no longer holds, and removes the copy of a damaged
  // journal, whose records no reading can tell apart.
  void purge(const ReadHandle& store);
  void append(const ReadHandle& store, const std::string& record, bool is_change);
  void write_record(const std::string& record);
  // Extends the file with zeros past written_end_, room for at least record_size more bytes.
  bool write_zeros_ahead(std::size_t record_size);
  void sync_journal();
  void refuse_if_unusable() const;
  bool in_opening_process() const { return ::getpid() == owner_; }

  std::string path_;
  std::string journal_path_;
  DurableOptions options_;
  pid_t owner_;  // The process that opened the store: the only one that may change it.
  int lock_descriptor_ = -1;
  int journal_descriptor_ = -1;
  std::uint64_t journal_size_ = 0;  // End of the last record.
  std::uint64_t written_end_ = 0;   // End of the file: the zeros written ahead end here.
  bool unsynced_ = false;
  // Written under the store's exclusive lock, read by closed() without it.
  std::atomic<bool> closed_ = false;
  std::string failure_;  // Why the store refuses changes after a failed write; empty when fine.
  std::uint64_t dropped_bytes_ = 0;
  std::string dropped_reason_;
  bool purge_pending_ = false;  // The journal holds an erasure record.
};

// Writes core as it stands to target as a format 2 snapshot, atomically, leaving the store open
// and writable; store is read for the whole write. Refuses a target that is a file of a durable
// store, open or closed (store_owning), core's own included, naming it.
void write_backup(const ReadHandle& store, const std::string& target);

// The durable store core belongs to, or nullptr for a store held only in memory.
DurableStore* durable_store_of(const TemporalCore& core);

// The policy a sync name ("full", "normal", "off") names, and back. Throws
// std::invalid_argument for another name.
SyncPolicy sync_policy_named(const std::string& name);
const char* sync_policy_name(SyncPolicy policy);

// The store kinds a TemporalCore can be: held only in memory, a durable store open for writing,
// or a read-only one beside its writer.
enum class StoreKind { kInMemory, kDurable, kReadOnly };
StoreKind store_kind(const TemporalCore& core);

// The writable durable store behind core, for TemporalCore.<method>. Throws std::runtime_error
// naming the method and why for a read-only store or one held only in memory.
DurableStore& writable_store_for(const TemporalCore& core, const char* method);
// The snapshot path of a durable store of either kind, as the file system's bytes; nullptr for
// a store held only in memory.
const std::string* store_path_of(const TemporalCore& core);
// Whether a durable store of either kind has been closed; false for one held only in memory.
bool store_closed(const TemporalCore& core);

}  // namespace taverin
