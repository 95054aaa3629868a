#include "python/arrow_columns.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/temporal_core.h"
#include "python/time_point_caster.h"

namespace py = pybind11;

namespace taverin::python {
namespace {

// The columns of an exported store, in the order of the event's fields.
constexpr const char* kColumns[] = {"id",   "valid_from",   "valid_to",  "recorded_at", "type",
                                    "data", "causal_links", "branch_id", "confidence"};
constexpr const char* kTickColumns[] = {"valid_from_ticks", "valid_to_ticks",
                                        "recorded_at_ticks"};
constexpr const char* kTooMuchText =
    "to_arrow: a column holds more than 2 GiB of text; export a window or a branch at a time";
// The opt-in column of each version's vector, after the others.
constexpr const char* kVectorColumn = "vector";
constexpr const char* kTooManyFloats =
    "to_arrow: the vectors hold more than 2**31 floats; export a window or a branch at a time";

py::module_ import_optional(const char* name) {
  try {
    return py::module_::import(name);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ImportError)) throw;
    const std::string message = std::string(name) +
                                " is needed for the columnar export and import of taverin; "
                                "install it with: pip install 'taverin[arrow]'";
    py::raise_from(error, PyExc_ImportError, message.c_str());
    throw py::error_already_set();
  }
}

// A new pyarrow buffer holding a copy of the values.
template <class T>
py::object arrow_buffer(const py::module_& pa, const T* values, std::size_t count) {
  const std::size_t size = count * sizeof(T);
  py::object buffer = pa.attr("allocate_buffer")(size);
  if (size != 0) {
    std::memcpy(reinterpret_cast<void*>(buffer.attr("address").cast<std::uintptr_t>()), values,
                size);
  }
  return buffer;
}

template <class T>
py::object primitive_array(const py::module_& pa, const py::object& type,
                           const std::vector<T>& values) {
  return pa.attr("Array").attr("from_buffers")(
      type, values.size(),
      py::make_tuple(py::none(), arrow_buffer(pa, values.data(), values.size())));
}

// Text values one after another, addressed by 32-bit offsets.
class StringColumn {
 public:
  void reserve(std::size_t strings) { offsets_.reserve(strings + 1); }
  void append(std::string_view text) {
    bytes_.append(text);
    if (bytes_.size() > std::size_t{std::numeric_limits<std::int32_t>::max()}) {
      throw std::length_error(kTooMuchText);
    }
    offsets_.push_back(static_cast<std::int32_t>(bytes_.size()));
  }
  std::int32_t size() const { return static_cast<std::int32_t>(offsets_.size() - 1); }
  py::object finish(const py::module_& pa) const {
    return pa.attr("Array").attr("from_buffers")(
        pa.attr("string")(), offsets_.size() - 1,
        py::make_tuple(py::none(), arrow_buffer(pa, offsets_.data(), offsets_.size()),
                       arrow_buffer(pa, bytes_.data(), bytes_.size())));
  }

 private:
  std::vector<std::int32_t> offsets_{0};
  std::string bytes_;
};

// Dictionary codes of name-table numbers: each number gets the next code on first use, so the
// dictionary holds only the names the rows use.
class NumberDictionary {
 public:
  void reserve(std::size_t rows) { codes_.reserve(rows); }
  void append(std::uint32_t number, const std::string& name) {
    if (number >= code_of_.size()) code_of_.resize(std::size_t{number} + 1, kUnused);
    std::int32_t& code = code_of_[number];
    if (code == kUnused) {
      code = dictionary_.size();
      dictionary_.append(name);
    }
    codes_.push_back(code);
  }
  py::object finish(const py::module_& pa) const {
    return pa.attr("DictionaryArray")
        .attr("from_arrays")(primitive_array(pa, pa.attr("int32")(), codes_),
                             dictionary_.finish(pa));
  }

