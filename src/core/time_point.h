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

// Earlier than any time a caller can name.
inline constexpr time_point kEarliestTime{ticks{std::numeric_limits<std::int64_t>::min()}};

inline constexpr time_point from_ticks(std::int64_t count) {
  return time_point{ticks{count}};
}

inline constexpr std::int64_t tick_count(time_point value) {
  return value.time_since_epoch().count();
}

// The system's UTC wall clock, truncated to whole ticks.
inline time_point system_clock_now() {
  return std::chrono::time_point_cast<ticks>(std::chrono::system_clock::now());
}

}  // namespace taverin
