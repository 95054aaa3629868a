#pragma once
// For each id number, the record indices of its versions, latest first.
//
// Invariant: list(id) holds every record of id once, ordered by recorded_at descending; records
// with equal recorded_at stay in order of addition. Not thread-safe: the owning store guards it.

#include <span>

#include "core/list_pool.h"
#include "core/stored_event.h"

namespace taverin {

class VersionLists {
 public:
  // Files a record appended to records (its index is records.size() - 1 or any later-added one).
  void insert(std::span<const StoredEvent> records, record_index index);
  // Refiles every record from scratch.
  void rebuild(std::span<const StoredEvent> records, id_number id_end);
  std::span<const record_index> list(id_number id) const { return lists_.list(id); }
  bool has_version(id_number id) const { return lists_.size(id) > 0; }
  // Gives back the room the lists hold beyond their entries.
  void pack() { lists_.pack(); }

 private:
  ListPool lists_;  // Keyed by id number.
};

}  // namespace taverin