 private:
  static constexpr std::int32_t kUnused = -1;
  std::vector<std::int32_t> code_of_;
  std::vector<std::int32_t> codes_;
  StringColumn dictionary_;
};

// Time columns are nanoseconds, which hold every 100 ns tick exactly, when every time of the
// export lies in the years 1677 to 2262 that 64-bit nanoseconds reach; otherwise microseconds,
// as datetimes show them (ticks truncated toward zero).

bool fits_nanoseconds(std::int64_t ticks) {
  return ticks >= std::numeric_limits<std::int64_t>::min() / kNanosecondsPerTick &&
         ticks <= std::numeric_limits<std::int64_t>::max() / kNanosecondsPerTick;
}

// Turns tick columns into one of the two units, in place; returns the unit's Arrow name.
const char* to_time_unit(std::initializer_list<std::vector<std::int64_t>*> columns) {
  const bool nanoseconds = std::all_of(columns.begin(), columns.end(), [](const auto* column) {
    return std::all_of(column->begin(), column->end(), fits_nanoseconds);
  });
  for (std::vector<std::int64_t>* column : columns) {
    for (std::int64_t& value : *column) {
      value = nanoseconds ? value * kNanosecondsPerTick : value / kTicksPerMicrosecond;
    }
  }
  return nanoseconds ? "ns" : "us";
}

const char* to_microseconds(std::initializer_list<std::vector<std::int64_t>*> columns) {
  for (std::vector<std::int64_t>* column : columns) {
    for (std::int64_t& value : *column) value /= kTicksPerMicrosecond;
  }
  return "us";
}

// The records a handle sees: every one, or those query_range would return for the window.
std::vector<record_index> filtered_records(const ReadHandle& core,
                                           const std::optional<TimeWindow>& window) {
  std::vector<record_index> selected;
  const auto count = static_cast<record_index>(core.record_count());
  if (!window && !core.filter().as_of && !core.filter().branch) {
    selected.reserve(count);
    for (record_index index = 0; index < count; ++index) selected.push_back(index);
    return selected;
  }
  const std::optional<VisibilityFilter>& filter = core.visibility();
  if (!filter) return selected;
  if (window) return core.window_records(*window);
  for (record_index index = 0; index < count; ++index) {
    if (core.is_visible(core.record(index), *filter)) selected.push_back(index);
  }
  return selected;
}

// The filtered records recorded after since (exclusive), in the filter's order. Without other
// filters the records are walked once in order of addition, so an export of the few versions
// recorded since a watermark never lists the rest.
std::vector<record_index> selected_records(const ReadHandle& core, const ExportFilter& filter) {
  if (!filter.since) return filtered_records(core, filter.window);
  const time_point since = *filter.since;
  const auto recorded_since = [&](record_index index) {
    return core.record(index).recorded_at > since;
  };
  if (filter.window || filter.as_of || filter.branch) {
    std::vector<record_index> selected =
        filtered_records(core, filter.window);
    std::erase_if(selected, [&](record_index index) { return !recorded_since(index); });
    return selected;
  }
  std::vector<record_index> selected;
  const auto count = static_cast<record_index>(core.record_count());
  for (record_index index = 0; index < count; ++index) {
    if (recorded_since(index)) selected.push_back(index);
  }
  return selected;
}

constexpr std::size_t kPrefetchDistance = 4;

