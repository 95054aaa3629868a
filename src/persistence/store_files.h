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

enum class StoreState {
  kOpen,  // A writer holds the store open now.
  kAny,   // The store is open, or its journal exists.
};

// The store whose snapshot, journal or lock file path is, when that store is in the given
// state; nothing otherwise. Takes no lock and creates no file.
std::optional<std::string> store_owning(const std::string& path, StoreState state);

// When the journal beside the snapshot at path continues that snapshot and holds changes it
// lacks: a sentence saying so and naming the journal. Empty otherwise, and when anything cannot
// be read.
std::string later_changes_beside(const std::string& path);

}  // namespace taverin
