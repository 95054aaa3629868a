#pragma once
// The read side of one store as the causal queries and explanations see it. The walks and
// explain are written against this shape, so that a what-if view (the store plus one mutation)
// can answer them without copying the store. The caller holds the store's read lock.

#include <optional>
#include <string>
#include <string_view>

#include "core/temporal_core.h"

namespace taverin {

// One version as a view names it: a record index of the store.
using version_ref = record_index;

class StoreView {
 public:
  explicit StoreView(const TemporalCore& core) : core_(core) {}

  std::optional<id_number> find_id(std::string_view id) const { return core_.find_id(id); }
  const std::string& id_name(id_number id) const { return core_.id_name(id); }
  std::optional<VisibilityFilter> resolve_filter(std::optional<time_point> as_of,
                                                 const std::optional<std::string>& branch) const {
    return core_.resolve_filter(as_of, branch);
  }
  // Whether id has a version recorded at or before as_of, whatever its branch; any known id
  // passes without as_of.
  bool recorded_by(id_number id, std::optional<time_point> as_of) const {
    if (!as_of) return true;
    for (record_index index : core_.versions(id)) {
      if (core_.record(index).recorded_at <= *as_of) return true;
    }
    return false;
  }
  // With no filter and nothing refuted every version is visible, and every id the causal
  // adjacency names has a version: a walk need not look at its nodes.
  bool every_node_visible(const VisibilityFilter& filter) const {
    return !filter.as_of && !filter.branch && !core_.has_refuted_branches();
  }
  // A node is visible when any of its versions passes the filter, not necessarily its latest.
  bool node_visible(id_number id, const VisibilityFilter& filter) const {
    if (every_node_visible(filter)) return !core_.versions(id).empty();
    for (record_index index : core_.versions(id)) {
      if (core_.is_visible(core_.record(index), filter)) return true;
    }
    return false;
  }
  std::optional<version_ref> latest_visible(id_number id, const VisibilityFilter& filter) const {
    return core_.latest_visible(id, filter);
  }
  template <typename Visit>
  void for_each_cause(id_number id, Visit&& visit) const {
    for (id_number cause : core_.causal_adjacency().causes(id)) visit(cause);
  }
  template <typename Visit>
  void for_each_effect(id_number id, Visit&& visit) const {
    for (id_number effect : core_.causal_adjacency().effects(id)) visit(effect);
  }
  time_point valid_from(version_ref version) const { return core_.record(version).valid_from; }
  time_point valid_to(version_ref version) const { return core_.record(version).valid_to; }
  TemporalEvent materialise(version_ref version) const { return core_.materialise(version); }

 private:
  const TemporalCore& core_;
};

}  // namespace taverin
