#pragma once
// The read side of one store as the causal queries and explanations see it: a read handle, its
// filter resolved. The walks and explain are written against the CausalView concept, which this
// view and a what-if view (a handle plus one mutation) both model, so that either can answer them
// without copying the store.

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include "core/temporal_core.h"

namespace taverin {

// One version as a view names it: a record index of the store.
using version_ref = record_index;

// What the causal walks and explain read. Ids are the store's numbers (a view may add one past
// them); a version is named by version_ref; every filter is one the view's visibility() gave.
template <typename View>
concept CausalView = requires(const View& view, std::string_view name, id_number id,
                              const VisibilityFilter& filter, std::optional<time_point> as_of,
                              version_ref version, void (*visit)(id_number)) {
  { view.find_id(name) } -> std::same_as<std::optional<id_number>>;
  { view.id_name(id) } -> std::same_as<std::string_view>;
  // The read's filter; nothing when its branch is unknown.
  { view.visibility() } -> std::same_as<const std::optional<VisibilityFilter>&>;
  // Whether id has a version recorded at or before as_of, whatever its branch.
  { view.recorded_by(id, as_of) } -> std::same_as<bool>;
  // True only when every id the view can name has a visible version: a walk need not look.
  { view.every_node_visible(filter) } -> std::same_as<bool>;
  // Whether any version of id is visible, not necessarily its latest.
  { view.node_visible(id, filter) } -> std::same_as<bool>;
  { view.latest_visible(id, filter) } -> std::same_as<std::optional<version_ref>>;
  view.for_each_cause(id, visit);
  view.for_each_effect(id, visit);
  { view.valid_from(version) } -> std::same_as<time_point>;
  { view.valid_to(version) } -> std::same_as<time_point>;
  { view.materialise(version) } -> std::same_as<TemporalEvent>;
};

// Admits every version recorded by as_of (every version without it), whatever its branch,
// refuted ones included.
inline VisibilityFilter recorded_on_any_branch(std::optional<time_point> as_of) {
  return VisibilityFilter{as_of, std::nullopt, true};
}

class StoreView {
 public:
  explicit StoreView(const ReadHandle& reader) : reader_(reader) {}

  std::optional<id_number> find_id(std::string_view id) const { return reader_.find_id(id); }
  std::string_view id_name(id_number id) const { return reader_.id_name(id); }
  const std::optional<VisibilityFilter>& visibility() const { return reader_.visibility(); }
  // Any known id passes without as_of, unless the store holds retractions: an id whose latest
  // version by as_of is one is no longer believed.
  bool recorded_by(id_number id, std::optional<time_point> as_of) const {
    if (!as_of && !reader_.has_retractions()) return true;
    return reader_.latest_visible(id, recorded_on_any_branch(as_of)).has_value();
  }
  // With no filter, nothing refuted and nothing retracted every version is visible, and every
  // id the causal adjacency names has a version.
  bool every_node_visible(const VisibilityFilter& filter) const {
    return !filter.as_of && !filter.branch && !reader_.has_retractions() &&
           (filter.refuted_too || !reader_.has_refuted_branches());
  }
  bool node_visible(id_number id, const VisibilityFilter& filter) const {
    // Without a filter the version list alone answers, and the walk touches no record.
    if (every_node_visible(filter)) return !reader_.versions(id).empty();
    return reader_.latest_visible(id, filter).has_value();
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

static_assert(CausalView<StoreView>);

}  // namespace taverin
