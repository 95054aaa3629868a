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
#include <vector>

#include "core/list_pool.h"
#include "core/stored_event.h"

namespace taverin {

class ReadHandle;

class CausalAdjacency {
 public:
  std::span<const id_number> causes(id_number id) const { return causes_.list(id); }
  std::span<const id_number> effects(id_number id) const { return effects_.list(id); }
  // Ids whose records link to id while id has no stored version, in record order (repeats kept
  // only when other sources came between).
  std::span<const id_number> pending_sources(id_number id) const { return pending_.list(id); }

  // Updates the graph for the record just appended to store: O(its links), plus, when it is its
  // id's first version, a recount of the causes of each id that was waiting for it.
  void on_append(const ReadHandle& store, record_index index);
  // Recomputes everything from the store's records and name tables alone, never its version
  // lists, so the store may rebuild those meanwhile.
  void rebuild(const ReadHandle& store);
  // Gives back the room the lists hold beyond their entries.
  void pack() {
    causes_.pack();
    effects_.pack();
    pending_.pack();
  }

  // The causes of source counted afresh from its records, with also_stored counting as stored
  // too: what causes(source) is, or would be once also_stored had a version.
  static std::vector<id_number> count_causes(const ReadHandle& store, id_number source,
                                             std::optional<id_number> also_stored = {});

 private:
  void add_edge(id_number source, id_number target);
  void add_pending(id_number source, id_number target);
  void resolve_pending(const ReadHandle& store, id_number target);

  ListPool causes_;   // Keyed by id number.
  ListPool effects_;  // Keyed by id number.
  ListPool pending_;  // Keyed by the id number of a target without a stored version.
};

}  // namespace taverin
