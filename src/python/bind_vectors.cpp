// TemporalCore's vector settings: how the store ranks by vector, and the dimension its vectors
// have. The ranking itself is part of TemporalCore.search.

#include <pybind11/stl.h>

#include <limits>
#include <optional>

#include "core/temporal_core.h"
#include "python/bindings.h"
#include "python/docstrings.h"

namespace py = pybind11;

namespace taverin::python {
namespace {

// Copies the current settings, replaces what was given and stores the result in one step, so a
// refused weight changes nothing. The dict returned shows the values now in force, including those
// kept.
py::dict configure(const TemporalCore& core, std::optional<std::size_t> approximate_from,
                   std::optional<double> vector_weight) {
  const ReadHandle reader = core.read();
  VectorSearchSettings settings = reader.derived_vector_index().settings();
  if (approximate_from) settings.approximate_from = *approximate_from;
  if (vector_weight) {
    // Written as a negation because NaN fails every comparison; a plain "< 0.0" test would let it
    // through.
    if (!(*vector_weight >= 0.0) || *vector_weight == std::numeric_limits<double>::infinity()) {
      throw py::value_error("TemporalCore.configure_vector_search: vector_weight must be a "
                            "finite number >= 0");
    }
    settings.vector_weight = *vector_weight;
  }
  reader.derived_vector_index().set_settings(settings);
  py::dict result;
  result["approximate_from"] = settings.approximate_from;
  result["vector_weight"] = settings.vector_weight;
  return result;
}

}  // namespace

void bind_vector_settings(py::module_& m) {
  // Extends a class that is already registered by looking it up on the module, so TemporalCore
  // must be bound before this runs; otherwise the attribute lookup raises.
  auto core = py::reinterpret_borrow<py::class_<TemporalCore>>(m.attr("TemporalCore"));
  core.def("configure_vector_search", &configure, py::kw_only(),
           py::arg("approximate_from") = py::none(), py::arg("vector_weight") = py::none(),
           doc::kConfigureVectorSearch);
  core.def_property_readonly(
      "vector_dimension",
      [](const TemporalCore& store) {
        // The read handle is a temporary that lasts until the end of this statement, long enough
        // to fetch the number.
        return store.read().vectors().dimension();
      },
      "The number of floats of every vector in the store; 0 before the first.");
}

}  // namespace taverin::python
