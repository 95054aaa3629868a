#include "reasoning/what_if_view.h"

#include <algorithm>

namespace taverin {

WhatIfView::WhatIfView(const TemporalCore& core, const TemporalEvent& mutation)
    : core_(core),
      mutation_(mutation),
      mutation_id_(core.find_id(mutation.id).value_or(core.id_count())),
      mutation_branch_(core.find_branch(mutation.branch_id).value_or(core.branch_count())),
      first_version_(core.versions(mutation_id_).empty()) {
  mutation_links_.reserve(mutation.causal_links.size());
  for (const std::string& link : mutation.causal_links) mutation_links_.push_back(find_id(link));
  if (first_version_) {
    const auto waiting = core.causal_adjacency().pending_sources(mutation_id_);
    recounted_sources_.insert(waiting.begin(), waiting.end());
  }
}

std::optional<id_number> WhatIfView::find_id(std::string_view id) const {
  if (auto known = core_.find_id(id)) return known;
  if (id == mutation_.id) return mutation_id_;
  return std::nullopt;
}

const std::string& WhatIfView::id_name(id_number id) const {
  return id == mutation_id_ ? mutation_.id : core_.id_name(id);
}

std::optional<VisibilityFilter> WhatIfView::resolve_filter(
    std::optional<time_point> as_of, const std::optional<std::string>& branch) const {
  if (branch && !core_.find_branch(*branch) && *branch == mutation_.branch_id) {
    return VisibilityFilter{as_of, mutation_branch_};
  }
  return core_.resolve_filter(as_of, branch);
}

bool WhatIfView::mutation_visible(const VisibilityFilter& filter) const {
  if (filter.as_of && mutation_.recorded_at > *filter.as_of) return false;
  return filter.branch ? mutation_branch_ == *filter.branch
                       : !core_.is_refuted_number(mutation_branch_);
}

bool WhatIfView::recorded_by(id_number id, std::optional<time_point> as_of) const {
  if (id == mutation_id_ && (!as_of || mutation_.recorded_at <= *as_of)) return true;
  return StoreView(core_).recorded_by(id, as_of);
}

bool WhatIfView::node_visible(id_number id, const VisibilityFilter& filter) const {
  if (id == mutation_id_ && mutation_visible(filter)) return true;
  return StoreView(core_).node_visible(id, filter);
}

std::optional<version_ref> WhatIfView::latest_visible(id_number id,
                                                      const VisibilityFilter& filter) const {
  if (id != mutation_id_) return core_.latest_visible(id, filter);
  // The mutation, added last, sorts after every version recorded at or after it.
  for (record_index index : core_.versions(id)) {
    const StoredEvent& record = core_.record(index);
    if (record.recorded_at < mutation_.recorded_at && mutation_visible(filter)) {
      return kMutationVersion;
    }
    if (core_.is_visible(record, filter)) return index;
  }
  if (mutation_visible(filter)) return kMutationVersion;
  return std::nullopt;
}

bool WhatIfView::stored(id_number id) const {
  return id == mutation_id_ || !core_.versions(id).empty();
}

std::vector<id_number> WhatIfView::causes_with_mutation(id_number id) const {
  if (id != mutation_id_) return CausalAdjacency::count_causes(core_, id, mutation_id_);
  // The mutation's links come after every stored record's, so they can only extend the list.
  const auto stored_causes = core_.causal_adjacency().causes(id);
  std::vector<id_number> causes(stored_causes.begin(), stored_causes.end());
  for (const auto& link : mutation_links_) {
    if (link && stored(*link) && std::find(causes.begin(), causes.end(), *link) == causes.end()) {
      causes.push_back(*link);
    }
  }
  return causes;
}

time_point WhatIfView::valid_from(version_ref version) const {
  return version == kMutationVersion ? mutation_.valid_from : core_.record(version).valid_from;
}

time_point WhatIfView::valid_to(version_ref version) const {
  return version == kMutationVersion ? mutation_.valid_to : core_.record(version).valid_to;
}

TemporalEvent WhatIfView::materialise(version_ref version) const {
  return version == kMutationVersion ? mutation_ : core_.materialise(version);
}

}  // namespace taverin
