#pragma once
// The plain pairwise count of co-occurring type pairs, kept as the reference that the sweep of
// count_co_occurrences must equal. Quadratic: for tests and benchmarks only.

#include <map>
#include <utility>

#include "anomaly/co_occurrence.h"
#include "reasoning/allen_relation.h"

namespace taverin::reference {

inline bool co_occur(AllenRelation relation) {
  return relation != AllenRelation::kPrecedes && relation != AllenRelation::kMeets &&
         relation != AllenRelation::kMetBy && relation != AllenRelation::kPrecededBy;
}

// Every pair of positions i < j once, classified earlier to later.
inline std::vector<TypePairCount> count_co_occurrences_pairwise(
    const std::vector<TemporalEvent>& records) {
  std::map<std::pair<std::string, std::string>, std::int64_t> counts;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const TemporalEvent& a = records[i];
    for (std::size_t j = i + 1; j < records.size(); ++j) {
      const TemporalEvent& b = records[j];
      if (a.type == b.type) continue;
      if (!co_occur(classify_allen_relation(a.valid_from, a.valid_to, b.valid_from, b.valid_to))) {
        continue;
      }
      ++counts[std::minmax(a.type, b.type)];
    }
  }
  std::vector<TypePairCount> result;
  for (const auto& [types, count] : counts) result.push_back({types.first, types.second, count});
  return result;
}

}  // namespace taverin::reference
