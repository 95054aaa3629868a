#pragma once
// The store as it would be after one more add_event: a read handle's answers, with the mutation
// laid over them. Nothing of the store is copied; each answer costs what it reads. The handle
// outlives the view.

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/temporal_core.h"
#include "reasoning/store_view.h"

namespace taverin {

// Names the mutation among the store's record indices.
inline constexpr version_ref kMutationVersion = std::numeric_limits<version_ref>::max();

class WhatIfView {
 public:
  // The store plus mutation as a further record, numbered after every stored one.
  WhatIfView(const ReadHandle& reader, const TemporalEvent& mutation);

  std::optional<id_number> find_id(std::string_view id) const;
  std::string_view id_name(id_number id) const;
  // The handle's filter; a branch only the mutation names resolves to the mutation's number.
  const std::optional<VisibilityFilter>& visibility() const { return visibility_; }
  bool recorded_by(id_number id, std::optional<time_point> as_of) const;
  // The mutation's id may have no stored version: a walk looks at every node.
  bool every_node_visible(const VisibilityFilter&) const { return false; }
  bool node_visible(id_number id, const VisibilityFilter& filter) const;
  std::optional<version_ref> latest_visible(id_number id, const VisibilityFilter& filter) const;
  template <typename Visit>
  void for_each_cause(id_number id, Visit&& visit) const {
    if (id == mutation_id_ || recounted_sources_.contains(id)) {
      for (id_number cause : causes_with_mutation(id)) visit(cause);
      return;
    }
    for (id_number cause : reader_.causal_adjacency().causes(id)) visit(cause);
  }
  // The what-if view answers ancestor walks only: the mutation's effects are not laid over.
  template <typename Visit>
  void for_each_effect(id_number id, Visit&& visit) const {
    for (id_number effect : reader_.causal_adjacency().effects(id)) visit(effect);
  }
  time_point valid_from(version_ref version) const;
  time_point valid_to(version_ref version) const;
  TemporalEvent materialise(version_ref version) const;

 private:
  bool mutation_visible(const VisibilityFilter& filter) const;
  bool stored(id_number id) const;
  std::vector<id_number> causes_with_mutation(id_number id) const;

  const ReadHandle& reader_;
  const TemporalEvent& mutation_;
  id_number mutation_id_;          // The store's number, or one past its greatest.
  branch_number mutation_branch_;  // The store's number, or one past its greatest.
  bool first_version_;             // The mutation is its id's first version.
  StoredEvent mutation_record_;    // What visibility reads of the mutation: its time and branch.
  std::optional<VisibilityFilter> visibility_;
  std::vector<std::optional<id_number>> mutation_links_;  // Nothing for names the store lacks.
  // Ids whose links named the mutation's id while it had no version: their causes change.
  std::unordered_set<id_number> recounted_sources_;
};

static_assert(CausalView<WhatIfView>);

}  // namespace taverin
