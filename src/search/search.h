#pragma once
// Ranked search over the versions a query may see: BM25 over the text index, or, without a
// query, attribute search by filters alone, newest first. The rules (filters, statistics,
// ties, paging) are written out in the Python docstring of TemporalCore.search.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/temporal_event.h"
#include "core/time_point.h"
#include "search/text_index.h"

namespace taverin {

class TemporalCore;

// What a search may see. Each filter present narrows the versions; absent ones admit all.
struct SearchFilters {
  std::optional<TimeWindow> window;   // Valid interval overlaps it, closed at both ends.
  std::optional<time_point> as_of;    // Recorded at or before it.
  std::optional<std::string> branch;  // That branch only; absent: main, the ground truth.
  bool latest_only = true;            // Only the latest visible version of each id.
  std::optional<std::vector<std::string>> types;                    // Type among them.
  std::vector<std::pair<std::string, std::string>> where;           // Data key equals value.
  std::optional<std::vector<std::string>> ids;                      // Id among them.
};

struct SearchRequest {
  std::optional<std::string> query;  // Nothing: attribute search (or ranking by vector alone).
  // Ranks by cosine with the versions' vectors; with a query too, the two rankings are fused by
  // reciprocal rank, the vector's weighted by the store's vector_weight.
  std::optional<std::vector<float>> vector;
  std::size_t limit = 10;  // 0: no hits, though the total is still counted.
  std::size_t offset = 0;
  SearchFilters filters;
  bool count_total = false;  // Whether the answer counts every hit of the whole order.
};

struct SearchHit {
  TemporalEvent event;
  double score = 0;
  std::vector<std::string> fields;  // Data keys whose value holds a query term, in key order.
};

// A page of the one order of a search's hits.
struct SearchPage {
  std::vector<SearchHit> hits;
  std::optional<std::size_t> total;  // Hits in the whole order, when the request counts them.
};

// The page of hits: best first, then latest recorded_at, then record order. Text and vector
// together fuse their whole rankings, so every page is a slice of one order. Throws
// std::invalid_argument for a vector rank_by_vector refuses. Builds or catches up the store's
// text index first.
SearchPage search(const TemporalCore& core, const SearchRequest& request);

// Replaces the store's search settings (after check_settings); the index starts again lazily.
void configure_search(const TemporalCore& core, const SearchSettings& settings);
// The store's current search settings.
SearchSettings search_settings(const TemporalCore& core);

}  // namespace taverin
