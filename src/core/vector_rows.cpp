#include "core/vector_rows.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "core/growth.h"

namespace taverin {
namespace {

std::string row_name(std::size_t index, std::size_t rows) {
  return rows == 1 ? "the vector" : "vector row " + std::to_string(index);
}

// The Euclidean length, summed in double so that no finite float vector overflows it.
double length_of(std::span<const float> vector) {
  double sum = 0.0;
  for (float value : vector) sum += static_cast<double>(value) * value;
  return std::sqrt(sum);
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
  if (batch.dimension == 0 || batch.values.size() % batch.dimension != 0) {
    throw std::invalid_argument(prefix + "a vector needs at least one float, and every row the "
                                "same number" + unchanged);
  }
  if (batch.rows() != expected_rows) {
    throw std::invalid_argument(prefix + std::to_string(batch.rows()) + " vectors for " +
                                std::to_string(expected_rows) + " events" + unchanged);
  }
  if (dimension_ != 0 && batch.dimension != dimension_) {
    throw std::invalid_argument(prefix + "vectors of " + std::to_string(batch.dimension) +
                                " dimensions, but this store's have " +
                                std::to_string(dimension_) + unchanged);
  }
  for (std::size_t index = 0; index < batch.rows(); ++index) {
    const std::span<const float> vector = batch.row(index);
    for (float value : vector) {
      if (!std::isfinite(value)) {
        throw std::invalid_argument(prefix + row_name(index, expected_rows) +
                                    " holds NaN or infinity" + unchanged);
      }
    }
    if (length_of(vector) == 0.0) {
      throw std::invalid_argument(prefix + row_name(index, expected_rows) +
                                  " is zero, which cosine cannot rank" + unchanged);
    }
  }
}

void VectorRows::file_row(record_index record) {
  if (record_rows_.size() <= record) {
    reserve_more(record_rows_, record + 1 - record_rows_.size());
    record_rows_.resize(record + 1, kNoRow);
  }
  record_rows_[record] = static_cast<std::uint32_t>(row_records_.size());
  reserve_more(row_records_, 1);
  row_records_.push_back(record);
}

void VectorRows::append(record_index record, std::span<const float> vector) {
  if (vector.empty()) return;
  if (dimension_ == 0) dimension_ = static_cast<std::uint32_t>(vector.size());
  const double length = length_of(vector);
  reserve_more(pool_, vector.size());
  for (float value : vector) pool_.push_back(static_cast<float>(value / length));
  file_row(record);
}

void VectorRows::append_normalised(record_index record, std::span<const float> row) {
  if (dimension_ == 0) dimension_ = static_cast<std::uint32_t>(row.size());
  reserve_more(pool_, row.size());
  pool_.insert(pool_.end(), row.begin(), row.end());
  file_row(record);
}

void VectorRows::renumber(std::span<const record_index> new_index) {
  ++epoch_;
  std::vector<float> pool;
  std::vector<record_index> row_records;
  std::vector<std::uint32_t> record_rows;
  for (std::uint32_t old_row = 0; old_row < row_records_.size(); ++old_row) {
    const record_index record = new_index[row_records_[old_row]];
    if (record == kDropped) continue;
    const std::span<const float> values = row(old_row);
    pool.insert(pool.end(), values.begin(), values.end());
    record_rows.resize(record + 1, kNoRow);
    record_rows[record] = static_cast<std::uint32_t>(row_records.size());
    row_records.push_back(record);
  }
  pool_ = std::move(pool);
  row_records_ = std::move(row_records);
  record_rows_ = std::move(record_rows);
}

}  // namespace taverin
