#include "reasoning/allen_queries.h"

#include <limits>

#include "reasoning/store_view.h"

namespace taverin {
namespace {

constexpr time_point kLatestTime{ticks{std::numeric_limits<std::int64_t>::max()}};

// The records that can stand in relation to the source [source_from, source_to], found by the
// relation's family: starting at or after the source's end, starting at or before its start, or
// reaching the source (starting by its end and ending at or after its start).
std::vector<record_index> candidates(const ReadHandle& reader, AllenRelation relation,
                                     time_point source_from, time_point source_to,
                                     std::optional<branch_number> branch) {
  switch (relation) {
    case AllenRelation::kPrecedes:
    case AllenRelation::kMeets:
      return reader.records_starting_within(source_to, kLatestTime, branch);
    case AllenRelation::kMetBy:
    case AllenRelation::kPrecededBy:
      return reader.records_starting_within(kEarliestTime, source_from, branch);
    default:
      return reader.records_reaching(source_from, source_to, branch);
  }
}

}  // namespace

AllenRelation get_allen_relation(const TemporalEvent& a, const TemporalEvent& b) {
  return classify_allen_relation(a.valid_from, a.valid_to, b.valid_from, b.valid_to);
}

bool holds(AllenRelation relation, const TemporalEvent& a, const TemporalEvent& b) {
  return get_allen_relation(a, b) == relation;
}

std::vector<std::string> find_related(const ReadHandle& reader, std::string_view id,
                                      AllenRelation relation) {
  std::vector<std::string> related;
  auto source_id = reader.find_id(id);
  if (!source_id) return related;
  // The latest version of id recorded by as_of, whatever its branch.
  const auto source =
      reader.latest_visible(*source_id, recorded_on_any_branch(reader.filter().as_of));
  const auto& filter = reader.visibility();
  if (!source || !filter) return related;
  const time_point source_from = reader.record(*source).valid_from;
  const time_point source_to = reader.record(*source).valid_to;
  for (record_index index : candidates(reader, relation, source_from, source_to, filter->branch)) {
    const StoredEvent& candidate = reader.record(index);
    if (candidate.id == *source_id || !reader.is_visible(candidate, *filter)) continue;
    // A retraction relates to nothing, and a retracted id is no longer believed.
    if (reader.has_retractions() &&
        (candidate.is_retraction() || !reader.latest_visible(candidate.id, *filter))) {
      continue;
    }
    if (classify_allen_relation(source_from, source_to, candidate.valid_from, candidate.valid_to) ==
        relation) {
      related.emplace_back(reader.id_name(candidate.id));
    }
  }
  return related;
}

}  // namespace taverin
