#pragma once
// A store's versions as pyarrow columns and back. The export layer builds the columns as Arrow
// C data arrays; this imports them into pyarrow. pyarrow is imported on first use, so the
// module works without it; a missing pyarrow raises ImportError naming the optional extra.

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "core/temporal_event.h"
#include "export/columns.h"
#include "python/utf8_string_caster.h"
#include "vectors/vector_rows.h"

namespace taverin {
class TemporalCore;
}

namespace taverin::python {

// Python objects that stubs and help() name by their library type, checked by the code that
// takes them, so the module never imports pyarrow or pandas to describe itself.
struct ArrowTable {
  pybind11::object object;
};
struct PandasDataFrame {
  pybind11::object object;
};

// One row per version the filter selects (export/columns.h); with_ticks adds the exact times as
// int64 tick columns and makes the timestamps microseconds; with_vectors adds, last, each version's
// unit-length vector as a list of float32 (null for a version without one).
ArrowTable core_to_arrow(TemporalCore& core, const ExportFilter& filter, bool with_ticks,
                         bool with_vectors = false);
PandasDataFrame core_to_pandas(TemporalCore& core, const ExportFilter& filter,
                               bool with_vectors = false);
// One row per branch name the store knows: its name, how many versions it holds, and whether it
// is refuted.
ArrowTable core_branch_states(TemporalCore& core);
// Adds every row of a pyarrow Table or RecordBatch in the columns of core_to_arrow, in row
// order; checks every column before adding anything. A vector column gives its rows' versions
// their vectors (a null row none); vectors, when given, holds one row per table row instead.
void add_events_from_arrow(TemporalCore& core, const pybind11::object& table,
                           const VectorBatch& vectors = {});
// A pandas DataFrame with columns of TemporalCore.to_pandas (any subset holding "id"), as
// add_events_from_arrow takes the same columns of to_arrow.
void add_events_from_pandas(TemporalCore& core, const pybind11::object& frame);

}  // namespace taverin::python

namespace pybind11::detail {

template <class Wrapper>
struct named_object_caster {
  bool load(handle source, bool) {
    value.object = reinterpret_borrow<object>(source);
    return true;
  }
  static handle cast(const Wrapper& source, return_value_policy, handle) {
    return source.object.inc_ref();
  }
  Wrapper value;
};

template <>
struct type_caster<taverin::python::ArrowTable> : named_object_caster<taverin::python::ArrowTable> {
  static constexpr auto name = const_name("pyarrow.Table");
  template <class T>
  using cast_op_type = taverin::python::ArrowTable&;
  explicit operator taverin::python::ArrowTable&() { return value; }
};

template <>
struct type_caster<taverin::python::PandasDataFrame>
    : named_object_caster<taverin::python::PandasDataFrame> {
  static constexpr auto name = const_name("pandas.DataFrame");
  template <class T>
  using cast_op_type = taverin::python::PandasDataFrame&;
  explicit operator taverin::python::PandasDataFrame&() { return value; }
};

}  // namespace pybind11::detail
