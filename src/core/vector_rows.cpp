/*
 * Stores one unit-length float row per record that has a vector, in memory mapped straight from
 * the kernel in huge-page-aligned chunks. A batch is meant to pass check first, because append
 * divides by the vector's length without testing it. Appending takes the next free row of the last
 * chunk, writes the scaled floats there, then files the record in two maps, record to row and row
 * to record. Both maps rely on each row written being filed before the next. Renumbering builds a
 * second store from the surviving rows and moves it over the old one.
 */
#include "core/vector_rows.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/growth.h"

namespace taverin {
namespace {

std::string row_name(std::size_t index, std::size_t rows) {
  return rows == 1 ? "the vector" : "vector row " + std::to_string(index);
}

// Works for any non-zero step, not only powers of two: 5 with step 4 gives 8 / 4 * 4 = 8, and 8
// stays 8.
std::uintptr_t round_up(std::uintptr_t value, std::uintptr_t step) {
  return (value + step - 1) / step * step;
}

std::size_t mapped_bytes(std::size_t floats) {
  return round_up(floats * sizeof(float), RowChunk::kHugePageBytes);
}

// A fresh mapping of bytes (a multiple of a huge page) starting on a huge page boundary: mapped
// with a huge page to spare, the slack on either side handed back.
float* map_aligned(std::size_t bytes) {
  const std::size_t mapped = bytes + RowChunk::kHugePageBytes;
  void* start = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (start == MAP_FAILED) throw std::bad_alloc();
  const auto address = reinterpret_cast<std::uintptr_t>(start);
  const std::uintptr_t aligned = round_up(address, RowChunk::kHugePageBytes);
  // With H the huge page size, a mapping that starts at 5H + 4096 is aligned to 6H: H - 4096 bytes
  // go back in front and 4096 behind. One already aligned gives back nothing in front and the
  // whole spare page behind.
  if (aligned > address) munmap(start, aligned - address);
  const std::uintptr_t end = aligned + bytes;
  if (address + mapped > end) munmap(reinterpret_cast<void*>(end), address + mapped - end);
  return reinterpret_cast<float*>(aligned);
}

}  // namespace

RowChunk::RowChunk(std::size_t capacity, std::size_t huge_from)
    : data_(map_aligned(mapped_bytes(capacity))), capacity_(capacity), huge_from_(huge_from) {
#ifdef MADV_HUGEPAGE
  // Advice only: where huge pages cannot be had the rows stay on 4 KiB pages.
  const std::size_t bytes = mapped_bytes(capacity);
  // Rounded up so that the advised range starts on a huge page boundary; a huge_from at or past
  // the end of the mapping leaves the whole chunk unadvised.
  const std::size_t from = round_up(huge_from, kHugePageBytes);
  if (from < bytes) madvise(reinterpret_cast<char*>(data_) + from, bytes - from, MADV_HUGEPAGE);
#endif
}

// Copies only the floats in use but maps the full capacity, so the copy can be extended as far as
// the original.
RowChunk::RowChunk(const RowChunk& other) : RowChunk(other.capacity_, other.huge_from_) {
  std::memcpy(data_, other.data_, other.size_ * sizeof(float));
  size_ = other.size_;
}

RowChunk::RowChunk(RowChunk&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      huge_from_(other.huge_from_) {}

// The parameter is already a copy or a moved-from source's mapping, so swapping cannot fail, and
// the old mapping is released when the parameter is destroyed.
RowChunk& RowChunk::operator=(RowChunk other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
  std::swap(huge_from_, other.huge_from_);
  return *this;
}

RowChunk::~RowChunk() {
  // The length is worked out again from capacity_, which must therefore stay what it was when the
  // chunk was mapped. A moved-from chunk has null data_ and releases nothing.
  if (data_) munmap(data_, mapped_bytes(capacity_));
}

// Does not test the capacity: the caller must know that count more floats fit.
float* RowChunk::extend(std::size_t count) {
  float* first = data_ + size_;
  size_ += count;
  return first;
}

double vector_length(std::span<const float> vector) {
  // Eight running sums, so the additions need not wait for each other.
  constexpr std::size_t kLanes = 8;
  double sums[kLanes] = {};
  std::size_t index = 0;
  for (; index + kLanes <= vector.size(); index += kLanes) {
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      const double value = vector[index + lane];
      sums[lane] += value * value;
    }
  }
  double sum = 0.0;
  for (double lane_sum : sums) sum += lane_sum;
  // The tail that fills no whole group of eight: of 19 floats, the lanes take 16 and this loop 3.
  for (; index < vector.size(); ++index) sum += static_cast<double>(vector[index]) * vector[index];
  return std::sqrt(sum);
}

void write_unit(std::span<const float> vector, double length, float* into) {
  // A zero length would turn the row into NaN, so zero vectors have to be refused beforehand. For
  // 3, 4 with length 5 the row is 0.6, 0.8.
  const double inverse = 1.0 / length;
  for (float value : vector) *into++ = static_cast<float>(value * inverse);
}

std::optional<std::uint32_t> VectorRows::row_of(record_index record) const {
  // The map ends at the last record that has a vector, so a later record lies past its end, while
  // an earlier one without a vector holds kNoRow.
  if (record >= record_rows_.size() || record_rows_[record] == kNoRow) return std::nullopt;
  return record_rows_[record];
}

void VectorRows::check(const VectorBatch& batch, std::size_t expected_rows,
                       std::string_view operation, std::string_view outcome) const {
  const std::string prefix = "TemporalCore." + std::string(operation) + ": ";
  const std::string unchanged(outcome);
  // The zero test comes first because it guards the modulo. A batch without vectors has dimension
  // 0 and is refused as well.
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
    // NaN or infinity anywhere makes the sum of squares NaN or infinite; finite floats cannot.
    const double length = vector_length(batch.row(index));
    if (!std::isfinite(length)) {
      throw std::invalid_argument(prefix + row_name(index, expected_rows) +
                                  " holds NaN or infinity" + unchanged);
    }
    // Only a vector of all zeros gets here: even the smallest float's square is still above zero
    // in double.
    if (length == 0.0) {
      throw std::invalid_argument(prefix + row_name(index, expected_rows) +
                                  " is zero, which cosine cannot rank" + unchanged);
    }
  }
}

