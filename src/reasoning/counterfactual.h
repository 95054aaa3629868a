#pragma once
// The counterfactual query: the refuted predictions of an event and their would-have-been causes.

#include <string>
#include <string_view>
#include <vector>

#include "core/temporal_core.h"

namespace taverin {

// One answer: a plain value owning copies of everything it holds.
struct CounterfactualExplanation {
  std::string branch;                                 // The refuted branch holding the prediction.
  TemporalEvent hypothetical_event;                   // The predicted version, as stored.
  std::vector<TemporalEvent> would_have_been_causes;  // Ancestors over every branch, nearest first.

  bool operator==(const CounterfactualExplanation&) const = default;
};

// One entry per version of id on a refuted branch, in order of addition, each with the ancestors
// of id over every branch (latest version of each, no as_of). Empty for an unknown id. Reads
// every record whatever the handle's filter.
std::vector<CounterfactualExplanation> why_not(const ReadHandle& reader, std::string_view id);

}  // namespace taverin
