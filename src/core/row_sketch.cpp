/*
 * Turns each row of floats into small integer codes under one scale, and a query into wider codes
 * of its own, so that an integer product estimates their dot product and an interval can be put
 * round it. RowSketch::append stores a row's codes with its bounds, once fix_dimension has set the
 * stride. QuerySketch encodes the query for the same stride, code_product multiplies the two, and
 * interval widens the scaled product by what both encodings left out.
 */
#include "core/row_sketch.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/growth.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TAVERIN_SKETCH_AVX2 1
#endif

namespace taverin {
namespace {

constexpr std::size_t kCodeGroup = 16;
// Room each bound computed in double leaves for its own rounding, relative and absolute.
constexpr double kRelativeRoom = 1e-6;
constexpr double kAbsoluteRoom = 1e-12;
constexpr double kFloatUnitRoundoff = 0x1p-24;

// The least float at or above value.
float float_at_least(double value) {
  // The cast rounds to nearest and may land below value; one step up then makes the result an
  // upper bound.
  const auto rounded = static_cast<float>(value);
  return rounded >= value ? rounded : std::nextafter(rounded, std::numeric_limits<float>::max());
}

double length_of_ints(const auto& codes) {
  double sum = 0;
  for (auto code : codes) sum += static_cast<double>(code) * code;
  return std::sqrt(sum);
}

double largest_magnitude(std::span<const float> values) {
  double largest = 0;
  for (float value : values) largest = std::max(largest, std::fabs(static_cast<double>(value)));
  return largest;
}

// Codes of values at scale (values / scale, rounded, within most), and the length of what they
// leave out.
template <typename Code>
double encode(std::span<const float> values, double scale, int most, Code* codes) {
  double residual = 0;
  for (std::size_t index = 0; index < values.size(); ++index) {
    const double limit = most;
    // A scale that was itself rounded can push the largest value just past most, hence the clamp.
    // Whatever rounding or clamping cuts off goes into the residual: at scale 0.5 the value 1.2
    // gets code 2 and leaves 0.2.
    const double code = std::clamp(std::nearbyint(values[index] / scale), -limit, limit);
    codes[index] = static_cast<Code>(code);
    const double left = values[index] - scale * code;
    residual += left * left;
  }
  return std::sqrt(residual);
}

// The largest query code whose products with row codes, summed over stride, fit 32 bits.
int most_query_code(std::size_t stride) {
  // No product exceeds kMostCode times the query code, so dividing the 32-bit limit by kMostCode *
  // stride bounds the whole sum. The second limit keeps the code within 16 bits.
  const std::size_t fitting = std::numeric_limits<std::int32_t>::max() /
                              (RowSketch::kMostCode * std::max<std::size_t>(stride, 1));
  return static_cast<int>(std::min<std::size_t>(fitting, std::numeric_limits<std::int16_t>::max()));
}

std::int32_t plain_code_product(const std::int8_t* row, const std::int16_t* query,
                                std::size_t stride) {
  std::int32_t sum = 0;
  for (std::size_t index = 0; index < stride; ++index) sum += row[index] * query[index];
  return sum;
}

#ifdef TAVERIN_SKETCH_AVX2
__attribute__((target("avx2"))) std::int32_t avx2_code_product(const std::int8_t* row,
                                                               const std::int16_t* query,
                                                               std::size_t stride) {
  __m256i sum = _mm256_setzero_si256();
  // There is no tail loop, so stride must be a multiple of kCodeGroup and both arrays padded to
  // it.
  for (std::size_t index = 0; index < stride; index += kCodeGroup) {
    const __m256i codes = _mm256_cvtepi8_epi16(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + index)));
    const __m256i query_codes =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(query + index));
    sum = _mm256_add_epi32(sum, _mm256_madd_epi16(codes, query_codes));
  }
  // Folds the eight 32-bit sums into four, then two, then one.
  const __m128i half =
      _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
  const __m128i quarter = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0b01001110));
  return _mm_cvtsi128_si32(_mm_add_epi32(quarter, _mm_shuffle_epi32(quarter, 0b10110001)));
}
#endif

}  // namespace

void RowSketch::fix_dimension(std::size_t dimension) {
  if (dimension == 0 || dimension > kMostSketchedDimensions) return;
  // Rounds up to a whole group: 100 dimensions give (100 + 15) / 16 * 16 = 112.
  code_stride_ = (dimension + kCodeGroup - 1) / kCodeGroup * kCodeGroup;
  codes_.fix_row_bytes(code_stride_);
}

void RowSketch::append(std::span<const float> row) {
  if (!kept()) return;
  const double largest = largest_magnitude(row);
  const double scale = largest > 0 ? static_cast<float>(largest / kMostCode) : 1.0;
  auto* codes = reinterpret_cast<std::int8_t*>(codes_.next_row());
  // Zero codes past the row's end add nothing to a product taken over the whole stride.
  std::memset(codes, 0, code_stride_);
  const double residual = encode(row, scale, kMostCode, codes);
  const double code_length =
      scale * length_of_ints(std::span<const std::int8_t>(codes, row.size()));
  double length = 0;
  for (float value : row) length += static_cast<double>(value) * value;
  reserve_more(bounds_, 1);
  bounds_.push_back({static_cast<float>(scale),
                     float_at_least(code_length * (1 + kRelativeRoom)),
                     float_at_least(residual * (1 + kRelativeRoom)),
                     float_at_least(std::sqrt(length) * (1 + kRelativeRoom))});
}

QuerySketch::QuerySketch(std::span<const float> query, std::size_t code_stride)
    : codes_(code_stride, 0) {
  const int most = most_query_code(code_stride);
  const double largest = largest_magnitude(query);
  scale_ = largest > 0 ? largest / most : 1.0;
  residual_length_ = encode(query, scale_, most, codes_.data()) * (1 + kRelativeRoom);
  double length = 0;
  for (float value : query) length += static_cast<double>(value) * value;
  length_ = std::sqrt(length) * (1 + kRelativeRoom);
  const double terms = static_cast<double>(query.size()) + 1;
  const double gamma = terms * kFloatUnitRoundoff / (1 - terms * kFloatUnitRoundoff);
  rounding_ = gamma * length_ * (1 + kRelativeRoom);
}

QuerySketch::Interval QuerySketch::interval(const SketchBounds& row,
                                            std::int32_t code_product) const {
  const double estimate = static_cast<double>(row.scale) * scale_ * code_product;
  // With each vector split into a coded part and a residual, the estimate misses the row's codes
  // times the query's residual, and the row's residual times the whole query. The product of the
  // lengths bounds each (Cauchy-Schwarz); the remaining terms leave room for rounding.
  const double slack = row.code_length * residual_length_ + row.residual_length * length_ +
                       row.length * rounding_ + std::fabs(estimate) * kAbsoluteRoom +
                       kAbsoluteRoom;
  return {estimate - slack, estimate + slack};
}

std::int32_t code_product(const std::int8_t* row, const std::int16_t* query, std::size_t stride) {
#ifdef TAVERIN_SKETCH_AVX2
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  if (has_avx2) return avx2_code_product(row, query, stride);
#endif
  return plain_code_product(row, query, stride);
}

}  // namespace taverin
