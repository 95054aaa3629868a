/*
 * Converts operator names and stored text to typed values, and refuses conditions that do not hold
 * the values their operator takes. An operator and its name are tied only by position: parsing
 * casts the array index to the enum and naming indexes by the enum, so both lists must keep one
 * order.
 */
#include "search/where_condition.h"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <system_error>

namespace taverin {

std::optional<WhereOperator> parse_where_operator(std::string_view name) {
  for (std::size_t op = 0; op < kWhereOperatorNames.size(); ++op) {
    if (kWhereOperatorNames[op] == name) return static_cast<WhereOperator>(op);
  }
  return std::nullopt;
}

std::string_view where_operator_name(WhereOperator op) {
  return kWhereOperatorNames[static_cast<std::size_t>(op)];
}

std::optional<double> read_number(std::string_view text) {
  double number = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, number);
  // "12a" parses as 12 but stops before the end, so it is refused; from_chars itself accepts "inf"
  // and "nan", which only the finiteness test drops.
  if (error != std::errc() || stop != end || !std::isfinite(number)) return std::nullopt;
  return number;
}

void check_where(std::span<const WhereCondition> conditions) {
  for (const WhereCondition& condition : conditions) {
    const std::string named = "search: where[\"" + condition.key + "\"] " +
                              std::string(where_operator_name(condition.op));
    if (condition.op != WhereOperator::kIn && condition.values.size() != 1) {
      throw std::invalid_argument(named + " takes one value, not " +
                                  std::to_string(condition.values.size()));
    }
    for (const WhereValue& value : condition.values) {
      const double* number = std::get_if<double>(&value);
      if (number && !std::isfinite(*number)) {
        throw std::invalid_argument(named + " compares with a number that is not finite");
      }
    }
  }
}

}  // namespace taverin
