/*
 * Carries events between a TemporalCore and pyarrow or pandas. An export builds an ArrowBatch with
 * the GIL released, then takes it back to hand the batch to pyarrow; the pandas export converts
 * that table. An import goes the other way: TableColumns checks the column names and casts columns
 * to fixed types, the readers take values straight from Arrow's buffers into TemporalEvents, and
 * the core receives them with the GIL released. The whole table is converted before the first
 * event is added, so a bad column leaves the core unchanged. A pandas frame is first made into a
 * table and follows the same path.
 */
#include "python/arrow_columns.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/temporal_core.h"
#include "python/time_point_caster.h"

namespace py = pybind11;

namespace taverin::python {
namespace {

// The opt-in column of each version's vector, after the others.
constexpr const char* kVectorColumn = "vector";
// The column an export holding retractions marks them in.
constexpr const char* kRetractedColumn = "retracted";

py::module_ import_optional(const char* name) {
  try {
    return py::module_::import(name);
  } catch (py::error_already_set& error) {
    // Import failures alone get the install hint; any other error raised while the module loads
    // passes through unchanged.
    if (!error.matches(PyExc_ImportError)) throw;
    const std::string message = std::string(name) +
                                " is needed for the columnar export and import of taverin; "
                                "install it with: pip install 'taverin[arrow]'";
    // Sets the new ImportError with the first one as its cause; the throw below then picks up the
    // error Python now holds.
    py::raise_from(error, PyExc_ImportError, message.c_str());
    throw py::error_already_set();
  }
}

// The batch as a pyarrow Table of one chunk per column; pyarrow takes the batch's arrays over
// without copying them.
py::object import_table(const py::module_& pa, ArrowBatch batch) {
  // pyarrow reads both C structs by address and takes over what they own, so batch has to live
  // until the import returns.
  const py::object record_batch =
      pa.attr("RecordBatch")
          .attr("_import_from_c")(reinterpret_cast<std::uintptr_t>(batch.array()),
                                  reinterpret_cast<std::uintptr_t>(batch.schema()));
  return pa.attr("Table").attr("from_batches")(py::make_tuple(record_batch));
}

// The address of a pyarrow buffer's first byte; nullptr for an absent buffer.
template <class T>
const T* buffer_data(py::handle buffer) {
  // pyarrow gives None for a buffer an array does without, such as the validity bitmap of an array
  // with no nulls.
  if (buffer.is_none()) return nullptr;
  return reinterpret_cast<const T*>(buffer.attr("address").cast<std::uintptr_t>());
}

// Reads a non-null fixed-width array in place; keeps the array alive.
template <class T>
class PrimitiveReader {
 public:
  explicit PrimitiveReader(py::object array) : array_(std::move(array)) {
    py::list buffers = array_.attr("buffers")();
    // Buffer 0 is the validity bitmap, buffer 1 the values. A sliced array shares its parent's
    // buffers, so with offset 3 row 0 is element 3. T must match the array's type, as nothing here
    // checks it.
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
    // The 32-bit offsets fit Arrow's string type but not large_string, hence the cast in
    // TableColumns::strings.
    offsets_ = buffer_data<std::int32_t>(buffers[1]) + array_.attr("offset").cast<std::int64_t>();
    bytes_ = buffer_data<char>(buffers[2]);
  }
  std::string at(std::int64_t row) const {
    // Offsets hold one entry more than there are rows and count from the start of the byte buffer:
    // offsets 0, 3, 5 make row 1 the two bytes from byte 3.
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
    // The export's own columns, its vectors and its retractions; the tick columns are never
    // read back.
    ExportColumns read_back;
    read_back.vectors = true;
    read_back.retracted = true;
    const std::vector<const char*> imported = export_column_names(read_back);
    py::list names = table_.attr("schema").attr("names");
    // A column outside the list is refused rather than skipped, so a misspelt name does not
    // silently lose its data.
    for (py::handle name : names) {
      const auto text = name.cast<std::string>();
      if (std::find(imported.begin(), imported.end(), text) == imported.end()) {
        throw py::value_error("add_events: unknown column '" + text +
                              "'; the columns are those of TemporalCore.to_arrow");
      }
    }
    // id is the one column a table must have; without one of the others, the events keep that
    // field's default.
    if (!has("id")) throw py::value_error("add_events: the table has no 'id' column");
  }

