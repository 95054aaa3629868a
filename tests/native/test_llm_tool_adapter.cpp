// Tool dispatch under the sanitizers: every catalogued tool answers an envelope for good and
// bad arguments alike, and nothing escapes.

#include <gtest/gtest.h>

#include "tools/llm_tool_adapter.h"
#include "tools/tool_catalogue.h"

namespace taverin {
namespace {

class Adapter : public testing::Test {
 protected:
  Adapter() {
    add(R"({"id": "a", "valid_from": 0, "valid_to": 1000, "recorded_at": 0})");
    add(R"({"id": "b", "valid_from": 1000, "valid_to": 2000, "recorded_at": 100,
            "causal_links": ["a"]})");
    add(R"({"id": "p", "valid_from": 3000, "valid_to": 4000, "recorded_at": 200,
            "causal_links": ["b"], "branch_id": "plan"})");
  }

  void add(const char* event) {
    json args = json::parse(event);
    const char* tool = args.contains("branch_id") ? "add_projection" : "add_event";
    ASSERT_EQ(adapter.handle_tool_call(tool, args), json::parse(R"({"ok": true,
              "result": {"status": "added"}})"));
  }

  TemporalCore core;
  TemporalEngine engine{core};
  LLMToolAdapter adapter{core, engine};
};

TEST_F(Adapter, EveryToolAnswersAnEnvelopeForEveryShapeOfArguments) {
  const json shapes[] = {
      json(nullptr),
      json::array(),
      json::object(),
      json::parse(R"({"id": "b", "target_id": "b", "branch": "plan", "relation": "meets",
                      "start": 0, "end": 5000, "as_of": "1970-01-01T00:00:00.001Z",
                      "mutation": {"id": "m", "valid_from": 0, "valid_to": 1, "causal_links": ["b"]},
                      "valid_from": 0, "valid_to": 1, "require_completed_before": false})"),
      json::parse(R"({"id": 1, "branch": [], "as_of": 1.5, "relation": "before"})"),
  };
  for (const json& tool : tool_catalogue()) {
    const std::string name = tool.at("name").get<std::string>();
    for (const json& args : shapes) {
      json envelope;
      ASSERT_NO_THROW(envelope = adapter.handle_tool_call(name, args)) << name << args;
      ASSERT_EQ(envelope.size(), 2u) << name << args;
      if (envelope.at("ok").get<bool>()) {
        EXPECT_TRUE(envelope.contains("result")) << name << args;
      } else {
        EXPECT_TRUE(envelope.at("error").is_string()) << name << args;
        EXPECT_NE(envelope.at("error").get<std::string>().rfind("unknown tool: ", 0), 0u);
      }
    }
  }
}

TEST_F(Adapter, NamesMatchExactly) {
  EXPECT_EQ(adapter.handle_tool_call("Now", json::object()),
            json::parse(R"({"error": "unknown tool: Now", "ok": false})"));
  EXPECT_EQ(adapter.handle_tool_call("", nullptr),
            json::parse(R"({"error": "unknown tool: ", "ok": false})"));
}

TEST_F(Adapter, ExplainReadsItsArgumentsInOrder) {
  EXPECT_EQ(adapter.handle_tool_call("explain", nullptr).at("error"),
            "[json.exception.type_error.306] cannot use value() with null");
  EXPECT_EQ(adapter.handle_tool_call("explain", json::parse(R"({"as_of": 1.5})")).at("error"),
            "timestamp must be ISO string or int64 nanoseconds");
  const json explained = adapter.handle_tool_call("explain", json::parse(R"({"id": "b"})"));
  EXPECT_EQ(explained.at("result").at("causes").at(0).at("id"), "a");
}

TEST_F(Adapter, UnrecordedMutationLeavesTheStoreClockAlone) {
  add(R"({"id": "late", "valid_from": 0, "valid_to": 0,
          "recorded_at": "2100-01-01T00:00:00Z"})");
  const json args = json::parse(R"({"target_id": "t", "mutation": {"id": "t", "valid_from": 0,
                                    "valid_to": 0, "causal_links": ["late"]}})");
  EXPECT_EQ(adapter.handle_tool_call("explain_with", args).at("result").at("causes").size(), 1u);
  EXPECT_EQ(core.now(), parse_iso8601("2100-01-01T00:00:00Z") + ticks{1});
}

}  // namespace
}  // namespace taverin
