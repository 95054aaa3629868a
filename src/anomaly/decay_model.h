#pragma once
// Confidence decay of beliefs: exponential decay with a half-life, a logarithmic bonus for
// repeated observation, clamped between a floor and a ceiling. Pure functions, no state.

#include <cstdint>

namespace taverin {

// Parameters of compute_decay. Nothing is validated: every value is used as written.
struct DecayConfig {
  // Seconds after which the decaying part halves; not positive or not finite: no decay.
  double half_life_secs = 86400.0;
  // Weight of the reinforcement term, bonus * ln(observation count + 1).
  double reinforcement_bonus = 0.15;
  double floor = 0.05;          // Lowest confidence returned.
  double max_confidence = 1.0;  // Highest confidence returned; also caps the reinforcement.

  bool operator==(const DecayConfig&) const = default;
};

// Domain presets; each call returns a new record.
DecayConfig security_decay();
DecayConfig agriculture_decay();
DecayConfig finance_decay();
DecayConfig network_decay();

// The confidence of a belief last recorded elapsed_secs ago and observed observation_count
// times. A negative or not-a-number elapsed time counts as 0; a not-a-number intermediate value
// is replaced by the ceiling, then the floor, by the clamps.
double compute_decay(double elapsed_secs, std::int32_t observation_count,
                     const DecayConfig& config);

}  // namespace taverin
