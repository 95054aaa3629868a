#pragma once
// How the store's large arrays grow: by a quarter at a time rather than doubling, so they carry
// about an eighth spare on average instead of a third, at the cost of a few more copies; and how
// the room growth left behind goes back to the system.

#include <algorithm>
#include <cstddef>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace taverin {

// Makes room in vector for count more elements.
template <typename Vector>
void reserve_more(Vector& vector, std::size_t count) {
  constexpr std::size_t kSmallest = 16;
  const std::size_t needed = vector.size() + count;
  if (needed <= vector.capacity()) return;
  vector.reserve(std::max({needed, vector.capacity() + vector.capacity() / 4, kSmallest}));
}

// Hands the heap memory that is free back to the system where the allocator allows it: growth
// leaves the old arrays' room with the allocator, which otherwise keeps it.
inline void release_free_heap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace taverin
