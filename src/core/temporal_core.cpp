#include "core/temporal_core.h"

#include <algorithm>

namespace taverin {
namespace {

const std::vector<record_index> kNoVersions;

bool admits_as_of(const StoredEvent& record, std::optional<time_point> as_of) {
  return !as_of || record.recorded_at <= *as_of;
}

void sort_by_valid_from(RangeIndex& index) {
  std::stable_sort(index.begin(), index.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

// Keeps the first occurrence of each id, in order.
void remove_repeats(std::vector<id_number>& ids, std::vector<bool>& seen) {
  std::size_t kept = 0;
  for (id_number id : ids) {
    if (seen[id]) continue;
    seen[id] = true;
    ids[kept++] = id;
  }
  ids.resize(kept);
  for (id_number id : ids) seen[id] = false;
}

}  // namespace

TemporalCore::TemporalCore() {
  branches_.enter(kMainBranch);
}

void TemporalCore::add_event(const TemporalEvent& event) {
  if (hook_.get()) hook_.get()->events_added(*this, std::span(&event, 1));
  store_event(event);
}

void TemporalCore::store_event(const TemporalEvent& event) {
  high_water_mark_ = std::max(high_water_mark_, event.recorded_at);
  StoredEvent record;
  record.id = ids_.enter(event.id);
  record.valid_from = event.valid_from;
  record.valid_to = event.valid_to;
  record.recorded_at = event.recorded_at;
  record.type = event.type;
  record.data.assign(event.data.begin(), event.data.end());
  record.branch = branches_.enter(event.branch_id);
  record.links.reserve(event.causal_links.size());
  for (const auto& link : event.causal_links) record.links.push_back(ids_.enter(link));
  record.confidence = event.confidence;
  append_record(std::move(record));
}

void TemporalCore::add_projection(const TemporalEvent& event) {
  if (event.branch_id == kMainBranch) return;
  add_event(event);
}

void TemporalCore::add_events(std::span<const TemporalEvent> events) {
  if (hook_.get()) hook_.get()->events_added(*this, events);
  records_.reserve(records_.size() + events.size());
  for (const TemporalEvent& event : events) store_event(event);
}

void TemporalCore::append_record(StoredEvent record) {
  records_.push_back(std::move(record));
  insert_version(static_cast<record_index>(records_.size() - 1));
  mark_stale();
}

void TemporalCore::insert_version(record_index index) {
  const StoredEvent& record = records_[index];
  if (version_lists_.size() <= record.id) version_lists_.resize(record.id + 1);
  auto& list = version_lists_[record.id];
  // After every version recorded at or after this one: latest first, ties in order of addition.
  auto position = std::partition_point(list.begin(), list.end(), [&](record_index existing) {
    return records_[existing].recorded_at >= record.recorded_at;
  });
  list.insert(position, index);
}

void TemporalCore::mark_stale() {
  graph_stale_ = range_stale_ = branch_range_stale_ = true;
}

time_point TemporalCore::next_transaction_time() const {
  time_point clock = system_clock_now();
  if (clock <= high_water_mark_) clock = high_water_mark_ + ticks{1};
  return clock;
}

time_point TemporalCore::now() {
  const time_point reading = next_transaction_time();
  if (hook_.get()) hook_.get()->clock_moved(*this, reading);
  high_water_mark_ = reading;
  return high_water_mark_;
}

void TemporalCore::advance_clock_to(time_point at_least) {
  if (at_least <= high_water_mark_) return;
  if (hook_.get()) hook_.get()->clock_moved(*this, at_least);
  high_water_mark_ = at_least;
}

std::optional<VisibilityFilter> TemporalCore::resolve_filter(
    std::optional<time_point> as_of, const std::optional<std::string>& branch) const {
  VisibilityFilter filter{as_of, std::nullopt};
  if (branch) {
    filter.branch = find_branch(*branch);
    if (!filter.branch) return std::nullopt;
  }
  return filter;
}

bool TemporalCore::passes_branch_filter(branch_number record_branch,
                                        std::optional<branch_number> filter_branch) const {
  return filter_branch ? record_branch == *filter_branch : !is_refuted_number(record_branch);
}

bool TemporalCore::is_visible(const StoredEvent& record, const VisibilityFilter& filter) const {
  return admits_as_of(record, filter.as_of) && passes_branch_filter(record.branch, filter.branch);
}

const std::vector<record_index>& TemporalCore::versions(id_number id) const {
  return id < version_lists_.size() ? version_lists_[id] : kNoVersions;
}

TemporalEvent TemporalCore::materialise(record_index index) const {
  const StoredEvent& record = records_[index];
  TemporalEvent event;
  event.id = ids_.name(record.id);
  event.valid_from = record.valid_from;
  event.valid_to = record.valid_to;
  event.recorded_at = record.recorded_at;
  event.type = record.type;
  event.data.insert(record.data.begin(), record.data.end());
  event.causal_links.reserve(record.links.size());
  for (id_number link : record.links) event.causal_links.push_back(ids_.name(link));
  event.branch_id = branches_.name(record.branch);
  event.confidence = record.confidence;
  return event;
}

std::optional<record_index> TemporalCore::latest_visible(id_number id,
                                                        const VisibilityFilter& filter) const {
  for (record_index index : versions(id)) {
    if (is_visible(records_[index], filter)) return index;
  }
  return std::nullopt;
}

std::optional<TemporalEvent> TemporalCore::get(std::string_view id, std::optional<time_point> as_of,
                                               const std::optional<std::string>& branch) {
  auto id_no = find_id(id);
  auto filter = resolve_filter(as_of, branch);
  if (!id_no || !filter) return std::nullopt;
  auto latest = latest_visible(*id_no, *filter);
  if (!latest) return std::nullopt;
  return materialise(*latest);
}

std::vector<record_index> TemporalCore::overlapping_records(const TimeWindow& window,
                                                            const VisibilityFilter& filter) {
  std::vector<record_index> result;
  const RangeIndex* index = range_index(filter.branch);
  if (!index) return result;
  // Only records starting no later than the window's end can overlap it.
  auto last = std::upper_bound(index->begin(), index->end(), window.end,
                               [](time_point end, const auto& entry) { return end < entry.first; });
  for (auto it = index->begin(); it != last; ++it) {
    const StoredEvent& record = records_[it->second];
    if (record.valid_to >= window.start && is_visible(record, filter)) result.push_back(it->second);
  }
  return result;
}

std::vector<TemporalEvent> TemporalCore::query_range(const TimeWindow& window,
                                                     std::optional<time_point> as_of,
                                                     const std::optional<std::string>& branch) {
  std::vector<TemporalEvent> result;
  auto filter = resolve_filter(as_of, branch);
  if (!filter) return result;
  for (record_index index : overlapping_records(window, *filter)) {
    result.push_back(materialise(index));
  }
  return result;
}

std::vector<TemporalEvent> TemporalCore::query_range_latest(
    const TimeWindow& window, std::optional<time_point> as_of,
    const std::optional<std::string>& branch) {
  std::vector<TemporalEvent> result;
  auto filter = resolve_filter(as_of, branch);
  if (!filter) return result;
  for (record_index index : overlapping_records(window, *filter)) {
    if (latest_visible(records_[index].id, *filter) == index) result.push_back(materialise(index));
  }
  return result;
}

std::vector<TemporalEvent> TemporalCore::history(std::string_view id,
                                                 const std::optional<std::string>& branch) const {
  std::vector<TemporalEvent> result;
  auto id_no = find_id(id);
  auto filter = resolve_filter(std::nullopt, branch);
  if (!id_no || !filter) return result;
  std::vector<record_index> indices;
  for (record_index index : versions(*id_no)) {
    if (!filter->branch || records_[index].branch == *filter->branch) indices.push_back(index);
  }
  std::stable_sort(indices.begin(), indices.end(), [&](record_index a, record_index b) {
    const auto &ra = records_[a], &rb = records_[b];
    return ra.recorded_at != rb.recorded_at ? ra.recorded_at < rb.recorded_at : a < b;
  });
  result.reserve(indices.size());
  for (record_index index : indices) result.push_back(materialise(index));
  return result;
}

std::vector<TemporalEvent> TemporalCore::get_all_events() const {
  std::vector<TemporalEvent> events;
  events.reserve(records_.size());
  for (record_index index = 0; index < records_.size(); ++index) {
    events.push_back(materialise(index));
  }
  return events;
}

const RangeIndex* TemporalCore::range_index(std::optional<branch_number> branch) {
  if (!branch) {
    if (range_stale_) rebuild_range_index();
    return &range_index_;
  }
  if (branch_range_stale_) rebuild_branch_range_index();
  if (*branch >= branch_range_index_.size() || branch_range_index_[*branch].empty()) {
    return nullptr;
  }
  return &branch_range_index_[*branch];
}

void TemporalCore::rebuild_range_index() {
  range_index_.clear();
  range_index_.reserve(records_.size());
  for (record_index index = 0; index < records_.size(); ++index) {
    range_index_.emplace_back(records_[index].valid_from, index);
  }
  sort_by_valid_from(range_index_);
  range_stale_ = false;
}

void TemporalCore::rebuild_branch_range_index() {
  branch_range_index_.assign(branches_.end_number(), {});
  for (record_index index = 0; index < records_.size(); ++index) {
    const StoredEvent& record = records_[index];
    branch_range_index_[record.branch].emplace_back(record.valid_from, index);
  }
  for (auto& index : branch_range_index_) sort_by_valid_from(index);
  branch_range_stale_ = false;
}

const CausalAdjacency& TemporalCore::causal_adjacency() {
  if (graph_stale_) rebuild_causal_adjacency();
  return adjacency_;
}

void TemporalCore::rebuild_causal_adjacency() {
  const std::size_t id_end = ids_.end_number();
  adjacency_.causes.assign(id_end, {});
  adjacency_.effects.assign(id_end, {});
  for (const StoredEvent& record : records_) {
    for (id_number link : record.links) {
      if (versions(link).empty()) continue;  // Never stored: not an edge yet.
      adjacency_.causes[record.id].push_back(link);
      adjacency_.effects[link].push_back(record.id);
    }
  }
  std::vector<bool> seen(id_end, false);
  for (auto& list : adjacency_.causes) remove_repeats(list, seen);
  for (auto& list : adjacency_.effects) remove_repeats(list, seen);
  graph_stale_ = false;
}

}  // namespace taverin
