#pragma once
// Reads the vectors callers bring: any object with the buffer protocol holding floats (a NumPy
// array, an array.array, a memoryview), or a sequence of numbers (of sequences, for rows),
// copied out as float32 rows back to back.

#include <pybind11/buffer_info.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vectors/vector_rows.h"

namespace taverin::python {

// Float32 rows back to back: a view of the caller's buffer when it already holds them so (the
// buffer stays held until this is destroyed, with the GIL), else a copy. Invariant:
// values.size() == rows * dimension.
struct FloatRows {
  std::span<const float> values;
  std::size_t rows = 0;
  std::uint32_t dimension = 0;
  std::vector<float> copy;                     // What values views, when not the buffer.
  std::optional<pybind11::buffer_info> held;  // The buffer values views, when it does.

  VectorBatch batch() const { return {values, dimension}; }
};

// A vector argument as given, named for the typed stubs; read with read_vector.
struct VectorArgument {
  pybind11::object object;
};
// Rows of vectors as given, named for the typed stubs; read with read_vector_rows.
struct VectorRowsArgument {
  pybind11::object object;
};

// Raises ValueError unless rows holds one vector per event.
void check_vector_count(const FloatRows& rows, std::size_t events);
// One vector: a one-dimensional buffer or a sequence of numbers. Throws TypeError or ValueError
// naming operation.
FloatRows read_vector(pybind11::handle source, std::string_view operation);
// Rows of vectors: a two-dimensional buffer (one row per event) or a sequence of vectors.
FloatRows read_vector_rows(pybind11::handle source, std::string_view operation);

}  // namespace taverin::python

namespace pybind11::detail {

// Each takes any object but None: what it holds is checked when it is read.
template <>
struct type_caster<taverin::python::VectorArgument> {
  PYBIND11_TYPE_CASTER(taverin::python::VectorArgument,
                       const_name("collections.abc.Buffer | collections.abc.Sequence[float]"));
  bool load(handle source, bool) {
    value.object = reinterpret_borrow<object>(source);
    return !source.is_none();
  }
};

template <>
struct type_caster<taverin::python::VectorRowsArgument> {
  PYBIND11_TYPE_CASTER(taverin::python::VectorRowsArgument,
                       const_name("collections.abc.Buffer | "
                                  "collections.abc.Sequence[collections.abc.Sequence[float]]"));
  bool load(handle source, bool) {
    value.object = reinterpret_borrow<object>(source);
    return !source.is_none();
  }
};

}  // namespace pybind11::detail
