// What Python cannot reach: tick arithmetic at the extremes, the text helpers, and the
// co-occurrence sweep's input check.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "anomaly/anomaly_detector.h"
#include "anomaly/co_occurrence.h"
#include "anomaly/report_text.h"
#include "co_occurrence_reference.h"

namespace taverin {
namespace {

// Exercises the anomaly helpers directly: tick differences in seconds, fixed-point text, UTF-8
// cutting and the co-occurrence count. For the count, random_records builds short event lists, the
// sweep and the pairwise reference both count them, and describe turns each result into one string
// for comparison. A table of boundary shapes then pins the expected number by hand and compares
// with the reference as well. These two constants are the ends of the tick range, where plain
// signed subtraction would overflow.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// 10,000 ticks make a millisecond. 9,999 ticks drop to 0, and -19,999 become -1 ms, where rounding
// down would give -2 ms.
TEST(SecondsBetween, TruncatesToWholeMillisecondsTowardZero) {
  EXPECT_EQ(seconds_between(from_ticks(0), from_ticks(9'999)), 0.0);
  EXPECT_EQ(seconds_between(from_ticks(0), from_ticks(10'000)), 0.001);
  EXPECT_EQ(seconds_between(from_ticks(0), from_ticks(-19'999)), -0.001);
  EXPECT_EQ(seconds_between(from_ticks(5), from_ticks(5 + 36'000'000'000)), 3600.0);
}

TEST(SecondsBetween, SpansOfTheWholeTickRangeDoNotOverflow) {
  // The true span is 2^64 - 1 ticks, too large for a signed 64-bit value, so the expectation is
  // built unsigned. kMax * 2 is one tick short of it, which the division by 10,000 drops.
  const double whole_range = static_cast<double>(std::uint64_t{kMax} * 2 / 10'000) / 1000.0;
  EXPECT_EQ(seconds_between(from_ticks(kMin), from_ticks(kMax)), whole_range);
  EXPECT_EQ(seconds_between(from_ticks(kMax), from_ticks(kMin)), -whole_range);
  EXPECT_EQ(seconds_between(kEarliestTime, from_ticks(0)),
            static_cast<double>(std::uint64_t{kMax} / 10'000) / 1000.0);
}

TEST(FormatFixed, WritesSixDecimalsWhateverTheMagnitude) {
  EXPECT_EQ(format_fixed(0.5), "0.500000");
  EXPECT_EQ(format_fixed(-3600.0), "-3600.000000");
  EXPECT_EQ(format_fixed(std::nan("")), "nan");
  EXPECT_EQ(format_fixed(-std::numeric_limits<double>::infinity()), "-inf");
  const std::string huge = format_fixed(1e300);
  // 1e300 has 301 digits before the point; the point and six decimals add 7.
  EXPECT_EQ(huge.size(), 301u + 7u);
  EXPECT_EQ(huge.substr(huge.size() - 7), ".000000");
}

TEST(Utf8Prefix, CutsAtTheLastWholeCharacter) {
  EXPECT_EQ(utf8_prefix("short", 60), "short");
  EXPECT_EQ(utf8_prefix("abcdef", 3), "abc");
  EXPECT_EQ(utf8_prefix("a\xC3\xA9", 2), "a");          // é would need bytes 2 and 3.
  EXPECT_EQ(utf8_prefix("a\xC3\xA9", 3), "a\xC3\xA9");  // Exactly fits.
  // Two characters of three bytes each: a limit of 5 falls inside the second, so only the first 3
  // bytes remain.
  EXPECT_EQ(utf8_prefix("\xE2\x82\xAC\xE2\x82\xAC", 5), "\xE2\x82\xAC");
  // The first character needs four bytes, so a limit of 3 leaves nothing rather than a broken
  // sequence.
  EXPECT_EQ(utf8_prefix("\xF0\x9D\x84\x9E!", 3), "");
  EXPECT_EQ(utf8_prefix("\xF0\x9D\x84\x9E!", 4), "\xF0\x9D\x84\x9E");
}

// The sweep requires ascending valid_from and throws instead of miscounting; an empty list meets
// the requirement.
TEST(CountCoOccurrences, RefusesRecordsOutOfStartOrder) {
  TemporalEvent later, earlier;
  later.valid_from = from_ticks(10);
  earlier.valid_from = from_ticks(5);
  EXPECT_THROW(count_co_occurrences({later, earlier}), std::invalid_argument);
  EXPECT_TRUE(count_co_occurrences({}).empty());
}

TemporalEvent record(std::string type, std::int64_t from, std::int64_t to) {
  TemporalEvent event;
  event.type = std::move(type);
  event.valid_from = from_ticks(from);
  event.valid_to = from_ticks(to);
  return event;
}

// Keeps the order of the pairs, so two results compare equal only if they also list them alike.
// The reference lists them in map order, by first and then second type.
std::string describe(const std::vector<TypePairCount>& counts) {
  std::string text;
  for (const auto& pair : counts) {
    text += pair.first + "/" + pair.second + "=" + std::to_string(pair.count) + " ";
  }
  return text;
}

// Records over a few ticks, so equal endpoints, points and backward intervals are common; in
// ascending valid_from with ties in random order, as query_range may give them.
std::vector<TemporalEvent> random_records(std::mt19937_64& random) {
  // "ab" extends "a", and "B" sorts before "a" by byte value, so the ordering within a pair is
  // tested along with the counts.
  static const std::vector<std::string> kTypes = {"a", "b", "c", "ab", "B"};
  std::uniform_int_distribution<std::size_t> count(0, 40), type(0, kTypes.size() - 1);
  std::uniform_int_distribution<std::int64_t> tick(0, 12), shape(0, 9);
  std::vector<TemporalEvent> records;
  for (std::size_t n = count(random); n > 0; --n) {
    const std::int64_t from = tick(random);
    const std::int64_t kind = shape(random);
    // Of ten shapes, two give points, two give an unrelated end that may lie before the start, and
    // six run forward by 0 to 4 ticks.
    const std::int64_t to = kind < 2 ? from : kind < 4 ? tick(random) : from + tick(random) / 3;
    records.push_back(record(kTypes[type(random)], from, to));
  }
  // A stable sort leaves equal starts in the order they were drawn.
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.valid_from < b.valid_from; });
  return records;
}

TEST(CountCoOccurrences, EqualsThePairwiseRuleOnRandomRecords) {
  // The fixed seed repeats the same lists on each run with the same library, so a reported round
  // can be replayed.
  std::mt19937_64 random(20240601);
  for (int round = 0; round < 3000; ++round) {
    const auto records = random_records(random);
    ASSERT_EQ(describe(count_co_occurrences(records)),
              describe(reference::count_co_occurrences_pairwise(records)))
        << "round " << round;
  }
}

TEST(CountCoOccurrences, CountsTheAllenCasesOfPointsAndBackwardIntervals) {
  struct Case {
    const char* name;
    std::vector<TemporalEvent> records;
    std::int64_t expected;  // Count of the pair (a, b).
  };
  // Each list is already in ascending valid_from, as the sweep demands. In "backward ending at
  // start", b runs from 8 to 2 and its end equals a's start, which classifies as met-by and does
  // not count; with a starting at 0 the same b counts once.
  const std::vector<Case> cases = {
      {"overlap", {record("a", 0, 10), record("b", 5, 15)}, 1},
      {"meets", {record("a", 0, 10), record("b", 10, 15)}, 0},
      {"equal points", {record("a", 5, 5), record("b", 5, 5)}, 1},
      {"point at start is met", {record("a", 5, 10), record("b", 5, 5)}, 0},
      {"point inside", {record("a", 0, 10), record("b", 5, 5)}, 1},
      {"point at end is met", {record("a", 0, 10), record("b", 10, 10)}, 0},
      {"backward ending after start", {record("a", 0, 10), record("b", 8, 2)}, 1},
      {"backward ending at start", {record("a", 2, 10), record("b", 8, 2)}, 0},
      {"backward first", {record("a", 0, -5), record("b", 0, 10)}, 0},
      {"same start", {record("a", 3, 4), record("b", 3, 9)}, 1},
      {"extreme ticks", {record("a", kMin, kMax), record("b", 0, kMin + 1)}, 1},
  };
  for (const Case& c : cases) {
    const auto counts = count_co_occurrences(c.records);
    // The lists hold only types a and b, so at most one pair can appear; no entry means a count of
    // 0.
    EXPECT_EQ(counts.empty() ? 0 : counts.front().count, c.expected) << c.name;
    EXPECT_EQ(describe(counts), describe(reference::count_co_occurrences_pairwise(c.records)))
        << c.name;
  }
}

}  // namespace
}  // namespace taverin
