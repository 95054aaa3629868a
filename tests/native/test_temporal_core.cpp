// The store's internals that Python cannot see: version lists, name numbers, derived structures.

#include <gtest/gtest.h>

#include "core/temporal_core.h"

namespace taverin {
namespace {

std::vector<record_index> as_vector(std::span<const record_index> indices) {
  return {indices.begin(), indices.end()};
}

TemporalEvent make_event(std::string id, std::int64_t recorded, std::string branch = kMainBranch,
                         std::int64_t from = 0, std::int64_t to = 0) {
  TemporalEvent event;
  event.id = std::move(id);
  event.recorded_at = from_ticks(recorded);
  event.branch_id = std::move(branch);
  event.valid_from = from_ticks(from);
  event.valid_to = from_ticks(to);
  return event;
}

TEST(TemporalCore, VersionListsAreLatestFirstWithTiesInOrderOfAddition) {
  TemporalCore core;
  core.add_event(make_event("x", 10));
  core.add_event(make_event("x", 30));
  core.add_event(make_event("x", 10));
  core.add_event(make_event("x", 20));
  core.add_event(make_event("x", 30));
  EXPECT_EQ(as_vector(core.versions(*core.find_id("x"))),
            (std::vector<record_index>{1, 4, 3, 0, 2}));
}

TEST(TemporalCore, NameNumbersStartAtOneForIdsAndMainIsBranchZero) {
  TemporalCore core;
  EXPECT_EQ(core.find_branch("main"), kMainBranchNumber);
  TemporalEvent event = make_event("a", 1, "b");
  event.causal_links = {"ghost", "a"};
  core.add_event(event);
  EXPECT_EQ(core.find_id("a"), 1u);
  EXPECT_EQ(core.find_id("ghost"), 2u);
  EXPECT_EQ(core.find_branch("b"), 1u);
  EXPECT_EQ(core.id_name(0), "");
  EXPECT_EQ(core.id_name(99), "");
}

TEST(TemporalCore, PruneRenumbersRecordsAndRebuildsVersionLists) {
  TemporalCore core;
  core.add_event(make_event("x", 5, "b"));
  core.add_event(make_event("x", 7));
  core.add_event(make_event("x", 6));
  core.add_event(make_event("y", 1, "b"));
  core.prune_branch("b");
  ASSERT_EQ(core.record_count(), 2u);
  EXPECT_EQ(as_vector(core.versions(*core.find_id("x"))), (std::vector<record_index>{0, 1}));
  EXPECT_TRUE(core.versions(*core.find_id("y")).empty());
  EXPECT_TRUE(core.find_branch("b").has_value());
}

TEST(TemporalCore, RangeIndexesAreCurrentAfterEachAdd) {
  TemporalCore core;
  const TimeWindow everything(kEarliestTime, from_ticks(1000));
  core.add_event(make_event("late", 1, "main", 50, 60));
  ASSERT_EQ(core.records_reaching(everything.start, everything.end, std::nullopt).size(), 1u);
  core.add_event(make_event("early", 1, "b", 10, 20));
  const auto global = core.records_reaching(everything.start, everything.end, std::nullopt);
  ASSERT_EQ(global.size(), 2u);
  EXPECT_EQ(global.front(), 1u);
  EXPECT_EQ(core.records_reaching(everything.start, everything.end, core.find_branch("b")).size(),
            1u);
  core.refute_branch("never-used");
  EXPECT_TRUE(
      core.records_reaching(everything.start, everything.end, core.find_branch("never-used"))
          .empty());
}

TEST(TemporalCore, CausalAdjacencyDeduplicatesAndSkipsNeverStoredIds) {
  TemporalCore core;
  core.add_event(make_event("a", 1));
  TemporalEvent effect = make_event("b", 2);
  effect.causal_links = {"a", "ghost", "a", "b"};
  core.add_event(effect);
  core.add_event(effect);
  const CausalAdjacency& graph = core.causal_adjacency();
  id_number a = *core.find_id("a"), b = *core.find_id("b");
  EXPECT_EQ(as_vector(graph.causes(b)), (std::vector<id_number>{a, b}));
  EXPECT_EQ(as_vector(graph.effects(a)), (std::vector<id_number>{b}));
  EXPECT_EQ(as_vector(graph.effects(b)), (std::vector<id_number>{b}));
  core.add_event(make_event("ghost", 3));
  const id_number ghost = *core.find_id("ghost");
  // The late target takes its place of first appearance, between a and b.
  EXPECT_EQ(as_vector(core.causal_adjacency().causes(b)), (std::vector<id_number>{a, ghost, b}));
}

TEST(TemporalCore, RangeQueryCountsTicksAtTheWindowEdges) {
  TemporalCore core;
  core.add_event(make_event("ends-one-tick-early", 1, kMainBranch, 0, 99));
  core.add_event(make_event("ends-at-start", 1, kMainBranch, 0, 100));
  core.add_event(make_event("starts-at-end", 1, kMainBranch, 200, 300));
  core.add_event(make_event("starts-one-tick-late", 1, kMainBranch, 201, 300));
  auto found = core.query_range(TimeWindow(from_ticks(100), from_ticks(200)));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].id, "ends-at-start");
  EXPECT_EQ(found[1].id, "starts-at-end");
}

TEST(TemporalCore, ClockStaysAheadOfFutureRecordedAt) {
  TemporalCore core;
  time_point future = system_clock_now() + std::chrono::hours(24 * 365);
  TemporalEvent event = make_event("x", 0);
  event.recorded_at = future;
  core.add_event(event);
  EXPECT_EQ(core.now(), future + ticks{1});
  EXPECT_EQ(core.now(), future + ticks{2});
}

}  // namespace
}  // namespace taverin
