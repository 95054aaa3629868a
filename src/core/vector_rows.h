#pragma once
// The vectors callers bring with their versions, one optional float32 vector per record, kept
// for cosine ranking. Invariant: every row has dimension() floats, is finite and has unit length
// (as far as float rounding allows); rows lie back to back in ascending record order, in chunks
// of rows_per_chunk() rows (a power of two) that never move once allocated (so adding a row
// never copies the others); row_of(record) and record_of_row(row) are inverse. A store that
// never received a vector holds nothing here: its record map stays empty.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/row_chunk.h"
#include "core/row_sketch.h"
#include "core/stored_event.h"
#include "core/writer_first_mutex.h"

namespace taverin {

// Vectors of a batch: rows of dimension floats back to back (row i for event i), or none.
struct VectorBatch {
  std::span<const float> values;
  std::uint32_t dimension = 0;

  bool empty() const { return values.empty(); }
  std::size_t rows() const { return dimension == 0 ? 0 : values.size() / dimension; }
  std::span<const float> row(std::size_t index) const {
    return values.subspan(index * dimension, dimension);
  }
};

// The Euclidean length, summed in double: no finite float vector overflows it, and NaN or
// infinity anywhere makes it NaN or infinite.
double vector_length(std::span<const float> vector);
// Writes vector divided by length (its vector_length) to into.
void write_unit(std::span<const float> vector, double length, float* into);

class VectorRows {
 public:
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

namespace taverin {

// A structure a higher layer derives from a store's vector rows (an approximate index). It
// checks the rows' epoch and size itself before each use, so the store only keeps it.
class DerivedVectorIndex {
 public:
  virtual ~DerivedVectorIndex() = default;
};

// How a store's vectors are ranked, kept with the store (copied and moved with it).
struct VectorSearchSettings {
  // Rows with vectors from which a ranking without filter, or with a broad one, walks the
  // approximate index, once one is built (build_vector_index), instead of scoring every row. An
  // exact ranking of 250,000 rows of 384 floats reads their 96 MB sketch at the speed of memory
  // (about 5 ms on 15 cores); past that a walk, about a millisecond on clustered vectors, is
  // worth its index.
  std::size_t approximate_from = 250000;
  // The weight of the vector ranking when it is fused with a text ranking (the text ranking's
  // is 1).
  double vector_weight = 1.0;
};

// Owns a store's derived vector index, its rows' sketch and its ranking settings: moving a store
// carries them all, copying carries the settings and starts without the others (the copy derives
// its own when first asked). Readers holding the store's shared lock read the index under the
// index's shared lock; a build extends it a step at a time under its exclusive lock, one build at
// a time; the sketch is read under a shared lock and caught up under an exclusive one.
class DerivedVectorIndexSlot {
 public:
  DerivedVectorIndexSlot() = default;
  DerivedVectorIndexSlot(const DerivedVectorIndexSlot& other) : settings_(other.settings()) {}
  DerivedVectorIndexSlot(DerivedVectorIndexSlot&& other) noexcept
      : settings_(other.settings_),
        index_(std::move(other.index_)),
        sketch_(std::move(other.sketch_)) {}
  DerivedVectorIndexSlot& operator=(const DerivedVectorIndexSlot&) = delete;
  // Used with both stores' exclusive locks held.
  DerivedVectorIndexSlot& operator=(DerivedVectorIndexSlot&& other) noexcept {
    settings_ = other.settings_;
    index_ = std::move(other.index_);
    sketch_ = std::move(other.sketch_);
    return *this;
  }

  VectorSearchSettings settings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
  }
  void set_settings(const VectorSearchSettings& settings) const {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_ = settings;
  }
  // Runs read(sketch), sketch being a RowSketch of every row of rows (caught up first, under
  // the sketch's exclusive lock, when rows were added or renumbered since), under the sketch's
  // shared lock, so scans read it at once. rows must have no more than kMostSketchedDimensions.
  template <typename Read>
  decltype(auto) read_sketch(const VectorRows& rows, Read&& read) const {
    for (;;) {
      {
        std::shared_lock<WriterFirstMutex> lock(sketch_mutex_);
        if (sketch_.holds(rows)) return read(std::as_const(sketch_));
      }
      std::lock_guard<WriterFirstMutex> lock(sketch_mutex_);
      sketch_.catch_up(rows);
    }
  }
  // Runs read(index), index being the held DerivedVectorIndex or null, under the index's shared
  // lock; when a build holds the index's exclusive lock and may_wait is false, runs read(null)
  // at once, so a search answers without the index rather than wait for a build's step.
  template <typename Read>
  decltype(auto) read_index(bool may_wait, Read&& read) const {
    std::shared_lock<WriterFirstMutex> lock(index_mutex_, std::defer_lock);
    if (may_wait) {
      lock.lock();
    } else if (!lock.try_lock()) {
      return read(static_cast<const DerivedVectorIndex*>(nullptr));
    }
    return read(static_cast<const DerivedVectorIndex*>(index_.get()));
  }
  // Runs change(index), index being the held std::unique_ptr<DerivedVectorIndex>, which change
  // may replace, under the index's exclusive lock.
  template <typename Change>
  decltype(auto) change_index(Change&& change) const {
    std::lock_guard<WriterFirstMutex> lock(index_mutex_);
    return change(index_);
  }
  // Takes staged's index, when it holds one, with the rows it was derived from: used, with both
  // stores' exclusive locks held, when a store takes a staged copy's rows.
  void take_index_of(DerivedVectorIndexSlot& staged) const {
    if (!staged.index_) return;
    std::lock_guard<WriterFirstMutex> lock(index_mutex_);
    index_ = std::move(staged.index_);
  }
  // Held by a build for its whole run, so builds follow each other.
  WriterFirstMutex& build_mutex() const { return build_mutex_; }

 private:
  mutable std::mutex mutex_;
  mutable VectorSearchSettings settings_;
  mutable WriterFirstMutex index_mutex_;
  mutable std::unique_ptr<DerivedVectorIndex> index_;
  mutable WriterFirstMutex build_mutex_;
  mutable WriterFirstMutex sketch_mutex_;
  mutable RowSketch sketch_;
};

}  // namespace taverin
