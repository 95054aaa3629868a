/*
 * Turns a call's JSON arguments into one typed struct, by either of two paths. The checked path
 * walks the object against an argument table: unknown names are refused first, then missing
 * required ones; flag defaults land next, then the converted members, and pairs of times are
 * compared once both ends have landed. A nested event takes the same walk with its path as a
 * prefix, so messages name the full path. Its refusals are std::invalid_argument and start with
 * the tool's name. The unchecked path makes none of these tests here and hands each argument to
 * read_unchecked in the tool's reading order.
 */
#include "tools/argument_check.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "reasoning/allen_relation.h"
#include "search/where_condition.h"
#include "tools/argument_table.h"

namespace taverin {
namespace {

// Counted in bytes, not characters, and without the three dots added after a cut.
constexpr std::size_t kMaxEchoedText = 80;  // Longer argument texts are cut in messages.
constexpr const char* kWhereValue = "a string or a finite number";
constexpr const char* kWhereValues = "an array of strings and finite numbers";
constexpr const char* kSigned64 = " within the signed 64-bit range (the years 1677 to 2262)";

std::string quoted(const std::string& text) {
  if (text.size() <= kMaxEchoedText) return json(text).dump();
  // A cut must not split a UTF-8 character, because dump() throws on invalid UTF-8. The loop steps
  // back while the first byte left out is a continuation byte: for a two-byte character at bytes
  // 79 and 80, cut goes from 80 to 79 and the whole character is dropped.
  std::size_t cut = kMaxEchoedText;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return json(text.substr(0, cut) + "...").dump();
}

// Used instead of dump(), which writes a non-finite number as null. The buffer bounds the text: a
// value such as 1e300, with 301 digits, keeps its first 63 characters.
std::string number_text(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", value);
  return text;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text.append(text.empty() ? "" : ", ").append(name);
  return text;
}

// Goes by how the JSON stores the number: 1.0 is a float and does not count, though its value is
// whole.
bool is_integer(const json& value) {
  return value.is_number_integer() || value.is_number_unsigned();
}

// One {"key": string, "value": string} pair of the strict form of "data".
bool is_key_value_pair(const json& item) {
  // contains() has to come before item["key"], since indexing a const object by an absent key is
  // undefined. The size test refuses a pair that carries a third member.
  return item.is_object() && item.size() == 2 && item.contains("key") && item["key"].is_string() &&
         item.contains("value") && item["value"].is_string();
}

// A value's kind as messages name it: its JSON type, or its text for a string.
std::string given(const json& value) {
  if (value.is_string()) return quoted(value.get_ref<const std::string&>());
  return value.type_name();
}

// The result points into the caller's table and is valid only as long as that table; null means
// the name is not taken.
const ToolArgument* find_use(std::span<const ToolArgument> uses, std::string_view name) {
  for (const ToolArgument& use : uses) {
    if (use.name() == name) return &use;
  }
  return nullptr;
}

// Holds nothing but the tool's name, so the recursion for a nested event shares no results with
// the outer object. A refusal leaves by exception, so a partly filled result never reaches the
// caller.
class ArgumentChecker {
 public:
  explicit ArgumentChecker(std::string_view tool) : tool_(tool) {}

  // prefix is empty for the call's own arguments, and the path with a trailing dot for a nested
  // object. Names are looked up without it; it serves only the messages.
  ToolArguments object(std::span<const ToolArgument> uses, const json& value,
                       const std::string& prefix) {
    if (!value.is_object()) {
      if (prefix.empty())
        fail(std::string("arguments must be a JSON object, got ") + value.type_name());
      // Drops the trailing dot, so the prefix "event." is named as "event".
      fail(argument(prefix.substr(0, prefix.size() - 1)) + " must be an object, got " +
           value.type_name());
    }
    // Runs before the required test, so a misspelt required argument is reported as unknown, with
    // the accepted names, rather than as missing. It also covers members that are null, and it is
    // what lets the landing loop below dereference find_use without a null test.
    for (const auto& [name, member] : value.items()) {
      if (!find_use(uses, name)) unknown(prefix, name, uses);
    }
    ToolArguments checked;
    // Goes in table order, so the first missing argument of the table is the one reported. An
    // explicit null counts as missing, matching the loop below that skips nulls.
    for (const ToolArgument& use : uses) {
      if (!use.required) continue;
      auto member = value.find(use.name());
      if (member == value.end() || member->is_null()) {
        fail("missing required argument \"" + prefix + std::string(use.name()) + "\" (" +
             expected_value(use) + ")");
      }
    }
    // Defaults land before the members, so a flag the call gives lands after its default, and one
    // sent as null keeps it.
    for (const ToolArgument& use : uses) {
      if (use.kind() == ArgumentKind::kFlag) {
        ArgumentValue absent;
        absent.flag = use.default_flag;
        use.argument->land(checked, absent);
      }
    }
    for (const auto& [name, member] : value.items()) {
      if (member.is_null()) continue;
      const ToolArgument& use = *find_use(uses, name);
      ArgumentValue typed = check(prefix + name, use, member);
      use.argument->land(checked, typed);
    }
    // The table decides here, not the call: a table that takes valid_to has had both ends landed
    // by the loop above, so the fields are compared without a presence test.
    if (find_use(uses, arguments::kValidTo.name)) {
      in_order(prefix, "valid_from", checked.event.event.valid_from, "valid_to",
               checked.event.event.valid_to);
    }
    // A window may be optional as a whole (search); only one given both ends has an order.
    if (checked.start && checked.end)
      in_order(prefix, "start", *checked.start, "end", *checked.end);
    // Comes after both ends have landed and been compared; read_arguments finishes with the same
    // step.
    join_window(checked);
    return checked;
  }

