// Promotion, refutation and pruning of projection branches, and the listings that go with them.

#include <algorithm>
#include <vector>

#include "base/interruption.h"
#include "core/temporal_core.h"

namespace taverin {

void TemporalCore::promote_branch(std::string_view branch) {
  if (branch == kMainBranch) return;
  ExclusiveLock lock(mutex_);
  auto branch_no = state_.branches.find(branch);
  if (!branch_no) return;
  // Later than every recorded_at in the store, and than every reading of the clock so far.
  time_point promotion_time = now_locked();
  std::int64_t copies = 0;
  for (const StoredEvent& record : state_.records) {
    if (record.recorded_at >= promotion_time) {
      promotion_time = next_microsecond_after(record.recorded_at);
    }
    copies += record.branch == *branch_no;
  }
  check_clock_reaches(promotion_time + std::max<std::int64_t>(copies - 1, 0) * kMicrosecond);
  promote_branch_locked(*branch_no, promotion_time);
}

void TemporalCore::promote_branch_at(std::string_view branch, time_point first_time) {
  ExclusiveLock lock(mutex_);
  if (auto branch_no = state_.branches.find(branch)) {
    promote_branch_locked(*branch_no, first_time);
  } else if (first_time > state_.high_water_mark) {
    if (hook_.get()) hook_.get()->clock_moved(read_held(), first_time);
    state_.high_water_mark = first_time;
  }
}

void TemporalCore::promote_branch_locked(branch_number branch, time_point first_time) {
  if (hook_.get())
    hook_.get()->branch_promoted(read_held(), state_.branches.name(branch), first_time);
  // Successive transaction times in record order, so the branch's latest version stays latest.
  // A microsecond apart, so the order survives the trip through Python's datetime. The copies
  // share their originals' links and data in the pools.
  time_point copy_time = first_time;
  time_point last_copy_time = first_time;
  const std::size_t existing = state_.records.size();
  std::vector<float> row_copy;
  for (std::size_t index = 0; index < existing; ++index) {
    if (state_.records[index].branch != branch) continue;
    StoredEvent copy = state_.records[index];
    copy.branch = kMainBranchNumber;
    copy.recorded_at = copy_time;
    copy.confidence = 1.0;
    append_record(copy);
    if (auto row = state_.vectors.row_of(static_cast<record_index>(index))) {
      // Copied out first: appending may move the pool the row lies in.
      const auto values = state_.vectors.row(*row);
      row_copy.assign(values.begin(), values.end());
      state_.vectors.append_normalised(static_cast<record_index>(state_.records.size() - 1),
                                       row_copy);
    }
    last_copy_time = copy_time;
    copy_time += kMicrosecond;
  }
  state_.high_water_mark = std::max(state_.high_water_mark, last_copy_time);
  state_.refuted.erase(branch);
}

void TemporalCore::refute_branch(std::string_view branch) {
  if (branch == kMainBranch) return;
  ExclusiveLock lock(mutex_);
  refute_branch_locked(branch);
}

void TemporalCore::refute_branch_locked(std::string_view branch) {
  if (branch == kMainBranch) return;
  if (hook_.get()) hook_.get()->branch_refuted(read_held(), branch);
  state_.refuted.insert(state_.branches.enter(branch));
}

void TemporalCore::prune_branch(std::string_view branch) {
  if (branch == kMainBranch) return;
  ExclusiveLock lock(mutex_);
  auto branch_no = state_.branches.find(branch);
  if (!branch_no) return;
  if (hook_.get()) hook_.get()->branch_pruned(read_held(), branch);
  erase_branch_records(*branch_no);
  state_.refuted.erase(*branch_no);
}

void TemporalCore::erase_branch_records(branch_number branch) {
  const InterruptionHold whole;  // The live store is rebuilt: no stopping half-way.
  std::vector<bool> dropped(state_.records.size());
  for (record_index index = 0; index < state_.records.size(); ++index) {
    dropped[index] = state_.records[index].branch == branch;
  }
  drop_records(dropped);
  rebuild_derived();
}

bool TemporalCore::is_refuted(std::string_view branch) const {
  const ReadHandle reader = read();
  auto branch_no = reader.find_branch(branch);
  return branch_no && reader.is_refuted(*branch_no);
}

std::vector<TemporalEvent> TemporalCore::get_projections(
    const std::optional<std::string>& branch, const std::optional<std::string>& prefix) const {
  ReadFilter filter;
  filter.branch = branch;
  filter.prefix = prefix;
  return read(std::move(filter)).projections();
}

std::vector<std::string> TemporalCore::get_refuted_branches() const {
  return read().refuted_branch_names();
}

}  // namespace taverin
