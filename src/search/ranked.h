#pragma once
// One candidate of a ranked answer, the order every ranking of the search layer shares (higher
// score first, then later recorded_at, then earlier record), and the best few of a stream of them.

#include <algorithm>
#include <cstddef>
#include <limits>
#include <span>
#include <utility>
#include <vector>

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
class BestRanked {
 public:
  explicit BestRanked(std::size_t size) : size_(size) {
    constexpr std::size_t kMostReserved = 1024;  // A large size grows only as candidates come.
    kept_.reserve(std::min(size, kMostReserved));
  }

  // Whether candidate would be kept now.
  bool could_enter(const Ranked& candidate) const {
    return kept_.size() < size_ || (size_ > 0 && ranks_before(candidate, kept_.front()));
  }
  // Keeps candidate, which could enter, in place of the worst when full.
  void add(const Ranked& candidate) {
    if (kept_.size() == size_) {
      std::pop_heap(kept_.begin(), kept_.end(), ranks_before);
      kept_.pop_back();
    }
    kept_.push_back(candidate);
    std::push_heap(kept_.begin(), kept_.end(), ranks_before);
  }
  // The score a candidate needs at least to enter: the worst one's once full.
  double floor() const {
    return kept_.empty() || kept_.size() < size_ ? -std::numeric_limits<double>::infinity()
                                                 : kept_.front().score;
  }
  // In no order.
  std::span<const Ranked> kept() const { return kept_; }
  // Best first.
  std::vector<Ranked> take_sorted() {
    std::sort_heap(kept_.begin(), kept_.end(), ranks_before);
    return std::move(kept_);
  }

 private:
  std::size_t size_;
  std::vector<Ranked> kept_;
};

}  // namespace taverin
