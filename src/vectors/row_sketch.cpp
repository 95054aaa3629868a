#include "vectors/row_sketch.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/worker_pool.h"
#include "vectors/kernels.h"
#include "vectors/vector_clones.h"
#include "vectors/vector_rows.h"

namespace taverin {
namespace {

// Room each bound computed in double leaves for its own rounding, relative and absolute.
constexpr double kRelativeRoom = 1e-6;
constexpr double kAbsoluteRoom = 1e-12;
constexpr double kFloatUnitRoundoff = 0x1p-24;
// Bytes of rows worth sketching on a thread of their own.
constexpr std::size_t kBytesWorthAThread = std::size_t{4} << 20;

// The least float at or above value.
float float_at_least(double value) {
  const auto rounded = static_cast<float>(value);
  return rounded >= value ? rounded : std::nextafter(rounded, std::numeric_limits<float>::max());
}

// The relative error bound of a float sum of terms products.
double gamma(std::size_t terms) {
  const double bound = static_cast<double>(terms) * kFloatUnitRoundoff;
  return bound / (1 - bound);
}

// In lanes, so that no comparison waits for the one before it.
TAVERIN_VECTOR_CLONES
float largest_magnitude(std::span<const float> values) {
  constexpr std::size_t kLanes = 16;
  float lanes[kLanes] = {};
  std::size_t index = 0;
  for (; index + kLanes <= values.size(); index += kLanes) {
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      lanes[lane] = std::max(lanes[lane], std::fabs(values[index + lane]));
    }
  }
  float largest = 0;
  for (float lane : lanes) largest = std::max(largest, lane);
  for (; index < values.size(); ++index) largest = std::max(largest, std::fabs(values[index]));
  return largest;
}

// The scale that codes values of largest magnitude largest within most.
float scale_for(float largest, int most) {
  return largest > 0 ? largest / most : 1.0f;
}

// Sums of squares encoding values gives: of the codes, of what they leave out (as computed in
// float), and of the values.
struct SquareSums {
  double code = 0;
  double residual = 0;
  double length = 0;
};

// One value's code at scale (value / scale to the nearest integer, halves to even, within
// limit): adding and taking away 1.5·2^23 leaves no bits below the units of a float under 2^22.
// A plain add, where std::nearbyint is a call and a test of the sign a branch.
float code_of(float value, float inverse_scale, float limit) {
  constexpr float kShifter = 0x1.8p23f;
  return std::clamp(value * inverse_scale, -limit, limit) + kShifter - kShifter;
}

// Writes the codes of values at scale, within most, summing in float in lanes, so that no
// addition waits for the one before it.
template <typename Code>
SquareSums encode_plainly(std::span<const float> values, float scale, int most, Code* codes) {
  constexpr std::size_t kLanes = 16;
  const float inverse = 1.0f / scale;
  const auto limit = static_cast<float>(most);
  float residual_sums[kLanes] = {}, length_sums[kLanes] = {};
  std::int64_t code_sums[kLanes] = {};
  for (std::size_t index = 0; index < values.size(); ++index) {
    const std::size_t lane = index % kLanes;
    const float value = values[index];
    const float code = code_of(value, inverse, limit);
    codes[index] = static_cast<Code>(code);
    const float left = value - scale * code;
    residual_sums[lane] += left * left;
    length_sums[lane] += value * value;
    const auto whole = static_cast<std::int64_t>(code);
    code_sums[lane] += whole * whole;
  }
  SquareSums sums;
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    sums.residual += residual_sums[lane];
    sums.length += length_sums[lane];
    sums.code += static_cast<double>(code_sums[lane]);
  }
  return sums;
}

#ifdef TAVERIN_HAND_AVX2
// As encode_plainly for a row's int8 codes, thirty-two values at a time: the same codes, the sums
// in another order.
__attribute__((target("avx2"))) SquareSums encode_row_avx2(std::span<const float> values,
                                                           float scale, std::int8_t* codes) {
  constexpr std::size_t kBlock = 32;
  const __m256 inverse = _mm256_set1_ps(1.0f / scale);
  const __m256 scales = _mm256_set1_ps(scale);
  const __m256 highest = _mm256_set1_ps(RowSketch::kMostCode);
  const __m256 lowest = _mm256_set1_ps(-RowSketch::kMostCode);
  const __m256 shifter = _mm256_set1_ps(0x1.8p23f);
  __m256 residual = _mm256_setzero_ps(), length = _mm256_setzero_ps();
  __m256i code_squares = _mm256_setzero_si256();
  std::size_t index = 0;
  for (; index + kBlock <= values.size(); index += kBlock) {
    __m256i whole[4];
    for (std::size_t part = 0; part < 4; ++part) {
      const __m256 value = _mm256_loadu_ps(values.data() + index + 8 * part);
      const __m256 clamped =
          _mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(value, inverse), lowest), highest);
      const __m256 code = _mm256_sub_ps(_mm256_add_ps(clamped, shifter), shifter);
      const __m256 left = _mm256_sub_ps(value, _mm256_mul_ps(scales, code));
      residual = _mm256_add_ps(residual, _mm256_mul_ps(left, left));
      length = _mm256_add_ps(length, _mm256_mul_ps(value, value));
      whole[part] = _mm256_cvttps_epi32(code);
      code_squares = _mm256_add_epi32(code_squares, _mm256_mullo_epi32(whole[part], whole[part]));
    }
    // Packing interleaves the four parts' 128-bit halves; the permutation puts them in order.
    const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(whole[0], whole[1]),
                                             _mm256_packs_epi32(whole[2], whole[3]));
    const __m256i ordered =
        _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(codes + index), ordered);
  }
  alignas(32) float residual_lanes[8], length_lanes[8];
  alignas(32) std::int32_t code_lanes[8];
  _mm256_store_ps(residual_lanes, residual);
  _mm256_store_ps(length_lanes, length);
  _mm256_store_si256(reinterpret_cast<__m256i*>(code_lanes), code_squares);
  SquareSums sums =
      encode_plainly(values.subspan(index), scale, RowSketch::kMostCode, codes + index);
  for (std::size_t lane = 0; lane < 8; ++lane) {
    sums.residual += residual_lanes[lane];
    sums.length += length_lanes[lane];
    sums.code += code_lanes[lane];
  }
  return sums;
}
#endif

