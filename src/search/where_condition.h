#pragma once
// The conditions of search's where: a data key, an operator and the values it compares the key's
// stored value with. Every condition must hold. A text value compares as text (byte order of
// UTF-8); a number compares numerically with stored values that read as numbers (read_number),
// so 9 < 10. A stored value that is not a number never satisfies a numeric comparison, but
// satisfies kNe; a version without the key satisfies only kNe. kIn holds when any of its values
// would satisfy kEq.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace taverin {

enum class WhereOperator : std::uint8_t { kEq, kNe, kGt, kGte, kLt, kLte, kIn };

// The operators' names, in the order of WhereOperator, and the same as one text for messages.
inline constexpr std::array<std::string_view, 7> kWhereOperatorNames = {
    "$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$in"};
inline constexpr std::string_view kWhereOperatorList = "$eq, $ne, $gt, $gte, $lt, $lte, $in";

// The operator of that exact name, or nothing.
std::optional<WhereOperator> parse_where_operator(std::string_view name);
std::string_view where_operator_name(WhereOperator op);

// Text, or a number (finite).
using WhereValue = std::variant<std::string, double>;

struct WhereCondition {
  std::string key;
  WhereOperator op = WhereOperator::kEq;
  std::vector<WhereValue> values;  // Exactly one, but any number (none too) for kIn.
};

// The number a stored value reads as: the whole text a finite decimal number as std::from_chars
// reads one (an optional minus sign, digits with an optional point, an optional exponent:
// "10", "-3.5", ".5", "1e3"); nothing for anything else ("", " 1", "+1", "nan", "inf", "0x10",
// and numbers beyond a double's range such as "1e400").
std::optional<double> read_number(std::string_view text);

// Throws std::invalid_argument naming the key and the operator unless each condition holds one
// value (kIn: any number) and each number is finite.
void check_where(std::span<const WhereCondition> conditions);

}  // namespace taverin
