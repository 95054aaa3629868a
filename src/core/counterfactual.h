#pragma once
// One answer of the counterfactual query: a refuted prediction and what would have caused it.

#include <string>
#include <vector>

#include "core/temporal_event.h"

namespace taverin {

// A plain value owning copies of everything it holds.
struct CounterfactualExplanation {
  std::string branch;                                 // The refuted branch holding the prediction.
  TemporalEvent hypothetical_event;                   // The predicted version, as stored.
  std::vector<TemporalEvent> would_have_been_causes;  // Ancestors over every branch, nearest first.

  bool operator==(const CounterfactualExplanation&) const = default;
};

}  // namespace taverin
