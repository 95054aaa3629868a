#include "core/version_lists.h"

#include <algorithm>

namespace taverin {

void VersionLists::insert(std::span<const StoredEvent> records, record_index index) {
  const StoredEvent& record = records[index];
  if (lists_.size() <= record.id) lists_.resize(record.id + 1);
  auto& list = lists_[record.id];
  // After every version recorded at or after this one: latest first, ties in order of addition.
  auto position = std::partition_point(list.begin(), list.end(), [&](record_index existing) {
    return records[existing].recorded_at >= record.recorded_at;
  });
  list.insert(position, index);
}

void VersionLists::rebuild(std::span<const StoredEvent> records, id_number id_end) {
  lists_.assign(id_end, {});
  for (record_index index = 0; index < records.size(); ++index) {
    lists_[records[index].id].push_back(index);
  }
  for (auto& list : lists_) {
    std::stable_sort(list.begin(), list.end(), [&](record_index a, record_index b) {
      return records[a].recorded_at > records[b].recorded_at;
    });
  }
}

}  // namespace taverin
