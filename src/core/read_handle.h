#pragma once
// The one way to read a store's records: a handle that holds the store's shared lock for its
// whole life and the query's filter, resolved once against the store it locks. Every lookup of
// record numbers, name tables, version lists, interval indexes and the causal adjacency lives
// here and nowhere else, so a read that does not hold the lock does not compile.
//
// A handle is taken with TemporalCore::read (shared lock) or, inside an exclusive section the
// caller already holds, TemporalCore::read_under; it may be moved but not copied. What it returns
// by reference stays valid for the handle's life. One thread uses one handle; several threads
// may each hold their own. Its lookups are defined here, inline, over the store's StoreState,
// so that each inlines into the walks and scans that call it per record.

#include <algorithm>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/causal_adjacency.h"
#include "core/store_attachment.h"
#include "core/store_state.h"
#include "core/stored_event.h"
#include "core/temporal_event.h"
#include "vectors/vector_rows.h"
#include "core/writer_first_mutex.h"
#include "vectors/vector_rows.h"

namespace taverin {

class TemporalCore;

// What one read may see.
struct ReadFilter {
  std::optional<time_point> as_of;    // Admits records recorded at or before it.
  std::optional<std::string> branch;  // Only that branch, refuted or not; absent: every unrefuted.
  bool latest_only = false;           // Window reads keep only each id's latest visible version.
  std::optional<TimeWindow> window{};  // Valid interval overlaps it, closed at both ends.
  std::optional<std::string> prefix{};  // Only ids that start with it: the read's scope.
};

class ReadHandle {
 public:
  ReadHandle(ReadHandle&&) noexcept = default;
  ReadHandle(const ReadHandle&) = delete;
  ReadHandle& operator=(const ReadHandle&) = delete;
  ReadHandle& operator=(ReadHandle&&) = delete;

  // The filter as given, and as resolved: nothing when its branch name is unknown, in which case
  // every filtered answer below is empty.
  const ReadFilter& filter() const { return filter_; }
  const std::optional<VisibilityFilter>& visibility() const { return visibility_; }
  // The same records seen through another filter, under the lock this handle already holds.
  std::optional<VisibilityFilter> resolve(std::optional<time_point> as_of,
                                          const std::optional<std::string>& branch) const;

  // Answers under the handle's filter; an unknown id or branch gives nothing or an empty list.
  // The latest visible version of id (greatest recorded_at, among equals the one added first).
  std::optional<TemporalEvent> get(std::string_view id) const;
  // Visible versions overlapping the window, closed at both ends, in ascending valid_from, equal
  // starts in order of addition; with latest_only, only each id's latest visible version, and
  // only when that version overlaps the window.
  std::vector<TemporalEvent> query_range(const TimeWindow& window) const;
  // The record indices query_range materialises, in the same order.
  std::vector<record_index> window_records(const TimeWindow& window) const;
  // The same over the filter's window; empty when the filter has none.
  std::vector<record_index> window_records() const;
  // Every version of id in transaction order (ties in order of addition); the branch filter
  // only, refuted branches included.
  std::vector<TemporalEvent> history(std::string_view id) const;
  // Every record of every branch, refuted ones included, in order of addition; the filter's
  // prefix alone applies.
  std::vector<TemporalEvent> all_events() const;
  // The scope of the filter's prefix: the numbers of the ids that start with it, in the byte
  // order of their names, found in O(log n + scope); nothing without a prefix.
  std::optional<std::vector<id_number>> scope() const;
  // The record indices of the scope's versions, every branch, ascending; nothing without a
  // prefix.
  std::optional<std::vector<record_index>> scoped_records() const;
  // The ids the filter shows, in the byte order of their names, from the offset-th on, at most
  // limit: an id one of whose versions shows, or with latest_only whose latest visible version
  // shows (so not a retracted id).
  std::vector<id_number> listed_ids(std::size_t offset, std::optional<std::size_t> limit) const;
  // Projection records in order of addition: of the filter's branch (refuted or not), or of
  // every unrefuted projection branch; only the scope's, with a prefix. Empty for "main".
  std::vector<TemporalEvent> projections() const;
  // Names of the refuted branches, in the order they were first entered.
  std::vector<std::string> refuted_branch_names() const;
  // How much the store holds: records, ids and branches that have one, refuted branches.
  struct Counts {
    std::size_t events = 0, ids = 0, branches = 0, refuted = 0;
  };
  Counts counts() const;
  // The number of records of each branch, by branch number.
  std::vector<std::size_t> versions_per_branch() const;

