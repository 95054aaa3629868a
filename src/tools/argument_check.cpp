#include "tools/argument_check.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace taverin {
namespace {

constexpr std::size_t kMaxEchoedText = 80;  // Longer argument texts are cut in messages.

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

class ArgumentChecker {
 public:
  explicit ArgumentChecker(std::string_view tool) : tool_(tool) {}

  json object(const json& schema, const json& value, const std::string& prefix) {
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
    json checked = json::object();
    for (const auto& [name, member] : value.items()) {
      if (member.is_null()) continue;
      checked[name] = check(prefix + name, properties[name], member);
    }
    in_order(checked, prefix, "valid_from", "valid_to");
    in_order(checked, prefix, "start", "end");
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
  void in_order(const json& checked, const std::string& prefix, const char* first,
                const char* last) const {
    if (!checked.contains(first) || !checked.contains(last)) return;
    const time_point from = parse_timestamp(checked[first]);
    const time_point to = parse_timestamp(checked[last]);
    if (to < from) {
      fail(argument(prefix + last) + " (" + format_iso8601(to) + ") is before " +
           argument(prefix + first) + " (" + format_iso8601(from) + ")");
    }
  }

  json check(const std::string& path, const json& schema, const json& value) {
    if (schema.contains("enum")) return enumerated(path, schema, value);
    if (is_time_schema(schema)) return time(path, schema, value);
    if (is_string_map_schema(schema)) return string_map(path, schema, value);
    const std::string& type = schema["type"].get_ref<const std::string&>();
    if (type == "object") return object(schema, value, path + ".");
    if (type == "array") return string_list(path, schema, value);
    if (type == "integer") return count(path, schema, value);
    if (type == "number") return number(path, schema, value);
    const bool fits = type == "string" ? value.is_string() : value.is_boolean();
    if (!fits) wrong(path, schema, value);
    return value;
  }

  json enumerated(const std::string& path, const json& schema, const json& value) {
    for (const json& allowed : schema["enum"]) {
      if (allowed == value) return value;
    }
    wrong(path, schema, value);
  }

  json time(const std::string& path, const json& schema, const json& value) {
    if (is_integer(value)) return value;
    if (!value.is_string()) wrong(path, schema, value);
    try {
      parse_iso8601(value.get_ref<const std::string&>());
    } catch (const std::runtime_error& error) {
      fail(argument(path) + ": " + error.what());
    }
    return value;
  }

  json string_list(const std::string& path, const json& schema, const json& value) {
    if (!value.is_array()) wrong(path, schema, value);
    for (std::size_t index = 0; index < value.size(); ++index) {
      if (!value[index].is_string()) {
        fail(argument(path) + " must be " + expected(schema) + "; element " +
             std::to_string(index) + " is " + value[index].type_name());
      }
    }
    return value;
  }

  json string_map(const std::string& path, const json& schema, const json& value) {
    if (value.is_array()) return pairs(path, schema, value);
    if (!value.is_object()) wrong(path, schema, value);
    for (const auto& [key, text] : value.items()) {
      if (!text.is_string()) {
        fail(argument(path) + " must be " + expected(schema) + "; member " + quoted(key) + " is " +
             text.type_name());
      }
    }
    return value;
  }

  // The strict form of a string map: a list of {"key", "value"} pairs; a later key wins.
  json pairs(const std::string& path, const json& schema, const json& value) {
    json map = json::object();
    for (const json& item : value) {
      if (!is_key_value_pair(item)) {
        fail(argument(path) + " must be " + expected(schema) +
             " or a list of {\"key\": string, \"value\": string} pairs");
      }
      map[item["key"].get<std::string>()] = item["value"];
    }
    return map;
  }

  json count(const std::string& path, const json& schema, const json& value) {
    if (value.is_number_unsigned()) return value;
    if (!value.is_number_integer()) wrong(path, schema, value);
    if (value.get<std::int64_t>() < 0) {
      fail(argument(path) + " must be " + expected(schema) + ", got " + value.dump());
    }
    return value;
  }

  json number(const std::string& path, const json& schema, const json& value) {
    if (!value.is_number()) wrong(path, schema, value);
    const double number = value.get<double>();
    const bool in_range =
        std::isfinite(number) &&
        (!schema.contains("minimum") || number >= schema["minimum"].get<double>()) &&
        (!schema.contains("maximum") || number <= schema["maximum"].get<double>());
    if (!in_range)
      fail(argument(path) + " must be " + expected(schema) + ", got " + number_text(number));
    return json(number);
  }

  std::string tool_;
};

}  // namespace

json check_arguments(std::string_view tool, const json& input_schema, const json& args) {
  return ArgumentChecker(tool).object(input_schema, args.is_null() ? json::object() : args, "");
}

json finite_numbers_only(json value) {
  std::vector<json*> pending{&value};
  while (!pending.empty()) {
    json* next = pending.back();
    pending.pop_back();
    if (next->is_number_float() && !std::isfinite(next->get<double>())) {
      *next = nullptr;
    } else if (next->is_structured()) {
      for (json& member : *next) pending.push_back(&member);
    }
  }
  return value;
}

}  // namespace taverin
