/*
 * Maps zeroed memory straight from the system and lays fixed-size rows in it. ChunkedRows extends
 * its last chunk by a row at a time and maps another once that is full. Moving a chunk hands over
 * its pointer, so rows keep their addresses when the vector of chunks grows. The row size must be
 * fixed first, since each chunk's capacity comes from it.
 */
#include "vectors/row_chunk.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "base/growth.h"

namespace taverin {
namespace {

std::uintptr_t round_up(std::uintptr_t value, std::uintptr_t step) {
  return (value + step - 1) / step * step;
}

std::size_t mapped_bytes(std::size_t bytes) {
  return round_up(bytes, RowChunk::kHugePageBytes);
}

// A fresh mapping of bytes (a multiple of a huge page) starting on a huge page boundary: mapped
// with a huge page to spare, the slack on either side handed back.
std::byte* map_aligned(std::size_t bytes) {
  // For 2 MiB got at address 3 MiB, 4 MiB are mapped up to 7; the aligned part is 4 to 6, and 3 to
  // 4 and 6 to 7 go back.
  const std::size_t mapped = bytes + RowChunk::kHugePageBytes;
  void* start = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (start == MAP_FAILED) throw std::bad_alloc();
  const auto address = reinterpret_cast<std::uintptr_t>(start);
  const std::uintptr_t aligned = round_up(address, RowChunk::kHugePageBytes);
  if (aligned > address) munmap(start, aligned - address);
  const std::uintptr_t end = aligned + bytes;
  if (address + mapped > end) munmap(reinterpret_cast<void*>(end), address + mapped - end);
  return reinterpret_cast<std::byte*>(aligned);
}

}  // namespace

RowChunk::RowChunk(std::size_t capacity, std::size_t huge_from)
    : data_(map_aligned(mapped_bytes(capacity))), capacity_(capacity), huge_from_(huge_from) {
#ifdef MADV_HUGEPAGE
  // Advice only: where huge pages cannot be had the rows stay on 4 KiB pages.
  const std::size_t bytes = mapped_bytes(capacity);
  // Rounded up so that the advice starts on a huge page boundary and leaves every byte before
  // huge_from out.
  const std::size_t from = round_up(huge_from, kHugePageBytes);
  if (from < bytes) madvise(data_ + from, bytes - from, MADV_HUGEPAGE);
#endif
}

RowChunk::RowChunk(const RowChunk& other) : RowChunk(other.capacity_, other.huge_from_) {
  // Copies only the bytes in use, so the copy's remaining pages stay untouched.
  std::memcpy(data_, other.data_, other.size_);
  size_ = other.size_;
}

// The emptied source holds null, so its destructor unmaps nothing.
RowChunk::RowChunk(RowChunk&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      huge_from_(other.huge_from_) {}

// The old mapping leaves in other, which unmaps it on destruction; assigning a chunk to itself is
// harmless too.
RowChunk& RowChunk::operator=(RowChunk other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
  std::swap(huge_from_, other.huge_from_);
  return *this;
}

RowChunk::~RowChunk() {
  if (data_) munmap(data_, mapped_bytes(capacity_));
}

std::byte* RowChunk::extend(std::size_t count) {
  std::byte* first = data_ + size_;
  size_ += count;
  return first;
}

void ChunkedRows::fix_row_bytes(std::size_t row_bytes) {
  row_bytes_ = row_bytes;
  const std::size_t rows_fitting =
      std::max<std::size_t>(kChunkBytes / std::max<std::size_t>(row_bytes, 1), 1);
  // Rows of 768 bytes fit 10922 times in 8 MiB, rounded down to 8192, a shift of 13. A row larger
  // than a chunk's 8 MiB gets one to itself, with shift 0.
  chunk_shift_ = static_cast<unsigned>(std::countr_zero(std::bit_floor(rows_fitting)));
}

std::byte* ChunkedRows::next_row() {
  const std::size_t full = rows_per_chunk() * row_bytes_;
  if (chunks_.empty() || chunks_.back().size() == full) {
    // Only the first chunk keeps its first 2 MiB on small pages; later ones are advised whole.
    const std::size_t huge_from = chunks_.empty() ? RowChunk::kHugePageBytes : 0;
    reserve_more(chunks_, 1);
    chunks_.emplace_back(full, huge_from);
  }
  return chunks_.back().extend(row_bytes_);
}

}  // namespace taverin
