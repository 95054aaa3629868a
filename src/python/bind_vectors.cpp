// TemporalCore's vector search: SearchHit, search(vector=...) and the per-store ranking settings.
// The search runs with the GIL released once its arguments are read.

#include <pybind11/stl.h>

#include <limits>
#include <string>
#include <vector>

#include "core/temporal_core.h"
#include "python/bindings.h"
#include "python/docstrings.h"
#include "python/float_rows.h"
#include "python/time_point_caster.h"
#include "search/vector_query.h"

namespace py = pybind11;

namespace taverin::python {
namespace {

using OptionalNames = std::optional<std::vector<std::string>>;

std::vector<VectorSearchHit> search(const TemporalCore& core, const py::object& query,
                                    const std::optional<VectorArgument>& vector,
                                    std::size_t limit,
                                    std::size_t offset, std::optional<TimeWindow> window,
                                    std::optional<time_point> as_of,
                                    const std::optional<std::string>& branch, bool latest_only,
                                    const OptionalNames& types, const py::object& where,
                                    const OptionalNames& ids) {
  if (!query.is_none() || !where.is_none()) {
    throw py::value_error("TemporalCore.search: this build ranks by vector only; query and "
                          "where are not available");
  }
  if (!vector) throw py::value_error("TemporalCore.search: give a vector to rank by");
  VectorSearchRequest request;
  const FloatRows query_vector = read_vector(vector->object, "search");
  request.vector.assign(query_vector.values.begin(), query_vector.values.end());
  request.limit = limit;
  request.offset = offset;
  request.window = window;
  request.as_of = as_of;
  request.branch = branch;
  request.latest_only = latest_only;
  request.types = types;
  request.ids = ids;
  py::gil_scoped_release release;
  return search_by_vector(core, request);
}

py::dict settings_dict(const VectorSearchSettings& settings) {
  py::dict result;
  result["approximate_from"] = settings.approximate_from;
  result["vector_weight"] = settings.vector_weight;
  return result;
}

py::dict configure(const TemporalCore& core, std::optional<std::size_t> approximate_from,
                   std::optional<double> vector_weight) {
  VectorSearchSettings settings = core.derived_vector_index().settings();
  if (approximate_from) settings.approximate_from = *approximate_from;
  if (vector_weight) {
    if (!(*vector_weight >= 0.0) || *vector_weight == std::numeric_limits<double>::infinity()) {
      throw py::value_error("TemporalCore.configure_vector_search: vector_weight must be a "
                            "finite number >= 0");
    }
    settings.vector_weight = *vector_weight;
  }
  core.derived_vector_index().set_settings(settings);
  return settings_dict(settings);
}

}  // namespace

void bind_vector_search(py::module_& m) {
  py::class_<VectorSearchHit>(m, "SearchHit", doc::kSearchHit)
      .def_readonly("event", &VectorSearchHit::event, "The version found.")
      .def_readonly("score", &VectorSearchHit::score, doc::kSearchHitScore)
      .def_property_readonly(
          "fields", [](const VectorSearchHit&) { return std::vector<std::string>{}; },
          "The text fields the query matched; empty for a ranking by vector alone.")
      .def("__repr__", [](const VectorSearchHit& hit) {
        return "<SearchHit id='" + hit.event.id + "' score=" + std::to_string(hit.score) + ">";
      });
  auto core = py::reinterpret_borrow<py::class_<TemporalCore>>(m.attr("TemporalCore"));
  core.def("search", &search, py::arg("query") = py::none(), py::kw_only(),
           py::arg("vector") = py::none(), py::arg("limit") = 10, py::arg("offset") = 0,
           py::arg("window") = py::none(), py::arg("as_of") = py::none(),
           py::arg("branch") = py::none(), py::arg("latest_only") = true,
           py::arg("types") = py::none(), py::arg("where") = py::none(),
           py::arg("ids") = py::none(), doc::kSearch);
  core.def("configure_vector_search", &configure, py::kw_only(),
           py::arg("approximate_from") = py::none(), py::arg("vector_weight") = py::none(),
           doc::kConfigureVectorSearch);
  core.def_property_readonly(
      "vector_dimension",
      [](const TemporalCore& store) {
        const auto lock = store.read_lock();
        return store.vectors().dimension();
      },
      "The number of floats of every vector in the store; 0 before the first.");
}

}  // namespace taverin::python
