#include "tools/argument_check.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "reasoning/allen_relation.h"

namespace taverin {
namespace {

constexpr std::size_t kMaxEchoedText = 80;  // Longer argument texts are cut in messages.
constexpr const char* kSigned64 = " within the signed 64-bit range (the years 1677 to 2262)";

std::string quoted(const std::string& text) {
  if (text.size() <= kMaxEchoedText) return json(text).dump();
  std::size_t cut = kMaxEchoedText;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return json(text.substr(0, cut) + "...").dump();
}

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

bool is_time_schema(const json& schema) {
  return schema["type"].is_array();
}

bool is_string_map_schema(const json& schema) {
  return schema["type"] == "object" && schema.contains("additionalProperties") &&
         schema["additionalProperties"].is_object();
}

bool is_integer(const json& value) {
  return value.is_number_integer() || value.is_number_unsigned();
}

// One {"key": string, "value": string} pair of the strict form of "data".
bool is_key_value_pair(const json& item) {
  return item.is_object() && item.size() == 2 && item.contains("key") && item["key"].is_string() &&
         item.contains("value") && item["value"].is_string();
}

// What a value of this schema must be, for messages.
std::string expected(const json& schema) {
  if (schema.contains("enum")) {
    std::vector<std::string> names;
    for (const json& name : schema["enum"]) names.push_back(name.get<std::string>());
    return "one of: " + joined(names);
  }
  if (is_time_schema(schema)) return "an ISO 8601 UTC timestamp string or integer nanoseconds";
  if (is_string_map_schema(schema)) return "an object of strings";
  const std::string& type = schema["type"].get_ref<const std::string&>();
  if (type == "string") return "a string";
  if (type == "boolean") return "a boolean";
  if (type == "array") return "an array of strings";
  if (type == "object") return "an object";
  if (type == "integer") return "a non-negative integer";
  if (schema.contains("minimum") && schema.contains("maximum")) {
    return "a number from " + schema["minimum"].dump() + " to " + schema["maximum"].dump();
  }
  return "a finite number";
}

// A value's kind as messages name it: its JSON type, or its text for a string.
std::string given(const json& value) {
  if (value.is_string()) return quoted(value.get_ref<const std::string&>());
  return value.type_name();
}

// One checked value, typed as its schema says.
struct CheckedValue {
  std::string text;  // a string, or a relation name
  time_point time{};
  bool flag = false;
  std::uint64_t count = 0;
  double number = 0;
  std::vector<std::string> list;
  std::map<std::string, std::string> map;
  ToolArguments nested;  // the members of an object
};

void set_event_member(EventArgument& target, const std::string& name, CheckedValue& value) {
  TemporalEvent& event = target.event;
  if (name == "valid_from") event.valid_from = value.time;
  if (name == "valid_to") event.valid_to = value.time;
  if (name == "recorded_at") {
    event.recorded_at = value.time;
    target.recorded = true;
  }
  if (name == "type") event.type = std::move(value.text);
  if (name == "data") event.data = std::move(value.map);
  if (name == "causal_links") event.causal_links = std::move(value.list);
  if (name == "branch_id") event.branch_id = std::move(value.text);
  if (name == "confidence") event.confidence = value.number;
}

// Stores a checked member where the handlers read it.
void set_member(ToolArguments& args, const std::string& name, CheckedValue& value) {
  if (name == "id") {
    args.id = value.text;
    args.event.event.id = std::move(value.text);
  } else if (name == "target_id") {
    args.id = std::move(value.text);
  } else if (name == "branch") {
    args.branch = std::move(value.text);
  } else if (name == "as_of") {
    args.as_of = value.time;
  } else if (name == "start") {
    args.window.start = value.time;
    args.start_given = true;
  } else if (name == "end") {
    args.window.end = value.time;
    args.end_given = true;
  } else if (name == "query") {
    args.query = std::move(value.text);
  } else if (name == "types") {
    args.types = std::move(value.list);
  } else if (name == "ids") {
    args.ids = std::move(value.list);
  } else if (name == "where") {
    args.where = std::move(value.map);
  } else if (name == "relation") {
    args.relation = parse_allen_relation(value.text);
  } else if (name == "require_completed_before") {
    args.require_completed_before = value.flag;
  } else if (name == kLatestOnlyArgument) {
    args.latest_only = value.flag;
  } else if (name == kLimitArgument) {
    args.limit = value.count;
  } else if (name == kOffsetArgument) {
    args.offset = value.count;
  } else if (name == "mutation") {
    args.event = std::move(value.nested.event);
  } else {
    set_event_member(args.event, name, value);
  }
}

class ArgumentChecker {
 public:
  explicit ArgumentChecker(std::string_view tool) : tool_(tool) {}

