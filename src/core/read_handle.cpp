/*
 * Answers reads of the store under one held lock and one filter resolved at construction. Reads
 * find candidate record indices through the interval indexes, an id's version list, the prefix's
 * scope or a scan of the records, then drop those the filter hides and, where events are wanted,
 * materialise the rest. Window reads and listings share shows() as their test of a record, while
 * history, all_events and projections apply only parts of the filter. Without a resolved
 * visibility, filtered reads return empty results.
 */
#include "core/read_handle.h"

#include <algorithm>

#include "base/interruption.h"
#include "core/id_order.h"
#include "core/temporal_core.h"

namespace taverin {

// Members are initialised in declaration order, so resolve() runs after the lock and the filter
// have been moved into place and looks the branch up in the state they cover.
ReadHandle::ReadHandle(const TemporalCore& core, const StoreState& state,
                       std::shared_lock<WriterFirstMutex> lock, ReadFilter filter)
    : core_(core),
      state_(state),
      lock_(std::move(lock)),
      filter_(std::move(filter)),
      visibility_(resolve(filter_.as_of, filter_.branch)) {
  // The scope found once, so each record's test is a search among the scope's numbers.
  if (filter_.prefix) {
    // scope() yields ids in the byte order of their names, but in_scope() does a binary search by
    // number, so the numbers are sorted here.
    scope_numbers_ = *scope();
    std::sort(scope_numbers_.begin(), scope_numbers_.end());
  }
}

std::optional<VisibilityFilter> ReadHandle::resolve(
    std::optional<time_point> as_of, const std::optional<std::string>& branch) const {
  VisibilityFilter filter{as_of, std::nullopt};
  if (branch) {
    filter.branch = find_branch(*branch);
    // An unknown branch must not leave filter.branch empty, since that would admit every unrefuted
    // branch.
    if (!filter.branch) return std::nullopt;
  }
  return filter;
}

AttachmentSlot& ReadHandle::attachment() const {
  return core_.attachment_;
}

TemporalEvent ReadHandle::materialise(record_index index) const {
  // Polled once per record, so a read that materialises many records polls throughout.
  poll_interruption();
  const StoredEvent& stored = record(index);
  TemporalEvent event;
  event.id = id_name(stored.id);
  event.valid_from = stored.valid_from;
  event.valid_to = stored.valid_to;
  event.recorded_at = stored.recorded_at;
  event.type = type_name(stored);
  for (const DataEntry& entry : data(stored)) {
    event.data.emplace_hint(event.data.end(), data_key(entry), data_value(entry));
  }
  event.causal_links.reserve(stored.link_count);
  for (id_number link : links(stored)) event.causal_links.emplace_back(id_name(link));
  event.branch_id = branch_name(stored.branch);
  event.confidence = stored.confidence;
  event.retracted = stored.is_retraction();
  return event;
}

// Each index appends its hits unsorted, and one sort at the end merges them into (valid_from,
// record index) order. A named branch is read even when refuted; a branch number past the last
// index contributes no hits.
template <typename Collect>
std::vector<record_index> ReadHandle::from_indexes(std::optional<branch_number> branch,
                                                   Collect collect) const {
  const std::vector<IntervalIndex>& indexes = state_.branch_indexes;
  std::vector<IntervalIndex::Hit> hits;
  if (branch) {
    if (*branch < indexes.size()) collect(indexes[*branch], hits);
  } else {
    for (branch_number number = 0; number < indexes.size(); ++number) {
      if (!is_refuted(number)) collect(indexes[number], hits);
    }
  }
  std::vector<record_index> result;
  IntervalIndex::sorted_into(hits, result);
  return result;
}

std::vector<record_index> ReadHandle::records_reaching(time_point start, time_point end,
                                                       std::optional<branch_number> branch) const {
  return from_indexes(branch, [&](const IntervalIndex& index, auto& hits) {
    index.collect_overlapping(start, end, hits);
  });
}

std::vector<record_index> ReadHandle::records_starting_within(
    time_point lowest, time_point highest, std::optional<branch_number> branch) const {
  return from_indexes(branch, [&](const IntervalIndex& index, auto& hits) {
    index.collect_starting_within(lowest, highest, hits);
  });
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
  if (filter_.prefix) return scoped_window_records(window);
  const VisibilityFilter& filter = *visibility_;
  std::vector<record_index> result = records_reaching(window.start, window.end, filter.branch);
  // The indexes know only intervals and branches, so transaction time, retractions and latest_only
  // are tested here. shows() also tests the filter's own window, so a different window passed in
  // gives only records that overlap both.
  std::erase_if(result, [&](record_index index) { return !shows(index); });
  return result;
}

std::vector<record_index> ReadHandle::window_records() const {
  if (!filter_.window) return {};
  return window_records(*filter_.window);
}

std::vector<record_index> ReadHandle::scoped_window_records(const TimeWindow& window) const {
  std::vector<record_index> result = *scoped_records();
  std::erase_if(result, [&](record_index index) {
    const StoredEvent& version = record(index);
    return version.valid_from > window.end || version.valid_to < window.start || !shows(index);
  });
  // scoped_records() is ascending by record index, so a stable sort on valid_from alone gives the
  // same order as the interval indexes: equal starts stay in order of addition.
  std::stable_sort(result.begin(), result.end(), [&](record_index a, record_index b) {
    return record(a).valid_from < record(b).valid_from;
  });
  return result;
}

bool ReadHandle::shows(record_index index) const {
  if (!visibility_) return false;
  const StoredEvent& record = this->record(index);
  if (record.is_retraction() || !is_visible(record, *visibility_) || !in_scope(record.id)) {
    return false;
  }
  if (filter_.window &&
      (record.valid_from > filter_.window->end || record.valid_to < filter_.window->start)) {
    return false;
  }
  // An empty latest_visible() equals no index, so an id whose latest visible version is a
  // retraction shows none of its older versions. With record 3 recorded at 10 and record 7 of the
  // same id at 20, as_of 15 shows 3 and no as_of shows only 7.
  return !filter_.latest_only || latest_visible(record.id, *visibility_) == index;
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
  // The version list runs latest first, with ties in order of addition, so reversing it would turn
  // the ties round; hence the sort with the index as tie-break.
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
  if (const auto scoped = scoped_records()) {
    events.reserve(scoped->size());
    for (record_index index : *scoped) events.push_back(materialise(index));
    return events;
  }
  events.reserve(record_count());
  for (record_index index = 0; index < record_count(); ++index) {
    events.push_back(materialise(index));
  }
  return events;
}

// Called by the constructor before scope_numbers_ is filled, so it must not depend on that member.
std::optional<std::vector<id_number>> ReadHandle::scope() const {
  if (!filter_.prefix) return std::nullopt;
  std::vector<id_number> ids;
  IdOrder::of(*this)->for_each_with_prefix(*this, *filter_.prefix, [&](id_number id) {
    ids.push_back(id);
    return true;
  });
  return ids;
}

std::optional<std::vector<record_index>> ReadHandle::scoped_records() const {
  if (!filter_.prefix) return std::nullopt;
  std::vector<record_index> records;
  for (id_number id : scope_numbers_) {
    const auto id_versions = versions(id);
    records.insert(records.end(), id_versions.begin(), id_versions.end());
  }
  // Versions were gathered id by id, each list latest first, so sorting restores order of
  // addition.
  std::sort(records.begin(), records.end());
  return records;
}

bool ReadHandle::lists(id_number id) const {
  if (!visibility_) return false;
  // Under latest_only one version decides; shows() is still needed for its window.
  if (filter_.latest_only) {
    const std::optional<record_index> latest = latest_visible(id, *visibility_);
    return latest && shows(*latest);
  }
  const auto id_versions = versions(id);
  return std::any_of(id_versions.begin(), id_versions.end(),
                     [&](record_index index) { return shows(index); });
}

std::vector<id_number> ReadHandle::listed_ids(std::size_t offset,
                                              std::optional<std::size_t> limit) const {
  std::vector<id_number> ids;
  // The walk tests the limit only after adding an id, so a limit of zero has to be answered here.
  if (!visibility_ || limit == std::size_t{0}) return ids;
  std::size_t skipped = 0;
  IdOrder::of(*this)->for_each_with_prefix(*this, filter_.prefix.value_or(""), [&](id_number id) {
    poll_interruption();
    if (!lists(id)) return true;
    // Only listed ids count towards the offset. With offset 2 and limit 3, the first two listed
    // ids are skipped, the next three kept, and the third of those ends the walk by returning
    // false.
    if (skipped < offset) {
      ++skipped;
      return true;
    }
    ids.push_back(id);
    return !limit || ids.size() < *limit;
  });
  return ids;
}

std::vector<TemporalEvent> ReadHandle::projections() const {
  std::vector<TemporalEvent> result;
  if (!visibility_ || visibility_->branch == kMainBranchNumber) return result;
  const auto keep = [&](record_index index) {
    const StoredEvent& stored = record(index);
    // Only the branch part of the filter is tested, so as_of, window and latest_only have no
    // effect and retractions are included.
    if (stored.branch != kMainBranchNumber && passes_branch_filter(stored.branch, *visibility_)) {
      result.push_back(materialise(index));
    }
  };
  if (const auto scoped = scoped_records()) {
    for (record_index index : *scoped) keep(index);
    return result;
  }
  for (record_index index = 0; index < record_count(); ++index) keep(index);
  return result;
}

std::vector<std::string> ReadHandle::refuted_branch_names() const {
  std::vector<std::string> names;
  for (branch_number branch : state_.refuted) names.emplace_back(branch_name(branch));
  return names;
}

std::vector<std::size_t> ReadHandle::versions_per_branch() const {
  // Sized by every branch number handed out, so a branch without records reports zero.
  std::vector<std::size_t> versions(branch_count());
  for (record_index index = 0; index < record_count(); ++index) ++versions[record(index).branch];
  return versions;
}

ReadHandle::Counts ReadHandle::counts() const {
  std::vector<bool> id_seen(id_count()), branch_seen(branch_count());
  Counts counts{.events = record_count(), .refuted = state_.refuted.size()};
  for (record_index index = 0; index < record_count(); ++index) {
    const StoredEvent& stored = record(index);
    // Adds one the first time an id appears: records with ids 5, 5, 8 count two. The name tables'
    // sizes would also count names that no record uses.
    counts.ids += !id_seen[stored.id];
    counts.branches += !branch_seen[stored.branch];
    id_seen[stored.id] = branch_seen[stored.branch] = true;
  }
  return counts;
}

}  // namespace taverin
