#pragma once
// CRC32C (the Castagnoli polynomial, reflected, as iSCSI and ext4 use it), computed eight bytes
// at a time: by the processor's CRC32C instruction where it has one, else with lookup tables.
// Pure functions: safe from any thread.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace taverin {

// The CRC32C of the bytes that gave crc followed by size more bytes; crc32c_extend(0, ...) starts
// a new sum. Extending piece by piece gives the same value as one call over the whole.
std::uint32_t crc32c_extend(std::uint32_t crc, const void* bytes, std::size_t size);

inline std::uint32_t crc32c(std::string_view bytes) {
  return crc32c_extend(0, bytes.data(), bytes.size());
}

}  // namespace taverin
