#pragma once
// For each id number, the record indices of its versions, latest first.
//
// Invariant: list(id) holds every record of id once, ordered by recorded_at descending; records
// with equal recorded_at stay in order of addition. Not thread-safe: the owning store guards it.

#include <span>
#include <vector>

#include "core/stored_event.h"

namespace taverin {

class VersionLists {
 public:
  // Files a record appended to records (its index is records.size() - 1 or any later-added one).
  void insert(std::span<const StoredEvent> records, record_index index);
  // Refiles every record from scratch.
  void rebuild(std::span<const StoredEvent> records, id_number id_end);
  const std::vector<record_index>& list(id_number id) const {
    static const std::vector<record_index> kNone;
    return id < lists_.size() ? lists_[id] : kNone;
  }
  bool has_version(id_number id) const { return id < lists_.size() && !lists_[id].empty(); }

 private:
  std::vector<std::vector<record_index>> lists_;  // Indexed by id number.
};

}  // namespace taverin
