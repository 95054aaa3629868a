// TemporalCore: the store, its lifecycle operations and its reasoning queries.

#include <pybind11/stl.h>

#include "core/temporal_core.h"
#include "python/bindings.h"
#include "python/time_point_caster.h"

namespace py = pybind11;

namespace taverin::python {
namespace {

constexpr const char* kCloneDoc =
    "Deep-copy the core into an independent TemporalCore. Use for hypothetical reasoning: clone, "
    "mutate the copy, query, drop.";
constexpr const char* kWhyNotDoc =
    "Counterfactual: return one CounterfactualExplanation per refuted projection branch that "
    "contained a prediction of `id`. Empty if the event actually happened on main.";

}  // namespace

void bind_temporal_core(py::module_& m) {
  const auto as_of = py::arg("as_of") = py::none();
  const auto branch = py::arg("branch") = py::none();
  py::class_<TemporalCore>(m, "TemporalCore")
      .def(py::init<>())
      .def("add_event", &TemporalCore::add_event, py::arg("event"))
      .def("add_projection", &TemporalCore::add_projection, py::arg("event"))
      .def("query_range", &TemporalCore::query_range, py::arg("window"), as_of, branch)
      .def("get", &TemporalCore::get, py::arg("id"), as_of, branch)
      .def("build_causal_graph", &TemporalCore::build_causal_graph)
      .def("has_cycle", &TemporalCore::has_cycle)
      .def("get_ancestors", &TemporalCore::get_ancestors, py::arg("id"), as_of, branch)
      .def("get_descendants", &TemporalCore::get_descendants, py::arg("id"), as_of, branch)
      .def("get_causes", &TemporalCore::get_causes, py::arg("id"), as_of, branch)
      .def("get_effects", &TemporalCore::get_effects, py::arg("id"), as_of, branch)
      .def("get_allen_relation", &TemporalCore::get_allen_relation, py::arg("a"), py::arg("b"))
      .def("holds", &TemporalCore::holds, py::arg("relation"), py::arg("a"), py::arg("b"))
      .def("find_related", &TemporalCore::find_related, py::arg("id"), py::arg("relation"), as_of,
           branch)
      .def("get_projections", &TemporalCore::get_projections, branch)
      .def("promote_branch", &TemporalCore::promote_branch, py::arg("branch"))
      .def("refute_branch", &TemporalCore::refute_branch, py::arg("branch"))
      .def("prune_branch", &TemporalCore::prune_branch, py::arg("branch"))
      .def("is_refuted", &TemporalCore::is_refuted, py::arg("branch"))
      .def("now", &TemporalCore::now)
      .def("get_all_events", &TemporalCore::get_all_events)
      .def("get_refuted_branches", &TemporalCore::get_refuted_branches)
      .def("clone", &TemporalCore::clone, kCloneDoc)
      .def("why_not", &TemporalCore::why_not, py::arg("id"), kWhyNotDoc);
}

}  // namespace taverin::python
