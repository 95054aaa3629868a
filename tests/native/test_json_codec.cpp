// The JSON codec and the two time forms: ISO text (zone designators applied) and nanoseconds.

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

#include "tools/json_codec.h"

namespace taverin {
namespace {

// Checks the conversions between ISO text, ticks of 100 nanoseconds and JSON events, in both
// directions. Tables of texts go through parse_iso8601 and are compared by tick count or by exact
// error message; later tests reach the time rules through parse_timestamp, event_from_json and
// event_to_json. Many expected instants are written as offsets from one constant, so a case shows
// just its difference. Malformed events are mostly built by changing members of one valid object.
constexpr std::int64_t kJan2At030405 = 17'041'646'450'000'000;  // 2024-01-02T03:04:05Z
// A second is 10,000,000 ticks, so an hour is 36,000,000,000, which needs more than 32 bits.
constexpr std::int64_t kTicksPerHour = 3600 * kTicksPerSecond;
constexpr std::int64_t kTicksPerMinute = 60 * kTicksPerSecond;

std::int64_t iso_ticks(const std::string& text) {
  return parse_iso8601(text).time_since_epoch().count();
}

// The message of whatever the call throws; empty when it throws nothing.
template <typename Call>
std::string thrown_message(Call call) {
  // Exceptions not derived from std::exception pass through to the test framework instead of
  // becoming text.
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

// The ticks count from the Unix epoch, so instants before 1970 are negative.
struct IsoCase {
  const char* text;
  std::int64_t ticks;
};

class ParseIso : public testing::TestWithParam<IsoCase> {};

TEST_P(ParseIso, ReadsTicks) {
  EXPECT_EQ(iso_ticks(GetParam().text), GetParam().ticks);
}

// Fractions scale to seven digits: .05 is 500,000 ticks, and digits past the seventh are dropped,
// so .123456789 gives 1,234,567. An offset is taken away to reach UTC: +02:00 moves the result two
// hours back, -05:30 moves it five and a half hours forward. Half a second before the epoch is
// -10,000,000 + 5,000,000 = -5,000,000.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseIso,
    testing::Values(IsoCase{"2024-01-02T03:04:05Z", kJan2At030405},
                    IsoCase{"2024-01-02T03:04:05", kJan2At030405},
                    IsoCase{"2024-01-02T03:04:05z", kJan2At030405},
                    IsoCase{"2024-01-02T03:04:05.5Z", kJan2At030405 + 5'000'000},
                    IsoCase{"2024-01-02T03:04:05.05Z", kJan2At030405 + 500'000},
                    IsoCase{"2024-01-02T03:04:05.123456Z", kJan2At030405 + 1'234'560},
                    IsoCase{"2024-01-02T03:04:05.1234567Z", kJan2At030405 + 1'234'567},
                    IsoCase{"2024-01-02T03:04:05.123456789Z", kJan2At030405 + 1'234'567},
                    IsoCase{"0001-01-01T00:00:00Z", -621'355'968'000'000'000},
                    IsoCase{"9999-12-31T23:59:59.9999999Z", 2'534'023'007'999'999'999},
                    IsoCase{"2024-01-02T03:04:05.Z", kJan2At030405},
                    IsoCase{"2024-01-02T03:04:05+02:00", kJan2At030405 - 2 * kTicksPerHour},
                    IsoCase{"2024-01-02T03:04:05+0200", kJan2At030405 - 2 * kTicksPerHour},
                    IsoCase{"2024-01-02T03:04:05+02", kJan2At030405 - 2 * kTicksPerHour},
                    IsoCase{"2024-01-02T03:04:05-05:30",
                            kJan2At030405 + 5 * kTicksPerHour + 30 * kTicksPerMinute},
                    IsoCase{"2024-01-02T03:04:05.250+00:00", kJan2At030405 + 2'500'000},
                    IsoCase{"1969-12-31T23:59:59.500Z", -5'000'000},
                    IsoCase{"1970-01-01T00:00:00Z", 0},
                    IsoCase{"2024-02-29T00:00:00Z", 17'091'648'000'000'000},
                    IsoCase{"2000-02-29T00:00:00Z", 9'517'824'000'000'000}));

class RejectIso : public testing::TestWithParam<const char*> {};

TEST_P(RejectIso, NamesTheWholeText) {
  const std::string text = GetParam();
  EXPECT_EQ(thrown_message([&] { parse_iso8601(text); }), "bad ISO timestamp: " + text);
}

// An offset needs two-digit hours below 24 and minutes below 60, and nothing may follow the
// designator. The dates probe month lengths and leap years: 1900 divides by 100 but not by 400, so
// it has no 29 February, while 2000 in the accepted table does.
INSTANTIATE_TEST_SUITE_P(Texts, RejectIso,
                         testing::Values("2024-01-02", "", "yesterday", "2024-13-02T03:04:05Z",
                                         "2024-01-02T03:04:05 PST", "2024-01-02T03:04:05garbage",
                                         "2024-01-02T03:04:05ZZ", "2024-01-02T03:04:05+2:00",
                                         "2024-01-02T03:04:05+24:00", "2024-01-02T03:04:05+02:60",
                                         "2024-01-02T03:04:05+02:00Z", "2024-01-02T03:04:05+020",
                                         "2024-01-02T03:04:05+", "2025-02-30T00:00:00Z",
                                         "2025-04-31T00:00:00Z", "2023-02-29T00:00:00Z",
                                         "1900-02-29T00:00:00Z"));

// Both texts are well formed apart from the year, so the added range in the message can come from
// the year alone.
TEST(ParseIso, YearsOutsideFourDigitsAreRefusedNamingTheRange) {
  for (const char* text : {"0000-01-01T00:00:00Z", "0000-12-31T23:59:59.999Z"}) {
    EXPECT_EQ(thrown_message([&] { parse_iso8601(text); }),
              "bad ISO timestamp: " + std::string(text) + " (the year must be from 0001 to 9999)");
  }
}

TEST(FormatIsoExact, NamesTheTickAndReadsBackExactly) {
  EXPECT_EQ(format_iso8601_exact(from_ticks(kJan2At030405)), "2024-01-02T03:04:05.000Z");
  EXPECT_EQ(format_iso8601_exact(from_ticks(kJan2At030405 + 1)), "2024-01-02T03:04:05.0000001Z");
  // One tick before the epoch belongs to the second before it, as 9,999,999 ticks into 23:59:59,
  // so the fraction stays positive.
  EXPECT_EQ(format_iso8601_exact(from_ticks(-1)), "1969-12-31T23:59:59.9999999Z");
  for (std::int64_t count : {std::int64_t{1}, std::int64_t{-1}, std::int64_t{12'345'678},
                             std::int64_t{2'534'023'007'999'999'999}}) {
    EXPECT_EQ(parse_iso8601(format_iso8601_exact(from_ticks(count))), from_ticks(count));
  }
}

TEST(Nanoseconds, ExactOnesAreNothingWhere64BitsCannotHoldThem) {
  // The limit 9,223,372,036,854,775,807 divided by 100 gives 92,233,720,368,547,758 ticks.
  // Multiplied back, that is 7 nanoseconds short of the limit, so one more tick no longer fits.
  constexpr std::int64_t kLastTick = std::numeric_limits<std::int64_t>::max() / 100;
  EXPECT_EQ(exact_nanoseconds(from_ticks(kLastTick)), kLastTick * 100);
  EXPECT_EQ(exact_nanoseconds(from_ticks(kLastTick + 1)), std::nullopt);
  EXPECT_EQ(exact_nanoseconds(from_ticks(-kLastTick - 1)), std::nullopt);
  TemporalEvent hastings;
  // Signed 64-bit nanoseconds reach back about 292 years from 1970, so this date has no exact
  // count; the member is null while the text form still carries the time.
  hastings.valid_from = parse_iso8601("1066-10-14T00:00:00Z");
  const json event = event_to_json(hastings, JsonStyle::kExact);
  EXPECT_TRUE(event.at("valid_from_ns").is_null());
  EXPECT_EQ(event.at("valid_from"), "1066-10-14T00:00:00.000Z");
}

// Rounding goes down, not toward zero: 12,345,678 ticks are 1.2345678 s and give .234, while -1
// tick gives .999 of the second before the epoch. Truncating toward zero would move that last one
// up to the epoch itself.
TEST(FormatIso, MillisecondsAreFlooredTowardThePast) {
  EXPECT_EQ(format_iso8601(from_ticks(kJan2At030405)), "2024-01-02T03:04:05.000Z");
  EXPECT_EQ(format_iso8601(from_ticks(12'345'678)), "1970-01-01T00:00:01.234Z");
  EXPECT_EQ(format_iso8601(from_ticks(-15'000'000)), "1969-12-31T23:59:58.500Z");
  EXPECT_EQ(format_iso8601(from_ticks(-1)), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(format_iso8601(parse_iso8601("1969-12-31T23:59:59.500Z")), "1969-12-31T23:59:59.500Z");
}

// Formatting covers the whole tick range, though the parser's message limits years to 0001 through
// 9999, so a formatted time need not be readable again.
TEST(FormatIso, YearsOutsideFourDigitsStillFormat) {
  EXPECT_EQ(format_iso8601(parse_iso8601("0001-01-01T00:00:00Z")), "0001-01-01T00:00:00.000Z");
  EXPECT_EQ(format_iso8601(kEarliestTime), "-27258-04-19T21:11:54.522Z");
  EXPECT_EQ(format_iso8601(from_ticks(std::numeric_limits<std::int64_t>::max())),
            "31197-09-14T02:48:05.477Z");
}

// Where exact_nanoseconds returns nothing, this conversion clamps to the nearest 64-bit limit, so
// a caller cannot tell a clamped result from a real one by the value alone.
TEST(Nanoseconds, AreTicksTimesAHundredSaturatingAtTheLimits) {
  EXPECT_EQ(to_nanoseconds(from_ticks(kJan2At030405)), 1'704'164'645'000'000'000);
  EXPECT_EQ(to_nanoseconds(from_ticks(12'345'678)), 1'234'567'800);
  EXPECT_EQ(to_nanoseconds(kEarliestTime), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(to_nanoseconds(from_ticks(std::numeric_limits<std::int64_t>::max())),
            std::numeric_limits<std::int64_t>::max());
}

// Division by 100 drops the remainder: 199 gives 1 and -150 gives -1, where flooring would give
// -2.
TEST(ParseTimestamp, IntegersAreNanosecondsTruncatedTowardZero) {
  EXPECT_EQ(parse_timestamp(json(99)), from_ticks(0));
  EXPECT_EQ(parse_timestamp(json(199)), from_ticks(1));
  EXPECT_EQ(parse_timestamp(json(1550)), from_ticks(15));
  EXPECT_EQ(parse_timestamp(json(-150)), from_ticks(-1));
  // This exceeds a signed 64-bit integer as nanoseconds, but divided by 100 it is
  // 184,467,440,737,095,516 ticks and fits, so unsigned values must be divided before they are
  // narrowed.
  EXPECT_EQ(parse_timestamp(json(std::numeric_limits<std::uint64_t>::max())),
            from_ticks(184'467'440'737'095'516));
  EXPECT_EQ(parse_timestamp(json("2024-01-02T03:04:05Z")), from_ticks(kJan2At030405));
}

// The decision goes by the JSON kind and not by the value, so 1.0 is refused although it is a
// whole number.
TEST(ParseTimestamp, RejectsEveryOtherKindEvenAWholeFloat) {
  for (const json& value : {json(1.0), json(true), json(nullptr), json::array(), json::object()}) {
    EXPECT_EQ(thrown_message([&] { parse_timestamp(value); }),
              "timestamp must be ISO string or int64 nanoseconds")
        << value.dump();
  }
}

TEST(EventFromJson, MinimalObjectTakesTheDefaultsAndRecordsNow) {
  // The object has no recorded_at, so the value must lie between this reading of the clock and a
  // second one taken after the call.
  const time_point before = system_clock_now();
  TemporalEvent event = event_from_json({{"id", "e1"}, {"valid_from", 0}, {"valid_to", 1000}});
  EXPECT_EQ(event.id, "e1");
  EXPECT_EQ(event.valid_to, from_ticks(10));
  EXPECT_EQ(event.type, "");
  EXPECT_EQ(event.branch_id, "main");
  EXPECT_EQ(event.confidence, 1.0);
  EXPECT_TRUE(event.data.empty());
  EXPECT_TRUE(event.causal_links.empty());
  EXPECT_GE(event.recorded_at, before);
  EXPECT_LE(event.recorded_at, system_clock_now());
}

// Order and duplicates are kept, null means no links, a lone string is one link, and an object
// contributes its values while its keys are dropped.
TEST(EventFromJson, CausalLinksAreIteratedAsTheLibraryIteratesValues) {
  json object{{"id", "e"}, {"valid_from", 0}, {"valid_to", 0}};
  object["causal_links"] = {"a", "b", "a"};
  EXPECT_EQ(event_from_json(object).causal_links, (std::vector<std::string>{"a", "b", "a"}));
  object["causal_links"] = nullptr;
  EXPECT_TRUE(event_from_json(object).causal_links.empty());
  object["causal_links"] = "solo";
  EXPECT_EQ(event_from_json(object).causal_links, (std::vector<std::string>{"solo"}));
  // The JSON library turns a braced list into an object when its elements are all pairs that begin
  // with a string, so this assigns an object, unlike the flat list above.
  object["causal_links"] = {{"k1", "x"}, {"k2", "y"}};
  EXPECT_EQ(event_from_json(object).causal_links, (std::vector<std::string>{"x", "y"}));
}

// A wrong kind for data as a whole is passed over without an error, whereas a non-string value
// inside a data object is refused, as the NumericDataValue case shows.
TEST(EventFromJson, DataOtherThanAnObjectIsIgnored) {
  json object{{"id", "e"}, {"valid_from", 0}, {"valid_to", 0}, {"data", "text"}};
  EXPECT_TRUE(event_from_json(object).data.empty());
  object["data"] = nullptr;
  EXPECT_TRUE(event_from_json(object).data.empty());
  object["data"] = {{"zone", "A"}};
  EXPECT_EQ(event_from_json(object).data.at("zone"), "A");
}

// The name becomes part of the test's name, so it must be unique in the table and made of
// characters the test framework accepts.
struct BadEventCase {
  const char* name;
  json value;
  const char* message;
};

class BadEvent : public testing::TestWithParam<BadEventCase> {};

// Some cases hold two bad members to pin the order: NumericId also has a fractional valid_from,
// yet the message is about the id, so changing the reading order changes which error callers see.
TEST_P(BadEvent, FailsWithTheFirstBadMemberInReadingOrder) {
  EXPECT_EQ(thrown_message([&] { event_from_json(GetParam().value); }), GetParam().message);
}

// The smallest object these tests expect to be accepted; the other members have defaults.
const json kValid{{"id", "e"}, {"valid_from", 0}, {"valid_to", 0}};

// Works on a copy, replacing or adding members. It cannot remove one, which is why the cases about
// missing members spell out their own objects.
json with(std::initializer_list<std::pair<const char*, json>> changes) {
  json value = kValid;
  for (const auto& [key, member] : changes) value[key] = member;
  return value;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadEvent,
    testing::Values(
        BadEventCase{"NotAnObject", json(nullptr),
                     "[json.exception.type_error.304] cannot use at() with null"},
        BadEventCase{"MissingId", json{{"valid_from", 0}},
                     "[json.exception.out_of_range.403] key 'id' not found"},
        BadEventCase{"NumericId", with({{"id", 7}, {"valid_from", 1.5}}),
                     "[json.exception.type_error.302] type must be string, but is number"},
        BadEventCase{"MissingValidTo", json{{"id", "e"}, {"valid_from", 0}},
                     "[json.exception.out_of_range.403] key 'valid_to' not found"},
        BadEventCase{"FloatValidFromBeforeBadConfidence",
                     with({{"valid_from", 1.5}, {"confidence", "high"}}),
                     "timestamp must be ISO string or int64 nanoseconds"},
        BadEventCase{"NullRecordedAt", with({{"recorded_at", nullptr}}),
                     "timestamp must be ISO string or int64 nanoseconds"},
        BadEventCase{"NumericDataValue", with({{"data", {{"k", 1}}}}),
                     "[json.exception.type_error.302] type must be string, but is number"},
        BadEventCase{"NumericLink", with({{"causal_links", {1}}}),
                     "[json.exception.type_error.302] type must be string, but is number"},
        BadEventCase{"NullBranch", with({{"branch_id", nullptr}}),
                     "[json.exception.type_error.302] type must be string, but is null"},
        BadEventCase{"StringConfidence", with({{"confidence", "high"}}),
                     "[json.exception.type_error.302] type must be number, but is string"},
        BadEventCase{"BooleanConfidence", with({{"confidence", true}}),
                     "[json.exception.type_error.302] type must be number, but is boolean"},
        BadEventCase{"NullConfidence", with({{"confidence", nullptr}}),
                     "[json.exception.type_error.302] type must be number, but is null"},
        BadEventCase{"StringRetracted", with({{"retracted", "yes"}}),
                     "[json.exception.type_error.302] type must be boolean, but is string"},
        BadEventCase{"NullRetracted", with({{"retracted", nullptr}}),
                     "[json.exception.type_error.302] type must be boolean, but is null"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EventToJson, HasTwelveMembersInKeyOrderAndRoundTripsToTheMillisecond) {
  TemporalEvent event;
  event.id = "e1";
  event.valid_from = from_ticks(kJan2At030405 + 1'234'567);
  event.valid_to = from_ticks(kJan2At030405 + 20'000'000);
  event.recorded_at = from_ticks(-15'000'000);
  event.type = "move";
  event.data = {{"b", "2"}, {"a", "1"}};
  event.causal_links = {"z", "y"};
  event.branch_id = "plan";
  event.confidence = 0.25;
  const json object = event_to_json(event);
  // The text of valid_from is cut to .123, while valid_from_ns keeps all seven digits: 1,234,567
  // ticks past the second are 123,456,700 nanoseconds.
  EXPECT_EQ(object.dump(),
            R"({"branch_id":"plan","causal_links":["z","y"],"confidence":0.25,)"
            R"("data":{"a":"1","b":"2"},"id":"e1","recorded_at":"1969-12-31T23:59:58.500Z",)"
            R"("recorded_at_ns":-1500000000,"type":"move","valid_from":"2024-01-02T03:04:05.123Z",)"
            R"("valid_from_ns":1704164645123456700,"valid_to":"2024-01-02T03:04:07.000Z",)"
            R"("valid_to_ns":1704164647000000000})");
  TemporalEvent back = event_from_json(object);
  // Reading back uses the text members and not the _ns ones, so 1,234,567 ticks return as
  // 1,230,000. recorded_at survives whole because -1.5 seconds is an exact number of milliseconds.
  EXPECT_EQ(back.valid_from, from_ticks(kJan2At030405 + 1'230'000));
  EXPECT_EQ(back.recorded_at, event.recorded_at);
  EXPECT_EQ(back.data, event.data);
  EXPECT_EQ(back.causal_links, event.causal_links);
  EXPECT_EQ(back.branch_id, "plan");
  EXPECT_EQ(back.confidence, 0.25);
  EXPECT_EQ(events_to_json({}), json::array());
  // Empty links and data are written as an empty array and an empty object, not as null.
  EXPECT_EQ(event_to_json(TemporalEvent{})["causal_links"], json::array());
  EXPECT_EQ(event_to_json(TemporalEvent{})["data"], json::object());
}

TEST(EventToJson, OnlyARetractionSaysSoAndItReadsBack) {
  TemporalEvent retraction;
  retraction.id = "e1";
  retraction.retracted = true;
  const json object = event_to_json(retraction, JsonStyle::kExact);
  // The twelve usual members plus retracted, which is left out when false; a missing member and an
  // explicit false both read back as false.
  EXPECT_EQ(object.size(), 13u);
  EXPECT_EQ(object.at("retracted"), true);
  EXPECT_TRUE(event_from_json(object).retracted);
  EXPECT_FALSE(event_to_json(TemporalEvent{}).contains("retracted"));
  EXPECT_FALSE(event_from_json(kValid).retracted);
  EXPECT_FALSE(event_from_json(with({{"retracted", false}})).retracted);
}

}  // namespace
}  // namespace taverin
