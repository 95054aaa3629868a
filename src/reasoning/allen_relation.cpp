#include "reasoning/allen_relation.h"

#include <stdexcept>
#include <string>

namespace taverin {
namespace {

constexpr std::string_view kUnknownRelationMessage = "unknown Allen relation: ";

// a and b start together.
AllenRelation classify_same_start(time_point a_to, time_point b_to) {
  if (a_to == b_to) return AllenRelation::kEquals;
  return a_to < b_to ? AllenRelation::kStarts : AllenRelation::kStartedBy;
}

// a and b start apart and end apart, and neither lies wholly before the other.
AllenRelation classify_nested_or_overlapping(time_point a_from, time_point a_to, time_point b_from,
                                             time_point b_to) {
  if (a_from < b_from) return a_to > b_to ? AllenRelation::kContains : AllenRelation::kOverlaps;
  return a_to < b_to ? AllenRelation::kDuring : AllenRelation::kOverlappedBy;
}

}  // namespace

AllenRelation classify_allen_relation(time_point a_from, time_point a_to, time_point b_from,
                                      time_point b_to) {
  if (a_to < b_from) return AllenRelation::kPrecedes;
  // Two equal points are equal rather than meeting.
  const bool all_equal = a_from == a_to && a_to == b_from && b_from == b_to;
  if (a_to == b_from && !all_equal) return AllenRelation::kMeets;
  if (b_to < a_from) return AllenRelation::kPrecededBy;
  // A point at b's end finishes b rather than being met by it.
  if (b_to == a_from && a_from != a_to) return AllenRelation::kMetBy;
  if (a_from == b_from) return classify_same_start(a_to, b_to);
  if (a_to == b_to) return a_from > b_from ? AllenRelation::kFinishes : AllenRelation::kFinishedBy;
  return classify_nested_or_overlapping(a_from, a_to, b_from, b_to);
}

AllenRelation parse_allen_relation(std::string_view name) {
  for (std::size_t value = 0; value < kAllenRelationNames.size(); ++value) {
    if (kAllenRelationNames[value] == name) return static_cast<AllenRelation>(value);
  }
  throw std::runtime_error(std::string(kUnknownRelationMessage) + std::string(name));
}

}  // namespace taverin
