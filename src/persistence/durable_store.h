#pragma once
// A store kept on disk: a snapshot file at PATH, the journal of every change since at
// PATH-journal, and a lock file PATH-lock that makes one open store the only writer. Every
// change is in the journal before the operation that makes it returns; opening replays snapshot
// and journal into the same store. Installed as the change hook of the TemporalCore it keeps,
// and serialised by that store's own lock: every hook call runs inside a change's exclusive
// section.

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
enum class SyncPolicy { full, normal, off };

struct DurableOptions {
  SyncPolicy sync = SyncPolicy::full;
  // A change that finds the journal at least this long checkpoints first; 0 never does.
  std::uint64_t auto_checkpoint_bytes = std::uint64_t{64} << 20;
  // Open a journal damaged before its tail with the records before the damage (the damaged
  // journal is kept at PATH-journal-damaged) instead of refusing.
  bool keep_valid_prefix = false;
};

class DurableStore final : public ChangeHook {
 public:
  // Opens or creates the store at path and returns it with this object installed as its hook.
  // Throws when another open store holds the lock, when the snapshot or journal cannot be read,
  // when the journal continues another snapshot, and when the journal is damaged before its
  // tail (unless keep_valid_prefix); nothing on disk changes then. A torn last record is
  // dropped and reported by dropped_bytes().
  static TemporalCore open(const std::string& path, const DurableOptions& options);
  ~DurableStore() override;
  DurableStore(const DurableStore&) = delete;
  DurableStore& operator=(const DurableStore&) = delete;

  // Writes core as a format 2 snapshot atomically, then starts an empty journal. The caller
  // holds core's exclusive lock (write_lock()), as flush and close also need.
  void checkpoint(const TemporalCore& core);
  // Forces every journaled change to disk, whatever the policy.
  void flush();
  // Flushes (unless the policy is off), releases the files and the lock; later changes are
  // refused. Closing twice does nothing.
  void close();

  bool closed() const { return closed_; }
  const std::string& path() const { return path_; }
  SyncPolicy sync() const { return options_.sync; }
  // Journal bytes dropped when opening (a torn tail, or the damaged rest under
  // keep_valid_prefix), and why; 0 and empty when the journal was whole.
  std::uint64_t dropped_bytes() const { return dropped_bytes_; }
  const std::string& dropped_reason() const { return dropped_reason_; }

  void events_added(const TemporalCore& core, std::span<const TemporalEvent> events,
                    const VectorBatch& vectors) override;
  void vectors_attached(const TemporalCore& core, std::span<const record_index> records,
                        const VectorBatch& rows) override;
  void branch_promoted(const TemporalCore& core, std::string_view branch,
                       time_point first_time) override;
  void branch_refuted(const TemporalCore& core, std::string_view branch) override;
  void branch_pruned(const TemporalCore& core, std::string_view branch) override;
  void clock_moved(const TemporalCore& core, time_point high_water_mark) override;

 private:
  DurableStore(std::string path, const DurableOptions& options, int lock_descriptor);

  void recover(TemporalCore& core, const SnapshotIdentity& snapshot);
  void drop_bad_end(const std::string& bytes, const JournalScan& scan);
  void create_journal(const JournalHeader& header);
  void append(const TemporalCore& core, const std::string& record, bool is_change);
  void write_record(const std::string& record);
  // Extends the file with zeros past written_end_, room for at least record_size more bytes.
  bool write_zeros_ahead(std::size_t record_size);
  void sync_journal();
  void refuse_if_unusable() const;

  std::string path_;
  std::string journal_path_;
  DurableOptions options_;
  int lock_descriptor_ = -1;
  int journal_descriptor_ = -1;
  std::uint64_t journal_size_ = 0;  // End of the last record.
  std::uint64_t written_end_ = 0;   // End of the file: the zeros written ahead end here.
  bool unsynced_ = false;
  bool closed_ = false;
  std::string failure_;  // Why the store refuses changes after a failed write; empty when fine.
  std::uint64_t dropped_bytes_ = 0;
  std::string dropped_reason_;
};

// The durable store core belongs to, or nullptr for a store held only in memory.
DurableStore* durable_store_of(const TemporalCore& core);

}  // namespace taverin