// Each exported version's vector, or a null for a version without one.
class VectorColumn {
 public:
  void reserve(std::size_t rows) {
    offsets_.reserve(rows + 1);
    valid_.reserve((rows + 7) / 8);
  }
  void append(const VectorRows& vectors, record_index record) {
    const std::size_t row = offsets_.size() - 1;
    if (row % 8 == 0) valid_.push_back(0);
    if (const auto vector_row = vectors.row_of(record)) {
      const std::span<const float> values = vectors.row(*vector_row);
      values_.insert(values_.end(), values.begin(), values.end());
      if (values_.size() > std::size_t{std::numeric_limits<std::int32_t>::max()}) {
        throw std::length_error(kTooManyFloats);
      }
      valid_.back() |= static_cast<std::uint8_t>(1u << (row % 8));
    }
    offsets_.push_back(static_cast<std::int32_t>(values_.size()));
  }
  py::object finish(const py::module_& pa) const {
    const py::object values = primitive_array(pa, pa.attr("float32")(), values_);
    return pa.attr("Array").attr("from_buffers")(
        pa.attr("list_")(pa.attr("float32")()), offsets_.size() - 1,
        py::make_tuple(arrow_buffer(pa, valid_.data(), valid_.size()),
                       arrow_buffer(pa, offsets_.data(), offsets_.size())),
        py::arg("children") = py::make_tuple(values));
  }

 private:
  std::vector<std::int32_t> offsets_{0};
  std::vector<std::uint8_t> valid_;  // A bit per row, lowest first: 1 when it has a vector.
  std::vector<float> values_;
};

// The export's columns, filled from the store's records without touching Python.
struct ExportColumns {
  bool with_vectors = false;
  VectorColumn vectors;
  NumberDictionary ids, branches, types;
  std::vector<std::int64_t> valid_from, valid_to, recorded_at;
  std::vector<double> confidence;
  std::vector<std::int32_t> data_offsets{0}, link_offsets{0};
  StringColumn keys, values, links;

  void reserve(std::size_t rows) {
    for (std::vector<std::int64_t>* column : {&valid_from, &valid_to, &recorded_at}) {
      column->reserve(rows);
    }
    confidence.reserve(rows);
    data_offsets.reserve(rows + 1);
    link_offsets.reserve(rows + 1);
    ids.reserve(rows);
    branches.reserve(rows);
    types.reserve(rows);
    keys.reserve(rows);
    values.reserve(rows);
    links.reserve(rows);
    if (with_vectors) vectors.reserve(rows);
  }

  void fill(const ReadHandle& core, const std::vector<record_index>& rows) {
    reserve(rows.size());
    for (std::size_t row = 0; row < rows.size(); ++row) {
      // The names a record's links point to live apart from it: ask for them early.
      if (row + kPrefetchDistance < rows.size()) {
        for (const id_number link : core.links(core.record(rows[row + kPrefetchDistance]))) {
          __builtin_prefetch(&core.id_name(link));
        }
      }
      append(core, core.record(rows[row]));
      if (with_vectors) vectors.append(core.vectors(), rows[row]);
    }
  }

  void append(const ReadHandle& core, const StoredEvent& record) {
    ids.append(record.id, core.id_name(record.id));
    valid_from.push_back(tick_count(record.valid_from));
    valid_to.push_back(tick_count(record.valid_to));
    recorded_at.push_back(tick_count(record.recorded_at));
    types.append(record.type, core.type_name(record));
    for (const DataEntry& entry : core.data(record)) {
      keys.append(core.data_key(entry));
      values.append(core.data_value(entry));
    }
    data_offsets.push_back(keys.size());
    for (const id_number link : core.links(record)) links.append(core.id_name(link));
    link_offsets.push_back(links.size());
    branches.append(record.branch, core.branch_name(record.branch));
    confidence.push_back(record.confidence);
  }

