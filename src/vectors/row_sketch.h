#pragma once
// A compact stand-in for a store's unit rows that bounds each row's dot product with a query, so
// a scan reads a quarter of the bytes and scores exactly only the rows that may rank. A row u is
// kept as int8 codes c and a scale s, u = s·c + e; a query q as int16 codes k and a scale t,
// q = t·k + f. Then
//   u·q = s·t·(c·k) + s·(c·f) + e·q,   |s·(c·f)| <= s·|c|·|f|,   |e·q| <= |e|·|q|,
// and a float dot product of the row and the query, summed in any order, differs from u·q by at
// most gamma(dimension + 1)·|u|·|q|. Lengths that bound are rounded up.
// Derived from VectorRows when first needed and caught up with them; its keeper guards it (a
// scan reads it while no catch_up runs). Invariant: holds the first size() rows of the rows of
// epoch(), row r's codes code_stride() bytes at codes(r) (the dimension rounded up to a multiple
// of kCodeGroup, zeros past it), bounds(r) its scale and lengths. Rows are scored against the
// codes with code_product (kernels.h).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vectors/row_chunk.h"

namespace taverin {

class VectorRows;

// Dimensions up to which rows are sketched: past them a query's codes summed in 32 bits would
// keep too few bits, and scans read the floats.
inline constexpr std::size_t kMostSketchedDimensions = std::size_t{1} << 17;

struct SketchBounds {
  float scale = 0;            // s
  float code_length = 0;      // s·|c|
  float residual_length = 0;  // |u - s·c|
  float length = 0;           // |u|
};

class RowSketch {
 public:
  static constexpr int kMostCode = 127;
  std::size_t code_stride() const { return code_stride_; }
  std::size_t size() const { return bounds_.size(); }
  const std::int8_t* codes(std::size_t row) const {
    return reinterpret_cast<const std::int8_t*>(codes_.row(row));
  }
  const SketchBounds& bounds(std::size_t row) const { return bounds_[row]; }

  // Whether this is a sketch of every row of rows.
  bool holds(const VectorRows& rows) const;
  // Sketches the rows added since the last call, on the worker pool's threads, or every row
  // afresh when rows were renumbered. rows has at most kMostSketchedDimensions.
  void catch_up(const VectorRows& rows);

 private:
  bool continues(const VectorRows& rows) const;
  // Sketches the row (finite floats) into codes.
  SketchBounds sketch_row(std::span<const float> row, std::int8_t* codes) const;

  std::size_t code_stride_ = 0;
  std::uint64_t epoch_ = 0;
  ChunkedRows codes_;
  std::vector<SketchBounds> bounds_;
};

// A query's codes against a sketch, and the interval its bounds give each sketched row.
class QuerySketch {
 public:
  // The sketch of query (finite, at most kMostSketchedDimensions floats) against rows of
  // code_stride.
  QuerySketch(std::span<const float> query, std::size_t code_stride);
  // code_stride() codes, zeros past the query's dimension.
  const std::int16_t* codes() const { return codes_.data(); }

  // An interval holding every float dot product of the query with a row of these bounds whose
  // codes' product with the query's is code_product.
  struct Interval {
    double lowest;
    double highest;
  };
  Interval interval(const SketchBounds& row, std::int32_t code_product) const;

 private:
  std::vector<std::int16_t> codes_;
  double scale_ = 0;            // t
  double residual_length_ = 0;  // |f|
  double length_ = 0;           // |q|
  double rounding_ = 0;         // gamma(dimension + 1)·|q|
};

}  // namespace taverin
