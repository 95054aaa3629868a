#pragma once
// The append-only bitemporal event store and its transaction clock. Thread-safe: each public
// operation takes the store's lock, shared for reads and exclusive for changes; a change that
// waits for the lock goes before reads that ask after it (WriterFirstMutex). Reads beyond the
// operations below go through a ReadHandle (read()), which holds the shared lock while it lives;
// the store's records and derived structures are reachable no other way.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/causal_adjacency.h"
#include "core/change_hook.h"
#include "core/data_sets.h"
#include "core/event_view.h"
#include "core/interval_index.h"
#include "core/name_table.h"
#include "core/read_handle.h"
#include "core/store_attachment.h"
#include "core/stored_event.h"
#include "core/temporal_event.h"
#include "core/vector_rows.h"
#include "core/version_lists.h"
#include "core/writer_first_mutex.h"

namespace taverin {

class TemporalCore {
 public:
  TemporalCore();
  // A deep copy, taken under the source's shared lock.
  TemporalCore(const TemporalCore& other);
  TemporalCore(TemporalCore&& other) noexcept;
  TemporalCore& operator=(const TemporalCore& other) = delete;
  // Takes over other's contents under both stores' exclusive locks.
  TemporalCore& operator=(TemporalCore&& other) noexcept;
  ~TemporalCore() = default;

  // Stores the event as a further version; nothing is validated and recorded_at is kept as given.
  void add_event(const TemporalEvent& event);
  // As add_event, with the event's vector (kept normalised to unit length; none when empty).
  // Throws std::invalid_argument, changing nothing, for a vector of another dimension than the
  // store's (the first vector fixes it), one holding NaN or infinity, or a zero vector.
  void add_event(const TemporalEvent& event, std::span<const float> vector);
  // As add_event, except that an event on "main" is silently ignored.
  void add_projection(const TemporalEvent& event);
  // Adds a version stamped by the transaction clock and returns it: recorded_at is a fresh
  // now(), valid_from defaults to it and valid_to to valid_from. A vector is taken as add_event
  // takes one. Throws std::invalid_argument for a refused vector or a valid_to before
  // valid_from; a refused record changes nothing, the clock included.
  TemporalEvent record(std::string id, std::optional<time_point> valid_from,
                       std::optional<time_point> valid_to, std::string type,
                       std::map<std::string, std::string> data,
                       std::vector<std::string> causal_links, std::string branch_id,
                       double confidence, std::span<const float> vector = {});
  // Stores every event as add_event would, in the given order, under one exclusive section.
  void add_events(std::span<const TemporalEvent> events);
  // As add_events, event i with row i of vectors (none when vectors is empty); every row is
  // checked as add_event checks a vector before any event is added.
  void add_events(std::span<const TemporalEvent> events, const VectorBatch& vectors);
  // As add_events, reading borrowed text: no TemporalEvent is built, and a change hook is told
  // of the views themselves.
  void add_event_views(std::span<const EventView> events);
  // As add_events with vectors, reading borrowed text.
  void add_event_views(std::span<const EventView> events, const VectorBatch& vectors);
  // Gives records without a vector the rows of unit length given (row i to records[i]), kept bit
  // for bit: how a snapshot's vectors come back. Refuses, changing nothing, what add_event would
  // refuse and a record that is unknown or already has a vector.
  void attach_vectors(std::span<const record_index> records, const VectorBatch& rows);
  // As add_event_views over every batch next_batch hands out until it returns an empty one (each
  // batch needs to stay valid only until the next call). expected_count, when known, sizes the
  // store once.
  void add_event_views(const std::function<std::span<const EventView>()>& next_batch,
                       std::size_t expected_count = 0);
  // To call once a caller has filed added events in batches: when they are a large part of the
  // store, gives back the room its lists reserved beyond their contents and the free heap
  // memory their growth left behind. Costs O(store), so only after large batches.
  void trim_after_batch(std::size_t added);

