/*
 * Lays one unsaved event over a read handle, so that an ancestor walk sees it as a stored record.
 * The constructor gives the event's id, branch and links numbers that cannot clash with stored
 * ones, and the lookups then test for those numbers before they fall back to the handle. Causes
 * are recomputed only for the mutation's own id and for ids whose links were waiting for it; other
 * ids keep the stored adjacency.
 */
#include "reasoning/what_if_view.h"

#include <algorithm>

namespace taverin {

// The initialisers build on each other: first_version_ needs mutation_id_, and mutation_record_
// needs mutation_branch_, so the declaration order of the members matters. With ids 0 to 4 stored,
// a new id becomes 5.
WhatIfView::WhatIfView(const ReadHandle& reader, const TemporalEvent& mutation)
    : reader_(reader),
      mutation_(mutation),
      mutation_id_(reader.find_id(mutation.id).value_or(reader.id_count())),
      mutation_branch_(reader.find_branch(mutation.branch_id).value_or(reader.branch_count())),
      first_version_(reader.versions(mutation_id_).empty()),
      mutation_record_{.recorded_at = mutation.recorded_at, .branch = mutation_branch_},
      visibility_(reader.visibility()) {
  const std::optional<std::string>& branch = reader.filter().branch;
  if (!visibility_ && branch && *branch == mutation.branch_id) {
    visibility_ = VisibilityFilter{reader.filter().as_of, mutation_branch_};
  }
  mutation_links_.reserve(mutation.causal_links.size());
  // This find_id is the view's own and needs mutation_id_ set, so a link to the mutation's own new
  // id resolves too.
  for (const std::string& link : mutation.causal_links) mutation_links_.push_back(find_id(link));
  if (first_version_) {
    // An id that had no version could not count as a cause, so the sources that named it need
    // their causes worked out again.
    const auto waiting = reader.causal_adjacency().pending_sources(mutation_id_);
    recounted_sources_.insert(waiting.begin(), waiting.end());
  }
}

std::optional<id_number> WhatIfView::find_id(std::string_view id) const {
  if (auto known = reader_.find_id(id)) return known;
  if (id == mutation_.id) return mutation_id_;
  return std::nullopt;
}

std::string_view WhatIfView::id_name(id_number id) const {
  return id == mutation_id_ ? std::string_view(mutation_.id) : reader_.id_name(id);
}

bool WhatIfView::mutation_visible(const VisibilityFilter& filter) const {
  return reader_.is_visible(mutation_record_, filter);
}

bool WhatIfView::recorded_by(id_number id, std::optional<time_point> as_of) const {
  if (id == mutation_id_ && (!as_of || mutation_.recorded_at <= *as_of)) return true;
  return StoreView(reader_).recorded_by(id, as_of);
}

bool WhatIfView::node_visible(id_number id, const VisibilityFilter& filter) const {
  if (id == mutation_id_ && mutation_visible(filter)) return true;
  return StoreView(reader_).node_visible(id, filter);
}

std::optional<version_ref> WhatIfView::latest_visible(id_number id,
                                                      const VisibilityFilter& filter) const {
  // Stored versions come latest first. With versions recorded at 9 and 5 and a mutation at 7, the
  // one at 9 is tried first, then the mutation, then the one at 5.
  if (id != mutation_id_) return reader_.latest_visible(id, filter);
  // The mutation, added last, sorts after every version recorded at or after it.
  for (record_index index : reader_.versions(id)) {
    const StoredEvent& record = reader_.record(index);
    if (record.recorded_at < mutation_.recorded_at && mutation_visible(filter)) {
      return kMutationVersion;
    }
    if (reader_.is_visible(record, filter)) {
      // A visible retraction ends the search, so older versions do not show through.
      if (record.is_retraction()) return std::nullopt;
      return index;
    }
  }
  // Reached when the id has no stored version, or when none of those tried gave an answer.
  if (mutation_visible(filter)) return kMutationVersion;
  return std::nullopt;
}

bool WhatIfView::stored(id_number id) const {
  return id == mutation_id_ || !reader_.versions(id).empty();
}

std::vector<id_number> WhatIfView::causes_with_mutation(id_number id) const {
  if (id != mutation_id_) return CausalAdjacency::count_causes(reader_, id, mutation_id_);
  // The mutation's links come after every stored record's, so they can only extend the list.
  const auto stored_causes = reader_.causal_adjacency().causes(id);
  std::vector<id_number> causes(stored_causes.begin(), stored_causes.end());
  for (const auto& link : mutation_links_) {
    // A link counts only if its target has a version, and only once: stored causes 3 and 5 with
    // links to 5 and 8 give 3, 5, 8.
    if (link && stored(*link) && std::find(causes.begin(), causes.end(), *link) == causes.end()) {
      causes.push_back(*link);
    }
  }
  return causes;
}

time_point WhatIfView::valid_from(version_ref version) const {
  // The marker is no real record index, so it must be tested before the handle is asked for a
  // record.
  return version == kMutationVersion ? mutation_.valid_from : reader_.record(version).valid_from;
}

time_point WhatIfView::valid_to(version_ref version) const {
  return version == kMutationVersion ? mutation_.valid_to : reader_.record(version).valid_to;
}

TemporalEvent WhatIfView::materialise(version_ref version) const {
  return version == kMutationVersion ? mutation_ : reader_.materialise(version);
}

}  // namespace taverin
