// Stopping long native calls: a poll throws only once the installed check asks, at most once an
// interval, never under a hold, and leaves the thread's previous check in place afterwards.

#include <gtest/gtest.h>

#include <chrono>

#include "base/interruption.h"
#include "core/temporal_core.h"

namespace taverin {
namespace {

using std::chrono::milliseconds;

// Drives poll_interruption in tight loops under nested scopes and counts how often the installed
// lambdas run, so scopes, holds and intervals show in counters and in Interrupted being thrown. A
// zero interval lets checks come often, a long one holds them back, and the last test meets the
// same polling inside TemporalCore.
TEST(Interruption, PollsWithoutACheckDoNothing) {
  for (int step = 0; step < 100000; ++step) poll_interruption();
}

TEST(Interruption, AnAnsweringCheckStopsTheLoopAndTheOuterOneReturns) {
  int outer_checks = 0;
  const InterruptionScope outer([&] {
    ++outer_checks;
    return false;
  }, milliseconds(0));
  {
    bool stop = false;
    int checks = 0;
    const InterruptionScope inner([&] {
      ++checks;
      return stop;
    }, milliseconds(0));
    for (int step = 0; step < 10000; ++step) poll_interruption();
    EXPECT_GT(checks, 0);
    // The inner check captured stop by reference, so its answer changes without reinstalling it;
    // the hold must then keep that answer from throwing.
    stop = true;
    {
      const InterruptionHold hold;
      for (int step = 0; step < 10000; ++step) poll_interruption();
    }
    EXPECT_THROW(
        for (int step = 0; step < 10000; ++step) poll_interruption(), Interrupted);
  }
  EXPECT_EQ(outer_checks, 0);
  for (int step = 0; step < 10000; ++step) poll_interruption();
  EXPECT_GT(outer_checks, 0);
}

TEST(Interruption, TheCheckRunsAtMostOnceAnInterval) {
  int checks = 0;
  const InterruptionScope scope([&] {
    ++checks;
    return false;
  }, milliseconds(60000));
  // The count stays zero as long as these million polls finish within the 60-second interval.
  for (int step = 0; step < 1000000; ++step) poll_interruption();
  EXPECT_EQ(checks, 0);
}

TEST(Interruption, MaterialisingManyEventsStops) {
  TemporalCore core;
  std::vector<TemporalEvent> events(5000);
  for (std::size_t index = 0; index < events.size(); ++index) {
    events[index].id = std::to_string(index);
  }
  core.add_events(events);
  const InterruptionScope scope([] { return true; }, milliseconds(0));
  EXPECT_THROW(core.get_all_events(), Interrupted);
}

}  // namespace
}  // namespace taverin
