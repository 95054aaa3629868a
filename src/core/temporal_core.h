#pragma once
// The append-only bitemporal event store and its transaction clock. Thread-safe: each public
// operation takes the store's lock, shared for reads and exclusive for changes; a change that
// waits for the lock goes before reads that ask after it (WriterFirstMutex). Reads beyond the
// operations below go through a ReadHandle (read()), which holds the shared lock while it lives;
// the store's state (StoreState) is reachable no other way.
//
// Mutex rules. Each lock guards what it names and nothing else:
//   store lock (TemporalCore::mutex_, a WriterFirstMutex): the StoreState and the change path's
//     scratch. Shared for every read (a ReadHandle holds it), exclusive for every change; the
//     hook is told of a change inside its exclusive section.
//   attachment slot (AttachmentSlot's std::mutex): which attachments a store has, at most one of
//     each kind. Each attachment guards itself: the text index with its own WriterFirstMutex
//     (text index lock: exclusive to file new records, shared to read them); vector search's
//     (search/vector_search.cpp) with a mutex for its settings, the sketch lock (shared to read
//     the rows' sketch, exclusive to catch it up) and the vector index lock (shared to read the
//     approximate index, exclusive for a build's step or an adoption); the build mutex lets one
//     build at a time run, for its whole run.
//   reader refresh (StoreReader's mutex): one refresh of a read-only store at a time.
// Order: reader refresh, build mutex, store lock, then the slot's lock, then the locks inside an
// attachment (its settings, the text index, the sketch, the vector index). A thread never takes a lock while it holds one later in
// this order; in particular no index lock is held while the store lock is asked for, so a
// reader that brings an index up to date under the shared store lock cannot deadlock a writer.
// What a reader may write under the shared store lock: only what a slot's or an index's own lock
// guards (attaching the text index, filing records into it, catching up the sketch, extending or
// adopting the vector index); the StoreState never.
// Clang's thread-safety analysis checks the store lock's half of these rules (GUARDED_BY below).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/change_hook.h"
#include "core/event_view.h"
#include "core/read_handle.h"
#include "core/store_attachment.h"
#include "core/store_state.h"
#include "core/stored_event.h"
#include "core/temporal_event.h"
#include "core/thread_annotations.h"
#include "core/writer_first_mutex.h"
#include "vectors/vector_rows.h"

namespace taverin {

class TemporalCore {
 public:
  TemporalCore() = default;
  // A deep copy, taken under the source's shared lock.
  TemporalCore(const TemporalCore& other);
  TemporalCore(TemporalCore&& other) noexcept;
  TemporalCore& operator=(const TemporalCore& other) = delete;
  // Takes over other's contents under both stores' exclusive locks.
  TemporalCore& operator=(TemporalCore&& other) noexcept;
  ~TemporalCore() = default;

  // Stores the event as a further version; nothing is validated and recorded_at is kept as given.
  void add_event(const TemporalEvent& event);
  // As add_event, with the event's vector when one is given (kept normalised to unit length).
  // Throws std::invalid_argument, changing nothing, for a vector without a float, of another
  // dimension than the store's (the first vector fixes it), holding NaN or infinity, or zero.
  void add_event(const TemporalEvent& event, std::optional<std::span<const float>> vector);
  // As add_event, except that an event on "main" is silently ignored.
  void add_projection(const TemporalEvent& event);
  // As add_event and add_projection when the store's lock is free at once; false, with nothing
  // done, when another thread holds it. Lets a caller that must not wait while it holds something
  // (the binding, the GIL) try first and wait only when it has let go.
  bool try_add_event(const TemporalEvent& event,
                     std::optional<std::span<const float>> vector = std::nullopt);
  bool try_add_projection(const TemporalEvent& event);
  // Adds a version stamped by the transaction clock and returns it: recorded_at is a fresh
  // now(), valid_from defaults to it and valid_to to valid_from. A vector is taken as add_event
  // takes one. Throws std::invalid_argument for a refused vector or a valid_to before
  // valid_from; a refused record changes nothing, the clock included.
  TemporalEvent record(std::string id, std::optional<time_point> valid_from,
                       std::optional<time_point> valid_to, std::string type,
                       std::map<std::string, std::string> data,
                       std::vector<std::string> causal_links, std::string branch_id,
                       double confidence,
                       std::optional<std::span<const float>> vector = std::nullopt);
  // Records, stamped by the transaction clock, that id no longer holds on branch from now on, and
  // returns the retraction stored: a version without type, data or links, valid_from, valid_to
  // and recorded_at all the stamp. Reads that show current belief then show nothing for id; as
  // of any earlier time they show what was believed then; a later version brings it back. Throws
  // std::out_of_range, recording nothing, when id has no current version to retract there: it
  // was never stored, or its latest version on branch (on a projection branch without one, its
  // latest on main) is a retraction already.
  TemporalEvent retract(std::string_view id, std::string_view branch = kMainBranch);
  // Removes every version of the ids, and of every id starting with prefix when one is given,
  // on every branch, and everything derived from them: the records are renumbered and the name
  // tables keep no name only the removed versions held. Returns how many versions went; ids the
  // store does not hold are passed over. Throws std::invalid_argument, changing nothing, for an
  // empty prefix.
  std::size_t erase(std::span<const std::string> ids,
                    const std::optional<std::string>& prefix = std::nullopt);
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
  // Counts the records one thread stores in one store through the add operations while it
  // lives, whatever other threads add meanwhile: a batch a caller files in several calls. Lives
  // on the thread that made it; counts may nest.
  class BatchCount {
   public:
    explicit BatchCount(const TemporalCore& store);
    ~BatchCount();
    BatchCount(const BatchCount&) = delete;
    BatchCount& operator=(const BatchCount&) = delete;

