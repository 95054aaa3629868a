#pragma once
// The read side of one store as the causal queries and explanations see it: a read handle, its
// filter resolved. The walks and explain are written against this shape, so that a what-if view
// (a handle plus one mutation) can answer them without copying the store.

#include <optional>
#include <string>
#include <string_view>

#include "core/temporal_core.h"

namespace taverin {

// One version as a view names it: a record index of the store.
using version_ref = record_index;

class StoreView {
 public:
  explicit StoreView(const ReadHandle& reader) : reader_(reader) {}

  std::optional<id_number> find_id(std::string_view id) const { return reader_.find_id(id); }
  const std::string& id_name(id_number id) const { return reader_.id_name(id); }
  // The handle's filter; nothing when its branch is unknown.
  const std::optional<VisibilityFilter>& visibility() const { return reader_.visibility(); }
  // Whether id has a version recorded at or before as_of, whatever its branch; any known id
  // passes without as_of.
  bool recorded_by(id_number id, std::optional<time_point> as_of) const {
    if (!as_of) return true;
    for (record_index index : reader_.versions(id)) {
      if (reader_.record(index).recorded_at <= *as_of) return true;
    }
    return false;
  }
  // With no filter and nothing refuted every version is visible, and every id the causal
  // adjacency names has a version: a walk need not look at its nodes.
  bool every_node_visible(const VisibilityFilter& filter) const {
    return !filter.as_of && !filter.branch &&
           (filter.refuted_too || !reader_.has_refuted_branches());
  }
  // A node is visible when any of its versions passes the filter, not necessarily its latest.
  bool node_visible(id_number id, const VisibilityFilter& filter) const {
    if (every_node_visible(filter)) return !reader_.versions(id).empty();
    for (record_index index : reader_.versions(id)) {
      if (reader_.is_visible(reader_.record(index), filter)) return true;
    }
    return false;
  }
  std::optional<version_ref> latest_visible(id_number id, const VisibilityFilter& filter) const {
    return reader_.latest_visible(id, filter);
  }
  template <typename Visit>
  void for_each_cause(id_number id, Visit&& visit) const {
    for (id_number cause : reader_.causal_adjacency().causes(id)) visit(cause);
  }
  template <typename Visit>
  void for_each_effect(id_number id, Visit&& visit) const {
    for (id_number effect : reader_.causal_adjacency().effects(id)) visit(effect);
  }
  time_point valid_from(version_ref version) const { return reader_.record(version).valid_from; }
  time_point valid_to(version_ref version) const { return reader_.record(version).valid_to; }
  TemporalEvent materialise(version_ref version) const { return reader_.materialise(version); }

 private:
  const ReadHandle& reader_;
};

}  // namespace taverin
