#pragma once
// Explanations over one store: why an event happened, what held during a window, and what the
// explanation would be had another event happened. Each reads through the handle it is given,
// under that handle's lock and filter, so several under one handle see one state of the store.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/temporal_core.h"

namespace taverin {

// The store explanations are read from, as the Python face and the tools hold it.
class TemporalEngine {
 public:
  // The causes of one event, sharing nothing with the store.
  struct Explanation {
    std::vector<TemporalEvent> causes;    // One version per ancestor, ascending valid_from.
    bool completed_before_target = true;  // Echoes require_completed_before.

    bool operator==(const Explanation&) const = default;
  };

  // Neither copies nor owns the store, which must outlive the engine; later changes are seen.
  explicit TemporalEngine(TemporalCore& core) : core_(&core) {}

  // The store the engine reads.
  TemporalCore& store() const { return *core_; }
  const TemporalCore& core() const { return *core_; }

 private:
  TemporalCore* core_;  // Not owned.
};

// The visible ancestors of id, each as its latest version under the handle's filter, by
// valid_from. With require_completed_before, causes still running when the target (looked up
// under the same filter) began are dropped; a cause ending at that instant stays. Empty causes
// for an unknown id or branch.
TemporalEngine::Explanation explain(const ReadHandle& reader, std::string_view id,
                                    bool require_completed_before = true);
// Exactly the handle's query_range: visible versions overlapping the closed window.
std::vector<TemporalEvent> what_happened_during(const ReadHandle& reader, const TimeWindow& window);
// explain as it would answer on a store holding the mutation as a further record. Read through
// a view of the store with the mutation laid over it: nothing is copied and the store itself
// is not changed in any way.
TemporalEngine::Explanation explain_with(const ReadHandle& reader, std::string_view target_id,
                                         const TemporalEvent& mutation,
                                         bool require_completed_before = true);
// As explain_with, with the mutation's recorded_at replaced by the fork's transaction clock
// (the reading the store's now() would give), so the mutation sorts after every stored version
// while the store's own clock stays where it was.
TemporalEngine::Explanation explain_with_on_fork_clock(const ReadHandle& reader,
                                                       std::string_view target_id,
                                                       const TemporalEvent& mutation,
                                                       bool require_completed_before = true);

}  // namespace taverin
