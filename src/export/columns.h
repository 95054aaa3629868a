#pragma once
// A store's versions as Arrow columns: which records an export selects, and their columns
// filled as Arrow C data interface arrays that any Arrow library imports without copying.
//
// Everything here runs without a scripting runtime: the binding releases its interpreter lock,
// builds a batch under one read handle, takes the lock back and imports the batch.

#include <optional>
#include <vector>

#include "core/read_handle.h"
#include "core/time_point.h"
#include "export/arrow_c_data.h"

namespace taverin {

class TemporalCore;

// Which versions an export holds: every record (no filter given), or the versions query_range
// would return for the read's window (or every visible record when there is none) under its
// as_of, branch and latest_only (which keeps each id's latest visible version, so no version of
// a retracted id); of those, with since, only the ones recorded after it. A prefix keeps the
// scope's versions, walked alone, so a scoped export costs its scope. Retractions are versions
// like any other where every visible record is exported, and never in a window's versions.
struct ExportFilter {
  ReadFilter read;
  std::optional<time_point> since;
};

// The columns beyond the event's own fields. ticks adds the exact times as int64 tick columns
// (and makes the timestamps microseconds); vectors adds each version's unit-length vector as a
// list of float32, null for a version without one; retracted adds, last, a boolean true for the
// retractions. An export adds retracted itself when one of its rows is a retraction, so the
// export of versions that hold none has the columns it always had.
struct ExportColumns {
  bool ticks = false;
  bool vectors = false;
  bool retracted = false;
};

// One struct array (one column per child) and its schema. Owns both until a consumer moves them
// out (setting their release to null), and releases what is left when it goes. Moving the batch
// moves the two root structs, which Arrow allows: their children live apart from them.
class ArrowBatch {
 public:
  ArrowBatch();
  ArrowBatch(ArrowBatch&& other) noexcept;
  ArrowBatch& operator=(ArrowBatch&&) = delete;
  ArrowBatch(const ArrowBatch&) = delete;
  ArrowBatch& operator=(const ArrowBatch&) = delete;
  ~ArrowBatch();

  ArrowSchema* schema() { return &schema_; }
  ArrowArray* array() { return &array_; }

 private:
  ArrowSchema schema_;
  ArrowArray array_;
};

// The column names, in order: the event's fields, then with ticks the three tick columns, then
// with vectors the vector column, then with retracted the retracted column.
std::vector<const char*> export_column_names(ExportColumns columns);

// The records of the handle's view recorded after since (every one when absent), in the view's
// order: ascending valid_from under a window, else order of addition (see ExportFilter).
std::vector<record_index> selected_records(const ReadHandle& reader,
                                           std::optional<time_point> since);

// The export of the filter's versions, built under one read handle.
ArrowBatch export_events(const TemporalCore& core, const ExportFilter& filter,
                         ExportColumns columns);
ArrowBatch export_events(const ReadHandle& reader, std::optional<time_point> since,
                         ExportColumns columns);

// One row per branch name the store knows: "branch_id", "versions" (int64) and "refuted" (bool).
ArrowBatch export_branch_states(const TemporalCore& core);

// Time columns are nanoseconds, which hold every 100 ns tick exactly, when every time of an
// export lies in the years 1677 to 2262 that 64-bit nanoseconds reach; otherwise microseconds,
// as datetimes show them (ticks truncated toward zero).
bool ticks_fit_nanoseconds(std::int64_t ticks);

}  // namespace taverin
