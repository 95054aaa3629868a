// TemporalPersistence: the snapshot file of a store.

#include <cstdint>

#include "core/temporal_core.h"
#include "persistence/temporal_persistence.h"
#include "python/bindings.h"
#include "python/path_argument.h"

namespace py = pybind11;

namespace taverin::python {

void bind_temporal_persistence(py::module_& m) {
  py::class_<TemporalPersistence>(m, "TemporalPersistence")
      .def(py::init<TemporalCore&>(), py::arg("core"), py::keep_alive<1, 2>())
      .def(
          "save",
          [](const TemporalPersistence& self, const PathArgument& path,
             std::uint32_t format_version) { self.save(path.text, format_version); },
          py::arg("path"), py::arg("format_version") = TemporalPersistence::format_version)
      .def(
          "load", [](TemporalPersistence& self, const PathArgument& path) { self.load(path.text); },
          py::arg("path"))
      .def_property_readonly_static(
          "format_version", [](const py::object&) { return TemporalPersistence::format_version; });
}

}  // namespace taverin::python
