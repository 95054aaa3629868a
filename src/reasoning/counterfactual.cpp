#include "reasoning/counterfactual.h"

#include <algorithm>
#include <optional>

#include "reasoning/causal_walk.h"
#include "reasoning/store_view.h"

namespace taverin {
namespace {

// Every ancestor of start once, breadth-first, each as its latest version on any branch (refuted
// ones included) with no transaction-time limit. start itself never appears.
std::vector<TemporalEvent> unfiltered_ancestors(const ReadHandle& reader, id_number start) {
  const VisibilityFilter every_version = recorded_on_any_branch(std::nullopt);
  std::vector<TemporalEvent> ancestors;
  const StoreView view(reader);
  for (id_number ancestor :
       visible_reachable(view, WalkDirection::kAncestors, {start, every_version})) {
    ancestors.push_back(reader.materialise(reader.versions(ancestor).front()));
  }
  return ancestors;
}

}  // namespace

std::vector<CounterfactualExplanation> why_not(const ReadHandle& reader, std::string_view id) {
  std::vector<CounterfactualExplanation> entries;
  auto target = reader.find_id(id);
  if (!target) return entries;
  // The versions of id in order of addition.
  const auto versions = reader.versions(*target);
  std::vector<record_index> indices(versions.begin(), versions.end());
  std::sort(indices.begin(), indices.end());
  std::optional<std::vector<TemporalEvent>> causes;  // One walk per call, made on first need.
  for (record_index index : indices) {
    const StoredEvent& record = reader.record(index);
    // A retraction predicts no event: it only ends one.
    if (!reader.is_refuted(record.branch) || record.is_retraction()) continue;
    if (!causes) causes = unfiltered_ancestors(reader, *target);
    entries.push_back(
        {std::string(reader.branch_name(record.branch)), reader.materialise(index), *causes});
  }
  return entries;
}

}  // namespace taverin
