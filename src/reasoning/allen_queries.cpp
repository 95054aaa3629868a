// The store's Allen relation queries: classifying two events and searching the range index.

#include <algorithm>

#include "core/temporal_core.h"

namespace taverin {
namespace {

using IndexEntry = RangeIndex::value_type;
using IndexRange = std::pair<RangeIndex::const_iterator, RangeIndex::const_iterator>;

bool starts_before(const IndexEntry& entry, time_point instant) {
  return entry.first < instant;
}
bool starts_after(time_point instant, const IndexEntry& entry) {
  return instant < entry.first;
}

// The entries that can stand in relation to the source [source_from, source_to]: one binary
// search chosen by the relation's family.
IndexRange candidate_range(const RangeIndex& index, AllenRelation relation, time_point source_from,
                           time_point source_to) {
  switch (relation) {
    case AllenRelation::Precedes:
    case AllenRelation::Meets:
      return {std::lower_bound(index.begin(), index.end(), source_to, starts_before), index.end()};
    case AllenRelation::MetBy:
    case AllenRelation::PrecededBy:
      return {index.begin(),
              std::upper_bound(index.begin(), index.end(), source_from, starts_after)};
    default:
      return {index.begin(), std::upper_bound(index.begin(), index.end(), source_to, starts_after)};
  }
}

// Relations outside the two families above also need the candidate to reach the source's start.
bool needs_overlap(AllenRelation relation) {
  switch (relation) {
    case AllenRelation::Precedes:
    case AllenRelation::Meets:
    case AllenRelation::MetBy:
    case AllenRelation::PrecededBy:
      return false;
    default:
      return true;
  }
}

}  // namespace

AllenRelation TemporalCore::get_allen_relation(const TemporalEvent& a,
                                               const TemporalEvent& b) const {
  return classify_allen_relation(a.valid_from, a.valid_to, b.valid_from, b.valid_to);
}

bool TemporalCore::holds(AllenRelation relation, const TemporalEvent& a,
                         const TemporalEvent& b) const {
  return get_allen_relation(a, b) == relation;
}

std::vector<std::string> TemporalCore::find_related(std::string_view id, AllenRelation relation,
                                                    std::optional<time_point> as_of,
                                                    const std::optional<std::string>& branch) {
  std::vector<std::string> related;
  auto source_id = find_id(id);
  if (!source_id) return related;
  // The source is the latest version recorded by as_of, whatever its branch.
  const StoredEvent* source = nullptr;
  for (record_index index : versions(*source_id)) {
    if (!as_of || records_[index].recorded_at <= *as_of) {
      source = &records_[index];
      break;
    }
  }
  auto filter = resolve_filter(as_of, branch);
  if (!source || !filter) return related;
  const RangeIndex* index = range_index(filter->branch);
  if (!index) return related;
  const time_point source_from = source->valid_from, source_to = source->valid_to;
  auto [first, last] = candidate_range(*index, relation, source_from, source_to);
  const bool overlap_required = needs_overlap(relation);
  for (auto it = first; it != last; ++it) {
    const StoredEvent& candidate = records_[it->second];
    if (overlap_required && candidate.valid_to < source_from) continue;
    if (candidate.id == *source_id || !is_visible(candidate, *filter)) continue;
    if (classify_allen_relation(source_from, source_to, candidate.valid_from, candidate.valid_to) ==
        relation) {
      related.push_back(id_name(candidate.id));
    }
  }
  return related;
}

}  // namespace taverin
