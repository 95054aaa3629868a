// Where conditions as the C++ library takes them: which stored texts read as numbers, and the
// conditions search refuses before it reads anything (the front ends cannot build them).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/temporal_core.h"
#include "search/search.h"
#include "search/where_condition.h"

namespace taverin {
namespace {

TEST(WhereCondition, OnlyAWholeFiniteDecimalNumberReadsAsANumber) {
  // Expected values are compared with ==, so "-0" passes whether it reads as 0.0 or -0.0. "1e400"
  // is too large for a double and must give no value, not infinity.
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"10", 10},
      {"-3.5", -3.5},
      {"1e3", 1000},
      {".5", 0.5},
      {"5.", 5},
      {"-0", 0},
      {"1E-2", 0.01},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"+1", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"-infinity", std::nullopt},
      {"0x10", std::nullopt},
      {"1e400", std::nullopt},
      {"1e", std::nullopt},
      {"-", std::nullopt},
      {"1,5", std::nullopt},
  };
  for (const auto& [text, number] : cases) EXPECT_EQ(read_number(text), number) << text;
}

TEST(WhereCondition, SearchRefusesConditionsNoFrontEndWouldBuild) {
  // The store stays empty throughout, so a refusal below cannot depend on comparing a condition
  // with any record.
  TemporalCore core;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The $in case puts its infinity second, after a string, so checking only the first value would
  // miss it.
  const std::vector<std::pair<WhereCondition, std::string>> cases = {
      {{"n", WhereOperator::kGt, {}}, "search: where[\"n\"] $gt takes one value, not 0"},
      {{"n", WhereOperator::kEq, {1.0, 2.0}}, "search: where[\"n\"] $eq takes one value, not 2"},
      {{"n", WhereOperator::kLte, {nan}},
       "search: where[\"n\"] $lte compares with a number that is not finite"},
      {{"n", WhereOperator::kIn, {std::string("a"), -HUGE_VAL}},
       "search: where[\"n\"] $in compares with a number that is not finite"},
  };
  for (const auto& [condition, message] : cases) {
    SearchRequest request;
    request.filters.where = {condition};
    try {
      search(core, request);
      // Reached only when search returns normally; without it a condition that was wrongly
      // accepted would pass unnoticed. The failure is not fatal, so the remaining cases still run.
      ADD_FAILURE() << message;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
  // An empty $in list is accepted, unlike $gt with no value: search must return without throwing,
  // and with no hits.
  SearchRequest empty_in;
  empty_in.filters.where = {{"n", WhereOperator::kIn, {}}};
  EXPECT_TRUE(search(core, empty_in).hits.empty());
}

}  // namespace
}  // namespace taverin
