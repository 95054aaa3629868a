#include "core/version_lists.h"

#include <algorithm>
#include <vector>

namespace taverin {

void VersionLists::insert(std::span<const StoredEvent> records, record_index index) {
  const StoredEvent& record = records[index];
  const auto list = lists_.list(record.id);
  // After every version recorded at or after this one: latest first, ties in order of addition.
  auto position = std::partition_point(list.begin(), list.end(), [&](record_index existing) {
    return records[existing].recorded_at >= record.recorded_at;
  });
  lists_.insert(record.id, static_cast<std::size_t>(position - list.begin()), index);
}

void VersionLists::rebuild(std::span<const StoredEvent> records, id_number id_end) {
  std::vector<std::vector<record_index>> lists(id_end);
  for (record_index index = 0; index < records.size(); ++index) {
    lists[records[index].id].push_back(index);
  }
  lists_.reset();
  for (id_number id = 0; id < id_end; ++id) {
    auto& list = lists[id];
    std::stable_sort(list.begin(), list.end(), [&](record_index a, record_index b) {
      return records[a].recorded_at > records[b].recorded_at;
    });
    lists_.assign(id, list);
  }
}

}  // namespace taverin