 private:
  // Being noreturn matters to the callers: relation ends without a return value, and the other
  // readers go straight on to get<>() after a failed kind test.
  [[noreturn]] void fail(const std::string& message) const {
    throw std::invalid_argument(tool_ + ": " + message);
  }

  static std::string argument(const std::string& path) { return "argument \"" + path + "\""; }

  [[noreturn]] void wrong(const std::string& path, const ToolArgument& use,
                          const json& value) const {
    // A list of names ends in a comma-separated list, so what was given follows a semicolon.
    const char* separator = use.kind() == ArgumentKind::kRelation ? "; got " : ", got ";
    fail(argument(path) + " must be " + expected_value(use) + separator + given(value));
  }

  // The accepted arguments are listed in the order of their names.
  [[noreturn]] void unknown(const std::string& prefix, const std::string& name,
                            std::span<const ToolArgument> uses) const {
    std::vector<std::string> accepted;
    for (const ToolArgument& use : uses) accepted.emplace_back(use.name());
    std::sort(accepted.begin(), accepted.end());
    fail("unknown argument " + quoted(prefix + name) + "; accepted arguments: " + joined(accepted));
  }

  // An interval or window that ends before it starts is refused; ending where it starts is fine.
  // Both ends are required wherever the pair is taken, so both were read.
  void in_order(const std::string& prefix, const char* first, time_point from, const char* last,
                time_point to) const {
    if (to < from) {
      fail(argument(prefix + last) + " (" + format_iso8601_exact(to) + ") is before " +
           argument(prefix + first) + " (" + format_iso8601_exact(from) + ")");
    }
  }

  // Fills the one field of ArgumentValue that belongs to the argument's kind. The switch has no
  // default, so a kind added without a case would return a value with nothing filled in.
  ArgumentValue check(const std::string& path, const ToolArgument& use, const json& value) {
    ArgumentValue typed;
    switch (use.kind()) {
      case ArgumentKind::kRelation:
        typed.text = relation(path, use, value);
        break;
      case ArgumentKind::kTime:
        typed.time = time(path, use, value);
        break;
      case ArgumentKind::kStringMap:
        typed.map = string_map(path, use, value);
        break;
      case ArgumentKind::kWhere:
        typed.where = where(path, use, value);
        break;
      case ArgumentKind::kEvent:
        // Recurses with the event's own table and keeps only the event of the nested result. For
        // an argument at path "event", an unknown member "x" is reported as "event.x".
        typed.event = object(added_event_arguments(), value, path + ".").event;
        break;
      case ArgumentKind::kStrings:
        typed.list = string_list(path, use, value);
        break;
      case ArgumentKind::kCount:
        typed.count = count(path, use, value);
        break;
      case ArgumentKind::kProbability:
        typed.number = probability(path, use, value);
        break;
      // Empty text is accepted for this kind, unlike kPrefix below.
      case ArgumentKind::kString:
        if (!value.is_string()) wrong(path, use, value);
        typed.text = value.get<std::string>();
        break;
      case ArgumentKind::kPrefix:
        // An empty prefix would scope nothing out: refused rather than read as the whole store.
        if (!value.is_string() || value.get_ref<const std::string&>().empty())
          wrong(path, use, value);
        typed.text = value.get<std::string>();
        break;
      case ArgumentKind::kFlag:
        if (!value.is_boolean()) wrong(path, use, value);
        typed.flag = value.get<bool>();
        break;
    }
    return typed;
  }

  // The match is exact, case included. A value that is not a string matches no name and so reaches
  // the same refusal as an unknown name.
  std::string relation(const std::string& path, const ToolArgument& use, const json& value) {
    for (std::string_view name : kAllenRelationNames) {
      if (value.is_string() && value.get_ref<const std::string&>() == name)
        return std::string(name);
    }
    wrong(path, use, value);
  }

