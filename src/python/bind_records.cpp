// TemporalEvent and TimeWindow.

#include <pybind11/stl.h>

#include "core/temporal_event.h"
#include "python/bindings.h"
#include "python/time_point_caster.h"

namespace py = pybind11;

namespace taverin::python {
namespace {

std::string event_repr(const TemporalEvent& event) {
  return "<TemporalEvent id='" + event.id + "' branch='" + event.branch_id + "' type='" +
         event.type + "'>";
}

}  // namespace

void bind_records(py::module_& m) {
  py::class_<TemporalEvent>(m, "TemporalEvent")
      .def(py::init<>())
      .def_readwrite("id", &TemporalEvent::id)
      .def_readwrite("valid_from", &TemporalEvent::valid_from)
      .def_readwrite("valid_to", &TemporalEvent::valid_to)
      .def_readwrite("recorded_at", &TemporalEvent::recorded_at)
      .def_readwrite("type", &TemporalEvent::type)
      .def_readwrite("data", &TemporalEvent::data)
      .def_readwrite("causal_links", &TemporalEvent::causal_links)
      .def_readwrite("branch_id", &TemporalEvent::branch_id)
      .def_readwrite("confidence", &TemporalEvent::confidence)
      .def("__repr__", &event_repr);

  py::class_<TimeWindow>(m, "TimeWindow")
      .def(py::init<>())
      .def(py::init<time_point, time_point>(), py::arg("start"), py::arg("end"))
      .def_readwrite("start", &TimeWindow::start)
      .def_readwrite("end", &TimeWindow::end);
}

}  // namespace taverin::python
