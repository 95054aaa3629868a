#pragma once
// Ranking records by the postings of a query's terms, with BM25 scores summed in query order.
// Neither walk knows which records a search admits nor how it keeps the best: each hands every
// record it scores, with its score, to a callback, which returns the floor the walk may prune
// below (the least score that could still enter what the caller keeps; minus infinity while
// everything could). The callback sees records in ascending order, each at most once, and a
// record whose score could reach the floor it last returned is always handed over.

#include <concepts>
#include <limits>
#include <span>
#include <vector>

#include "search/bm25.h"

namespace taverin {

// The callback: takes a scored record and returns the new floor. A template parameter rather
// than a std::function, so the page's test inlines into the loops that call it per posting.
template <typename Scored>
concept ScoreConsumer = requires(Scored scored, record_index record, double score) {
  { scored(record, score) } -> std::convertible_to<double>;
};

// How score_records learns a record's counts: frequencies_of(record, by_term) sets by_term[t] to
// the weighted count of terms[t] in record, 0 when the record does not hold it.
template <typename Frequencies>
concept FrequencySource = requires(Frequencies frequencies_of, record_index record,
                                   std::span<float> by_term) {
  frequencies_of(record, by_term);
};

// Scores the given records, ascending, each from its own counts of the terms, summed in query
// order; a record no term holds is not handed over. Every record is scored, so the floor is
// never read.
void score_records(const Bm25& bm25, std::span<const QueryTerm> terms,
                   std::span<const record_index> records, FrequencySource auto&& frequencies_of,
                   ScoreConsumer auto&& scored) {
  std::vector<float> by_term(terms.size());
  for (record_index record : records) {
    frequencies_of(record, std::span<float>(by_term));
    double score = 0;
    bool matched = false;
    for (std::size_t t = 0; t < terms.size(); ++t) {
      if (by_term[t] == 0) continue;
      score += bm25.term_score(terms[t], {record, by_term[t]});
      matched = true;
    }
    if (matched) scored(record, score);
  }
}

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

  void run(ScoreConsumer auto&& scored) {
    double floor = -std::numeric_limits<double>::infinity();
    for (;;) {
      while (first_essential_ < terms_.size() &&
             clearly_below(below_[first_essential_ + 1], floor)) {
        terms_[first_essential_++].cursor.read_ahead(nullptr);
      }
      if (first_essential_ == terms_.size()) return;
      if (first_essential_ + 1 == terms_.size()) skip_low_blocks(floor);
      const record_index record = next_record();
      if (record == PostingCursor::kDone) return;
      if (!blocks_could_reach(record, floor)) {
        skip_low_range(record, floor);
        continue;
      }
      double score = 0;
      if (score_proposed(record, floor, score)) floor = scored(record, score);
    }
  }

 private:
  record_index next_record();
  void skip_low_range(record_index record, double floor);
  void skip_low_blocks(double floor);
  bool blocks_could_reach(record_index record, double floor);
  double contribute(std::size_t t, const Posting& posting);
  bool add_optional_terms(record_index record, double floor, double& partial);
  bool score_proposed(record_index record, double floor, double& score);

  const Bm25& bm25_;
  std::vector<QueryTerm> terms_;       // Ascending bound.
  std::vector<double> contributions_;  // By query position: the record's score by each term.
  std::vector<double> below_;          // below_[t]: the bounds of terms [0, t) summed.
  std::vector<double> block_below_;    // Set by blocks_could_reach for the record proposed.
  std::size_t first_essential_ = 0;    // Terms from here on propose records.
};

// Per proposed record, so defined here, where the loop calling them inlines them.