  // The latest visible version of id (greatest recorded_at not after as_of; among equal
  // recorded_at the one added first). Nothing for an unknown id or branch.
  std::optional<TemporalEvent> get(std::string_view id, std::optional<time_point> as_of = {},
                                   const std::optional<std::string>& branch = {}) const;
  // What ReadHandle::query_range answers under filter: visible versions overlapping the window,
  // closed at both ends, ascending valid_from, equal starts in order of addition.
  std::vector<TemporalEvent> query_range(const TimeWindow& window,
                                         const ReadFilter& filter = {}) const;
  // Every version of id in transaction order (ascending recorded_at, ties in order of addition),
  // refuted branches included; with a branch, only that branch's versions. Empty for an unknown
  // id or branch.
  std::vector<TemporalEvent> history(std::string_view id,
                                     const std::optional<std::string>& branch = {}) const;
  // Every record of every branch, refuted ones included, in order of addition.
  std::vector<TemporalEvent> get_all_events() const;
  // The transaction clock: whole microseconds, strictly increasing, always later than every
  // recorded_at stored, so each reading is a distinct datetime. Throws std::overflow_error once
  // a stored recorded_at leaves no reading up to kLatestClockTime.
  time_point now();
  // Raises the clock's high-water mark to at_least; never lowers it.
  void advance_clock_to(time_point at_least);
  // An independent deep copy.
  TemporalCore clone() const { return TemporalCore(*this); }

  // Recomputes the causal adjacency from every record (it is otherwise kept current on add).
  void build_causal_graph();

  // Branch lifecycle. "main" is silently protected; unknown names change nothing (refuting one
  // enters it).
  void promote_branch(std::string_view branch);
  // Promotion with a given first transaction time: the copies of the branch's records, in record
  // order, are recorded at first_time, first_time + 1 microsecond, and so on. A branch the store
  // does not know has nothing to copy: only the clock moves, to first_time at least.
  void promote_branch_at(std::string_view branch, time_point first_time);
  void refute_branch(std::string_view branch);
  void prune_branch(std::string_view branch);
  bool is_refuted(std::string_view branch) const;
  // Projection records in order of addition: of the given branch (refuted or not), or of every
  // unrefuted projection branch. Empty for an unknown branch or "main".
  std::vector<TemporalEvent> get_projections(const std::optional<std::string>& branch = {}) const;
  // Names of the refuted branches, in the order they were first entered.
  std::vector<std::string> get_refuted_branches() const;

  // A read of the store: holds the shared lock for the handle's life, with filter resolved.
  ReadHandle read(ReadFilter filter = {}) const;
  // The store's exclusive lock, for work that must not interleave with any change (the durable
  // store's checkpoint, flush and close).
  std::unique_lock<WriterFirstMutex> write_lock() const {
    return std::unique_lock<WriterFirstMutex>(mutex_);
  }
  // A read inside an exclusive section the caller holds (held locks this store) and keeps for
  // the handle's life.
  ReadHandle read_under(const std::unique_lock<WriterFirstMutex>& held,
                        ReadFilter filter = {}) const;
  // Applies change to a private copy of the store under its exclusive lock, then takes the
  // copy's contents: another thread's change lands wholly before or after it, and a change that
  // throws leaves the store as it was. The hook, if any, is neither copied nor told.
  void change_as_one(const std::function<void(TemporalCore& staged)>& change);

  // The hook told of every change before it is applied (the journal of a durable store), called
  // inside the change's exclusive section; a throwing hook vetoes the change. Nothing when none
  // is installed. Copies never carry the hook; moves do.
  ChangeHook* change_hook() const { return hook_.get(); }
  void set_change_hook(std::unique_ptr<ChangeHook> hook) { hook_.reset(std::move(hook)); }

 private:
  using WriteLock = std::unique_lock<WriterFirstMutex>;
  // The lookups below take no lock: only a read handle, which holds it, and the structures the
  // store guards call them.
  friend class ReadHandle;