  time_point time(const std::string& path, const ToolArgument& use, const json& value) {
    if (!is_integer(value) && !value.is_string()) wrong(path, use, value);
    // Nanoseconds past the signed 64-bit range are refused rather than read as another time.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
      // 9223372036854775807 passes and 9223372036854775808 stops here; converted to signed, the
      // latter would wrap to a negative time.
      fail(argument(path) + " must be " + expected_value(use) + kSigned64 + ", got " +
           value.dump());
    }
    // A std::runtime_error from the parser becomes the std::invalid_argument that check_arguments
    // promises, with the argument's path in front of the parser's own text.
    try {
      return parse_timestamp(value);
    } catch (const std::runtime_error& error) {
      fail(argument(path) + ": " + error.what());
    }
  }

  // One bad element refuses the whole list and is named by its index from 0: ["a", 3] reports
  // element 1. An empty array gives an empty list.
  std::vector<std::string> string_list(const std::string& path, const ToolArgument& use,
                                       const json& value) {
    if (!value.is_array()) wrong(path, use, value);
    std::vector<std::string> list;
    for (std::size_t index = 0; index < value.size(); ++index) {
      if (!value[index].is_string()) {
        fail(argument(path) + " must be " + expected_value(use) + "; element " +
             std::to_string(index) + " is " + value[index].type_name());
      }
      list.push_back(value[index].get<std::string>());
    }
    return list;
  }

  // Accepts an object or, through pairs, a list. Unlike the arguments themselves, a null member is
  // not treated as absent: {"a": null} is refused.
  std::map<std::string, std::string> string_map(const std::string& path, const ToolArgument& use,
                                                const json& value) {
    if (value.is_array()) return pairs(path, use, value);
    if (!value.is_object()) wrong(path, use, value);
    std::map<std::string, std::string> map;
    for (const auto& [key, text] : value.items()) {
      if (!text.is_string()) {
        fail(argument(path) + " must be " + expected_value(use) + "; member " + quoted(key) +
             " is " + text.type_name());
      }
      map[key] = text.get<std::string>();
    }
    return map;
  }

  // The strict form of a string map: a list of {"key", "value"} pairs; a later key wins.
  std::map<std::string, std::string> pairs(const std::string& path, const ToolArgument& use,
                                           const json& value) {
    std::map<std::string, std::string> map;
    for (const json& item : value) {
      if (!is_key_value_pair(item)) {
        fail(argument(path) + " must be " + expected_value(use) +
             " or a list of {\"key\": string, \"value\": string} pairs");
      }
      map[item["key"].get<std::string>()] = item["value"].get<std::string>();
    }
    return map;
  }

  // Search's conditions: a string member is an exact match, an object member one comparison per
  // operator; the strict form lists {"key", "op", "value"} items, op null (or left out, as in a
  // {"key", "value"} pair) for an exact match.
  std::vector<WhereCondition> where(const std::string& path, const ToolArgument& use,
                                    const json& value) {
    std::vector<WhereCondition> conditions;
    if (value.is_array()) {
      // Items that repeat a key are all kept, each as its own condition, whereas in pairs a later
      // one replaces the earlier.
      for (std::size_t index = 0; index < value.size(); ++index) {
        conditions.push_back(listed_comparison(path, use, index, value[index]));
      }
      return conditions;
    }
    if (!value.is_object()) wrong(path, use, value);
    for (const auto& [key, member] : value.items()) {
      const std::string named = argument(path) + " member " + quoted(key);
      if (member.is_string()) {
        conditions.push_back({key, WhereOperator::kEq, {member.get<std::string>()}});
        continue;
      }
      // A bare number is refused here too: {"n": 5} has to be written {"n": {"$eq": 5}}.
      if (!member.is_object()) {
        fail(named + " must be a string or an object of comparisons, got " + given(member));
      }
      // Without this test the loop below would add no condition for the key, and the search would
      // run as if the key had not been named.
      if (member.empty()) {
        fail(named + " is an empty object; a comparison names one of the operators " +
             std::string(kWhereOperatorList));
      }
      // Each operator becomes its own condition, and all must hold: {"n": {"$gte": 1, "$lt": 5}}
      // gives two conditions on "n", a range.
      for (const auto& [name, operand] : member.items()) {
        conditions.push_back(comparison(named, key, name, operand));
      }
    }
    return conditions;
  }

