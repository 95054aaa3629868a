/*
 * Extends a CRC32C over a run of bytes, choosing between two routes that give the same value. Both
 * undo the final inversion of the sum passed in, fold eight bytes a step, finish the tail byte by
 * byte and invert again. That is why sums can be chained, and why an empty run returns crc
 * unchanged. The tables are built at compile time and never change, so calls share no mutable
 * state.
 */
#include "persistence/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace taverin {
namespace {

constexpr std::uint32_t kReflectedPolynomial = 0x82F63B78;
constexpr int kSlices = 8;
constexpr int kBitsPerByte = 8;
constexpr std::uint32_t kByteMask = 0xFF;

using CrcTables = std::array<std::array<std::uint32_t, 256>, kSlices>;

// tables[0] is the classic byte table; tables[k][b] is the CRC of byte b followed by k zero
// bytes, so eight table lookups fold eight input bytes at once.
constexpr CrcTables make_tables() {
  CrcTables tables{};
  for (std::uint32_t byte = 0; byte < 256; ++byte) {
    std::uint32_t crc = byte;
    for (int bit = 0; bit < kBitsPerByte; ++bit) {
      // In reflected form the lowest bit leaves first, so the polynomial is folded in when that
      // bit is 1.
      crc = (crc & 1) ? (crc >> 1) ^ kReflectedPolynomial : crc >> 1;
    }
    tables[0][byte] = crc;
  }
  for (int slice = 1; slice < kSlices; ++slice) {
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
      const std::uint32_t previous = tables[slice - 1][byte];
      // Pushes the previous table's value through one more zero byte.
      tables[slice][byte] = (previous >> kBitsPerByte) ^ tables[0][previous & kByteMask];
    }
  }
  return tables;
}

constexpr CrcTables kTables = make_tables();

std::uint32_t load_little_endian_u32(const unsigned char* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

std::uint32_t extend_with_tables(std::uint32_t crc, const unsigned char* next, std::size_t size) {
  std::uint32_t state = ~crc;
  for (; size >= kSlices; size -= kSlices, next += kSlices) {
    // The running state belongs to the first four bytes only. The first byte of the eight has
    // seven after it, hence table 7; the last has none, hence table 0.
    const std::uint32_t low = load_little_endian_u32(next) ^ state;
    const std::uint32_t high = load_little_endian_u32(next + 4);
    state = kTables[7][low & kByteMask] ^ kTables[6][(low >> 8) & kByteMask] ^
            kTables[5][(low >> 16) & kByteMask] ^ kTables[4][low >> 24] ^
            kTables[3][high & kByteMask] ^ kTables[2][(high >> 8) & kByteMask] ^
            kTables[1][(high >> 16) & kByteMask] ^ kTables[0][high >> 24];
  }
  // Takes the bytes short of a full step: of 19, two steps take 16 and this loop takes 3.
  for (; size > 0; --size, ++next) {
    state = (state >> kBitsPerByte) ^ kTables[0][(state ^ *next) & kByteMask];
  }
  return ~state;
}

#if defined(__x86_64__)
// The processor's own CRC32C instruction, eight bytes a step.
__attribute__((target("sse4.2"))) std::uint32_t extend_with_instruction(std::uint32_t crc,
                                                                        const unsigned char* next,
                                                                        std::size_t size) {
  // The inversion is done in 32 bits and then widened, so the upper half of state starts at zero.
  std::uint64_t state = ~crc;
  for (; size >= sizeof(std::uint64_t);
       size -= sizeof(std::uint64_t), next += sizeof(std::uint64_t)) {
    std::uint64_t word;
    // The input may have any alignment, so the word is copied out instead of read through a cast
    // pointer.
    std::memcpy(&word, next, sizeof word);
    state = _mm_crc32_u64(state, word);
  }
  auto narrow = static_cast<std::uint32_t>(state);
  for (; size > 0; --size, ++next) narrow = _mm_crc32_u8(narrow, *next);
  return ~narrow;
}

bool has_crc_instruction() {
  static const bool supported = __builtin_cpu_supports("sse4.2");
  return supported;
}
#endif

}  // namespace

std::uint32_t crc32c_extend(std::uint32_t crc, const void* bytes, std::size_t size) {
  const auto* next = static_cast<const unsigned char*>(bytes);
#if defined(__x86_64__)
  // This test must guard the call, as the instruction faults on a processor without SSE4.2.
  if (has_crc_instruction()) return extend_with_instruction(crc, next, size);
#endif
  return extend_with_tables(crc, next, size);
}

}  // namespace taverin
