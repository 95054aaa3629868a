// The interval index against a plain scan: every window, in (from, record index) order.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "core/interval_index.h"

namespace taverin {
namespace {

using record_index = IntervalIndex::record_index;

// Compares the interval index with a plain scan on each window tried. IndexUnderTest gives every
// interval both to the index and to a vector, whose position serves as the record index, and
// expect_window asks both sides for overlaps and for starts within a range. The tests feed it
// touching edges, extreme ticks, random growth and bulk rebuilds; the last one drives a bare index
// to check clearing and reuse.
struct Interval {
  std::int64_t from;
  std::int64_t to;
};

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::vector<record_index> scan_overlapping(const std::vector<Interval>& all, std::int64_t start,
                                           std::int64_t end) {
  std::vector<record_index> hits;
  for (record_index i = 0; i < all.size(); ++i) {
    // Both ends are inclusive, and the two comparisons are made separately even for a backward
    // interval: 180..120 overlaps 100..200 because 180 <= 200 and 120 >= 100, but misses 150..150
    // because 180 > 150.
    if (all[i].from <= end && all[i].to >= start) hits.push_back(i);
  }
  // Hits were collected in ascending record index, so a stable sort by start alone yields (from,
  // record index) order.
  std::stable_sort(hits.begin(), hits.end(),
                   [&](record_index a, record_index b) { return all[a].from < all[b].from; });
  return hits;
}

std::vector<record_index> scan_starting(const std::vector<Interval>& all, std::int64_t low,
                                        std::int64_t high) {
  std::vector<record_index> hits;
  for (record_index i = 0; i < all.size(); ++i) {
    // The end of the interval plays no part here, and a range with low above high finds nothing.
    if (all[i].from >= low && all[i].from <= high) hits.push_back(i);
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [&](record_index a, record_index b) { return all[a].from < all[b].from; });
  return hits;
}

class IndexUnderTest {
 public:
  void add(Interval interval) {
    // The record index is the vector's size before the push, so inserting has to come first for
    // index and position to agree.
    index_.insert(from_ticks(interval.from), from_ticks(interval.to),
                  static_cast<record_index>(all_.size()));
    all_.push_back(interval);
  }
  void expect_window(std::int64_t start, std::int64_t end) const {
    std::vector<record_index> got;
    index_.overlapping(from_ticks(start), from_ticks(end), got);
    EXPECT_EQ(got, scan_overlapping(all_, start, end)) << "window " << start << ".." << end;
    std::vector<record_index> starting;
    index_.starting_within(from_ticks(start), from_ticks(end), starting);
    EXPECT_EQ(starting, scan_starting(all_, start, end)) << "starts " << start << ".." << end;
  }
  std::size_t size() const { return index_.size(); }
  // Refiles every interval in one sort, given in record order or (reversed) not.
  void rebuild(bool in_record_order) {
    std::vector<IntervalIndex::Entry> entries;
    for (record_index i = 0; i < all_.size(); ++i) entries.push_back({all_[i].from, all_[i].to, i});
    // Descending record indices make the rebuild restore the order of equal starts itself instead
    // of inheriting it from the input.
    if (!in_record_order) std::reverse(entries.begin(), entries.end());
    index_.rebuild(std::move(entries));
  }

 private:
  IntervalIndex index_;
  std::vector<Interval> all_;
};

TEST(IntervalIndex, EdgesTouchingAtOneInstantCount) {
  IndexUnderTest index;
  index.add({0, 99});
  index.add({0, 100});
  index.add({200, 300});
  index.add({201, 300});
  index.add({150, 150});  // A point.
  index.add({180, 120});  // Runs backwards.
  // Against 100..200, the interval ending at 99 misses by one tick and the one ending at 100
  // counts; likewise the start at 200 counts and the one at 201 does not.
  for (auto [start, end] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {100, 200}, {150, 150}, {120, 180}, {181, 119}, {kMin, kMax}, {301, kMax}}) {
    index.expect_window(start, end);
  }
}

TEST(IntervalIndex, ExtremeTimesAndEqualStarts) {
  IndexUnderTest index;
  // 1,000 intervals share just three start values, so nearly all of the result order rests on the
  // record index.
  for (int round = 0; round < 200; ++round) {
    index.add({kMin, kMax});
    index.add({kMax, kMin});
    index.add({kMin, kMin});
    index.add({kMax, kMax});
    index.add({7, 7});
  }
  // The window kMax..kMin runs backwards yet still matches each kMin..kMax interval, since both
  // comparisons hold.
  for (auto [start, end] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {kMin, kMin}, {kMax, kMax}, {kMin, kMax}, {kMax, kMin}, {7, 7}, {0, 6}}) {
    index.expect_window(start, end);
  }
}

