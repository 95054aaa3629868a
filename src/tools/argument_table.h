#pragma once
// The one table of tool arguments: each argument is declared once, with its name, its kind and
// where its value lands in ToolArguments. A tool uses an argument with its own description and
// says whether it is required; the open and the checked schemas, the checker and the unchecked
// reader all work from these uses, so the kind is never guessed from a schema's shape.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/json_codec.h"
#include "tools/tool_arguments.h"

namespace taverin {

enum class ArgumentKind : std::uint8_t {
  kString,       // a string
  kPrefix,       // a non-empty string: the start of every id in a scope
  kTime,         // an ISO 8601 UTC timestamp string or integer nanoseconds
  kFlag,         // a boolean, with the use's default
  kCount,        // a non-negative integer
  kProbability,  // a number from 0 to 1
  kStrings,      // an array of strings
  kStringMap,    // an object of strings (checked: also a list of {"key", "value"} pairs)
  kWhere,        // search's conditions: an object of strings or comparisons (as kStringMap)
  kRelation,     // an Allen relation name
  kEvent,        // an event object, as add_event takes it
};

// One argument's value once read, typed as its kind says; land picks the member it uses.
struct ArgumentValue {
  std::string text;  // a string, or a relation name
  time_point time{};
  bool flag = false;
  std::uint64_t count = 0;
  double number = 0;
  std::vector<std::string> list;
  std::map<std::string, std::string> map;
  std::vector<WhereCondition> where;
  EventArgument event;
};

struct Argument {
  std::string_view name;  // Empty for kArgumentsAsEvent: the arguments object itself.
  ArgumentKind kind;
  void (*land)(ToolArguments& args, ArgumentValue& value);
};

// A tool's use of an argument.
struct ToolArgument {
  const Argument* argument;
  std::string_view description = {};  // Empty: the schema has none.
  bool required = false;
  bool default_flag = false;  // A flag's value when the call leaves it out.

  std::string_view name() const { return argument->name; }
  ArgumentKind kind() const { return argument->kind; }
};

namespace arguments {

extern const Argument kId;        // also the id of the event an adding tool stores
extern const Argument kTargetId;  // the event "explain_with" explains
extern const Argument kBranch;    // a filter, or the branch a lifecycle tool acts on
extern const Argument kAsOf;
extern const Argument kStart;
extern const Argument kEnd;
extern const Argument kLatestOnly;
extern const Argument kRelation;
extern const Argument kRequireCompletedBefore;
extern const Argument kQuery;
extern const Argument kTypes;
extern const Argument kIds;
extern const Argument kPrefix;  // the scope of a read or an erasure: ids starting with it
extern const Argument kWhere;
extern const Argument kLimit;
extern const Argument kOffset;
extern const Argument kMutation;
// The members of an event, where an adding tool's arguments land.
extern const Argument kEventId;
extern const Argument kValidFrom;
extern const Argument kValidTo;
extern const Argument kRecordedAt;
extern const Argument kType;
extern const Argument kData;
extern const Argument kCausalLinks;
extern const Argument kBranchId;
extern const Argument kConfidence;
// The arguments object read whole as an event (the unchecked reading of the adding tools).
extern const Argument kArgumentsAsEvent;

}  // namespace arguments

// add_event's arguments; "mutation" of "explain_with" is checked against them.
std::span<const ToolArgument> added_event_arguments();

// The property of a use as the open catalogue writes it, and as the checked one does.
json open_property(const ToolArgument& use);
json checked_property(const ToolArgument& use);
// {"type": "object", "properties", "required"} of the uses; the checked form is closed.
json open_object_schema(std::span<const ToolArgument> uses);
json checked_object_schema(std::span<const ToolArgument> uses);

// What a value of the use's kind must be, for messages.
std::string expected_value(const ToolArgument& use);

// Reads the argument from args as the JSON library reads it (the unchecked reading): a required
// one must be there, an optional one absent or null is left out, a flag takes its default.
void read_unchecked(const ToolArgument& use, const json& args, ToolArguments& out);

// Sets read.window once both ends are given.
void join_window(ToolArguments& args);

}  // namespace taverin
