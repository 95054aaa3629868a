#include "search/postings_walk.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace taverin {
namespace {

// The score of record by term, summed in query order; false when no term holds it. Records
// are asked for in ascending order, as the cursors only move forward.
bool score_record(const Bm25& bm25, std::span<QueryTerm> terms, record_index record,
                  double& score) {
  score = 0;
  bool matched = false;
  for (QueryTerm& term : terms) {
    term.cursor.seek(record);
    if (term.cursor.record() != record) continue;
    score += bm25.term_score(term, term.cursor.posting());
    matched = true;
  }
  return matched;
}

}  // namespace

void score_records(const Bm25& bm25, std::span<QueryTerm> terms,
                   std::span<const record_index> records, const ScoredRecord& scored) {
  double score = 0;
  for (record_index record : records) {
    if (score_record(bm25, terms, record, score)) scored(record, score);
  }
}

PostingsWalk::PostingsWalk(const Bm25& bm25, std::vector<QueryTerm> terms)
    : bm25_(bm25), terms_(std::move(terms)), contributions_(terms_.size(), 0.0) {
  for (QueryTerm& term : terms_) {
    term.block_bounds.reserve(term.cursor.blocks().size());
    for (const PostingBlock& block : term.cursor.blocks()) {
      term.block_bounds.push_back(bm25.block_bound(term, block));
      term.bound = std::max(term.bound, term.block_bounds.back());
    }
  }
  std::sort(terms_.begin(), terms_.end(),
            [](const QueryTerm& a, const QueryTerm& b) { return a.bound < b.bound; });
  // A proposing term's postings are scored nearly all, so their lengths are loaded early.
  for (QueryTerm& term : terms_) term.cursor.read_ahead(bm25.document_lengths());
  below_.assign(terms_.size() + 1, 0.0);
  for (std::size_t t = 0; t < terms_.size(); ++t) below_[t + 1] = below_[t] + terms_[t].bound;
  block_below_.assign(terms_.size() + 1, 0.0);
}

void PostingsWalk::run(const ScoredRecord& scored) {
  double floor = -std::numeric_limits<double>::infinity();
  for (;;) {
    while (first_essential_ < terms_.size() && clearly_below(below_[first_essential_ + 1], floor)) {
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
    std::fill(contributions_.begin(), contributions_.end(), 0.0);
    double partial = 0;
    for (std::size_t t = first_essential_; t < terms_.size(); ++t) {
      PostingCursor& cursor = terms_[t].cursor;
      if (cursor.record() == record) {
        partial += contribute(t, cursor.posting());
        cursor.next();
      }
    }
    if (!add_optional_terms(record, floor, partial)) continue;
    double score = 0;
    for (double contribution : contributions_) score += contribution;
    floor = scored(record, score);
  }
}

// The least record the proposing terms hold next; kDone when they hold none.
record_index PostingsWalk::next_record() {
  record_index record = PostingCursor::kDone;
  for (std::size_t t = first_essential_; t < terms_.size(); ++t) {
    record = std::min(record, terms_[t].cursor.record());
  }
  return record;
}

// Moves the proposing terms past record, which cannot reach floor, and past every later record
// up to the end of the first block ending among the current blocks when those blocks' bounds
// together cannot reach it either: no record in that range has postings elsewhere. Runs after
// blocks_could_reach, so the other terms' cursors stand at the blocks that could hold record.
void PostingsWalk::skip_low_range(record_index record, double floor) {
  double bound = block_below_[first_essential_];
  record_index end = PostingCursor::kDone;
  for (std::size_t t = 0; t < terms_.size(); ++t) {
    PostingCursor& cursor = terms_[t].cursor;
    if (cursor.done()) continue;
    if (t >= first_essential_) bound += terms_[t].block_bounds[cursor.block()];
    end = std::min(end, cursor.blocks()[cursor.block()].last_record);
  }
  const record_index next = clearly_below(bound, floor) ? end + 1 : record + 1;
  for (std::size_t t = first_essential_; t < terms_.size(); ++t) terms_[t].cursor.seek(next);
}

// Moves the one proposing term past blocks that cannot reach floor with every other term's
// bound added.
void PostingsWalk::skip_low_blocks(double floor) {
  QueryTerm& term = terms_.back();
  const double others = below_[first_essential_];
  while (!term.cursor.done() &&
         clearly_below(others + term.block_bounds[term.cursor.block()], floor)) {
    term.cursor.next_block();
  }
}

// Whether record could reach floor by the bounds of the blocks that could hold it: those of
// the proposing terms holding it, and of every other term the block its cursor would reach
// record in. Sets block_below_[t + 1] to the latter bounds of terms [0, t] summed.
bool PostingsWalk::blocks_could_reach(record_index record, double floor) {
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

double PostingsWalk::contribute(std::size_t t, const Posting& posting) {
  const double score = bm25_.term_score(terms_[t], posting);
  contributions_[terms_[t].position] = score;
  return score;
}

// Adds the scores of the terms below first_essential_, highest bound first; false as soon as
// the record cannot reach floor. Their cursors already stand at the blocks that could hold it.
bool PostingsWalk::add_optional_terms(record_index record, double floor, double& partial) {
  for (std::size_t t = first_essential_; t-- > 0;) {
    if (clearly_below(partial + block_below_[t + 1], floor)) return false;
    PostingCursor& cursor = terms_[t].cursor;
    cursor.seek(record);
    if (cursor.record() == record) partial += contribute(t, cursor.posting());
  }
  return true;
}

}  // namespace taverin
