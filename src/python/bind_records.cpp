// TemporalEvent and TimeWindow.

#include <pybind11/stl.h>

#include <cstdint>

#include "core/temporal_event.h"
#include "python/bindings.h"
#include "python/docstrings.h"
#include "python/time_point_caster.h"
#include "python/value_semantics.h"

namespace py = pybind11;

namespace taverin::python {
namespace {

// Makes events and time windows editable Python values that can be constructed, printed and
// pickled. Printing goes through datetime where the range allows, while pickling stores integer
// ticks. The state functions come in pairs that share a fixed field order, so a change to one side
// needs the same change to the other. Constructor defaults for events are read from a default
// TemporalEvent when the module is bound.
constexpr const char* kEpochRepr =
    "datetime.datetime(1970, 1, 1, 0, 0, tzinfo=datetime.timezone.utc)";

std::string event_repr(const TemporalEvent& event) {
  // Both endings supply the quote that closes the type: an event a on branch b with type t prints
  // as <TemporalEvent id='a' branch='b' type='t' retracted> when retracted.
  return "<TemporalEvent id='" + event.id + "' branch='" + event.branch_id + "' type='" +
         event.type + (event.retracted ? "' retracted>" : "'>");
}

// ISO 8601 text of a time point; the tick count for one that datetime cannot hold.
std::string time_text(time_point value) {
  const std::int64_t ticks = value.time_since_epoch().count();
  // The range is tested before the conversion, on whole microseconds; the division drops any finer
  // part.
  if (!microseconds_in_datetime_range(ticks / kTicksPerMicrosecond)) {
    return std::to_string(ticks) + " ticks";
  }
  return time_point_to_datetime(value).attr("isoformat")().cast<std::string>();
}

std::string window_repr(const TimeWindow& window) {
  // Each bound is formatted by itself, so one may appear as ISO text and the other as ticks.
  return "<TimeWindow start=" + time_text(window.start) + " end=" + time_text(window.end) + ">";
}

// Pickled times are whole ticks, so a pickle keeps even what a datetime cannot show. A
// retraction's state has a tenth field; every other event's is the nine fields it always had.
py::tuple event_state(const TemporalEvent& event) {
  // The positions are the pickle format: existing pickles are read by index, so reordering these
  // fields would break them or swap values of the same type.
  py::tuple state = py::make_tuple(event.id, tick_count(event.valid_from),
                                   tick_count(event.valid_to), tick_count(event.recorded_at),
                                   event.type, event.data, event.causal_links, event.branch_id,
                                   event.confidence);
  if (!event.retracted) return state;
  // PySequence_Concat returns a new reference, which reinterpret_steal takes over. Nine fields
  // plus one give the ten that event_from_state accepts.
  return py::reinterpret_steal<py::tuple>(PySequence_Concat(state.ptr(), py::make_tuple(true).ptr()));
}

TemporalEvent event_from_state(const py::tuple& state) {
  if (state.size() != 9 && state.size() != 10) {
    throw py::value_error("TemporalEvent: a pickled state has 9 or 10 fields");
  }
  TemporalEvent event;
  event.id = state[0].cast<std::string>();
  event.valid_from = from_ticks(state[1].cast<std::int64_t>());
  event.valid_to = from_ticks(state[2].cast<std::int64_t>());
  event.recorded_at = from_ticks(state[3].cast<std::int64_t>());
  event.type = state[4].cast<std::string>();
  event.data = state[5].cast<std::map<std::string, std::string>>();
  event.causal_links = state[6].cast<std::vector<std::string>>();
  event.branch_id = state[7].cast<std::string>();
  event.confidence = state[8].cast<double>();
  // The size is tested first, so index 9 is never read from a nine-field state, which loads as not
  // retracted.
  event.retracted = state.size() == 10 && state[9].cast<bool>();
  return event;
}

TemporalEvent make_event(std::string id, time_point valid_from, time_point valid_to,
                         time_point recorded_at, std::string type,
                         std::map<std::string, std::string> data,
                         std::vector<std::string> causal_links, std::string branch_id,
                         double confidence, bool retracted) {
  // This is aggregate initialization, so the order must match the members of TemporalEvent. The
  // three times share a type, and swapping two of them would still compile.
  return {std::move(id),
          valid_from,
          valid_to,
          recorded_at,
          std::move(type),
          std::move(data),
          std::move(causal_links),
          std::move(branch_id),
          confidence,
          retracted};
}

py::tuple window_state(const TimeWindow& window) {
  return py::make_tuple(tick_count(window.start), tick_count(window.end));
}

TimeWindow window_from_state(const py::tuple& state) {
  // A window from 0 to 50 ticks has the state (0, 50); a tuple of another length raises ValueError
  // before any field is read.
  if (state.size() != 2) throw py::value_error("TimeWindow: a pickled state has 2 fields");
  return {from_ticks(state[0].cast<std::int64_t>()), from_ticks(state[1].cast<std::int64_t>())};
}

}  // namespace

void bind_records(py::module_& m) {
  // Reading the defaults from a real object keeps the Python constructor in step with the C++
  // struct.
  const TemporalEvent defaults;
  py::class_<TemporalEvent> event(m, "TemporalEvent", doc::kTemporalEvent);
  // The text given to arg_v is only what the signature displays, so kEpochRepr must be kept equal
  // to the struct's real default times. The dict and list defaults are converted to fresh C++
  // containers on each call, so events never share them. Reading data or causal_links likewise
  // yields a new Python container: to change the event, assign a whole dict or list.
  event
      .def(py::init(&make_event), py::arg("id") = defaults.id,
           py::arg_v("valid_from", defaults.valid_from, kEpochRepr),
           py::arg_v("valid_to", defaults.valid_to, kEpochRepr),
           py::arg_v("recorded_at", defaults.recorded_at, kEpochRepr),
           py::arg("type") = defaults.type, py::arg_v("data", defaults.data, "{}"),
           py::arg_v("causal_links", defaults.causal_links, "[]"),
           py::arg("branch_id") = defaults.branch_id, py::arg("confidence") = defaults.confidence,
           py::arg("retracted") = defaults.retracted, doc::kTemporalEventInit)
      .def_readwrite("id", &TemporalEvent::id, doc::kEventId)
      .def_readwrite("valid_from", &TemporalEvent::valid_from, doc::kEventValidFrom)
      .def_readwrite("valid_to", &TemporalEvent::valid_to, doc::kEventValidTo)
      .def_readwrite("recorded_at", &TemporalEvent::recorded_at, doc::kEventRecordedAt)
      .def_readwrite("type", &TemporalEvent::type, doc::kEventType)
      .def_readwrite("data", &TemporalEvent::data, doc::kEventData)
      .def_readwrite("causal_links", &TemporalEvent::causal_links, doc::kEventCausalLinks)
      .def_readwrite("branch_id", &TemporalEvent::branch_id, doc::kEventBranchId)
      .def_readwrite("confidence", &TemporalEvent::confidence, doc::kEventConfidence)
      .def_readwrite("retracted", &TemporalEvent::retracted, doc::kEventRetracted)
      .def("__repr__", &event_repr)
      .def(py::pickle(&event_state, &event_from_state));
  def_equality(event);
  def_copies(event);

  py::class_<TimeWindow> window(m, "TimeWindow", doc::kTimeWindow);
  // The constructor takes either no bounds or both; a call with start alone matches neither
  // overload and raises TypeError.
  window.def(py::init<>(), doc::kTimeWindowInit)
      .def(py::init<time_point, time_point>(), py::arg("start"), py::arg("end"),
           doc::kTimeWindowInitBounds)
      .def_readwrite("start", &TimeWindow::start, doc::kWindowStart)
      .def_readwrite("end", &TimeWindow::end, doc::kWindowEnd)
      .def("__repr__", &window_repr)
      .def(py::pickle(&window_state, &window_from_state));
  def_equality(window);
  def_copies(window);
}

}  // namespace taverin::python
