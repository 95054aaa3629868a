#pragma once
// Reads the vectors callers bring: any object with the buffer protocol holding floats (a NumPy
// array, an array.array, a memoryview), or a sequence of numbers (of sequences, for rows),
// copied out as float32 rows back to back.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/vector_rows.h"

namespace taverin::python {

// Float32 rows back to back. Invariant: values.size() == rows * dimension.
struct FloatRows {
  std::vector<float> values;
  std::size_t rows = 0;
  std::uint32_t dimension = 0;

  VectorBatch batch() const { return {values, dimension}; }
  VectorBatch slice(std::size_t first, std::size_t count) const {
    return {std::span<const float>(values).subspan(first * dimension, count * dimension),
            dimension};
  }
};

// One vector: a one-dimensional buffer or a sequence of numbers. Throws TypeError or ValueError
// naming operation.
FloatRows read_vector(pybind11::handle source, std::string_view operation);
// Rows of vectors: a two-dimensional buffer (one row per event) or a sequence of vectors.
FloatRows read_vector_rows(pybind11::handle source, std::string_view operation);

}  // namespace taverin::python
