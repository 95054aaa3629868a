#pragma once
// Everything a store holds, as one value: its records, the pools and name tables their fields
// point into, and what is kept current from them on every change (version lists, interval
// indexes, causal adjacency, vector rows). Copied, moved and assigned member by member. Not
// thread-safe: the TemporalCore owning it guards it with its lock, and it is read through a
// ReadHandle, which holds that lock and is where its lookups live.
//
// Invariant: every number in a record names an entry of these tables and pools, and the
// version lists, interval indexes, adjacency, vector rows and retraction count describe exactly
// the records.

#include <cstdint>
#include <set>
#include <vector>

#include "core/causal_adjacency.h"
#include "core/data_sets.h"
#include "core/interval_index.h"
#include "core/name_table.h"
#include "core/stored_event.h"
#include "core/time_point.h"
#include "vectors/vector_rows.h"
#include "core/version_lists.h"

namespace taverin {

struct StoreState {
  // An empty store, knowing only the branch "main".
  StoreState();

  // What the transaction clock would read next without storing it: the system clock, raised to
  // the first whole microsecond past the high-water mark when it does not pass it.
  time_point next_transaction_time() const;

  std::vector<StoredEvent> records;
  std::vector<id_number> link_pool;
  DataSets data_sets;
  NameTable ids{1};       // 0 is never an id number.
  NameTable branches{0};  // "main" is 0.
  NameTable types{0};
  NameTable keys{0};
  NameTable values{0};
  VersionLists versions;
  std::set<branch_number> refuted;
  time_point high_water_mark = kEarliestTime;
  // Indexed by branch number: each record sits in its own branch's index only, so a query
  // across branches merges the answers of the unrefuted branches' indexes.
  std::vector<IntervalIndex> branch_indexes;
  CausalAdjacency adjacency;
  VectorRows vectors;
  // Changes whenever records are renumbered (a prune, or other contents moved in).
  std::uint64_t layout_generation = 0;
  std::uint64_t erasure_count = 0;  // Erasures that removed versions.
  std::size_t retraction_count = 0;  // Records that are retractions.
};

}  // namespace taverin
