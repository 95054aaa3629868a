#include "search/admission.h"

#include <algorithm>
#include <string>

namespace taverin {
namespace {

// The numbers find gives names, sorted, each once; names it does not know left out.
template <typename Number, typename Find>
std::vector<Number> numbers_of(const std::vector<std::string>& names, const Find& find) {
  std::vector<Number> numbers;
  for (const std::string& name : names) {
    if (const std::optional<Number> number = find(name)) numbers.push_back(*number);
  }
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  return numbers;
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
  if (ids_) {
    candidates_.emplace();
    for (id_number id : *ids_) {
      const auto versions = reader.versions(id);
      candidates_->insert(candidates_->end(), versions.begin(), versions.end());
    }
  } else if (auto scoped = reader.scoped_records()) {
    candidates_ = std::move(scoped);
  } else if (window) {
    candidates_ = reader.records_reaching(window->start, window->end, reader.visibility()->branch);
  }
  if (candidates_) std::sort(candidates_->begin(), candidates_->end());
}

void Admission::resolve_where(const SearchFilters& filters) {
  for (const auto& [key, value] : filters.where) {
    const std::optional<name_number> key_number = reader_.find_key(key);
    const std::optional<name_number> value_number = reader_.find_value(value);
    if (!key_number || !value_number) {
      admits_none_ = true;
      return;
    }
    where_.emplace_back(*key_number, *value_number);
  }
}

bool Admission::admits(record_index index) const {
  if (admits_none_) return false;
  const StoredEvent& record = reader_.record(index);
  if (ids_ && !std::binary_search(ids_->begin(), ids_->end(), record.id)) return false;
  if (types_ && !std::binary_search(types_->begin(), types_->end(), record.type)) return false;
  if (!matches_where(record)) return false;
  return reader_.shows(index);
}

bool Admission::matches_where(const StoredEvent& record) const {
  const auto data = reader_.data(record);
  return std::all_of(where_.begin(), where_.end(), [&](const auto& wanted) {
    return std::any_of(data.begin(), data.end(), [&](const DataEntry& entry) {
      return entry.key == wanted.first && entry.value == wanted.second;
    });
  });
}

}  // namespace taverin
