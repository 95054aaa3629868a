/*
 * Turns a table of argument uses into JSON schemas, expected-value phrases and filled
 * ToolArguments. The kind picks the schema and the conversion, while the argument's land function
 * alone knows the destination, so a reader fills one ArgumentValue member and calls land. The
 * checked schemas start from the open ones and tighten them, so a change to the open form shows in
 * both. Start and end times land separately, so join_window has to run after both have been read.
 */
#include "tools/argument_table.h"

#include <array>
#include <utility>

#include "reasoning/allen_relation.h"
#include "search/where_condition.h"

namespace taverin {
namespace {

// Added to time descriptions in open_property, and so carried into the checked schema as well.
constexpr std::string_view kTimeSuffix = " (ISO 8601 UTC or int64 ns)";

// The separator depends on text being non-empty, so there is none before the first name: {"a",
// "b"} gives "a, b", and an empty span gives "".
std::string joined(std::span<const std::string_view> names) {
  std::string text;
  for (std::string_view name : names) text.append(text.empty() ? "" : ", ").append(name);
  return text;
}

// The member's value when args is an object holding it and it is not null.
const json* optional_member(const json& args, std::string_view name) {
  // Arguments that are not an object count as having no members, so an optional argument is left
  // out here instead of throwing.
  if (!args.is_object()) return nullptr;
  auto member = args.find(name);
  return member == args.end() || member->is_null() ? nullptr : &*member;
}

// A member of where: the exact value, or an object of comparisons, each operator with a string
// (compared as text) or a number (compared numerically), "$in" with a list of them.
json where_member_schema() {
  const json scalar{{"type", json::array({"string", "number"})}};
  json operators = json::object();
  for (std::string_view name : kWhereOperatorNames) operators[std::string(name)] = scalar;
  // Set after the loop so that "$in" takes a list whatever the loop wrote under that name.
  operators["$in"] = {{"type", "array"}, {"items", scalar}};
  // minProperties applies to objects only: {} is refused as a condition, while a plain string
  // still passes.
  return {{"type", json::array({"string", "object"})},
          {"properties", std::move(operators)},
          {"additionalProperties", false},
          {"minProperties", 1}};
}

}  // namespace

namespace arguments {

// A const at namespace scope has internal linkage by default; the extern declarations in the
// header are what let other sources use these objects. Each land may move out of the value, so a
// value can be landed only once.
const Argument kId{"id", ArgumentKind::kString, [](ToolArguments& args, ArgumentValue& value) {
                     args.id = std::move(value.text);
                   }};
// Shares args.id with kId, so a tool using both would keep whichever landed last.
const Argument kTargetId{
    "target_id", ArgumentKind::kString,
    [](ToolArguments& args, ArgumentValue& value) { args.id = std::move(value.text); }};
const Argument kBranch{
    "branch", ArgumentKind::kString,
    [](ToolArguments& args, ArgumentValue& value) { args.read.branch = std::move(value.text); }};
const Argument kAsOf{"as_of", ArgumentKind::kTime, [](ToolArguments& args, ArgumentValue& value) {
                       args.read.as_of = value.time;
                     }};
const Argument kStart{"start", ArgumentKind::kTime,
                      [](ToolArguments& args, ArgumentValue& value) { args.start = value.time; }};
const Argument kEnd{"end", ArgumentKind::kTime,
                    [](ToolArguments& args, ArgumentValue& value) { args.end = value.time; }};
const Argument kLatestOnly{
    "latest_only", ArgumentKind::kFlag,
    [](ToolArguments& args, ArgumentValue& value) { args.read.latest_only = value.flag; }};
// The name becomes a relation here and not in the reader, so read_unchecked passes on a string
// that has not yet been matched against the relation names.
const Argument kRelation{"relation", ArgumentKind::kRelation,
                         [](ToolArguments& args, ArgumentValue& value) {
                           args.relation = parse_allen_relation(value.text);
                         }};
const Argument kRequireCompletedBefore{
    "require_completed_before", ArgumentKind::kFlag,
    [](ToolArguments& args, ArgumentValue& value) { args.require_completed_before = value.flag; }};
const Argument kQuery{
    "query", ArgumentKind::kString,
    [](ToolArguments& args, ArgumentValue& value) { args.search.query = std::move(value.text); }};
const Argument kTypes{
    "types", ArgumentKind::kStrings,
    [](ToolArguments& args, ArgumentValue& value) { args.search.types = std::move(value.list); }};
const Argument kIds{"ids", ArgumentKind::kStrings, [](ToolArguments& args, ArgumentValue& value) {
                      args.search.ids = std::move(value.list);
                    }};
// The non-empty rule is carried by the kind: both schemas write a plain string, and expected_value
// supplies the wording.
const Argument kPrefix{
    "prefix", ArgumentKind::kPrefix,
    [](ToolArguments& args, ArgumentValue& value) { args.read.prefix = std::move(value.text); }};
const Argument kWhere{"where", ArgumentKind::kWhere, [](ToolArguments& args, ArgumentValue& value) {
                        args.search.where = std::move(value.where);
                      }};
const Argument kLimit{"limit", ArgumentKind::kCount, [](ToolArguments& args, ArgumentValue& value) {
                        args.page.limit = value.count;
                      }};
const Argument kOffset{
    "offset", ArgumentKind::kCount,
    [](ToolArguments& args, ArgumentValue& value) { args.page.offset = value.count; }};
// Replaces args.event whole, its recorded flag included, so event members landed earlier would be
// lost.
const Argument kMutation{
    "mutation", ArgumentKind::kEvent,
    [](ToolArguments& args, ArgumentValue& value) { args.event = std::move(value.event); }};
// Has the same JSON name as kId but lands in the event being built, leaving args.id alone.
const Argument kEventId{"id", ArgumentKind::kString, [](ToolArguments& args, ArgumentValue& value) {
                          args.event.event.id = std::move(value.text);
                        }};
const Argument kValidFrom{
    "valid_from", ArgumentKind::kTime,
    [](ToolArguments& args, ArgumentValue& value) { args.event.event.valid_from = value.time; }};
const Argument kValidTo{
    "valid_to", ArgumentKind::kTime,
    [](ToolArguments& args, ArgumentValue& value) { args.event.event.valid_to = value.time; }};
// Sets the recorded flag with the time, so later code can tell a time the caller gave from a
// default one. read_unchecked sets the same flag for whole events.
const Argument kRecordedAt{"recorded_at", ArgumentKind::kTime,
                           [](ToolArguments& args, ArgumentValue& value) {
                             args.event.event.recorded_at = value.time;
                             args.event.recorded = true;
                           }};
const Argument kType{"type", ArgumentKind::kString, [](ToolArguments& args, ArgumentValue& value) {
                       args.event.event.type = std::move(value.text);
                     }};
const Argument kData{"data", ArgumentKind::kStringMap,
                     [](ToolArguments& args, ArgumentValue& value) {
                       args.event.event.data = std::move(value.map);
                     }};
const Argument kCausalLinks{"causal_links", ArgumentKind::kStrings,
                            [](ToolArguments& args, ArgumentValue& value) {
                              args.event.event.causal_links = std::move(value.list);
                            }};
// Lands in the event itself, whereas kBranch lands in args.read.branch.
const Argument kBranchId{"branch_id", ArgumentKind::kString,
                         [](ToolArguments& args, ArgumentValue& value) {
                           args.event.event.branch_id = std::move(value.text);
                         }};
const Argument kConfidence{
    "confidence", ArgumentKind::kProbability,
    [](ToolArguments& args, ArgumentValue& value) { args.event.event.confidence = value.number; }};
// The empty name tells read_unchecked to use the arguments object itself instead of looking up a
// member.
const Argument kArgumentsAsEvent{
    "", ArgumentKind::kEvent,
    [](ToolArguments& args, ArgumentValue& value) { args.event = std::move(value.event); }};

}  // namespace arguments

std::span<const ToolArgument> added_event_arguments() {
  using namespace arguments;
  // Static because the returned span only points at the array. The size must match the entries: a
  // shorter list would leave uses with a null argument, which name() and kind() dereference.
  // Entries without a third value are optional.
  static const std::array<ToolArgument, 9> uses = {{
      {&kEventId, "Stable event identifier", true},
      {&kValidFrom, "Start of the event's valid interval", true},
      {&kValidTo, "End of the event's valid interval", true},
      {&kRecordedAt, "When the system learned of the event"},
      {&kType, "Event category (e.g. perception, action)"},
      {&kData, "string -> string key-value metadata"},
      {&kCausalLinks, "ids of events this event depends on"},
      {&kBranchId, "Branch name; defaults to main"},
      {&kConfidence, "0..1 probability"},
  }};
  return uses;
}

// The switch names every kind and has no default, so a compiler that warns about unhandled
// enumerators points out a newly added one.
json open_property(const ToolArgument& use) {
  json property;
  switch (use.kind()) {
    case ArgumentKind::kString:
    case ArgumentKind::kPrefix:
    case ArgumentKind::kRelation:
    case ArgumentKind::kTime:
      property["type"] = "string";
      break;
    case ArgumentKind::kFlag:
      // The advertised default is the same field read_unchecked falls back on, so schema and
      // behaviour agree.
      property = {{"type", "boolean"}, {"default", use.default_flag}};
      break;
    case ArgumentKind::kCount:
      property = {{"type", "integer"}, {"minimum", 0}};
      break;
    case ArgumentKind::kProbability:
      property["type"] = "number";
      break;
    case ArgumentKind::kStrings:
      property = {{"type", "array"}, {"items", {{"type", "string"}}}};
      break;
    case ArgumentKind::kStringMap:
    case ArgumentKind::kWhere:
    case ArgumentKind::kEvent:
      property["type"] = "object";
      break;
  }
  // A time gets the suffix even with an empty description; other kinds then get no description at
  // all. "End of the event's valid interval" becomes "End of the event's valid interval (ISO 8601
  // UTC or int64 ns)".
  if (use.kind() == ArgumentKind::kTime) {
    property["description"] = std::string(use.description).append(kTimeSuffix);
  } else if (!use.description.empty()) {
    property["description"] = use.description;
  }
  return property;
}

// Takes the open property and narrows or widens it by kind; kinds that fall to the default are the
// same in both catalogues.
json checked_property(const ToolArgument& use) {
  json property = open_property(use);
  switch (use.kind()) {
    case ArgumentKind::kTime:
      // Widens the open form's plain "string", since parse_timestamp also accepts integer
      // nanoseconds.
      property["type"] = json::array({"string", "integer"});
      break;
    case ArgumentKind::kStringMap:
      property["additionalProperties"] = {{"type", "string"}};
      break;
    case ArgumentKind::kWhere:
      property["additionalProperties"] = where_member_schema();
      break;
    case ArgumentKind::kProbability:
      property["minimum"] = 0;
      property["maximum"] = 1;
      break;
    case ArgumentKind::kRelation:
      property["enum"] = json::array();
      for (std::string_view relation : kAllenRelationNames) property["enum"].push_back(relation);
      break;
    case ArgumentKind::kEvent: {
      // Taken out first because the next assignment replaces the whole property.
      const json description = std::move(property["description"]);
      // Calls back into checked_property for each event member. The recursion stops after one
      // level because no entry of added_event_arguments is itself of kind kEvent; adding one there
      // would make it endless.
      property = checked_object_schema(added_event_arguments());
      property["description"] = description;
      break;
    }
    default:
      break;
  }
  return property;
}

namespace {

// The property writer is the only difference between the two forms. The required list keeps the
// order of the uses, so added_event_arguments gives ["id", "valid_from", "valid_to"], and it is
// written even when empty.
template <typename Property>
json object_schema(std::span<const ToolArgument> uses, Property property) {
  json properties = json::object();
  json required = json::array();
  for (const ToolArgument& use : uses) {
    properties[std::string(use.name())] = property(use);
    if (use.required) required.push_back(use.name());
  }
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", required}};
}

}  // namespace

json open_object_schema(std::span<const ToolArgument> uses) {
  return object_schema(uses, open_property);
}

json checked_object_schema(std::span<const ToolArgument> uses) {
  json schema = object_schema(uses, checked_property);
  // Refuses members the uses do not name. Event properties are built through this function too, so
  // a nested event is closed as well.
  schema["additionalProperties"] = false;
  return schema;
}

std::string expected_value(const ToolArgument& use) {
  switch (use.kind()) {
    case ArgumentKind::kString:
      return "a string";
    case ArgumentKind::kPrefix:
      return "a non-empty string";
    case ArgumentKind::kTime:
      return "an ISO 8601 UTC timestamp string or integer nanoseconds";
    case ArgumentKind::kFlag:
      return "a boolean";
    case ArgumentKind::kCount:
      return "a non-negative integer";
    case ArgumentKind::kProbability:
      return "a number from 0 to 1";
    case ArgumentKind::kStrings:
      return "an array of strings";
    case ArgumentKind::kStringMap:
      return "an object of strings";
    case ArgumentKind::kWhere:
      return "an object of strings or comparison objects";
    case ArgumentKind::kRelation:
      // Built from the same names as the checked schema's enum, so message and schema list the
      // same relations.
      return "one of: " + joined(kAllenRelationNames);
    case ArgumentKind::kEvent:
      return "an object";
  }
  return {};
}

// Converts by kind, then lands the result. The last branch reads a string, so it suits the kinds
// whose land takes text: kString, kPrefix and kRelation.
void read_unchecked(const ToolArgument& use, const json& args, ToolArguments& out) {
  const std::string name(use.name());
  ArgumentValue value;
  const json* given = nullptr;
  if (use.kind() == ArgumentKind::kFlag) {
    // The default covers only an absent member: an explicit null throws here, unlike for the
    // optional arguments read through optional_member.
    value.flag = args.value(name, use.default_flag);
  } else if (use.kind() == ArgumentKind::kEvent) {
    // A named event is fetched with at(), so its absence throws whatever the use says about being
    // required.
    const json& object = name.empty() ? args : args.at(name);
    // event_from_json fills an absent recorded_at from the clock, so the flag is taken from the
    // JSON and not from the event. A null recorded_at throws during parsing, before the flag is
    // set.
    value.event = {event_from_json(object), object.contains("recorded_at")};
  } else if (given = use.required ? &args.at(name) : optional_member(args, name); !given) {
    // Returning before land keeps whatever out already holds. A required argument never gets here:
    // at() throws if it is missing, and a null one fails in the conversion below.
    return;
  } else if (use.kind() == ArgumentKind::kTime) {
    // Integers are cut toward zero to 100 ns ticks, so 1250 becomes 12 ticks.
    value.time = parse_timestamp(*given);
  } else {
    value.text = given->get<std::string>();
  }
  use.argument->land(out, value);
}

void join_window(ToolArguments& args) {
  // With only one end given, read.window keeps its earlier value, and the single end stays
  // available in args.start or args.end.
  if (args.start && args.end) args.read.window = TimeWindow(*args.start, *args.end);
}

}  // namespace taverin
