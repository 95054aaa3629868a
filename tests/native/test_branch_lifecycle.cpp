// Promotion and the transaction clock, at tick resolution (Python sees whole microseconds only).

#include <gtest/gtest.h>

#include <chrono>

#include "core/temporal_core.h"

namespace taverin {
namespace {

// The record indices of id's versions, latest first.
std::vector<record_index> versions_of(const TemporalCore& core, std::string_view id) {
  const ReadHandle reader = core.read();
  // The id must exist, since the result of find_id is dereferenced unchecked. The indices are
  // copied out while the reader is still held.
  const std::span<const record_index> indices = reader.versions(*reader.find_id(id));
  return {indices.begin(), indices.end()};
}

// A store whose clock is pinned a year ahead by one event, so each reading is predictable.
struct FutureStore {
  TemporalCore core;
  time_point future = system_clock_now() + std::chrono::hours(24 * 365);

  // Record 0 is "x" on branch "b". Refuting "empty" makes that name known to the store without
  // adding a record, which sets it apart from a name never seen.
  FutureStore() {
    TemporalEvent event;
    event.id = "x";
    event.recorded_at = future;
    event.branch_id = "b";
    core.add_event(event);
    core.refute_branch("empty");
  }
};

// The clock reads one microsecond past the latest recorded_at. Had either call taken a reading,
// now() would give two.
TEST(BranchLifecycle, PromotingAnUnknownNameLeavesTheClockAlone) {
  FutureStore store;
  store.core.promote_branch("unknown");
  store.core.prune_branch("unknown");
  EXPECT_EQ(store.core.now(), store.future + std::chrono::microseconds{1});
}

// The promotion copies nothing yet uses up the reading at one microsecond, so the next is at two.
TEST(BranchLifecycle, PromotingAKnownEmptyBranchAdvancesTheClockAndClearsTheRefutation) {
  FutureStore store;
  store.core.promote_branch("empty");
  EXPECT_EQ(store.core.read().record_count(), 1u);
  EXPECT_FALSE(store.core.is_refuted("empty"));
  EXPECT_EQ(store.core.now(), store.future + std::chrono::microseconds{2});
}

// Record 0 stays as it was and its copy becomes record 1, which comes first among the versions
// because its recorded_at is later.
TEST(BranchLifecycle, PromotionTimeIsOneMicrosecondPastTheLatestRecordedAt) {
  FutureStore store;
  store.core.promote_branch("b");
  ASSERT_EQ(store.core.read().record_count(), 2u);
  EXPECT_EQ(store.core.read().record(1).recorded_at, store.future + std::chrono::microseconds{1});
  EXPECT_EQ(versions_of(store.core, "x").front(), 1u);
  EXPECT_EQ(store.core.now(), store.future + std::chrono::microseconds{2});
}

// The second promotion copies the branch's record 0 again but not the earlier copy, giving three
// records rather than four. The copies are stamped one and two microseconds past the pinned time.
TEST(BranchLifecycle, EachPromotionCopiesAgainWithALaterTime) {
  FutureStore store;
  store.core.promote_branch("b");
  store.core.promote_branch("b");
  ASSERT_EQ(store.core.read().record_count(), 3u);
  EXPECT_EQ(store.core.read().record(2).recorded_at, store.future + std::chrono::microseconds{2});
  EXPECT_EQ(versions_of(store.core, "x"),
            (std::vector<record_index>{2, 1, 0}));
}

TEST(BranchLifecycle, PromotedCopiesTakeSuccessiveTimesInRecordOrder) {
  FutureStore store;
  TemporalEvent revision;
  revision.id = "x";
  revision.branch_id = "b";
  // Both versions on the branch share one recorded_at, so only record order tells them apart.
  // Records 0 and 1 are copied to 2 and 3, and the one-microsecond step between the copies makes
  // the revision the latest, which get then returns.
  revision.recorded_at = store.future;
  revision.type = "revised";
  store.core.add_event(revision);
  store.core.promote_branch("b");
  ASSERT_EQ(store.core.read().record_count(), 4u);
  const time_point first = store.core.read().record(2).recorded_at;
  EXPECT_EQ(store.core.read().record(3).recorded_at, first + ticks{kTicksPerMicrosecond});
  EXPECT_EQ(store.core.get("x")->type, "revised");
  // The clock must also move past the last copy, not just the first, or a later write could be
  // stamped no later than the promoted revision.
  const time_point last_copy = store.core.read().record(3).recorded_at;
  EXPECT_GT(store.core.now(), last_copy);
}

}  // namespace
}  // namespace taverin
