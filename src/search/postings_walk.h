#pragma once
// Ranking records by the postings of a query's terms, with BM25 scores summed in query order.
// Neither walk knows which records a search admits nor how it keeps the best: each hands every
// record it scores, with its score, to a callback, which returns the floor the walk may prune
// below (the least score that could still enter what the caller keeps; minus infinity while
// everything could). The callback sees records in ascending order, each at most once, and a
// record whose score could reach the floor it last returned is always handed over.

#include <functional>
#include <span>
#include <vector>

#include "search/bm25.h"

namespace taverin {

// Takes a scored record and returns the new floor.
using ScoredRecord = std::function<double(record_index record, double score)>;

// Scores the given records, ascending, by looking each term up in their postings; a record no
// term holds is not handed over. Every record is scored, so the floor is never read.
void score_records(const Bm25& bm25, std::span<QueryTerm> terms,
                   std::span<const record_index> records, const ScoredRecord& scored);

// Walks the postings of every term together in record order, skipping what cannot reach the
// floor (MaxScore): terms whose bounds together stay below the floor cannot place a record on
// their own, so only the others propose records; a lone proposing term skips whole blocks whose
// bound is too low, and a proposed record is dropped before any other term is read when the
// bounds of the blocks that could hold it stay too low. A record whose score equals the floor
// may still enter by the caller's tie rules, so only a bound clearly below it skips. Scores are
// summed in query order, as every other path sums them, so equal scores stay equal.
class PostingsWalk {
 public:
  // terms' positions are 0 to terms.size() - 1, each once.
  PostingsWalk(const Bm25& bm25, std::vector<QueryTerm> terms);

  void run(const ScoredRecord& scored);

 private:
  record_index next_record();
  void skip_low_range(record_index record, double floor);
  void skip_low_blocks(double floor);
  bool blocks_could_reach(record_index record, double floor);
  double contribute(std::size_t t, const Posting& posting);
  bool add_optional_terms(record_index record, double floor, double& partial);

  const Bm25& bm25_;
  std::vector<QueryTerm> terms_;       // Ascending bound.
  std::vector<double> contributions_;  // By query position: the record's score by each term.
  std::vector<double> below_;          // below_[t]: the bounds of terms [0, t) summed.
  std::vector<double> block_below_;    // Set by blocks_could_reach for the record proposed.
  std::size_t first_essential_ = 0;    // Terms from here on propose records.
};

}  // namespace taverin
