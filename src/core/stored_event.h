#pragma once
// The compact form of one stored version, and the numbers it is made of. Strings live once in
// the store's name tables; a record holds their numbers and the places of its links and data in
// the store's shared pools.

#include <cstdint>
#include <optional>

#include "core/time_point.h"

namespace taverin {

using id_number = std::uint32_t;
using branch_number = std::uint32_t;
using record_index = std::uint32_t;
using name_number = std::uint32_t;

inline constexpr branch_number kMainBranchNumber = 0;
// The type number of a retraction, which no name ever takes.
inline constexpr name_number kRetractionType = 0xFFFFFFFF;

// One data entry as numbers of the store's key and value tables.
struct DataEntry {
  name_number key;
  name_number value;
};

// One stored version. Its links are link_count entries of the store's link pool from
// links_begin, in the caller's order with duplicates kept; its data is the store's data map
// number data, entries in ascending key order. A retraction has type kRetractionType, no links
// and the empty map.
struct StoredEvent {
  time_point valid_from{};
  time_point valid_to{};
  time_point recorded_at{};
  double confidence = 1.0;
  id_number id = 0;
  branch_number branch = kMainBranchNumber;
  name_number type = 0;
  std::uint32_t links_begin = 0;
  std::uint32_t link_count = 0;
  std::uint32_t data = 0;

  bool is_retraction() const { return type == kRetractionType; }
};

// The branch and transaction-time filters of one query, with the branch resolved to its number.
struct VisibilityFilter {
  std::optional<time_point> as_of;      // Admits records recorded at or before it.
  std::optional<branch_number> branch;  // Admits only that branch; absent: every unrefuted one,
  bool refuted_too = false;             // or, with refuted_too, every branch.
};

}  // namespace taverin
