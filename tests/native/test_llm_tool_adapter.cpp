// Tool dispatch under the sanitizers: every catalogued tool answers an envelope for good and
// bad arguments alike, and nothing escapes.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tools/argument_check.h"
#include "tools/tool_catalogue.h"
#include "tools/llm_tool_adapter.h"
#include "tools/provider_formats.h"
#include "tools/tool_catalogue.h"

namespace taverin {
namespace {

// Runs tool calls against a small store and compares the JSON envelopes that come back. The
// fixture fills its core through the adapter itself with a causal chain in which b links to a, and
// p on branch plan links to b. A derived fixture puts a checked adapter over the same core and
// engine, so both can be compared on equal data. The closing tests look at the tool table, the
// catalogues and the provider formats without that fixture.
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
    // A fatal assertion returns from the function it stands in, which must return void, so it sits
    // here and not in the constructor. A failure ends this call alone; the constructor goes on to
    // the next event.
    ASSERT_EQ(adapter.handle_tool_call(tool, args), json::parse(R"({"ok": true,
              "result": {"status": "added"}})"));
  }

  // The order of declaration matters: engine is built from core and adapter from both, and all
  // three exist before the constructor body adds events.
  TemporalCore core;
  TemporalEngine engine{core};
  LLMToolAdapter adapter{core, engine};
};

TEST_F(Adapter, EveryToolAnswersAnEnvelopeForEveryShapeOfArguments) {
  // The shapes run from no object at all, through an empty one and one with plausible values for
  // many tools, to one whose members have wrong types.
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
      // The calls share one store, so whatever one tool writes is there for the next; that is why
      // the loop checks the envelope's form and not its contents.
      ASSERT_NO_THROW(envelope = adapter.handle_tool_call(name, args)) << name << args;
      ASSERT_EQ(envelope.size(), 2u) << name << args;
      if (envelope.at("ok").get<bool>()) {
        EXPECT_TRUE(envelope.contains("result")) << name << args;
      } else {
        EXPECT_TRUE(envelope.at("error").is_string()) << name << args;
        // rfind with position 0 looks for the prefix at the start alone, so a result of 0 would
        // mean a catalogued name found no tool.
        EXPECT_NE(envelope.at("error").get<std::string>().rfind("unknown tool: ", 0), 0u);
      }
    }
  }
}

TEST_F(Adapter, NamesMatchExactly) {
  EXPECT_EQ(adapter.handle_tool_call("Now", json::object()),
            json::parse(R"({"error": "unknown tool: Now", "ok": false})"));
  // Null arguments make no difference here: the answer is about the unknown name, not about the
  // arguments.
  EXPECT_EQ(adapter.handle_tool_call("", nullptr),
            json::parse(R"({"error": "unknown tool: ", "ok": false})"));
}

TEST_F(Adapter, ExplainReadsItsArgumentsInOrder) {
  EXPECT_EQ(adapter.handle_tool_call("explain", nullptr).at("error"),
            "[json.exception.type_error.306] cannot use value() with null");
  // The id is missing as well, but the error names the timestamp, so as_of is read before id.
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
  // The single cause shows that the mutation was taken into account, which gives the clock check
  // below its meaning.
  EXPECT_EQ(adapter.handle_tool_call("explain_with", args).at("result").at("causes").size(), 1u);
  // The clock stands one microsecond past the event recorded in 2100; had the trial event been
  // recorded, it would have moved on.
  EXPECT_EQ(core.now(), parse_iso8601("2100-01-01T00:00:00Z") + std::chrono::microseconds{1});
}

class CheckedAdapter : public Adapter {
 protected:
  json call(const char* tool, const char* args) {
    return checked.handle_tool_call(tool, json::parse(args));
  }

  LLMToolAdapter checked{core, engine, /*checked=*/true};
};