  std::optional<id_number> find_id(std::string_view id) const { return ids_.find(id); }
  std::optional<branch_number> find_branch(std::string_view name) const {
    return branches_.find(name);
  }
  const std::string& id_name(id_number id) const { return ids_.name(id); }
  id_number id_count() const { return ids_.end_number(); }
  std::size_t record_count() const { return records_.size(); }
  const StoredEvent& record(record_index index) const { return records_[index]; }
  std::span<const id_number> links(const StoredEvent& record) const {
    return {link_pool_.data() + record.links_begin, record.link_count};
  }
  std::span<const DataEntry> data(const StoredEvent& record) const {
    return data_sets_.entries(record.data);
  }
  TemporalEvent materialise(record_index index) const;
  std::span<const record_index> versions(id_number id) const { return versions_.list(id); }
  bool is_refuted_number(branch_number branch) const { return refuted_.contains(branch); }
  std::optional<VisibilityFilter> resolve_filter(std::optional<time_point> as_of,
                                                 const std::optional<std::string>& branch) const;
  bool is_visible(const StoredEvent& record, const VisibilityFilter& filter) const;
  std::optional<record_index> latest_visible(id_number id, const VisibilityFilter& filter) const;
  std::vector<record_index> records_reaching(time_point start, time_point end,
                                             std::optional<branch_number> branch) const;
  std::vector<record_index> records_starting_within(time_point lowest, time_point highest,
                                                    std::optional<branch_number> branch) const;

  // A handle for the exclusive section this thread is in (a change telling its hook).
  ReadHandle read_held() const { return ReadHandle(*this, {}, {}); }
  void add_event_locked(const TemporalEvent& event, std::span<const float> vector = {});
  // Checks a batch's vectors against the events and the store, as add_events does.
  void check_vectors(const VectorBatch& vectors, std::size_t events,
                     std::string_view operation) const;
  // Copies other; source_lock is other's shared lock, or empty when the caller holds other's
  // exclusive lock.
  TemporalCore(const TemporalCore& other, std::shared_lock<WriterFirstMutex> source_lock);
  // Takes other's contents; the caller holds what locks are needed.
  void take_contents(TemporalCore&& other);
  // Enters an event's id and then its links; their numbers, in that order, until the next call.
  template <typename Links>
  std::span<const id_number> enter_ids(std::string_view id, const Links& links);
  // The record of one event from its parts (id and links already entered, data pooled), not
  // yet stored; data in ascending key order, each key once.
  template <typename Data>
  StoredEvent record_of(const EventView& scalars, const Data& data,
                        std::span<const id_number> id_and_links);
  StoredEvent record_of_view(const EventView& view, std::span<const id_number> id_and_links);
  time_point now_locked();
  // Takes a reading of next_transaction_time() as the clock's new high-water mark.
  time_point stamp_clock(time_point reading);
  // Throws std::overflow_error, changing nothing, for a reading past kLatestClockTime.
  static void check_clock_reaches(time_point reading);
  void promote_branch_locked(branch_number branch, time_point first_time);
  // Appends a prepared record and files it in every derived structure.
  void append_record(const StoredEvent& record);
  // Clock reading without storing it: the system clock, raised to the first whole microsecond
  // past the high-water mark when it does not pass it.
  time_point next_transaction_time() const;
  // Drops the records of one branch and refiles everything that remains.
  void erase_branch_records(branch_number branch);
  // Refiles every record from scratch: version lists, interval indexes, causal adjacency.
  void rebuild_derived();
  void rebuild_indexes();
  // Collects the hits of one branch's index, or of every unrefuted branch's, and sorts them.
  template <typename Collect>
  std::vector<record_index> from_indexes(std::optional<branch_number> branch,
                                         Collect collect) const;

