// The store's one slot for derived data: one attachment of each kind, a copy of the store
// starting each afresh with its settings, a move carrying them, a staged change's taken back;
// and vector search's settings, sketch and index kept there.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/store_attachment.h"
#include "core/temporal_core.h"
#include "search/vector_search.h"

namespace taverin {
namespace {

// An attachment of a kind, its settings a number and what it derived a count; taking a staged
// copy's keeps the larger count, as an index a change built would be kept.
template <int Kind>
class Counting final : public StoreAttachment {
 public:
  explicit Counting(int settings, int derived = 0) : settings(settings), derived(derived) {}
  std::shared_ptr<StoreAttachment> fresh() const override {
    return std::make_shared<Counting>(settings);
  }
  void take_staged(StoreAttachment& staged) override {
    derived = std::max(derived, static_cast<Counting&>(staged).derived);
  }
  int settings;
  int derived;
};

template <int Kind>
std::shared_ptr<Counting<Kind>> attached(AttachmentSlot& slot) {
  return slot.get_or_attach([] { return std::make_shared<Counting<Kind>>(-1); });
}

TEST(AttachmentSlot, HoldsOneOfEachKindACopyFreshAndAMoveWhole) {
  AttachmentSlot slot;
  slot.set(std::make_shared<Counting<1>>(10, 3));
  slot.set(std::make_shared<Counting<2>>(20, 4));
  EXPECT_EQ(attached<1>(slot)->derived, 3);
  EXPECT_EQ(attached<2>(slot)->settings, 20);
  slot.set(std::make_shared<Counting<1>>(11, 5));  // In place of the one before.
  EXPECT_EQ(attached<1>(slot)->settings, 11);

  AttachmentSlot copy(slot);
  EXPECT_NE(attached<1>(copy), attached<1>(slot));
  EXPECT_EQ(attached<1>(copy)->settings, 11);
  EXPECT_EQ(attached<1>(copy)->derived, 0);
  EXPECT_EQ(attached<2>(copy)->settings, 20);

  const auto first = attached<1>(slot);
  const auto second = attached<2>(slot);
  AttachmentSlot moved;
  moved.take(slot);
  EXPECT_EQ(attached<1>(moved), first);
  EXPECT_EQ(attached<2>(moved), second);
  EXPECT_EQ(attached<1>(slot)->settings, -1);  // Left none: a new one is attached.
}

TEST(AttachmentSlot, TakingAStagedCopyOffersEachKindAndMovesNewKindsWhole) {
  AttachmentSlot store;
  store.set(std::make_shared<Counting<1>>(10, 3));
  AttachmentSlot staged(store);
  attached<1>(staged)->derived = 8;
  staged.set(std::make_shared<Counting<2>>(20, 6));
  const auto own = attached<1>(store);
  const auto only_staged = attached<2>(staged);
  store.take_staged(staged);
  EXPECT_EQ(attached<1>(store), own);
  EXPECT_EQ(own->derived, 8);
  EXPECT_EQ(own->settings, 10);
  EXPECT_EQ(attached<2>(store), only_staged);
}

TEST(VectorSearchAttachment, ACopyKeepsTheSettingsAndAMoveTheIndex) {
  TemporalCore core;
  for (std::uint32_t number = 0; number < 50; ++number) {
    TemporalEvent event;
    event.id = std::string("e").append(std::to_string(number));
    core.add_event(event, std::vector<float>{1.0f + number, 2.0f, 0.5f * number});
  }
  set_vector_search_settings(core.read(), {40, 0.25});
  EXPECT_EQ(build_vector_index(core), 50u);

  const TemporalCore copy(core);
  EXPECT_EQ(vector_search_settings(copy.read()).approximate_from, 40u);
  EXPECT_EQ(vector_search_settings(copy.read()).vector_weight, 0.25);
  EXPECT_EQ(vector_index_rows(copy.read()), 0u);  // Derived afresh when asked.

  const TemporalCore moved(std::move(core));
  EXPECT_EQ(vector_search_settings(moved.read()).vector_weight, 0.25);
  EXPECT_EQ(vector_index_rows(moved.read()), 50u);
}

}  // namespace
}  // namespace taverin
