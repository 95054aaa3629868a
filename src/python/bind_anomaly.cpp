// AnomalyType, AnomalyResult, DecayConfig with its presets and compute_decay, AnomalyDetector.

#include <pybind11/stl.h>

#include "anomaly/anomaly_detector.h"
#include "anomaly/decay_model.h"
#include "anomaly/report_text.h"
#include "python/bindings.h"
#include "python/time_point_caster.h"

namespace py = pybind11;

namespace taverin::python {
namespace {

constexpr const char* kComputeDecayDoc =
    "Compute decayed confidence using Kelmora2 exponential model.";
// The repr shows this many bytes of the description at most, never half a character.
constexpr std::size_t kReprDescriptionBytes = 60;

std::string result_repr(const AnomalyResult& result) {
  return "<AnomalyResult severity=" + format_fixed(result.severity) + " desc='" +
         std::string(utf8_prefix(result.description, kReprDescriptionBytes)) + "...'>";
}

// A detector method whose arguments are taken by value: copied while the GIL is held, so no
// other thread can change a window while the detector reads it with the GIL released.
template <auto Method>
struct ArgumentsCopied;
template <typename Result, typename... Args, Result (AnomalyDetector::*Method)(Args...)>
struct ArgumentsCopied<Method> {
  static Result call(AnomalyDetector& detector, std::decay_t<Args>... args) {
    return (detector.*Method)(args...);
  }
};

void bind_anomaly_records(py::module_& m) {
  py::enum_<AnomalyType>(m, "AnomalyType")
      .value("MissingEntity", AnomalyType::MissingEntity)
      .value("FrequencySpike", AnomalyType::FrequencySpike)
      .value("FrequencyDrop", AnomalyType::FrequencyDrop)
      .value("CoOccurrenceBreak", AnomalyType::CoOccurrenceBreak)
      .value("Loitering", AnomalyType::Loitering)
      .value("ConfidenceDecay", AnomalyType::ConfidenceDecay);

  py::class_<AnomalyResult>(m, "AnomalyResult")
      .def_readonly("type", &AnomalyResult::type)
      .def_readonly("severity", &AnomalyResult::severity)
      .def_readonly("description", &AnomalyResult::description)
      .def_readonly("involved_events", &AnomalyResult::involved_events)
      .def("__repr__", &result_repr);
}

void bind_decay(py::module_& m) {
  const DecayConfig defaults;
  py::class_<DecayConfig>(m, "DecayConfig")
      .def(py::init<>())
      .def(py::init<double, double, double, double>(),
           py::arg("half_life_secs") = defaults.half_life_secs,
           py::arg("reinforcement_bonus") = defaults.reinforcement_bonus,
           py::arg("floor") = defaults.floor, py::arg("max_confidence") = defaults.max_confidence)
      .def_readwrite("half_life_secs", &DecayConfig::half_life_secs)
      .def_readwrite("reinforcement_bonus", &DecayConfig::reinforcement_bonus)
      .def_readwrite("floor", &DecayConfig::floor)
      .def_readwrite("max_confidence", &DecayConfig::max_confidence);

  m.def("security_decay", &security_decay);
  m.def("agriculture_decay", &agriculture_decay);
  m.def("finance_decay", &finance_decay);
  m.def("network_decay", &network_decay);

  m.def("compute_decay", &compute_decay, kComputeDecayDoc, py::arg("elapsed_secs"),
        py::arg("observation_count"), py::arg_v("config", DecayConfig{}, "DecayConfig()"));
}

void bind_detector(py::module_& m) {
  const auto as_of = py::arg("as_of") = py::none();
  const auto branch = py::arg("branch") = py::none();
  const auto event_type = py::arg("event_type") = py::none();
  const auto release = py::call_guard<py::gil_scoped_release>();
  py::class_<AnomalyDetector>(m, "AnomalyDetector")
      .def(py::init<TemporalCore&>(), py::arg("core"), py::keep_alive<1, 2>())
      .def("detect_missing", &ArgumentsCopied<&AnomalyDetector::detect_missing>::call,
           py::arg("entity_type"), py::arg("baseline"), py::arg("current"),
           py::arg("min_baseline_appearances") = 2, as_of, branch, release)
      .def("detect_frequency_anomaly",
           &ArgumentsCopied<&AnomalyDetector::detect_frequency_anomaly>::call, py::arg("baseline"),
           py::arg("current"), py::arg("spike_threshold") = 3.0, event_type, as_of, branch, release)
      .def("detect_co_occurrence_break",
           &ArgumentsCopied<&AnomalyDetector::detect_co_occurrence_break>::call,
           py::arg("baseline"), py::arg("current"), py::arg("min_co_occurrences") = 2, as_of,
           branch, release)
      .def("detect_loitering", &ArgumentsCopied<&AnomalyDetector::detect_loitering>::call,
           py::arg("window"), py::arg("max_duration_secs"), event_type, as_of, branch, release)
      .def("detect_confidence_decay",
           &ArgumentsCopied<&AnomalyDetector::detect_confidence_decay>::call, py::arg("window"),
           py::arg("now"), py::arg("threshold") = 0.3,
           py::arg_v("decay", DecayConfig{}, "DecayConfig()"), as_of, branch, release);
}

}  // namespace

void bind_anomaly(py::module_& m) {
  bind_anomaly_records(m);
  bind_decay(m);
  bind_detector(m);
}

}  // namespace taverin::python
