#include "reasoning/counterfactual.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_set>

namespace taverin {
namespace {

// Every ancestor of start once, breadth-first, each as its latest version on any branch (refuted
// ones included) with no transaction-time limit. start itself never appears.
std::vector<TemporalEvent> unfiltered_ancestors(const TemporalCore& core, id_number start) {
  const CausalAdjacency& graph = core.causal_adjacency();
  std::vector<TemporalEvent> ancestors;
  std::unordered_set<id_number> visited{start};
  std::deque<id_number> queue{start};
  while (!queue.empty()) {
    const id_number current = queue.front();
    queue.pop_front();
    for (id_number cause : graph.causes(current)) {
      if (!visited.insert(cause).second) continue;
      const auto& versions = core.versions(cause);
      if (versions.empty()) continue;
      ancestors.push_back(core.materialise(versions.front()));
      queue.push_back(cause);
    }
  }
  return ancestors;
}

}  // namespace

std::vector<CounterfactualExplanation> why_not(const TemporalCore& core, std::string_view id) {
  auto lock = core.read_lock();
  std::vector<CounterfactualExplanation> entries;
  auto target = core.find_id(id);
  if (!target) return entries;
  // The versions of id in order of addition.
  std::vector<record_index> indices(core.versions(*target).begin(), core.versions(*target).end());
  std::sort(indices.begin(), indices.end());
  std::optional<std::vector<TemporalEvent>> causes;  // One walk per call, made on first need.
  for (record_index index : indices) {
    const StoredEvent& record = core.record(index);
    if (!core.is_refuted_number(record.branch)) continue;
    if (!causes) causes = unfiltered_ancestors(core, *target);
    entries.push_back({core.branch_name(record.branch), core.materialise(index), *causes});
  }
  return entries;
}

}  // namespace taverin
