#include "python/event_rows.h"

#include <pybind11/stl.h>

#include <array>
#include <string>
#include <vector>

#include "python/time_point_caster.h"

namespace py = pybind11;

namespace taverin::python {
namespace {

constexpr std::size_t kChunkRows = 8192;
constexpr std::array<const char*, 9> kFieldNames = {"id",           "valid_from", "valid_to",
                                                    "recorded_at",  "type",       "data",
                                                    "causal_links", "branch_id",  "confidence"};

// The reading of one row; throws a TypeError naming the row and the field at fault.
class RowReader {
 public:
  explicit RowReader(std::size_t row) : row_(row) {}

  TemporalEvent read(py::handle row) {
    if (!PyTuple_Check(row.ptr()) && !PyList_Check(row.ptr())) {
      if (py::isinstance<TemporalEvent>(row)) return row.cast<TemporalEvent>();
      fail("expected a TemporalEvent or a tuple of its fields, got " + type_name(row));
    }
    const auto count = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(row.ptr()));
    if (count == 0 || count > kFieldNames.size()) {
      fail("expected 1 to " + std::to_string(kFieldNames.size()) + " fields, got " +
           std::to_string(count));
    }
    PyObject** items = PySequence_Fast_ITEMS(row.ptr());
    TemporalEvent event;
    read_string(items[0], 0, event.id);
    if (count > 1) read_time(items[1], 1, event.valid_from);
    if (count > 2) read_time(items[2], 2, event.valid_to);
    if (count > 3) read_time(items[3], 3, event.recorded_at);
    if (count > 4) read_string(items[4], 4, event.type);
    if (count > 5) read_data(items[5], event.data);
    if (count > 6) read_links(items[6], event.causal_links);
    if (count > 7) read_string(items[7], 7, event.branch_id);
    if (count > 8) read_confidence(items[8], event.confidence);
    return event;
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
  static std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

  void read_string(PyObject* value, std::size_t field, std::string& out) const {
    if (!PyUnicode_Check(value)) fail_field(field, "str", value);
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (!text) throw py::error_already_set();
    out.assign(text, static_cast<std::size_t>(size));
  }
  void read_time(PyObject* value, std::size_t field, time_point& out) const {
    if (!datetime_to_time_point(value, out)) fail_field(field, "datetime.datetime", value);
  }
  void read_data(PyObject* value, std::map<std::string, std::string>& out) const {
    constexpr std::size_t kData = 5;
    if (!PyDict_Check(value)) fail_field(kData, "dict of str to str", value);
    PyObject *key = nullptr, *item = nullptr;
    Py_ssize_t position = 0;
    std::string key_text, item_text;
    while (PyDict_Next(value, &position, &key, &item)) {
      read_string(key, kData, key_text);
      read_string(item, kData, item_text);
      out.insert_or_assign(key_text, item_text);
    }
  }
  void read_links(PyObject* value, std::vector<std::string>& out) const {
    constexpr std::size_t kLinks = 6;
    if (!PyTuple_Check(value) && !PyList_Check(value)) {
      fail_field(kLinks, "list of str", value);
    }
    const auto count = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(value));
    PyObject** items = PySequence_Fast_ITEMS(value);
    out.resize(count);
    for (std::size_t i = 0; i < count; ++i) read_string(items[i], kLinks, out[i]);
  }
  void read_confidence(PyObject* value, double& out) const {
    constexpr std::size_t kConfidence = 8;
    if (!PyFloat_Check(value) && !PyLong_Check(value)) fail_field(kConfidence, "float", value);
    out = PyFloat_AsDouble(value);
    if (out == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  }

  std::size_t row_;
};

void store_chunk(TemporalCore& core, std::vector<TemporalEvent>& chunk) {
  {
    py::gil_scoped_release release;
    core.add_events(chunk);
  }
  chunk.clear();
}

}  // namespace

void add_event_rows(TemporalCore& core, py::handle rows) {
  std::vector<TemporalEvent> chunk;
  std::size_t row_number = 0;
  try {
    for (py::handle row : py::iter(rows)) {
      chunk.push_back(RowReader(row_number++).read(row));
      if (chunk.size() == kChunkRows) store_chunk(core, chunk);
    }
  } catch (...) {
    store_chunk(core, chunk);
    throw;
  }
  store_chunk(core, chunk);
}

}  // namespace taverin::python
