/*
 * Answers overlap and start-range queries over entries split between a small unsorted tail and
 * sorted blocks. insert() fills the tail; once full, seal_tail() sorts it into a block and merges
 * that with older blocks of similar size, while rebuild() replaces everything with one tail or one
 * block. Queries gather hits from the blocks and the tail in no overall order, and sorted_into()
 * orders them at the end.
 */
#include "core/interval_index.h"

#include <algorithm>
#include <utility>

namespace taverin {
namespace {

bool entry_before(const auto& a, const auto& b) {
  return a.from != b.from ? a.from < b.from : a.index < b.index;
}

// Sorts entries given in ascending record index into (from, record index) order: a stable
// least-significant-digit radix sort on from, sixteen bits a pass, skipping the digits every
// entry shares (the high ones, for times that lie within a few years).
void sort_by_from(std::vector<IntervalIndex::Entry>& entries) {
  constexpr int kDigitBits = 16;
  constexpr int kDigits = 64 / kDigitBits;
  constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
  constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;
  const auto digit = [](const IntervalIndex::Entry& entry, int which) {
    // Flipping the sign bit makes unsigned order match signed order: -1 becomes 0x7FFF... and 0
    // becomes 0x8000..., so times before the epoch come first.
    const std::uint64_t key = static_cast<std::uint64_t>(entry.from) ^ kSignBit;
    return static_cast<std::size_t>((key >> (which * kDigitBits)) & (kBuckets - 1));
  };
  std::vector<IntervalIndex::Entry> buffer(entries.size());
  std::vector<std::size_t> counts(kBuckets);
  for (int which = 0; which < kDigits; ++which) {
    std::fill(counts.begin(), counts.end(), 0);
    for (const auto& entry : entries) ++counts[digit(entry, which)];
    // When the first entry's bucket holds them all, the pass would change nothing. front() needs a
    // non-empty list; rebuild() sends only kTailCapacity entries or more here.
    if (counts[digit(entries.front(), which)] == entries.size()) continue;
    std::size_t next = 0;
    // Turns counts into the first position of each bucket: 3, 0, 2 becomes 0, 3, 3.
    for (std::size_t& count : counts) next += std::exchange(count, next);
    // Going forward keeps entries with equal digits in their previous order, which preserves the
    // work of the lower digits and, for equal times, the record order.
    for (const auto& entry : entries) buffer[counts[digit(entry, which)]++] = entry;
    entries.swap(buffer);
  }
}

}  // namespace

void IntervalIndex::insert(time_point from, time_point to, record_index index) {
  tail_.push_back({from.time_since_epoch().count(), to.time_since_epoch().count(), index});
  ++size_;
  if (tail_.size() == kTailCapacity) seal_tail();
}

void IntervalIndex::rebuild(std::vector<Entry> entries) {
  clear();
  size_ = entries.size();
  // The tail may be in any order, since queries scan all of it. Exactly kTailCapacity entries go
  // into a block, so the tail stays below its limit.
  if (entries.size() < kTailCapacity) {
    tail_ = std::move(entries);
    return;
  }
  const bool in_record_order =
      std::is_sorted(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.index < b.index; });
  // The radix sort never looks at index, so ties on from come out right only if the input is
  // already in record order.
  if (in_record_order) {
    sort_by_from(entries);
  } else {
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return entry_before(a, b); });
  }
  blocks_.push_back(make_block(entries));
}

void IntervalIndex::clear() {
  blocks_.clear();
  tail_.clear();
  size_ = 0;
}

void IntervalIndex::seal_tail() {
  std::sort(tail_.begin(), tail_.end(),
            [](const Entry& a, const Entry& b) { return entry_before(a, b); });
  Block block = make_block(tail_);
  tail_.clear();
  // Merge while the newest block would not be less than half the one before it.
  while (!blocks_.empty() && blocks_.back().size() <= 2 * block.size()) {
    // With blocks of 192 and 64 and a new one of 64, 64 <= 128 merges to 128, then 192 <= 256
    // merges to 320. The loop ends when the block before is more than twice as large.
    block = merge_blocks(blocks_.back(), block);
    blocks_.pop_back();
  }
  blocks_.push_back(std::move(block));
}

IntervalIndex::Block IntervalIndex::make_block(const std::vector<Entry>& sorted) {
  Block block;
  const std::size_t count = sorted.size();
  block.from.resize(count);
  block.to.resize(count);
  block.index.resize(count);
  block.max_to.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    block.from[i] = sorted[i].from;
    block.to[i] = sorted[i].to;
    block.index[i] = sorted[i].index;
  }
  fill_max_to(block, 0, count);
  return block;
}

IntervalIndex::Block IntervalIndex::merge_blocks(const Block& first, const Block& second) {
  Block merged;
  const std::size_t count = first.size() + second.size();
  merged.from.reserve(count);
  merged.to.reserve(count);
  merged.index.reserve(count);
  std::size_t a = 0, b = 0;
  auto take = [&merged](const Block& block, std::size_t& i) {
    merged.from.push_back(block.from[i]);
    merged.to.push_back(block.to[i]);
    merged.index.push_back(block.index[i]);
    ++i;
  };
  while (a < first.size() && b < second.size()) {
    // Ties on from go to the lower record index, the same order as entry_before.
    const bool first_wins = first.from[a] != second.from[b] ? first.from[a] < second.from[b]
                                                            : first.index[a] < second.index[b];
    first_wins ? take(first, a) : take(second, b);
  }
  while (a < first.size()) take(first, a);
  while (b < second.size()) take(second, b);
  // The maxima belong to positions in the old trees, so they are worked out afresh rather than
  // merged.
  merged.max_to.resize(count);
  fill_max_to(merged, 0, count);
  return merged;
}

