// AllenRelation, the explanation records and TemporalEngine.

#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <string>
#include <vector>

#include "python/bindings.h"
#include "python/docstrings.h"
#include "python/interruptible.h"
#include "python/time_point_caster.h"
#include "python/value_semantics.h"
#include "reasoning/allen_relation.h"
#include "reasoning/counterfactual.h"
#include "reasoning/temporal_engine.h"

namespace py = pybind11;

namespace taverin::python {
namespace {

// Lets Python ask a TemporalEngine why an event happened, what happened in a window, and what a
// hypothetical event would change. Each query method takes one read handle for the given as_of and
// branch, works with the GIL released inside interruptible, and returns a C++ value that pybind11
// converts once the GIL is held again. The event lists in the explanation records are then served
// as views into those records, so a view keeps its record alive.
constexpr const char* kExplainWithDoc =
    "Hypothetical explain: clone the core, apply the mutation, and run explain() on the target in "
    "the fork. Original core is untouched.";

// A new list whose elements are views of the owner's events, each keeping the owner alive.
py::typing::List<TemporalEvent> event_views(std::vector<TemporalEvent>& events, py::handle owner) {
  py::typing::List<TemporalEvent> views;
  // The loop variable must be a reference: its address is what the view stores, and the address of
  // a copy would dangle. For the same reason the vector must not grow or shrink while views of it
  // exist.
  for (TemporalEvent& event : events) {
    // Nothing is copied, so a field set through a view changes the owner's event, while appending
    // to the returned list leaves the owner as it was.
    views.append(py::cast(&event, py::return_value_policy::reference_internal, owner));
  }
  return views;
}

// The ids of events, as Python would print a list of str.
std::string id_list(const std::vector<TemporalEvent>& events) {
  py::list ids;
  for (const TemporalEvent& event : events) ids.append(py::str(event.id));
  // Python's repr does the quoting and escaping: ids a and b give ['a', 'b'], and no events give
  // [].
  return py::repr(ids).cast<std::string>();
}

std::string explanation_repr(const TemporalEngine::Explanation& explanation) {
  // With one cause a that completed in time, the text is <Explanation causes=['a']
  // completed_before_target=True>.
  return "<Explanation causes=" + id_list(explanation.causes) +
         " completed_before_target=" + (explanation.completed_before_target ? "True" : "False") +
         ">";
}

std::string engine_repr(const TemporalEngine& engine) {
  return "<TemporalEngine core=" + core_repr(engine.core()) + ">";
}

std::string counterfactual_repr(const CounterfactualExplanation& entry) {
  // Only the number of causes is shown, so two causes print as causes=2 whatever their ids are.
  return "<CounterfactualExplanation branch='" + entry.branch + "' event='" +
         entry.hypothetical_event.id +
         "' causes=" + std::to_string(entry.would_have_been_causes.size()) + ">";
}

// The window and the mutation are taken by value, copied while the GIL is held, so no other
// thread can change them while the engine reads them with the GIL released. Each reads under one
// handle on the engine's store, taken with the as_of and branch keywords. Ctrl-C stops each.
std::vector<TemporalEvent> what_happened_during_method(const TemporalEngine& engine,
                                                       TimeWindow window,
                                                       std::optional<time_point> as_of,
                                                       const std::optional<std::string>& branch) {
  return interruptible([&] {
    // The release object lives inside the lambda, so the GIL is taken back before control returns
    // to interruptible, also when the query throws.
    const py::gil_scoped_release release;
    return what_happened_during(engine.store().read({.as_of = as_of, .branch = branch}), window);
  });
}

TemporalEngine::Explanation explain_method(const TemporalEngine& engine, std::string_view id,
                                           std::optional<time_point> as_of,
                                           bool require_completed_before,
                                           const std::optional<std::string>& branch) {
  // id is a view of the Python string's own buffer. The call's arguments hold that string until
  // the method returns, so the view stays valid while other threads run.
  return interruptible([&] {
    const py::gil_scoped_release release;
    return explain(engine.store().read({.as_of = as_of, .branch = branch}), id,
                   require_completed_before);
  });
}

TemporalEngine::Explanation explain_with_method(const TemporalEngine& engine,
                                                std::string_view target_id, TemporalEvent mutation,
                                                std::optional<time_point> as_of,
                                                bool require_completed_before,
                                                const std::optional<std::string>& branch) {
  // mutation is this call's own copy, and target_id stays valid as id does in explain_method.
  return interruptible([&] {
    const py::gil_scoped_release release;
    return explain_with(engine.store().read({.as_of = as_of, .branch = branch}), target_id,
                        mutation, require_completed_before);
  });
}

}  // namespace

void bind_allen_relation(py::module_& m) {
  // The values run symmetrically around Equals: the first and the last are inverses, then the
  // second and the second to last, as with Meets and MetBy. export_values is not called, so Python
  // reaches them only through AllenRelation.
  py::enum_<AllenRelation>(m, "AllenRelation", doc::kAllenRelation)
      .value("Precedes", AllenRelation::kPrecedes)
      .value("Meets", AllenRelation::kMeets)
      .value("Overlaps", AllenRelation::kOverlaps)
      .value("FinishedBy", AllenRelation::kFinishedBy)
      .value("Contains", AllenRelation::kContains)
      .value("Starts", AllenRelation::kStarts)
      .value("Equals", AllenRelation::kEquals)
      .value("StartedBy", AllenRelation::kStartedBy)
      .value("During", AllenRelation::kDuring)
      .value("Finishes", AllenRelation::kFinishes)
      .value("OverlappedBy", AllenRelation::kOverlappedBy)
      .value("MetBy", AllenRelation::kMetBy)
      .value("PrecededBy", AllenRelation::kPrecededBy);
}

void bind_explanations(py::module_& m) {
  using Explanation = TemporalEngine::Explanation;
  py::class_<Explanation> explanation(m, "Explanation", doc::kExplanation);
  // The causes getter takes the Python object instead of an Explanation&, because event_views
  // needs a handle to tie each view to. No constructor is bound, so Python code receives these
  // records but cannot build them.
  explanation
      .def_property_readonly(
          "causes",
          [](py::object self) { return event_views(self.cast<Explanation&>().causes, self); },
          doc::kExplanationCauses)
      .def_readonly("completed_before_target", &Explanation::completed_before_target,
                    doc::kExplanationCompleted)
      .def("__repr__", &explanation_repr);
  def_equality(explanation);

  py::class_<CounterfactualExplanation> counterfactual(m, "CounterfactualExplanation",
                                                       doc::kCounterfactual);
  // def_readonly stops assignment to the attribute, but hypothetical_event is returned as a
  // reference into the record, not as a copy.
  counterfactual
      .def_readonly("branch", &CounterfactualExplanation::branch, doc::kCounterfactualBranch)
      .def_readonly("hypothetical_event", &CounterfactualExplanation::hypothetical_event,
                    doc::kCounterfactualEvent)
      .def_property_readonly(
          "would_have_been_causes",
          [](py::object self) {
            return event_views(self.cast<CounterfactualExplanation&>().would_have_been_causes,
                               self);
          },
          doc::kCounterfactualCauses)
      .def("__repr__", &counterfactual_repr);
  def_equality(counterfactual);
}

void bind_temporal_engine(py::module_& m) {
  // The three defaults are defined once and shared, so the query methods cannot drift apart.
  // pybind11 matches argument names to C++ parameters by position, so each list below must follow
  // its method's parameter order; explain, for example, has require_completed_before between as_of
  // and branch.
  const auto as_of = py::arg("as_of") = py::none();
  const auto require_completed_before = py::arg("require_completed_before") = true;
  const auto branch = py::arg("branch") = py::none();
  // keep_alive<1, 2> ties the core, argument 2, to the new engine, argument 1. The constructor
  // takes the core by reference, so an engine built on a temporary core would otherwise outlive
  // it.
  py::class_<TemporalEngine>(m, "TemporalEngine", doc::kTemporalEngine)
      .def(py::init<TemporalCore&>(), py::arg("core"), py::keep_alive<1, 2>(), doc::kEngineInit)
      .def("explain", &explain_method, py::arg("id"), as_of, require_completed_before, branch,
           doc::kExplain)
      .def("what_happened_during", &what_happened_during_method, py::arg("window"), as_of, branch,
           doc::kWhatHappenedDuring)
      .def("explain_with", &explain_with_method, py::arg("target_id"), py::arg("mutation"), as_of,
           require_completed_before, branch, kExplainWithDoc)
      .def("__repr__", &engine_repr);
}

}  // namespace taverin::python
