#include "python/event_rows.h"

#include <pybind11/stl.h>

#include <array>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/event_view.h"
#include "python/time_point_caster.h"
#include "python/without_gil.h"

namespace py = pybind11;

namespace taverin::python {
namespace {

// Bounds how many rows' objects are held at once when no vectors are given: 20000 rows are stored
// as 8192, 8192 and 3616.
constexpr std::size_t kChunkRows = 8192;
// Rows read between looks at Ctrl-C: a look costs little, and 4096 rows take about a millisecond.
constexpr std::size_t kRowsBetweenSignalChecks = 4096;
// In tuple order: the index is both a field's position in a row and the number passed to the fail
// functions. The readers for data, links and confidence hard-code 5, 6 and 8, so a reordering must
// change them too.
constexpr std::array<const char*, 9> kFieldNames = {"id",           "valid_from", "valid_to",
                                                    "recorded_at",  "type",       "data",
                                                    "causal_links", "branch_id",  "confidence"};

// One chunk of rows read as event views. The text stays in the rows' own str objects, each
// kept alive here until the chunk is stored; a TemporalEvent row is copied.
class RowChunk {
 public:
  // Appends row, or throws a TypeError naming the row and the field at fault and appends
  // nothing.
  void read(py::handle row, std::size_t row_number) {
    row_ = row_number;
    if (!PyTuple_Check(row.ptr()) && !PyList_Check(row.ptr())) {
      if (!py::isinstance<TemporalEvent>(row)) {
        fail("expected a TemporalEvent or a tuple of its fields, got " + type_name(row));
      }
      add_copy(row.cast<TemporalEvent>());
      return;
    }
    const auto count = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(row.ptr()));
    if (count == 0 || count > kFieldNames.size()) {
      fail("expected 1 to " + std::to_string(kFieldNames.size()) + " fields, got " +
           std::to_string(count));
    }
    PyObject** items = PySequence_Fast_ITEMS(row.ptr());
    EventView view;
    // A short row is allowed, and fields it leaves out keep what the view starts with. A row of
    // just an id and a valid_from therefore lands on the main branch.
    view.branch_id = kMainBranch;
    view.id = read_string(items[0], 0);
    if (count > 1) read_time(items[1], 1, view.valid_from);
    if (count > 2) read_time(items[2], 2, view.valid_to);
    if (count > 3) read_time(items[3], 3, view.recorded_at);
    if (count > 4) view.type = read_string(items[4], 4);
    data_.clear();
    links_.clear();
    if (count > 5) read_data(items[5]);
    if (count > 6) read_links(items[6]);
    if (count > 7) view.branch_id = read_string(items[7], 7);
    if (count > 8) read_confidence(items[8], view.confidence);
    // Nothing touches the list until every field has been read, which is why a throw above leaves
    // no half-built event. The data and links that follow belong to the event begun here.
    list_.begin(view);
    for (const auto& [key, value] : data_) list_.add_data(key, value);
    for (std::string_view link : links_) list_.add_link(link);
  }

  std::span<const EventView> views() { return list_.views(); }
  std::size_t size() const { return list_.size(); }
  void clear() {
    list_.clear();
    keep_alive_.clear();
    copies_.clear();
  }

 private:
  [[noreturn]] void fail(const std::string& message) const {
    throw py::type_error("add_events: row " + std::to_string(row_) + ": " + message);
  }
  [[noreturn]] void fail_field(std::size_t field, const std::string& expected,
                               py::handle value) const {
    fail("field '" + std::string(kFieldNames[field]) + "' expects " + expected + ", got " +
         type_name(value));
  }
  // A value of the right type that cannot be stored: a ValueError naming the row and the field.
  [[noreturn]] void refuse_field(std::size_t field, const std::string& problem) const {
    throw py::value_error("add_events: row " + std::to_string(row_) + ": field '" +
                          kFieldNames[field] + "': " + problem);
  }
  static std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

  void add_copy(TemporalEvent event) {
    list_.add(copies_.emplace_back(std::move(event)));
  }

