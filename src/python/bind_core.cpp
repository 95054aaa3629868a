// TemporalCore: the store, its lifecycle operations and its reasoning queries. Long native work
// runs with the GIL released; the store's own lock keeps concurrent calls correct, and no call
// waits for the GIL while it holds that lock.

#include <pybind11/stl.h>

#include "core/temporal_core.h"
#include "python/bindings.h"
#include "python/event_rows.h"
#include "python/time_point_caster.h"
#include "reasoning/allen_queries.h"
#include "reasoning/causal_walk.h"
#include "reasoning/counterfactual.h"

namespace py = pybind11;

namespace taverin::python {
namespace {

constexpr const char* kCloneDoc =
    "Deep-copy the core into an independent TemporalCore. Use for hypothetical reasoning: clone, "
    "mutate the copy, query, drop.";
constexpr const char* kWhyNotDoc =
    "Counterfactual: return one CounterfactualExplanation per refuted projection branch that "
    "contained a prediction of `id`. Empty if the event actually happened on main.";

using OptionalTime = std::optional<time_point>;
using OptionalName = std::optional<std::string>;
using WalkFunction = std::vector<std::string> (*)(const TemporalCore&, std::string_view,
                                                  OptionalTime, const OptionalName&);

// query_range with its window copied while the GIL is held, so no other thread can change it
// during the query.
std::vector<TemporalEvent> query_range_copy(const TemporalCore& core, TimeWindow window,
                                            OptionalTime as_of, const OptionalName& branch) {
  return core.query_range(window, as_of, branch);
}

// A causal query as a method: the store first, then the query's own arguments.
template <WalkFunction walk>
std::vector<std::string> walk_method(const TemporalCore& core, std::string_view id,
                                     OptionalTime as_of, const OptionalName& branch) {
  return walk(core, id, as_of, branch);
}

}  // namespace

void bind_temporal_core(py::module_& m) {
  const auto as_of = py::arg("as_of") = py::none();
  const auto branch = py::arg("branch") = py::none();
  const auto release = py::call_guard<py::gil_scoped_release>();
  py::class_<TemporalCore>(m, "TemporalCore")
      .def(py::init<>())
      .def("add_event", &TemporalCore::add_event, py::arg("event"))
      .def("add_projection", &TemporalCore::add_projection, py::arg("event"))
      .def("query_range", &query_range_copy, py::arg("window"), as_of, branch, release)
      .def("get", &TemporalCore::get, py::arg("id"), as_of, branch)
      .def("build_causal_graph", &TemporalCore::build_causal_graph, release)
      .def("has_cycle", &has_cycle, release)
      .def("get_ancestors", &walk_method<&get_ancestors>, py::arg("id"), as_of, branch, release)
      .def("get_descendants", &walk_method<&get_descendants>, py::arg("id"), as_of, branch, release)
      .def("get_causes", &walk_method<&get_causes>, py::arg("id"), as_of, branch, release)
      .def("get_effects", &walk_method<&get_effects>, py::arg("id"), as_of, branch, release)
      .def(
          "get_allen_relation",
          [](const TemporalCore&, const TemporalEvent& a, const TemporalEvent& b) {
            return get_allen_relation(a, b);
          },
          py::arg("a"), py::arg("b"))
      .def(
          "holds",
          [](const TemporalCore&, AllenRelation relation, const TemporalEvent& a,
             const TemporalEvent& b) { return holds(relation, a, b); },
          py::arg("relation"), py::arg("a"), py::arg("b"))
      .def("find_related", &find_related, py::arg("id"), py::arg("relation"), as_of, branch,
           release)
      .def("get_projections", &TemporalCore::get_projections, branch, release)
      .def("promote_branch", &TemporalCore::promote_branch, py::arg("branch"), release)
      .def("refute_branch", &TemporalCore::refute_branch, py::arg("branch"))
      .def("prune_branch", &TemporalCore::prune_branch, py::arg("branch"), release)
      .def("is_refuted", &TemporalCore::is_refuted, py::arg("branch"))
      .def("now", &TemporalCore::now)
      .def("get_all_events", &TemporalCore::get_all_events, release)
      .def("get_refuted_branches", &TemporalCore::get_refuted_branches)
      .def("clone", &TemporalCore::clone, kCloneDoc, release)
      .def("why_not", &why_not, py::arg("id"), kWhyNotDoc, release)
      .def("add_events", &add_event_rows, py::arg("events"));
}

}  // namespace taverin::python
