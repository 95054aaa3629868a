#pragma once
// The exact best of a cosine ranking over unit rows: every row (or every row of a subset) scored
// by its dot product with a unit query, or read through the rows' sketch so that only the rows
// whose bound can reach the answer are scored. Either way the answer is the one scoring every
// row gives, ties included. Which records may appear (the admit test) and how equal scores
// order (the tie key) are handed in: the scan knows nothing of what the records are. A scan runs
// on the calling thread and the worker pool's; the rows and the sketch must not change meanwhile.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/best_of.h"
#include "vectors/row_sketch.h"
#include "vectors/vector_rows.h"

namespace taverin {

struct ScoredRecord {
  std::uint32_t record = 0;
  float score = 0.0f;  // The dot product of the record's row with the query.
};

// What a ranking keeps: the count best admitted records, by higher score, then higher tie key,
// then lower record.
struct FlatRanking {
  std::size_t count = 10;
  // Whether a record may appear; every record when empty. Asked only of records that may rank.
  std::function<bool(std::uint32_t record)> admit;
  // The key ordering equal scores (required); asked only of records whose score could enter.
  std::function<std::int64_t(std::uint32_t record)> tie_key;
};

// The best records offered so far under a ranking, which outlives it. One per thread: a scan's
// threads each keep their own, absorbed into one at the end.
class TopScored {
 public:
  explicit TopScored(const FlatRanking& ranking) : ranking_(ranking), best_(ranking.count) {}

  // Whether a record of score could enter now (before admit and the tie key are asked).
  bool could_enter(float score) const;
  void offer(float score, std::uint32_t record);
  // Takes in the entries other kept, admitted already.
  void absorb(const TopScored& other);
  std::size_t size() const { return best_.kept().size(); }
  std::vector<ScoredRecord> best_first();

 private:
  struct Entry {
    double score;
    std::int64_t tie_key;
    std::uint32_t record;
  };
  static bool ranks_before(const Entry& a, const Entry& b);

  const FlatRanking& ranking_;
  BestOf<Entry, &TopScored::ranks_before> best_;
};

// The rows of the records that have one, in ascending row order (so a scan reads ahead).
std::vector<std::uint32_t> rows_in_order(const VectorRows& rows,
                                         std::span<const std::uint32_t> records);

// Whether a scan of rows (of subset, when given) is worth reading through a sketch of them: the
// rows are sketched (kMostSketchedDimensions at most) and the subset, if any, is not too small
// to pay for it.
bool worth_sketching(const VectorRows& rows, const std::vector<std::uint32_t>* subset);

// The best admitted records of the rows of subset (ascending rows; every row when null) against
// unit (of the rows' dimension and unit length), best first. Read through sketch, a RowSketch
// holding every row, when given; otherwise every row's floats are scored.
std::vector<ScoredRecord> flat_scan(const VectorRows& rows, const RowSketch* sketch,
                                    std::span<const float> unit, const FlatRanking& ranking,
                                    const std::vector<std::uint32_t>* subset);

}  // namespace taverin
