// The store's internals that Python cannot see: version lists, name numbers, derived structures.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string_view>
#include <vector>

#include "core/event_view.h"
#include "core/temporal_core.h"

namespace taverin {
namespace {

// Copies the list, so the result outlives the read handle the span came from. It also takes lists
// of id_number, which compiles because both names stand for the same integer type.
std::vector<record_index> as_vector(std::span<const record_index> indices) {
  return {indices.begin(), indices.end()};
}

// Times are in ticks. Unless told otherwise, the event is on the main branch and valid at tick 0
// alone.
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

// The record indices of id's versions, latest first.
std::vector<record_index> versions_of(const TemporalCore& core, std::string_view id) {
  const ReadHandle reader = core.read();
  // The id must already have a number, since the optional is read unchecked. An id whose records
  // were all pruned still has one and gives an empty list.
  return as_vector(reader.versions(*reader.find_id(id)));
}

// The records of one branch reaching the window.
std::vector<record_index> reader_records(const TemporalCore& core, const TimeWindow& window,
                                         std::string_view branch) {
  const ReadHandle reader = core.read();
  // No branch means all branches here, so a name the store has never numbered would read every
  // record instead of none.
  return reader.records_reaching(window.start, window.end, reader.find_branch(branch));
}

// Records 0 to 4 are recorded at 10, 30, 10, 20 and 30. The two at 30 come first, as 1 then 4,
// followed by 3 at 20, then 0 and 2 at 10; of equal stamps, the one added first therefore counts
// as the latest.
TEST(TemporalCore, VersionListsAreLatestFirstWithTiesInOrderOfAddition) {
  TemporalCore core;
  core.add_event(make_event("x", 10));
  core.add_event(make_event("x", 30));
  core.add_event(make_event("x", 10));
  core.add_event(make_event("x", 20));
  core.add_event(make_event("x", 30));
  EXPECT_EQ(versions_of(core, "x"),
            (std::vector<record_index>{1, 4, 3, 0, 2}));
}

TEST(TemporalCore, NameNumbersStartAtOneForIdsAndMainIsBranchZero) {
  TemporalCore core;
  EXPECT_EQ(core.read().find_branch("main"), kMainBranchNumber);
  TemporalEvent event = make_event("a", 1, "b");
  // A link alone is enough to number a name: a takes 1 when stored, ghost takes 2 though it has no
  // record, and the link back to a reuses 1.
  event.causal_links = {"ghost", "a"};
  core.add_event(event);
  EXPECT_EQ(core.read().find_id("a"), 1u);
  EXPECT_EQ(core.read().find_id("ghost"), 2u);
  EXPECT_EQ(core.read().find_branch("b"), 1u);
  // Number 0 belongs to no id, and 99 was never given out; both read as the empty name.
  EXPECT_EQ(core.read().id_name(0), "");
  EXPECT_EQ(core.read().id_name(99), "");
}

TEST(TemporalCore, PruneRenumbersRecordsAndRebuildsVersionLists) {
  TemporalCore core;
  core.add_event(make_event("x", 5, "b"));
  core.add_event(make_event("x", 7));
  core.add_event(make_event("x", 6));
  core.add_event(make_event("y", 1, "b"));
  // Drops records 0 and 3. The versions of x at 7 and 6 move down to 0 and 1, while the names y
  // and b keep their numbers without any record.
  core.prune_branch("b");
  ASSERT_EQ(core.read().record_count(), 2u);
  EXPECT_EQ(versions_of(core, "x"), (std::vector<record_index>{0, 1}));
  EXPECT_TRUE(versions_of(core, "y").empty());
  EXPECT_TRUE(core.read().find_branch("b").has_value());
}

TEST(TemporalCore, RangeIndexesAreCurrentAfterEachAdd) {
  TemporalCore core;
  const TimeWindow everything(kEarliestTime, from_ticks(1000));
  core.add_event(make_event("late", 1, "main", 50, 60));
  // Reading between the two adds makes sure an index already in use takes in the next record.
  ASSERT_EQ(core.read().records_reaching(everything.start, everything.end, std::nullopt).size(), 1u);
  core.add_event(make_event("early", 1, "b", 10, 20));
  const auto global = core.read().records_reaching(everything.start, everything.end, std::nullopt);
  ASSERT_EQ(global.size(), 2u);
  // Record 1 leads although it was added second, because the order is by valid_from: 10 before 50.
  EXPECT_EQ(global.front(), 1u);
  EXPECT_EQ(reader_records(core, everything, "b").size(),
            1u);
  // Refuting gives the name a number. Without one, the read below would cover all branches and
  // return both records.
  core.refute_branch("never-used");
  EXPECT_TRUE(
      reader_records(core, everything, "never-used")
          .empty());
}

TEST(TemporalCore, CausalAdjacencyDeduplicatesAndSkipsNeverStoredIds) {
  TemporalCore core;
  core.add_event(make_event("a", 1));
  TemporalEvent effect = make_event("b", 2);
  // Expected causes of b are a and b: ghost has no version yet, the second a is a repeat, and the
  // link to itself counts.
  effect.causal_links = {"a", "ghost", "a", "b"};
  core.add_event(effect);
  // A second version with the same links must not add any cause or effect again.
  core.add_event(effect);
  id_number a = 0, b = 0;
  {
    // The inner scope ends the handle before ghost is added. A write waits for open read handles,
    // so keeping this one would block the thread on itself.
    const ReadHandle reader = core.read();
    const CausalAdjacency& graph = reader.causal_adjacency();
    a = *reader.find_id("a");
    b = *reader.find_id("b");
    EXPECT_EQ(as_vector(graph.causes(b)), (std::vector<id_number>{a, b}));
    EXPECT_EQ(as_vector(graph.effects(a)), (std::vector<id_number>{b}));
    EXPECT_EQ(as_vector(graph.effects(b)), (std::vector<id_number>{b}));
  }
  core.add_event(make_event("ghost", 3));
  const ReadHandle reader = core.read();
  const id_number ghost = *reader.find_id("ghost");
  // The late target takes its place of first appearance, between a and b.
  EXPECT_EQ(as_vector(reader.causal_adjacency().causes(b)), (std::vector<id_number>{a, ghost, b}));
}

TEST(TemporalCore, RangeQueryCountsTicksAtTheWindowEdges) {
  TemporalCore core;
  core.add_event(make_event("ends-one-tick-early", 1, kMainBranch, 0, 99));
  core.add_event(make_event("ends-at-start", 1, kMainBranch, 0, 100));
  core.add_event(make_event("starts-at-end", 1, kMainBranch, 200, 300));
  core.add_event(make_event("starts-one-tick-late", 1, kMainBranch, 201, 300));
  // The window is closed at both ends: an end at 100 and a start at 200 are in, while 99 and 201
  // miss it by one tick.
  auto found = core.query_range(TimeWindow(from_ticks(100), from_ticks(200)));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].id, "ends-at-start");
  EXPECT_EQ(found[1].id, "starts-at-end");
}