  std::vector<StoredEvent> records_;
  std::vector<id_number> link_pool_;
  DataSets data_sets_;
  std::vector<DataEntry> data_scratch_;  // One event's data while it is being stored.
  std::vector<id_number> id_scratch_;    // One event's id and links while it is being stored.
  NameTable ids_{1};                     // 0 is never an id number.
  NameTable branches_{0};                // "main" is 0.
  NameTable types_{0};
  NameTable keys_{0};
  NameTable values_{0};
  VersionLists versions_;
  std::set<branch_number> refuted_;
  time_point high_water_mark_ = kEarliestTime;
  // Indexed by branch number: each record sits in its own branch's index only, so a query
  // across branches merges the answers of the unrefuted branches' indexes.
  std::vector<IntervalIndex> branch_indexes_;
  CausalAdjacency adjacency_;
  VectorRows vectors_;
  DerivedVectorIndexSlot derived_vector_index_;
  std::uint64_t layout_generation_ = 0;
  mutable WriterFirstMutex mutex_;
  ChangeHookSlot hook_;
  mutable AttachmentSlot attachment_;
};

// The handle's lookups, here where the store they read is complete, so that each inlines into
// the walks and scans that call it per record.
inline std::optional<id_number> ReadHandle::find_id(std::string_view id) const {
  return core_.find_id(id);
}
inline std::optional<branch_number> ReadHandle::find_branch(std::string_view name) const {
  return core_.find_branch(name);
}
inline const std::string& ReadHandle::id_name(id_number id) const { return core_.id_name(id); }
inline const std::string& ReadHandle::branch_name(branch_number branch) const {
  return core_.branches_.name(branch);
}
inline id_number ReadHandle::id_count() const { return core_.id_count(); }
inline branch_number ReadHandle::branch_count() const { return core_.branches_.end_number(); }
inline std::size_t ReadHandle::record_count() const { return core_.record_count(); }
inline const StoredEvent& ReadHandle::record(record_index index) const { return core_.record(index); }
inline std::span<const id_number> ReadHandle::links(const StoredEvent& record) const {
  return core_.links(record);
}
inline std::span<const DataEntry> ReadHandle::data(const StoredEvent& record) const {
  return core_.data(record);
}
inline const std::string& ReadHandle::type_name(const StoredEvent& record) const {
  return core_.types_.name(record.type);
}
inline const std::string& ReadHandle::data_key(const DataEntry& entry) const {
  return core_.keys_.name(entry.key);
}
inline const std::string& ReadHandle::data_value(const DataEntry& entry) const {
  return core_.values_.name(entry.value);
}
inline TemporalEvent ReadHandle::materialise(record_index index) const {
  return core_.materialise(index);
}
inline std::span<const record_index> ReadHandle::versions(id_number id) const {
  return core_.versions(id);
}
inline bool ReadHandle::is_refuted(branch_number branch) const { return core_.is_refuted_number(branch); }
inline bool ReadHandle::has_refuted_branches() const { return !core_.refuted_.empty(); }
inline const CausalAdjacency& ReadHandle::causal_adjacency() const { return core_.adjacency_; }
inline time_point ReadHandle::high_water_mark() const { return core_.high_water_mark_; }
inline std::uint64_t ReadHandle::layout_generation() const { return core_.layout_generation_; }
inline AttachmentSlot& ReadHandle::attachment() const { return core_.attachment_; }
inline const VectorRows& ReadHandle::vectors() const { return core_.vectors_; }
inline const DerivedVectorIndexSlot& ReadHandle::derived_vector_index() const {
  return core_.derived_vector_index_;
}
inline time_point ReadHandle::peek_clock() const { return core_.next_transaction_time(); }

inline bool ReadHandle::passes_branch_filter(branch_number record_branch,
                                      const VisibilityFilter& filter) const {
  if (filter.branch) return record_branch == *filter.branch;
  return filter.refuted_too || !is_refuted(record_branch);
}
inline bool ReadHandle::is_visible(const StoredEvent& record, const VisibilityFilter& filter) const {
  return core_.is_visible(record, filter);
}
inline std::optional<record_index> ReadHandle::latest_visible(id_number id,
                                                       const VisibilityFilter& filter) const {
  return core_.latest_visible(id, filter);
}
inline std::vector<record_index> ReadHandle::records_starting_within(
    time_point lowest, time_point highest, std::optional<branch_number> branch) const {
  return core_.records_starting_within(lowest, highest, branch);
}
inline std::vector<record_index> ReadHandle::records_reaching(time_point start, time_point end,
                                                       std::optional<branch_number> branch) const {
  return core_.records_reaching(start, end, branch);
}

}  // namespace taverin