  ToolArguments object(const json& schema, const json& value, const std::string& prefix) {
    if (!value.is_object()) {
      if (prefix.empty())
        fail(std::string("arguments must be a JSON object, got ") + value.type_name());
      fail(argument(prefix.substr(0, prefix.size() - 1)) + " must be an object, got " +
           value.type_name());
    }
    const json& properties = schema["properties"];
    for (const auto& [name, member] : value.items()) {
      if (!properties.contains(name)) unknown(prefix, name, properties);
    }
    for (const json& name : schema["required"]) {
      auto member = value.find(name.get<std::string>());
      if (member == value.end() || member->is_null()) {
        const std::string& key = name.get_ref<const std::string&>();
        fail("missing required argument \"" + prefix + key + "\" (" + expected(properties[key]) +
             ")");
      }
    }
    ToolArguments checked;
    for (const auto& [name, member] : value.items()) {
      if (member.is_null()) continue;
      CheckedValue typed = check(prefix + name, properties[name], member);
      set_member(checked, name, typed);
    }
    if (properties.contains("valid_to")) {
      in_order(prefix, "valid_from", checked.event.event.valid_from, "valid_to",
               checked.event.event.valid_to);
    }
    // A window may be optional as a whole (search); only one given both ends has an order.
    if (properties.contains("end") && checked.start_given && checked.end_given) {
      in_order(prefix, "start", checked.window.start, "end", checked.window.end);
    }
    return checked;
  }

 private:
  [[noreturn]] void fail(const std::string& message) const {
    throw std::invalid_argument(tool_ + ": " + message);
  }

  static std::string argument(const std::string& path) { return "argument \"" + path + "\""; }

  [[noreturn]] void wrong(const std::string& path, const json& schema, const json& value) const {
    // A list of names ends in a comma-separated list, so what was given follows a semicolon.
    const char* separator = schema.contains("enum") ? "; got " : ", got ";
    fail(argument(path) + " must be " + expected(schema) + separator + given(value));
  }

  [[noreturn]] void unknown(const std::string& prefix, const std::string& name,
                            const json& properties) const {
    std::vector<std::string> accepted;
    for (const auto& [key, property] : properties.items()) accepted.push_back(key);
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

  CheckedValue check(const std::string& path, const json& schema, const json& value) {
    if (schema.contains("enum")) return enumerated(path, schema, value);
    if (is_time_schema(schema)) return time(path, schema, value);
    if (is_string_map_schema(schema)) return string_map(path, schema, value);
    const std::string& type = schema["type"].get_ref<const std::string&>();
    CheckedValue typed;
    if (type == "object") {
      typed.nested = object(schema, value, path + ".");
    } else if (type == "array") {
      typed.list = string_list(path, schema, value);
    } else if (type == "integer") {
      typed.count = count(path, schema, value);
    } else if (type == "number") {
      typed.number = number(path, schema, value);
    } else if (type == "string") {
      if (!value.is_string()) wrong(path, schema, value);
      typed.text = value.get<std::string>();
    } else {
      if (!value.is_boolean()) wrong(path, schema, value);
      typed.flag = value.get<bool>();
    }
    return typed;
  }

  CheckedValue enumerated(const std::string& path, const json& schema, const json& value) {
    for (const json& allowed : schema["enum"]) {
      if (allowed == value) {
        CheckedValue typed;
        typed.text = value.get<std::string>();
        return typed;
      }
    }
    wrong(path, schema, value);
  }

  CheckedValue time(const std::string& path, const json& schema, const json& value) {
    if (!is_integer(value) && !value.is_string()) wrong(path, schema, value);
    // Nanoseconds past the signed 64-bit range are refused rather than read as another time.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
      fail(argument(path) + " must be " + expected(schema) + kSigned64 + ", got " + value.dump());
    }
    CheckedValue typed;
    try {
      typed.time = parse_timestamp(value);
      return typed;
    } catch (const std::runtime_error& error) {
      fail(argument(path) + ": " + error.what());
    }
  }

  std::vector<std::string> string_list(const std::string& path, const json& schema,
                                       const json& value) {
    if (!value.is_array()) wrong(path, schema, value);
    std::vector<std::string> list;
    for (std::size_t index = 0; index < value.size(); ++index) {
      if (!value[index].is_string()) {
        fail(argument(path) + " must be " + expected(schema) + "; element " +
             std::to_string(index) + " is " + value[index].type_name());
      }
      list.push_back(value[index].get<std::string>());
    }
    return list;
  }

