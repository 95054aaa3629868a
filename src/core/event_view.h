#pragma once
// One event version as borrowed text, for adding many events without building a TemporalEvent
// (and its strings) for each. Every view points into memory the caller keeps alive for the call.

#include <span>
#include <string_view>
#include <utility>

#include "core/temporal_event.h"
#include "core/time_point.h"

namespace taverin {

struct EventView {
  std::string_view id;
  time_point valid_from{};
  time_point valid_to{};
  time_point recorded_at{};
  std::string_view type;
  // In any order; a repeated key keeps the first value, as inserting into the event's map would.
  std::span<const std::pair<std::string_view, std::string_view>> data;
  std::span<const std::string_view> causal_links;
  std::string_view branch_id;
  double confidence = 1.0;
};

// The event the view describes, owning copies of its text.
TemporalEvent to_event(const EventView& view);

}  // namespace taverin