// Recursion depth is the tree's height, log2 of the block size.
std::int64_t IntervalIndex::fill_max_to(Block& block, std::size_t lo, std::size_t hi) {
  // The smallest value lets an empty subtree lose every comparison.
  if (lo >= hi) return std::numeric_limits<std::int64_t>::min();
  // collect_in_block must split ranges with this same midpoint, or it would read the maximum of
  // some other range.
  const std::size_t mid = lo + (hi - lo) / 2;
  const std::int64_t left = fill_max_to(block, lo, mid);
  const std::int64_t right = fill_max_to(block, mid + 1, hi);
  block.max_to[mid] = std::max({block.to[mid], left, right});
  return block.max_to[mid];
}

void IntervalIndex::collect_in_block(const Block& block, std::int64_t start, std::int64_t end,
                                     std::vector<Hit>& hits) {
  // Only positions before the first start after the window's end can qualify.
  const std::size_t limit = static_cast<std::size_t>(
      std::upper_bound(block.from.begin(), block.from.end(), end) - block.from.begin());
  // A subtree is entered only when it starts inside [0, limit) and its greatest end reaches the
  // window, so every entered subtree wholly inside the limit holds at least one hit.
  std::pair<std::size_t, std::size_t> stack[2 * 64];
  // Each step takes one range off and puts at most two halves back, so the stack grows by at most
  // one per level of the tree, and halving a 64-bit size gives no more than 64 levels.
  std::size_t depth = 0;
  stack[depth++] = {0, block.size()};
  // For starts 1, 3, 5, 9 with ends 2, 8, 6, 10 and the window 4 to 6, limit is 3. The root at
  // position 2 is a hit, position 3 is never entered, position 1 is a hit, and position 0 is
  // dropped because its greatest end is 2.
  while (depth > 0) {
    const auto [lo, hi] = stack[--depth];
    if (lo >= hi || lo >= limit) continue;
    const std::size_t mid = lo + (hi - lo) / 2;
    if (block.max_to[mid] < start) continue;
    // Being below limit already proves from <= end, so only the entry's own end is left to test.
    if (mid < limit && block.to[mid] >= start) hits.emplace_back(block.from[mid], block.index[mid]);
    stack[depth++] = {lo, mid};
    if (mid + 1 < limit) stack[depth++] = {mid + 1, hi};
  }
}

void IntervalIndex::sorted_into(std::vector<Hit>& hits, std::vector<record_index>& out) {
  // Pairs compare by from, then by record index. The caller's hits are reordered too.
  std::sort(hits.begin(), hits.end());
  out.reserve(out.size() + hits.size());
  for (const auto& hit : hits) out.push_back(hit.second);
}

void IntervalIndex::collect_overlapping(time_point start, time_point end,
                                        std::vector<Hit>& hits) const {
  const std::int64_t start_ticks = start.time_since_epoch().count();
  const std::int64_t end_ticks = end.time_since_epoch().count();
  for (const Block& block : blocks_) collect_in_block(block, start_ticks, end_ticks, hits);
  for (const Entry& entry : tail_) {
    // Both bounds are inclusive, as in the blocks: an entry that ends exactly at start is a hit.
    if (entry.from <= end_ticks && entry.to >= start_ticks) {
      hits.emplace_back(entry.from, entry.index);
    }
  }
}

void IntervalIndex::collect_starting_within(time_point lowest, time_point highest,
                                            std::vector<Hit>& hits) const {
  const std::int64_t low = lowest.time_since_epoch().count();
  const std::int64_t high = highest.time_since_epoch().count();
  for (const Block& block : blocks_) {
    auto first = std::lower_bound(block.from.begin(), block.from.end(), low);
    // Searching from first onwards gives an empty range, not a reversed one, when lowest lies
    // after highest.
    auto last = std::upper_bound(first, block.from.end(), high);
    for (auto it = first; it != last; ++it) {
      const auto position = static_cast<std::size_t>(it - block.from.begin());
      hits.emplace_back(*it, block.index[position]);
    }
  }
  for (const Entry& entry : tail_) {
    if (entry.from >= low && entry.from <= high) hits.emplace_back(entry.from, entry.index);
  }
}

void IntervalIndex::overlapping(time_point start, time_point end,
                                std::vector<record_index>& out) const {
  std::vector<Hit> hits;
  collect_overlapping(start, end, hits);
  sorted_into(hits, out);
}

void IntervalIndex::starting_within(time_point lowest, time_point highest,
                                    std::vector<record_index>& out) const {
  std::vector<Hit> hits;
  collect_starting_within(lowest, highest, hits);
  sorted_into(hits, out);
}

}  // namespace taverin
