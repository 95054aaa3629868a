#pragma once
// Float32 vectors of unit length, at most one per record of the rows' owner (numbered from 0),
// kept for cosine ranking. Invariant: every row has dimension() floats, is finite and has unit
// length (as far as float rounding allows); rows lie back to back in ascending record order, in
// chunks of rows_per_chunk() rows (a power of two) that never move once allocated (so adding a row
// never copies the others); row_of(record) and record_of_row(row) are inverse. Until the first
// vector comes nothing is held: the record map stays empty.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vectors/row_chunk.h"

namespace taverin {

// Vectors of a batch: rows of dimension floats back to back (row i for the batch's item i), or
// none.
struct VectorBatch {
  std::span<const float> values;
  std::uint32_t dimension = 0;

  bool empty() const { return values.empty(); }
  std::size_t rows() const { return dimension == 0 ? 0 : values.size() / dimension; }
  std::span<const float> row(std::size_t index) const {
    return values.subspan(index * dimension, dimension);
  }
};

class VectorRows {
 public:
  // The number the rows' owner gives the record a row belongs to.
  using record_index = std::uint32_t;

  // The number of floats every vector has; 0 until the first vector fixes it.
  std::uint32_t dimension() const { return dimension_; }
  std::size_t size() const { return row_records_.size(); }
  // Rows a chunk holds (see ChunkedRows); 1 before the dimension is fixed.
  std::size_t rows_per_chunk() const { return rows_.rows_per_chunk(); }
  // Rows [first, first + rows_per_chunk()) back to back, first a multiple of rows_per_chunk()
  // (fewer in the last chunk).
  const float* chunk_of(std::size_t first) const {
    return reinterpret_cast<const float*>(rows_.chunk_of(first));
  }
  std::span<const float> row(std::uint32_t row) const {
    return {reinterpret_cast<const float*>(rows_.row(row)), dimension_};
  }

  record_index record_of_row(std::uint32_t row) const { return row_records_[row]; }
  std::optional<std::uint32_t> row_of(record_index record) const;
  // Changes whenever rows are renumbered or dropped (never when rows are only appended), so a
  // structure derived from the rows knows when appending to it no longer suffices.
  std::uint64_t epoch() const { return epoch_; }

  // Refuses, with std::invalid_argument naming operation and ending with outcome, vectors this
  // store cannot take or rank: a dimension other than the store's, NaN or infinity, a zero
  // vector, a row count other than expected_rows. Changes nothing.
  void check(const VectorBatch& batch, std::size_t expected_rows, std::string_view operation,
             std::string_view outcome = "; nothing was added") const;
  // Files the vector of a record just appended (after every record before it), normalising it;
  // an empty vector files nothing.
  void append(record_index record, std::span<const float> vector);
  // As append, for a vector already of unit length: kept bit for bit.
  void append_normalised(record_index record, std::span<const float> row);
  // Keeps only the rows of kept records, renumbered: new_index[old record] is the record's new
  // index, or kDropped for a record that is gone.
  static constexpr record_index kDropped = UINT32_MAX;
  void renumber(std::span<const record_index> new_index);

 private:
  static constexpr std::uint32_t kNoRow = UINT32_MAX;
  void fix_dimension(std::size_t dimension);
  // Room for one more row at the end.
  float* next_row() { return reinterpret_cast<float*>(rows_.next_row()); }
  // Files the row just written at the end as the record's.
  void file_row(record_index record);

  std::uint32_t dimension_ = 0;
  ChunkedRows rows_;
  std::vector<record_index> row_records_;
  std::vector<std::uint32_t> record_rows_;  // By record, up to the last record with a vector.
  std::uint64_t epoch_ = 0;
};

}  // namespace taverin
