#include "python/time_point_caster.h"

// datetime.h gives each translation unit its own interface pointer, so every use lives here.
#include <datetime.h>

#include <chrono>
#include <optional>
#include <string>

namespace py = pybind11;

namespace taverin::python {
namespace {

constexpr std::int64_t kMicrosecondsPerSecond = 1'000'000;
constexpr std::int64_t kMicrosecondsPerDay = 86'400 * kMicrosecondsPerSecond;
// 0001-01-01T00:00:00 and 9999-12-31T23:59:59.999999 UTC, the range of datetime.datetime.
constexpr std::int64_t kFirstDatetimeMicroseconds = -62'135'596'800'000'000;
constexpr std::int64_t kLastDatetimeMicroseconds = 253'402'300'799'999'999;
constexpr const char* kNaiveDatetimeMessage =
    "TAVERIN time_point caster: naive datetime is ambiguous. Pass a tz-aware datetime, e.g. "
    "datetime.now(timezone.utc).";
const std::string kOutsideUtcRangeMessage =
    "TAVERIN time_point caster: the instant lies outside the years 1 to 9999 in UTC, so it could "
    "not be read back as a datetime: ";

// tzinfo as the object reports it; None when reading it fails.
py::object tzinfo_of(py::handle object) {
  PyObject* tzinfo = PyObject_GetAttrString(object.ptr(), "tzinfo");
  if (!tzinfo) {
    PyErr_Clear();
    return py::none();
  }
  return py::reinterpret_steal<py::object>(tzinfo);
}

// The aware UTC datetime of an instant, built from its calendar fields; nothing outside the
// years datetime can hold.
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

// The datetime's own calendar fields as microseconds since the epoch, as if they were UTC.
std::int64_t local_microseconds(PyObject* object) {
  using namespace std::chrono;
  const year_month_day date{year{PyDateTime_GET_YEAR(object)},
                            month{unsigned(PyDateTime_GET_MONTH(object))},
                            day{unsigned(PyDateTime_GET_DAY(object))}};
  const std::int64_t days = sys_days{date}.time_since_epoch().count();
  const std::int64_t seconds = PyDateTime_DATE_GET_HOUR(object) * 3600 +
                               PyDateTime_DATE_GET_MINUTE(object) * 60 +
                               PyDateTime_DATE_GET_SECOND(object);
  return days * kMicrosecondsPerDay + seconds * kMicrosecondsPerSecond +
         PyDateTime_DATE_GET_MICROSECOND(object);
}

std::int64_t timedelta_microseconds(PyObject* delta) {
  if (!PyDelta_Check(delta)) throw py::type_error("utcoffset() must return a timedelta or None");
  return std::int64_t{PyDateTime_DELTA_GET_DAYS(delta)} * kMicrosecondsPerDay +
         std::int64_t{PyDateTime_DELTA_GET_SECONDS(delta)} * kMicrosecondsPerSecond +
         PyDateTime_DELTA_GET_MICROSECONDS(delta);
}

// The proleptic Gregorian year of an instant, for messages about instants datetime cannot hold.
int utc_year(std::int64_t microseconds) {
  using namespace std::chrono;
  const sys_days day =
      floor<days>(sys_time<std::chrono::microseconds>{std::chrono::microseconds{microseconds}});
  return int(year_month_day{day}.year());
}

}  // namespace

void load_datetime_api() {
  PyDateTime_IMPORT;
  if (!PyDateTimeAPI) throw py::error_already_set();
}

bool is_datetime(PyObject* object) {
  return PyDateTime_Check(object);
}

bool microseconds_in_datetime_range(std::int64_t microseconds) {
  return microseconds >= kFirstDatetimeMicroseconds && microseconds <= kLastDatetimeMicroseconds;
}

bool datetime_to_time_point(py::handle object, time_point& value) {
  if (!object || !is_datetime(object.ptr())) return false;
  std::int64_t microseconds = local_microseconds(object.ptr());
  // The UTC zone itself needs no call back into Python.
  if (PyDateTime_DATE_GET_TZINFO(object.ptr()) != PyDateTime_TimeZone_UTC) {
    if (tzinfo_of(object).is_none()) throw py::value_error(kNaiveDatetimeMessage);
    // An aware datetime is one whose utcoffset() is not None; a tzinfo that answers None leaves
    // it naive.
    py::object offset = object.attr("utcoffset")();
    if (offset.is_none()) throw py::value_error(kNaiveDatetimeMessage);
    microseconds -= timedelta_microseconds(offset.ptr());
  }
  if (!microseconds_in_datetime_range(microseconds)) {
    throw py::value_error(kOutsideUtcRangeMessage + py::repr(object).cast<std::string>());
  }
  value = from_ticks(microseconds * kTicksPerMicrosecond);
  return true;
}

py::object time_point_to_datetime(time_point value) {
  // Truncates toward zero: -15 ticks are -1 microsecond.
  std::int64_t microseconds = value.time_since_epoch().count() / kTicksPerMicrosecond;
  if (auto converted = utc_datetime_from_microseconds(microseconds)) return *converted;
  throw py::value_error("year " + std::to_string(utc_year(microseconds)) + " is out of range");
}

}  // namespace taverin::python
