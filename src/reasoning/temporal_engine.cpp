/*
 * Answers causal questions through one shared template, which walks the ancestors of an event,
 * picks a visible version of each, orders them by start and can drop those that outlast the
 * target. The stored and the hypothetical questions differ only in the view handed to that
 * template. Versions travel as indices until the end, so events are built just for the causes that
 * remain.
 */
#include "reasoning/temporal_engine.h"

#include <algorithm>

#include "reasoning/causal_walk.h"
#include "reasoning/store_view.h"
#include "reasoning/what_if_view.h"

namespace taverin {
namespace {

using Explanation = TemporalEngine::Explanation;

template <CausalView View>
Explanation explain_in(const View& view, std::string_view id, bool require_completed_before) {
  Explanation explanation;
  explanation.completed_before_target = require_completed_before;
  const auto& filter = view.visibility();
  // The flag is copied before this return, so an answer for an unknown branch still echoes the
  // caller's choice.
  if (!filter) return explanation;
  // Works on versions and materialises only the causes that are kept.
  std::vector<version_ref> causes;
  for (id_number ancestor : walk_causal_graph(view, WalkDirection::kAncestors, id)) {
    if (auto version = view.latest_visible(ancestor, *filter)) causes.push_back(*version);
  }
  // Stability keeps causes with equal valid_from in the order of the walk.
  std::stable_sort(causes.begin(), causes.end(), [&](version_ref a, version_ref b) {
    return view.valid_from(a) < view.valid_from(b);
  });
  // Only causes that had ended by the instant the target began; a target not visible under the
  // same filters removes nothing.
  auto target_id = view.find_id(id);
  auto target = target_id ? view.latest_visible(*target_id, *filter) : std::nullopt;
  // With a target starting at 10, a cause whose valid_to is 10 stays and one whose valid_to is 11
  // goes.
  if (require_completed_before && target) {
    const time_point target_start = view.valid_from(*target);
    std::erase_if(causes,
                  [&](version_ref version) { return view.valid_to(version) > target_start; });
  }
  explanation.causes.reserve(causes.size());
  for (version_ref version : causes) explanation.causes.push_back(view.materialise(version));
  return explanation;
}

}  // namespace

Explanation explain(const ReadHandle& reader, std::string_view id, bool require_completed_before) {
  return explain_in(StoreView(reader), id, require_completed_before);
}

std::vector<TemporalEvent> what_happened_during(const ReadHandle& reader,
                                                const TimeWindow& window) {
  return reader.query_range(window);
}

Explanation explain_with(const ReadHandle& reader, std::string_view target_id,
                         const TemporalEvent& mutation, bool require_completed_before) {
  return explain_in(WhatIfView(reader, mutation), target_id, require_completed_before);
}

Explanation explain_with_on_fork_clock(const ReadHandle& reader, std::string_view target_id,
                                       const TemporalEvent& mutation,
                                       bool require_completed_before) {
  TemporalEvent stamped = mutation;
  // The view keeps a reference to the event it is given, so the stamped copy must be a local that
  // lives through the call.
  stamped.recorded_at = reader.peek_clock();
  return explain_in(WhatIfView(reader, stamped), target_id, require_completed_before);
}

}  // namespace taverin