  // With tick columns the timestamps are always microseconds and the exact 100 ns ticks follow
  // as int64 columns named after them.
  py::object to_table(const py::module_& pa, bool with_ticks) {
    std::vector<std::int64_t> tick_columns[3];
    if (with_ticks) {
      tick_columns[0] = valid_from;
      tick_columns[1] = valid_to;
      tick_columns[2] = recorded_at;
    }
    const char* unit = with_ticks ? to_microseconds({&valid_from, &valid_to, &recorded_at})
                                  : to_time_unit({&valid_from, &valid_to, &recorded_at});
    const py::object timestamp = pa.attr("timestamp")(unit, py::arg("tz") = "UTC");
    const py::object int32 = pa.attr("int32")();
    py::list arrays;
    arrays.append(ids.finish(pa));
    arrays.append(primitive_array(pa, timestamp, valid_from));
    arrays.append(primitive_array(pa, timestamp, valid_to));
    arrays.append(primitive_array(pa, timestamp, recorded_at));
    arrays.append(types.finish(pa));
    arrays.append(pa.attr("MapArray")
                      .attr("from_arrays")(primitive_array(pa, int32, data_offsets),
                                           keys.finish(pa), values.finish(pa)));
    arrays.append(
        pa.attr("ListArray")
            .attr("from_arrays")(primitive_array(pa, int32, link_offsets), links.finish(pa)));
    arrays.append(branches.finish(pa));
    arrays.append(primitive_array(pa, pa.attr("float64")(), confidence));
    py::list names;
    for (const char* name : kColumns) names.append(name);
    if (with_ticks) {
      for (std::size_t column = 0; column < 3; ++column) {
        arrays.append(primitive_array(pa, pa.attr("int64")(), tick_columns[column]));
        names.append(kTickColumns[column]);
      }
    }
    if (with_vectors) {
      arrays.append(vectors.finish(pa));
      names.append(kVectorColumn);
    }
    return pa.attr("Table").attr("from_arrays")(arrays, py::arg("names") = names);
  }
};

// The address of a pyarrow buffer's first byte; nullptr for an absent buffer.
template <class T>
const T* buffer_data(py::handle buffer) {
  if (buffer.is_none()) return nullptr;
  return reinterpret_cast<const T*>(buffer.attr("address").cast<std::uintptr_t>());
}

// Reads a non-null fixed-width array in place; keeps the array alive.
template <class T>
class PrimitiveReader {
 public:
  explicit PrimitiveReader(py::object array) : array_(std::move(array)) {
    py::list buffers = array_.attr("buffers")();
    values_ = buffer_data<T>(buffers[1]) + array_.attr("offset").cast<std::int64_t>();
  }
  T at(std::int64_t row) const { return values_[row]; }

 private:
  py::object array_;
  const T* values_ = nullptr;
};

// Reads a non-null string array in place; keeps the array alive.
class StringReader {
 public:
  explicit StringReader(py::object array) : array_(std::move(array)) {
    py::list buffers = array_.attr("buffers")();
    offsets_ = buffer_data<std::int32_t>(buffers[1]) + array_.attr("offset").cast<std::int64_t>();
    bytes_ = buffer_data<char>(buffers[2]);
  }
  std::string at(std::int64_t row) const {
    return std::string(bytes_ + offsets_[row], std::size_t(offsets_[row + 1] - offsets_[row]));
  }

 private:
  py::object array_;
  const std::int32_t* offsets_ = nullptr;
  const char* bytes_ = nullptr;
};

// The columns of a table to import, each checked and cast to the export's own type.
class TableColumns {
 public:
  TableColumns(py::module_ pa, py::object table) : pa_(std::move(pa)), table_(std::move(table)) {
    py::list names = table_.attr("schema").attr("names");
    for (py::handle name : names) {
      const auto text = name.cast<std::string>();
      if (text != kVectorColumn &&
          std::find(std::begin(kColumns), std::end(kColumns), text) == std::end(kColumns)) {
        throw py::value_error("add_events: unknown column '" + text +
                              "'; the columns are those of TemporalCore.to_arrow");
      }
    }
    if (!has("id")) throw py::value_error("add_events: the table has no 'id' column");
  }

  std::int64_t rows() const { return table_.attr("num_rows").cast<std::int64_t>(); }
  bool has(const char* name) const {
    return table_.attr("schema").attr("get_field_index")(name).cast<std::int64_t>() >= 0;
  }

