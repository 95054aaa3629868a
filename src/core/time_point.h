#pragma once
// The system's time point: 100-nanosecond ticks since 1970-01-01T00:00:00 UTC.

#include <chrono>
#include <cstdint>
#include <limits>
#include <ratio>

namespace taverin {

using ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
using time_point = std::chrono::time_point<std::chrono::system_clock, ticks>;

inline constexpr std::int64_t kTicksPerSecond = 10'000'000;
inline constexpr std::int64_t kTicksPerMicrosecond = 10;
inline constexpr std::int64_t kNanosecondsPerTick = 100;
inline constexpr ticks kMicrosecond{kTicksPerMicrosecond};

// Earlier than any time a caller can name.
inline constexpr time_point kEarliestTime{ticks{std::numeric_limits<std::int64_t>::min()}};

inline constexpr time_point from_ticks(std::int64_t count) {
  return time_point{ticks{count}};
}

inline constexpr std::int64_t tick_count(time_point value) {
  return value.time_since_epoch().count();
}

// 9999-12-31T23:59:59.999999 UTC: the last whole microsecond a datetime or an ISO 8601 year can
// name, and so the latest reading the transaction clock gives.
inline constexpr time_point kLatestClockTime{ticks{253'402'300'799'999'999 * kTicksPerMicrosecond}};

// The first whole microsecond strictly after value. The transaction clock reads whole
// microseconds only, so every stamp it gives survives the trip through a datetime.
inline constexpr time_point next_microsecond_after(time_point value) {
  const std::int64_t count = tick_count(value);
  const std::int64_t toward_zero = count / kTicksPerMicrosecond * kTicksPerMicrosecond;
  // Truncation rounded a negative count with a remainder up already.
  return from_ticks(count % kTicksPerMicrosecond < 0 ? toward_zero
                                                     : toward_zero + kTicksPerMicrosecond);
}

// The system's UTC wall clock, floored to whole microseconds.
inline time_point system_clock_now() {
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

}  // namespace taverin
