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
  kPrecedes = 0,       // a2 < b1
  kMeets = 1,          // a2 = b1
  kOverlaps = 2,       // a1 < b1 < a2 < b2
  kFinishedBy = 3,     // a1 < b1, a2 = b2
  kContains = 4,       // a1 < b1, b2 < a2
  kStarts = 5,         // a1 = b1, a2 < b2
  kEquals = 6,         // a1 = b1, a2 = b2
  kStartedBy = 7,      // a1 = b1, a2 > b2
  kDuring = 8,         // b1 < a1, a2 < b2
  kFinishes = 9,       // a1 > b1, a2 = b2
  kOverlappedBy = 10,  // b1 < a1 < b2 < a2
  kMetBy = 11,         // b2 = a1
  kPrecededBy = 12,    // b2 < a1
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
