#pragma once
// The value records every subsystem exchanges: one version of an event, and a closed window.

#include <map>
#include <string>
#include <vector>

#include "core/time_point.h"

namespace taverin {

// The branch that holds ground truth; every other branch name is a projection branch.
inline constexpr const char* kMainBranch = "main";

// One version of one event. Nothing is validated: intervals may run backwards, confidence may
// lie outside [0, 1], links may name ids that are never stored. A retraction is the version that
// says its id no longer holds: it has no type, data or causal links, and while it is an id's
// latest version the id shows in no current read.
struct TemporalEvent {
  std::string id;
  time_point valid_from{};
  time_point valid_to{};  // Included in range queries.
  time_point recorded_at{};
  std::string type;
  std::map<std::string, std::string> data;  // Byte order of keys.
  std::vector<std::string> causal_links;    // Caller's order, duplicates kept.
  std::string branch_id = kMainBranch;
  double confidence = 1.0;
  bool retracted = false;

  bool operator==(const TemporalEvent&) const = default;
};

// A window of time closed at both ends. Nothing checks that start is not after end.
struct TimeWindow {
  time_point start{};  // Included.
  time_point end{};    // Included.

  TimeWindow() = default;
  TimeWindow(time_point start_, time_point end_) : start(start_), end(end_) {}

  bool operator==(const TimeWindow&) const = default;
};

}  // namespace taverin
