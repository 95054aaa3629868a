#include "core/version_lists.h"

#include <algorithm>
#include <vector>

#include "base/interruption.h"

namespace taverin {
namespace {

// Sorts one id's records, given in record order, by recorded_at descending; ties keep record
// order. Most ids have a handful of versions, sorted in place by insertion.
void latest_first(std::span<const StoredEvent> records, std::span<record_index> group) {
  constexpr std::size_t kInsertionLimit = 32;
  const auto later = [&](record_index a, record_index b) {
    return records[a].recorded_at > records[b].recorded_at;
  };
  if (group.size() > kInsertionLimit) {
    std::stable_sort(group.begin(), group.end(), later);
    return;
  }
  for (std::size_t i = 1; i < group.size(); ++i) {
    const record_index moving = group[i];
    std::size_t at = i;
    for (; at > 0 && later(moving, group[at - 1]); --at) group[at] = group[at - 1];
    group[at] = moving;
  }
}

}  // namespace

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
  std::vector<ListPool::KeyedValue> by_id(records.size());
  // Whether each record was recorded strictly after the one before, as a store fed in time
  // order is: then every list, in record order, is oldest first with no ties, and reversing it
  // sorts it without reading its records again.
  bool recorded_in_order = true;
  for (record_index index = 0; index < records.size(); ++index) {
    poll_interruption();
    by_id[index] = {records[index].id, index};
    if (index > 0 && records[index].recorded_at <= records[index - 1].recorded_at) {
      recorded_in_order = false;
    }
  }
  lists_.assign_grouped(by_id, id_end);
  lists_.edit_each([&](std::span<record_index> list) {
    if (recorded_in_order) {
      std::reverse(list.begin(), list.end());
    } else {
      latest_first(records, list);
    }
    return list.size();
  });
}

}  // namespace taverin
