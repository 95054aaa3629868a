// The classification steps on raw endpoints: proper intervals, points and inverted intervals.

#include <gtest/gtest.h>

#include <stdexcept>

#include "reasoning/allen_relation.h"

namespace taverin {
namespace {

// Checks the classifier and the name parser for Allen relations. Each row gives the raw ticks of
// interval a, then of interval b, and the relation of a to b that must come out; one parameterised
// test turns the ticks into time points and compares. The parser tests use no rows: one walks the
// name array by index, the other feeds spellings that must throw.
struct ClassifyCase {
  // Becomes the suffix of the generated test's name, so it must be unique in the table and hold
  // only letters, digits and underscores.
  const char* name;
  // A from may be greater than its to; the inverted rows depend on nothing reordering them.
  std::int64_t a_from, a_to, b_from, b_to;
  AllenRelation expected;
};

class ClassifyAllen : public testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyAllen, FollowsTheDecisionSteps) {
  const ClassifyCase& c = GetParam();
  EXPECT_EQ(classify_allen_relation(from_ticks(c.a_from), from_ticks(c.a_to), from_ticks(c.b_from),
                                    from_ticks(c.b_to)),
            c.expected);
}

using enum AllenRelation;
// Where two relations fit, the row fixes which one wins. a = 10..20 against b = 20..20 both
// touches at 20 and shares its end, and must give kMeets, not kFinishedBy; a = 20..20 against b =
// 10..20 must give kFinishes, not kMetBy.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClassifyAllen,
    testing::Values(ClassifyCase{"precedes", 10, 20, 21, 30, kPrecedes},
                    ClassifyCase{"meets", 10, 20, 20, 30, kMeets},
                    ClassifyCase{"overlaps", 10, 30, 20, 40, kOverlaps},
                    ClassifyCase{"finished_by", 10, 30, 20, 30, kFinishedBy},
                    ClassifyCase{"contains", 10, 40, 20, 30, kContains},
                    ClassifyCase{"starts", 10, 20, 10, 30, kStarts},
                    ClassifyCase{"equals", 10, 20, 10, 20, kEquals},
                    ClassifyCase{"started_by", 10, 30, 10, 20, kStartedBy},
                    ClassifyCase{"during", 20, 30, 10, 40, kDuring},
                    ClassifyCase{"finishes", 20, 30, 10, 30, kFinishes},
                    ClassifyCase{"overlapped_by", 20, 40, 10, 30, kOverlappedBy},
                    ClassifyCase{"met_by", 20, 30, 10, 20, kMetBy},
                    ClassifyCase{"preceded_by", 21, 30, 10, 20, kPrecededBy},
                    ClassifyCase{"point_at_start_meets", 20, 20, 20, 30, kMeets},
                    ClassifyCase{"point_inside_is_during", 20, 20, 10, 30, kDuring},
                    ClassifyCase{"point_at_end_finishes", 20, 20, 10, 20, kFinishes},
                    ClassifyCase{"equal_points_are_equal", 20, 20, 20, 20, kEquals},
                    ClassifyCase{"point_before_point", 20, 20, 25, 25, kPrecedes},
                    ClassifyCase{"point_after_point", 25, 25, 20, 20, kPrecededBy},
                    ClassifyCase{"interval_meets_point_at_end", 10, 20, 20, 20, kMeets},
                    ClassifyCase{"interval_contains_inner_point", 10, 20, 15, 15, kContains},
                    ClassifyCase{"interval_met_by_point_at_start", 10, 20, 10, 10, kMetBy},
                    ClassifyCase{"inverted_a_before_b", 20, 10, 30, 40, kPrecedes},
                    ClassifyCase{"inverted_a_inside_b", 30, 20, 10, 40, kDuring},
                    ClassifyCase{"inverted_a_end_at_b_start", 30, 20, 20, 25, kMeets},
                    ClassifyCase{"inverted_b_ends_before_a", 10, 20, 10, 5, kPrecededBy},
                    ClassifyCase{"extreme_ticks", INT64_MIN, INT64_MAX, INT64_MIN, INT64_MAX,
                                 kEquals}),
    [](const testing::TestParamInfo<ClassifyCase>& info) { return std::string(info.param.name); });

TEST(ParseAllenRelation, ReadsEverySnakeCaseNameToItsValue) {
  for (std::size_t value = 0; value < kAllenRelationCount; ++value) {
    // Ties the order of the name array to the enum's numeric values: reordering one without the
    // other fails here.
    EXPECT_EQ(parse_allen_relation(kAllenRelationNames[value]), static_cast<AllenRelation>(value));
  }
}

TEST(ParseAllenRelation, RejectsOtherSpellingsWithTheNameInTheMessage) {
  for (const char* name : {"Meets", "overlapped-by", "", " meets", "before"}) {
    try {
      parse_allen_relation(name);
      // Reached only when the parser returned normally. The failure is non-fatal, so the remaining
      // names are still tried.
      ADD_FAILURE() << "accepted " << name;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), std::string("unknown Allen relation: ") + name);
    }
  }
}

}  // namespace
}  // namespace taverin
