#pragma once
// One candidate of a ranked answer, the order every ranking of the search layer shares (higher
// score first, then later recorded_at, then earlier record), and the best few of a stream of them.

#include <cstddef>
#include <limits>

#include "base/best_of.h"
#include "core/stored_event.h"
#include "core/time_point.h"

namespace taverin {

struct Ranked {
  double score;
  time_point recorded_at;
  record_index record;
};

inline bool ranks_before(const Ranked& a, const Ranked& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.recorded_at != b.recorded_at) return a.recorded_at > b.recorded_at;
  return a.record < b.record;
}

// The best size candidates offered so far. Invariant: at most size kept, the worst of them on
// top of a heap, so a candidate is judged against it in constant time.
class BestRanked : public BestOf<Ranked, ranks_before> {
 public:
  using BestOf::BestOf;

  // The score a candidate needs at least to enter: the worst one's once full.
  double floor() const {
    return kept().empty() || !full() ? -std::numeric_limits<double>::infinity() : worst().score;
  }
};

}  // namespace taverin
