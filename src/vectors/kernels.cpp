/*
 * Measures float vectors, scales them to unit length and multiplies them pairwise, in floats for
 * rows and in integers for sketch codes. Nothing is kept between calls. The integer product picks
 * its loop at each call, and both loops give the same number because integer sums do not depend on
 * order.
 */
#include "vectors/kernels.h"

#include <cmath>

#include "vectors/vector_clones.h"

namespace taverin {
namespace {

// The sum must fit 32 bits; QuerySketch limits its codes by the stride to keep it so.
std::int32_t plain_code_product(const std::int8_t* row, const std::int16_t* query,
                                std::size_t stride) {
  std::int32_t sum = 0;
  for (std::size_t index = 0; index < stride; ++index) sum += row[index] * query[index];
  return sum;
}

#ifdef TAVERIN_HAND_AVX2
// Loads a whole group each round, so a stride that is no multiple of kCodeGroup would read past
// the end.
__attribute__((target("avx2"))) std::int32_t avx2_code_product(const std::int8_t* row,
                                                               const std::int16_t* query,
                                                               std::size_t stride) {
  __m256i sum = _mm256_setzero_si256();
  for (std::size_t index = 0; index < stride; index += kCodeGroup) {
    const __m256i codes =
        _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + index)));
    const __m256i query_codes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(query + index));
    sum = _mm256_add_epi32(sum, _mm256_madd_epi16(codes, query_codes));
  }
  // Folds eight sums into four, then two, then one: the first shuffle swaps the 64-bit halves, the
  // second the neighbours within each.
  const __m128i half = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
  const __m128i quarter = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0b01001110));
  return _mm_cvtsi128_si32(_mm_add_epi32(quarter, _mm_shuffle_epi32(quarter, 0b10110001)));
}
#endif

}  // namespace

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
  for (; index < vector.size(); ++index) sum += static_cast<double>(vector[index]) * vector[index];
  return std::sqrt(sum);
}

// length must not be zero, whose inverse is infinite and would turn zeros into NaN.
void write_unit(std::span<const float> vector, double length, float* into) {
  const double inverse = 1.0 / length;
  for (float value : vector) *into++ = static_cast<float>(value * inverse);
}

TAVERIN_VECTOR_CLONES
float dot(const float* a, const float* b, std::size_t size) {
  constexpr std::size_t kLanes = 16;
  float sums[kLanes] = {};
  std::size_t index = 0;
  for (; index + kLanes <= size; index += kLanes) {
    for (std::size_t lane = 0; lane < kLanes; ++lane)
      sums[lane] += a[index + lane] * b[index + lane];
  }
  float total = 0.0f;
  for (float sum : sums) total += sum;
  // Takes what is left past the last full sixteen: of 40 floats, 32 go through the lanes and 8
  // through here.
  for (; index < size; ++index) total += a[index] * b[index];
  return total;
}

std::int32_t code_product(const std::int8_t* row, const std::int16_t* query, std::size_t stride) {
#ifdef TAVERIN_HAND_AVX2
  if (has_avx2()) return avx2_code_product(row, query, stride);
#endif
  return plain_code_product(row, query, stride);
}

}  // namespace taverin
