#include "vectors/flat_scan.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>

#include "base/worker_pool.h"
#include "vectors/kernels.h"

namespace taverin {
namespace {

// Bytes of rows an exact scan gives each thread: a thread reads a few MB, so starting it costs
// little against the time it reads.
constexpr std::size_t kBytesWorthAThread = std::size_t{4} << 20;
// Candidates too few to be worth reading through the sketch: each is scored as it comes.
constexpr std::size_t kFewCandidates = 128;
// Bytes of sketched rows in one piece of a scan, and the most pieces a scan is cut into.
constexpr std::size_t kBytesOfAPiece = std::size_t{1} << 20;
constexpr std::size_t kMostPieces = 256;
// A subset's rows lie apart, each a wait for the memory: its pieces are this many times smaller.
constexpr std::size_t kSubsetPieceShare = 8;
// Rows ahead of the one scored whose floats a scan asks the memory for.
constexpr std::size_t kPrefetchRows = 2;

// Asks the memory for the floats of row ahead of their use.
void prefetch_row(const float* row, std::size_t dimension) {
  constexpr std::size_t kFloatsPerLine = 64 / sizeof(float);
  for (std::size_t offset = 0; offset < dimension; offset += kFloatsPerLine) {
    __builtin_prefetch(row + offset);
  }
}

// Offers rows [first, end) to top.
void scan_rows(const VectorRows& rows, std::span<const float> unit, std::size_t first,
               std::size_t end, TopScored& top) {
  const std::size_t dimension = rows.dimension();
  const std::size_t chunk_rows = rows.rows_per_chunk();
  for (std::size_t chunk_first = first - first % chunk_rows; chunk_first < end;
       chunk_first += chunk_rows) {
    const float* chunk = rows.chunk_of(chunk_first);
    const std::size_t chunk_end = std::min(end, chunk_first + chunk_rows);
    for (std::size_t index = std::max(first, chunk_first); index < chunk_end; ++index) {
      const float* row = chunk + (index - chunk_first) * dimension;
      if (index + kPrefetchRows < chunk_end) {
        prefetch_row(row + kPrefetchRows * dimension, dimension);
      }
      const float score = dot(row, unit.data(), dimension);
      if (top.could_enter(score)) {
        top.offer(score, rows.record_of_row(static_cast<std::uint32_t>(index)));
      }
    }
  }
}

// The best of rows_to_score, each scored by its floats.
std::vector<ScoredRecord> scored_exactly(const VectorRows& rows, std::span<const float> unit,
                                         const FlatRanking& ranking,
                                         std::span<const std::uint32_t> rows_to_score) {
  TopScored top(ranking);
  for (std::size_t index = 0; index < rows_to_score.size(); ++index) {
    if (index + kPrefetchRows < rows_to_score.size()) {
      prefetch_row(rows.row(rows_to_score[index + kPrefetchRows]).data(), rows.dimension());
    }
    const std::uint32_t row = rows_to_score[index];
    top.offer(dot(rows.row(row).data(), unit.data(), rows.dimension()), rows.record_of_row(row));
  }
  return top.best_first();
}

// Every row's floats scored: a large pool is read at the speed of memory, which one core alone
// falls far short of, so each thread reads an equal share of the rows.
std::vector<ScoredRecord> scored_in_parts(const VectorRows& rows, std::span<const float> unit,
                                          const FlatRanking& ranking) {
  const std::size_t parts =
      parts_for(rows.size() * rows.dimension() * sizeof(float), kBytesWorthAThread);
  std::vector<TopScored> tops;
  tops.reserve(parts);
  for (std::size_t part = 0; part < parts; ++part) tops.emplace_back(ranking);
  run_in_parts(parts, [&](std::size_t part) {
    scan_rows(rows, unit, rows.size() * part / parts, rows.size() * (part + 1) / parts, tops[part]);
  });
  for (std::size_t part = 1; part < parts; ++part) tops.front().absorb(tops[part]);
  return tops.front().best_first();
}

// The highest floor any piece of a scan has reached: some count admitted rows score at least
// this much, so a row whose upper bound falls below it cannot rank.
class SharedFloor {
 public:
  double get() const { return floor_.load(std::memory_order_relaxed); }
  void raise(double floor) {
    double seen = get();
    while (seen < floor && !floor_.compare_exchange_weak(seen, floor, std::memory_order_relaxed)) {
    }
  }

