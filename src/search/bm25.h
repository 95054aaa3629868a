#pragma once
// BM25 as Lucene scores it, with exact document lengths, and the terms of one query as the
// postings walk reads them. A term's score in a document is
//   idf * tf / (tf + k1 * (1 - b + b * dl / avgdl)),   idf = ln(1 + (N - df + 0.5) / (df + 0.5)),
// with tf the term's weighted count in the document, dl the document's weighted length, avgdl
// the mean length and N the number of documents, df of them holding the term. A block of
// postings is bounded by the best score its bounds allow: the highest frequency with the least
// length, which no posting of the block beats, as the score rises with tf and falls with dl.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "search/posting_lists.h"
#include "search/text_index.h"

namespace taverin {

// One query term: a cursor over its postings, its BM25 weight and bounds on its postings' scores.
struct QueryTerm {
  PostingCursor cursor;
  double idf;
  std::size_t position;  // In the query.
  double bound = 0;
  std::vector<double> block_bounds;  // By block: its postings' greatest possible score.
};

// True when value is below floor by more than summing in another order could account for:
// pruning never drops a record whose score, summed in query order, could reach floor. Bounds are
// sums of the same terms' scores in another order, so they may round below a score they cover by
// a few units in the last place; the allowance, relative to the floor, is far above that.
inline bool clearly_below(double value, double floor) {
  constexpr double kRoundingAllowance = 1e-9;
  return value < floor - kRoundingAllowance * std::abs(floor);
}

class Bm25 {
 public:
  // lengths: each document's length, by record; average_length their mean.
  Bm25(double k1, double b, std::span<const float> lengths, double average_length)
      : lengths_(lengths), k1_(k1), b_(b), average_length_(average_length) {}
  explicit Bm25(const TextIndex& index)
      : Bm25(index.settings().k1, index.settings().b, index.document_lengths(),
             index.average_length()) {}

  double idf(std::size_t document_frequency) const {
    const auto n = static_cast<double>(lengths_.size());
    const auto df = static_cast<double>(document_frequency);
    return std::log(1.0 + (n - df + 0.5) / (df + 0.5));
  }
  const float* document_lengths() const { return lengths_.data(); }
  double term_score(const QueryTerm& term, const Posting& posting) const {
    return score(term.idf, posting.frequency, lengths_[posting.record]);
  }
  // The score of every posting the block covers at most.
  double block_bound(const QueryTerm& term, const PostingBlock& block) const {
    return std::max(bound_score(term.idf, block.top), bound_score(term.idf, block.rest));
  }

 private:
  // A bound of no postings (frequency 0) covers no score; no score reaches idf, which stands in
  // for the not-a-number a frequency rounded up to infinity would give.
  double bound_score(double idf, PostingBound bound) const {
    if (bound.frequency == 0) return 0;
    return std::isinf(bound.frequency) ? idf : score(idf, bound.frequency, bound.length);
  }
  double score(double idf, double frequency, double length) const {
    return idf * frequency / (frequency + k1_ * (1.0 - b_ + b_ * length / average_length_));
  }

  std::span<const float> lengths_;
  double k1_;
  double b_;
  double average_length_;
};

}  // namespace taverin
