#pragma once
// The loops every vector structure shares: a row's length, its unit copy, the dot product of two
// rows and the integer product of sketch codes. Pure functions. dot and code_product run AVX2
// where the processor has it (see vector_clones.h), with the same result as their plain loops.

#include <cstddef>
#include <cstdint>
#include <span>

namespace taverin {

// Codes of a sketched row come in groups of this many, padded with zeros past the dimension.
inline constexpr std::size_t kCodeGroup = 16;

// The Euclidean length, summed in double: no finite float vector overflows it, and NaN or
// infinity anywhere makes it NaN or infinite.
double vector_length(std::span<const float> vector);
// Writes vector divided by length (its vector_length) to into.
void write_unit(std::span<const float> vector, double length, float* into);
// The dot product of size floats each, in sixteen running sums, so the same rows and query give
// the same float wherever it is asked.
float dot(const float* a, const float* b, std::size_t size);
// The product of a row's codes with a query's, stride codes each (a multiple of kCodeGroup).
std::int32_t code_product(const std::int8_t* row, const std::int16_t* query, std::size_t stride);

}  // namespace taverin