  std::int64_t rows() const { return table_.attr("num_rows").cast<std::int64_t>(); }
  bool has(const char* name) const {
    return table_.attr("schema").attr("get_field_index")(name).cast<std::int64_t>() >= 0;
  }

  StringReader strings(const char* name) const {
    py::object type = column_type(name);
    const bool dictionary = is("is_dictionary", type);
    // A dictionary column is judged by the type of its values, and the cast decodes it. Other
    // types are refused here, since Arrow would willingly cast numbers to text.
    if (!is("is_string", dictionary ? type.attr("value_type") : type) &&
        !is("is_large_string", dictionary ? type.attr("value_type") : type)) {
      throw wrong_type(name, "strings");
    }
    return StringReader(cast(name, pa_.attr("string")()));
  }
  // Nanosecond columns as nanoseconds, every coarser unit as microseconds.
  std::pair<PrimitiveReader<std::int64_t>, bool> times(const char* name) const {
    py::object type = column_type(name);
    // Without a time zone a timestamp names no definite instant, so it is refused rather than
    // taken as UTC.
    if (!is("is_timestamp", type) || type.attr("tz").is_none()) {
      throw wrong_type(name, "timestamps with a time zone");
    }
    // Nanoseconds keep their unit because pyarrow's checked cast to microseconds fails on a value
    // with a finer remainder. The flag returned tells read_times which unit it holds.
    const bool nanoseconds = type.attr("unit").cast<std::string>() == "ns";
    return {PrimitiveReader<std::int64_t>(cast(
                name, pa_.attr("timestamp")(nanoseconds ? "ns" : "us", py::arg("tz") = "UTC"))),
            nanoseconds};
  }
  // Booleans as one byte each.
  PrimitiveReader<std::uint8_t> booleans(const char* name) const {
    if (!is("is_boolean", column_type(name))) throw wrong_type(name, "booleans");
    // Arrow packs booleans eight to a byte, which a reader going by whole elements cannot address.
    return PrimitiveReader<std::uint8_t>(cast(name, pa_.attr("uint8")()));
  }
  PrimitiveReader<double> numbers(const char* name) const {
    py::object type = column_type(name);
    // Integers are let in so that a confidence column of plain 0 and 1 loads as well.
    if (!is("is_floating", type) && !is("is_integer", type)) throw wrong_type(name, "numbers");
    return PrimitiveReader<double>(cast(name, pa_.attr("float64")()));
  }
  // A map or list column as its 32-bit offsets and the flattened child arrays.
  py::object nested(const char* name, std::initializer_list<const char*> predicates,
                    const py::object& type, const char* expected) const {
    const py::object actual = column_type(name);
    // One matching predicate is enough; the cast then brings the 64-bit offsets of a large list
    // down to the 32 bits that the offset readers expect.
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
    // The cast below gives all three kinds one layout; a fixed-size list has no offsets of its own
    // until then.
    const bool lists =
        is("is_list", type) || is("is_large_list", type) || is("is_fixed_size_list", type);
    if (!lists || !(is("is_floating", type.attr("value_type")) ||
                    is("is_integer", type.attr("value_type")))) {
      throw wrong_type(kVectorColumn, "lists of floats");
    }
    py::object column = table_.attr("column")(kVectorColumn);
    if (py::hasattr(column, "combine_chunks")) column = column.attr("combine_chunks")();
    column = column.attr("cast")(pa_.attr("list_")(pa_.attr("float32")()));
    // Checks the offsets against the child array, which read_vectors relies on when it reads the
    // floats by address.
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
    // A Table's column comes in chunks and a RecordBatch's is a plain array without this method;
    // the readers need one array with one set of buffers.
    if (py::hasattr(column, "combine_chunks")) column = column.attr("combine_chunks")();
    column = column.attr("cast")(type);
    // The readers ignore the validity bitmap and would return whatever bytes lie under a null.
    // Counting after the cast also finds nulls that come from a dictionary's values.
    if (column.attr("null_count").cast<std::int64_t>() != 0) {
      throw py::value_error(std::string("add_events: column '") + name + "' holds nulls");
    }
    // Full validation covers the offsets as well as the text, so the readers can follow them
    // without bounds checks.
    column.attr("validate")(py::arg("full") = true);
    return column;
  }

