#pragma once
// A durable store opened read-only: the snapshot at PATH and every whole, checked record of
// PATH-journal as of opening, caught up by refresh(). Writes nothing and takes no lock, so any
// number of readers work beside the one writer, in any process, and on a read-only disk.
// Installed as the read-only mode of the core it fills: every change but its own replay is
// refused. Invariant: the core holds exactly the snapshot the open journal continues plus that
// journal's records before consumed.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/change_hook.h"
#include "core/temporal_core.h"
#include "persistence/file_io.h"
#include "persistence/journal.h"
#include "persistence/snapshot.h"

namespace taverin {

// Where a reader stopped in a store's journal: the file, the offset just past the last record
// read, and the CRC32C of the journal's header and of the bytes just before the offset. A later
// reader, in any process, can read only what follows while the journal is still that file; the
// checksums tell a journal made anew at the same path, even on a reused inode.
struct JournalMark {
  FileIdentity file;
  std::uint64_t offset = 0;
  std::uint32_t header_crc = 0;
  std::uint32_t tail_crc = 0;
  bool operator==(const JournalMark&) const = default;
};

class StoreReader final : public ReadOnlyMode {
 public:
  // Reads the store at path. A writer's checkpoint racing the open is read again. Throws when
  // there is no store at path, when a file cannot be read (naming it and why), and when the
  // journal is damaged before its tail (unless keep_valid_prefix: then its records before the
  // damage are read).
  static TemporalCore open(const std::string& path, bool keep_valid_prefix);

  // Applies the records the writer added since, reading only those while the journal is the
  // same file or one continuing what was read; reads the store anew otherwise.
  void refresh(TemporalCore& core);
  // Lets go of the files; refresh then refuses. Closing twice does nothing.
  void close();
  bool closed() const { return closed_; }
  // Where the core's content ends in the journal; nothing when no journal was read.
  std::optional<JournalMark> mark();
  const std::string& path() const { return path_; }

 private:
  // Where reading the files stopped.
  struct Position {
    std::unique_ptr<FileReader> journal;  // The journal read; none when there was none.
    std::uint64_t consumed = 0;           // Just past its last record applied.
    // The snapshot the core equals, when known: the one a checkpoint record applied last names,
    // or the snapshot read when no journal was there.
    std::optional<SnapshotIdentity> equals;
  };

  StoreReader(std::string path, bool keep_valid_prefix);

  // Fills an empty core from the files, retrying while a checkpoint races the reading.
  Position read_store(TemporalCore& core) const;
  // One attempt; nothing and the reason when the files read did not fit together.
  std::optional<Position> read_once(TemporalCore& core, std::string& problem) const;
  // Applies the records of position's journal after consumed.
  void catch_up(TemporalCore& core, Position& position) const;
  // What replaying does with each record it applies: position then equals the snapshot a
  // checkpoint record names, and no known snapshot after any other.
  static std::function<void(std::string_view)> noting_checkpoints(Position& position);
  // Switches to a journal that continues the snapshot the core equals; false when there is
  // none such.
  bool continue_with_new_journal(TemporalCore& core);
  void refuse_change() const override;

  std::string path_;
  std::string journal_path_;
  bool keep_valid_prefix_;
  Position position_;
  std::atomic<bool> closed_ = false;  // Read without refreshing_, written under it.
  std::mutex refreshing_;             // One refresh at a time.
  // The thread replaying records into the core: the only changes let through.
  mutable std::atomic<std::thread::id> replaying_{};
};

// The reader core belongs to, or nullptr when it is no read-only durable store.
StoreReader* store_reader_of(const TemporalCore& core);

// A journal mark as text a caller keeps between runs: "device:inode:offset:header_crc:tail_crc",
// and back. mark_of_text throws std::invalid_argument for text that is no such mark.
std::string mark_text(const JournalMark& mark);
JournalMark mark_of_text(const std::string& text);

// The changes the journal of the store at path holds after mark, reading nothing before it, and
// mark moved past them. Nothing when the journal is no longer the file marked (a checkpoint
// replaced it) or is damaged after the mark: the store is then to be read whole.
std::optional<JournalChanges> read_journal_after(const std::string& path, JournalMark& mark);

}  // namespace taverin
