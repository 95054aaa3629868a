#include "python/time_point_caster.h"

// datetime.h gives each translation unit its own interface pointer, so every use lives here.
#include <datetime.h>

#include <chrono>
#include <cmath>
#include <optional>

namespace py = pybind11;

namespace taverin::python {
namespace {

constexpr double kMicrosecondsPerSecond = 1'000'000.0;
// 0001-01-01T00:00:00 and 9999-12-31T23:59:59.999999 UTC, the range of datetime.datetime.
constexpr std::int64_t kFirstDatetimeMicroseconds = -62'135'596'800'000'000;
constexpr std::int64_t kLastDatetimeMicroseconds = 253'402'300'799'999'999;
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

// The aware UTC datetime that datetime.fromtimestamp(microseconds / 1e6, timezone.utc) gives,
// built directly from calendar fields; nothing outside the years datetime can hold, where
// fromtimestamp itself reports the error.
std::optional<py::object> utc_datetime_from_microseconds(std::int64_t microseconds) {
  using namespace std::chrono;
  if (microseconds < kFirstDatetimeMicroseconds || microseconds > kLastDatetimeMicroseconds) {
    return std::nullopt;
  }
  sys_time<std::chrono::microseconds> instant{std::chrono::microseconds{microseconds}};
  sys_days day = floor<days>(instant);
  year_month_day date{day};
  hh_mm_ss time{instant - day};
  PyObject* result = PyDateTimeAPI->DateTime_FromDateAndTime(
      int(date.year()), unsigned(date.month()), unsigned(date.day()), time.hours().count(),
      time.minutes().count(), int(time.seconds().count()), int(time.subseconds().count()),
      PyDateTime_TimeZone_UTC, PyDateTimeAPI->DateTimeType);
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// The seconds timestamp() gives for a plain datetime in the UTC timezone, read from its fields
// without calling back into Python: the exact microsecond count divided by a million, as
// timestamp() divides it, while that count fits a double exactly. Nothing otherwise (subclasses,
// other zones, far years), where timestamp() itself is asked.
std::optional<double> utc_timestamp_from_fields(PyObject* object) {
  using namespace std::chrono;
  constexpr std::int64_t kExactInDouble = std::int64_t{1} << 53;
  if (!PyDateTime_CheckExact(object) ||
      PyDateTime_DATE_GET_TZINFO(object) != PyDateTime_TimeZone_UTC) {
    return std::nullopt;
  }
  const sys_days day{year_month_day{
      year{PyDateTime_GET_YEAR(object)}, month{static_cast<unsigned>(PyDateTime_GET_MONTH(object))},
      std::chrono::day{static_cast<unsigned>(PyDateTime_GET_DAY(object))}}};
  const auto instant = day + hours{PyDateTime_DATE_GET_HOUR(object)} +
                       minutes{PyDateTime_DATE_GET_MINUTE(object)} +
                       seconds{PyDateTime_DATE_GET_SECOND(object)} +
                       microseconds{PyDateTime_DATE_GET_MICROSECOND(object)};
  const std::int64_t count = time_point_cast<microseconds>(instant).time_since_epoch().count();
  if (count >= kExactInDouble || count <= -kExactInDouble) return std::nullopt;
  return static_cast<double>(count) / kMicrosecondsPerSecond;
}

}  // namespace

void load_datetime_api() {
  PyDateTime_IMPORT;
  if (!PyDateTimeAPI) throw py::error_already_set();
}

bool is_datetime(PyObject* object) {
  return PyDateTime_Check(object);
}

bool datetime_to_time_point(py::handle object, time_point& value) {
  if (!object || !is_datetime(object.ptr())) return false;
  auto fast = utc_timestamp_from_fields(object.ptr());
  if (!fast && tzinfo_of(object).is_none()) throw py::value_error(kNaiveDatetimeMessage);
  double seconds = fast ? *fast : object.attr("timestamp")().cast<double>();
  auto microseconds = static_cast<std::int64_t>(std::round(seconds * kMicrosecondsPerSecond));
  value = from_ticks(microseconds * kTicksPerMicrosecond);
  return true;
}

py::object time_point_to_datetime(time_point value) {
  // Truncates toward zero: -15 ticks are -1 microsecond.
  std::int64_t microseconds = value.time_since_epoch().count() / kTicksPerMicrosecond;
  if (auto fast = utc_datetime_from_microseconds(microseconds)) return *fast;
  double seconds = static_cast<double>(microseconds) / kMicrosecondsPerSecond;
  py::module_ datetime = py::module_::import("datetime");
  return datetime.attr("datetime")
      .attr("fromtimestamp")(seconds, datetime.attr("timezone").attr("utc"));
}

}  // namespace taverin::python