  py::module_ pa_;
  py::object table_;
};

// Nanoseconds lose what is finer than a tick, truncated toward zero as everywhere else.
time_point time_from_nanoseconds(std::int64_t nanoseconds) {
  // No range check is needed: 64-bit nanoseconds around 1970 reach from 1677 to 2262, well within
  // the years 1 to 9999.
  return from_ticks(nanoseconds / kNanosecondsPerTick);
}

time_point time_from_microseconds(std::int64_t microseconds, const char* column, std::int64_t row) {
  // Checked before the multiplication below, because 64-bit microseconds span far more years than
  // allowed and the product could overflow.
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
  // events already has one element per table row, so row numbers serve as indexes on both sides.
  for (std::size_t row = 0; row < events.size(); ++row) events[row].*field = reader.at(row);
}

void read_times(const TableColumns& columns, const char* name, std::vector<TemporalEvent>& events,
                time_point TemporalEvent::*field) {
  if (!columns.has(name)) return;
  // The unit belongs to the column's type, so one flag holds for all its rows.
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
  // The usual case ends here; the search below makes a Python object for each child it looks at.
  if (children.attr("null_count").cast<std::int64_t>() == 0) return;
  for (std::size_t row = 0; row < rows; ++row) {
    // The offsets of a row and its successor bound its children: with offsets 0, 2, 5, a null at
    // child 3 is reported for row 1. A null that no row covers is passed over.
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
  // Offsets index the flattened keys and items alike, so one pair number finds both halves.
  const PrimitiveReader<std::int32_t> offsets(maps.attr("offsets"));
  const StringReader keys(maps.attr("keys")), values(maps.attr("items"));
  // Items alone are searched, since Arrow's map type does not allow null keys.
  refuse_null_children(
      maps.attr("items"), offsets, events.size(), "data",
      [&](std::size_t, std::int32_t pair) { return "the value of key '" + keys.at(pair) + "'"; });
  for (std::size_t row = 0; row < events.size(); ++row) {
    for (std::int32_t pair = offsets.at(row); pair < offsets.at(row + 1); ++pair) {
      // Assignment means that when a row repeats a key, its last value stays.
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
                         // Turns the position in the flattened array into one within the row:
                         // child 7 of a row starting at 5 is link 2.
                         return "link " + std::to_string(link - offsets.at(row));
                       });
  for (std::size_t row = 0; row < events.size(); ++row) {
    for (std::int32_t link = offsets.at(row); link < offsets.at(row + 1); ++link) {
      // Links keep the table's order, repeated ones included.
      events[row].causal_links.push_back(links.at(link));
    }
  }
}

// The vectors of a table's vector column: the rows that have one (ascending) and their floats,
// every row the same number, at least one; checked against each other, not yet the store.
struct TableVectors {
  // The n-th row listed here owns the floats from n * dimension up to (n + 1) * dimension in
  // values.
  std::vector<std::size_t> rows;
  std::vector<float> values;
  // Stays 0 while no row has a vector.
  std::uint32_t dimension = 0;

  // The batch views values without owning them, so this object must outlive it unchanged.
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
  // Taken raw because nulls are meaningful here: a null row is an event without a vector.
  const py::object validity = lists.attr("buffers")()[py::int_(0)];
  const auto* valid = buffer_data<std::uint8_t>(validity);
  const auto first = lists.attr("offset").cast<std::size_t>();
  TableVectors vectors;
  for (std::size_t row = 0; row < rows; ++row) {
    const std::size_t bit = first + row;
    // No bitmap means that no row is null. The raw bitmap ignores slicing, so the array's offset
    // is added by hand: offset 3 and row 7 give bit 10, which is bit 2 of byte 1, counted from the
    // lowest.
    if (valid && !(valid[bit / 8] >> (bit % 8) & 1)) continue;
    const auto count = static_cast<std::uint32_t>(offsets.at(row + 1) - offsets.at(row));
    // An empty list is not the same as a null and is refused rather than read as no vector.
    if (count == 0) {
      throw py::value_error("add_events: column 'vector' row " + std::to_string(row) +
                            ": a vector needs at least one float; nothing was added");
    }
    // The first row with a vector sets the dimension that later ones must match, and is the row
    // named when one differs.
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
  // The runs below are added by separate calls, so a mismatch with the store has to be found
  // before the first of them, or earlier runs would already be in.
  core.read().vectors().check(vectors.batch(), vectors.rows.size(), "add_events");
  std::size_t taken = 0;  // Vector rows of the runs added so far.
  // With five rows and vectors in rows 1, 2 and 4, the runs are row 0, rows 1 to 2, row 3 and row
  // 4, while taken goes 0, 0, 2, 2, 3. Events thus reach the core in table order.
  for (std::size_t start = 0; start < events.size();) {
    // rows is ascending and taken counts the entries before start, so comparing this one entry
    // tells whether start has a vector.
    const bool with_vector = taken < vectors.rows.size() && vectors.rows[taken] == start;
    std::size_t end = start + 1;
    std::size_t next = taken + (with_vector ? 1 : 0);
    for (; end < events.size(); ++end) {
      const bool has = next < vectors.rows.size() && vectors.rows[next] == end;
      if (has != with_vector) break;
      if (has) ++next;
    }
    // In the example above with dimension 4, rows 1 to 2 take floats 0 to 8 and row 4 takes 8 to
    // 12.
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
  // Imported before the walk, so a missing pyarrow is reported without exporting anything first.
  const py::module_ pa = import_optional("pyarrow");
  // Declared outside the block so the batch outlives it: it is built without the GIL and handed to
  // pyarrow once the GIL is held again.
  std::optional<ArrowBatch> batch;
  {
    // The walk touches no Python object; other threads run meanwhile.
    py::gil_scoped_release release;
    batch.emplace(export_events(core, filter, {.ticks = with_ticks, .vectors = with_vectors}));
  }
  return {import_table(pa, std::move(*batch))};
}

PandasDataFrame core_to_pandas(TemporalCore& core, const ExportFilter& filter, bool with_vectors) {
  // The module itself is not used here; importing it first gives a missing pandas the install hint
  // before the export is made.
  import_optional("pandas");
  // Strict turns each data map into a dict and raises on a repeated key instead of dropping a
  // value. Tick columns are left out.
  return {core_to_arrow(core, filter, false, with_vectors)
              .object.attr("to_pandas")(py::arg("maps_as_pydicts") = "strict")};
}

ArrowTable core_branch_states(TemporalCore& core) {
  const py::module_ pa = import_optional("pyarrow");
  // Same pattern as core_to_arrow: built without the GIL, imported with it.
  std::optional<ArrowBatch> batch;
  {
    py::gil_scoped_release release;
    batch.emplace(export_branch_states(core));
  }
  return {import_table(pa, std::move(*batch))};
}

void add_events_from_arrow(TemporalCore& core, const py::object& table,
                           const VectorBatch& vectors) {
  const py::module_ pa = import_optional("pyarrow");
  if (!py::isinstance(table, pa.attr("Table")) && !py::isinstance(table, pa.attr("RecordBatch"))) {
    throw py::type_error("add_events expects a pyarrow.Table or pyarrow.RecordBatch, not " +
                         py::str(py::type::handle_of(table).attr("__name__")).cast<std::string>());
  }
  // The constructor refuses unknown columns and a missing id before any row is read.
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
  if (columns.has(kRetractedColumn)) {
    const auto retracted = columns.booleans(kRetractedColumn);
    for (std::size_t row = 0; row < events.size(); ++row) {
      events[row].retracted = retracted.at(row) != 0;
    }
  }
  // Stays empty without a vector column, and the vectors argument applies then. A column of
  // nothing but nulls still sets it, and the events go in without vectors.
  std::optional<TableVectors> table_vectors;
  if (columns.has(kVectorColumn)) {
    // Two sources of vectors are refused rather than one being preferred.
    if (!vectors.empty()) {
      throw py::value_error(
          "add_events: the table has a 'vector' column and vectors were given; "
          "nothing was added");
    }
    table_vectors = read_vectors(columns, events.size());
  }
  // The last moment Ctrl-C stops the call with nothing added.
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  // Everything used from here on is plain C++ data. Being declared last, this is destroyed first,
  // so the GIL is held again when columns lets go of its Python objects.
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
    // Labels that are not strings are compared and passed on as text, so one that matches no
    // export column is refused by TableColumns.
    const bool is_data = py::str(name).cast<std::string>() == "data";
    // from_pandas turns NaN, NaT and None into nulls. TableColumns then refuses them, except in
    // the vector column, where a null row means no vector.
    arrays.append(is_data ? pa.attr("array")(column, py::arg("type") = map_type,
                                             py::arg("from_pandas") = true)
                          : pa.attr("array")(column, py::arg("from_pandas") = true));
    names.append(py::str(name));
  }
  add_events_from_arrow(core,
                        pa.attr("Table").attr("from_arrays")(arrays, py::arg("names") = names));
}

}  // namespace taverin::python