  StringReader strings(const char* name) const {
    py::object type = column_type(name);
    const bool dictionary = is("is_dictionary", type);
    if (!is("is_string", dictionary ? type.attr("value_type") : type) &&
        !is("is_large_string", dictionary ? type.attr("value_type") : type)) {
      throw wrong_type(name, "strings");
    }
    return StringReader(cast(name, pa_.attr("string")()));
  }
  // Nanosecond columns as nanoseconds, every coarser unit as microseconds.
  std::pair<PrimitiveReader<std::int64_t>, bool> times(const char* name) const {
    py::object type = column_type(name);
    if (!is("is_timestamp", type) || type.attr("tz").is_none()) {
      throw wrong_type(name, "timestamps with a time zone");
    }
    const bool nanoseconds = type.attr("unit").cast<std::string>() == "ns";
    return {PrimitiveReader<std::int64_t>(cast(
                name, pa_.attr("timestamp")(nanoseconds ? "ns" : "us", py::arg("tz") = "UTC"))),
            nanoseconds};
  }
  PrimitiveReader<double> numbers(const char* name) const {
    py::object type = column_type(name);
    if (!is("is_floating", type) && !is("is_integer", type)) throw wrong_type(name, "numbers");
    return PrimitiveReader<double>(cast(name, pa_.attr("float64")()));
  }
  // A map or list column as its 32-bit offsets and the flattened child arrays.
  py::object nested(const char* name, std::initializer_list<const char*> predicates,
                    const py::object& type, const char* expected) const {
    const py::object actual = column_type(name);
    if (std::none_of(predicates.begin(), predicates.end(),
                     [&](const char* predicate) { return is(predicate, actual); })) {
      throw wrong_type(name, expected);
    }
    return cast(name, type);
  }

  const py::module_& pa() const { return pa_; }
  // The vector column as a list<float32> array, nulls kept (versions without a vector).
  py::object vectors() const {
    const py::object type = column_type(kVectorColumn);
    const bool lists =
        is("is_list", type) || is("is_large_list", type) || is("is_fixed_size_list", type);
    if (!lists || !(is("is_floating", type.attr("value_type")) ||
                    is("is_integer", type.attr("value_type")))) {
      throw wrong_type(kVectorColumn, "lists of floats");
    }
    py::object column = table_.attr("column")(kVectorColumn);
    if (py::hasattr(column, "combine_chunks")) column = column.attr("combine_chunks")();
    column = column.attr("cast")(pa_.attr("list_")(pa_.attr("float32")()));
    column.attr("validate")(py::arg("full") = true);
    return column;
  }

 private:
  py::object column_type(const char* name) const {
    return table_.attr("schema").attr("field")(name).attr("type");
  }
  bool is(const char* predicate, py::handle type) const {
    return pa_.attr("types").attr(predicate)(type).cast<bool>();
  }
  static py::value_error wrong_type(const char* name, const std::string& expected) {
    return py::value_error(std::string("add_events: column '") + name + "' must hold " + expected);
  }
  // The column as one array of type, with no nulls; strings checked for valid UTF-8.
  py::object cast(const char* name, const py::object& type) const {
    py::object column = table_.attr("column")(name);
    if (py::hasattr(column, "combine_chunks")) column = column.attr("combine_chunks")();
    column = column.attr("cast")(type);
    if (column.attr("null_count").cast<std::int64_t>() != 0) {
      throw py::value_error(std::string("add_events: column '") + name + "' holds nulls");
    }
    column.attr("validate")(py::arg("full") = true);
    return column;
  }

  py::module_ pa_;
  py::object table_;
};

// Nanoseconds lose what is finer than a tick, truncated toward zero as everywhere else.
time_point time_from_nanoseconds(std::int64_t nanoseconds) {
  return from_ticks(nanoseconds / kNanosecondsPerTick);
}

time_point time_from_microseconds(std::int64_t microseconds, const char* column, std::int64_t row) {
  if (!microseconds_in_datetime_range(microseconds)) {
    throw py::value_error(std::string("add_events: column '") + column + "' row " +
                          std::to_string(row) + " lies outside the years 1 to 9999");
  }
  return from_ticks(microseconds * kTicksPerMicrosecond);
}

