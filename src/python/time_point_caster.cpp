#include "python/time_point_caster.h"

// datetime.h gives each translation unit its own interface pointer, so every use lives here.
#include <datetime.h>

#include <cmath>

namespace py = pybind11;

namespace taverin::python {
namespace {

constexpr double kMicrosecondsPerSecond = 1'000'000.0;
constexpr const char* kNaiveDatetimeMessage =
    "TAVERIN time_point caster: naive datetime is ambiguous. Pass a tz-aware datetime, e.g. "
    "datetime.now(timezone.utc).";

// tzinfo as the object reports it; None when reading it fails.
py::object tzinfo_of(py::handle object) {
  PyObject* tzinfo = PyObject_GetAttrString(object.ptr(), "tzinfo");
  if (!tzinfo) {
    PyErr_Clear();
    return py::none();
  }
  return py::reinterpret_steal<py::object>(tzinfo);
}

}  // namespace

void load_datetime_api() {
  PyDateTime_IMPORT;
  if (!PyDateTimeAPI) throw py::error_already_set();
}

bool is_datetime(PyObject* object) { return PyDateTime_Check(object); }

bool datetime_to_time_point(py::handle object, time_point& value) {
  if (!object || !is_datetime(object.ptr())) return false;
  if (tzinfo_of(object).is_none()) throw py::value_error(kNaiveDatetimeMessage);
  double seconds = object.attr("timestamp")().cast<double>();
  auto microseconds = static_cast<std::int64_t>(std::round(seconds * kMicrosecondsPerSecond));
  value = from_ticks(microseconds * kTicksPerMicrosecond);
  return true;
}

py::object time_point_to_datetime(time_point value) {
  std::int64_t microseconds = value.time_since_epoch().count() / kTicksPerMicrosecond;
  double seconds = static_cast<double>(microseconds) / kMicrosecondsPerSecond;
  py::module_ datetime = py::module_::import("datetime");
  return datetime.attr("datetime").attr("fromtimestamp")(seconds,
                                                          datetime.attr("timezone").attr("utc"));
}

}  // namespace taverin::python
