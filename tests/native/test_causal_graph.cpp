// Causal walks over a chain far deeper than any call stack could follow by recursion.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/temporal_core.h"
#include "reasoning/causal_walk.h"
#include "reasoning/counterfactual.h"
#include "reasoning/temporal_engine.h"

namespace taverin {
namespace {

// Far deeper than the call stack allows for recursion; the unoptimised sanitizer build, where
// frames are larger still, walks a shorter chain to keep the suite quick.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kDeepChainLength = 250'000;
#else
constexpr int kDeepChainLength = 1'000'000;
#endif

std::string chain_id(int position) {
  std::string id = "e";
  id += std::to_string(position);
  return id;
}

// e0 <- e1 <- ... <- e(length-1): each event names the one before it as its cause.
TemporalCore make_chain(int length) {
  TemporalCore core;
  TemporalEvent event;
  for (int position = 0; position < length; ++position) {
    event.id = chain_id(position);
    event.valid_from = from_ticks(position);
    event.valid_to = from_ticks(position);
    event.causal_links.clear();
    if (position > 0) event.causal_links.push_back(chain_id(position - 1));
    core.add_event(event);
  }
  return core;
}

TEST(CausalGraph, DeepChainIsWalkedIteratively) {
  TemporalCore core = make_chain(kDeepChainLength);
  const std::string first = chain_id(0), last = chain_id(kDeepChainLength - 1);
  const auto chain_size = static_cast<std::size_t>(kDeepChainLength);
  EXPECT_FALSE(has_cycle(core.read()));

  auto ancestors = get_ancestors(core.read(), last);
  ASSERT_EQ(ancestors.size(), chain_size - 1);
  EXPECT_EQ(ancestors.front(), chain_id(kDeepChainLength - 2));
  EXPECT_EQ(ancestors.back(), first);
  EXPECT_EQ(get_descendants(core.read(), first).size(), chain_size - 1);

  auto explanation = explain(core.read(), last);
  ASSERT_EQ(explanation.causes.size(), chain_size - 1);
  EXPECT_EQ(explanation.causes.front().id, first);

  TemporalEvent prediction;
  prediction.id = "predicted";
  prediction.branch_id = "forecast";
  prediction.causal_links = {last};
  core.add_event(prediction);
  core.refute_branch("forecast");
  auto entries = why_not(core.read(), "predicted");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.front().would_have_been_causes.size(), chain_size);

  // Closing the chain makes one cycle through every event.
  TemporalEvent closing;
  closing.id = first;
  closing.causal_links = {last};
  core.add_event(closing);
  EXPECT_TRUE(has_cycle(core.read()));
}

// The reached set changes form twice as a walk grows (small table, larger table, bitmap); every
// id must be reported new exactly once across those changes, whatever order ids come in.
TEST(CausalGraph, VisitedIdsReportEachIdOnceAcrossGrowth) {
  for (std::size_t count : {1u, 32u, 33u, 512u, 513u, 5000u}) {
    VisitedIds visited;
    std::set<id_number> reference;
    std::mt19937 random(static_cast<unsigned>(count));
    // Ids from a range twice the count, so about half the inserts repeat an id; 0 and the
    // neighbours of word boundaries are among them.
    std::uniform_int_distribution<id_number> pick(0, static_cast<id_number>(2 * count));
    for (std::size_t step = 0; step < 3 * count; ++step) {
      const id_number id = step % 7 == 0 ? static_cast<id_number>(64 * (step % 5)) : pick(random);
      const bool unseen = reference.insert(id).second;
      if (visited.is_bitmap() && step % 2 == 0) {
        EXPECT_EQ(visited.insert_counted(id), unseen ? 1u : 0u) << "count " << count;
      } else {
        EXPECT_EQ(visited.insert(id), unseen) << "count " << count;
      }
    }
  }
}

// A long walk on which every node is visible takes a quicker path once it passes a few hundred
// ids. A refuted branch holding one unlinked event hides no node here but sends every walk down
// the general path: both must give the same ids in the same order.
TEST(CausalGraph, LongWalksMatchTheGeneralPath) {
  constexpr int kIds = 3000;
  std::mt19937 random(5);
  TemporalCore core;
  TemporalEvent event;
  for (int step = 0; step < 2 * kIds; ++step) {
    event.id = chain_id(static_cast<int>(random() % kIds));
    event.causal_links.clear();
    // Links to earlier and later ids, repeats and self-links among them: cycles and waiting
    // links both arise.
    for (unsigned link = random() % 4; link > 0; --link) {
      event.causal_links.push_back(chain_id(static_cast<int>(random() % kIds)));
    }
    core.add_event(event);
  }
  std::vector<std::string> starts;
  for (int position : {0, 1, kIds / 2, kIds - 1}) starts.push_back(chain_id(position));
  std::vector<std::vector<std::string>> quick;
  for (const std::string& start : starts) {
    quick.push_back(get_ancestors(core.read(), start));
    quick.push_back(get_descendants(core.read(), start));
  }
  TemporalEvent unrelated;
  unrelated.id = "unrelated";
  unrelated.branch_id = "dropped";
  core.add_event(unrelated);
  core.refute_branch("dropped");
  std::size_t at = 0;
  for (const std::string& start : starts) {
    EXPECT_EQ(get_ancestors(core.read(), start), quick[at++]) << start;
    EXPECT_EQ(get_descendants(core.read(), start), quick[at++]) << start;
  }
  EXPECT_GT(quick.front().size(), 512u);
}

}  // namespace
}  // namespace taverin