TEST(TemporalCore, ClockStaysAheadOfFutureRecordedAt) {
  TemporalCore core;
  // A year ahead, so the system clock cannot catch up during the test and the readings depend on
  // the stored stamp alone. Each one then moves a microsecond past the last.
  time_point future = system_clock_now() + std::chrono::hours(24 * 365);
  TemporalEvent event = make_event("x", 0);
  event.recorded_at = future;
  core.add_event(event);
  EXPECT_EQ(core.now(), future + std::chrono::microseconds{1});
  EXPECT_EQ(core.now(), future + std::chrono::microseconds{2});
}

// The clock reads whole microseconds: past a stamp finer than that, it goes to the next one.
TEST(TemporalCore, ClockReadingsAreWholeMicroseconds) {
  // A microsecond is 10 ticks. Measured from the whole microsecond the stamp is offset from, 3
  // goes on to 10, -3 to 0, and -10, itself whole, to 0, which is the full microsecond the upper
  // bound allows.
  for (const std::int64_t past : {std::int64_t{3}, std::int64_t{-3}, std::int64_t{-10}}) {
    TemporalCore core;
    TemporalEvent event = make_event("x", 0);
    const time_point future = system_clock_now() + std::chrono::hours(24) + ticks{past};
    event.recorded_at = future;
    core.add_event(event);
    const time_point reading = core.now();
    EXPECT_GT(reading, future);
    EXPECT_LE(reading - future, std::chrono::microseconds{1});
    EXPECT_EQ(tick_count(reading) % kTicksPerMicrosecond, 0);
  }
  // The result lies strictly after its argument, so -10 goes to 0. Below zero the division must
  // round down: cutting -11 / 10 to -1 and adding one would give 0, skipping -10.
  EXPECT_EQ(next_microsecond_after(from_ticks(-1)), from_ticks(0));
  EXPECT_EQ(next_microsecond_after(from_ticks(-10)), from_ticks(0));
  EXPECT_EQ(next_microsecond_after(from_ticks(-11)), from_ticks(-10));
  EXPECT_EQ(next_microsecond_after(from_ticks(0)), from_ticks(10));
  // This is the lowest multiple of ten an int64 holds. Rounding down to a multiple first and then
  // adding ten would overflow.
  EXPECT_EQ(next_microsecond_after(kEarliestTime), from_ticks(-9223372036854775800));
}

