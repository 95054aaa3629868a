#pragma once
// The causal graph over id numbers, kept current as records are appended.
//
// Invariant: causes(x) holds once each, in order of first appearance over x's records in record
// order (each record's links in the caller's order), every id y that a record of x links to and
// that has a stored version; effects(y) holds the same edges from y's side, the x in order of
// their first linking record. A link to an id without a stored version is no edge: its source
// waits in the target's pending list until the target's first version arrives.
// Not thread-safe: the owning store guards it.

#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/stored_event.h"

namespace taverin {

class TemporalCore;

class CausalAdjacency {
 public:
  std::span<const id_number> causes(id_number id) const { return list_of(causes_, id); }
  std::span<const id_number> effects(id_number id) const { return list_of(effects_, id); }
  // Ids whose records link to id while id has no stored version, in record order (repeats kept
  // only when other sources came between).
  std::span<const id_number> pending_sources(id_number id) const;

  // Updates the graph for the record just appended to store: O(its links), plus, when it is its
  // id's first version, a recount of the causes of each id that was waiting for it.
  void on_append(const TemporalCore& store, record_index index);
  // Recomputes everything from the store's records.
  void rebuild(const TemporalCore& store);

  // The causes of source counted afresh from its records, with also_stored counting as stored
  // too: what causes(source) is, or would be once also_stored had a version.
  static std::vector<id_number> count_causes(const TemporalCore& store, id_number source,
                                             std::optional<id_number> also_stored = {});

 private:
  using Lists = std::vector<std::vector<id_number>>;
  static std::span<const id_number> list_of(const Lists& lists, id_number id) {
    if (id >= lists.size()) return {};
    return lists[id];
  }
  void add_edge(id_number source, id_number target);
  void resolve_pending(const TemporalCore& store, id_number target);

  Lists causes_;   // Indexed by id number.
  Lists effects_;  // Indexed by id number.
  std::unordered_map<id_number, std::vector<id_number>> pending_;
};

}  // namespace taverin
