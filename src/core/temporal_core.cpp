#include "core/temporal_core.h"

#include <algorithm>
#include <future>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>

#include "core/growth.h"
#include "core/interruption.h"

namespace taverin {
namespace {

bool keys_strictly_ascending(std::span<const std::pair<std::string_view, std::string_view>> data) {
  return std::adjacent_find(data.begin(), data.end(), [](const auto& a, const auto& b) {
           return a.first >= b.first;
         }) == data.end();
}

}  // namespace

TemporalCore::TemporalCore() {
  branches_.enter(kMainBranch);
}

TemporalCore::TemporalCore(const TemporalCore& other)
    : TemporalCore(other, std::shared_lock<WriterFirstMutex>(other.mutex_)) {}

TemporalCore::TemporalCore(const TemporalCore& other, std::shared_lock<WriterFirstMutex>)
    : records_(other.records_),
      link_pool_(other.link_pool_),
      data_sets_(other.data_sets_),
      ids_(other.ids_),
      branches_(other.branches_),
      types_(other.types_),
      keys_(other.keys_),
      values_(other.values_),
      versions_(other.versions_),
      refuted_(other.refuted_),
      high_water_mark_(other.high_water_mark_),
      branch_indexes_(other.branch_indexes_),
      adjacency_(other.adjacency_),
      vectors_(other.vectors_),
      derived_vector_index_(other.derived_vector_index_),
      layout_generation_(other.layout_generation_),
      attachment_(other.attachment_) {}

TemporalCore::TemporalCore(TemporalCore&& other) noexcept : TemporalCore() {
  *this = std::move(other);
  hook_.take(other.hook_);
}

TemporalCore& TemporalCore::operator=(TemporalCore&& other) noexcept {
  if (this == &other) return *this;
  std::scoped_lock both(mutex_, other.mutex_);
  take_contents(std::move(other));
  // The attachment describes the records it moves with; what other keeps is renumbered.
  layout_generation_ = other.layout_generation_++;
  attachment_.take(other.attachment_);
  derived_vector_index_ = std::move(other.derived_vector_index_);
  return *this;
}

void TemporalCore::take_contents(TemporalCore&& other) {
  records_ = std::move(other.records_);
  link_pool_ = std::move(other.link_pool_);
  data_sets_ = std::move(other.data_sets_);
  ids_ = std::move(other.ids_);
  branches_ = std::move(other.branches_);
  types_ = std::move(other.types_);
  keys_ = std::move(other.keys_);
  values_ = std::move(other.values_);
  versions_ = std::move(other.versions_);
  refuted_ = std::move(other.refuted_);
  high_water_mark_ = other.high_water_mark_;
  branch_indexes_ = std::move(other.branch_indexes_);
  adjacency_ = std::move(other.adjacency_);
  vectors_ = std::move(other.vectors_);
}

void TemporalCore::change_as_one(const std::function<void(TemporalCore& staged)>& change) {
  WriteLock lock(mutex_);
  TemporalCore staged(*this, std::shared_lock<WriterFirstMutex>{});
  change(staged);
  take_contents(std::move(staged));
  // An index the change gave the copy (a loaded snapshot's) describes the rows taken with it.
  derived_vector_index_.take_index_of(staged.derived_vector_index_);
}

ReadHandle TemporalCore::read(ReadFilter filter) const {
  return ReadHandle(*this, std::shared_lock<WriterFirstMutex>(mutex_), std::move(filter));
}

ReadHandle TemporalCore::read_under(const std::unique_lock<WriterFirstMutex>& held,
                                    ReadFilter filter) const {
  if (held.mutex() != &mutex_ || !held.owns_lock()) {
    throw std::logic_error("TemporalCore::read_under: the lock held is not this store's");
  }
  return ReadHandle(*this, {}, std::move(filter));
}

void TemporalCore::add_event(const TemporalEvent& event) {
  add_event(event, {});
}

void TemporalCore::add_event(const TemporalEvent& event, std::span<const float> vector) {
  const VectorBatch vectors{vector, static_cast<std::uint32_t>(vector.size())};
  WriteLock lock(mutex_);
  check_vectors(vectors, 1, "add_event");
  if (hook_.get()) {
    hook_.get()->events_added(read_held(), views_of(std::span(&event, 1)).views(), vectors);
  }
  add_event_locked(event, vector);
}

void TemporalCore::check_vectors(const VectorBatch& vectors, std::size_t events,
                                 std::string_view operation) const {
  if (!vectors.empty()) vectors_.check(vectors, events, operation);
}

void TemporalCore::add_projection(const TemporalEvent& event) {
  if (event.branch_id == kMainBranch) return;
  add_event(event);
}

TemporalEvent TemporalCore::record(std::string id, std::optional<time_point> valid_from,
                                   std::optional<time_point> valid_to, std::string type,
                                   std::map<std::string, std::string> data,
                                   std::vector<std::string> causal_links, std::string branch_id,
                                   double confidence, std::span<const float> vector) {
  const VectorBatch vectors{vector, static_cast<std::uint32_t>(vector.size())};
  WriteLock lock(mutex_);
  check_vectors(vectors, 1, "record");
  TemporalEvent event;
  event.id = std::move(id);
  event.type = std::move(type);
  event.data = std::move(data);
  event.causal_links = std::move(causal_links);
  event.branch_id = std::move(branch_id);
  event.confidence = confidence;
  const time_point stamp = next_transaction_time();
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
  add_event_locked(event, vector);
  return event;
}

void TemporalCore::add_events(std::span<const TemporalEvent> events) {
  add_events(events, {});
}

void TemporalCore::add_events(std::span<const TemporalEvent> events, const VectorBatch& vectors) {
  WriteLock lock(mutex_);
  check_vectors(vectors, events.size(), "add_events");
  if (hook_.get()) hook_.get()->events_added(read_held(), views_of(events).views(), vectors);
  for (std::size_t index = 0; index < events.size(); ++index) {
    add_event_locked(events[index], vectors.empty() ? std::span<const float>{} : vectors.row(index));
  }
}

void TemporalCore::add_event_views(std::span<const EventView> events) {
  add_event_views(events, {});
}

void TemporalCore::add_event_views(std::span<const EventView> events, const VectorBatch& vectors) {
  WriteLock lock(mutex_);
  check_vectors(vectors, events.size(), "add_events");
  if (hook_.get()) hook_.get()->events_added(read_held(), events, vectors);
  for (std::size_t index = 0; index < events.size(); ++index) {
    const EventView& view = events[index];
    append_record(record_of_view(view, enter_ids(view.id, view.causal_links)));
    if (!vectors.empty()) vectors_.append(static_cast<record_index>(records_.size() - 1), vectors.row(index));
  }
}

void TemporalCore::attach_vectors(std::span<const record_index> records, const VectorBatch& rows) {
  WriteLock lock(mutex_);
  if (records.empty()) return;
  check_vectors(rows, records.size(), "attach_vectors");
  for (record_index record : records) {
    if (record >= records_.size() || vectors_.row_of(record)) {
      throw std::invalid_argument("TemporalCore.attach_vectors: record " +
                                  std::to_string(record) +
                                  " is unknown or has a vector already; nothing was added");
    }
  }
  if (!std::is_sorted(records.begin(), records.end()) ||
      (vectors_.size() > 0 && records.front() <= vectors_.record_of_row(vectors_.size() - 1))) {
    throw std::invalid_argument("TemporalCore.attach_vectors: records must follow every record "
                                "with a vector, ascending; nothing was added");
  }
  if (hook_.get()) hook_.get()->vectors_attached(read_held(), records, rows);
  for (std::size_t index = 0; index < records.size(); ++index) {
    vectors_.append_normalised(records[index], rows.row(index));
  }
}

void TemporalCore::trim_after_batch(std::size_t added) {
  // A quarter of the store at least, so trimming costs O(1) per added event, amortised.
  constexpr std::size_t kSmallestTrimmedBatch = 4096;
  WriteLock lock(mutex_);
  if (added < kSmallestTrimmedBatch || 4 * added < records_.size()) return;
  // The lists pack without a cliff (a list that grows moves alone); the flat arrays keep their
  // room, since packing them would make the next add copy them whole.
  versions_.pack();
  adjacency_.pack();
  release_free_heap();
}

void TemporalCore::add_event_views(const std::function<std::span<const EventView>()>& next_batch,
                                   std::size_t expected_count) {
  if (hook_.get()) {
    for (auto batch = next_batch(); !batch.empty(); batch = next_batch()) add_event_views(batch);
    return;
  }
  // Every record first, then everything derived from them filed once: a load costs one pass and
  // one sort rather than a merge per block of records.
  WriteLock lock(mutex_);
  records_.reserve(records_.size() + expected_count);
  std::vector<std::string_view> names;
  std::vector<id_number> numbers;
  for (auto batch = next_batch(); !batch.empty(); batch = next_batch()) {
    // Every id and link of the batch entered at once, in the order one at a time would use.
    names.clear();
    for (const EventView& view : batch) {
      names.push_back(view.id);
      names.insert(names.end(), view.causal_links.begin(), view.causal_links.end());
    }
    numbers.resize(names.size());
    ids_.enter_all(names, numbers);
    std::span<const id_number> entered = numbers;
    for (const EventView& view : batch) {
      const std::size_t count = 1 + view.causal_links.size();
      const StoredEvent record = record_of_view(view, entered.first(count));
      entered = entered.subspan(count);
      high_water_mark_ = std::max(high_water_mark_, record.recorded_at);
      records_.push_back(record);
    }
  }
  rebuild_derived();
}

void TemporalCore::rebuild_derived() {
  // Each derived structure reads nothing but the records and the name tables: a large store
  // sorts its interval indexes on a second thread while this one files the adjacency and then
  // the version lists, which together take about as long.
  constexpr std::size_t kRecordsWorthAThread = std::size_t{1} << 16;
  std::future<void> indexes_built;
  if (records_.size() >= kRecordsWorthAThread) {
    indexes_built = std::async(std::launch::async, [this] { rebuild_indexes(); });
  } else {
    rebuild_indexes();
  }
  adjacency_.rebuild(read_held());
  versions_.rebuild(records_, ids_.end_number());
  if (indexes_built.valid()) indexes_built.get();
}

void TemporalCore::rebuild_indexes() {
  // Sized first: a large store's entries would otherwise be copied as they grow.
  std::vector<std::size_t> branch_sizes(branches_.end_number());
  for (const StoredEvent& record : records_) ++branch_sizes[record.branch];
  std::vector<std::vector<IntervalIndex::Entry>> entries(branches_.end_number());
  for (branch_number branch = 0; branch < entries.size(); ++branch) {
    entries[branch].reserve(branch_sizes[branch]);
  }
  for (record_index index = 0; index < records_.size(); ++index) {
    const StoredEvent& record = records_[index];
    entries[record.branch].push_back({record.valid_from.time_since_epoch().count(),
                                      record.valid_to.time_since_epoch().count(), index});
  }
  branch_indexes_.assign(branches_.end_number(), {});
  for (branch_number branch = 0; branch < entries.size(); ++branch) {
    branch_indexes_[branch].rebuild(std::move(entries[branch]));
  }
}

template <typename Links>
std::span<const id_number> TemporalCore::enter_ids(std::string_view id, const Links& links) {
  id_scratch_.clear();
  id_scratch_.push_back(ids_.enter(id));
  for (const auto& link : links) id_scratch_.push_back(ids_.enter(link));
  return id_scratch_;
}

template <typename Data>
StoredEvent TemporalCore::record_of(const EventView& scalars, const Data& data,
                                    std::span<const id_number> id_and_links) {
  const auto links = id_and_links.subspan(1);
  StoredEvent record;
  record.id = id_and_links.front();
  record.valid_from = scalars.valid_from;
  record.valid_to = scalars.valid_to;
  record.recorded_at = scalars.recorded_at;
  record.type = types_.enter(scalars.type);
  record.branch = branches_.enter(scalars.branch_id);
  record.confidence = scalars.confidence;
  record.links_begin = static_cast<std::uint32_t>(link_pool_.size());
  record.link_count = static_cast<std::uint32_t>(links.size());
  reserve_more(link_pool_, links.size());
  link_pool_.insert(link_pool_.end(), links.begin(), links.end());
  data_scratch_.clear();
  for (const auto& [key, value] : data) {
    data_scratch_.push_back({keys_.enter(key), values_.enter(value)});
  }
  record.data = data_sets_.enter(data_scratch_);
  return record;
}

void TemporalCore::add_event_locked(const TemporalEvent& event, std::span<const float> vector) {
  const EventView scalars{
      event.id, event.valid_from, event.valid_to,  event.recorded_at, event.type, {},
      {},       event.branch_id,  event.confidence};
  append_record(record_of(scalars, event.data, enter_ids(event.id, event.causal_links)));
  vectors_.append(static_cast<record_index>(records_.size() - 1), vector);
}

StoredEvent TemporalCore::record_of_view(const EventView& view,
                                         std::span<const id_number> id_and_links) {
  if (keys_strictly_ascending(view.data)) return record_of(view, view.data, id_and_links);
  // What the event's map would hold: ascending keys, the first value of a repeated key.
  const std::map<std::string_view, std::string_view> sorted(view.data.begin(), view.data.end());
  return record_of(view, sorted, id_and_links);
}

void TemporalCore::append_record(const StoredEvent& record) {
  high_water_mark_ = std::max(high_water_mark_, record.recorded_at);
  reserve_more(records_, 1);
  records_.push_back(record);
  const auto index = static_cast<record_index>(records_.size() - 1);
  versions_.insert(records_, index);
  if (branch_indexes_.size() <= record.branch) branch_indexes_.resize(record.branch + 1);
  branch_indexes_[record.branch].insert(record.valid_from, record.valid_to, index);
  adjacency_.on_append(read_held(), index);
}

time_point TemporalCore::next_transaction_time() const {
  const time_point clock = system_clock_now();
  return clock > high_water_mark_ ? clock : next_microsecond_after(high_water_mark_);
}

time_point TemporalCore::now() {
  WriteLock lock(mutex_);
  return now_locked();
}

time_point TemporalCore::now_locked() {
  return stamp_clock(next_transaction_time());
}

time_point TemporalCore::stamp_clock(time_point reading) {
  check_clock_reaches(reading);
  if (hook_.get()) hook_.get()->clock_moved(read_held(), reading);
  high_water_mark_ = reading;
  return high_water_mark_;
}

void TemporalCore::check_clock_reaches(time_point reading) {
  if (reading > kLatestClockTime) {
    throw std::overflow_error(
        "the transaction clock cannot read past 9999-12-31T23:59:59.999999Z, and a version is "
        "recorded at that last microsecond; nothing was changed");
  }
}

void TemporalCore::advance_clock_to(time_point at_least) {
  WriteLock lock(mutex_);
  if (at_least <= high_water_mark_) return;
  if (hook_.get()) hook_.get()->clock_moved(read_held(), at_least);
  high_water_mark_ = at_least;
}

void TemporalCore::build_causal_graph() {
  WriteLock lock(mutex_);
  adjacency_.rebuild(read_held());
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

bool TemporalCore::is_visible(const StoredEvent& record, const VisibilityFilter& filter) const {
  if (filter.as_of && record.recorded_at > *filter.as_of) return false;
  if (filter.branch) return record.branch == *filter.branch;
  return filter.refuted_too || !is_refuted_number(record.branch);
}

TemporalEvent TemporalCore::materialise(record_index index) const {
  poll_interruption();
  const StoredEvent& record = records_[index];
  TemporalEvent event;
  event.id = ids_.name(record.id);
  event.valid_from = record.valid_from;
  event.valid_to = record.valid_to;
  event.recorded_at = record.recorded_at;
  event.type = types_.name(record.type);
  for (const DataEntry& entry : data(record)) {
    event.data.emplace_hint(event.data.end(), keys_.name(entry.key), values_.name(entry.value));
  }
  event.causal_links.reserve(record.link_count);
  for (id_number link : links(record)) event.causal_links.push_back(ids_.name(link));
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
                                               const std::optional<std::string>& branch) const {
  return read({as_of, branch}).get(id);
}

template <typename Collect>
std::vector<record_index> TemporalCore::from_indexes(std::optional<branch_number> branch,
                                                     Collect collect) const {
  std::vector<IntervalIndex::Hit> hits;
  if (branch) {
    if (*branch < branch_indexes_.size()) collect(branch_indexes_[*branch], hits);
  } else {
    for (branch_number number = 0; number < branch_indexes_.size(); ++number) {
      if (!is_refuted_number(number)) collect(branch_indexes_[number], hits);
    }
  }
  std::vector<record_index> result;
  IntervalIndex::sorted_into(hits, result);
  return result;
}

std::vector<record_index> TemporalCore::records_reaching(
    time_point start, time_point end, std::optional<branch_number> branch) const {
  return from_indexes(branch, [&](const IntervalIndex& index, auto& hits) {
    index.collect_overlapping(start, end, hits);
  });
}

std::vector<record_index> TemporalCore::records_starting_within(
    time_point lowest, time_point highest, std::optional<branch_number> branch) const {
  return from_indexes(branch, [&](const IntervalIndex& index, auto& hits) {
    index.collect_starting_within(lowest, highest, hits);
  });
}

std::vector<TemporalEvent> TemporalCore::query_range(const TimeWindow& window,
                                                     const ReadFilter& filter) const {
  return read(filter).query_range(window);
}

std::vector<TemporalEvent> TemporalCore::history(std::string_view id,
                                                 const std::optional<std::string>& branch) const {
  return read({std::nullopt, branch}).history(id);
}

std::vector<TemporalEvent> TemporalCore::get_all_events() const {
  return read().all_events();
}

}  // namespace taverin