void VectorRows::file_row(record_index record) {
  if (record_rows_.size() <= record) {
    // Records skipped since the last vector get kNoRow: with 3 entries, filing record 5 grows the
    // map by 3, and entries 3 and 4 stay without a row.
    reserve_more(record_rows_, record + 1 - record_rows_.size());
    record_rows_.resize(record + 1, kNoRow);
  }
  record_rows_[record] = static_cast<std::uint32_t>(row_records_.size());
  reserve_more(row_records_, 1);
  row_records_.push_back(record);
}

void VectorRows::fix_dimension(std::size_t dimension) {
  dimension_ = static_cast<std::uint32_t>(dimension);
  // Dimension 0 arrives when a store without vectors is renumbered; counting it as one float
  // avoids dividing by zero, and dimension_ stays 0 for the first vector to fix.
  const std::size_t row_bytes = std::max<std::size_t>(dimension, 1) * sizeof(float);
  const std::size_t rows_fitting = std::max<std::size_t>(kChunkBytes / row_bytes, 1);
  // Rounded down to a power of two so a shift can express it: room for 682 rows gives 512, a shift
  // of 9. A row larger than a chunk's bytes gets a chunk to itself.
  chunk_shift_ = static_cast<unsigned>(std::countr_zero(std::bit_floor(rows_fitting)));
}

float* VectorRows::next_row() {
  const std::size_t full = rows_per_chunk() * dimension_;
  // Equality is enough, since chunks fill by whole rows and full is a multiple of the dimension.
  if (chunks_.empty() || chunks_.back().size() == full) {
    // The first huge page of a store stays on small pages, so a store of few rows holds little.
    const std::size_t huge_from = chunks_.empty() ? RowChunk::kHugePageBytes : 0;
    reserve_more(chunks_, 1);
    chunks_.emplace_back(full, huge_from);
  }
  return chunks_.back().extend(dimension_);
}

void VectorRows::append(record_index record, std::span<const float> vector) {
  if (vector.empty()) return;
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
  // Advanced before the copy and handed to kept, whose own count starts at 0 and would otherwise
  // replace this one in the move.
  ++epoch_;
  VectorRows kept;
  kept.fix_dimension(dimension_);
  kept.epoch_ = epoch_;
  for (std::uint32_t old_row = 0; old_row < row_records_.size(); ++old_row) {
    // With new_index {0, kDropped, 1} and rows for records 1 and 2, row 0 goes and row 1 becomes
    // row 0, filed under record 1. Kept records must keep their relative order, or rows would no
    // longer ascend by record.
    const record_index record = new_index[row_records_[old_row]];
    if (record != kDropped) kept.append_normalised(record, row(old_row));
  }
  *this = std::move(kept);
}

}  // namespace taverin
