#include "core/causal_adjacency.h"

#include <algorithm>
#include <unordered_set>

#include "core/temporal_core.h"

namespace taverin {
namespace {

bool contains(const std::vector<id_number>& list, id_number id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// The record indices of id's versions in record order.
std::vector<record_index> in_record_order(const TemporalCore& store, id_number id) {
  const auto& versions = store.versions(id);
  std::vector<record_index> indices(versions.begin(), versions.end());
  if (indices.size() > 1) std::sort(indices.begin(), indices.end());
  return indices;
}

// Keeps the first of each id, in order; a short list is checked in place.
std::vector<id_number> first_of_each(const std::vector<id_number>& ids) {
  constexpr std::size_t kShortList = 16;
  std::vector<id_number> kept;
  if (ids.size() <= kShortList) {
    for (id_number id : ids) {
      if (!contains(kept, id)) kept.push_back(id);
    }
    return kept;
  }
  std::unordered_set<id_number> seen;
  for (id_number id : ids) {
    if (seen.insert(id).second) kept.push_back(id);
  }
  return kept;
}

}  // namespace

std::span<const id_number> CausalAdjacency::pending_sources(id_number id) const {
  auto it = pending_.find(id);
  if (it == pending_.end()) return {};
  return it->second;
}

void CausalAdjacency::add_edge(id_number source, id_number target) {
  const std::size_t needed = std::max(source, target) + std::size_t{1};
  if (causes_.size() < needed) {
    causes_.resize(needed);
    effects_.resize(needed);
  }
  // The edge is new exactly when the source's own (short) cause list lacks it.
  if (contains(causes_[source], target)) return;
  causes_[source].push_back(target);
  effects_[target].push_back(source);
}

std::vector<id_number> CausalAdjacency::count_causes(const TemporalCore& store, id_number source,
                                                     std::optional<id_number> also_stored) {
  std::vector<id_number> causes;
  for (record_index index : in_record_order(store, source)) {
    for (id_number link : store.links(store.record(index))) {
      const bool stored = store.versions(link).size() > 0 || link == also_stored;
      if (stored && !contains(causes, link)) causes.push_back(link);
    }
  }
  return causes;
}

void CausalAdjacency::resolve_pending(const TemporalCore& store, id_number target) {
  auto waiting = pending_.extract(target);
  if (waiting.empty()) return;
  const std::size_t needed = std::max<std::size_t>(target + std::size_t{1}, causes_.size());
  causes_.resize(needed);
  effects_.resize(needed);
  // Every earlier edge into target starts now; their sources, in record order, are its effects.
  for (id_number source : first_of_each(waiting.mapped())) {
    effects_[target].push_back(source);
    if (causes_.size() <= source) {
      causes_.resize(source + std::size_t{1});
      effects_.resize(source + std::size_t{1});
    }
    // Where target first appeared among the source's links decides its place.
    causes_[source] = count_causes(store, source);
  }
}

void CausalAdjacency::on_append(const TemporalCore& store, record_index index) {
  const StoredEvent& record = store.record(index);
  if (store.versions(record.id).size() == 1) resolve_pending(store, record.id);
  for (id_number link : store.links(record)) {
    if (store.versions(link).size() > 0) {
      add_edge(record.id, link);
      continue;
    }
    auto& waiting = pending_[link];
    if (waiting.empty() || waiting.back() != record.id) waiting.push_back(record.id);
  }
}

void CausalAdjacency::rebuild(const TemporalCore& store) {
  causes_.assign(store.id_count(), {});
  effects_.assign(store.id_count(), {});
  pending_.clear();
  for (record_index index = 0; index < store.record_count(); ++index) {
    const StoredEvent& record = store.record(index);
    for (id_number link : store.links(record)) {
      if (store.versions(link).size() > 0) {
        add_edge(record.id, link);
        continue;
      }
      auto& waiting = pending_[link];
      if (waiting.empty() || waiting.back() != record.id) waiting.push_back(record.id);
    }
  }
}

}  // namespace taverin
