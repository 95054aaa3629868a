#pragma once
// An interval index over (from, to, record index) entries that stays current while entries are
// appended: every entry with from <= end and to >= start, in ascending (from, record index).
// Finding the k hits costs O(log^2 n + k) and sorting them O(k log k) (the tail and each block
// answer in their own order), so a query costs O(log^2 n + k log k). Entries whose to lies before
// their from are answered by the same rule.
//
// Invariant: every entry lives in exactly one place, either the tail (unsorted, fewer than
// kTailCapacity entries) or one block. Each block is sorted by (from, record index) and carries
// an implicit balanced tree over its positions: the node at the middle of [lo, hi) has [lo, mid)
// and [mid + 1, hi) as subtrees, and max_to[mid] is the greatest to in [lo, hi). Blocks are kept
// in order of decreasing size, each more than twice the next (the logarithmic method), so there
// are O(log n) of them and each entry is merged O(log n) times over its life.
// Not thread-safe: the store that owns it guards it.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/time_point.h"

namespace taverin {

class IntervalIndex {
 public:
  using record_index = std::uint32_t;
  // One entry found: its from (in ticks) and record index, the order every answer is sorted by.
  using Hit = std::pair<std::int64_t, record_index>;

  struct Entry {
    std::int64_t from;
    std::int64_t to;
    record_index index;
  };

  // Files an entry; amortised O(log n).
  void insert(time_point from, time_point to, record_index index);
  // Replaces every entry with the given ones in one sort, O(n log n): for filing many at once.
  void rebuild(std::vector<Entry> entries);
  // Drops every entry.
  void clear();
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  // Appends to out the record indices of the entries with from <= end and to >= start, in
  // ascending (from, record index).
  void overlapping(time_point start, time_point end, std::vector<record_index>& out) const;
  // Appends to out the record indices of the entries with lowest <= from <= highest, in
  // ascending (from, record index).
  void starting_within(time_point lowest, time_point highest, std::vector<record_index>& out) const;
  // As the two above, appending the hits to hits unsorted, for merging answers of several
  // indexes.
  void collect_overlapping(time_point start, time_point end, std::vector<Hit>& hits) const;
  void collect_starting_within(time_point lowest, time_point highest, std::vector<Hit>& hits) const;
  // Sorts hits into (from, record index) order and appends their record indices to out.
  static void sorted_into(std::vector<Hit>& hits, std::vector<record_index>& out);

 private:
  static constexpr std::size_t kTailCapacity = 64;

  // One sorted run, in columns; max_to holds the implicit tree's subtree maxima.
  struct Block {
    std::vector<std::int64_t> from;
    std::vector<std::int64_t> to;
    std::vector<std::int64_t> max_to;
    std::vector<record_index> index;

    std::size_t size() const { return from.size(); }
  };
  void seal_tail();
  static Block make_block(const std::vector<Entry>& sorted);
  static Block merge_blocks(const Block& first, const Block& second);
  static std::int64_t fill_max_to(Block& block, std::size_t lo, std::size_t hi);
  static void collect_in_block(const Block& block, std::int64_t start, std::int64_t end,
                               std::vector<Hit>& hits);

  std::vector<Block> blocks_;
  std::vector<Entry> tail_;
  std::size_t size_ = 0;
};

}  // namespace taverin
