// Causal walks over a chain far deeper than any call stack could follow by recursion.

#include <gtest/gtest.h>

#include <string>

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
  EXPECT_FALSE(has_cycle(core));

  auto ancestors = get_ancestors(core, last);
  ASSERT_EQ(ancestors.size(), chain_size - 1);
  EXPECT_EQ(ancestors.front(), chain_id(kDeepChainLength - 2));
  EXPECT_EQ(ancestors.back(), first);
  EXPECT_EQ(get_descendants(core, first).size(), chain_size - 1);

  auto explanation = TemporalEngine(core).explain(last);
  ASSERT_EQ(explanation.causes.size(), chain_size - 1);
  EXPECT_EQ(explanation.causes.front().id, first);

  TemporalEvent prediction;
  prediction.id = "predicted";
  prediction.branch_id = "forecast";
  prediction.causal_links = {last};
  core.add_event(prediction);
  core.refute_branch("forecast");
  auto entries = why_not(core, "predicted");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.front().would_have_been_causes.size(), chain_size);

  // Closing the chain makes one cycle through every event.
  TemporalEvent closing;
  closing.id = first;
  closing.causal_links = {last};
  core.add_event(closing);
  EXPECT_TRUE(has_cycle(core));
}

}  // namespace
}  // namespace taverin