// A load files its records first and builds the version lists and the causal adjacency once at
// the end; the result must be what adding the same events one at a time builds. recorded_at
// rises strictly, has ties, or is shuffled (each rebuilds version lists its own way); links
// repeat, point at themselves and at ids stored only later.
enum class RecordedOrder { kRising, kWithTies, kShuffled };

std::string id_name(unsigned number) {
  std::string name = "e";
  name += std::to_string(number);
  return name;
}

void expect_bulk_build_matches_adds(RecordedOrder order, int count) {
  std::mt19937 random(static_cast<unsigned>(count));
  // About three events per id: 3000 events draw from 1001 names, so most ids have several versions
  // to put in order.
  const unsigned id_range = static_cast<unsigned>(count / 3 + 1);
  std::vector<TemporalEvent> events(static_cast<std::size_t>(count));
  for (int n = 0; n < count; ++n) {
    TemporalEvent& event = events[static_cast<std::size_t>(n)];
    event.id = id_name(random() % id_range);
    // With ties, events 0 and 1 share tick 0, events 2 and 3 share tick 1, and so on. Shuffled
    // stamps can repeat as well.
    const std::int64_t recorded = order == RecordedOrder::kShuffled   ? random() % count
                                  : order == RecordedOrder::kWithTies ? n / 2
                                                                      : n;
    event.recorded_at = from_ticks(recorded);
    event.branch_id = random() % 4 == 0 ? "forecast" : kMainBranch;
    for (unsigned link = random() % 3; link > 0; --link) {
      event.causal_links.emplace_back(id_name(random() % id_range));
    }
  }
  TemporalCore one_at_a_time;
  for (const TemporalEvent& event : events) one_at_a_time.add_event(event);

  // The views only point into events and links. Both have their full size before the first view is
  // made and stay unchanged until the load is over, so no view is left dangling.
  std::vector<std::vector<std::string_view>> links(events.size());
  std::vector<EventView> views;
  for (std::size_t n = 0; n < events.size(); ++n) {
    links[n].assign(events[n].causal_links.begin(), events[n].causal_links.end());
    EventView& view = views.emplace_back();
    view.id = events[n].id;
    view.recorded_at = events[n].recorded_at;
    view.causal_links = links[n];
    view.branch_id = events[n].branch_id;
  }
  TemporalCore loaded;
  bool handed_out = false;
  loaded.add_event_views(
      [&]() -> std::span<const EventView> {
        // The source is asked again after each batch: the first call hands over all views, the
        // next an empty span, which ends the load.
        if (std::exchange(handed_out, true)) return {};
        return views;
      },
      views.size());

  const ReadHandle loaded_reader = loaded.read();
  const ReadHandle added_reader = one_at_a_time.read();
  // The loop indexes both stores by the same number, so it makes sense only if they numbered
  // equally many names.
  ASSERT_EQ(loaded_reader.id_count(), added_reader.id_count());
  const auto& built = loaded_reader.causal_adjacency();
  const auto& added = added_reader.causal_adjacency();
  for (id_number id = 0; id < loaded_reader.id_count(); ++id) {
    EXPECT_EQ(as_vector(loaded_reader.versions(id)), as_vector(added_reader.versions(id))) << id;
    EXPECT_EQ(as_vector(built.causes(id)), as_vector(added.causes(id))) << id;
    EXPECT_EQ(as_vector(built.effects(id)), as_vector(added.effects(id))) << id;
    // Links to ids that have no version yet must wait in the same order too, or a later add would
    // give the two stores different causes.
    EXPECT_EQ(as_vector(built.pending_sources(id)), as_vector(added.pending_sources(id))) << id;
  }
}

TEST(TemporalCore, BulkBuildMatchesAddingOneAtATime) {
  for (RecordedOrder order :
       {RecordedOrder::kRising, RecordedOrder::kWithTies, RecordedOrder::kShuffled}) {
    expect_bulk_build_matches_adds(order, 3000);
  }
  // Large enough for the interval indexes to be built on a second thread.
  expect_bulk_build_matches_adds(RecordedOrder::kRising, 70'000);
}

}  // namespace
}  // namespace taverin