  std::string_view read_string(PyObject* value, std::size_t field) {
    if (!PyUnicode_Check(value)) fail_field(field, "str", value);
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (!text) {
      // Drops the error Python has set, so that the ValueError with the row and field takes its
      // place.
      PyErr_Clear();
      refuse_field(field, "text that is not valid Unicode (a lone surrogate)");
    }
    // The UTF-8 text is cached inside the str object and lives as long as it does. This reference
    // keeps it valid even if a generator drops the row once the next is requested.
    keep_alive_.push_back(py::reinterpret_borrow<py::object>(value));
    return {text, static_cast<std::size_t>(size)};
  }
  void read_time(PyObject* value, std::size_t field, time_point& out) const {
    bool is_time = false;
    try {
      // A false result means the wrong type and becomes a TypeError; a value_error means a
      // datetime that can't be converted, and is rethrown with the row and field.
      is_time = datetime_to_time_point(value, out);
    } catch (const py::value_error& error) {
      refuse_field(field, error.what());
    }
    if (!is_time) fail_field(field, "datetime.datetime", value);
  }
  void read_data(PyObject* value) {
    constexpr std::size_t kData = 5;
    if (!PyDict_Check(value)) fail_field(kData, "dict of str to str", value);
    PyObject *key = nullptr, *item = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(value, &position, &key, &item)) {
      // The key is read in its own statement because C++ doesn't fix the order of arguments: a bad
      // key is thus reported before a bad value.
      const std::string_view key_text = read_string(key, kData);
      data_.emplace_back(key_text, read_string(item, kData));
    }
  }
  void read_links(PyObject* value) {
    constexpr std::size_t kLinks = 6;
    if (!PyTuple_Check(value) && !PyList_Check(value)) {
      fail_field(kLinks, "list of str", value);
    }
    const auto count = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(value));
    PyObject** items = PySequence_Fast_ITEMS(value);
    for (std::size_t i = 0; i < count; ++i) links_.push_back(read_string(items[i], kLinks));
  }
  void read_confidence(PyObject* value, double& out) const {
    constexpr std::size_t kConfidence = 8;
    if (!PyFloat_Check(value) && !PyLong_Check(value)) fail_field(kConfidence, "float", value);
    out = PyFloat_AsDouble(value);
    // -1.0 is also a valid confidence, so only a pending Python error marks failure, such as an
    // int too large for a double.
    if (out == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  }

  std::size_t row_ = 0;
  EventViewList list_;
  std::vector<py::object> keep_alive_;
  std::deque<TemporalEvent> copies_;
  // The data and links of the row being read, until it is known to be whole.
  std::vector<std::pair<std::string_view, std::string_view>> data_;
  std::vector<std::string_view> links_;
};

void store_chunk(TemporalCore& core, RowChunk& chunk) {
  without_gil([&] { core.add_event_views(chunk.views()); });
  chunk.clear();
}

// Runs Python's signal handlers every kRowsBetweenSignalChecks rows, throwing what they raise
// (KeyboardInterrupt on Ctrl-C).
void check_signals_at(std::size_t row_number) {
  if (row_number % kRowsBetweenSignalChecks == 0 && PyErr_CheckSignals() != 0) {
    throw py::error_already_set();
  }
}

// Every row read first, then stored at once with its vector: a bad row adds nothing.
void add_rows_with_vectors(TemporalCore& core, py::handle rows, const FloatRows& vectors) {
  RowChunk all;
  std::size_t row_number = 0;
  for (py::handle row : py::iter(rows)) {
    check_signals_at(row_number);
    all.read(row, row_number++);
  }
  check_vector_count(vectors, all.size());
  without_gil([&] { core.add_event_views(all.views(), vectors.batch()); });
}

}  // namespace

void add_event_rows(TemporalCore& core, py::handle rows, const FloatRows* vectors) {
  if (vectors) {
    add_rows_with_vectors(core, rows, *vectors);
    return;
  }
  RowChunk chunk;
  std::size_t row_number = 0;
  try {
    for (py::handle row : py::iter(rows)) {
      check_signals_at(row_number);
      chunk.read(row, row_number++);
      if (chunk.size() == kChunkRows) store_chunk(core, chunk);
    }
  } catch (...) {
    // Stores the rows read before the failure, then passes the error on. If row 10000 is bad, rows
    // 0 to 8191 are already in and 8192 to 9999 go in here.
    store_chunk(core, chunk);
    throw;
  }
  // Stores the last partial chunk, which is empty if there were no rows or an exact multiple of
  // kChunkRows.
  store_chunk(core, chunk);
}

}  // namespace taverin::python
