// Erasure: every version of some ids removed from the store and from everything derived from
// it, the remaining records renumbered and the name tables rebuilt without what went.

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "base/interruption.h"
#include "core/temporal_core.h"

namespace taverin {

// Rebuilds the store without the chosen ids and returns how many versions went. Records are
// dropped first, then unused names, then what is derived is rebuilt, since each step works on what
// the one before left.
std::size_t TemporalCore::erase(std::span<const std::string> ids,
                                const std::optional<std::string>& prefix) {
  // An absent prefix adds no ids, while an empty one would match every name.
  if (prefix && prefix->empty()) {
    throw std::invalid_argument(
        "TemporalCore.erase: the prefix is empty, which would erase every id; nothing was erased");
  }
  // Held to the end, so the numbers gathered next stay valid until they are used.
  ExclusiveLock lock(mutex_);
  const std::vector<id_number> erased = ids_to_erase(ids, prefix);
  if (erased.empty()) return 0;
  // Told before anything is touched, so a hook that throws leaves the store as it was.
  if (hook_.get()) hook_.get()->ids_erased(read_held(), erased);
  const InterruptionHold whole;  // The live store is rebuilt: no stopping half-way.
  std::vector<bool> dropped(state_.records.size(), false);
  std::size_t versions = 0;
  for (id_number id : erased) {
    // The version lists are read now because drop_records renumbers the records they point at.
    for (record_index index : state_.versions.list(id)) dropped[index] = true;
    versions += state_.versions.list(id).size();
  }
  drop_records(dropped);
  keep_only_held_names();
  ++state_.erasure_count;
  rebuild_derived();
  if (hook_.get()) hook_.get()->erasure_applied(read_held());
  return versions;
}

// Returns the numbers of the listed and prefixed ids, ascending and each once. Names the store
// does not know are skipped.
std::vector<id_number> TemporalCore::ids_to_erase(std::span<const std::string> ids,
                                                  const std::optional<std::string>& prefix) const {
  std::vector<id_number> erased;
  for (const std::string& id : ids) {
    if (const std::optional<id_number> number = state_.ids.find(id)) erased.push_back(*number);
  }
  if (prefix) {
    ReadFilter scoped;
    scoped.prefix = prefix;
    const ReadHandle store(*this, state_, {}, std::move(scoped));
    const std::vector<id_number> scope = *store.scope();
    erased.insert(erased.end(), scope.begin(), scope.end());
  }
  // An id that is only linked to has a number but no version, so there is nothing of it to erase.
  std::vector<id_number> held;
  for (id_number id : erased) {
    if (state_.versions.has_version(id)) held.push_back(id);
  }
  erased = std::move(held);
  // An id both listed and under the prefix turns up twice, and erase would then count its versions
  // twice: 7, 3, 7 becomes 3, 7.
  std::sort(erased.begin(), erased.end());
  erased.erase(std::unique(erased.begin(), erased.end()), erased.end());
  return erased;
}

// Closes the gaps in the records and rewrites the link pool to match, keeping record order. With
// record 1 of four dropped, records 0, 2 and 3 become 0, 1 and 2.
void TemporalCore::drop_records(const std::vector<bool>& dropped) {
  std::vector<StoredEvent> kept;
  std::vector<id_number> links;
  std::vector<record_index> new_index(state_.records.size(), VectorRows::kDropped);
  kept.reserve(state_.records.size());
  for (record_index index = 0; index < state_.records.size(); ++index) {
    if (dropped[index]) continue;
    StoredEvent record = state_.records[index];
    new_index[index] = static_cast<record_index>(kept.size());
    // Looked up while links_begin still refers to the old pool; the next line points it into the
    // new one.
    const auto record_links = read_held().links(record);
    record.links_begin = static_cast<std::uint32_t>(links.size());
    links.insert(links.end(), record_links.begin(), record_links.end());
    kept.push_back(record);
  }
  state_.records = std::move(kept);
  state_.link_pool = std::move(links);
  if (state_.vectors.size() > 0) state_.vectors.renumber(new_index);
  // Tells an IdOrder that its filed numbers are stale, so its next read sorts again.
  ++state_.layout_generation;
}

namespace {

constexpr std::uint32_t kNoSet = 0xFFFFFFFF;

// A table rebuilt from the names of old whose numbers are marked held, in the order of their old
// numbers; renumbered[old] is each one's new number.
struct KeptNames {
  NameTable table;
  // Zero for a name not held, but zero can also be a real number, so look up held names only.
  std::vector<std::uint32_t> renumbered;
};

KeptNames keep_held(const NameTable& old, std::uint32_t first_number,
                    const std::vector<bool>& held) {
  KeptNames kept{NameTable(first_number), std::vector<std::uint32_t>(old.end_number(), 0)};
  for (std::uint32_t number = first_number; number < old.end_number(); ++number) {
    if (held[number]) kept.renumbered[number] = kept.table.enter(old.name(number));
  }
  return kept;
}

// The data maps of old entered again with renumbered keys and values, as they are asked for,
// each once.
struct DataSetsRenumbered {
  DataSetsRenumbered(const DataSets& old_sets, const std::vector<std::uint32_t>& new_keys,
                     const std::vector<std::uint32_t>& new_values)
      : old(old_sets), keys(new_keys), values(new_values) {}