// Writes the codes of a row at scale.
SquareSums encode_row(std::span<const float> row, float scale, std::int8_t* codes) {
#ifdef TAVERIN_HAND_AVX2
  if (has_avx2()) return encode_row_avx2(row, scale, codes);
#endif
  return encode_plainly(row, scale, RowSketch::kMostCode, codes);
}

// Lengths from the float sums of n squares: each is within gamma(n + 1) of the exact sum, and a
// float residual e' of a residual e satisfies |e| <= |e'| / (1 - u) + u·|scale·code|, so the
// residuals' length is at most |e'| / (1 - u) + u·code_length.
struct Lengths {
  double code;
  double residual;
  double length;
};
Lengths lengths_of(const SquareSums& sums, float scale, std::size_t values) {
  const double widening = 1 + 2 * gamma(values + 1);
  const double code_length = scale * std::sqrt(sums.code);
  return {code_length,
          std::sqrt(sums.residual * widening) / (1 - kFloatUnitRoundoff) +
              kFloatUnitRoundoff * code_length,
          std::sqrt(sums.length * widening)};
}

std::size_t code_stride_for(std::size_t dimension) {
  return (dimension + kCodeGroup - 1) / kCodeGroup * kCodeGroup;
}

// The largest query code whose products with row codes, summed over stride, fit 32 bits.
int most_query_code(std::size_t stride) {
  const std::size_t fitting = std::numeric_limits<std::int32_t>::max() /
                              (RowSketch::kMostCode * std::max<std::size_t>(stride, 1));
  return static_cast<int>(std::min<std::size_t>(fitting, std::numeric_limits<std::int16_t>::max()));
}

}  // namespace

bool RowSketch::continues(const VectorRows& rows) const {
  return epoch_ == rows.epoch() && code_stride_ == code_stride_for(rows.dimension()) &&
         size() <= rows.size();
}

bool RowSketch::holds(const VectorRows& rows) const {
  return continues(rows) && size() == rows.size();
}

void RowSketch::catch_up(const VectorRows& rows) {
  if (!continues(rows)) {
    *this = RowSketch();
    code_stride_ = code_stride_for(rows.dimension());
    epoch_ = rows.epoch();
    codes_.fix_row_bytes(code_stride_);
  }
  const std::size_t first = size();
  const std::size_t end = rows.size();
  if (first == end) return;
  // Room first (a fresh mapping is zeros, so the codes past the dimension are), then the rows
  // sketched on as many threads as pay.
  for (std::size_t row = first; row < end; ++row) codes_.next_row();
  bounds_.resize(end);
  const std::size_t parts =
      parts_for((end - first) * rows.dimension() * sizeof(float), kBytesWorthAThread);
  run_in_parts(parts, [&](std::size_t part) {
    const std::size_t part_end = first + (end - first) * (part + 1) / parts;
    for (std::size_t row = first + (end - first) * part / parts; row < part_end; ++row) {
      auto* codes = reinterpret_cast<std::int8_t*>(codes_.row(row));
      bounds_[row] = sketch_row(rows.row(static_cast<std::uint32_t>(row)), codes);
    }
  });
}

SketchBounds RowSketch::sketch_row(std::span<const float> row, std::int8_t* codes) const {
  const float scale = scale_for(largest_magnitude(row), kMostCode);
  const Lengths lengths = lengths_of(encode_row(row, scale, codes), scale, row.size());
  return {scale, float_at_least(lengths.code * (1 + kRelativeRoom)),
          float_at_least(lengths.residual * (1 + kRelativeRoom)),
          float_at_least(lengths.length * (1 + kRelativeRoom))};
}

QuerySketch::QuerySketch(std::span<const float> query, std::size_t code_stride)
    : codes_(code_stride, 0) {
  const int most = most_query_code(code_stride);
  const float scale = scale_for(largest_magnitude(query), most);
  const Lengths lengths =
      lengths_of(encode_plainly(query, scale, most, codes_.data()), scale, query.size());
  scale_ = scale;
  residual_length_ = lengths.residual * (1 + kRelativeRoom);
  length_ = lengths.length * (1 + kRelativeRoom);
  rounding_ = gamma(query.size() + 1) * length_ * (1 + kRelativeRoom);
}

QuerySketch::Interval QuerySketch::interval(const SketchBounds& row,
                                            std::int32_t code_product) const {
  const double estimate = static_cast<double>(row.scale) * scale_ * code_product;
  const double slack = row.code_length * residual_length_ + row.residual_length * length_ +
                       row.length * rounding_ + std::fabs(estimate) * kAbsoluteRoom + kAbsoluteRoom;
  return {estimate - slack, estimate + slack};
}

}  // namespace taverin