 private:
  std::atomic<double> floor_{-std::numeric_limits<double>::infinity()};
};

// One piece of a scan through the sketch: the rows whose upper bound reached the floor when
// they were read. The piece's own floor is the count-th best lower bound of the admitted rows it
// read; it prunes by the higher of that and the shared one.
class SketchedShare {
 public:
  struct Candidate {
    double highest;
    std::uint32_t row;
  };

  SketchedShare(const VectorRows& rows, const RowSketch& sketch, const FlatRanking& ranking,
                SharedFloor& shared)
      : rows_(rows), sketch_(sketch), ranking_(ranking), shared_(shared) {}

  // Reads the rows row_at(position) for position in [first, end).
  template <typename RowAt>
  void scan(const QuerySketch& query, std::size_t first, std::size_t end, const RowAt& row_at) {
    for (std::size_t position = first; position < end; ++position) {
      if (position + kPrefetchRows < end) prefetch_codes(row_at(position + kPrefetchRows));
      const std::uint32_t row = row_at(position);
      const std::int32_t product =
          code_product(sketch_.codes(row), query.codes(), sketch_.code_stride());
      const QuerySketch::Interval bounds = query.interval(sketch_.bounds(row), product);
      const double floor = std::max(floor_, shared_.get());
      if (bounds.highest < floor) continue;
      candidates_.push_back({bounds.highest, row});
      if (bounds.lowest > floor_ && admitted(row)) raise_floor(bounds.lowest);
    }
  }

  std::span<const Candidate> candidates() const { return candidates_; }
  // The best count lower bounds of the admitted rows read (fewer when fewer were read).
  std::span<const double> best_lowest() const { return lowest_; }

 private:
  void prefetch_codes(std::size_t row) const {
    constexpr std::size_t kLine = 64;
    const auto* codes = sketch_.codes(row);
    for (std::size_t offset = 0; offset < sketch_.code_stride(); offset += kLine) {
      __builtin_prefetch(codes + offset);
    }
  }
  bool admitted(std::size_t row) const {
    return !ranking_.admit || ranking_.admit(rows_.record_of_row(static_cast<std::uint32_t>(row)));
  }
  void raise_floor(double lowest) {
    lowest_.push_back(lowest);
    std::push_heap(lowest_.begin(), lowest_.end(), std::greater<>());
    if (lowest_.size() > ranking_.count) {
      std::pop_heap(lowest_.begin(), lowest_.end(), std::greater<>());
      lowest_.pop_back();
    }
    if (lowest_.size() == ranking_.count) {
      floor_ = lowest_.front();
      shared_.raise(floor_);
    }
  }