  CheckedValue string_map(const std::string& path, const json& schema, const json& value) {
    if (value.is_array()) return pairs(path, schema, value);
    if (!value.is_object()) wrong(path, schema, value);
    CheckedValue typed;
    for (const auto& [key, text] : value.items()) {
      if (!text.is_string()) {
        fail(argument(path) + " must be " + expected(schema) + "; member " + quoted(key) + " is " +
             text.type_name());
      }
      typed.map[key] = text.get<std::string>();
    }
    return typed;
  }

  // The strict form of a string map: a list of {"key", "value"} pairs; a later key wins.
  CheckedValue pairs(const std::string& path, const json& schema, const json& value) {
    CheckedValue typed;
    for (const json& item : value) {
      if (!is_key_value_pair(item)) {
        fail(argument(path) + " must be " + expected(schema) +
             " or a list of {\"key\": string, \"value\": string} pairs");
      }
      typed.map[item["key"].get<std::string>()] = item["value"].get<std::string>();
    }
    return typed;
  }

  std::uint64_t count(const std::string& path, const json& schema, const json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (!value.is_number_integer()) wrong(path, schema, value);
    if (value.get<std::int64_t>() < 0) {
      fail(argument(path) + " must be " + expected(schema) + ", got " + value.dump());
    }
    return value.get<std::uint64_t>();
  }

  double number(const std::string& path, const json& schema, const json& value) {
    if (!value.is_number()) wrong(path, schema, value);
    const double number = value.get<double>();
    const bool in_range =
        std::isfinite(number) &&
        (!schema.contains("minimum") || number >= schema["minimum"].get<double>()) &&
        (!schema.contains("maximum") || number <= schema["maximum"].get<double>());
    if (!in_range)
      fail(argument(path) + " must be " + expected(schema) + ", got " + number_text(number));
    return number;
  }

  std::string tool_;
};

// --- the unchecked reading ---------------------------------------------------------------------

// The member's value when args is an object holding it and it is not null.
const json* optional_member(const json& args, const char* name) {
  if (!args.is_object()) return nullptr;
  auto member = args.find(name);
  return member == args.end() || member->is_null() ? nullptr : &*member;
}

EventArgument event_argument(const json& object) {
  return {event_from_json(object), object.contains("recorded_at")};
}

void read_slot(ArgumentSlot slot, const json& args, ToolArguments& out) {
  switch (slot) {
    case ArgumentSlot::kId:
      out.id = args.at("id").get<std::string>();
      break;
    case ArgumentSlot::kTargetId:
      out.id = args.at("target_id").get<std::string>();
      break;
    case ArgumentSlot::kRelation:
      out.relation = parse_allen_relation(args.at("relation").get<std::string>());
      break;
    case ArgumentSlot::kBranch:
      if (const json* member = optional_member(args, "branch")) {
        out.branch = member->get<std::string>();
      }
      break;
    case ArgumentSlot::kRequiredBranch:
      out.branch = args.at("branch").get<std::string>();
      break;
    case ArgumentSlot::kAsOf:
      if (const json* member = optional_member(args, "as_of")) out.as_of = parse_timestamp(*member);
      break;
    case ArgumentSlot::kStart:
      out.window.start = parse_timestamp(args.at("start"));
      break;
    case ArgumentSlot::kEnd:
      out.window.end = parse_timestamp(args.at("end"));
      break;
    case ArgumentSlot::kRequireCompletedBefore:
      out.require_completed_before = args.value("require_completed_before", true);
      break;
    case ArgumentSlot::kEvent:
      out.event = event_argument(args);
      break;
    case ArgumentSlot::kMutation:
      out.event = event_argument(args.at("mutation"));
      break;
  }
}

}  // namespace

ToolArguments check_arguments(const ToolDefinition& tool, const json& input_schema,
                              const json& args) {
  ToolArguments checked =
      ArgumentChecker(tool.name).object(input_schema, args.is_null() ? json::object() : args, "");
  if (tool.pages() && !checked.limit) checked.limit = kDefaultPageLimit;
  return checked;
}

ToolArguments read_arguments(const ToolDefinition& tool, const json& args) {
  ToolArguments read;
  for (ArgumentSlot slot : tool.reading_order) read_slot(slot, args, read);
  return read;
}

}  // namespace taverin