  // The number in fresh of old's map set.
  std::uint32_t number_of(std::uint32_t set) {
    if (set >= numbers.size()) numbers.resize(set + 1, kNoSet);
    if (numbers[set] != kNoSet) return numbers[set];
    entries.clear();
    for (const DataEntry& entry : old.entries(set)) {
      // Kept names keep their relative order, so the keys stay ascending as DataSets requires.
      entries.push_back({keys[entry.key], values[entry.value]});
    }
    return numbers[set] = fresh.enter(entries);
  }

  const DataSets& old;
  const std::vector<std::uint32_t>& keys;
  const std::vector<std::uint32_t>& values;
  DataSets fresh;
  std::vector<std::uint32_t> numbers;  // By old number; kNoSet until entered.
  std::vector<DataEntry> entries;
};

}  // namespace

// Marks the names that the surviving records and links use, then rebuilds the four tables and
// rewrites the stored numbers to match.
void TemporalCore::keep_only_held_names() {
  StoreState& state = state_;
  std::vector<bool> ids_held(state.ids.end_number()), types_held(state.types.end_number()),
      keys_held(state.keys.end_number()), values_held(state.values.end_number());
  for (const StoredEvent& record : state.records) {
    ids_held[record.id] = true;
    if (!record.is_retraction()) types_held[record.type] = true;
    for (const DataEntry& entry : state.data_sets.entries(record.data)) {
      keys_held[entry.key] = values_held[entry.value] = true;
    }
  }
  // A link target keeps its name even when its own versions were erased, since a surviving record
  // still refers to it.
  for (id_number link : state.link_pool) ids_held[link] = true;
  KeptNames ids = keep_held(state.ids, 1, ids_held);
  KeptNames types = keep_held(state.types, 0, types_held);
  KeptNames keys = keep_held(state.keys, 0, keys_held);
  KeptNames values = keep_held(state.values, 0, values_held);
  DataSetsRenumbered data_sets(state.data_sets, keys.renumbered, values.renumbered);
  for (StoredEvent& record : state.records) {
    record.id = ids.renumbered[record.id];
    if (!record.is_retraction()) record.type = types.renumbered[record.type];
    record.data = data_sets.number_of(record.data);
  }
  for (id_number& link : state.link_pool) link = ids.renumbered[link];
  state.ids = std::move(ids.table);
  state.types = std::move(types.table);
  state.keys = std::move(keys.table);
  state.values = std::move(values.table);
  // Replaced only after the records are rewritten, because number_of reads the old maps through a
  // reference.
  state.data_sets = std::move(data_sets.fresh);
}

}  // namespace taverin
