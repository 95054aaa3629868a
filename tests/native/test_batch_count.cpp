// A batch count: what one thread's batch stored in one store, across the calls it was filed in,
// whatever other threads and other stores did meanwhile.

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "core/event_view.h"
#include "core/temporal_core.h"

namespace taverin {
namespace {

// Only the id is set; every other field keeps its default, so these events carry no vector.
TemporalEvent event(std::string id) {
  TemporalEvent made;
  made.id = std::move(id);
  return made;
}

TEST(BatchCount, CountsEveryAddOfThisThreadAndNoneOfAnothers) {
  TemporalCore core;
  const TemporalCore::BatchCount batch(core);
  // Joining before the count is read means the ten adds have surely happened, so a count shared
  // between threads would include them.
  std::thread([&] {
    for (int i = 0; i < 10; ++i) core.add_event(event("other"));
  }).join();
  core.add_event(event("one"));
  const std::vector<TemporalEvent> two{event("a"), event("b")};
  core.add_events(two);
  EventView view;
  view.id = "view";
  core.add_event_views(std::span(&view, 1));
  bool handed = false;
  // The source yields the view on its first call and an empty span afterwards, which ends the
  // feed.
  core.add_event_views([&] {
    const bool first = !handed;
    handed = true;
    return first ? std::span<const EventView>(&view, 1) : std::span<const EventView>{};
  });
  // One single add, two in a span, one view in a span and one from the source make 5; the store
  // also holds the other thread's 10.
  EXPECT_EQ(batch.added(), 5u);
  EXPECT_EQ(core.read().record_count(), 15u);
}

TEST(BatchCount, NestsAndKeepsToItsOwnStore) {
  TemporalCore core, other;
  const TemporalCore::BatchCount outer(core);
  core.add_event(event("before"));
  {
    const TemporalCore::BatchCount inner(core);
    const TemporalCore::BatchCount elsewhere(other);
    core.add_event(event("inside"));
    other.add_event(event("other store"));
    EXPECT_EQ(inner.added(), 1u);
    EXPECT_EQ(elsewhere.added(), 1u);
  }
  // The outer count takes in "before", "inside" and "after", so an inner count ending takes
  // nothing from it.
  core.add_event(event("after"));
  EXPECT_EQ(outer.added(), 3u);
}

TEST(BatchCount, ARefusedAddCountsNothing) {
  TemporalCore core;
  const float first[] = {1.0F, 0.0F};
  // This add fixes the store's dimension at 2 and comes before the count starts, so the three
  // floats below are refused and the count stays at 0.
  core.add_event(event("a"), first);
  const TemporalCore::BatchCount batch(core);
  const float other_dimension[] = {1.0F, 0.0F, 0.0F};
  EXPECT_THROW(core.add_event(event("b"), other_dimension), std::invalid_argument);
  EXPECT_EQ(batch.added(), 0u);
}

}  // namespace
}  // namespace taverin
