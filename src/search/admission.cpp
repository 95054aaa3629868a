/*
 * Decides which stored versions a search may return. The constructor turns the filters' names into
 * store numbers, splits the where conditions into set memberships and ordered bounds, and gathers
 * a candidate list when some filter can narrow the search. Each candidate is then tested by
 * admits, which compares numbers first and reads stored values only where a condition demands it.
 * The candidate list only saves visits and does not replace that test.
 */
#include "search/admission.h"

#include <algorithm>
#include <compare>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace taverin {
namespace {

// The numbers find gives names, sorted, each once; names it does not know left out.
template <typename Number, typename Find>
std::vector<Number> numbers_of(const std::vector<std::string>& names, const Find& find) {
  // The result must be sorted because admits searches it by bisection. Names that resolve to 7,
  // nothing, 3 and 7 give 3, 7.
  std::vector<Number> numbers;
  for (const std::string& name : names) {
    if (const std::optional<Number> number = find(name)) numbers.push_back(*number);
  }
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  return numbers;
}

// The record's entry of the key, or nullptr when it has none.
const DataEntry* entry_of(std::span<const DataEntry> data, name_number key) {
  const auto entry = std::find_if(data.begin(), data.end(),
                                  [&](const DataEntry& held) { return held.key == key; });
  return entry == data.end() ? nullptr : &*entry;
}

// Whether a value ordered so against a bound satisfies the ordering operator op.
bool in_order(WhereOperator op, std::partial_ordering order) {
  // An unordered result, as a comparison with NaN gives, fails all four operators.
  switch (op) {
    case WhereOperator::kGt:
      return order > 0;
    case WhereOperator::kGte:
      return order >= 0;
    case WhereOperator::kLt:
      return order < 0;
    case WhereOperator::kLte:
      return order <= 0;
    default:
      return false;
  }
}

}  // namespace

Admission::Admission(const ReadHandle& reader, const SearchFilters& filters) : reader_(reader) {
  if (filters.ids) {
    ids_ = numbers_of<id_number>(*filters.ids,
                                 [&](const std::string& id) { return reader.find_id(id); });
  }
  if (filters.types) {
    types_ = numbers_of<name_number>(
        *filters.types, [&](const std::string& type) { return reader.find_type(type); });
  }
  resolve_where(filters);
  const std::optional<TimeWindow>& window = reader.filter().window;
  // The sources are tried in order and only the first that applies is used. If ids are given but
  // none is known, the list is present and empty, so nothing is visited; that differs from an
  // absent list, which means no narrowing.
  if (ids_) {
    candidates_.emplace();
    for (id_number id : *ids_) {
      const auto versions = reader.versions(id);
      candidates_->insert(candidates_->end(), versions.begin(), versions.end());
    }
  } else if (auto scoped = reader.scoped_records()) {
    candidates_ = std::move(scoped);
  } else if (window) {
    // The visibility is dereferenced unchecked, which relies on the handle knowing its branch.
    candidates_ = reader.records_reaching(window->start, window->end, reader.visibility()->branch);
  }
  // Versions are gathered id by id, so lists of 8, 2 and 5 must be merged into the record order 2,
  // 5, 8.
  if (candidates_) std::sort(candidates_->begin(), candidates_->end());
}

void Admission::resolve_where(const SearchFilters& filters) {
  for (const WhereCondition& condition : filters.where) {
    // Conditions are joined by "and", so once one cannot hold the rest need no resolving.
    if (admits_none_) return;
    if (condition.op == WhereOperator::kEq || condition.op == WhereOperator::kNe ||
        condition.op == WhereOperator::kIn) {
      resolve_membership(condition);
    } else if (const std::optional<name_number> key = reader_.find_key(condition.key)) {
      // An ordering condition uses only its first value and needs at least one to be present.
      bounds_.push_back({*key, condition.op, condition.values.front()});
    } else {
      admits_none_ = true;  // No version holds the key.
    }
  }
}

void Admission::resolve_membership(const WhereCondition& condition) {
  const bool negated = condition.op == WhereOperator::kNe;
  // The key 0 is a placeholder, replaced below before the membership is stored.
  Membership membership{0, negated, {}, {}};
  for (const WhereValue& value : condition.values) {
    if (const double* number = std::get_if<double>(&value)) {
      membership.numbers.push_back(*number);
    } else if (const auto text = reader_.find_value(std::get<std::string>(value))) {
      membership.texts.push_back(*text);
    }
  }
  const std::optional<name_number> key = reader_.find_key(condition.key);
  if (!key || (membership.texts.empty() && membership.numbers.empty())) {
    // No version's value is among them: kNe holds for every version, the others for none.
    if (!negated) admits_none_ = true;
    return;
  }
  membership.key = *key;
  // Only the texts are sorted, since holds bisects them but scans the numbers one by one.
  std::sort(membership.texts.begin(), membership.texts.end());
  memberships_.push_back(std::move(membership));
}

bool Admission::admits(record_index index) const {
  if (admits_none_) return false;
  const StoredEvent& record = reader_.record(index);
  if (ids_ && !std::binary_search(ids_->begin(), ids_->end(), record.id)) return false;
  if (types_ && !std::binary_search(types_->begin(), types_->end(), record.type)) return false;
  if (!matches_where(record)) return false;
  // Asked last and for candidates too, because coming from an id's version list says nothing about
  // whether the handle's filter shows the record.
  return reader_.shows(index);
}

bool Admission::matches_where(const StoredEvent& record) const {
  // Without conditions the record's data is not fetched at all.
  if (memberships_.empty() && bounds_.empty()) return true;
  const auto data = reader_.data(record);
  return std::all_of(
             memberships_.begin(), memberships_.end(),
             [&](const Membership& wanted) { return holds(wanted, entry_of(data, wanted.key)); }) &&
         std::all_of(bounds_.begin(), bounds_.end(), [&](const Bound& wanted) {
           return holds(wanted, entry_of(data, wanted.key));
         });
}

bool Admission::holds(const Membership& membership, const DataEntry* entry) const {
  // A missing key satisfies kNe and fails kEq and kIn.
  if (!entry) return membership.negated;
  const auto& texts = membership.texts;
  bool among = std::binary_search(texts.begin(), texts.end(), entry->value);
  // The stored text is fetched and parsed only if its number matched no wanted text and there are
  // numbers to compare with.
  if (!among && !membership.numbers.empty()) {
    const std::optional<double> number = read_number(reader_.data_value(*entry));
    among = number && std::find(membership.numbers.begin(), membership.numbers.end(), *number) !=
                          membership.numbers.end();
  }
  // The negation flips the outcome: a value found in the list passes kEq and kIn but fails kNe.
  return among != membership.negated;
}

bool Admission::holds(const Bound& bound, const DataEntry* entry) const {
  if (!entry) return false;
  const std::string_view stored = reader_.data_value(*entry);
  if (const std::string* text = std::get_if<std::string>(&bound.bound)) {
    // Text bounds compare character by character, so a stored "10" is less than the bound "9".
    return in_order(bound.op, stored <=> std::string_view(*text));
  }
  const std::optional<double> number = read_number(stored);
  // A stored value that does not read as a number fails a numeric bound, whichever the operator.
  return number && in_order(bound.op, *number <=> std::get<double>(bound.bound));
}

}  // namespace taverin
