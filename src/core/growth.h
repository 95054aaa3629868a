#pragma once
// How the store's large arrays grow: by a quarter at a time rather than doubling, so they carry
// about an eighth spare on average instead of a third, at the cost of a few more copies.

#include <algorithm>
#include <cstddef>

namespace taverin {

// Makes room in vector for count more elements.
template <typename Vector>
void reserve_more(Vector& vector, std::size_t count) {
  constexpr std::size_t kSmallest = 16;
  const std::size_t needed = vector.size() + count;
  if (needed <= vector.capacity()) return;
  vector.reserve(std::max({needed, vector.capacity() + vector.capacity() / 4, kSmallest}));
}

}  // namespace taverin