  const VectorRows& rows_;
  const RowSketch& sketch_;
  const FlatRanking& ranking_;
  SharedFloor& shared_;
  double floor_ = -std::numeric_limits<double>::infinity();
  std::vector<double> lowest_;  // A heap, the least on top, of at most ranking_.count.
  std::vector<Candidate> candidates_;
};

// The count-th best lower bound of the admitted rows all shares read: no admitted row of the
// answer scores less.
double count_th_best_lowest(std::span<const SketchedShare> shares, std::size_t count) {
  std::vector<double> lowest;
  for (const SketchedShare& share : shares) {
    lowest.insert(lowest.end(), share.best_lowest().begin(), share.best_lowest().end());
  }
  if (lowest.size() < count) return -std::numeric_limits<double>::infinity();
  std::nth_element(lowest.begin(), lowest.begin() + (count - 1), lowest.end(), std::greater<>());
  return lowest[count - 1];
}

// Every row (or every row of subset, when given) read through the sketch, and only the rows that
// may rank scored by their floats.
std::vector<ScoredRecord> scored_through_sketch(const VectorRows& rows, const RowSketch& sketch,
                                                std::span<const float> unit,
                                                const FlatRanking& ranking,
                                                const std::vector<std::uint32_t>* subset) {
  const QuerySketch query_sketch(unit, sketch.code_stride());
  // Pieces of about a megabyte, claimed by whichever thread is free, so a thread slowed by the
  // machine holds up little.
  const std::size_t read = subset ? subset->size() : rows.size();
  const std::size_t piece_bytes = subset ? kBytesOfAPiece / kSubsetPieceShare : kBytesOfAPiece;
  const std::size_t parts =
      std::clamp<std::size_t>(read * sketch.code_stride() / piece_bytes, 1, kMostPieces);
  SharedFloor shared;
  std::vector<SketchedShare> shares(parts, SketchedShare(rows, sketch, ranking, shared));
  run_in_parts(parts, [&](std::size_t part) {
    const std::size_t first = read * part / parts, end = read * (part + 1) / parts;
    if (subset) {
      shares[part].scan(query_sketch, first, end, [&](std::size_t at) { return (*subset)[at]; });
    } else {
      shares[part].scan(query_sketch, first, end,
                        [](std::size_t at) { return static_cast<std::uint32_t>(at); });
    }
  });
  const double floor = count_th_best_lowest(shares, ranking.count);
  std::vector<std::uint32_t> rescored;
  for (const SketchedShare& share : shares) {
    for (const SketchedShare::Candidate& candidate : share.candidates()) {
      if (candidate.highest >= floor) rescored.push_back(candidate.row);
    }
  }
  return scored_exactly(rows, unit, ranking, rescored);
}

}  // namespace

bool TopScored::ranks_before(const Entry& a, const Entry& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.tie_key != b.tie_key) return a.tie_key > b.tie_key;
  return a.record < b.record;
}

bool TopScored::could_enter(float score) const {
  return !best_.full() || best_.kept().empty() || score >= best_.worst().score;
}

void TopScored::offer(float score, std::uint32_t record) {
  if (!could_enter(score)) return;
  const Entry entry{score, ranking_.tie_key(record), record};
  if (!best_.could_enter(entry) || (ranking_.admit && !ranking_.admit(record))) return;
  best_.add(entry);
}

void TopScored::absorb(const TopScored& other) {
  for (const Entry& entry : other.best_.kept()) {
    if (best_.could_enter(entry)) best_.add(entry);
  }
}

std::vector<ScoredRecord> TopScored::best_first() {
  std::vector<ScoredRecord> best;
  for (const Entry& entry : best_.take_sorted()) {
    best.push_back({entry.record, static_cast<float>(entry.score)});
  }
  return best;
}

std::vector<std::uint32_t> rows_in_order(const VectorRows& rows,
                                         std::span<const std::uint32_t> records) {
  // Marked in a bitmap of every row and read back from it, which costs less than sorting them.
  constexpr std::size_t kBits = 64;
  std::vector<std::uint64_t> marked((rows.size() + kBits - 1) / kBits);
  std::size_t count = 0;
  for (std::uint32_t record : records) {
    if (auto row = rows.row_of(record)) {
      marked[*row / kBits] |= std::uint64_t{1} << (*row % kBits);
      ++count;
    }
  }
  std::vector<std::uint32_t> in_order;
  in_order.reserve(count);
  for (std::size_t word = 0; word < marked.size(); ++word) {
    for (std::uint64_t bits = marked[word]; bits != 0; bits &= bits - 1) {
      in_order.push_back(static_cast<std::uint32_t>(word * kBits + std::countr_zero(bits)));
    }
  }
  return in_order;
}

bool worth_sketching(const VectorRows& rows, const std::vector<std::uint32_t>* subset) {
  return rows.dimension() <= kMostSketchedDimensions &&
         !(subset && subset->size() < kFewCandidates);
}

std::vector<ScoredRecord> flat_scan(const VectorRows& rows, const RowSketch* sketch,
                                    std::span<const float> unit, const FlatRanking& ranking,
                                    const std::vector<std::uint32_t>* subset) {
  // Nothing to keep: the sketch's floor is the count-th best bound, of which there is none.
  if (ranking.count == 0) return {};
  if (sketch) return scored_through_sketch(rows, *sketch, unit, ranking, subset);
  if (subset) return scored_exactly(rows, unit, ranking, *subset);
  return scored_in_parts(rows, unit, ranking);
}

}  // namespace taverin
