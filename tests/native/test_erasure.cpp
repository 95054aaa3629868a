// Erasure leaves no name behind that only erased versions held, renumbers the store consistently,
// and tells the hook before and after in one section.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/temporal_core.h"

namespace taverin {
namespace {

// The type, the data key and the data value all carry the given value, so each version brings
// names of its own: "secret" gives type "kind-secret" and data "key-secret" = "secret". The pair
// "shared" = "common" is in every version, so it must outlast an erasure that leaves any of them.
TemporalEvent version(std::string id, std::int64_t recorded, std::string value,
                      std::vector<std::string> links = {}) {
  TemporalEvent event;
  event.id = std::move(id);
  event.recorded_at = event.valid_from = event.valid_to = from_ticks(recorded);
  event.type = "kind-" + value;
  event.data = {{"key-" + value, value}, {"shared", "common"}};
  event.causal_links = std::move(links);
  return event;
}

TEST(Erasure, KeepsNoNameOnlyErasedVersionsHeld) {
  TemporalCore core;
  core.add_event(version("gone", 1, "secret"));
  core.add_event(version("kept", 2, "plain"));
  // The link names "gone-too" before any version of that id exists, and this record survives the
  // erasure.
  core.add_event(version("linked", 3, "other", {"gone-too"}));
  core.add_event(version("gone-too", 4, "hidden"));
  const std::vector<std::string> ids{"gone", "gone-too"};
  EXPECT_EQ(core.erase(ids), 2u);
  const ReadHandle store = core.read();
  EXPECT_FALSE(store.find_id("gone"));
  EXPECT_TRUE(store.find_id("gone-too"));  // A surviving link still names it.
  EXPECT_FALSE(store.find_value("secret"));
  EXPECT_FALSE(store.find_value("hidden"));
  EXPECT_FALSE(store.find_key("key-secret"));
  EXPECT_FALSE(store.find_type("kind-secret"));
  EXPECT_TRUE(store.find_value("common"));
  EXPECT_EQ(store.erasure_count(), 1u);
  // The survivors read back whole under their new numbers.
  EXPECT_EQ(*store.get("kept"), version("kept", 2, "plain"));
  EXPECT_EQ(*store.get("linked"), version("linked", 3, "other", {"gone-too"}));
  // The number found for "gone-too" belongs to a name with no versions of its own left; only the
  // link keeps it alive.
  EXPECT_TRUE(store.versions(*store.find_id("gone-too")).empty());
}

// The scope is a plain text prefix: "a/" matches "a/1" and "a/2", but not "a", "ab" or "b/a".
TEST(Erasure, ByPrefixTakesExactlyTheScope) {
  TemporalCore core;
  for (const char* id : {"a", "a/1", "a/2", "ab", "b", "b/a"}) core.add_event(version(id, 1, id));
  EXPECT_EQ(core.erase({}, std::string("a/")), 2u);
  // Listing under "a" leaves "b" and "b/a" out of the result, so the list shows just the
  // neighbours of the erased scope.
  ReadFilter every;
  every.prefix = "a";
  const ReadHandle store = core.read(every);
  std::vector<std::string> listed;
  for (id_number id : store.listed_ids(0, std::nullopt)) listed.emplace_back(store.id_name(id));
  EXPECT_EQ(listed, (std::vector<std::string>{"a", "ab"}));
  // An empty prefix would match every id, so it is refused instead of emptying the store.
  EXPECT_THROW(core.erase({}, std::string()), std::invalid_argument);
}

// Counts what it is told, and checks that the store it sees after is the erased one.
class ErasureWatch final : public ChangeHook {
 public:
  void events_added(const ReadHandle&, std::span<const EventView>, const VectorBatch&) override {}
  void vectors_attached(const ReadHandle&, std::span<const record_index>,
                        const VectorBatch&) override {}
  void branch_promoted(const ReadHandle&, std::string_view, time_point) override {}
  void branch_refuted(const ReadHandle&, std::string_view) override {}
  void branch_pruned(const ReadHandle&, std::string_view) override {}
  void clock_moved(const ReadHandle&, time_point) override {}
  void ids_erased(const ReadHandle& store, std::span<const id_number> ids) override {
    // The names are copied into strings because the test reads them after the erasure, when the
    // store no longer holds them.
    for (id_number id : ids) told_before.emplace_back(store.id_name(id));
  }
  void erasure_applied(const ReadHandle& store) override { records_after = store.record_count(); }

  std::vector<std::string> told_before;
  std::size_t records_after = 0;
};

TEST(Erasure, TellsTheHookBeforeAndAfterAndNothingWhenNothingMatches) {
  TemporalCore core;
  auto watch = std::make_unique<ErasureWatch>();
  // The core takes ownership of the hook below, so this reference is the test's way back to it and
  // is good only while the core keeps the hook.
  ErasureWatch& seen = *watch;
  core.set_change_hook(std::move(watch));
  core.add_event(version("x", 1, "1"));
  core.add_event(version("y", 2, "2"));
  core.add_event(version("x", 3, "3"));
  const std::vector<std::string> unknown{"nobody"};
  EXPECT_EQ(core.erase(unknown), 0u);
  EXPECT_TRUE(seen.told_before.empty());
  // Repeated ids count once and the order asked for does not matter. The 3 returned counts
  // versions, two of "x" and one of "y", while the hook hears each id once, "x" first.
  const std::vector<std::string> ids{"y", "x", "x"};
  EXPECT_EQ(core.erase(ids), 3u);
  EXPECT_EQ(seen.told_before, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(seen.records_after, 0u);
}

TEST(Retraction, IsHiddenFromCurrentReadsAndBroughtBackByALaterVersion) {
  TemporalCore core;
  core.add_event(version("x", 1, "1"));
  const TemporalEvent retraction = core.retract("x");
  EXPECT_TRUE(retraction.retracted);
  EXPECT_FALSE(core.get("x"));
  // One microsecond before the retraction was recorded, the first version is still the current
  // one.
  EXPECT_TRUE(core.get("x", retraction.recorded_at - kMicrosecond));
  EXPECT_THROW(core.retract("x"), std::out_of_range);
  EXPECT_THROW(core.retract("never"), std::out_of_range);
  TemporalEvent back = version("x", 0, "2");
  // The returning version must be recorded after the retraction to win over it. The history then
  // holds three records: the first version, the retraction and this one.
  back.recorded_at = retraction.recorded_at + kMicrosecond;
  core.add_event(back);
  EXPECT_EQ(*core.get("x"), back);
  EXPECT_EQ(core.history("x").size(), 3u);
}

TEST(Retraction, TakesNoVector) {
  TemporalCore core;
  core.add_event(version("x", 1, "1"));
  core.retract("x");
  const std::vector<float> row{1.0F, 0.0F};
  // Records are numbered from 0 in order of addition, so the version is 0 and its retraction is 1.
  const std::vector<record_index> retraction{1};
  EXPECT_THROW(core.attach_vectors(retraction, VectorBatch{row, 2}), std::invalid_argument);
  EXPECT_FALSE(core.read().vectors().row_of(1));
}

}  // namespace
}  // namespace taverin
