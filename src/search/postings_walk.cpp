/*
 * Readies the walk's terms: bounds their blocks, sorts them by bound and sums the bounds, from
 * which run picks the terms that propose records.
 */
#include "search/postings_walk.h"

#include <algorithm>
#include <utility>

namespace taverin {
PostingsWalk::PostingsWalk(const Bm25& bm25, std::vector<QueryTerm> terms)
    : bm25_(bm25), terms_(std::move(terms)), contributions_(terms_.size(), 0.0) {
  for (QueryTerm& term : terms_) {
    term.block_bounds.reserve(term.cursor.block_count());
    for (std::size_t block = 0; block < term.cursor.block_count(); ++block) {
      term.block_bounds.push_back(bm25.block_bound(term, term.cursor.block_at(block)));
      term.bound = std::max(term.bound, term.block_bounds.back());
    }
  }
  // Query order survives in each term's position, which indexes contributions_.
  std::sort(terms_.begin(), terms_.end(),
            [](const QueryTerm& a, const QueryTerm& b) { return a.bound < b.bound; });
  // A proposing term's postings are scored nearly all, so their lengths are loaded early.
  for (QueryTerm& term : terms_) term.cursor.read_ahead(bm25.document_lengths());
  // Needs the sorted order: bounds 1, 2, 4 give 0, 1, 3, 7, so at floor 3.5 only the last term
  // proposes.
  below_.assign(terms_.size() + 1, 0.0);
  for (std::size_t t = 0; t < terms_.size(); ++t) below_[t + 1] = below_[t] + terms_[t].bound;
  // Element 0 stays 0; blocks_could_reach writes from 1 up.
  block_below_.assign(terms_.size() + 1, 0.0);
}

}  // namespace taverin