// Moves the proposing terms past record, which cannot reach floor, and past every later record
// up to the end of the first block ending among the current blocks when those blocks' bounds
// together cannot reach it either: no record in that range has postings elsewhere. Runs after
// blocks_could_reach, so the other terms' cursors stand at the blocks that could hold record.
inline void PostingsWalk::skip_low_range(record_index record, double floor) {
  double bound = block_below_[first_essential_];
  record_index end = PostingCursor::kDone;
  for (std::size_t t = 0; t < terms_.size(); ++t) {
    PostingCursor& cursor = terms_[t].cursor;
    if (cursor.done()) continue;
    if (t >= first_essential_) bound += terms_[t].block_bounds[cursor.block()];
    end = std::min(end, cursor.last_record_of(cursor.block()));
  }
  const record_index next = clearly_below(bound, floor) ? end + 1 : record + 1;
  for (std::size_t t = first_essential_; t < terms_.size(); ++t) terms_[t].cursor.seek(next);
}

// Moves the one proposing term past blocks that cannot reach floor with every other term's
// bound added.
inline void PostingsWalk::skip_low_blocks(double floor) {
  QueryTerm& term = terms_.back();
  const double others = below_[first_essential_];
  while (!term.cursor.done() &&
         clearly_below(others + term.block_bounds[term.cursor.block()], floor)) {
    term.cursor.next_block();
  }
}

// Scores record, which the proposing terms hold, moving their cursors past it; false when it
// cannot reach floor once the other terms' block bounds are counted in.
inline bool PostingsWalk::score_proposed(record_index record, double floor, double& score) {
  std::fill(contributions_.begin(), contributions_.end(), 0.0);
  double partial = 0;
  for (std::size_t t = first_essential_; t < terms_.size(); ++t) {
    PostingCursor& cursor = terms_[t].cursor;
    if (cursor.record() == record) {
      partial += contribute(t, cursor.posting());
      cursor.next();
    }
  }
  if (!add_optional_terms(record, floor, partial)) return false;
  score = 0;
  for (double contribution : contributions_) score += contribution;
  return true;
}

// The least record the proposing terms hold next; kDone when they hold none.
inline record_index PostingsWalk::next_record() {
  record_index record = PostingCursor::kDone;
  for (std::size_t t = first_essential_; t < terms_.size(); ++t) {
    record = std::min(record, terms_[t].cursor.record());
  }
  return record;
}

// Whether record could reach floor by the bounds of the blocks that could hold it: those of
// the proposing terms holding it, and of every other term the block its cursor would reach
// record in. Sets block_below_[t + 1] to the latter bounds of terms [0, t] summed.
inline bool PostingsWalk::blocks_could_reach(record_index record, double floor) {
  for (std::size_t t = 0; t < first_essential_; ++t) {
    PostingCursor& cursor = terms_[t].cursor;
    cursor.seek_block(record);
    const double bound = cursor.done() ? 0.0 : terms_[t].block_bounds[cursor.block()];
    block_below_[t + 1] = block_below_[t] + bound;
  }
  double bound = block_below_[first_essential_];
  for (std::size_t t = first_essential_; t < terms_.size(); ++t) {
    PostingCursor& cursor = terms_[t].cursor;
    if (cursor.record() == record) bound += terms_[t].block_bounds[cursor.block()];
  }
  return !clearly_below(bound, floor);
}

inline double PostingsWalk::contribute(std::size_t t, const Posting& posting) {
  const double score = bm25_.term_score(terms_[t], posting);
  contributions_[terms_[t].position] = score;
  return score;
}

// Adds the scores of the terms below first_essential_, highest bound first; false as soon as
// the record cannot reach floor. Their cursors already stand at the blocks that could hold it.
inline bool PostingsWalk::add_optional_terms(record_index record, double floor, double& partial) {
  for (std::size_t t = first_essential_; t-- > 0;) {
    if (clearly_below(partial + block_below_[t + 1], floor)) return false;
    PostingCursor& cursor = terms_[t].cursor;
    cursor.seek(record);
    if (cursor.record() == record) partial += contribute(t, cursor.posting());
  }
  return true;
}

}  // namespace taverin
