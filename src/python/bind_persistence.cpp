// TemporalPersistence: the snapshot file of a store.

#include "core/temporal_core.h"
#include "persistence/temporal_persistence.h"
#include "python/bindings.h"

namespace py = pybind11;

namespace taverin::python {

void bind_temporal_persistence(py::module_& m) {
  py::class_<TemporalPersistence>(m, "TemporalPersistence")
      .def(py::init<TemporalCore&>(), py::arg("core"), py::keep_alive<1, 2>())
      .def("save", &TemporalPersistence::save, py::arg("path"))
      .def("load", &TemporalPersistence::load, py::arg("path"))
      .def_property_readonly_static(
          "format_version", [](const py::object&) { return TemporalPersistence::format_version; });
}

}  // namespace taverin::python
