// The two readers of tool arguments land a call alike: for every tool both adapters offer, a call
// giving every argument reads to the same ToolArguments whether checked or read unchecked.

#include <gtest/gtest.h>

#include <string>

#include "tools/argument_check.h"
#include "tools/argument_table.h"
#include "tools/tool_catalogue.h"

namespace taverin {
namespace {

constexpr const char* kTime = "2024-03-01T12:00:00.000001Z";

// A valid value of the use's kind; each flag the opposite of its default, so landing shows.
json valid_value(const ToolArgument& use) {
  switch (use.kind()) {
    case ArgumentKind::kString:
    case ArgumentKind::kPrefix:
      return use.name() == "branch_id" ? "plan" : "x-" + std::string(use.name());
    case ArgumentKind::kTime:
      return kTime;
    case ArgumentKind::kFlag:
      return !use.default_flag;
    case ArgumentKind::kCount:
      return 3;
    case ArgumentKind::kProbability:
      return 0.25;
    case ArgumentKind::kStrings:
      return json::array({"a", "b"});
    case ArgumentKind::kStringMap:
      return {{"zone", "A"}};
    case ArgumentKind::kWhere:
      return {{"zone", {{"$gte", "A"}}}};
    case ArgumentKind::kRelation:
      return "during";
    case ArgumentKind::kEvent: {
      json event = json::object();
      for (const ToolArgument& member : added_event_arguments()) {
        event[std::string(member.name())] = valid_value(member);
      }
      return event;
    }
  }
  return nullptr;
}

// Every member a reader lands, as one value to compare.
json landed(const ToolArguments& args) {
  const ReadFilter& read = args.read;
  return {{"as_of", read.as_of ? format_iso8601_exact(*read.as_of) : "-"},
          {"branch", read.branch.value_or("-")},
          {"latest_only", read.latest_only},
          {"window", read.window ? format_iso8601_exact(read.window->start) + "/" +
                                       format_iso8601_exact(read.window->end)
                                 : "-"},
          {"id", args.id},
          {"relation", static_cast<int>(args.relation)},
          {"require_completed_before", args.require_completed_before},
          {"event", event_to_json(args.event.event, JsonStyle::kExact)},
          {"recorded", args.event.recorded}};
}

TEST(ArgumentTable, CheckedAndUncheckedReadersLandEveryArgumentAlike) {
  int compared = 0;
  for (const ToolDefinition& tool : tool_table()) {
    if (tool.has(kCheckedOnly)) continue;
    json call = json::object();
    for (const ToolArgument& use : tool.arguments) call[std::string(use.name())] = valid_value(use);
    EXPECT_EQ(landed(check_arguments(tool, call)), landed(read_arguments(tool, call))) << tool.name;
    ++compared;
  }
  EXPECT_EQ(compared, 22);
}

// What the readers land is what the handlers read: a window once both ends are given, the id,
// the flag's value, a mutation's own members.
TEST(ArgumentTable, ArgumentsLandWhereTheHandlersReadThem) {
  const json call = json::parse(R"({"target_id": "t", "as_of": 5, "branch": "plan",
      "require_completed_before": false,
      "mutation": {"id": "m", "valid_from": 1, "valid_to": 2, "recorded_at": 3}})");
  const ToolArguments read = read_arguments(*find_tool("explain_with", false), call);
  EXPECT_EQ(read.id, "t");
  EXPECT_EQ(read.read.branch, "plan");
  EXPECT_EQ(read.read.as_of, parse_timestamp(5));
  EXPECT_FALSE(read.require_completed_before);
  EXPECT_EQ(read.event.event.id, "m");
  EXPECT_TRUE(read.event.recorded);

  const ToolDefinition& search = *find_tool("search", true);
  EXPECT_FALSE(check_arguments(search, json::parse(R"({"start": 1})")).read.window);
  const ToolArguments windowed = check_arguments(search, json::parse(R"({"start": 1, "end": 1})"));
  ASSERT_TRUE(windowed.read.window);  // touching ends: a window of one instant
  EXPECT_EQ(windowed.read.window->start, windowed.read.window->end);
  EXPECT_TRUE(windowed.read.latest_only);  // search's own default
  EXPECT_EQ(windowed.page.limit, kDefaultSearchLimit);
  EXPECT_EQ(check_arguments(*find_tool("get_all_events", true), json::object()).page.limit,
            kDefaultPageLimit);
}

}  // namespace
}  // namespace taverin