TEST_F(CheckedAdapter, RefusesWhatTheDefaultAdapterWouldMisread) {
  // The misspelt member is refused instead of being passed over, and the message lists the
  // accepted names.
  EXPECT_EQ(call("add_event", R"({"id": "x", "valid_from": 0, "valid_to": 0, "branch": "p"})")
                .at("error"),
            "add_event: unknown argument \"branch\"; accepted arguments: branch_id, causal_links, "
            "confidence, data, id, recorded_at, type, valid_from, valid_to");
  EXPECT_EQ(call("get_event", R"({"id": 5})").at("error"),
            "get_event: argument \"id\" must be a string, got number");
  EXPECT_EQ(call("get_event", "{}").at("error"),
            "get_event: missing required argument \"id\" (a string)");
  // These are the fixture's own a, b and p, so the refused call stored nothing.
  EXPECT_EQ(core.get_all_events().size(), 3u);
}

TEST_F(CheckedAdapter, AnUnknownNameThatIsNotUtf8AnswersValidJson) {
  // The byte 0x8A cannot begin a UTF-8 character. It must be replaced by U+FFFD, the bytes EF BF
  // BD, because the JSON library's dump throws on invalid UTF-8 by default.
  const json envelope = checked.handle_tool_call("\x8a\nget", json::object());
  const std::string error = envelope.at("error");
  EXPECT_EQ(error.rfind("unknown tool: \xEF\xBF\xBD\nget", 0), 0u);
  EXPECT_EQ(json::parse(envelope.dump()), envelope);
}

TEST_F(CheckedAdapter, PagesListsAndReadsNullAsAbsent) {
  // The events come as a, b, p, so skipping one and taking one gives b.
  const json page = call("get_all_events", R"({"offset": 1, "limit": 1})");
  ASSERT_EQ(page.at("result").size(), 1u);
  EXPECT_EQ(page.at("result").at(0).at("id"), "b");
  EXPECT_EQ(call("explain", R"({"id": "b", "require_completed_before": null})"),
            call("explain", R"({"id": "b"})"));
  EXPECT_EQ(call("history", R"({"id": "a", "branch": null})").at("result").size(), 1u);
}

TEST_F(CheckedAdapter, WritesNonFiniteNumbersAsNull) {
  // JSON text has no way to write NaN, so the event goes straight into the core instead of through
  // a tool call. The checked adapter answers null for it, while the default one hands the NaN on.
  core.add_event(event_from_json({{"id", "n"},
                                  {"valid_from", 0},
                                  {"valid_to", 0},
                                  {"confidence", std::numeric_limits<double>::quiet_NaN()}}));
  EXPECT_TRUE(call("get_event", R"({"id": "n"})").at("result").at("confidence").is_null());
  EXPECT_TRUE(std::isnan(adapter.handle_tool_call("get_event", json::parse(R"({"id": "n"})"))
                             .at("result")
                             .at("confidence")
                             .get<double>()));
}

TEST_F(CheckedAdapter, JsonTextInAndOutAnswersAsTheJsonCallDoes) {
  EXPECT_EQ(json::parse(checked.handle_tool_call_json("get_event", R"({"id": "b"})")),
            call("get_event", R"({"id": "b"})"));
  EXPECT_EQ(json::parse(adapter.handle_tool_call_json("get_causes", R"({"id": "b"})")),
            adapter.handle_tool_call("get_causes", json::parse(R"({"id": "b"})")));
  EXPECT_EQ(json::parse(checked.handle_tool_call_json("get_event", "{\"id\": ")).at("error"),
            "get_event: the arguments are not JSON text: [json.exception.parse_error.101] parse "
            "error at line 1, column 8: syntax error while parsing value - unexpected end of "
            "input; expected '[', '{', or a literal");
  // Thirty-three levels fail for their depth, while the thirty-two below get past that limit and
  // fail for being an array; the two messages fix the boundary exactly.
  const std::string deep = std::string(33, '[') + std::string(33, ']');
  EXPECT_EQ(json::parse(checked.handle_tool_call_json("get_event", deep)).at("error"),
            "get_event: the arguments: nested deeper than 32 levels");
  const std::string deepest_allowed = std::string(32, '[') + std::string(32, ']');
  EXPECT_EQ(json::parse(checked.handle_tool_call_json("get_event", deepest_allowed)).at("error"),
            "get_event: arguments must be a JSON object, got array");
}

