/*
 * Carries out the store's changes and opens its reads, over one StoreState guarded by mutex_.
 * Changes run under the exclusive lock, while reads go through a ReadHandle. An add checks its
 * input, tells the hook if one is set, and only then enters names, appends the record and updates
 * the version lists, interval indexes and adjacency. A stream of batches without a hook appends
 * its records first and rebuilds those structures once. Clock readings start from the high-water
 * mark, which stamps and appended records raise.
 */
#include "core/temporal_core.h"

#include <algorithm>
#include <future>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>

#include "base/growth.h"
#include "base/interruption.h"

namespace taverin {
namespace {

bool keys_strictly_ascending(std::span<const std::pair<std::string_view, std::string_view>> data) {
  // Looks for a neighbouring pair that is equal or out of order, so a repeated key fails as well
  // as a descending one; no entry or a single one passes.
  return std::adjacent_find(data.begin(), data.end(), [](const auto& a, const auto& b) {
           return a.first >= b.first;
         }) == data.end();
}

// Throws std::invalid_argument, before anything is added, for a retraction that holds a type,
// data or links, or that comes with a vector.
template <typename Event>
void check_retractions(std::span<const Event> events, bool with_vectors,
                       std::string_view operation) {
  for (const Event& event : events) {
    if (!event.retracted) continue;
    if (!event.type.empty() || !event.data.empty() || !event.causal_links.empty() || with_vectors) {
      throw std::invalid_argument("TemporalCore." + std::string(operation) +
                                  ": a retraction holds no type, data, causal links or vector; "
                                  "nothing was added");
    }
  }
}

// The innermost batch count living on this thread, of any store.
thread_local TemporalCore::BatchCount* innermost_count = nullptr;

}  // namespace

// Pushes this count on a list linking the thread's living counts. Counts must end in the reverse
// order of their start, on the thread that made them, since the destructor puts back the outer one
// remembered here.
TemporalCore::BatchCount::BatchCount(const TemporalCore& store)
    : store_(store), outer_(innermost_count) {
  innermost_count = this;
}

TemporalCore::BatchCount::~BatchCount() {
  innermost_count = outer_;
}

void TemporalCore::count_added(std::size_t added) const {
  // Walks outwards through this thread's counts, so an add inside nested batches of the same store
  // counts in each of them; counts of other stores are passed over.
  for (BatchCount* count = innermost_count; count; count = count->outer_) {
    if (&count->store_ == this) count->added_ += added;
  }
}

// The temporary handle keeps other's shared lock until the delegated constructor has copied
// everything.
TemporalCore::TemporalCore(const TemporalCore& other) : TemporalCore(other, other.read()) {}

// Copies under a lock the caller already holds, which held stands for. The attachment slot's copy
// makes fresh attachments, and hook_ is not among what is copied.
TemporalCore::TemporalCore(const TemporalCore& other, const ReadHandle& held)
    : state_(held.state_),
      attachment_(other.attachment_) {}

TemporalCore::TemporalCore(TemporalCore&& other) noexcept {
  *this = std::move(other);
  // The assignment above leaves hooks where they are, so construction has to move the hook
  // separately.
  hook_.take(other.hook_);
}

TemporalCore& TemporalCore::operator=(TemporalCore&& other) noexcept {
  if (this == &other) return *this;
  std::scoped_lock both(mutex_, other.mutex_);
  mutex_.assert_held();
  other.mutex_.assert_held();
  state_ = std::move(other.state_);
  // The attachment describes the records it moves with; what other keeps is renumbered.
  other.state_.layout_generation = state_.layout_generation + 1;
  attachment_.take(other.attachment_);
  return *this;
}

// Works on a copy and moves it in at the end: if change throws, the copy is dropped and this
// store's contents stay as they were. Readers wait throughout, and each call costs a copy of the
// whole state.
void TemporalCore::change_as_one(const std::function<void(TemporalCore& staged)>& change) {
  ExclusiveLock lock(mutex_);
  // Uses read_held because read would wait for the lock this thread already holds.
  TemporalCore staged(*this, read_held());
  change(staged);
  ExclusiveLock staged_lock(staged.mutex_);  // Nothing else can know staged: never waits.
  // The layout generation comes with the state: the copy's, moved on only by a change that
  // renumbered records.
  state_ = std::move(staged.state_);
  // What the change gave the copy's attachments (a loaded snapshot's vector index) describes the
  // records taken with it.
  attachment_.take_staged(staged.attachment_);
}

// Runs steps on the store itself under a single hold of the lock, without the staged copy of
// change_as_one, so other threads see nothing between two steps.
void TemporalCore::in_one_section(const std::function<void(Section& section)>& steps) {
  ExclusiveLock lock(mutex_);
  Section section(*this);
  steps(section);
}

// The lock moves into the handle, so changes wait for as long as the handle lives.
ReadHandle TemporalCore::read(ReadFilter filter) const {
  std::shared_lock<WriterFirstMutex> lock(mutex_);
  mutex_.assert_held_shared();  // Held by lock, which the handle keeps.
  return ReadHandle(*this, state_, std::move(lock), std::move(filter));
}

std::optional<ReadHandle> TemporalCore::try_read(ReadFilter filter) const {
  std::shared_lock<WriterFirstMutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  mutex_.assert_held_shared();  // Held by lock, which the handle keeps.
  return ReadHandle(*this, state_, std::move(lock), std::move(filter));
}

// Gives a handle with no lock of its own, so held must stay locked for as long as the handle is
// used. The test refuses another store's lock and one already released.
ReadHandle TemporalCore::read_under(const std::unique_lock<WriterFirstMutex>& held,
                                    ReadFilter filter) const {
  if (held.mutex() != &mutex_ || !held.owns_lock()) {
    throw std::logic_error("TemporalCore::read_under: the lock held is not this store's");
  }
  mutex_.assert_held();
  return ReadHandle(*this, state_, {}, std::move(filter));
}

namespace {

// One event's vector as a batch of one row: none when none is given. A vector given without a
// float is refused here, since an empty batch would read as none.
VectorBatch one_vector(std::optional<std::span<const float>> vector, std::string_view operation) {
  if (!vector) return {};
  if (vector->empty()) {
    throw std::invalid_argument("TemporalCore." + std::string(operation) +
                                ": a vector needs at least one float; nothing was added");
  }
  return VectorBatch{*vector, static_cast<std::uint32_t>(vector->size())};
}

}  // namespace

void TemporalCore::add_event(const TemporalEvent& event) {
  add_event(event, std::nullopt);
}

void TemporalCore::add_event(const TemporalEvent& event,
                             std::optional<std::span<const float>> vector) {
  ExclusiveLock lock(mutex_);
  add_one_event_locked(event, vector);
}

// False means only that the lock was busy; bad input throws as it does in add_event.
bool TemporalCore::try_add_event(const TemporalEvent& event,
                                 std::optional<std::span<const float>> vector) {
  if (!mutex_.try_lock()) return false;
  ExclusiveLock lock(mutex_, std::adopt_lock);
  add_one_event_locked(event, vector);
  return true;
}

// True also for a main-branch event, which is skipped rather than added; false means the lock was
// busy.
bool TemporalCore::try_add_projection(const TemporalEvent& event) {
  return event.branch_id == kMainBranch || try_add_event(event);
}

// The order matters: input is checked first, the hook hears of the event next and can stop the add
// by throwing, and only then does the state change.
void TemporalCore::add_one_event_locked(const TemporalEvent& event,
                                        std::optional<std::span<const float>> vector) {
  const VectorBatch vectors = one_vector(vector, "add_event");
  check_vectors(vectors, 1, "add_event");
  check_retractions(std::span(&event, 1), !vectors.empty(), "add_event");
  if (hook_.get()) {
    hook_.get()->events_added(read_held(), views_of(std::span(&event, 1)).views(), vectors);
  }
  add_event_locked(event, vectors.values);
}

void TemporalCore::check_vectors(const VectorBatch& vectors, std::size_t events,
                                 std::string_view operation) const {
  // An empty batch means no vectors were given and passes for any number of events.
  if (!vectors.empty()) state_.vectors.check(vectors, events, operation);
}

void TemporalCore::add_projection(const TemporalEvent& event) {
  if (event.branch_id == kMainBranch) return;
  add_event(event);
}

TemporalEvent TemporalCore::record(std::string id, std::optional<time_point> valid_from,
                                   std::optional<time_point> valid_to, std::string type,
                                   std::map<std::string, std::string> data,
                                   std::vector<std::string> causal_links, std::string branch_id,
                                   double confidence,
                                   std::optional<std::span<const float>> vector) {
  const VectorBatch vectors = one_vector(vector, "record");
  ExclusiveLock lock(mutex_);
  check_vectors(vectors, 1, "record");
  TemporalEvent event;
  event.id = std::move(id);
  event.type = std::move(type);
  event.data = std::move(data);
  event.causal_links = std::move(causal_links);
  event.branch_id = std::move(branch_id);
  event.confidence = confidence;
  // Only a reading, not yet stored, so an interval refused below leaves the clock alone. With
  // neither time given, the event starts and ends at the stamp; with valid_from alone, it ends
  // where it starts.
  const time_point stamp = state_.next_transaction_time();
  event.valid_from = valid_from.value_or(stamp);
  event.valid_to = valid_to.value_or(event.valid_from);
  if (event.valid_to < event.valid_from) {
    throw std::invalid_argument(
        valid_from ? "TemporalCore.record: valid_to is before valid_from; nothing was added"
                   : "TemporalCore.record: valid_to is before valid_from, which defaults to the "
                     "recording time (now); nothing was added");
  }
  // The stamp is taken before the hook runs: a vetoed add still leaves the clock moved, as
  // now() would.
  event.recorded_at = stamp_clock(stamp);
  if (hook_.get()) {
    hook_.get()->events_added(read_held(), views_of(std::span(&event, 1)).views(), vectors);
  }
  add_event_locked(event, vectors.values);
  return event;
}

void TemporalCore::add_events(std::span<const TemporalEvent> events) {
  add_events(events, {});
}

void TemporalCore::add_events(std::span<const TemporalEvent> events, const VectorBatch& vectors) {
  ExclusiveLock lock(mutex_);
  add_events_locked(events, vectors);
}

void TemporalCore::add_events_locked(std::span<const TemporalEvent> events,
                                     const VectorBatch& vectors) {
  check_vectors(vectors, events.size(), "add_events");
  check_retractions(events, !vectors.empty(), "add_events");
  // The hook hears of the batch once, before its first event is stored, so a throw there leaves
  // the whole batch out.
  if (hook_.get()) hook_.get()->events_added(read_held(), views_of(events).views(), vectors);
  for (std::size_t index = 0; index < events.size(); ++index) {
    add_event_locked(events[index],
                     vectors.empty() ? std::span<const float>{} : vectors.row(index));
  }
}

void TemporalCore::add_event_views(std::span<const EventView> events) {
  add_event_views(events, {});
}

void TemporalCore::add_event_views(std::span<const EventView> events, const VectorBatch& vectors) {
  ExclusiveLock lock(mutex_);
  add_event_views_locked(events, vectors);
}

void TemporalCore::add_event_views_locked(std::span<const EventView> events,
                                          const VectorBatch& vectors) {
  check_vectors(vectors, events.size(), "add_events");
  check_retractions(events, !vectors.empty(), "add_events");
  if (hook_.get()) hook_.get()->events_added(read_held(), events, vectors);
  for (std::size_t index = 0; index < events.size(); ++index) {
    const EventView& view = events[index];
    // enter_ids returns a view of id_scratch_, which has to be used up before the next call, as it
    // is within this expression.
    append_record(record_of_view(view, enter_ids(view.id, view.causal_links)));
    if (!vectors.empty()) {
      state_.vectors.append(static_cast<record_index>(state_.records.size() - 1),
                            vectors.row(index));
    }
  }
  count_added(events.size());
}

void TemporalCore::attach_vectors(std::span<const record_index> records, const VectorBatch& rows) {
  ExclusiveLock lock(mutex_);
  attach_vectors_locked(records, rows);
}

void TemporalCore::attach_vectors_locked(std::span<const record_index> records,
                                         const VectorBatch& rows) {
  if (records.empty()) return;
  check_vectors(rows, records.size(), "attach_vectors");
  for (record_index record : records) {
    // The range test comes first so that the indexing in the last test stays in bounds. The loop
    // ends before any row is appended, so a refusal changes nothing.
    if (record >= state_.records.size() || state_.vectors.row_of(record) ||
        state_.records[record].is_retraction()) {
      throw std::invalid_argument("TemporalCore.attach_vectors: record " + std::to_string(record) +
                                  " is unknown, a retraction or has a vector already; nothing "
                                  "was added");
    }
  }
  if (!std::is_sorted(records.begin(), records.end()) ||
      (state_.vectors.size() > 0 &&
       records.front() <= state_.vectors.record_of_row(state_.vectors.size() - 1))) {
    throw std::invalid_argument(
        "TemporalCore.attach_vectors: records must follow every record "
        "with a vector, ascending; nothing was added");
  }
  if (hook_.get()) hook_.get()->vectors_attached(read_held(), records, rows);
  for (std::size_t index = 0; index < records.size(); ++index) {
    state_.vectors.append_normalised(records[index], rows.row(index));
  }
}

void TemporalCore::trim_after_batch(const BatchCount& batch) {
  trim_after_batch(batch.added());
}

void TemporalCore::trim_after_batch(std::size_t added) {
  // A quarter of the store at least, so trimming costs O(1) per added event, amortised.
  constexpr std::size_t kSmallestTrimmedBatch = 4096;
  ExclusiveLock lock(mutex_);
  // Goes on only for at least 4096 events that make up a quarter of the store or more: after 5000
  // adds a store of 20000 is packed (4 * 5000 = 20000), and one of 30000 is not.
  if (added < kSmallestTrimmedBatch || 4 * added < state_.records.size()) return;
  // The lists pack without a cliff (a list that grows moves alone); the flat arrays keep their
  // room, since packing them would make the next add copy them whole.
  state_.versions.pack();
  state_.adjacency.pack();
  release_free_heap();
}

// An empty batch ends the stream. With no hook the lock is held over all of it, the calls to
// next_batch included, so next_batch must not call methods that lock this store.
void TemporalCore::add_event_views(const std::function<std::span<const EventView>()>& next_batch,
                                   std::size_t expected_count) {
  if (hook_.get()) {
    // Each batch in its own section, so other threads' changes may fall between them.
    for (auto batch = next_batch(); !batch.empty(); batch = next_batch()) add_event_views(batch);
    return;
  }
  ExclusiveLock lock(mutex_);
  add_event_views_locked(next_batch, expected_count);
}

void TemporalCore::add_event_views_locked(
    const std::function<std::span<const EventView>()>& next_batch, std::size_t expected_count) {
  // A hook has to hear of each batch before it is added, so the single rebuild below serves only
  // stores without one.
  if (hook_.get()) {
    for (auto batch = next_batch(); !batch.empty(); batch = next_batch()) {
      add_event_views_locked(batch, {});
    }
    return;
  }
  // Every record first, then everything derived from them filed once: a load costs one pass and
  // one sort rather than a merge per block of records.
  const std::size_t before = state_.records.size();
  state_.records.reserve(before + expected_count);
  std::vector<std::string_view> names;
  std::vector<id_number> numbers;
  for (auto batch = next_batch(); !batch.empty(); batch = next_batch()) {
    check_retractions(batch, false, "add_events");
    // Every id and link of the batch entered at once, in the order one at a time would use.
    names.clear();
    for (const EventView& view : batch) {
      names.push_back(view.id);
      names.insert(names.end(), view.causal_links.begin(), view.causal_links.end());
    }
    numbers.resize(names.size());
    state_.ids.enter_all(names, numbers);
    std::span<const id_number> entered = numbers;
    for (const EventView& view : batch) {
      // Each event takes its own id and its links from the front of what is left: for an event
      // with two links followed by one with none, names holds four entries, taken as three and
      // then one.
      const std::size_t count = 1 + view.causal_links.size();
      const StoredEvent record = record_of_view(view, entered.first(count));
      entered = entered.subspan(count);
      state_.high_water_mark = std::max(state_.high_water_mark, record.recorded_at);
      state_.records.push_back(record);
    }
  }
  rebuild_derived();
  count_added(state_.records.size() - before);
}

void TemporalCore::rebuild_derived() {
  // Each derived structure reads nothing but the records and the name tables: a large store
  // sorts its interval indexes on a second thread while this one files the adjacency and then
  // the version lists, which together take about as long.
  constexpr std::size_t kRecordsWorthAThread = std::size_t{1} << 16;
  std::future<void> indexes_built;
  if (state_.records.size() >= kRecordsWorthAThread) {
    // The other thread writes only branch_indexes, while this one writes adjacency, versions and
    // retraction_count, so neither writes what the other does.
    indexes_built = std::async(std::launch::async, rebuild_indexes, std::ref(state_));
  } else {
    rebuild_indexes(state_);
  }
  state_.adjacency.rebuild(read_held());
  state_.versions.rebuild(state_.records, state_.ids.end_number());
  state_.retraction_count = static_cast<std::size_t>(std::count_if(
      state_.records.begin(), state_.records.end(),
      [](const StoredEvent& record) { return record.is_retraction(); }));
  // Waits for the other thread and rethrows what it threw. If the work above throws first, the
  // future's destructor waits instead, so the thread never outlives this call.
  if (indexes_built.valid()) indexes_built.get();
}

void TemporalCore::rebuild_indexes(StoreState& state) {
  // Sized first: a large store's entries would otherwise be copied as they grow.
  std::vector<std::size_t> branch_sizes(state.branches.end_number());
  // Counts first and files second: records on branches 0, 1 and 0 give sizes 2 and 1, and branch 0
  // then gets records 0 and 2.
  for (const StoredEvent& record : state.records) ++branch_sizes[record.branch];
  std::vector<std::vector<IntervalIndex::Entry>> entries(state.branches.end_number());
  for (branch_number branch = 0; branch < entries.size(); ++branch) {
    entries[branch].reserve(branch_sizes[branch]);
  }
  for (record_index index = 0; index < state.records.size(); ++index) {
    const StoredEvent& record = state.records[index];
    entries[record.branch].push_back({record.valid_from.time_since_epoch().count(),
                                      record.valid_to.time_since_epoch().count(), index});
  }
  state.branch_indexes.assign(state.branches.end_number(), {});
  for (branch_number branch = 0; branch < entries.size(); ++branch) {
    state.branch_indexes[branch].rebuild(std::move(entries[branch]));
  }
}

// Numbers the id first and its links after it, the layout record_of expects. A link to an event
// not stored yet gets a number as well. The next call overwrites the span returned.
template <typename Links>
std::span<const id_number> TemporalCore::enter_ids(std::string_view id, const Links& links) {
  id_scratch_.clear();
  id_scratch_.push_back(state_.ids.enter(id));
  for (const auto& link : links) id_scratch_.push_back(state_.ids.enter(link));
  return id_scratch_;
}

// Data comes apart from scalars so that the same code serves an event's map, a view's entries and
// a sorted map; the data and links inside scalars are not read. Callers pass data in ascending key
// order without repeats.
template <typename Data>
StoredEvent TemporalCore::record_of(const EventView& scalars, const Data& data,
                                    std::span<const id_number> id_and_links) {
  const auto links = id_and_links.subspan(1);
  StoredEvent record;
  record.id = id_and_links.front();
  record.valid_from = scalars.valid_from;
  record.valid_to = scalars.valid_to;
  record.recorded_at = scalars.recorded_at;
  record.type = scalars.retracted ? kRetractionType : state_.types.enter(scalars.type);
  record.branch = state_.branches.enter(scalars.branch_id);
  record.confidence = scalars.confidence;
  // Taken before the insert: with 10 entries in the pool, two links give links_begin 10 and
  // link_count 2, meaning entries 10 and 11.
  record.links_begin = static_cast<std::uint32_t>(state_.link_pool.size());
  record.link_count = static_cast<std::uint32_t>(links.size());
  reserve_more(state_.link_pool, links.size());
  state_.link_pool.insert(state_.link_pool.end(), links.begin(), links.end());
  data_scratch_.clear();
  for (const auto& [key, value] : data) {
    data_scratch_.push_back({state_.keys.enter(key), state_.values.enter(value)});
  }
  record.data = state_.data_sets.enter(data_scratch_);
  return record;
}

void TemporalCore::add_event_locked(const TemporalEvent& event, std::span<const float> vector) {
  // Data and links stay empty here because record_of gets them from the event itself; its map is
  // already in key order, so it needs no sorting.
  const EventView scalars{
      event.id, event.valid_from, event.valid_to,  event.recorded_at,     event.type, {},
      {},       event.branch_id,  event.confidence, event.retracted};
  append_record(record_of(scalars, event.data, enter_ids(event.id, event.causal_links)));
  state_.vectors.append(static_cast<record_index>(state_.records.size() - 1), vector);
  count_added(1);
}

StoredEvent TemporalCore::record_of_view(const EventView& view,
                                         std::span<const id_number> id_and_links) {
  if (keys_strictly_ascending(view.data)) return record_of(view, view.data, id_and_links);
  // What the event's map would hold: ascending keys, the first value of a repeated key.
  const std::map<std::string_view, std::string_view> sorted(view.data.begin(), view.data.end());
  // Entries b=1, a=2, b=3 are stored as a=2, b=1.
  return record_of(view, sorted, id_and_links);
}

void TemporalCore::append_record(const StoredEvent& record) {
  // Taking the larger keeps a record dated in the past from turning the clock back.
  state_.high_water_mark = std::max(state_.high_water_mark, record.recorded_at);
  reserve_more(state_.records, 1);
  state_.records.push_back(record);
  state_.retraction_count += record.is_retraction();
  const auto index = static_cast<record_index>(state_.records.size() - 1);
  state_.versions.insert(state_.records, index);
  // The first record of a branch may lie past the end: for branch 3 with one index so far, the
  // array grows to four.
  if (state_.branch_indexes.size() <= record.branch)
    state_.branch_indexes.resize(record.branch + 1);
  state_.branch_indexes[record.branch].insert(record.valid_from, record.valid_to, index);
  state_.adjacency.on_append(read_held(), index);
}

time_point TemporalCore::now() {
  ExclusiveLock lock(mutex_);
  return now_locked();
}

time_point TemporalCore::now_locked() {
  // Stores the reading, so the next one is later even if the system clock has not moved.
  return stamp_clock(state_.next_transaction_time());
}

// Check, hook, then store: a throw from either of the first two leaves the mark where it was.
time_point TemporalCore::stamp_clock(time_point reading) {
  check_clock_reaches(reading);
  if (hook_.get()) hook_.get()->clock_moved(read_held(), reading);
  state_.high_water_mark = reading;
  return state_.high_water_mark;
}

void TemporalCore::check_clock_reaches(time_point reading) {
  if (reading > kLatestClockTime) {
    throw std::overflow_error(
        "the transaction clock cannot read past 9999-12-31T23:59:59.999999Z, and a version is "
        "recorded at that last microsecond; nothing was changed");
  }
}

void TemporalCore::advance_clock_to(time_point at_least) {
  ExclusiveLock lock(mutex_);
  if (at_least <= state_.high_water_mark) return;
  if (hook_.get()) hook_.get()->clock_moved(read_held(), at_least);
  state_.high_water_mark = at_least;
}

void TemporalCore::build_causal_graph() {
  ExclusiveLock lock(mutex_);
  state_.adjacency.rebuild(read_held());
}

std::optional<TemporalEvent> TemporalCore::get(std::string_view id, std::optional<time_point> as_of,
                                               const std::optional<std::string>& branch) const {
  ReadFilter filter;
  filter.as_of = as_of;
  filter.branch = branch;
  // The temporary handle holds the shared lock until the result, returned by value, is complete.
  return read(std::move(filter)).get(id);
}

std::vector<TemporalEvent> TemporalCore::query_range(const TimeWindow& window,
                                                     const ReadFilter& filter) const {
  return read(filter).query_range(window);
}

std::vector<TemporalEvent> TemporalCore::history(std::string_view id,
                                                 const std::optional<std::string>& branch) const {
  ReadFilter filter;
  filter.branch = branch;
  return read(std::move(filter)).history(id);
}

std::vector<TemporalEvent> TemporalCore::get_all_events(
    const std::optional<std::string>& prefix) const {
  ReadFilter filter;
  filter.prefix = prefix;
  return read(std::move(filter)).all_events();
}

TemporalEvent TemporalCore::retract(std::string_view id, std::string_view branch) {
  ExclusiveLock lock(mutex_);
  // Comes before the stamp, so a refused retraction does not move the clock.
  check_retractable(id, branch);
  TemporalEvent retraction;
  retraction.id = id;
  retraction.branch_id = branch;
  retraction.retracted = true;
  // Stamped before the hook runs, as record stamps.
  const time_point stamp = stamp_clock(state_.next_transaction_time());
  retraction.valid_from = retraction.valid_to = retraction.recorded_at = stamp;
  if (hook_.get()) {
    hook_.get()->events_added(read_held(), views_of(std::span(&retraction, 1)).views(), {});
  }
  // The record goes on the named branch even where the version it retracts was found on main, so
  // main gets no retraction of its own.
  add_event_locked(retraction, {});
  return retraction;
}

void TemporalCore::check_retractable(std::string_view id, std::string_view branch) const {
  const ReadHandle store = read_held();
  // Always throws, so the code after a call to it may rely on what was tested.
  const auto fail = [&](std::string_view why) {
    throw std::out_of_range("TemporalCore.retract: '" + std::string(id) + "' " +
                            std::string(why) + "; nothing was recorded");
  };
  const std::optional<id_number> id_no = store.find_id(id);
  // An id known only as another event's causal link has a number but no versions.
  if (!id_no || store.versions(*id_no).empty()) fail("is not stored");
  const auto latest_on = [&](std::optional<branch_number> on) -> const StoredEvent* {
    if (!on) return nullptr;
    // The first match counts as the latest, so this relies on the version list running from newest
    // to oldest.
    for (record_index index : store.versions(*id_no)) {
      if (store.record(index).branch == *on) return &store.record(index);
    }
    return nullptr;
  };
  const StoredEvent* latest = latest_on(store.find_branch(branch));
  // Main stands in only when the branch is unknown or has no version of the id. A retraction on
  // the branch itself is found first and refused below, whatever main holds.
  if (!latest && branch != kMainBranch) latest = latest_on(kMainBranchNumber);
  if (!latest) {
    fail("has no version on branch '" + std::string(branch) + "'" +
         (branch == kMainBranch ? "" : " or main"));
  }
  if (latest->is_retraction()) fail("is retracted already");
}

}  // namespace taverin
