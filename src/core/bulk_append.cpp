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

}  // namespace

void TemporalCore::add_event_views(std::span<const EventView> events) {
  if (hook_.get()) {
    std::vector<TemporalEvent> copies;
    copies.reserve(events.size());
    for (const EventView& view : events) copies.push_back(to_event(view));
    add_events(copies);
    return;
  }
  records_.reserve(records_.size() + events.size());
  // Consecutive events mostly share a branch: look its name up only when it changes.
  std::string last_branch = kMainBranch;
  branch_number last_branch_number = kMainBranchNumber;
  for (const EventView& view : events) {
    high_water_mark_ = std::max(high_water_mark_, view.recorded_at);
    StoredEvent record;
    record.id = ids_.enter(view.id);
    record.valid_from = view.valid_from;
    record.valid_to = view.valid_to;
    record.recorded_at = view.recorded_at;
    record.type = view.type;
    assign_data(record, view.data);
    record.links.reserve(view.causal_links.size());
    for (std::string_view link : view.causal_links) record.links.push_back(ids_.enter(link));
    if (view.branch_id != last_branch) {
      last_branch_number = branches_.enter(view.branch_id);
      last_branch = view.branch_id;
    }
    record.branch = last_branch_number;
    record.confidence = view.confidence;
    append_record(std::move(record));
  }
}

}  // namespace taverin
