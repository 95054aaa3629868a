#pragma once
// The JSON form of events and the two external forms of a time point: ISO 8601 UTC text with
// millisecond precision, and signed integer nanoseconds. Stateless free functions; failures throw.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/temporal_event.h"
#include "core/time_point.h"

namespace taverin {

using json = nlohmann::json;

// The twelve-member event object (members in key order); the three times appear as ISO text and
// as nanoseconds ("*_ns"), the latter saturated at the limits of a signed 64-bit count.
json event_to_json(const TemporalEvent& event);
// One event object per event, in input order; [] for none.
json events_to_json(const std::vector<TemporalEvent>& events);

// Reads "id", "valid_from", "valid_to" (required), then "recorded_at" (absent: the wall clock),
// "type", "data", "causal_links", "branch_id", "confidence", in that order; the first bad member
// throws (the JSON library's own exceptions for missing members and wrong types). The "*_ns"
// members are never read.
TemporalEvent event_from_json(const json& value);

// A JSON string through parse_iso8601, or a JSON integer as nanoseconds (truncated toward zero to
// whole ticks). Anything else throws std::runtime_error.
time_point parse_timestamp(const json& value);

// "YYYY-MM-DDTHH:MM:SS", an optional "." fraction of which the first three digits count, then
// "Z", "z", nothing, or a numeric offset (+HH:MM, +HHMM, +HH, or with "-") that is applied to
// reach UTC. Anything else throws std::runtime_error naming the whole text.
time_point parse_iso8601(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC; ticks below a millisecond are dropped (toward the past).
std::string format_iso8601(time_point value);

// Ticks times 100, saturated at the limits of a signed 64-bit count.
std::int64_t to_nanoseconds(time_point value);

}  // namespace taverin
