#include "core/causal_adjacency.h"

#include <algorithm>
#include <unordered_set>

#include "core/temporal_core.h"

namespace taverin {
namespace {

bool contains(std::span<const id_number> list, id_number id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// The record indices of id's versions in record order.
std::vector<record_index> in_record_order(const TemporalCore& store, id_number id) {
  const auto versions = store.versions(id);
  std::vector<record_index> indices(versions.begin(), versions.end());
  if (indices.size() > 1) std::sort(indices.begin(), indices.end());
  return indices;
}

// Keeps the first of each id, in order; a short list is checked in place.
std::vector<id_number> first_of_each(std::span<const id_number> ids) {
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

std::vector<id_number> CausalAdjacency::count_causes(const TemporalCore& store, id_number source,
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

void CausalAdjacency::resolve_pending(const TemporalCore& store, id_number target) {
  const std::vector<id_number> sources = first_of_each(pending_.list(target));
  pending_.clear(target);
  // Every earlier edge into target starts now; their sources, in record order, are its effects.
  for (id_number source : sources) {
    effects_.push_back(target, source);
    // Where target first appeared among the source's links decides its place.
    causes_.assign(source, count_causes(store, source));
  }
}

void CausalAdjacency::on_append(const TemporalCore& store, record_index index) {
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

void CausalAdjacency::rebuild(const TemporalCore& store) {
  causes_.reset();
  effects_.reset();
  pending_.reset();
  for (record_index index = 0; index < store.record_count(); ++index) {
    const StoredEvent& record = store.record(index);
    for (id_number link : store.links(record)) {
      if (store.versions(link).empty()) {
        add_pending(record.id, link);
      } else {
        add_edge(record.id, link);
      }
    }
  }
}

}  // namespace taverin