  WhereCondition listed_comparison(const std::string& path, const ToolArgument& use,
                                   std::size_t index, const json& item) const {
    // The size test ties the members to op: two without it, three with it, even when it is null.
    // So {"key", "value"} plus some other member is refused instead of having that member ignored.
    // The kind of "value" is left to comparison.
    const auto op = item.is_object() ? item.find("op") : item.end();
    const bool one = item.is_object() && item.contains("key") && item["key"].is_string() &&
                     item.contains("value") &&
                     (op == item.end() || op->is_null() || op->is_string()) &&
                     item.size() == (op == item.end() ? 2u : 3u);
    if (!one) {
      fail(argument(path) + " must be " + expected_value(use) +
           " or a list of {\"key\": string, \"op\": operator or null, \"value\"} items; "
           "element " +
           std::to_string(index) + " is not one");
    }
    const std::string& key = item["key"].get_ref<const std::string&>();
    const std::string name = op == item.end() || op->is_null() ? "$eq" : op->get<std::string>();
    return comparison(argument(path) + " member " + quoted(key), key, name, item["value"]);
  }

  // Shared by the object form and the list form, so both give the same messages and the same
  // conditions.
  WhereCondition comparison(const std::string& named, const std::string& key,
                            const std::string& name, const json& operand) const {
    const std::optional<WhereOperator> op = parse_where_operator(name);
    if (!op) {
      fail(named + ": unknown operator " + quoted(name) +
           "; operators: " + std::string(kWhereOperatorList));
    }
    const std::string compared = named + " operator " + quoted(name);
    // Wrapping the one operand keeps the rule check_where enforces: exactly one value for
    // operators other than kIn.
    if (*op != WhereOperator::kIn) return {key, *op, {where_value(compared, operand)}};
    if (!operand.is_array()) {
      fail(compared + " must be " + kWhereValues + ", got " + given(operand));
    }
    // An empty array is accepted and leaves a condition without values, which no record can
    // satisfy, since kIn needs one of its values to match.
    WhereCondition condition{key, *op, {}};
    for (std::size_t index = 0; index < operand.size(); ++index) {
      condition.values.push_back(
          where_value(compared + " element " + std::to_string(index), operand[index]));
    }
    return condition;
  }

  // One value a comparison compares with: a string as text, a finite number numerically.
  WhereValue where_value(const std::string& named, const json& value) const {
    // The JSON type chooses the comparison: "9" stays text and 9 becomes a number, so a quoted
    // number is compared by its bytes.
    if (value.is_string()) return value.get<std::string>();
    if (!value.is_number()) {
      fail(named + " must be " + kWhereValue + ", got " + given(value));
    }
    // Integers are widened to double as well, so those beyond 2^53 may be rounded. JSON text
    // cannot spell infinity or NaN, but a json value built in code can hold one.
    const double number = value.get<double>();
    if (!std::isfinite(number)) {
      fail(named + " must be " + kWhereValue + ", got " + number_text(number));
    }
    return number;
  }

  std::uint64_t count(const std::string& path, const ToolArgument& use, const json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (!value.is_number_integer()) wrong(path, use, value);
    // Tested before the conversion to unsigned, which would turn -1 into 18446744073709551615. A
    // non-negative value can still arrive here when it is stored as signed.
    if (value.get<std::int64_t>() < 0) {
      fail(argument(path) + " must be " + expected_value(use) + ", got " + value.dump());
    }
    return value.get<std::uint64_t>();
  }

  double probability(const std::string& path, const ToolArgument& use, const json& value) {
    if (!value.is_number()) wrong(path, use, value);
    const double number = value.get<double>();
    // Both 0 and 1 are allowed. NaN compares false with either bound, so only the finiteness test
    // catches it.
    if (!std::isfinite(number) || number < 0 || number > 1)
      fail(argument(path) + " must be " + expected_value(use) + ", got " + number_text(number));
    return number;
  }

  std::string tool_;
};

}  // namespace

ToolArguments check_arguments(const ToolDefinition& tool, const json& args) {
  ToolArguments checked = ArgumentChecker(tool.name).object(
      tool.checked_arguments, args.is_null() ? json::object() : args, "");
  // A "limit" sent as null was dropped during the walk, so it takes the default just as an absent
  // one does.
  if (tool.pages() && !checked.page.limit) checked.page.limit = tool.default_limit;
  return checked;
}

// Walks the reading order rather than the members of args, so nothing here refuses a member the
// tool does not take. An argument missing from tool.arguments is read through a temporary
// ToolArgument that names only the argument and leaves its other fields at their defaults.
ToolArguments read_arguments(const ToolDefinition& tool, const json& args) {
  ToolArguments read;
  for (const Argument* argument : tool.reading_order) {
    const ToolArgument* use = find_use(tool.arguments, argument->name);
    read_unchecked(use ? *use : ToolArgument{argument}, args, read);
  }
  join_window(read);
  return read;
}

}  // namespace taverin
