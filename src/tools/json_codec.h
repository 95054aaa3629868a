#pragma once
// The JSON form of events and the two external forms of a time point: ISO 8601 UTC text and signed
// integer nanoseconds. Stateless free functions; failures throw.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/temporal_event.h"
#include "core/time_point.h"

namespace taverin {

using json = nlohmann::json;

// How results write times and numbers. kMilliseconds: ISO text to the millisecond, nanoseconds
// saturated at the limits of a signed 64-bit count, numbers as they are. kExact: ISO text to the
// tick (format_iso8601_exact), nanoseconds null where 64 bits cannot hold them, a NaN or infinite
// number null, so the result is RFC 8259 JSON and every time read back names the same tick.
enum class JsonStyle { kMilliseconds, kExact };

// The twelve-member event object (members in key order); the three times appear as ISO text and
// as nanoseconds ("*_ns"), written as style says. A retraction adds a thirteenth,
// "retracted": true; no other event has the member.
json event_to_json(const TemporalEvent& event, JsonStyle style = JsonStyle::kMilliseconds);
// One event object per event, in input order; [] for none.
json events_to_json(const std::vector<TemporalEvent>& events,
                    JsonStyle style = JsonStyle::kMilliseconds);
// A time as style writes its ISO text.
std::string time_to_text(time_point value, JsonStyle style);

// Reads "id", "valid_from", "valid_to" (required), then "recorded_at" (absent: the wall clock),
// "type", "data", "causal_links", "branch_id", "confidence", "retracted" (a boolean, absent:
// false), in that order; the first bad member throws (the JSON library's own exceptions for missing
// members and wrong types). The "*_ns" members are never read.
TemporalEvent event_from_json(const json& value);

// A JSON string through parse_iso8601, or a JSON integer as nanoseconds (truncated toward zero to
// whole ticks). Anything else throws std::runtime_error.
time_point parse_timestamp(const json& value);

// "YYYY-MM-DDTHH:MM:SS" with a year from 0001 to 9999, an optional "." fraction of any length of
// which the first seven digits count (100-nanosecond ticks; later digits are dropped), then "Z",
// "z", nothing, or a numeric offset (+HH:MM, +HHMM, +HH, or with "-") that is applied to reach UTC.
// Anything else throws std::runtime_error naming the whole text; a year outside the range also
// names the range.
time_point parse_iso8601(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC; ticks below a millisecond are dropped (toward the past).
std::string format_iso8601(time_point value);
// The same text to the tick: three fraction digits for a whole millisecond, seven otherwise
// ("YYYY-MM-DDTHH:MM:SS.mmmmmmmZ"), so parse_iso8601 reads back exactly value.
std::string format_iso8601_exact(time_point value);

// Ticks times 100, saturated at the limits of a signed 64-bit count.
std::int64_t to_nanoseconds(time_point value);
// Ticks times 100, or nothing when a signed 64-bit count cannot hold it.
std::optional<std::int64_t> exact_nanoseconds(time_point value);

}  // namespace taverin
