#pragma once
// Ranked search over the versions a query may see: BM25 over the text index, cosine with the
// versions' vectors, the two fused, or, without either, attribute search by filters alone.
//
// What a search returns:
// - Text (a query): the versions holding one of the query's terms, scored by BM25 as Lucene
//   scores it (search/bm25.h). A version's text is its type (weight 1) and its data values, each
//   weighted by its key's field weight (SearchSettings; 0 leaves a key out). The statistics cover
//   every version stored, on every branch, refuted and superseded ones included, so they do not
//   depend on the filters and a version scores the same in every query that finds it. Terms come
//   from the tokenizer with the store's language, each counting once; a word whose term no
//   version holds stands for the nearest held word's term (search/spelling.h). A query holds at
//   most kMostQueryWords distinct words; a query left with no terms finds nothing.
// - Attribute (no query, no vector): every admitted version, score 0.
// - Vector alone: the admitted versions with a vector, scored by cosine with it
//   (search/vector_search.h, exact or through the approximate index); versions without a vector
//   take no part.
// - Text and vector: the whole text ranking and the whole exact vector ranking fused by
//   reciprocal rank (search/fusion.h), the vector's weighted by the store's vector_weight.
// Filters (SearchFilters) narrow the versions inside each walk, so a page is never shortened by
// them nor widened past them. A scope (an id prefix) or a list of ids narrows the walk itself to
// their versions: such a search costs what they hold, not the whole store. Retractions are
// never hits, and latest_only hides a retracted id.
//
// Order: score, highest first; then recorded_at, latest first; then record (order of addition),
// as ranks_before (search/ranked.h) says. A page is that order's [offset, offset + limit), so
// paging through a fused or single ranking finds each hit once.
//
// Errors: std::invalid_argument for a where condition check_where refuses, then for a vector the
// store cannot rank (another dimension than its rows', NaN or infinity, zero; named
// "TemporalCore.search"), and then for a query of more than kMostQueryWords distinct words. An
// unknown branch is no error: it shows nothing.
//
// The text index is built by the first search, in the calling thread, and caught up at each
// later one with what was added since (a renumbering rebuilds it). The whole search runs under
// one read handle: every hit is of one state of the store.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/read_handle.h"
#include "core/temporal_event.h"
#include "core/time_point.h"
#include "search/text_index.h"
#include "search/vector_search.h"
#include "search/where_condition.h"

namespace taverin {

class TemporalCore;

// A query is read for at most this many distinct words (as the tokenizer splits them, whatever
// the language): each may cost a typo search.
inline constexpr std::size_t kMostQueryWords = 256;

// What a search may see: the read's view, with search's defaults (latest_only on; a branch left
// absent reads "main", the ground truth, so a recorded hypothesis never stands in for the fact it
// projects), and filters of search's own. Each filter present narrows the versions; absent ones
// admit all. latest_only keeps only each id's latest version visible under as_of and branch, and
// only when that version passes every other filter: a corrected fact's old text never matches.
struct SearchFilters : ReadFilter {
  SearchFilters() { latest_only = true; }

  std::optional<std::vector<std::string>> types;  // Type among them; empty: none.
  std::vector<WhereCondition> where;              // Every condition holds (where_condition.h).
  std::optional<std::vector<std::string>> ids;    // Id among them; empty: none.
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

// The page of hits the request asks for, as the rules above say.
SearchPage search(const TemporalCore& core, const SearchRequest& request);

// Replaces the store's search settings (after check_settings); the index starts again lazily.
void configure_search(const TemporalCore& core, const SearchSettings& settings);
// The store's current search settings.
SearchSettings search_settings(const TemporalCore& core);

// Sets the store's vector search settings given and returns them all. Throws
// std::invalid_argument, changing nothing, unless vector_weight is finite and >= 0.
VectorSearchSettings configure_vector_search(const TemporalCore& core,
                                             std::optional<std::size_t> approximate_from,
                                             std::optional<double> vector_weight);

}  // namespace taverin
