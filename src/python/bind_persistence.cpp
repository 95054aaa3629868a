// TemporalPersistence: the snapshot file of a store.

#include <pybind11/warnings.h>

#include <cstdint>
#include <string>

#include "core/temporal_core.h"
#include "persistence/store_files.h"
#include "persistence/temporal_persistence.h"
#include "python/bindings.h"
#include "python/docstrings.h"
#include "python/interruptible.h"
#include "python/path_argument.h"

namespace py = pybind11;

namespace taverin::python {
namespace {

// The store's own repr is nested inside, so the result ends in two closing brackets and shows the
// store's counts at the time of the call.
std::string persistence_repr(const TemporalPersistence& persistence) {
  return "<TemporalPersistence format_version=" +
         std::to_string(TemporalPersistence::format_version) +
         " core=" + core_repr(persistence.core()) + ">";
}

// The note about later changes is gathered only after the load has succeeded, so a failed load
// raises its own error and gives no warning. Both steps run without the GIL and leave a C++
// string; the Python objects are made after the lambda.
void load_snapshot(py::module_& m, TemporalPersistence& self, const PathArgument& path) {
  std::string note;
  interruptible([&] {
    const py::gil_scoped_release release;
    self.load(path.text);
    note = later_changes_beside(path.text);
  });
  if (note.empty()) return;
  note = "TemporalPersistence::load: " + note;
  // The note may carry bytes of a path that are not UTF-8. Escaping them keeps the warning from
  // failing with a decoding error.
  const py::object text = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(note.data(), static_cast<Py_ssize_t>(note.size()), "surrogateescape"));
  // The store already holds the loaded snapshot at this point. If the caller's filter turns
  // warnings into errors, load raises even though the contents have been replaced.
  py::module_::import("warnings").attr("warn")(text, m.attr("StaleSnapshotWarning"), 2);
}

}  // namespace

void bind_temporal_persistence(py::module_& m) {
  py::warnings::new_warning_type(m, "StaleSnapshotWarning", PyExc_UserWarning);
  m.attr("StaleSnapshotWarning").attr("__doc__") =
      "Warned by TemporalPersistence.load when the journal beside the snapshot holds later "
      "changes the snapshot lacks: the file alone is an older state of a durable store.";
  // The constructor takes the store by reference, so keep_alive<1, 2> makes the new object hold
  // the Python store. Without it, dropping the last other reference to the store would leave this
  // object referring to freed memory.
  py::class_<TemporalPersistence>(m, "TemporalPersistence", doc::kPersistence)
      .def(py::init<TemporalCore&>(), py::arg("core"), py::keep_alive<1, 2>(),
           doc::kPersistenceInit)
      .def(
          "save",
          [](const TemporalPersistence& self, const PathArgument& path,
             std::uint32_t format_version) {
            // The path and the version number are C++ values by now, so the file can be written
            // with the GIL released. The release is inside the lambda, which leaves the GIL held
            // when control returns to the binding.
            interruptible([&] {
              const py::gil_scoped_release release;
              self.save(path.text, format_version);
            });
          },
          py::arg("path"), py::arg("format_version") = TemporalPersistence::format_version,
          doc::kSave)
      .def(
          "load",
          [m](TemporalPersistence& self, const PathArgument& path) mutable {
            load_snapshot(m, self, path);
          },
          py::arg("path"), doc::kLoad)
      .def_property_readonly_static(
          "format_version", [](const py::object&) { return TemporalPersistence::format_version; },
          doc::kFormatVersion)
      .def("__repr__", &persistence_repr);
}

}  // namespace taverin::python
