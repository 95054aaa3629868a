#pragma once
// The best few of a stream of entries, by an order handed in (Before(a, b): a ranks before b).
// Invariant: at most size() kept, the worst of them on top of a heap, so an entry is judged
// against it in constant time.

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace taverin {

template <typename Entry, auto Before>
class BestOf {
 public:
  explicit BestOf(std::size_t size) : size_(size) {
    constexpr std::size_t kMostReserved = 1024;  // A large size grows only as entries come.
    kept_.reserve(std::min(size, kMostReserved));
  }

  bool full() const { return kept_.size() == size_; }
  // The worst kept; only when something is kept.
  const Entry& worst() const { return kept_.front(); }
  // Whether entry would be kept now.
  bool could_enter(const Entry& entry) const {
    return kept_.size() < size_ || (size_ > 0 && Before(entry, kept_.front()));
  }
  // Keeps entry, which could enter, in place of the worst when full.
  void add(const Entry& entry) {
    if (full()) {
      std::pop_heap(kept_.begin(), kept_.end(), Before);
      kept_.pop_back();
    }
    kept_.push_back(entry);
    std::push_heap(kept_.begin(), kept_.end(), Before);
  }
  // In no order.
  std::span<const Entry> kept() const { return kept_; }
  // Best first.
  std::vector<Entry> take_sorted() {
    std::sort_heap(kept_.begin(), kept_.end(), Before);
    return std::move(kept_);
  }

 private:
  std::size_t size_;
  std::vector<Entry> kept_;
};

}  // namespace taverin
