#pragma once
// Room for a fixed number of bytes that never moves: an anonymous mapping aligned to the 2 MiB
// of a huge page, advised into huge pages from huge_from (bytes) on, so a scan over many rows
// takes few address translations while a small store touches only 4 KiB pages. Invariant: the
// first size() of the capacity's bytes are in use; only pages holding them have been touched;
// bytes not yet written are zeros.

#include <cstddef>
#include <utility>
#include <vector>

namespace taverin {

class RowChunk {
 public:
  static constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
  RowChunk(std::size_t capacity, std::size_t huge_from);
  RowChunk(const RowChunk& other);
  RowChunk(RowChunk&& other) noexcept;
  RowChunk& operator=(RowChunk other) noexcept;
  ~RowChunk();

  const std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }
  // The next count bytes, now in use; size() + count must not pass the capacity.
  std::byte* extend(std::size_t count);

 private:
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t huge_from_ = 0;
};

// Rows of a fixed number of bytes, back to back in RowChunks of rows_per_chunk() rows (the
// largest power of two whose rows fit kChunkBytes, at least one), so adding a row never moves
// the others. The first huge page of the rows stays on small pages, so few rows hold little.
class ChunkedRows {
 public:
  static constexpr std::size_t kChunkBytes = std::size_t{8} << 20;
  // Fixes the size of every row to come; called once, before the first row.
  void fix_row_bytes(std::size_t row_bytes);
  std::size_t rows_per_chunk() const { return std::size_t{1} << chunk_shift_; }
  // Rows [first, first + rows_per_chunk()), first a multiple of rows_per_chunk() (fewer in the
  // last chunk).
  const std::byte* chunk_of(std::size_t first) const {
    return chunks_[first >> chunk_shift_].data();
  }
  const std::byte* row(std::size_t index) const {
    return chunk_of(index) + (index & (rows_per_chunk() - 1)) * row_bytes_;
  }
  std::byte* row(std::size_t index) {
    return const_cast<std::byte*>(std::as_const(*this).row(index));
  }
  // Room for one more row, at the end.
  std::byte* next_row();

 private:
  std::size_t row_bytes_ = 0;
  unsigned chunk_shift_ = 0;
  std::vector<RowChunk> chunks_;
};

}  // namespace taverin
