#pragma once
// The breadth-first causal walks as id numbers, for callers that want records rather than names.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/temporal_core.h"

namespace taverin {

// The ids of get_ancestors (kAncestors) or get_descendants (kDescendants), in the same order.
enum class WalkDirection { kAncestors, kDescendants };
std::vector<id_number> walk_causal_graph(TemporalCore& core, WalkDirection direction,
                                         std::string_view id, std::optional<time_point> as_of,
                                         const std::optional<std::string>& branch);

}  // namespace taverin
