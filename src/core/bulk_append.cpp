// Adding many events from borrowed text: the fast path of loading a snapshot.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/temporal_core.h"

namespace taverin {
namespace {

TemporalEvent to_event(const EventView& view) {
  TemporalEvent event;
  event.id = view.id;
  event.valid_from = view.valid_from;
  event.valid_to = view.valid_to;
  event.recorded_at = view.recorded_at;
  event.type = view.type;
  for (const auto& [key, value] : view.data) event.data.emplace(key, value);
  event.causal_links.assign(view.causal_links.begin(), view.causal_links.end());
  event.branch_id = view.branch_id;
  event.confidence = view.confidence;
  return event;
}

bool keys_strictly_ascending(std::span<const std::pair<std::string_view, std::string_view>> data) {
  return std::adjacent_find(data.begin(), data.end(), [](const auto& a, const auto& b) {
           return a.first >= b.first;
         }) == data.end();
}

// The sorted pairs the event's map would hold: ascending keys, the first value of a repeated key.
void assign_data(StoredEvent& record,
                 std::span<const std::pair<std::string_view, std::string_view>> data) {
  record.data.reserve(data.size());
  if (keys_strictly_ascending(data)) {
    for (const auto& [key, value] : data) record.data.emplace_back(key, value);
    return;
  }
  std::map<std::string_view, std::string_view> sorted;
  for (const auto& [key, value] : data) sorted.emplace(key, value);
  for (const auto& [key, value] : sorted) record.data.emplace_back(key, value);
}

// The names the events enter, in order (each event's id, then its links), and their hashes.
std::vector<std::string_view> names_entered_by(std::span<const EventView> events) {
  std::vector<std::string_view> names;
  for (const EventView& view : events) {
    names.push_back(view.id);
    names.insert(names.end(), view.causal_links.begin(), view.causal_links.end());
  }
  return names;
}

}  // namespace

void TemporalCore::add_event_views(std::span<const EventView> events) {
  bool handed_out = false;
  add_event_views([&] {
    if (handed_out) return std::span<const EventView>();
    handed_out = true;
    return events;
  });
}

void TemporalCore::add_event_views(const std::function<std::span<const EventView>()>& next_batch,
                                   std::size_t expected_count) {
  if (hook_.get()) {
    for (auto batch = next_batch(); !batch.empty(); batch = next_batch()) {
      std::vector<TemporalEvent> copies;
      copies.reserve(batch.size());
      for (const EventView& view : batch) copies.push_back(to_event(view));
      add_events(copies);
    }
    return;
  }
  const std::size_t first = records_.size();
  records_.reserve(first + expected_count);
  for (auto batch = next_batch(); !batch.empty(); batch = next_batch()) append_unfiled(batch);
  if (first == 0) {
    rebuild_version_lists();
  } else {
    for (std::size_t index = first; index < records_.size(); ++index) {
      insert_version(static_cast<record_index>(index));
    }
  }
  mark_stale();
}

void TemporalCore::append_unfiled(std::span<const EventView> events) {
  const std::vector<std::string_view> names = names_entered_by(events);
  std::vector<std::uint64_t> hashes;
  hashes.reserve(names.size());
  for (std::string_view name : names) hashes.push_back(NameTable::hash_of(name));
  // Names are mostly not in cache. Entering name k, the slot of name k + 2d and the string of
  // name k + d are fetched, so many lookups are on their way at once instead of one after another.
  constexpr std::size_t kAhead = 8;
  std::size_t entered = 0;
  auto enter_next = [&](std::string_view name) {
    if (entered + 2 * kAhead < hashes.size()) {
      ids_.prefetch(names[entered + 2 * kAhead], hashes[entered + 2 * kAhead], false);
    }
    if (entered + kAhead < hashes.size()) {
      ids_.prefetch(names[entered + kAhead], hashes[entered + kAhead], true);
    }
    return ids_.enter(name, hashes[entered++]);
  };
  // Called batch after batch: grow geometrically, never to the exact size of each batch.
  const std::size_t needed = records_.size() + events.size();
  if (needed > records_.capacity()) records_.reserve(std::max(needed, 2 * records_.capacity()));
  // Consecutive events mostly share a branch: look its name up only when it changes.
  std::string last_branch = kMainBranch;
  branch_number last_branch_number = kMainBranchNumber;
  for (const EventView& view : events) {
    high_water_mark_ = std::max(high_water_mark_, view.recorded_at);
    StoredEvent& record = records_.emplace_back();
    record.id = enter_next(view.id);
    record.valid_from = view.valid_from;
    record.valid_to = view.valid_to;
    record.recorded_at = view.recorded_at;
    record.type = view.type;
    assign_data(record, view.data);
    record.links.reserve(view.causal_links.size());
    for (std::string_view link : view.causal_links) record.links.push_back(enter_next(link));
    if (view.branch_id != last_branch) {
      last_branch_number = branches_.enter(view.branch_id);
      last_branch = view.branch_id;
    }
    record.branch = last_branch_number;
    record.confidence = view.confidence;
  }
}

}  // namespace taverin
