// TemporalPersistence: the snapshot file of a store.

#include <cstdint>

#include "core/temporal_core.h"
#include "persistence/temporal_persistence.h"
#include "python/bindings.h"
#include "python/docstrings.h"
#include "python/path_argument.h"

namespace py = pybind11;

namespace taverin::python {
namespace {

std::string persistence_repr(const TemporalPersistence& persistence) {
  return "<TemporalPersistence format_version=" +
         std::to_string(TemporalPersistence::format_version) +
         " core=" + core_repr(persistence.core()) + ">";
}

}  // namespace

void bind_temporal_persistence(py::module_& m) {
  const auto release = py::call_guard<py::gil_scoped_release>();
  py::class_<TemporalPersistence>(m, "TemporalPersistence", doc::kPersistence)
      .def(py::init<TemporalCore&>(), py::arg("core"), py::keep_alive<1, 2>(),
           doc::kPersistenceInit)
      .def(
          "save",
          [](const TemporalPersistence& self, const PathArgument& path,
             std::uint32_t format_version) { self.save(path.text, format_version); },
          py::arg("path"), py::arg("format_version") = TemporalPersistence::format_version, release,
          doc::kSave)
      .def(
          "load", [](TemporalPersistence& self, const PathArgument& path) { self.load(path.text); },
          py::arg("path"), release, doc::kLoad)
      .def_property_readonly_static(
          "format_version", [](const py::object&) { return TemporalPersistence::format_version; },
          doc::kFormatVersion)
      .def("__repr__", &persistence_repr);
}

}  // namespace taverin::python
