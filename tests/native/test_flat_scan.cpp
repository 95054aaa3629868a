// The flat scan alone, on rows without a store: through the sketch and over the floats, of every
// row and of a subset, it gives what scoring every admitted row and sorting gives, ties broken
// by the key handed in and then by record.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "vectors/flat_scan.h"
#include "vectors/kernels.h"
#include "vectors/row_sketch.h"
#include "vectors/vector_rows.h"

namespace taverin {
namespace {

// Rows numbered as records 2·i + 1 (so records and rows differ), few distinct rows among many so
// equal scores are common, and every fifth record with no row.
struct ScanFixture {
  static constexpr std::size_t kDimension = 24;
  static constexpr std::uint32_t kRecords = 3000;
  VectorRows rows;
  RowSketch sketch;
  std::vector<float> unit;

  ScanFixture() {
    std::mt19937 random(5);
    std::normal_distribution<float> normal;
    std::vector<std::vector<float>> distinct(40, std::vector<float>(kDimension));
    for (auto& row : distinct) {
      for (float& value : row) value = normal(random);
    }
    for (std::uint32_t record = 0; record < kRecords; ++record) {
      if (record % 5 == 4) continue;
      rows.append(2 * record + 1, distinct[record % distinct.size()]);
    }
    sketch.catch_up(rows);
    std::vector<float> query(kDimension);
    for (float& value : query) value = normal(random);
    unit.resize(kDimension);
    write_unit(query, vector_length(query), unit.data());
  }

  // Every admitted row scored, sorted by score, key and record, the first count kept.
  std::vector<std::uint32_t> brute_force(const FlatRanking& ranking,
                                         const std::vector<std::uint32_t>* subset) const {
    struct Scored {
      float score;
      std::int64_t key;
      std::uint32_t record;
    };
    std::vector<Scored> scored;
    for (std::uint32_t row = 0; row < rows.size(); ++row) {
      if (subset && !std::binary_search(subset->begin(), subset->end(), row)) continue;
      const std::uint32_t record = rows.record_of_row(row);
      if (ranking.admit && !ranking.admit(record)) continue;
      scored.push_back(
          {dot(rows.row(row).data(), unit.data(), kDimension), ranking.tie_key(record), record});
    }
    std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
      if (a.score != b.score) return a.score > b.score;
      if (a.key != b.key) return a.key > b.key;
      return a.record < b.record;
    });
    std::vector<std::uint32_t> records;
    for (std::size_t at = 0; at < std::min(ranking.count, scored.size()); ++at) {
      records.push_back(scored[at].record);
    }
    return records;
  }
};

struct ScanCase {
  std::string name;
  bool through_sketch;
  bool subset;
  std::size_t count;
  bool (*admit)(std::uint32_t record);
};

std::string case_name(const testing::TestParamInfo<ScanCase>& info) {
  return info.param.name;
}

class FlatScan : public testing::TestWithParam<ScanCase> {};

TEST_P(FlatScan, GivesTheBestOfScoringEveryAdmittedRow) {
  static const ScanFixture fixture;
  const ScanCase& scan = GetParam();
  FlatRanking ranking;
  ranking.count = scan.count;
  if (scan.admit) ranking.admit = scan.admit;
  // A key that disagrees with record order, so the record breaks only the key's own ties.
  ranking.tie_key = [](std::uint32_t record) { return std::int64_t{record % 7}; };
  std::vector<std::uint32_t> subset_rows;
  if (scan.subset) {
    std::vector<std::uint32_t> records;
    for (std::uint32_t record = 0; record < 2 * ScanFixture::kRecords; record += 3) {
      records.push_back(record);  // Records without a row among them.
    }
    subset_rows = rows_in_order(fixture.rows, records);
    ASSERT_TRUE(std::is_sorted(subset_rows.begin(), subset_rows.end()));
    ASSERT_EQ(worth_sketching(fixture.rows, &subset_rows), subset_rows.size() >= 128);
  }
  const std::vector<std::uint32_t>* subset = scan.subset ? &subset_rows : nullptr;
  std::vector<std::uint32_t> found;
  for (const ScoredRecord& hit :
       flat_scan(fixture.rows, scan.through_sketch ? &fixture.sketch : nullptr, fixture.unit,
                 ranking, subset)) {
    EXPECT_EQ(hit.score, dot(fixture.rows.row(*fixture.rows.row_of(hit.record)).data(),
                             fixture.unit.data(), ScanFixture::kDimension));
    found.push_back(hit.record);
  }
  EXPECT_EQ(found, fixture.brute_force(ranking, subset));
}

bool every_third(std::uint32_t record) {
  return record % 3 == 0;
}
bool one_record(std::uint32_t record) {
  return record == 2 * 1001 + 1;
}
bool no_record(std::uint32_t) {
  return false;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlatScan,
    testing::Values(ScanCase{"SketchEveryRowTen", true, false, 10, nullptr},
                    ScanCase{"FloatsEveryRowTen", false, false, 10, nullptr},
                    ScanCase{"SketchEveryRowOne", true, false, 1, nullptr},
                    ScanCase{"SketchEveryRowMoreThanTies", true, false, 300, nullptr},
                    ScanCase{"FloatsEveryRowMoreThanRows", false, false, 5000, nullptr},
                    ScanCase{"SketchEveryRowNone", true, false, 0, nullptr},
                    ScanCase{"SketchSubsetTen", true, true, 10, nullptr},
                    ScanCase{"FloatsSubsetTen", false, true, 10, nullptr},
                    ScanCase{"SketchAdmitEveryThird", true, false, 25, every_third},
                    ScanCase{"FloatsAdmitEveryThird", false, false, 25, every_third},
                    ScanCase{"SketchSubsetAdmitEveryThird", true, true, 25, every_third},
                    ScanCase{"SketchAdmitOne", true, false, 10, one_record},
                    ScanCase{"FloatsAdmitNone", false, false, 10, no_record},
                    ScanCase{"SketchAdmitNone", true, false, 10, no_record}),
    case_name);

TEST(FlatScanRows, RowsInOrderSkipsRecordsWithoutARow) {
  VectorRows rows;
  for (std::uint32_t record : {1u, 4u, 9u}) rows.append(record, std::vector<float>{1, 2});
  const std::vector<std::uint32_t> records = {9, 0, 4, 100, 4};
  EXPECT_EQ(rows_in_order(rows, records), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_TRUE(rows_in_order(rows, {}).empty());
}

}  // namespace
}  // namespace taverin
