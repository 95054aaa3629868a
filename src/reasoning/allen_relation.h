#pragma once
// Allen's thirteen interval relations: how a first interval [a1, a2] stands to a second [b1, b2].
// Endpoints are compared exactly; points and intervals that run backwards are classified too.

#include <array>
#include <cstdint>
#include <string_view>

#include "core/time_point.h"

namespace taverin {

// Values are fixed: the converse of relation v between proper intervals is 12 - v.
enum class AllenRelation : std::int32_t {
  Precedes = 0,       // a2 < b1
  Meets = 1,          // a2 = b1
  Overlaps = 2,       // a1 < b1 < a2 < b2
  FinishedBy = 3,     // a1 < b1, a2 = b2
  Contains = 4,       // a1 < b1, b2 < a2
  Starts = 5,         // a1 = b1, a2 < b2
  Equals = 6,         // a1 = b1, a2 = b2
  StartedBy = 7,      // a1 = b1, a2 > b2
  During = 8,         // b1 < a1, a2 < b2
  Finishes = 9,       // a1 > b1, a2 = b2
  OverlappedBy = 10,  // b1 < a1 < b2 < a2
  MetBy = 11,         // b2 = a1
  PrecededBy = 12,    // b2 < a1
};

inline constexpr std::size_t kAllenRelationCount = 13;

// The snake_case names by which tool calls name the relations, indexed by relation value.
inline constexpr std::array<std::string_view, kAllenRelationCount> kAllenRelationNames = {
    "precedes",   "meets",  "overlaps", "finished_by",   "contains", "starts",     "equals",
    "started_by", "during", "finishes", "overlapped_by", "met_by",   "preceded_by"};

// The relation of [a_from, a_to] to [b_from, b_to]. A point at b's start meets b, a point at its
// end finishes b; four equal endpoints are equal. Never fails.
AllenRelation classify_allen_relation(time_point a_from, time_point a_to, time_point b_from,
                                      time_point b_to);

// The relation named by its exact snake_case name. Any other text, in any case or with blanks,
// throws std::runtime_error "unknown Allen relation: <name>".
AllenRelation parse_allen_relation(std::string_view name);

}  // namespace taverin
