/*
 * Computes a belief's confidence from its age and observation count: a base that halves with each
 * half-life, plus a logarithmic bonus, held between floor and ceiling.
 */
#include "anomaly/decay_model.h"

#include <cmath>

namespace taverin {
namespace {

constexpr double kSecondsPerDay = 86400.0;

// Written as comparisons that a not-a-number x fails, so NaN becomes the bound.
double cap(double x, double ceiling) {
  return x < ceiling ? x : ceiling;
}
double raise(double x, double floor) {
  return x > floor ? x : floor;
}

double decay_base(double elapsed_secs, double half_life_secs) {
  // The negated test also catches a NaN half-life; the infinite case returns early because
  // infinite elapsed time would otherwise give 0 * infinity, a NaN.
  if (!(half_life_secs > 0.0) || std::isinf(half_life_secs)) return 1.0;
  const double elapsed = elapsed_secs > 0.0 ? elapsed_secs : 0.0;
  return std::exp(-(std::log(2.0) / half_life_secs) * elapsed);
}

}  // namespace

DecayConfig security_decay() {
  return {1 * kSecondsPerDay, 0.2, 0.05, 1.0};
}
DecayConfig agriculture_decay() {
  return {7 * kSecondsPerDay, 0.1, 0.1, 1.0};
}
DecayConfig finance_decay() {
  return {90 * kSecondsPerDay, 0.05, 0.1, 1.0};
}
DecayConfig network_decay() {
  return {2 * kSecondsPerDay, 0.15, 0.05, 1.0};
}

double compute_decay(double elapsed_secs, std::int32_t observation_count,
                     const DecayConfig& config) {
  const double base = decay_base(elapsed_secs, config.half_life_secs);
  // The count is widened before adding 1, so the largest int32 cannot overflow; a count of 0 gives
  // ln 1 = 0, no bonus.
  const double bonus =
      std::log(static_cast<double>(observation_count) + 1.0) * config.reinforcement_bonus;
  const double reinforcement = cap(bonus, config.max_confidence);
  // The floor is applied last, so it wins over a lower ceiling. With security_decay, one day and
  // one observation give 0.5 + 0.2 * ln 2, about 0.639.
  return raise(cap(base + reinforcement, config.max_confidence), config.floor);
}

}  // namespace taverin