void read_strings(const TableColumns& columns, const char* name, std::vector<TemporalEvent>& events,
                  std::string TemporalEvent::*field) {
  if (!columns.has(name)) return;
  const StringReader reader = columns.strings(name);
  for (std::size_t row = 0; row < events.size(); ++row) events[row].*field = reader.at(row);
}

void read_times(const TableColumns& columns, const char* name, std::vector<TemporalEvent>& events,
                time_point TemporalEvent::*field) {
  if (!columns.has(name)) return;
  const auto [reader, nanoseconds] = columns.times(name);
  for (std::size_t row = 0; row < events.size(); ++row) {
    events[row].*field = nanoseconds ? time_from_nanoseconds(reader.at(row))
                                     : time_from_microseconds(reader.at(row), name, row);
  }
}

// The flattened children of a map or list column hold nulls the column's own count misses: the
// first one is refused, naming its row and what it is (describe(row, child index)).
template <typename Describe>
void refuse_null_children(const py::object& children, const PrimitiveReader<std::int32_t>& offsets,
                          std::size_t rows, const char* column, Describe describe) {
  if (children.attr("null_count").cast<std::int64_t>() == 0) return;
  for (std::size_t row = 0; row < rows; ++row) {
    for (std::int32_t child = offsets.at(row); child < offsets.at(row + 1); ++child) {
      if (!children[py::int_(child)].attr("is_valid").cast<bool>()) {
        throw py::value_error(std::string("add_events: column '") + column + "' row " +
                              std::to_string(row) + ": " + describe(row, child) + " is null");
      }
    }
  }
}

void read_data(const TableColumns& columns, std::vector<TemporalEvent>& events) {
  if (!columns.has("data")) return;
  const py::module_& pa = columns.pa();
  const py::object maps =
      columns.nested("data", {"is_map"}, pa.attr("map_")(pa.attr("string")(), pa.attr("string")()),
                     "maps of strings to strings");
  const PrimitiveReader<std::int32_t> offsets(maps.attr("offsets"));
  const StringReader keys(maps.attr("keys")), values(maps.attr("items"));
  refuse_null_children(maps.attr("items"), offsets, events.size(), "data",
                       [&](std::size_t, std::int32_t pair) {
                         return "the value of key '" + keys.at(pair) + "'";
                       });
  for (std::size_t row = 0; row < events.size(); ++row) {
    for (std::int32_t pair = offsets.at(row); pair < offsets.at(row + 1); ++pair) {
      events[row].data[keys.at(pair)] = values.at(pair);
    }
  }
}

void read_links(const TableColumns& columns, std::vector<TemporalEvent>& events) {
  if (!columns.has("causal_links")) return;
  const py::module_& pa = columns.pa();
  const py::object lists =
      columns.nested("causal_links", {"is_list", "is_large_list"},
                     pa.attr("list_")(pa.attr("string")()), "lists of strings");
  const PrimitiveReader<std::int32_t> offsets(lists.attr("offsets"));
  const StringReader links(lists.attr("values"));
  refuse_null_children(lists.attr("values"), offsets, events.size(), "causal_links",
                       [&](std::size_t row, std::int32_t link) {
                         return "link " + std::to_string(link - offsets.at(row));
                       });
  for (std::size_t row = 0; row < events.size(); ++row) {
    for (std::int32_t link = offsets.at(row); link < offsets.at(row + 1); ++link) {
      events[row].causal_links.push_back(links.at(link));
    }
  }
}

// The vectors of a table's vector column: the rows that have one (ascending) and their floats,
// every row the same number, at least one; checked against each other, not yet the store.
struct TableVectors {
  std::vector<std::size_t> rows;
  std::vector<float> values;
  std::uint32_t dimension = 0;

  VectorBatch batch() const { return {values, dimension}; }
};

