#pragma once
// A store's versions as pyarrow columns and back. pyarrow is imported on first use, so the
// module works without it; a missing pyarrow raises ImportError naming the optional extra.

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "core/temporal_event.h"
#include "python/utf8_string_caster.h"

namespace taverin {
class TemporalCore;
}

namespace taverin::python {

// One row per version: every record (no filter given), or the versions query_range would return
// for the window (or every record when there is none) under as_of and branch.
pybind11::object core_to_arrow(TemporalCore& core, const std::optional<TimeWindow>& window,
                               std::optional<time_point> as_of,
                               const std::optional<std::string>& branch);
pybind11::object core_to_pandas(TemporalCore& core, const std::optional<TimeWindow>& window,
                                std::optional<time_point> as_of,
                                const std::optional<std::string>& branch);
// Adds every row of a pyarrow Table or RecordBatch in the columns of core_to_arrow, in row
// order; checks every column before adding anything.
void add_events_from_arrow(TemporalCore& core, const pybind11::object& table);

}  // namespace taverin::python
