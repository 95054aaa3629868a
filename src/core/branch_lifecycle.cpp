// Promotion, refutation and pruning of projection branches, and the listings that go with them.

#include <algorithm>

#include "core/temporal_core.h"

namespace taverin {

void TemporalCore::promote_branch(std::string_view branch) {
  if (branch == kMainBranch) return;
  auto branch_no = find_branch(branch);
  if (!branch_no) return;
  // Later than every recorded_at in the store, and than every reading of the clock so far.
  time_point promotion_time = now();
  for (const StoredEvent& record : records_) {
    if (record.recorded_at >= promotion_time) promotion_time = record.recorded_at + ticks{1};
  }
  promote_branch_at(*branch_no, promotion_time);
}

void TemporalCore::promote_branch_at(branch_number branch, time_point first_time) {
  if (hook_.get()) hook_.get()->branch_promoted(*this, branch_name(branch), first_time);
  // Successive transaction times in record order, so the branch's latest version stays latest.
  // A microsecond apart, so the order survives the trip through Python's datetime.
  time_point copy_time = first_time;
  const std::size_t existing = records_.size();
  for (std::size_t index = 0; index < existing; ++index) {
    if (records_[index].branch != branch) continue;
    StoredEvent copy = records_[index];
    copy.branch = kMainBranchNumber;
    copy.recorded_at = copy_time;
    copy.confidence = 1.0;
    high_water_mark_ = std::max(high_water_mark_, copy_time);
    append_record(std::move(copy));
    copy_time += ticks{kTicksPerMicrosecond};
  }
  high_water_mark_ = std::max(high_water_mark_, first_time);
  refuted_.erase(branch);
}

void TemporalCore::refute_branch(std::string_view branch) {
  if (branch == kMainBranch) return;
  if (hook_.get()) hook_.get()->branch_refuted(*this, branch);
  refuted_.insert(branches_.enter(branch));
}

void TemporalCore::prune_branch(std::string_view branch) {
  if (branch == kMainBranch) return;
  auto branch_no = find_branch(branch);
  if (!branch_no) return;
  if (hook_.get()) hook_.get()->branch_pruned(*this, branch);
  std::erase_if(records_, [&](const StoredEvent& record) { return record.branch == *branch_no; });
  rebuild_version_lists();
  mark_stale();
  refuted_.erase(*branch_no);
}

void TemporalCore::rebuild_version_lists() {
  std::vector<std::uint32_t> version_counts(ids_.end_number(), 0);
  for (const StoredEvent& record : records_) ++version_counts[record.id];
  version_lists_.assign(ids_.end_number(), {});
  for (id_number id = 0; id < version_counts.size(); ++id) {
    version_lists_[id].reserve(version_counts[id]);
  }
  // Transaction times rising with every record, the usual case, need no sorting: filed from
  // the last record back, each list comes out latest first.
  const bool rising =
      std::adjacent_find(records_.begin(), records_.end(), [](const auto& a, const auto& b) {
        return a.recorded_at >= b.recorded_at;
      }) == records_.end();
  if (rising) {
    for (record_index index = records_.size(); index-- > 0;) {
      version_lists_[records_[index].id].push_back(index);
    }
    return;
  }
  for (record_index index = 0; index < records_.size(); ++index) {
    version_lists_[records_[index].id].push_back(index);
  }
  // Each list arrives in order of addition; sorting it stably keeps that order among ties.
  auto later = [&](record_index a, record_index b) {
    return records_[a].recorded_at > records_[b].recorded_at;
  };
  constexpr std::size_t kShortList = 32;
  for (auto& list : version_lists_) {
    if (list.size() > kShortList) {
      std::stable_sort(list.begin(), list.end(), later);
      continue;
    }
    // Insertion sort allocates nothing, which matters over hundreds of thousands of short lists.
    for (std::size_t next = 1; next < list.size(); ++next) {
      const record_index moving = list[next];
      std::size_t position = next;
      for (; position > 0 && later(moving, list[position - 1]); --position) {
        list[position] = list[position - 1];
      }
      list[position] = moving;
    }
  }
}

bool TemporalCore::is_refuted(std::string_view branch) const {
  auto branch_no = find_branch(branch);
  return branch_no && is_refuted_number(*branch_no);
}

std::vector<TemporalEvent> TemporalCore::get_projections(
    const std::optional<std::string>& branch) const {
  std::vector<TemporalEvent> result;
  auto filter = resolve_filter(std::nullopt, branch);
  if (!filter) return result;
  for (record_index index = 0; index < records_.size(); ++index) {
    const StoredEvent& record = records_[index];
    if (record.branch != kMainBranchNumber && passes_branch_filter(record.branch, filter->branch)) {
      result.push_back(materialise(index));
    }
  }
  return result;
}

std::vector<std::string> TemporalCore::get_refuted_branches() const {
  std::vector<std::string> names;
  for (branch_number branch : refuted_) names.push_back(branches_.name(branch));
  return names;
}

}  // namespace taverin