TableVectors read_vectors(const TableColumns& columns, std::size_t rows) {
  const py::object lists = columns.vectors();
  const PrimitiveReader<std::int32_t> offsets(lists.attr("offsets"));
  const py::object floats = lists.attr("values");
  refuse_null_children(floats, offsets, rows, kVectorColumn,
                       [&](std::size_t row, std::int32_t child) {
                         return "float " + std::to_string(child - offsets.at(row));
                       });
  const PrimitiveReader<float> values(floats);
  const py::object validity = lists.attr("buffers")()[py::int_(0)];
  const auto* valid = buffer_data<std::uint8_t>(validity);
  const auto first = lists.attr("offset").cast<std::size_t>();
  TableVectors vectors;
  for (std::size_t row = 0; row < rows; ++row) {
    const std::size_t bit = first + row;
    if (valid && !(valid[bit / 8] >> (bit % 8) & 1)) continue;
    const auto count = static_cast<std::uint32_t>(offsets.at(row + 1) - offsets.at(row));
    if (count == 0) {
      throw py::value_error("add_events: column 'vector' row " + std::to_string(row) +
                            ": a vector needs at least one float; nothing was added");
    }
    if (vectors.rows.empty()) {
      vectors.dimension = count;
    } else if (count != vectors.dimension) {
      throw py::value_error("add_events: column 'vector' row " + std::to_string(row) + " holds " +
                            std::to_string(count) + " floats, but row " +
                            std::to_string(vectors.rows.front()) + " holds " +
                            std::to_string(vectors.dimension) + "; nothing was added");
    }
    vectors.rows.push_back(row);
    for (std::int32_t at = offsets.at(row); at < offsets.at(row + 1); ++at) {
      vectors.values.push_back(values.at(at));
    }
  }
  return vectors;
}

// Adds events with the vectors of their rows (checked against the store before anything is
// added): at once when every row has one or none has; otherwise each run of rows with vectors,
// and each run without, in turn.
void add_events_with_table_vectors(TemporalCore& core, std::span<const TemporalEvent> events,
                                   const TableVectors& vectors) {
  if (vectors.rows.size() == events.size() || vectors.rows.empty()) {
    core.add_events(events, vectors.batch());
    return;
  }
  core.read().vectors().check(vectors.batch(), vectors.rows.size(), "add_events");
  std::size_t taken = 0;  // Vector rows of the runs added so far.
  for (std::size_t start = 0; start < events.size();) {
    const bool with_vector = taken < vectors.rows.size() && vectors.rows[taken] == start;
    std::size_t end = start + 1;
    std::size_t next = taken + (with_vector ? 1 : 0);
    for (; end < events.size(); ++end) {
      const bool has = next < vectors.rows.size() && vectors.rows[next] == end;
      if (has != with_vector) break;
      if (has) ++next;
    }
    const VectorBatch batch = with_vector
                                  ? VectorBatch{std::span<const float>(vectors.values)
                                                    .subspan(taken * vectors.dimension,
                                                             (next - taken) * vectors.dimension),
                                                vectors.dimension}
                                  : VectorBatch{};
    core.add_events(events.subspan(start, end - start), batch);
    start = end;
    taken = next;
  }
}

}  // namespace

ArrowTable core_to_arrow(TemporalCore& core, const ExportFilter& filter, bool with_ticks,
                         bool with_vectors) {
  const py::module_ pa = import_optional("pyarrow");
  ExportColumns columns;
  columns.with_vectors = with_vectors;
  {
    // The walk touches no Python object; other threads run meanwhile.
    py::gil_scoped_release release;
    const ReadHandle reader = core.read({filter.as_of, filter.branch});
    columns.fill(reader, selected_records(reader, filter));
  }
  return {columns.to_table(pa, with_ticks)};
}

PandasDataFrame core_to_pandas(TemporalCore& core, const ExportFilter& filter, bool with_vectors) {
  import_optional("pandas");
  return {core_to_arrow(core, filter, false, with_vectors)
              .object.attr("to_pandas")(py::arg("maps_as_pydicts") = "strict")};
}

