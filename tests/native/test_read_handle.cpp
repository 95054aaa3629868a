// A read handle answering window reads from its own filter: the window and latest-only it was
// taken with, closed at both ends.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/temporal_core.h"

namespace taverin {
namespace {

TemporalEvent version(std::string id, std::int64_t recorded, std::int64_t from, std::int64_t to) {
  TemporalEvent event;
  event.id = std::move(id);
  event.recorded_at = from_ticks(recorded);
  event.valid_from = from_ticks(from);
  event.valid_to = from_ticks(to);
  return event;
}

// Record 0: a over [0, 10]; record 1: a's later version over [20, 30]; record 2: b at 10 alone.
TemporalCore three_records() {
  TemporalCore core;
  core.add_event(version("a", 1, 0, 10));
  core.add_event(version("a", 2, 20, 30));
  core.add_event(version("b", 3, 10, 10));
  return core;
}

struct WindowCase {
  const char* name;
  std::optional<TimeWindow> window;
  bool latest_only;
  std::vector<record_index> expected;
};

class FilterWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(FilterWindow, WindowRecordsReadTheFiltersWindow) {
  const WindowCase& given = GetParam();
  const TemporalCore core = three_records();
  ReadFilter filter;
  filter.latest_only = given.latest_only;
  filter.window = given.window;
  const ReadHandle reader = core.read(filter);
  EXPECT_EQ(reader.window_records(), given.expected);
  if (given.window) {
    EXPECT_EQ(reader.window_records(*given.window), given.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    ReadHandle, FilterWindow,
    testing::Values(
        // Touching at one instant counts, at either end; ascending valid_from.
        WindowCase{
            "TouchingBothEnds", TimeWindow(from_ticks(10), from_ticks(20)), false, {0, 2, 1}},
        WindowCase{"LatestOnlyDropsTheEarlierVersion",
                   TimeWindow(from_ticks(10), from_ticks(20)),
                   true,
                   {2, 1}},
        // The latest version of a does not reach [0, 5]: a drops out rather than falling back.
        WindowCase{
            "LatestOnlyOutsideTheWindow", TimeWindow(from_ticks(0), from_ticks(5)), true, {}},
        WindowCase{"ZeroLengthWindowOnAZeroLengthRecord",
                   TimeWindow(from_ticks(10), from_ticks(10)),
                   false,
                   {0, 2}},
        WindowCase{"PastEveryRecord", TimeWindow(from_ticks(31), from_ticks(40)), false, {}},
        WindowCase{"NoWindowReadsNothing", std::nullopt, false, {}}),
    [](const testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace taverin
