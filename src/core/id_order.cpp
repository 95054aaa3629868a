/*
 * Keeps id numbers sorted by name in a list of small blocks, so ids sharing a prefix lie side by
 * side. A prefix read takes the mutex, brings the order up to date with the store, then finds the
 * first match by binary search over blocks and within one, and walks on from there.
 */
#include "core/id_order.h"

#include <algorithm>

#include "core/read_handle.h"

namespace taverin {

std::shared_ptr<IdOrder> IdOrder::of(const ReadHandle& store) {
  return store.attachment().get_or_attach([] { return std::make_shared<IdOrder>(); });
}

void IdOrder::for_each_with_prefix(const ReadHandle& store, std::string_view prefix,
                                   const std::function<bool(id_number)>& visit) {
  std::scoped_lock lock(mutex_);
  catch_up(store);
  if (blocks_.empty()) return;
  const auto name_before_prefix = [&](id_number id, std::string_view wanted) {
    return store.id_name(id) < wanted;
  };
  std::size_t block = block_for(store, prefix);
  auto at =
      std::lower_bound(blocks_[block].begin(), blocks_[block].end(), prefix, name_before_prefix) -
      blocks_[block].begin();
  for (; block < blocks_.size(); ++block, at = 0) {
    for (; at < static_cast<std::ptrdiff_t>(blocks_[block].size()); ++at) {
      const id_number id = blocks_[block][at];
      // Matching names are contiguous, so the first one without the prefix ends the walk.
      if (!store.id_name(id).starts_with(prefix) || !visit(id)) return;
    }
  }
}

void IdOrder::catch_up(const ReadHandle& store) {
  const id_number end = store.id_count();
  // The initial generation_ is all ones, which normally forces a full sort on first use.
  if (generation_ != store.layout_generation() || filed_end_ > end) {
    sort_every_id(store);
    return;
  }
  const std::size_t unfiled = end - filed_end_;
  if (unfiled == 0) return;
  // Filing one at a time costs a search and a short move each; past a quarter of the store,
  // sorting everything again costs less.
  if (unfiled > (end - unfiled) / 4) {
    // With 1000 as end, 150 unfiled ids are filed singly, since 850 / 4 is 212; 250 are not, since
    // 750 / 4 is 187.
    sort_every_id(store);
    return;
  }
  for (id_number id = filed_end_; id < end; ++id) file(store, id);
  filed_end_ = end;
}

void IdOrder::sort_every_id(const ReadHandle& store) {
  const id_number end = store.id_count();
  std::vector<id_number> every;
  every.reserve(end);
  // Id numbers start at 1.
  for (id_number id = 1; id < end; ++id) every.push_back(id);
  std::sort(every.begin(), every.end(),
            [&](id_number a, id_number b) { return store.id_name(a) < store.id_name(b); });
  blocks_.clear();
  constexpr std::size_t kFilled = kMaxBlock / 2;  // Room for the ids filed one at a time.
  for (std::size_t begin = 0; begin < every.size(); begin += kFilled) {
    const std::size_t stop = std::min(every.size(), begin + kFilled);
    blocks_.emplace_back(every.begin() + begin, every.begin() + stop);
  }
  generation_ = store.layout_generation();
  filed_end_ = end;
}

void IdOrder::file(const ReadHandle& store, id_number id) {
  const std::string_view name = store.id_name(id);
  if (blocks_.empty()) {
    blocks_.push_back({id});
    return;
  }
  std::vector<id_number>& block = blocks_[block_for(store, name)];
  const auto at = std::lower_bound(block.begin(), block.end(), name, [&](id_number held, auto) {
    return store.id_name(held) < name;
  });
  block.insert(at, id);
  if (block.size() <= kMaxBlock) return;
  // Taken before the insertion below, which may move the blocks and leave the reference dangling.
  // A block of 513 splits into 256 and 257.
  const std::size_t index = &block - blocks_.data();
  std::vector<id_number> upper(block.begin() + kMaxBlock / 2, block.end());
  block.resize(kMaxBlock / 2);
  blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(index) + 1, std::move(upper));
}

// Needs at least one block. A name after every held one gets the last block, so filing appends it
// there.
std::size_t IdOrder::block_for(const ReadHandle& store, std::string_view name) const {
  const auto first_not_before = std::partition_point(
      blocks_.begin(), blocks_.end(),
      [&](const std::vector<id_number>& block) { return store.id_name(block.back()) < name; });
  return first_not_before == blocks_.end()
             ? blocks_.size() - 1
             : static_cast<std::size_t>(first_not_before - blocks_.begin());
}

}  // namespace taverin
