#pragma once
// Cosine ranking of the vectors a store's records carry. Exact: every row's int8 sketch bounds
// its score, and the admitted rows whose bound can reach the page are scored by a dot product of
// unit-length rows, so the answer is the one scoring every row gives (rows of more than
// kMostSketchedDimensions are all scored). Past VectorSearchSettings::approximate_from rows, a
// ranking whose filter admits a broad share of the rows walks the approximate index (HNSW of
// the distinct rows) kept with the store, once build_vector_index made one (or a snapshot gave
// it back, adopt_vector_index), and scores exactly the rows added since; a ranking never builds
// it. Without an index of the current rows (none built, rows renumbered since, or a build taking
// a step), a narrow filter, or a walk that finds fewer admitted rows than asked for, the ranking
// is exact, so a filter never shortens a page that has more matches. The exact scan is
// vectors/flat_scan's; this file holds the choice between it and the index, and keeps the
// sketch, the index and the settings beside the store as one attachment. The caller reads
// through a read handle.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/temporal_core.h"
#include "vectors/flat_scan.h"

namespace taverin {

// How a store's vectors are ranked, kept with the store (a copy of the store keeps them too).
struct VectorSearchSettings {
  // Rows with vectors from which a ranking without filter, or with a broad one, walks the
  // approximate index, once one is built (build_vector_index), instead of scoring every row. An
  // exact ranking of 250,000 rows of 384 floats reads their 96 MB sketch at the speed of memory
  // (about 5 ms on 15 cores); past that a walk, about a millisecond on clustered vectors, is
  // worth its index.
  std::size_t approximate_from = 250000;
  // The weight of the vector ranking when it is fused with a text ranking (the text ranking's
  // is 1).
  double vector_weight = 1.0;
};

// The store's settings: the defaults until set_vector_search_settings. Each is one step under
// the settings' own mutex, so a reader may set them (they are derived data's, not the store's).
VectorSearchSettings vector_search_settings(const ReadHandle& core);
void set_vector_search_settings(const ReadHandle& core, const VectorSearchSettings& settings);

// A record and its score: the cosine similarity with the query.
using VectorHit = ScoredRecord;

// What one ranking asks for.
struct VectorRankQuery {
  std::span<const float> vector;  // As the caller gave it; checked and normalised here.
  std::size_t count = 10;         // How many of the best to return.
  // Whether a record may appear; every record when empty.
  std::function<bool(record_index)> admit;
  // When given, the only records worth visiting (those of a window, from the interval index),
  // in any order, each once; admit still decides.
  const std::vector<record_index>* candidates = nullptr;
};

// The best query.count admitted records with a vector, best first: higher cosine, then later
// recorded_at, then earlier record. Throws std::invalid_argument, naming operation, for a
// vector of another dimension than the store's, NaN or infinity, or a zero vector; a store
// without vectors answers nothing.
std::vector<VectorHit> rank_by_vector(const ReadHandle& core, const VectorRankQuery& query,
                                      std::string_view operation);
// Refuses, as rank_by_vector does, a query vector the store cannot rank.
void check_query_vector(const ReadHandle& core, std::span<const float> vector,
                        std::string_view operation);
// As rank_by_vector, always scoring every admitted row.
std::vector<VectorHit> rank_by_vector_exactly(const ReadHandle& core, const VectorRankQuery& query,
                                              std::string_view operation);

// Builds the approximate index of the store's rows, or extends the one it has to the rows added
// since (afresh when rows were renumbered), and returns the rows it covers. Works a step at a
// time, each under the store's shared lock, and polls for interruption between steps: a build
// stopped part way keeps the steps it made, which searches use and the next build extends.
std::size_t build_vector_index(const TemporalCore& store);
// The rows the store's approximate index covers: 0 when it has none of its current rows.
std::size_t vector_index_rows(const ReadHandle& core);

// The store's approximate index as a snapshot keeps it beside the rows: its graph and the rows
// each node stands for, never the rows themselves. Empty when the store has no index of its
// current rows. Waits for a build's step.
std::string encode_vector_index(const ReadHandle& core);
// Gives store the index bytes made by encode_vector_index describe, when they describe rows the
// store holds now (the same dimension, and rows 0..covered - 1 bit for bit those the index was
// built over) and it has no index covering as many; returns the rows the store's index covers
// afterwards. Bytes that are malformed, of another layout or of other rows are ignored: the
// index is derived, so it is rebuilt rather than trusted.
std::size_t adopt_vector_index(const TemporalCore& store, std::string_view bytes);

}  // namespace taverin
