#include "tools/json_codec.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "base/interruption.h"

namespace taverin {
namespace {

constexpr const char* kBadTimestampKind = "timestamp must be ISO string or int64 nanoseconds";
constexpr const char* kBadIsoPrefix = "bad ISO timestamp: ";
constexpr const char* kYearRange = " (the year must be from 0001 to 9999)";
constexpr int kFirstYear = 1;
constexpr int kLastYear = 9999;
constexpr const char* kCalendarPattern = "%Y-%m-%dT%H:%M:%S";
constexpr char kEndSentinel = '|';  // Neither a digit, a separator nor blank.

constexpr std::int64_t kTicksPerMillisecond = 10'000;
constexpr std::int64_t kFractionDigits = 7;  // A tick is 10^-7 seconds.
constexpr std::int64_t kSecondsPerMinute = 60;
constexpr std::int64_t kSecondsPerHour = 3600;
constexpr int kMaxOffsetHours = 23;
constexpr int kMaxOffsetMinutes = 59;

[[noreturn]] void throw_bad_iso(std::string_view text) {
  throw std::runtime_error(kBadIsoPrefix + std::string(text));
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Two decimal digits at text[position], or -1.
int two_digits_at(std::string_view text, std::size_t position) {
  if (position + 2 > text.size() || !is_digit(text[position]) || !is_digit(text[position + 1])) {
    return -1;
  }
  return (text[position] - '0') * 10 + (text[position + 1] - '0');
}

bool is_leap_year(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The get-time pattern accepts day 31 in every month; timegm would roll an impossible date such
// as 30 February over into March.
bool is_real_date(const std::tm& fields) {
  static constexpr int kDaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int year = fields.tm_year + 1900;
  const int days = kDaysInMonth[fields.tm_mon] + (fields.tm_mon == 1 && is_leap_year(year));
  return fields.tm_mday <= days;
}

// The calendar fields at the start of text, taken as UTC; sets end to the first unread position.
std::int64_t read_calendar_seconds(std::string_view text, std::size_t& end) {
  // The sentinel keeps the parser off the end of the input: a text that ends before the pattern
  // does then fails to match instead of stopping early without an error.
  std::istringstream stream{std::string(text) + kEndSentinel};
  stream.imbue(std::locale::classic());
  std::tm fields{};
  stream >> std::get_time(&fields, kCalendarPattern);
  if (stream.fail() || !is_real_date(fields)) throw_bad_iso(text);
  const int year = fields.tm_year + 1900;
  if (year < kFirstYear || year > kLastYear) {
    throw std::runtime_error(kBadIsoPrefix + std::string(text) + kYearRange);
  }
  end = static_cast<std::size_t>(stream.tellg());
  return static_cast<std::int64_t>(timegm(&fields));
}

// Ticks of an optional "." fraction starting at position; advances past it.
std::int64_t read_fraction_ticks(std::string_view text, std::size_t& position) {
  if (position >= text.size() || text[position] != '.') return 0;
  ++position;
  std::int64_t fraction = 0;
  std::int64_t digits = 0;
  for (; position < text.size() && is_digit(text[position]); ++position, ++digits) {
    if (digits < kFractionDigits) fraction = fraction * 10 + (text[position] - '0');
  }
  for (; digits < kFractionDigits; ++digits) fraction *= 10;
  return fraction;
}

// Seconds to add to the clock fields to reach UTC, from the zone designator filling the rest of
// the text: "Z", "z" or nothing is UTC; +HH:MM, +HHMM and +HH (or "-") are offsets east (west).
std::int64_t zone_correction_seconds(std::string_view text, std::size_t position) {
  std::string_view zone = text.substr(position);
  if (zone.empty() || zone == "Z" || zone == "z") return 0;
  if (zone[0] != '+' && zone[0] != '-') throw_bad_iso(text);
  const int hours = two_digits_at(zone, 1);
  int minutes = 0;
  if (zone.size() == 6 && zone[3] == ':') {
    minutes = two_digits_at(zone, 4);
  } else if (zone.size() == 5) {
    minutes = two_digits_at(zone, 3);
  } else if (zone.size() != 3) {
    throw_bad_iso(text);
  }
  if (hours < 0 || hours > kMaxOffsetHours || minutes < 0 || minutes > kMaxOffsetMinutes) {
    throw_bad_iso(text);
  }
  const std::int64_t east = hours * kSecondsPerHour + minutes * kSecondsPerMinute;
  return zone[0] == '+' ? -east : east;
}

// Whole seconds rounded toward the past, and the ticks left over (0 to kTicksPerSecond - 1);
// computed without multiplying back, which could overflow at the ends of the range.
std::pair<std::int64_t, std::int64_t> split_seconds(std::int64_t count) {
  std::int64_t seconds = count / kTicksPerSecond;
  std::int64_t remainder = count % kTicksPerSecond;
  if (remainder < 0) {
    --seconds;
    remainder += kTicksPerSecond;
  }
  return {seconds, remainder};
}

[[noreturn]] void throw_not_a_number(const json& value) {
  throw json::type_error::create(
      302, std::string("type must be number, but is ") + value.type_name(), nullptr);
}

}  // namespace

std::int64_t to_nanoseconds(time_point value) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::int64_t count = value.time_since_epoch().count();
  if (count > kMax / kNanosecondsPerTick) return kMax;
  if (count < kMin / kNanosecondsPerTick) return kMin;
  return count * kNanosecondsPerTick;
}

std::optional<std::int64_t> exact_nanoseconds(time_point value) {
  const std::int64_t count = value.time_since_epoch().count();
  std::int64_t nanoseconds = 0;
  if (__builtin_mul_overflow(count, kNanosecondsPerTick, &nanoseconds)) return std::nullopt;
  return nanoseconds;
}

namespace {

// The text of value with the given fraction: digits wide, in units of ticks_per_unit.
std::string iso_with_fraction(time_point value, int digits, std::int64_t ticks_per_unit) {
  const auto [seconds, remainder] = split_seconds(value.time_since_epoch().count());
  const std::time_t calendar_seconds = static_cast<std::time_t>(seconds);
  std::tm fields{};
  gmtime_r(&calendar_seconds, &fields);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%0*lldZ", fields.tm_year + 1900,
                fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec,
                digits, static_cast<long long>(remainder / ticks_per_unit));
  return text;
}

}  // namespace

std::string format_iso8601(time_point value) {
  return iso_with_fraction(value, 3, kTicksPerMillisecond);
}

std::string format_iso8601_exact(time_point value) {
  if (value.time_since_epoch().count() % kTicksPerMillisecond == 0) return format_iso8601(value);
  return iso_with_fraction(value, static_cast<int>(kFractionDigits), 1);
}

std::string time_to_text(time_point value, JsonStyle style) {
  return style == JsonStyle::kExact ? format_iso8601_exact(value) : format_iso8601(value);
}

time_point parse_iso8601(std::string_view text) {
  std::size_t position = 0;
  const std::int64_t seconds = read_calendar_seconds(text, position);
  const std::int64_t fraction = read_fraction_ticks(text, position);
  const std::int64_t utc_seconds = seconds + zone_correction_seconds(text, position);
  return from_ticks(utc_seconds * kTicksPerSecond + fraction);
}

time_point parse_timestamp(const json& value) {
  if (value.is_string()) return parse_iso8601(value.get_ref<const std::string&>());
  if (value.is_number_unsigned()) {
    return from_ticks(static_cast<std::int64_t>(value.get<std::uint64_t>() / kNanosecondsPerTick));
  }
  if (value.is_number_integer()) return from_ticks(value.get<std::int64_t>() / kNanosecondsPerTick);
  throw std::runtime_error(kBadTimestampKind);
}

namespace {

json nanoseconds_json(time_point value, JsonStyle style) {
  if (style == JsonStyle::kMilliseconds) return to_nanoseconds(value);
  const auto nanoseconds = exact_nanoseconds(value);
  return nanoseconds ? json(*nanoseconds) : json(nullptr);
}

json number_json(double value, JsonStyle style) {
  if (style == JsonStyle::kExact && !std::isfinite(value)) return nullptr;
  return value;
}

}  // namespace

json event_to_json(const TemporalEvent& event, JsonStyle style) {
  json data = json::object();
  for (const auto& [key, text] : event.data) data[key] = text;
  json links = json::array();
  for (const auto& link : event.causal_links) links.push_back(link);
  json written{{"branch_id", event.branch_id},
               {"causal_links", std::move(links)},
               {"confidence", number_json(event.confidence, style)},
               {"data", std::move(data)},
               {"id", event.id},
               {"recorded_at", time_to_text(event.recorded_at, style)},
               {"recorded_at_ns", nanoseconds_json(event.recorded_at, style)},
               {"type", event.type},
               {"valid_from", time_to_text(event.valid_from, style)},
               {"valid_from_ns", nanoseconds_json(event.valid_from, style)},
               {"valid_to", time_to_text(event.valid_to, style)},
               {"valid_to_ns", nanoseconds_json(event.valid_to, style)}};
  // Only a retraction says so, so every other event's object stays as it always was.
  if (event.retracted) written["retracted"] = true;
  return written;
}

json events_to_json(const std::vector<TemporalEvent>& events, JsonStyle style) {
  json array = json::array();
  for (const auto& event : events) {
    poll_interruption();
    array.push_back(event_to_json(event, style));
  }
  return array;
}

TemporalEvent event_from_json(const json& value) {
  TemporalEvent event;
  event.id = value.at("id").get<std::string>();
  event.valid_from = parse_timestamp(value.at("valid_from"));
  event.valid_to = parse_timestamp(value.at("valid_to"));
  auto member = value.find("recorded_at");
  event.recorded_at = member != value.end() ? parse_timestamp(*member) : system_clock_now();
  if (member = value.find("type"); member != value.end()) event.type = member->get<std::string>();
  if (member = value.find("data"); member != value.end() && member->is_object()) {
    for (const auto& [key, text] : member->items()) event.data[key] = text.get<std::string>();
  }
  if (member = value.find("causal_links"); member != value.end()) {
    // Iterated as the JSON library iterates: null gives nothing, a lone value gives itself.
    for (const json& link : *member) event.causal_links.push_back(link.get<std::string>());
  }
  if (member = value.find("branch_id"); member != value.end()) {
    event.branch_id = member->get<std::string>();
  }
  if (member = value.find("confidence"); member != value.end()) {
    if (!member->is_number()) throw_not_a_number(*member);
    event.confidence = member->get<double>();
  }
  if (member = value.find("retracted"); member != value.end()) {
    event.retracted = member->get<bool>();
  }
  return event;
}

}  // namespace taverin