TEST_F(CheckedAdapter, PagesCarryANoteWhenMoreRemain) {
  const json page = call("get_all_events", R"({"limit": 2})");
  // With three events and a limit of 2, the next page starts at offset 2. Starting at offset 1
  // without a limit returns the remaining two, so no note is added.
  EXPECT_EQ(page.at("page"), json::parse(R"({"next_offset": 2, "total": 3})"));
  EXPECT_FALSE(call("get_all_events", R"({"offset": 1})").contains("page"));
  // A limit of 0 returns nothing but still reports the total, so it can be used to count.
  const json causes = call("explain", R"({"id": "b", "limit": 0})");
  EXPECT_EQ(causes.at("result").at("causes"), json::array());
  EXPECT_EQ(causes.at("page"), json::parse(R"({"next_offset": 0, "total": 1})"));
}

TEST(ToolTable, EveryToolHasAHandlerAndCheckedOnlyToolsStayOutOfTheDefaultCatalogue) {
  std::size_t checked_only = 0;
  for (const ToolDefinition& tool : tool_table()) {
    EXPECT_NE(tool.handler, nullptr) << tool.name;
    // Comparing addresses shows that the lookup returns this very entry, which also rules out an
    // earlier entry of the same name.
    EXPECT_EQ(find_tool(tool.name, true), &tool);
    EXPECT_EQ(find_tool(tool.name, false) == nullptr, tool.has(kCheckedOnly)) << tool.name;
    // The flag adds 1 or 0, so the sum below accounts for the whole difference in size between the
    // two catalogues.
    checked_only += tool.has(kCheckedOnly);
  }
  EXPECT_EQ(tool_catalogue().size() + checked_only, checked_tool_catalogue().size());
}

TEST(ToolTable, EraseIsOfferedOnlyByACheckedAdapterMadeToOfferIt) {
  TemporalCore core;
  TemporalEngine engine(core);
  // Offering erase without checking is refused when the adapter is built, not at the first call.
  EXPECT_THROW(LLMToolAdapter(core, engine, false, EraseTool::kOffered), std::invalid_argument);
  const LLMToolAdapter withheld(core, engine, true);
  const LLMToolAdapter offered(core, engine, true, EraseTool::kOffered);
  EXPECT_EQ(find_tool("erase", true), nullptr);
  // Both members of the offer must be true: the first stands for a checked adapter, the second for
  // offering erase. The plain bool form above does not find the tool either.
  EXPECT_EQ(find_tool("erase", ToolOffer{false, true}), nullptr);
  EXPECT_EQ(find_tool("erase", ToolOffer{true, true}), &erase_tool());
  json catalogue = offered.get_tool_schemas();
  EXPECT_EQ(catalogue.back().at("name"), "erase");
  // Since erase is last, removing the final entry must leave exactly what the withholding adapter
  // lists.
  catalogue.erase(catalogue.end() - 1);
  EXPECT_EQ(catalogue, withheld.get_tool_schemas());
}

TEST(ToolFormats, StrictNeedsClosedSchemasAndAnOpenAIFormat) {
  const json strict = tools_in_format(checked_tool_catalogue(), ToolFormat::kOpenAIChat, true);
  const json& add_event = strict.at(1).at("function");
  EXPECT_EQ(add_event.at("name"), "add_event");
  // Strict form lists all nine arguments as required, even those a caller may leave out; an
  // optional one instead allows null in its type, as the next check shows.
  EXPECT_EQ(add_event.at("parameters").at("required").size(), 9u);
  EXPECT_EQ(add_event.at("parameters").at("properties").at("type").at("type"),
            json::parse(R"(["string", "null"])"));
  EXPECT_THROW(tools_in_format(tool_catalogue(), ToolFormat::kOpenAIChat, true),
               std::invalid_argument);
  EXPECT_THROW(tools_in_format(checked_tool_catalogue(), ToolFormat::kAnthropic, true),
               std::invalid_argument);
}

}  // namespace
}  // namespace taverin
