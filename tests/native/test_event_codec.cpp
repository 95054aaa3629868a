// One event record for journal and snapshot: the change hook is told of borrowed views, the
// journal writes a view's data as the store keeps it, and refuses what no reader would take back,
// naming the string; a read-only store refuses every change but its own.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/change_hook.h"
#include "core/event_view.h"
#include "core/temporal_core.h"
#include "persistence/byte_codec.h"
#include "persistence/journal.h"

namespace taverin {
namespace {

using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;

// Remembers where the text of the events it is told of lies.
class TextAddresses final : public ChangeHook {
 public:
  // The list belongs to the test and is held by reference, since the hook itself is moved into the
  // core. It must therefore outlive the core.
  explicit TextAddresses(std::vector<const char*>& seen) : seen_(seen) {}
  void events_added(const ReadHandle&, std::span<const EventView> events,
                    const VectorBatch&) override {
    for (const EventView& event : events) {
      // Just the address is kept. The test compares it later and never reads through it, so the
      // text need not live on.
      seen_.push_back(event.id.data());
      for (const auto& [key, value] : event.data) seen_.push_back(value.data());
    }
  }
  void vectors_attached(const ReadHandle&, std::span<const record_index>,
                        const VectorBatch&) override {}
  void branch_promoted(const ReadHandle&, std::string_view, time_point) override {}
  void branch_refuted(const ReadHandle&, std::string_view) override {}
  void branch_pruned(const ReadHandle&, std::string_view) override {}
  void clock_moved(const ReadHandle&, time_point) override {}
  void ids_erased(const ReadHandle&, std::span<const id_number>) override {}
  void erasure_applied(const ReadHandle&) override {}

 private:
  std::vector<const char*>& seen_;
};

// The strings, the pairs and the view stay alive in the test during the call, as a view owns none
// of its text.
TEST(ChangeHook, IsToldOfTheCallersOwnTextWhenViewsAreAdded) {
  std::vector<const char*> seen;
  TemporalCore core;
  core.set_change_hook(std::make_unique<TextAddresses>(seen));
  const std::string id = "borrowed";
  const std::string value = "its value";
  const Pairs data{{"key", value}};
  EventView view;
  view.id = id;
  view.data = data;
  view.branch_id = kMainBranch;
  core.add_event_views(std::span(&view, 1));
  // Comparing const char* values compares addresses, not characters. A copy made before the hook
  // was told would hold equal text at another address and fail here.
  EXPECT_EQ(seen, (std::vector<const char*>{id.data(), value.data()}));
  ASSERT_TRUE(core.read().get("borrowed"));
  EXPECT_EQ(core.read().get("borrowed")->data.at("key"), "its value");
}

// Refuses every change while closed is set.
class Gate final : public ReadOnlyMode {
 public:
  // Holding a reference lets the test open and close the gate after the hook has gone into the
  // core.
  explicit Gate(const bool& closed) : closed_(closed) {}

