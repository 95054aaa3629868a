// TemporalCore: the store, its lifecycle operations and its reasoning queries.

#include <pybind11/stl.h>

#include <set>
#include <string>

#include "core/temporal_core.h"
#include "python/arrow_columns.h"
#include "python/bindings.h"
#include "python/docstrings.h"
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

std::vector<TemporalEvent> query_range(TemporalCore& core, const TimeWindow& window,
                                       std::optional<time_point> as_of,
                                       const std::optional<std::string>& branch, bool latest_only) {
  return latest_only ? core.query_range_latest(window, as_of, branch)
                     : core.query_range(window, as_of, branch);
}

void add_table_events(TemporalCore& core, const ArrowTable& events) {
  add_events_from_arrow(core, events.object);
}

}  // namespace

std::string core_repr(const TemporalCore& core) {
  std::set<branch_number> branches;
  std::set<id_number> ids;
  for (record_index index = 0; index < core.record_count(); ++index) {
    branches.insert(core.record(index).branch);
    ids.insert(core.record(index).id);
  }
  return "<TemporalCore events=" + std::to_string(core.record_count()) +
         " ids=" + std::to_string(ids.size()) + " branches=" + std::to_string(branches.size()) +
         " refuted=" + std::to_string(core.get_refuted_branches().size()) + ">";
}

void bind_temporal_core(py::module_& m) {
  const auto as_of = py::arg("as_of") = py::none();
  const auto branch = py::arg("branch") = py::none();
  py::class_<TemporalCore>(m, "TemporalCore", doc::kTemporalCore)
      .def(py::init<>(), doc::kCoreInit)
      .def("add_event", &TemporalCore::add_event, py::arg("event"), doc::kAddEvent)
      .def("add_projection", &TemporalCore::add_projection, py::arg("event"), doc::kAddProjection)
      .def("query_range", &query_range, py::arg("window"), as_of, branch,
           py::arg("latest_only") = false, doc::kQueryRange)
      .def("get", &TemporalCore::get, py::arg("id"), as_of, branch, doc::kGet)
      .def("build_causal_graph", &TemporalCore::build_causal_graph, doc::kBuildCausalGraph)
      .def("has_cycle", &TemporalCore::has_cycle, doc::kHasCycle)
      .def("get_ancestors", &TemporalCore::get_ancestors, py::arg("id"), as_of, branch,
           doc::kGetAncestors)
      .def("get_descendants", &TemporalCore::get_descendants, py::arg("id"), as_of, branch,
           doc::kGetDescendants)
      .def("get_causes", &TemporalCore::get_causes, py::arg("id"), as_of, branch, doc::kGetCauses)
      .def("get_effects", &TemporalCore::get_effects, py::arg("id"), as_of, branch,
           doc::kGetEffects)
      .def("get_allen_relation", &TemporalCore::get_allen_relation, py::arg("a"), py::arg("b"),
           doc::kGetAllenRelation)
      .def("holds", &TemporalCore::holds, py::arg("relation"), py::arg("a"), py::arg("b"),
           doc::kHolds)
      .def("find_related", &TemporalCore::find_related, py::arg("id"), py::arg("relation"), as_of,
           branch, doc::kFindRelated)
      .def("get_projections", &TemporalCore::get_projections, branch, doc::kGetProjections)
      .def("promote_branch", &TemporalCore::promote_branch, py::arg("branch"), doc::kPromoteBranch)
      .def("refute_branch", &TemporalCore::refute_branch, py::arg("branch"), doc::kRefuteBranch)
      .def("prune_branch", &TemporalCore::prune_branch, py::arg("branch"), doc::kPruneBranch)
      .def("is_refuted", &TemporalCore::is_refuted, py::arg("branch"), doc::kIsRefuted)
      .def("now", &TemporalCore::now, doc::kNow)
      .def("get_all_events", &TemporalCore::get_all_events, doc::kGetAllEvents)
      .def("get_refuted_branches", &TemporalCore::get_refuted_branches, doc::kGetRefutedBranches)
      .def("clone", &TemporalCore::clone, kCloneDoc)
      .def("why_not", &TemporalCore::why_not, py::arg("id"), kWhyNotDoc)
      .def("history", &TemporalCore::history, py::arg("id"), branch, doc::kHistory)
      .def("to_arrow", &core_to_arrow, py::arg("window") = py::none(), as_of, branch, doc::kToArrow)
      .def("to_pandas", &core_to_pandas, py::arg("window") = py::none(), as_of, branch,
           doc::kToPandas)
      .def("add_events", &add_table_events, py::arg("events"), doc::kAddEventsTable)
      .def("__repr__", &core_repr);
}

}  // namespace taverin::python