  // Lookups over the store's numbers; no filter applies.
  std::optional<id_number> find_id(std::string_view id) const { return state_.ids.find(id); }
  std::optional<branch_number> find_branch(std::string_view name) const {
    return state_.branches.find(name);
  }
  // The numbers the store's name tables give a type, a data key and a data value; nothing for a
  // name the store never entered.
  std::optional<name_number> find_type(std::string_view type) const {
    return state_.types.find(type);
  }
  std::optional<name_number> find_key(std::string_view key) const { return state_.keys.find(key); }
  std::optional<name_number> find_value(std::string_view value) const {
    return state_.values.find(value);
  }
  std::string_view id_name(id_number id) const { return state_.ids.name(id); }
  std::string_view branch_name(branch_number branch) const {
    return state_.branches.name(branch);
  }
  id_number id_count() const { return state_.ids.end_number(); }
  branch_number branch_count() const { return state_.branches.end_number(); }
  std::size_t record_count() const { return state_.records.size(); }
  const StoredEvent& record(record_index index) const { return state_.records[index]; }
  std::span<const id_number> links(const StoredEvent& record) const {
    return {state_.link_pool.data() + record.links_begin, record.link_count};
  }
  std::span<const DataEntry> data(const StoredEvent& record) const {
    return state_.data_sets.entries(record.data);
  }
  std::string_view type_name(const StoredEvent& record) const {
    return state_.types.name(record.type);
  }
  std::string_view data_key(const DataEntry& entry) const { return state_.keys.name(entry.key); }
  std::string_view data_value(const DataEntry& entry) const {
    return state_.values.name(entry.value);
  }
  TemporalEvent materialise(record_index index) const;
  // Record indices of id's versions, latest recorded_at first; empty when id has none.
  std::span<const record_index> versions(id_number id) const { return state_.versions.list(id); }
  bool is_refuted(branch_number branch) const { return state_.refuted.contains(branch); }
  bool has_refuted_branches() const { return !state_.refuted.empty(); }
  bool has_retractions() const { return state_.retraction_count > 0; }
  // The causal adjacency, always current.
  const CausalAdjacency& causal_adjacency() const { return state_.adjacency; }
  // The latest transaction time handed out or stored, and what now() would read next.
  time_point high_water_mark() const { return state_.high_water_mark; }
  time_point peek_clock() const { return state_.next_transaction_time(); }
  // Changes whenever records are renumbered (a prune, or other contents moved in); appends leave
  // it alone, so derived data that covers records [0, n) stays valid while it matches.
  std::uint64_t layout_generation() const { return state_.layout_generation; }
  // How many erasures removed versions from the store over its life.
  std::uint64_t erasure_count() const { return state_.erasure_count; }
  // Derived data of other layers (the text index, what vector search derives from the rows),
  // attached lazily; the slot's own mutex guards it, so a reader may attach or bring it up to
  // date.
  AttachmentSlot& attachment() const;
  // The records' vectors, always current.
  const VectorRows& vectors() const { return state_.vectors; }

  // Visibility under a resolved filter: recorded by its transaction time, on its branch (or an
  // unrefuted one).
  bool passes_branch_filter(branch_number record_branch, const VisibilityFilter& filter) const {
    if (filter.branch) return record_branch == *filter.branch;
    return filter.refuted_too || !is_refuted(record_branch);
  }
  bool is_visible(const StoredEvent& record, const VisibilityFilter& filter) const {
    if (filter.as_of && record.recorded_at > *filter.as_of) return false;
    return passes_branch_filter(record.branch, filter);
  }
  // The latest version of id the filter admits; nothing when there is none or it is a
  // retraction.
  std::optional<record_index> latest_visible(id_number id, const VisibilityFilter& filter) const {
    for (record_index index : versions(id)) {
      const StoredEvent& version = record(index);
      if (!is_visible(version, filter)) continue;
      if (version.is_retraction()) return std::nullopt;
      return index;
    }
    return std::nullopt;
  }
  // Whether id's name starts with the filter's prefix (always, without one).
  bool in_scope(id_number id) const {
    return !filter_.prefix || std::binary_search(scope_numbers_.begin(), scope_numbers_.end(), id);
  }
  // Whether the handle's filter shows the record: visible, not a retraction, its id in scope,
  // its valid interval overlapping the filter's window (closed at both ends) when it has one,
  // and with latest_only the latest visible version of its id. window_records keeps these of the
  // records reaching its window.
  bool shows(record_index index) const;
  // Record indices of the filter's branch (or of every unrefuted branch) whose valid_from lies in
  // [lowest, highest], ascending valid_from, equal starts in record order; transaction time
  // unchecked.
  std::vector<record_index> records_starting_within(time_point lowest, time_point highest,
                                                    std::optional<branch_number> branch) const;
  // As records_starting_within, of the records with valid_from <= end and valid_to >= start.
  std::vector<record_index> records_reaching(time_point start, time_point end,
                                             std::optional<branch_number> branch) const;

 private:
  friend class TemporalCore;
  // lock is empty when the caller holds the store's exclusive lock for the handle's life.
  ReadHandle(const TemporalCore& core, const StoreState& state,
             std::shared_lock<WriterFirstMutex> lock, ReadFilter filter);
  // window_records for a read with a prefix: the scope's versions, not the interval indexes.
  std::vector<record_index> scoped_window_records(const TimeWindow& window) const;
  // Whether listed_ids lists id.
  bool lists(id_number id) const;
  // Collects the hits of one branch's index, or of every unrefuted branch's, and sorts them.
  template <typename Collect>
  std::vector<record_index> from_indexes(std::optional<branch_number> branch,
                                         Collect collect) const;

  const TemporalCore& core_;
  const StoreState& state_;
  std::shared_lock<WriterFirstMutex> lock_;
  ReadFilter filter_;
  std::optional<VisibilityFilter> visibility_;
  std::vector<id_number> scope_numbers_;  // The prefix's scope, ascending; empty without one.
};

}  // namespace taverin
