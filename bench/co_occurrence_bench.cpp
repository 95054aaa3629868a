// Times the co-occurrence sweep against the pairwise reference on baselines of 20 event types.
// Usage: taverin_co_occurrence_bench N...; prints one line per N: "N sweep_secs pairwise_secs".
// Exits non-zero when the two counts differ.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "anomaly/co_occurrence.h"
#include "co_occurrence_reference.h"

namespace {

using taverin::TemporalEvent;

constexpr int kTypeCount = 20;
constexpr std::int64_t kSecondsBetweenStarts = 60;  // On average, per record.
constexpr std::int64_t kLongestSpanSecs = 1200;     // So a record overlaps about 20 others.
constexpr int kPointsInTen = 1;

// n records of 20 types in ascending valid_from, as query_range returns a baseline.
std::vector<TemporalEvent> make_baseline(std::size_t n) {
  std::mt19937_64 random(n);
  const std::int64_t horizon = static_cast<std::int64_t>(n) * kSecondsBetweenStarts;
  std::uniform_int_distribution<std::int64_t> start(0, horizon), span(1, kLongestSpanSecs);
  std::uniform_int_distribution<int> type(0, kTypeCount - 1), tenth(0, 9);
  std::vector<TemporalEvent> records(n);
  for (TemporalEvent& record : records) {
    const std::int64_t from = start(random);
    const std::int64_t length = tenth(random) < kPointsInTen ? 0 : span(random);
    record.type = "type-" + std::to_string(type(random));
    record.valid_from = taverin::from_ticks(from * taverin::kTicksPerSecond);
    record.valid_to = taverin::from_ticks((from + length) * taverin::kTicksPerSecond);
  }
  std::sort(records.begin(), records.end(),
            [](const auto& a, const auto& b) { return a.valid_from < b.valid_from; });
  return records;
}

template <typename Count>
double seconds_of(Count count, std::vector<taverin::TypePairCount>& result) {
  const auto began = std::chrono::steady_clock::now();
  result = count();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

bool same(const std::vector<taverin::TypePairCount>& a,
          const std::vector<taverin::TypePairCount>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.first == y.first && x.second == y.second && x.count == y.count;
  });
}

}  // namespace

int main(int argc, char** argv) {
  for (int arg = 1; arg < argc; ++arg) {
    const auto records = make_baseline(std::strtoull(argv[arg], nullptr, 10));
    std::vector<taverin::TypePairCount> swept, paired;
    const double sweep = seconds_of([&] { return taverin::count_co_occurrences(records); }, swept);
    const double pairwise = seconds_of(
        [&] { return taverin::reference::count_co_occurrences_pairwise(records); }, paired);
    if (!same(swept, paired)) {
      std::fprintf(stderr, "counts differ for %zu records\n", records.size());
      return EXIT_FAILURE;
    }
    std::printf("%zu %.6f %.6f\n", records.size(), sweep, pairwise);
  }
  return EXIT_SUCCESS;
}