ArrowTable core_branch_states(TemporalCore& core) {
  const py::module_ pa = import_optional("pyarrow");
  StringColumn names;
  std::vector<std::int64_t> versions;
  std::vector<bool> refuted;
  {
    py::gil_scoped_release release;
    const ReadHandle reader = core.read();
    for (const std::size_t count : reader.versions_per_branch()) {
      versions.push_back(static_cast<std::int64_t>(count));
    }
    for (branch_number branch = 0; branch < reader.branch_count(); ++branch) {
      names.append(reader.branch_name(branch));
      refuted.push_back(reader.is_refuted(branch));
    }
  }
  py::list arrays;
  arrays.append(names.finish(pa));
  arrays.append(primitive_array(pa, pa.attr("int64")(), versions));
  arrays.append(pa.attr("array")(py::cast(refuted), py::arg("type") = pa.attr("bool_")()));
  return {pa.attr("Table").attr("from_arrays")(
      arrays, py::arg("names") = py::make_tuple("branch_id", "versions", "refuted"))};
}

void add_events_from_arrow(TemporalCore& core, const py::object& table,
                           const VectorBatch& vectors) {
  const py::module_ pa = import_optional("pyarrow");
  if (!py::isinstance(table, pa.attr("Table")) && !py::isinstance(table, pa.attr("RecordBatch"))) {
    throw py::type_error("add_events expects a pyarrow.Table or pyarrow.RecordBatch, not " +
                         py::str(py::type::handle_of(table).attr("__name__")).cast<std::string>());
  }
  const TableColumns columns(pa, table);
  std::vector<TemporalEvent> events(columns.rows());
  read_strings(columns, "id", events, &TemporalEvent::id);
  read_times(columns, "valid_from", events, &TemporalEvent::valid_from);
  read_times(columns, "valid_to", events, &TemporalEvent::valid_to);
  read_times(columns, "recorded_at", events, &TemporalEvent::recorded_at);
  read_strings(columns, "type", events, &TemporalEvent::type);
  read_data(columns, events);
  read_links(columns, events);
  read_strings(columns, "branch_id", events, &TemporalEvent::branch_id);
  if (columns.has("confidence")) {
    const auto confidence = columns.numbers("confidence");
    for (std::size_t row = 0; row < events.size(); ++row) {
      events[row].confidence = confidence.at(row);
    }
  }
  std::optional<TableVectors> table_vectors;
  if (columns.has(kVectorColumn)) {
    if (!vectors.empty()) {
      throw py::value_error(
          "add_events: the table has a 'vector' column and vectors were given; "
          "nothing was added");
    }
    table_vectors = read_vectors(columns, events.size());
  }
  // The last moment Ctrl-C stops the call with nothing added.
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  const py::gil_scoped_release release;
  if (table_vectors) {
    add_events_with_table_vectors(core, events, *table_vectors);
  } else {
    core.add_events(events, vectors);
  }
}

// Column by column, so the dicts of "data" become the export's own map type rather than structs.
void add_events_from_pandas(TemporalCore& core, const py::object& frame) {
  const py::module_ pa = import_optional("pyarrow");
  const py::object map_type = pa.attr("map_")(pa.attr("string")(), pa.attr("string")());
  py::list arrays, names;
  for (py::handle name : frame.attr("columns")) {
    const py::object column = frame[name];
    const bool is_data = py::str(name).cast<std::string>() == "data";
    arrays.append(is_data ? pa.attr("array")(column, py::arg("type") = map_type,
                                             py::arg("from_pandas") = true)
                          : pa.attr("array")(column, py::arg("from_pandas") = true));
    names.append(py::str(name));
  }
  add_events_from_arrow(core,
                        pa.attr("Table").attr("from_arrays")(arrays, py::arg("names") = names));
}

}  // namespace taverin::python
