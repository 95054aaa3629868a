/*
 * Sums each record's reciprocal-rank shares from both rankings in a hash map, then sorts the sums,
 * as the map keeps no order.
 */
#include "search/fusion.h"

#include <algorithm>
#include <cstddef>
#include <unordered_map>

namespace taverin {

std::vector<Ranked> fuse(std::span<const Ranked> text, std::span<const Ranked> vector,
                         double vector_weight) {
  constexpr double kRankOffset = 60.0;
  std::unordered_map<record_index, Ranked> fused;
  const auto add = [&](std::span<const Ranked> ranking, double weight) {
    for (std::size_t rank = 0; rank < ranking.size(); ++rank) {
      const Ranked& hit = ranking[rank];
      // Only a record's first sighting inserts, at zero; a second just adds. Text rank 1 and
      // vector rank 3 at weight 0.5 give 1/61 + 0.5/63, about 0.0243.
      fused.try_emplace(hit.record, Ranked{0.0, hit.recorded_at, hit.record}).first->second.score +=
          weight / (kRankOffset + static_cast<double>(rank + 1));
    }
  };
  add(text, 1.0);
  add(vector, vector_weight);
  std::vector<Ranked> ranked;
  ranked.reserve(fused.size());
  for (const auto& [record, entry] : fused) ranked.push_back(entry);
  std::sort(ranked.begin(), ranked.end(), ranks_before);
  return ranked;
}

}  // namespace taverin
