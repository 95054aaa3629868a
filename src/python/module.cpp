// The module definition: what Python sees, in registration order.

#include <pybind11/pybind11.h>

#include "python/bindings.h"
#include "python/time_point_caster.h"

namespace py = pybind11;

namespace {

constexpr const char* kModuleDoc =
    "TAVERIN-Tempolith: unified temporal reasoning engine.\n"
    "Bitemporal events, causal DAG, Allen interval algebra, branching\n"
    "projections, lifecycle ops, LLM tool-call adapter, and binary\n"
    "persistence \u2014 all in one substrate.";
constexpr const char* kVersion = "0.3.0";

}  // namespace

// State such as the SIGINT note and the string cache is shared by the whole process, and the
// module declares that it does not support subinterpreters.
PYBIND11_MODULE(taverin, m, py::multiple_interpreters::not_supported()) {
  // Fills the interface pointer that the datetime conversions dereference, so it comes before any
  // binding; if it fails, the import fails.
  taverin::python::load_datetime_api();
  m.doc() = kModuleDoc;
  // pybind11 writes a function's signature while binding it, and shows the C++ name of a class not
  // yet registered, so order matters here.
  taverin::python::bind_allen_relation(m);
  taverin::python::bind_records(m);
  taverin::python::bind_explanations(m);
  taverin::python::bind_temporal_core(m);
  taverin::python::bind_temporal_engine(m);
  taverin::python::bind_search(m);
  taverin::python::bind_temporal_core_search(m);
  taverin::python::bind_tools(m);
  taverin::python::bind_temporal_persistence(m);
  taverin::python::bind_durable(m);
  taverin::python::bind_anomaly(m);
  m.attr("__version__") = kVersion;
}
