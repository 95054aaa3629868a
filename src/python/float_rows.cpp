/*
 * Turns a Python vector, or several, into FloatRows for storing and querying. Buffers go through
 * from_buffer, which views packed float32 in place and sends other float layouts to copy_strided;
 * plain sequences go through append_numbers. Both copying routes narrow through append_row, one
 * row at a time, so each row is scaled on its own. In a copied result, values is pointed at copy
 * only after the last append, because growth may move the storage. FloatRows can be moved but not
 * copied, and a move keeps the vector's heap block, so that span stays good on return.
 */
#include "python/float_rows.h"

#include <pybind11/buffer_info.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <string>

namespace py = pybind11;

namespace taverin::python {
namespace {

std::string prefix(std::string_view operation) {
  return "TemporalCore." + std::string(operation) + ": ";
}

// Appends a row read in double precision as float32. A finite row whose largest value float32
// cannot hold (too large, or too small but not zero) is first scaled by a power of two, which is
// exact and keeps its direction: all a stored row keeps is its unit vector, and all a query's
// ranking reads is its cosines. A row holding NaN or infinity is appended as it is, to be refused.
void append_row(std::span<const double> row, std::vector<float>& into) {
  double largest = 0.0;
  // A NaN compares false in std::max and leaves largest alone, while an infinity makes largest
  // infinite and so turns scaling off.
  for (double value : row) largest = std::max(largest, std::abs(value));
  // min() is the smallest normal float, so a row whose largest value would be subnormal, and lose
  // precision, is scaled too.
  const bool out_of_range =
      std::isfinite(largest) && largest > 0.0 &&
      (largest > std::numeric_limits<float>::max() || largest < std::numeric_limits<float>::min());
  int exponent = 0;
  // frexp puts largest in [0.5, 1) times 2^exponent. For {2^130, 2^129} the exponent is 131 and
  // the row becomes {0.5, 0.25}; at exponent 0, ldexp changes nothing.
  if (out_of_range) std::frexp(largest, &exponent);
  for (double value : row) into.push_back(static_cast<float>(std::ldexp(value, -exponent)));
}

template <typename Item>
void copy_strided(const py::buffer_info& info, FloatRows& into) {
  const auto* base = static_cast<const char*>(info.ptr);
  const py::ssize_t columns = info.ndim == 2 ? info.shape[1] : info.shape[0];
  // Strides count bytes and may be negative or out of row order. A column-major 2x3 float32 array
  // has strides {4, 8}, so row 1, column 2 lies at 4 + 16 = 20 bytes.
  const py::ssize_t row_stride = info.ndim == 2 ? info.strides[0] : 0;
  const py::ssize_t column_stride = info.strides[info.ndim - 1];
  into.copy.reserve(into.rows * static_cast<std::size_t>(columns));
  std::vector<double> values(static_cast<std::size_t>(columns));
  for (std::size_t row = 0; row < into.rows; ++row) {
    const char* start = base + static_cast<py::ssize_t>(row) * row_stride;
    for (py::ssize_t column = 0; column < columns; ++column) {
      Item item;
      // Copied bytewise because a strided element need not be aligned for Item.
      std::memcpy(&item, start + column * column_stride, sizeof item);
      values[static_cast<std::size_t>(column)] = item;
    }
    append_row(values, into.copy);
  }
  into.values = into.copy;
}

// A buffer of the wanted number of dimensions, float32 or float64; packed float32 is viewed.
FloatRows from_buffer(const py::buffer& source, py::ssize_t ndim, std::string_view operation) {
  py::buffer_info info = source.request();
  // Must come before shape and strides are indexed by ndim below.
  if (info.ndim != ndim) {
    throw py::value_error(prefix(operation) + "expected a " + std::to_string(ndim) +
                          "-dimensional array of floats, got " + std::to_string(info.ndim) +
                          " dimensions");
  }
  FloatRows rows;
  rows.rows = ndim == 2 ? static_cast<std::size_t>(info.shape[0]) : 1;
  rows.dimension = static_cast<std::uint32_t>(info.shape[ndim - 1]);
  constexpr auto kFloatBytes = static_cast<py::ssize_t>(sizeof(float));
  // With 4 columns, strides {16, 4} are packed; a 4-column slice of an 8-column array has {32, 4},
  // leaving gaps between rows, and is copied.
  const bool packed = info.strides[ndim - 1] == kFloatBytes &&
                      (ndim == 1 || info.strides[0] == info.shape[1] * kFloatBytes);
  if (info.item_type_is_equivalent_to<float>() && packed) {
    rows.values = {static_cast<const float*>(info.ptr), rows.rows * rows.dimension};
    // Keeps the export open beyond this function, since values points into it.
    rows.held.emplace(std::move(info));
  } else if (info.item_type_is_equivalent_to<float>()) {
    copy_strided<float>(info, rows);
  } else if (info.item_type_is_equivalent_to<double>()) {
    copy_strided<double>(info, rows);
  } else {
    throw py::type_error(prefix(operation) + "a vector holds float32 or float64 values, not "
                         "items of format '" + info.format + "'");
  }
  return rows;
}

// Appends the numbers of one sequence; how many there were.
std::size_t append_numbers(py::handle source, std::vector<float>& into,
                           std::string_view operation) {
  // A str is a sequence too, so it is turned away by name here.
  if (!py::isinstance<py::sequence>(source) || py::isinstance<py::str>(source)) {
    throw py::type_error(prefix(operation) + "a vector is a buffer of floats or a sequence of "
                         "numbers, not " + std::string(Py_TYPE(source.ptr())->tp_name));
  }
  const py::sequence numbers = py::reinterpret_borrow<py::sequence>(source);
  std::vector<double> values;
  values.reserve(numbers.size());
  for (py::handle number : numbers) {
    const double value = PyFloat_AsDouble(number.ptr());
    // -1.0 is also a legitimate element; only a pending Python error marks failure.
    if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    values.push_back(value);
  }
  append_row(values, into);
  return values.size();
}

}  // namespace

void check_vector_count(const FloatRows& rows, std::size_t events) {
  if (rows.rows != events) {
    throw py::value_error("TemporalCore.add_events: " + std::to_string(rows.rows) +
                          " vectors for " + std::to_string(events) +
                          " events; nothing was added");
  }
}

FloatRows read_vector(py::handle source, std::string_view operation) {
  // Tested first because arrays can also pass as sequences, which would convert them element by
  // element.
  if (PyObject_CheckBuffer(source.ptr())) {
    return from_buffer(py::reinterpret_borrow<py::buffer>(source), 1, operation);
  }
  FloatRows rows;
  rows.rows = 1;
  rows.dimension = static_cast<std::uint32_t>(append_numbers(source, rows.copy, operation));
  rows.values = rows.copy;
  return rows;
}

FloatRows read_vector_rows(py::handle source, std::string_view operation) {
  if (PyObject_CheckBuffer(source.ptr())) {
    return from_buffer(py::reinterpret_borrow<py::buffer>(source), 2, operation);
  }
  if (!py::isinstance<py::sequence>(source)) {
    throw py::type_error(prefix(operation) + "vectors are a two-dimensional buffer of floats "
                         "(one row per event) or a sequence of vectors, not " +
                         std::string(Py_TYPE(source.ptr())->tp_name));
  }
  FloatRows rows;
  for (py::handle row : py::reinterpret_borrow<py::sequence>(source)) {
    const FloatRows one = read_vector(row, operation);
    // Row 0 sets the dimension: [[1, 2], [3, 4, 5]] fails at row 1 with 3 against 2.
    if (rows.rows > 0 && one.dimension != rows.dimension) {
      throw py::value_error(prefix(operation) + "vector row " + std::to_string(rows.rows) +
                            " has " + std::to_string(one.dimension) + " dimensions, row 0 has " +
                            std::to_string(rows.dimension) + "; nothing was added");
    }
    rows.dimension = one.dimension;
    // Reads one.values, not one.copy, which is empty when the row is a viewed buffer.
    rows.copy.insert(rows.copy.end(), one.values.begin(), one.values.end());
    ++rows.rows;
  }
  rows.values = rows.copy;
  return rows;
}

}  // namespace taverin::python
