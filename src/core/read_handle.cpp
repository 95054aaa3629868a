#include "core/read_handle.h"

#include <algorithm>

#include "core/temporal_core.h"

namespace taverin {

ReadHandle::ReadHandle(const TemporalCore& core, std::shared_lock<WriterFirstMutex> lock,
                       ReadFilter filter)
    : core_(core),
      lock_(std::move(lock)),
      filter_(std::move(filter)),
      visibility_(core.resolve_filter(filter_.as_of, filter_.branch)) {}

std::optional<VisibilityFilter> ReadHandle::resolve(
    std::optional<time_point> as_of, const std::optional<std::string>& branch) const {
  return core_.resolve_filter(as_of, branch);
}

std::optional<TemporalEvent> ReadHandle::get(std::string_view id) const {
  auto id_no = find_id(id);
  if (!id_no || !visibility_) return std::nullopt;
  auto latest = latest_visible(*id_no, *visibility_);
  if (!latest) return std::nullopt;
  return materialise(*latest);
}

std::vector<record_index> ReadHandle::window_records(const TimeWindow& window) const {
  if (!visibility_) return {};
  const VisibilityFilter& filter = *visibility_;
  std::vector<record_index> result = records_reaching(window.start, window.end, filter.branch);
  std::erase_if(result, [&](record_index index) { return !shows(index); });
  return result;
}

bool ReadHandle::shows(record_index index) const {
  if (!visibility_) return false;
  const StoredEvent& record = core_.record(index);
  if (!is_visible(record, *visibility_)) return false;
  if (filter_.window &&
      (record.valid_from > filter_.window->end || record.valid_to < filter_.window->start)) {
    return false;
  }
  return !filter_.latest_only || latest_visible(record.id, *visibility_) == index;
}

std::optional<name_number> ReadHandle::find_type(std::string_view type) const {
  return core_.types_.find(type);
}
std::optional<name_number> ReadHandle::find_key(std::string_view key) const {
  return core_.keys_.find(key);
}
std::optional<name_number> ReadHandle::find_value(std::string_view value) const {
  return core_.values_.find(value);
}

std::vector<TemporalEvent> ReadHandle::query_range(const TimeWindow& window) const {
  const auto indices = window_records(window);
  std::vector<TemporalEvent> result;
  result.reserve(indices.size());
  for (record_index index : indices) result.push_back(materialise(index));
  return result;
}

std::vector<TemporalEvent> ReadHandle::history(std::string_view id) const {
  std::vector<TemporalEvent> result;
  auto id_no = find_id(id);
  if (!id_no || !visibility_) return result;
  const std::optional<branch_number> branch = visibility_->branch;
  std::vector<record_index> indices;
  for (record_index index : versions(*id_no)) {
    if (!branch || record(index).branch == *branch) indices.push_back(index);
  }
  std::stable_sort(indices.begin(), indices.end(), [&](record_index a, record_index b) {
    const auto &ra = record(a), &rb = record(b);
    return ra.recorded_at != rb.recorded_at ? ra.recorded_at < rb.recorded_at : a < b;
  });
  result.reserve(indices.size());
  for (record_index index : indices) result.push_back(materialise(index));
  return result;
}

std::vector<TemporalEvent> ReadHandle::all_events() const {
  std::vector<TemporalEvent> events;
  events.reserve(record_count());
  for (record_index index = 0; index < record_count(); ++index) {
    events.push_back(materialise(index));
  }
  return events;
}

std::vector<TemporalEvent> ReadHandle::projections() const {
  std::vector<TemporalEvent> result;
  if (!visibility_ || visibility_->branch == kMainBranchNumber) return result;
  for (record_index index = 0; index < record_count(); ++index) {
    const StoredEvent& stored = record(index);
    if (stored.branch != kMainBranchNumber && passes_branch_filter(stored.branch, *visibility_)) {
      result.push_back(materialise(index));
    }
  }
  return result;
}

std::vector<std::string> ReadHandle::refuted_branch_names() const {
  std::vector<std::string> names;
  for (branch_number branch : core_.refuted_) names.push_back(branch_name(branch));
  return names;
}

std::vector<std::size_t> ReadHandle::versions_per_branch() const {
  std::vector<std::size_t> versions(branch_count());
  for (record_index index = 0; index < record_count(); ++index) ++versions[record(index).branch];
  return versions;
}

ReadHandle::Counts ReadHandle::counts() const {
  std::vector<bool> id_seen(id_count()), branch_seen(branch_count());
  Counts counts{.events = record_count(), .refuted = core_.refuted_.size()};
  for (record_index index = 0; index < record_count(); ++index) {
    const StoredEvent& stored = record(index);
    counts.ids += !id_seen[stored.id];
    counts.branches += !branch_seen[stored.branch];
    id_seen[stored.id] = branch_seen[stored.branch] = true;
  }
  return counts;
}

}  // namespace taverin