    std::size_t added() const { return added_; }

   private:
    friend class TemporalCore;
    const TemporalCore& store_;
    BatchCount* outer_;  // The count this thread made before, still living, or none.
    std::size_t added_ = 0;
  };
  // To call once a caller has filed added events in batches: when the batch counted is a large
  // part of the store, gives back the room its lists reserved beyond their contents and the free
  // heap memory their growth left behind; decided and done in one exclusive section. Costs
  // O(store), so only after large batches.
  void trim_after_batch(const BatchCount& batch);
  // The same for a batch of added records counted by the caller.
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
  // Every record of every branch, refuted ones included, in order of addition; with a prefix,
  // those of the ids starting with it.
  std::vector<TemporalEvent> get_all_events(const std::optional<std::string>& prefix = {}) const;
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
  // unrefuted projection branch; with a prefix, of the ids starting with it. Empty for an unknown
  // branch or "main".
  std::vector<TemporalEvent> get_projections(const std::optional<std::string>& branch = {},
                                             const std::optional<std::string>& prefix = {}) const;
  // Names of the refuted branches, in the order they were first entered.
  std::vector<std::string> get_refuted_branches() const;

  // A read of the store: holds the shared lock for the handle's life, with filter resolved.
  ReadHandle read(ReadFilter filter = {}) const;
  // As read when the shared lock is free at once; nothing, without waiting, when a change holds
  // it or waits for it. Lets a caller that must not wait while it holds something (the binding,
  // the GIL) try first and wait only when it has let go.
  std::optional<ReadHandle> try_read(ReadFilter filter = {}) const;
  // The store's exclusive lock, for work that must not interleave with any change (the durable
  // store's checkpoint, flush and close).
  std::unique_lock<WriterFirstMutex> write_lock() const LOCKS_EXCLUDED(mutex_) {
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

  // A change made of several steps, taken in place under one exclusive section: no other
  // thread's change falls between its steps, so a count read in one step still holds in the
  // next. Each step tells the hook as the operation of its name does, so a durable store
  // journals the steps as one run of records. Valid only inside in_one_section,
  // which holds the lock its steps assert.
  class Section {
   public:
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

    std::size_t record_count() const {
      core_.mutex_.assert_held();
      return core_.state_.records.size();
    }
    void add_event_views(const std::function<std::span<const EventView>()>& next_batch,
                         std::size_t expected_count = 0) {
      core_.mutex_.assert_held();
      core_.add_event_views_locked(next_batch, expected_count);
    }
    void attach_vectors(std::span<const record_index> records, const VectorBatch& rows) {
      core_.mutex_.assert_held();
      core_.attach_vectors_locked(records, rows);
    }
    void refute_branch(std::string_view branch) {
      core_.mutex_.assert_held();
      core_.refute_branch_locked(branch);
    }
    // Restores how many erasures the store has seen (a loaded snapshot's count).
    void set_erasure_count(std::uint64_t count) {
      core_.mutex_.assert_held();
      core_.state_.erasure_count = count;
    }

   private:
    friend class TemporalCore;
    explicit Section(TemporalCore& core) : core_(core) {}
    TemporalCore& core_;
  };
  // Runs steps under the store's exclusive lock; a step that throws leaves the steps before it
  // applied.
  void in_one_section(const std::function<void(Section& section)>& steps);

  // The hook told of every change before it is applied (the journal of a durable store), called
  // inside the change's exclusive section; a throwing hook vetoes the change. Nothing when none
  // is installed. Copies never carry the hook; moves do.
  ChangeHook* change_hook() const { return hook_.get(); }
  void set_change_hook(std::unique_ptr<ChangeHook> hook) { hook_.reset(std::move(hook)); }

 private:
  friend class ReadHandle;  // Reads the derived slots.

  // Copies other's state through held, a handle on it, and its slots' settings.
  TemporalCore(const TemporalCore& other, const ReadHandle& held);

  // The change path: each function below runs inside an exclusive section its caller holds.
  void add_event_locked(const TemporalEvent& event, std::span<const float> vector = {})
      EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The changes of the public operations of the same names.
  void add_one_event_locked(const TemporalEvent& event,
                            std::optional<std::span<const float>> vector)
      EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void add_events_locked(std::span<const TemporalEvent> events, const VectorBatch& vectors)
      EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void add_event_views_locked(std::span<const EventView> events, const VectorBatch& vectors)
      EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void add_event_views_locked(const std::function<std::span<const EventView>()>& next_batch,
                              std::size_t expected_count) EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void attach_vectors_locked(std::span<const record_index> records, const VectorBatch& rows)
      EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void refute_branch_locked(std::string_view branch) EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Adds added to the batch counts this thread keeps for this store.
  void count_added(std::size_t added) const;
  // A handle for the exclusive section this thread is in (a change telling its hook).
  ReadHandle read_held() const EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    return ReadHandle(*this, state_, {}, {});
  }
  // Checks a batch's vectors against the events and the store, as add_events does.
  void check_vectors(const VectorBatch& vectors, std::size_t events,
                     std::string_view operation) const EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Enters an event's id and then its links; their numbers, in that order, until the next call.
  template <typename Links>
  std::span<const id_number> enter_ids(std::string_view id, const Links& links)
      EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The record of one event from its parts (id and links already entered, data pooled), not
  // yet stored; data in ascending key order, each key once.
  template <typename Data>
  StoredEvent record_of(const EventView& scalars, const Data& data,
                        std::span<const id_number> id_and_links) EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  StoredEvent record_of_view(const EventView& view, std::span<const id_number> id_and_links)
      EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  time_point now_locked() EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Takes a reading of next_transaction_time() as the clock's new high-water mark.
  time_point stamp_clock(time_point reading) EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Throws std::overflow_error, changing nothing, for a reading past kLatestClockTime.
  static void check_clock_reaches(time_point reading);
  void promote_branch_locked(branch_number branch, time_point first_time)
      EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Appends a prepared record and files it in every derived structure.
  void append_record(const StoredEvent& record) EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Drops the records of one branch and refiles everything that remains.
  void erase_branch_records(branch_number branch) EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Drops the records dropped marks (indexed by record) and renumbers what remains; the vectors
  // follow their records.
  void drop_records(const std::vector<bool>& dropped) EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Rebuilds the id, type, key and value tables and the data maps from the records alone, in the
  // order of their old numbers, so no name survives that no record holds.
  void keep_only_held_names() EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The numbers of the ids erase names that have versions, ascending.
  std::vector<id_number> ids_to_erase(std::span<const std::string> ids,
                                      const std::optional<std::string>& prefix) const
      EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Throws std::out_of_range when retract has nothing to retract.
  void check_retractable(std::string_view id, std::string_view branch) const
      EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Refiles every record from scratch: version lists, interval indexes, causal adjacency.
  void rebuild_derived() EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The interval indexes refiled from the records (on a second thread for a large store).
  static void rebuild_indexes(StoreState& state);

  mutable WriterFirstMutex mutex_;
  StoreState state_ GUARDED_BY(mutex_);
  std::vector<DataEntry> data_scratch_ GUARDED_BY(mutex_);  // One event's data being stored.
  std::vector<id_number> id_scratch_ GUARDED_BY(mutex_);  // One event's id and links being stored.
  // Set before the store is shared between threads (opening a durable store); its own calls
  // run inside the change's exclusive section.
  ChangeHookSlot hook_;
  // Derived data of higher layers, one attachment of each kind behind the slot's own mutex (the
  // mutex rules above).
  mutable AttachmentSlot attachment_;
};

}  // namespace taverin
