#pragma once
// The files of a durable store at PATH: the snapshot PATH, the journal PATH-journal and the lock
// file PATH-lock, and what can be learned of them without opening the store. A store is open
// for writing exactly while some process holds an exclusive lock on its lock file.

#include <optional>
#include <string>

namespace taverin {

std::string journal_path_of(const std::string& store);
std::string lock_path_of(const std::string& store);

// Whether path holds a snapshot to read: an empty file there is a store not yet checkpointed.
bool holds_snapshot(const std::string& path);

// A durable store that a file belongs to.
struct OwningStore {
  std::string path;   // The store's own path: its snapshot's.
  bool open = false;  // A writer holds the store open now.
};

// The durable store whose snapshot, journal or lock file path is: one open now, or a closed one
// whose snapshot (a journal beside it continues it) or journal (known by its magic) path is.
// Nothing otherwise. Writing a snapshot over such a file breaks that store. Takes no lock and
// creates no file.
std::optional<OwningStore> store_owning(const std::string& path);

// When the journal beside the snapshot at path continues that snapshot and holds changes it
// lacks: a sentence saying so and naming the journal. Empty otherwise, and when anything cannot
// be read.
std::string later_changes_beside(const std::string& path);

}  // namespace taverin
