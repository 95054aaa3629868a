#pragma once
// A store's id numbers in the byte order of their names, for reads scoped by an id prefix: a
// scope is found in O(log n) and walked in O(scope). Derived lazily, as an attachment: the first
// scoped read sorts every id, each later one files the ids entered since, and a renumbering (a
// prune, an erasure) sorts again. Stores never read by prefix pay nothing.
//
// Invariant: the blocks hold every id number below filed_end_ once; each block is sorted by name,
// holds between 1 and kMaxBlock numbers, and no name in a block sorts after a name in a later one.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/store_attachment.h"
#include "core/stored_event.h"

namespace taverin {

class ReadHandle;

class IdOrder final : public StoreAttachment {
 public:
  std::shared_ptr<StoreAttachment> fresh() const override { return std::make_shared<IdOrder>(); }

  // The order of store's ids, attached on first use.
  static std::shared_ptr<IdOrder> of(const ReadHandle& store);

  // Calls visit with each id number whose name starts with prefix (every id for an empty
  // prefix), in name order, until visit returns false. Brings the order up to date first; visit
  // runs under the order's own mutex, so it must not ask for it again.
  void for_each_with_prefix(const ReadHandle& store, std::string_view prefix,
                            const std::function<bool(id_number)>& visit);

 private:
  static constexpr std::size_t kMaxBlock = 512;

  void catch_up(const ReadHandle& store);
  void sort_every_id(const ReadHandle& store);
  void file(const ReadHandle& store, id_number id);
  // The first block whose last name is not before name, or the last block.
  std::size_t block_for(const ReadHandle& store, std::string_view name) const;

  std::mutex mutex_;
  std::uint64_t generation_ = ~std::uint64_t{0};
  id_number filed_end_ = 0;
  std::vector<std::vector<id_number>> blocks_;
};

}  // namespace taverin
