// AnomalyType, AnomalyResult, DecayConfig with its presets and compute_decay, AnomalyDetector.

#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <utility>

#include "anomaly/anomaly_detector.h"
#include "anomaly/decay_model.h"
#include "anomaly/report_text.h"
#include "python/bindings.h"
#include "python/docstrings.h"
#include "python/time_point_caster.h"
#include "python/value_semantics.h"

namespace py = pybind11;

namespace taverin::python {
namespace {

// Exposes the anomaly types to Python: result records, the decay settings with their presets and
// formula, and the detector that reads a store. The detector's five query methods all go through
// one template, which turns the trailing as_of and branch keywords into a read handle on the
// detector's store and passes that handle to the C++ method as its first argument. Those queries
// run with the GIL released. Registration order matters, because a DecayConfig default can become
// a Python object only after its class is known to pybind11.
constexpr const char* kComputeDecayDoc =
    "Compute decayed confidence using Kelmora2 exponential model.";
// The repr shows this many bytes of the description at most, never half a character.
constexpr std::size_t kReprDescriptionBytes = 60;

std::string result_repr(const AnomalyResult& result) {
  // The limit counts bytes, not characters: a three-byte character whose first byte is the 59th
  // would end at byte 61, so the shown text stops after 58 bytes.
  return "<AnomalyResult severity=" + format_fixed(result.severity) + " desc='" +
         std::string(utf8_prefix(result.description, kReprDescriptionBytes)) + "...'>";
}

std::string decay_repr(const DecayConfig& config) {
  return "<DecayConfig half_life_secs=" + format_fixed(config.half_life_secs) +
         " reinforcement_bonus=" + format_fixed(config.reinforcement_bonus) +
         " floor=" + format_fixed(config.floor) +
         " max_confidence=" + format_fixed(config.max_confidence) + ">";
}

// The pickled form is positional, with no field names, so this order must stay in step with
// decay_from_state; reordering one side alone would swap values silently, since all four are
// doubles.
py::tuple decay_state(const DecayConfig& config) {
  return py::make_tuple(config.half_life_secs, config.reinforcement_bonus, config.floor,
                        config.max_confidence);
}

DecayConfig decay_from_state(const py::tuple& state) {
  // The size is checked before the indexing below, so a tuple of another length raises ValueError
  // rather than failing part way through.
  if (state.size() != 4) throw py::value_error("DecayConfig: a pickled state has 4 fields");
  // Fills the struct by position, so the order in which DecayConfig declares its fields matters
  // here too.
  return {state[0].cast<double>(), state[1].cast<double>(), state[2].cast<double>(),
          state[3].cast<double>()};
}

// Bound without the release guard the queries use, because core_repr already gives up the GIL
// itself while it counts.
std::string detector_repr(const AnomalyDetector& detector) {
  return "<AnomalyDetector core=" + core_repr(detector.core()) + ">";
}

// A detector method with the as_of and branch keywords at its end, which it reads under: one
// handle on the detector's store taken with them. Its arguments are taken by value, copied while
// the GIL is held, so no other thread can change a window while the detector reads it with the
// GIL released.
template <auto Method>
struct UnderOneHandle;
// Result and Args are deduced from the member pointer, so a detector method fits only if it is
// const and takes the ReadHandle first.
template <typename Result, typename... Args,
          Result (AnomalyDetector::*Method)(const ReadHandle&, Args...) const>
struct UnderOneHandle<Method> {
  // as_of and branch come after the method's own arguments, so each binding must list its py::arg
  // entries in that order. For detect_loitering that is window, max_duration_secs, event_type,
  // as_of, branch.
  static Result call(const AnomalyDetector& detector, std::decay_t<Args>... args,
                     std::optional<time_point> as_of, std::optional<std::string> branch) {
    // The handle is a local, so it lasts until the method has returned its result.
    const ReadHandle reader = detector.core().read({.as_of = as_of, .branch = std::move(branch)});
    return (detector.*Method)(reader, args...);
  }
};

void bind_anomaly_records(py::module_& m) {
  // Registered ahead of AnomalyResult so that the signature of its type property can show the
  // Python name. The values are not exported to the module, so Python writes
  // AnomalyType.Loitering.
  py::enum_<AnomalyType>(m, "AnomalyType", doc::kAnomalyType)
      .value("MissingEntity", AnomalyType::kMissingEntity)
      .value("FrequencySpike", AnomalyType::kFrequencySpike)
      .value("FrequencyDrop", AnomalyType::kFrequencyDrop)
      .value("CoOccurrenceBreak", AnomalyType::kCoOccurrenceBreak)
      .value("Loitering", AnomalyType::kLoitering)
      .value("ConfidenceDecay", AnomalyType::kConfidenceDecay);

  py::class_<AnomalyResult> result(m, "AnomalyResult", doc::kAnomalyResult);
  result.def_readonly("type", &AnomalyResult::type, doc::kResultType)
      .def_readonly("severity", &AnomalyResult::severity, doc::kResultSeverity)
      .def_readonly("description", &AnomalyResult::description, doc::kResultDescription)
      .def_readonly("involved_events", &AnomalyResult::involved_events, doc::kResultInvolved)
      .def("__repr__", &result_repr);
  def_equality(result);
}

void bind_decay(py::module_& m) {
  // Keyword defaults are taken from a default-constructed config, so DecayConfig(floor=0.1) leaves
  // the other three fields as DecayConfig() would, even if the C++ defaults change.
  const DecayConfig defaults;
  py::class_<DecayConfig> decay(m, "DecayConfig", doc::kDecayConfig);
  decay.def(py::init<>(), doc::kDecayInit)
      .def(py::init<double, double, double, double>(),
           py::arg("half_life_secs") = defaults.half_life_secs,
           py::arg("reinforcement_bonus") = defaults.reinforcement_bonus,
           py::arg("floor") = defaults.floor, py::arg("max_confidence") = defaults.max_confidence,
           doc::kDecayInitFields)
      .def_readwrite("half_life_secs", &DecayConfig::half_life_secs, doc::kHalfLife)
      .def_readwrite("reinforcement_bonus", &DecayConfig::reinforcement_bonus, doc::kReinforcement)
      .def_readwrite("floor", &DecayConfig::floor, doc::kFloor)
      .def_readwrite("max_confidence", &DecayConfig::max_confidence, doc::kMaxConfidence)
      .def("__repr__", &decay_repr)
      .def(py::pickle(&decay_state, &decay_from_state));
  def_equality(decay);
  def_copies(decay);

  m.def("security_decay", &security_decay, doc::kSecurityDecay);
  m.def("agriculture_decay", &agriculture_decay, doc::kAgricultureDecay);
  m.def("finance_decay", &finance_decay, doc::kFinanceDecay);
  m.def("network_decay", &network_decay, doc::kNetworkDecay);

  // The default is converted to a Python object right here, which would fail if DecayConfig were
  // not yet registered. The text is what help() shows in place of the value's repr.
  m.def("compute_decay", &compute_decay, kComputeDecayDoc, py::arg("elapsed_secs"),
        py::arg("observation_count"), py::arg_v("config", DecayConfig{}, "DecayConfig()"));
}

void bind_detector(py::module_& m) {
  const auto as_of = py::arg("as_of") = py::none();
  const auto branch = py::arg("branch") = py::none();
  const auto event_type = py::arg("event_type") = py::none();
  // The guard covers just the C++ call; the result is turned into Python objects once the GIL is
  // held again.
  const auto release = py::call_guard<py::gil_scoped_release>();
  // The detector works on the caller's store rather than a copy, so keep_alive<1, 2> keeps the
  // core alive for as long as the detector exists.
  py::class_<AnomalyDetector>(m, "AnomalyDetector", doc::kAnomalyDetector)
      .def(py::init<TemporalCore&>(), py::arg("core"), py::keep_alive<1, 2>(), doc::kDetectorInit)
      .def("detect_missing", &UnderOneHandle<&AnomalyDetector::detect_missing>::call,
           py::arg("entity_type"), py::arg("baseline"), py::arg("current"),
           py::arg("min_baseline_appearances") = 2, as_of, branch, release, doc::kDetectMissing)
      .def("detect_frequency_anomaly",
           &UnderOneHandle<&AnomalyDetector::detect_frequency_anomaly>::call, py::arg("baseline"),
           py::arg("current"), py::arg("spike_threshold") = 3.0, event_type, as_of, branch, release,
           doc::kDetectFrequency)
      .def("detect_co_occurrence_break",
           &UnderOneHandle<&AnomalyDetector::detect_co_occurrence_break>::call, py::arg("baseline"),
           py::arg("current"), py::arg("min_co_occurrences") = 2, as_of, branch, release,
           doc::kDetectCoOccurrence)
      .def("detect_loitering", &UnderOneHandle<&AnomalyDetector::detect_loitering>::call,
           py::arg("window"), py::arg("max_duration_secs"), event_type, as_of, branch, release,
           doc::kDetectLoitering)
      .def("detect_confidence_decay",
           &UnderOneHandle<&AnomalyDetector::detect_confidence_decay>::call, py::arg("window"),
           py::arg("now"), py::arg("threshold") = 0.3,
           py::arg_v("decay", DecayConfig{}, "DecayConfig()"), as_of, branch, release,
           doc::kDetectConfidenceDecay)
      .def("__repr__", &detector_repr);
}

}  // namespace

void bind_anomaly(py::module_& m) {
  bind_anomaly_records(m);
  bind_decay(m);
  // Must follow bind_decay: detect_confidence_decay has a DecayConfig default, which is converted
  // during registration.
  bind_detector(m);
}

}  // namespace taverin::python
