#pragma once
// Converts time points to and from timezone-aware datetime.datetime values, through whole
// microseconds.

#include <pybind11/pybind11.h>

#include "core/time_point.h"
#include "python/utf8_string_caster.h"

namespace taverin::python {

// Loads the datetime module's native interface; the module body calls it once.
void load_datetime_api();
bool is_datetime(PyObject* object);
// Nothing when object does not convert; throws for a naive datetime.
bool datetime_to_time_point(pybind11::handle object, time_point& value);
pybind11::object time_point_to_datetime(time_point value);
// True for an instant from 0001-01-01 to 9999-12-31T23:59:59.999999 UTC, the instants a
// datetime can show in UTC.
bool microseconds_in_datetime_range(std::int64_t microseconds);

}  // namespace taverin::python

namespace pybind11::detail {

template <>
struct type_caster<taverin::time_point> {
  PYBIND11_TYPE_CASTER(taverin::time_point, const_name("datetime.datetime"));

  bool load(handle source, bool) { return taverin::python::datetime_to_time_point(source, value); }

  static handle cast(taverin::time_point source, return_value_policy, handle) {
    return taverin::python::time_point_to_datetime(source).release();
  }
};

}  // namespace pybind11::detail
