#pragma once
// Counting, per pair of event types, the records whose valid intervals co-occur.

#include <cstdint>
#include <string>
#include <vector>

#include "core/temporal_event.h"

namespace taverin {

// The number of co-occurring record pairs of two different types; first < second byte-wise.
struct TypePairCount {
  std::string first;
  std::string second;
  std::int64_t count = 0;
};

// For every unordered pair of positions i < j whose records have different types, the pair
// co-occurs unless the Allen relation of records[i] to records[j] is Precedes, Meets, MetBy or
// PrecededBy. Returns the pairs with a count of at least 1, ascending by (first, second).
//
// records must be in ascending valid_from (as query_range returns them); throws
// std::invalid_argument otherwise. Runs as one sweep over the records, so its cost grows with
// the records, the types active at each start and the records that run backwards, not with the
// square of the records.
std::vector<TypePairCount> count_co_occurrences(const std::vector<TemporalEvent>& records);

}  // namespace taverin
