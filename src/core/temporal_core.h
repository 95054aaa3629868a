#pragma once
// The append-only bitemporal event store, its transaction clock and the lookups every query
// shares. Thread-safe: each public operation takes the store's lock, shared for reads and
// exclusive for changes. The lookups marked below take no lock; a caller using them holds
// read_lock() for as long as it uses what they return.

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
#include "core/store_attachment.h"
#include "core/stored_event.h"
#include "core/temporal_event.h"
#include "core/vector_rows.h"
#include "core/version_lists.h"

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
  // takes one; a refused vector changes nothing, the clock included.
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
  // As add_events, reading borrowed text: no TemporalEvent is built unless a change hook needs
  // one to write down.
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
  // Every visible version whose valid interval overlaps the window, closed at both ends, in
  // ascending valid_from, equal starts in order of addition. Empty for an unknown branch.
  std::vector<TemporalEvent> query_range(const TimeWindow& window,
                                         std::optional<time_point> as_of = {},
                                         const std::optional<std::string>& branch = {}) const;
  // As query_range, keeping only the latest visible version of each id (as get would return it)
  // and only when that version overlaps the window: a correction that moved an event out of the
  // window removes it.
  std::vector<TemporalEvent> query_range_latest(
      const TimeWindow& window, std::optional<time_point> as_of = {},
      const std::optional<std::string>& branch = {}) const;
  // Every version of id in transaction order (ascending recorded_at, ties in order of addition),
  // refuted branches included; with a branch, only that branch's versions. Empty for an unknown
  // id or branch.
  std::vector<TemporalEvent> history(std::string_view id,
                                     const std::optional<std::string>& branch = {}) const;
  // Every record of every branch, refuted ones included, in order of addition.
  std::vector<TemporalEvent> get_all_events() const;
  // The transaction clock: strictly increasing, always later than every recorded_at stored.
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
  // order, are recorded at first_time, first_time + 1 microsecond, and so on.
  void promote_branch_at(branch_number branch, time_point first_time);
  void refute_branch(std::string_view branch);
  void prune_branch(std::string_view branch);
  bool is_refuted(std::string_view branch) const;
  // Projection records in order of addition: of the given branch (refuted or not), or of every
  // unrefuted projection branch. Empty for an unknown branch or "main".
  std::vector<TemporalEvent> get_projections(const std::optional<std::string>& branch = {}) const;
  // Names of the refuted branches, in the order they were first entered.
  std::vector<std::string> get_refuted_branches() const;

  // The store's shared lock, for a caller about to use the lookups below.
  std::shared_lock<std::shared_mutex> read_lock() const {
    return std::shared_lock<std::shared_mutex>(mutex_);
  }
  // The store's exclusive lock, for work that must not interleave with any change (the durable
  // store's checkpoint, flush and close).
  std::unique_lock<std::shared_mutex> write_lock() const {
    return std::unique_lock<std::shared_mutex>(mutex_);
  }

  // The hook told of every change before it is applied (the journal of a durable store), called
  // inside the change's exclusive section; a throwing hook vetoes the change. Nothing when none
  // is installed. Copies never carry the hook; moves do.
  ChangeHook* change_hook() const { return hook_.get(); }
  void set_change_hook(std::unique_ptr<ChangeHook> hook) { hook_.reset(std::move(hook)); }

  // Lookups shared by the queries of the store and of the reasoning subsystem. They take no
  // lock: hold read_lock() while using them and what they return.
  std::optional<id_number> find_id(std::string_view id) const { return ids_.find(id); }
  std::optional<branch_number> find_branch(std::string_view name) const {
    return branches_.find(name);
  }
  const std::string& id_name(id_number id) const { return ids_.name(id); }
  const std::string& branch_name(branch_number branch) const { return branches_.name(branch); }
  id_number id_count() const { return ids_.end_number(); }
  branch_number branch_count() const { return branches_.end_number(); }
  std::size_t record_count() const { return records_.size(); }
  const StoredEvent& record(record_index index) const { return records_[index]; }
  std::span<const id_number> links(const StoredEvent& record) const {
    return {link_pool_.data() + record.links_begin, record.link_count};
  }
  std::span<const DataEntry> data(const StoredEvent& record) const {
    return data_sets_.entries(record.data);
  }
  const std::string& type_name(const StoredEvent& record) const { return types_.name(record.type); }
  const std::string& data_key(const DataEntry& entry) const { return keys_.name(entry.key); }
  const std::string& data_value(const DataEntry& entry) const { return values_.name(entry.value); }
  TemporalEvent materialise(record_index index) const;
  // Record indices of id's versions, latest recorded_at first; empty when id has none.
  std::span<const record_index> versions(id_number id) const { return versions_.list(id); }
  bool is_refuted_number(branch_number branch) const { return refuted_.contains(branch); }
  bool has_refuted_branches() const { return !refuted_.empty(); }
  // What now() would read, without moving the clock.
  time_point peek_clock() const { return next_transaction_time(); }
  // The causal adjacency, always current.
  const CausalAdjacency& causal_adjacency() const { return adjacency_; }
  // The records' vectors, always current.
  const VectorRows& vectors() const { return vectors_; }
  // Where a higher layer keeps what it derives from the vectors; usable under read_lock().
  const DerivedVectorIndexSlot& derived_vector_index() const { return derived_vector_index_; }

  // Resolves the optional filters of a query; nothing when the branch name is unknown, in which
  // case the query matches nothing.
  std::optional<VisibilityFilter> resolve_filter(std::optional<time_point> as_of,
                                                 const std::optional<std::string>& branch) const;
  bool passes_branch_filter(branch_number record_branch,
                            std::optional<branch_number> filter_branch) const;
  bool is_visible(const StoredEvent& record, const VisibilityFilter& filter) const;
  // The record indices query_range materialises, in the same order.
  std::vector<record_index> overlapping_records(const TimeWindow& window,
                                                const VisibilityFilter& filter) const;
  // Record indices, of every unrefuted branch's records (no branch) or of one branch's, whose
  // valid_from lies in [lowest, highest], ascending valid_from, equal starts in record order.
  // Transaction time unchecked.
  std::vector<record_index> records_starting_within(time_point lowest, time_point highest,
                                                    std::optional<branch_number> branch) const;
  // Record indices, of every unrefuted branch's records (no branch) or of one branch's, with
  // valid_from <= end and valid_to >= start, in the same order. Transaction time unchecked.
  std::vector<record_index> records_reaching(time_point start, time_point end,
                                             std::optional<branch_number> branch) const;
  // The latest version of id visible under filter, or nothing.
  std::optional<record_index> latest_visible(id_number id, const VisibilityFilter& filter) const;
  // The latest transaction time handed out or stored; now() always returns a later one.
  time_point high_water_mark() const { return high_water_mark_; }
  // Changes whenever records are renumbered (a prune, or other contents moved in); appends
  // leave it alone, so derived data that covers records [0, n) stays valid while it matches.
  std::uint64_t layout_generation() const { return layout_generation_; }
  // Derived data of another layer, attached lazily; its own mutex guards it, so a reader holding
  // only read_lock() may attach.
  AttachmentSlot& attachment() const { return attachment_; }

 private:
  using WriteLock = std::unique_lock<std::shared_mutex>;

  TemporalCore(const TemporalCore& other, std::shared_lock<std::shared_mutex> other_lock);
  void add_event_locked(const TemporalEvent& event, std::span<const float> vector = {});
  // Checks a batch's vectors against the events and the store, as add_events does.
  void check_vectors(const VectorBatch& vectors, std::size_t events,
                     std::string_view operation) const;
  // query_range, or query_range_latest when latest_only.
  std::vector<TemporalEvent> window_read(const TimeWindow& window, std::optional<time_point> as_of,
                                         const std::optional<std::string>& branch,
                                         bool latest_only) const;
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
  void promote_branch_locked(branch_number branch, time_point first_time);
  // Appends a prepared record and files it in every derived structure.
  void append_record(const StoredEvent& record);
  // Clock reading without storing it: the system clock, raised past the high-water mark.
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
  mutable std::shared_mutex mutex_;
  ChangeHookSlot hook_;
  mutable AttachmentSlot attachment_;
};

}  // namespace taverin
