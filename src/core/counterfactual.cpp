// The counterfactual query: the refuted predictions of an event and their would-have-been causes.

#include "core/counterfactual.h"

#include <deque>

#include "core/temporal_core.h"

namespace taverin {
namespace {

// Every ancestor of start once, breadth-first, each as its latest version on any branch (refuted
// ones included) with no transaction-time limit. start itself never appears.
std::vector<TemporalEvent> unfiltered_ancestors(TemporalCore& core, id_number start) {
  const auto& causes = core.causal_adjacency().causes;
  std::vector<TemporalEvent> ancestors;
  std::vector<bool> visited(core.id_count(), false);
  std::deque<id_number> queue{start};
  visited[start] = true;
  while (!queue.empty()) {
    const id_number current = queue.front();
    queue.pop_front();
    if (current >= causes.size()) continue;
    for (id_number cause : causes[current]) {
      if (visited[cause]) continue;
      visited[cause] = true;
      const auto& versions = core.versions(cause);
      if (versions.empty()) continue;
      ancestors.push_back(core.materialise(versions.front()));
      queue.push_back(cause);
    }
  }
  return ancestors;
}

}  // namespace

std::vector<CounterfactualExplanation> TemporalCore::why_not(std::string_view id) {
  std::vector<CounterfactualExplanation> entries;
  auto target = find_id(id);
  if (!target) return entries;
  causal_adjacency();
  std::optional<std::vector<TemporalEvent>> causes;  // One walk per call, made on first need.
  for (record_index index = 0; index < records_.size(); ++index) {
    const StoredEvent& record = records_[index];
    if (record.id != *target || !is_refuted_number(record.branch)) continue;
    if (!causes) causes = unfiltered_ancestors(*this, *target);
    entries.push_back({branch_name(record.branch), materialise(index), *causes});
  }
  return entries;
}

}  // namespace taverin
