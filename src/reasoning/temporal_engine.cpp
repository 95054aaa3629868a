#include "reasoning/temporal_engine.h"

#include <algorithm>

namespace taverin {

TemporalEngine::Explanation TemporalEngine::explain(
    std::string_view id, std::optional<time_point> as_of, bool require_completed_before,
    const std::optional<std::string>& branch) const {
  Explanation explanation;
  explanation.completed_before_target = require_completed_before;
  for (const std::string& ancestor : core_->get_ancestors(id, as_of, branch)) {
    if (auto cause = core_->get(ancestor, as_of, branch)) {
      explanation.causes.push_back(std::move(*cause));
    }
  }
  auto& causes = explanation.causes;
  std::stable_sort(causes.begin(), causes.end(),
                   [](const auto& a, const auto& b) { return a.valid_from < b.valid_from; });
  if (!require_completed_before) return explanation;
  // Only causes that had ended by the instant the target began; a target not visible under the
  // same filters removes nothing.
  if (auto target = core_->get(id, as_of, branch)) {
    std::erase_if(causes,
                  [&](const TemporalEvent& cause) { return cause.valid_to > target->valid_from; });
  }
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
