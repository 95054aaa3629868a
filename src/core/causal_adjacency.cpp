#include "core/causal_adjacency.h"

#include <algorithm>
#include <unordered_set>

#include "base/interruption.h"
#include "core/read_handle.h"

namespace taverin {
namespace {

bool contains(std::span<const id_number> list, id_number id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// The record indices of id's versions in record order.
std::vector<record_index> in_record_order(const ReadHandle& store, id_number id) {
  const auto versions = store.versions(id);
  std::vector<record_index> indices(versions.begin(), versions.end());
  if (indices.size() > 1) std::sort(indices.begin(), indices.end());
  return indices;
}

// Tells whether an id comes up for the first time in a list: a short list is searched in
// place, a long one through a set.
class FirstSeen {
 public:
  void start(std::size_t list_size) {
    long_list_ = list_size > kShortList;
    if (long_list_) seen_.clear();
  }
  // Whether id is new; kept holds the ids seen so far in this list.
  bool first_time(std::span<const id_number> kept, id_number id) {
    return long_list_ ? seen_.insert(id).second : !contains(kept, id);
  }

 private:
  static constexpr std::size_t kShortList = 16;
  bool long_list_ = false;
  std::unordered_set<id_number> seen_;
};

// Keeps the first of each id, in order.
std::vector<id_number> first_of_each(std::span<const id_number> ids) {
  FirstSeen seen;
  seen.start(ids.size());
  std::vector<id_number> kept;
  for (id_number id : ids) {
    if (seen.first_time(kept, id)) kept.push_back(id);
  }
  return kept;
}

// Rewrites every list of pool to the first of each id in it, in order. Each list stamps the ids
// it meets with its own number, so an id costs one look whatever the list's length.
void keep_first_of_each(ListPool& pool, std::size_t id_count) {
  std::vector<std::uint32_t> met_in(id_count, 0);
  std::uint32_t list = 0;
  pool.edit_each([&](std::span<id_number> ids) {
    ++list;
    std::size_t kept = 0;
    for (id_number id : ids) {
      ids[kept] = id;  // At or before the position it was read from.
      kept += met_in[id] != list;
      met_in[id] = list;
    }
    return kept;
  });
}

}  // namespace

void CausalAdjacency::add_edge(id_number source, id_number target) {
  // The edge is new exactly when the source's own (short) cause list lacks it.
  if (contains(causes_.list(source), target)) return;
  causes_.push_back(source, target);
  effects_.push_back(target, source);
}

void CausalAdjacency::add_pending(id_number source, id_number target) {
  const auto waiting = pending_.list(target);
  if (waiting.empty() || waiting.back() != source) pending_.push_back(target, source);
}

std::vector<id_number> CausalAdjacency::count_causes(const ReadHandle& store, id_number source,
                                                     std::optional<id_number> also_stored) {
  std::vector<id_number> causes;
  for (record_index index : in_record_order(store, source)) {
    for (id_number link : store.links(store.record(index))) {
      const bool stored = !store.versions(link).empty() || link == also_stored;
      if (stored && !contains(causes, link)) causes.push_back(link);
    }
  }
  return causes;
}

void CausalAdjacency::resolve_pending(const ReadHandle& store, id_number target) {
  const std::vector<id_number> sources = first_of_each(pending_.list(target));
  pending_.release(target);
  // Every earlier edge into target starts now; their sources, in record order, are its effects.
  for (id_number source : sources) {
    effects_.push_back(target, source);
    // Where target first appeared among the source's links decides its place.
    causes_.assign(source, count_causes(store, source));
  }
}

void CausalAdjacency::on_append(const ReadHandle& store, record_index index) {
  const StoredEvent& record = store.record(index);
  if (store.versions(record.id).size() == 1) resolve_pending(store, record.id);
  for (id_number link : store.links(record)) {
    if (store.versions(link).empty()) {
      add_pending(record.id, link);
    } else {
      add_edge(record.id, link);
    }
  }
}

void CausalAdjacency::rebuild(const ReadHandle& store) {
  // Which ids have a version, read from the records: the version lists may not be rebuilt yet.
  std::vector<bool> stored(store.id_count());
  std::size_t link_count = 0;
  for (record_index index = 0; index < store.record_count(); ++index) {
    poll_interruption();
    stored[store.record(index).id] = true;
    link_count += store.record(index).link_count;
  }
  // Every link in record order: an edge, filed under its source and under its target, when its
  // target has a version; else a waiting source.
  std::vector<ListPool::KeyedValue> by_source, by_target;
  by_source.reserve(link_count);
  by_target.reserve(link_count);
  std::vector<ListPool::KeyedValue> waiting;  // Target, source.
  for (record_index index = 0; index < store.record_count(); ++index) {
    poll_interruption();
    const StoredEvent& record = store.record(index);
    for (id_number link : store.links(record)) {
      if (!stored[link]) {
        waiting.push_back({link, record.id});
      } else {
        by_source.push_back({record.id, link});
        by_target.push_back({link, record.id});
      }
    }
  }
  // Each list holds its edges in record order; keeping the first of each id leaves the causes in
  // order of first appearance and the effects in order of their first linking record.
  causes_.assign_grouped(by_source, store.id_count());
  keep_first_of_each(causes_, store.id_count());
  effects_.assign_grouped(by_target, store.id_count());
  keep_first_of_each(effects_, store.id_count());
  // A source waits once for each run of its links to the target.
  pending_.assign_grouped(waiting, store.id_count());
  pending_.edit_each([](std::span<id_number> sources) {
    return std::unique(sources.begin(), sources.end()) - sources.begin();
  });
}

}  // namespace taverin
