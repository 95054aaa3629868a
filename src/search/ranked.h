#pragma once
// One candidate of a ranked answer, and the order every ranking of the search layer shares:
// higher score first, then later recorded_at, then earlier record.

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

}  // namespace taverin
