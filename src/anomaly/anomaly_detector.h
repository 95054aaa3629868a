#pragma once
// Five read-only anomaly queries over one store: entities gone missing, rate spikes and drops,
// broken co-occurrences of event types, over-long events and beliefs whose confidence decayed.
// Each call fetches its windows with the query_range of the handle it is given (under the
// handle's as_of and branch; an unknown branch gives no records and so no findings), keeps
// nothing afterwards and changes no event. A detector holds no state of its own: any number of
// threads may call one at once, each through its own handle.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "anomaly/decay_model.h"
#include "core/temporal_core.h"

namespace taverin {

enum class AnomalyType : std::int32_t {
  kMissingEntity = 0,
  kFrequencySpike = 1,  // A rate rise, or activity starting from none.
  kFrequencyDrop = 2,
  kCoOccurrenceBreak = 3,
  kLoitering = 4,
  kConfidenceDecay = 5,
};

// One finding. Severities lie in [0, 1] for ordinary inputs; every formula caps them at 1.
struct AnomalyResult {
  AnomalyType type = AnomalyType::kMissingEntity;
  double severity = 0.0;
  std::string description;
  std::vector<std::string> involved_events;  // Ids, in the order each detector states.

  bool operator==(const AnomalyResult&) const = default;
};

// Seconds from earlier to later, through whole milliseconds (truncated toward zero); negative
// when later lies before earlier. Never overflows, whatever the two time points.
double seconds_between(time_point earlier, time_point later);

// Holds a non-owning reference to one core, fixed at construction; the core must outlive it.
// Every handle given to a detection is one taken on that core.
class AnomalyDetector {
 public:
  explicit AnomalyDetector(const TemporalCore& core) : core_(core) {}

  // Ids of entity_type with at least min_baseline_appearances baseline records and no current
  // record of that type. Findings in order of each id's first baseline record.
  std::vector<AnomalyResult> detect_missing(const ReadHandle& reader,
                                            const std::string& entity_type,
                                            const TimeWindow& baseline, const TimeWindow& current,
                                            std::int32_t min_baseline_appearances) const;
  // At most one finding: the current rate against the baseline rate, records counted per
  // second of window length. Nothing when either window is shorter than one millisecond.
  std::vector<AnomalyResult> detect_frequency_anomaly(
      const ReadHandle& reader, const TimeWindow& baseline, const TimeWindow& current,
      double spike_threshold, const std::optional<std::string>& event_type = {}) const;
  // Type pairs that co-occurred at least min_co_occurrences times in the baseline and of which
  // exactly one type occurs in the current window; ascending by type pair.
  std::vector<AnomalyResult> detect_co_occurrence_break(const ReadHandle& reader,
                                                        const TimeWindow& baseline,
                                                        const TimeWindow& current,
                                                        std::int32_t min_co_occurrences) const;
  // Records whose valid interval lasts strictly longer than max_duration_secs, in record order.
  std::vector<AnomalyResult> detect_loitering(
      const ReadHandle& reader, const TimeWindow& window, double max_duration_secs,
      const std::optional<std::string>& event_type = {}) const;
  // Ids whose decayed confidence at now falls below threshold, at most one finding per id, in
  // record order; an id's record count in the window is its observation count.
  std::vector<AnomalyResult> detect_confidence_decay(const ReadHandle& reader,
                                                     const TimeWindow& window, time_point now,
                                                     double threshold,
                                                     const DecayConfig& decay) const;

  const TemporalCore& core() const { return core_; }

 private:
  const TemporalCore& core_;
};

}  // namespace taverin