// Random interleavings of adds and windows, across many block merges, with short and long,
// forward and backward intervals on a coarse grid so that equal starts are common.
TEST(IntervalIndex, MatchesAPlainScanWhileGrowing) {
  std::mt19937_64 random(11);
  for (const std::int64_t grid : {20, 1000, 100000}) {
    IndexUnderTest index;
    std::uniform_int_distribution<std::int64_t> point(0, grid);
    std::uniform_int_distribution<int> shape(0, 9);
    for (int step = 0; step < 3000; ++step) {
      const std::int64_t from = point(random);
      const int kind = shape(random);
      // One in ten runs backwards by up to a quarter of the grid, seven are short, at most a
      // fiftieth of it, and two may span it all. On the grid of 20 the short ones are points, as
      // point / 50 is 0.
      const std::int64_t to = kind == 0  ? from - point(random) / 4
                              : kind < 8 ? from + point(random) / 50
                                         : from + point(random);
      index.add({from, to});
      // Each of the first 70 sizes is checked, then every 97th step.
      if (step % 97 == 0 || step < 70) {
        const std::int64_t a = point(random), b = point(random);
        // A forward window from the smaller point, a tenth as long as the distance between the
        // two.
        index.expect_window(std::min(a, b), std::min(a, b) + (b > a ? b - a : a - b) / 10);
        // The points are used as drawn, so this window often runs backwards.
        index.expect_window(a, b);
      }
    }
    EXPECT_EQ(index.size(), 3000u);
  }
}

// A bulk rebuild sorts by start in one go: times across the whole range, negative and
// extreme, equal starts (which must stay in record order) and backward intervals.
TEST(IntervalIndex, ARebuildAnswersAsInsertingOneByOne) {
  std::mt19937_64 random(3);
  for (const bool in_record_order : {true, false}) {
    IndexUnderTest index;
    for (int step = 0; step < 2000; ++step) {
      // Multiples of 20 start at kMin and the other multiples of 10 at kMax; steps ending in 1
      // take any 64-bit value, and the rest fall in -32..31, where equal starts are frequent.
      const std::int64_t from = step % 10 == 0   ? (step % 20 == 0 ? kMin : kMax)
                                : step % 10 == 1 ? static_cast<std::int64_t>(random())
                                                 : static_cast<std::int64_t>(random() % 64) - 32;
      // kMin is excluded because from - 1 would overflow there; the next line caps the end at kMax
      // for the same reason.
      const bool backwards = step % 9 == 0 && from != kMin;
      const std::int64_t to = backwards ? from - 1 : (from > kMax - 10 ? kMax : from + 10);
      index.add({from, to});
    }
    index.rebuild(in_record_order);
    EXPECT_EQ(index.size(), 2000u);
    for (auto [start, end] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {kMin, kMax}, {kMin, kMin}, {kMax, kMax}, {-5, 5}, {0, 0}, {-32, -32}, {1, 0}}) {
      index.expect_window(start, end);
    }
  }
}

TEST(IntervalIndex, ClearForgetsEverything) {
  IntervalIndex index;
  for (record_index i = 0; i < 500; ++i) index.insert(from_ticks(i), from_ticks(i + 5), i);
  index.clear();
  std::vector<record_index> got;
  index.overlapping(kEarliestTime, from_ticks(kMax), got);
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(index.empty());
  // A cleared index must accept new entries, and the record index need not start from 0 again.
  index.insert(from_ticks(3), from_ticks(4), 9);
  index.overlapping(from_ticks(4), from_ticks(4), got);
  EXPECT_EQ(got, (std::vector<record_index>{9}));
}

}  // namespace
}  // namespace taverin
