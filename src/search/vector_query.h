#pragma once
// A search of a store's versions by the cosine of their vectors with a query vector, narrowed
// by the filters every read of the store knows (window, transaction time, branch, latest
// version only) and by type and id. Takes the store's shared lock for the whole search.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/temporal_core.h"
#include "search/vector_search.h"

namespace taverin {

struct VectorSearchRequest {
  std::vector<float> vector;
  std::size_t limit = 10;
  std::size_t offset = 0;  // Hits skipped before the first returned.
  std::optional<TimeWindow> window;  // Versions whose valid interval overlaps it, closed.
  std::optional<time_point> as_of;
  std::optional<std::string> branch;
  bool latest_only = true;  // Only the latest visible version of each id.
  std::optional<std::vector<std::string>> types;  // Only versions of these types.
  std::optional<std::vector<std::string>> ids;    // Only versions of these ids.
};

struct VectorSearchHit {
  TemporalEvent event;
  double score = 0.0;  // Cosine similarity with the request's vector.
};

// Hits offset .. offset + limit - 1 of the ranking (rank_by_vector's order). Throws
// std::invalid_argument, changing nothing, for a vector rank_by_vector refuses.
std::vector<VectorSearchHit> search_by_vector(const TemporalCore& core,
                                              const VectorSearchRequest& request);

}  // namespace taverin
