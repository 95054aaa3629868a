#include "reasoning/temporal_engine.h"

#include <algorithm>

#include "reasoning/causal_walk.h"

namespace taverin {
namespace {

// The record get() would return for id under the filter.
std::optional<record_index> latest_visible(const TemporalCore& core, id_number id,
                                           const VisibilityFilter& filter) {
  for (record_index index : core.versions(id)) {
    if (core.is_visible(core.record(index), filter)) return index;
  }
  return std::nullopt;
}

}  // namespace

TemporalEngine::Explanation TemporalEngine::explain(
    std::string_view id, std::optional<time_point> as_of, bool require_completed_before,
    const std::optional<std::string>& branch) const {
  Explanation explanation;
  explanation.completed_before_target = require_completed_before;
  auto filter = core_->resolve_filter(as_of, branch);
  if (!filter) return explanation;
  // Works on record indices and materialises only the causes that are kept.
  std::vector<record_index> causes;
  for (id_number ancestor :
       walk_causal_graph(*core_, WalkDirection::kAncestors, id, as_of, branch)) {
    if (auto version = latest_visible(*core_, ancestor, *filter)) causes.push_back(*version);
  }
  auto valid_from = [&](record_index index) { return core_->record(index).valid_from; };
  std::stable_sort(causes.begin(), causes.end(),
                   [&](record_index a, record_index b) { return valid_from(a) < valid_from(b); });
  // Only causes that had ended by the instant the target began; a target not visible under the
  // same filters removes nothing.
  auto target_id = core_->find_id(id);
  auto target = target_id ? latest_visible(*core_, *target_id, *filter) : std::nullopt;
  if (require_completed_before && target) {
    const time_point target_start = core_->record(*target).valid_from;
    std::erase_if(causes,
                  [&](record_index index) { return core_->record(index).valid_to > target_start; });
  }
  explanation.causes.reserve(causes.size());
  for (record_index index : causes) explanation.causes.push_back(core_->materialise(index));
  return explanation;
}

std::vector<TemporalEvent> TemporalEngine::what_happened_during(
    const TimeWindow& window, std::optional<time_point> as_of,
    const std::optional<std::string>& branch) const {
  return core_->query_range(window, as_of, branch);
}

TemporalEngine::Explanation TemporalEngine::explain_with(
    std::string_view target_id, const TemporalEvent& mutation, std::optional<time_point> as_of,
    bool require_completed_before, const std::optional<std::string>& branch) const {
  TemporalCore fork = core_->clone();
  fork.add_event(mutation);
  return TemporalEngine(fork).explain(target_id, as_of, require_completed_before, branch);
}

TemporalEngine::Explanation TemporalEngine::explain_with_on_fork_clock(
    std::string_view target_id, const TemporalEvent& mutation, std::optional<time_point> as_of,
    bool require_completed_before, const std::optional<std::string>& branch) const {
  TemporalEvent stamped = mutation;
  TemporalCore fork = core_->clone();
  stamped.recorded_at = fork.now();
  fork.add_event(stamped);
  return TemporalEngine(fork).explain(target_id, as_of, require_completed_before, branch);
}

}  // namespace taverin