 private:
  void refuse_change() const override {
    // The exception passes through the core to whoever asked for the change, which is what the
    // loop over the changes below expects.
    if (closed_) throw std::runtime_error("read-only");
  }
  const bool& closed_;
};

TEST(ReadOnlyMode, RefusesEveryChangeButMovesTheClock) {
  bool closed = false;
  TemporalCore core;
  core.set_change_hook(std::make_unique<Gate>(closed));
  TemporalEvent event;
  event.id = "a";
  // Both events go on "plan" so that promoting, refuting and pruning have a real branch to act on,
  // and would change something if they were let through.
  event.branch_id = "plan";
  core.add_event(event);
  event.id = "b";
  core.add_event(event);
  closed = true;
  const std::vector<float> row{1.0f, 0.0f};
  const record_index first = 0;
  EventView view;
  view.id = "v";
  // The changes are only stored here and run one by one in the loop, each against the same closed
  // store. As event still holds "b", the first two would add another version of it.
  const std::vector<std::function<void()>> changes{
      [&] { core.add_event(event); },
      [&] { core.add_events(std::span(&event, 1)); },
      [&] { core.add_event_views(std::span(&view, 1)); },
      [&] {
        core.add_event_views(std::span(&view, 1), VectorBatch{row, 2});
      },
      [&] { core.record("r", {}, {}, "", {}, {}, kMainBranch, 1.0); },
      [&] {
        core.attach_vectors(std::span(&first, 1), VectorBatch{row, 2});
      },
      [&] { core.promote_branch_at("plan", from_ticks(1)); },
      [&] { core.refute_branch("plan"); },
      [&] { core.prune_branch("plan"); },
  };
  for (std::size_t index = 0; index < changes.size(); ++index) {
    // The type matters: an unknown branch or a bad argument reported as a std::logic_error would
    // not satisfy this, so the refusal has to come from the gate.
    EXPECT_THROW(changes[index](), std::runtime_error) << "change " << index;
    // The two events added while the gate was open stay the only records after every attempt,
    // which shows that a change is refused before any part of it is made.
    EXPECT_EQ(core.read().record_count(), 2u) << "change " << index;
    EXPECT_TRUE(core.read().refuted_branch_names().empty());
    EXPECT_EQ(core.read().vectors().size(), 0u);
  }
  // Reading the clock moves the high water mark even while changes are refused, and so does
  // advancing it by hand below.
  const time_point reading = core.now();
  EXPECT_EQ(core.read().high_water_mark(), reading);
  core.advance_clock_to(reading + kMicrosecond);
  EXPECT_EQ(core.read().high_water_mark(), reading + kMicrosecond);
  closed = false;  // What the store replays itself goes through.
  core.refute_branch("plan");
  EXPECT_EQ(core.read().refuted_branch_names(), std::vector<std::string>{"plan"});
}

// The views in given point at string literals, which live as long as the program, so a case can be
// copied freely.
struct DataCase {
  const char* name;
  Pairs given;
};

class JournalData : public testing::TestWithParam<DataCase> {};

// A view's record is the record of the event it describes, whatever order its pairs come in.
TEST_P(JournalData, AViewIsWrittenAsItsEvent) {
  EventView view;
  view.id = "e";
  view.valid_from = from_ticks(10);
  view.valid_to = from_ticks(20);
  view.recorded_at = from_ticks(30);
  view.type = "kind";
  view.data = GetParam().given;
  // The links are unsorted and hold "b" twice, so sorting them or dropping the repeat on one path
  // alone would make the two records differ.
  const std::vector<std::string_view> links{"b", "a", "b"};
  view.causal_links = links;
  view.branch_id = "plan";
  view.confidence = 0.25;
  // to_event builds the owning event, and its record is the yardstick for the one written straight
  // from the view.
  const std::vector<TemporalEvent> event{to_event(view)};
  EXPECT_EQ(journal_events_record(std::span(&view, 1)), journal_events_record(event));
  const std::vector<float> row{1.0f, 2.0f};
  EXPECT_EQ(journal_events_record(std::span(&view, 1), VectorBatch{row, 2}),
            journal_events_record(event, VectorBatch{row, 2}));
}

// The view hands over its pairs unsorted and with repeats, and the record must still match. In
// "repeated_key" the pairs b=first, a=1, b=second count as a=1, b=first. The empty key is an
// ordinary key, and an empty value is kept.
INSTANTIATE_TEST_SUITE_P(
    Orders, JournalData,
    testing::Values(DataCase{"none", {}}, DataCase{"ascending", {{"a", "1"}, {"b", "2"}}},
                    DataCase{"descending", {{"c", "3"}, {"b", "2"}, {"a", "1"}}},
                    DataCase{"repeated_key", {{"b", "first"}, {"a", "1"}, {"b", "second"}}},
                    DataCase{"repeated_in_order", {{"a", "first"}, {"a", "second"}}},
                    DataCase{"empty_key_and_value", {{"z", ""}, {"", "v"}}}),
    [](const testing::TestParamInfo<DataCase>& info) { return std::string(info.param.name); });

struct LongStringCase {
  const char* name;
  const char* named;  // How the refusal names the string.
};

class JournalRefusal : public testing::TestWithParam<LongStringCase> {
 protected:
  // One byte more than any reader accepts, shared by every case.
  static const std::string& too_long() {
    // A local static is built once, on first use, so the 268435457 bytes are not allocated again
    // for each case.
    static const std::string text(std::size_t{kMaxStoredString} + 1, 'x');
    return text;
  }
};

TEST_P(JournalRefusal, NamesTheStringNoReaderWouldTakeBack) {
  const std::string_view field = GetParam().name;
  const std::string_view huge = too_long();
  EventView view;
  // Exactly one string is too long in each case and the others stay short, so the refusal can only
  // be about the field under test.
  view.id = field == "id" ? huge : "big";
  view.type = field == "type" ? huge : "kind";
  Pairs data{{"k", "v"}};
  if (field == "data_key") data = {{huge, "v"}};
  // The long value sits under the second key, so the message has to name 'k' and not merely the
  // first key.
  if (field == "data_value") data = {{"a", "1"}, {"k", huge}};
  view.data = data;
  std::vector<std::string_view> links{"a"};
  // The long link comes after a short one, so checking the first link alone would miss it.
  if (field == "causal_link") links.push_back(huge);
  view.causal_links = links;
  view.branch_id = field == "branch_id" ? huge : "main";
  EventView fine;
  fine.id = "fine";
  // A good event comes first, so the refusal must find and name the second one in the batch.
  const std::vector<EventView> batch{fine, view};
  // An id that is itself too long is shown by its first 64 characters and "...", which keeps the
  // message short.
  const std::string shown = field == "id" ? std::string(64, 'x') + "..." : "big";
  try {
    journal_events_record(batch);
    // Reached only if the record was written. FAIL returns from the test instead of throwing, so
    // the handler below does not see it.
    FAIL() << "refused nothing";
  } catch (const std::runtime_error& error) {
    // The whole message is compared. The size it reports is kMaxStoredString + 1, so the limit
    // itself, 268435456 bytes, is still allowed.
    EXPECT_EQ(std::string(error.what()),
              "TemporalCore: event '" + shown + "' cannot be stored durably: its " +
                  GetParam().named + " is 268435457 bytes, more than the 268435456 a journal " +
                  "record holds; the change was not made");
  }
}

// The first string picks the field and becomes part of the test's name, where spaces are not
// allowed; the second is the wording expected in the message.
INSTANTIATE_TEST_SUITE_P(Strings, JournalRefusal,
                         testing::Values(LongStringCase{"id", "id"}, LongStringCase{"type", "type"},
                                         LongStringCase{"data_key", "data key"},
                                         LongStringCase{"data_value", "data value of key 'k'"},
                                         LongStringCase{"causal_link", "causal link"},
                                         LongStringCase{"branch_id", "branch_id"}),
                         [](const testing::TestParamInfo<LongStringCase>& info) {
                           return std::string(info.param.name);
                         });

// A repeated key keeps its first value, as the store does: a later value is never written, so
// its length refuses nothing.
TEST(JournalRefusal, ALaterValueOfARepeatedKeyIsNotChecked) {
  const std::string huge(std::size_t{kMaxStoredString} + 1, 'x');
  const Pairs data{{"k", "kept"}, {"k", huge}};
  EventView view;
  view.id = "e";
  view.data = data;
  const Pairs kept{{"k", "kept"}};
  // The copy borrows the same id and differs in its data alone, so equal records mean that the
  // second pair left no trace.
  EventView expected = view;
  expected.data = kept;
  EXPECT_EQ(journal_events_record(std::span(&view, 1)),
            journal_events_record(std::span(&expected, 1)));
}

}  // namespace
}  // namespace taverin
