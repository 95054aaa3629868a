/*
 * Keeps one unit-length vector per record, with a map from rows to records and one back. A batch
 * is meant to pass check before its vectors are appended, because the append methods test neither
 * dimension nor values. Both appends write the floats into the next row first and then call
 * file_row, which links that row to its record in both maps. Dropping or renumbering records
 * rebuilds the whole store through append_normalised, so surviving floats are copied and never
 * normalised twice.
 */
#include "vectors/vector_rows.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/growth.h"
#include "vectors/kernels.h"

namespace taverin {
namespace {

std::string row_name(std::size_t index, std::size_t rows) {
  return rows == 1 ? "the vector" : "vector row " + std::to_string(index);
}

}  // namespace

std::optional<std::uint32_t> VectorRows::row_of(record_index record) const {
  if (record >= record_rows_.size() || record_rows_[record] == kNoRow) return std::nullopt;
  return record_rows_[record];
}

void VectorRows::check(const VectorBatch& batch, std::size_t expected_rows,
                       std::string_view operation, std::string_view outcome) const {
  const std::string prefix = "TemporalCore." + std::string(operation) + ": ";
  const std::string unchanged(outcome);
  // The zero test comes first so that the remainder never divides by zero. Seven floats of
  // dimension 3 leave one over and are refused.
  if (batch.dimension == 0 || batch.values.size() % batch.dimension != 0) {
    throw std::invalid_argument(prefix +
                                "a vector needs at least one float, and every row the "
                                "same number" +
                                unchanged);
  }
  if (batch.rows() != expected_rows) {
    throw std::invalid_argument(prefix + std::to_string(batch.rows()) + " vectors for " +
                                std::to_string(expected_rows) + " events" + unchanged);
  }
  // A dimension_ of 0 means no vector has fixed it yet, so the first batch may bring its own.
  if (dimension_ != 0 && batch.dimension != dimension_) {
    throw std::invalid_argument(prefix + "vectors of " + std::to_string(batch.dimension) +
                                " dimensions, but this store's have " + std::to_string(dimension_) +
                                unchanged);
  }
  for (std::size_t index = 0; index < batch.rows(); ++index) {
    // NaN or infinity anywhere makes the sum of squares NaN or infinite; finite floats cannot.
    const double length = vector_length(batch.row(index));
    if (!std::isfinite(length)) {
      throw std::invalid_argument(prefix + row_name(index, expected_rows) +
                                  " holds NaN or infinity" + unchanged);
    }
    if (length == 0.0) {
      throw std::invalid_argument(prefix + row_name(index, expected_rows) +
                                  " is zero, which cosine cannot rank" + unchanged);
    }
  }
}

void VectorRows::file_row(record_index record) {
  // Records without a vector leave gaps, filled with kNoRow. With two entries held, filing record
  // 5 adds four: records 2 to 4 get kNoRow and 5 gets its row.
  if (record_rows_.size() <= record) {
    reserve_more(record_rows_, record + 1 - record_rows_.size());
    record_rows_.resize(record + 1, kNoRow);
  }
  // The new row's number is the count before the push below, so this line must come first.
  record_rows_[record] = static_cast<std::uint32_t>(row_records_.size());
  reserve_more(row_records_, 1);
  row_records_.push_back(record);
}

void VectorRows::fix_dimension(std::size_t dimension) {
  dimension_ = static_cast<std::uint32_t>(dimension);
  rows_.fix_row_bytes(dimension * sizeof(float));
}

void VectorRows::append(record_index record, std::span<const float> vector) {
  if (vector.empty()) return;
  // The row size must be fixed before next_row can hand out room.
  if (dimension_ == 0) fix_dimension(vector.size());
  write_unit(vector, vector_length(vector), next_row());
  file_row(record);
}

void VectorRows::append_normalised(record_index record, std::span<const float> row) {
  if (dimension_ == 0) fix_dimension(row.size());
  std::copy(row.begin(), row.end(), next_row());
  file_row(record);
}

void VectorRows::renumber(std::span<const record_index> new_index) {
  ++epoch_;
  VectorRows kept;
  kept.fix_dimension(dimension_);
  // The assignment below replaces epoch_ too. Without this copy it would fall back to 0, and a
  // derived structure could miss the renumbering.
  kept.epoch_ = epoch_;
  for (std::uint32_t old_row = 0; old_row < row_records_.size(); ++old_row) {
    // With new_index {0, kDropped, 1}, record 2's row is filed again as record 1's. Rows are
    // visited in ascending order, so they stay ascending only if new_index keeps the order of the
    // kept records.
    const record_index record = new_index[row_records_[old_row]];
    if (record != kDropped) kept.append_normalised(record, row(old_row));
  }
  *this = std::move(kept);
}

}  // namespace taverin
