#include "search/vector_search.h"

#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "search/ranked.h"

namespace taverin {
namespace {

// Graph links per node, the breadth of the search that files a node, and the least breadth of
// a query's walk. On clustered vectors, as embeddings of text are, a walk this broad finds the
// ten nearest rows of 100,000 at least 99 times in 100, in a fraction of an exact scan's time;
// on uniformly random 384-dimensional vectors it finds about one in ten, but there a walk broad
// enough to find most costs more than the exact scan it stands in for.
constexpr std::size_t kLinksPerNode = 16;
constexpr std::size_t kBuildBreadth = 100;
constexpr std::size_t kQueryBreadth = 100;
constexpr std::size_t kGraphSeed = 100;
// Rows added to the graph at once for each thread that helps file them (a row costs about a
// millisecond among 100,000 of 384 floats).
constexpr std::size_t kRowsWorthAThread = 1024;
// A filter admitting less than this share of the rows is answered exactly: the walk would visit
// mostly rows it must drop.
constexpr double kNarrowShare = 0.1;
constexpr std::size_t kShareSample = 1024;
// Floats of rows an exact scan gives each thread: a thread reads a few MB, so starting it costs
// little against the time it reads.
constexpr std::size_t kFloatsWorthAThread = std::size_t{1} << 20;
// The most threads one scan or one catch-up takes: one core streams rows at a fraction of the
// memory's bandwidth, so a scan of many rows reads as fast as the cores reading at once.
constexpr std::size_t kMostThreads = 16;
// Rows ahead of the one scored whose floats a scan asks the memory for.
constexpr std::size_t kPrefetchRows = 2;

// AVX2 where the processor has it, chosen by that feature ("arch=haswell" checks the model and
// is never picked on later ones). Without FMA, so that every clone rounds each product and sum
// as the plain loop does and scores come out the same bit for bit on every machine. Not under
// ThreadSanitizer: the clone's resolver runs while the program is loaded, before the sanitizer's
// runtime is ready for the instrumented code it calls.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define TAVERIN_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TAVERIN_VECTOR_CLONES
#endif

// The dot product, in sixteen running sums the compiler keeps in vector registers.
TAVERIN_VECTOR_CLONES
float dot(const float* a, const float* b, std::size_t size) {
  constexpr std::size_t kLanes = 16;
  float sums[kLanes] = {};
  std::size_t index = 0;
  for (; index + kLanes <= size; index += kLanes) {
    for (std::size_t lane = 0; lane < kLanes; ++lane) sums[lane] += a[index + lane] * b[index + lane];
  }
  float total = 0.0f;
  for (float sum : sums) total += sum;
  for (; index < size; ++index) total += a[index] * b[index];
  return total;
}

// Asks the memory for the floats of row ahead of their use.
void prefetch_row(const float* row, std::size_t dimension) {
  constexpr std::size_t kFloatsPerLine = 64 / sizeof(float);
  for (std::size_t offset = 0; offset < dimension; offset += kFloatsPerLine) {
    __builtin_prefetch(row + offset);
  }
}

// The number of threads for work units of work, each taking at least worth_a_thread: at most the
// hardware's and kMostThreads, at least one.
std::size_t threads_for(std::size_t work, std::size_t worth_a_thread) {
  const std::size_t hardware = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
  return std::clamp<std::size_t>(work / worth_a_thread, 1, std::min(hardware, kMostThreads));
}

// Runs work(part) for every part in [0, parts): part 0 on the caller's thread, each other on a
// thread of its own, or on the caller's after part 0 when no thread can be had.
template <typename Work>
void run_parts(std::size_t parts, const Work& work) {
  std::vector<std::future<void>> others;
  others.reserve(parts);
  for (std::size_t part = 1; part < parts; ++part) {
    const auto run = [&work, part] { work(part); };
    try {
      others.push_back(std::async(std::launch::async, run));
    } catch (const std::system_error&) {
      others.push_back(std::async(std::launch::deferred, run));  // No thread to spare.
    }
  }
  work(0);
  for (std::future<void>& other : others) other.get();
}

// The best count offered so far. admit is asked only of a record good enough to enter.
class TopRanked {
 public:
  TopRanked(const ReadHandle& core, const VectorRankQuery& query)
      : core_(core), admit_(query.admit), best_(query.count) {}

  // Whether a record of score could enter now (before admit and ties are asked).
  bool could_enter(float score) const { return score >= best_.floor(); }

  void offer(float score, record_index record) {
    if (!could_enter(score)) return;
    const Ranked entry{score, core_.record(record).recorded_at, record};
    if (!best_.could_enter(entry) || (admit_ && !admit_(record))) return;
    best_.add(entry);
  }

  // Takes in the entries other kept, admitted already.
  void absorb(const TopRanked& other) {
    for (const Ranked& entry : other.best_.kept()) {
      if (best_.could_enter(entry)) best_.add(entry);
    }
  }

  std::size_t size() const { return best_.kept().size(); }

  std::vector<VectorHit> best_first() {
    std::vector<VectorHit> hits;
    for (const Ranked& entry : best_.take_sorted()) {
      hits.push_back({entry.record, static_cast<float>(entry.score)});
    }
    return hits;
  }

 private:
  const ReadHandle& core_;
  const std::function<bool(record_index)>& admit_;
  BestRanked best_;
};

// The query checked and normalised, as the rows are.
std::vector<float> unit_query(const VectorRows& rows, std::span<const float> vector,
                              std::string_view operation) {
  rows.check(VectorBatch{vector, static_cast<std::uint32_t>(vector.size())}, 1, operation, "");
  std::vector<float> unit(vector.size());
  write_unit(vector, vector_length(vector), unit.data());
  return unit;
}

// Offers rows [first, end) to top.
void scan_rows(const VectorRows& rows, std::span<const float> unit, std::size_t first,
               std::size_t end, TopRanked& top) {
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

std::vector<VectorHit> exact(const ReadHandle& core, const VectorRankQuery& query,
                             std::span<const float> unit) {
  const VectorRows& rows = core.vectors();
  if (query.candidates) {
    TopRanked top(core, query);
    for (record_index record : *query.candidates) {
      if (auto row = rows.row_of(record)) {
        top.offer(dot(rows.row(*row).data(), unit.data(), rows.dimension()), record);
      }
    }
    return top.best_first();
  }
  // A large pool is read at the speed of memory, which one core alone falls far short of: each
  // thread reads an equal share of the rows.
  const std::size_t parts = threads_for(rows.size() * rows.dimension(), kFloatsWorthAThread);
  std::vector<TopRanked> tops;
  tops.reserve(parts);
  for (std::size_t part = 0; part < parts; ++part) tops.emplace_back(core, query);
  run_parts(parts, [&](std::size_t part) {
    scan_rows(rows, unit, rows.size() * part / parts, rows.size() * (part + 1) / parts, tops[part]);
  });
  for (std::size_t part = 1; part < parts; ++part) tops.front().absorb(tops[part]);
  return tops.front().best_first();
}

// The distance between unit rows the graph orders by, 1 - cosine, scored with the dot product
// the exact scan uses (hnswlib's own is chosen when it is compiled, without AVX here).
class UnitRowSpace final : public hnswlib::SpaceInterface<float> {
 public:
  explicit UnitRowSpace(std::size_t dimension) : dimension_(dimension) {}
  std::size_t get_data_size() override { return dimension_ * sizeof(float); }
  hnswlib::DISTFUNC<float> get_dist_func() override { return &distance; }
  void* get_dist_func_param() override { return &dimension_; }

 private:
  static float distance(const void* a, const void* b, const void* dimension) {
    return 1.0f - dot(static_cast<const float*>(a), static_cast<const float*>(b),
                      *static_cast<const std::size_t*>(dimension));
  }
  std::size_t dimension_;
};

// The HNSW graph of a store's rows, labelled by row number. Invariant: holds rows
// 0..indexed() - 1 of the rows of epoch().
class VectorGraph final : public DerivedVectorIndex {
 public:
  VectorGraph(const VectorRows& rows)
      : space_(rows.dimension()),
        graph_(&space_, std::max<std::size_t>(rows.size(), 1), kLinksPerNode, kBuildBreadth,
               kGraphSeed),
        dimension_(rows.dimension()),
        epoch_(rows.epoch()) {
    graph_.setEf(kQueryBreadth);
  }

  bool continues(const VectorRows& rows) const {
    return rows.epoch() == epoch_ && rows.dimension() == dimension_ && indexed_ <= rows.size();
  }

  // Files the rows added since the last call.
  void catch_up(const VectorRows& rows) {
    const std::size_t end = rows.size();
    if (end == indexed_) return;
    if (end > graph_.max_elements_) {
      graph_.resizeIndex(std::max(end, graph_.max_elements_ + graph_.max_elements_ / 2));
    }
    std::atomic<std::size_t> next{indexed_};
    const auto file_rows = [&] {
      for (std::size_t row = next++; row < end; row = next++) {
        graph_.addPoint(rows.row(static_cast<std::uint32_t>(row)).data(), row);
      }
    };
    run_parts(threads_for(end - indexed_, kRowsWorthAThread), [&](std::size_t) { file_rows(); });
    indexed_ = end;
  }

  // Row numbers of about the count nearest rows.
  std::vector<std::uint32_t> nearest(std::span<const float> unit, std::size_t count) const {
    auto found = graph_.searchKnn(unit.data(), count);
    std::vector<std::uint32_t> rows;
    rows.reserve(found.size());
    for (; !found.empty(); found.pop()) rows.push_back(static_cast<std::uint32_t>(found.top().second));
    return rows;
  }

 private:
  UnitRowSpace space_;
  hnswlib::HierarchicalNSW<float> graph_;
  std::uint32_t dimension_;
  std::uint64_t epoch_;
  std::size_t indexed_ = 0;
};

// The share of rows query admits, from an even sample.
double admitted_share(const VectorRows& rows, const VectorRankQuery& query) {
  if (!query.admit) return 1.0;
  const std::size_t sample = std::min(rows.size(), kShareSample);
  std::size_t admitted = 0;
  for (std::size_t taken = 0; taken < sample; ++taken) {
    const auto row = static_cast<std::uint32_t>(taken * rows.size() / sample);
    if (query.admit(rows.record_of_row(row))) ++admitted;
  }
  return static_cast<double>(admitted) / static_cast<double>(sample);
}

// The walk's answer, or nothing when it found fewer admitted rows than asked for.
std::optional<std::vector<VectorHit>> approximate(const ReadHandle& core,
                                                  const VectorRankQuery& query,
                                                  std::span<const float> unit, double share) {
  const VectorRows& rows = core.vectors();
  // Enough rows that, at the sampled share, about twice the count asked for are admitted.
  const auto wanted = static_cast<std::size_t>(std::ceil(2.0 * query.count / share));
  const std::size_t walked = std::min(rows.size(), std::max(wanted, query.count));
  const std::vector<std::uint32_t> found = core.derived_vector_index().use([&](auto& index) {
    auto* graph = dynamic_cast<VectorGraph*>(index.get());
    if (!graph || !graph->continues(rows)) {
      index = std::make_unique<VectorGraph>(rows);
      graph = static_cast<VectorGraph*>(index.get());
    }
    graph->catch_up(rows);
    return graph->nearest(unit, walked);
  });
  TopRanked top(core, query);
  for (std::uint32_t row : found) {
    top.offer(dot(rows.row(row).data(), unit.data(), rows.dimension()), rows.record_of_row(row));
  }
  if (top.size() < query.count) return std::nullopt;
  return top.best_first();
}

}  // namespace

void check_query_vector(const ReadHandle& core, std::span<const float> vector,
                        std::string_view operation) {
  unit_query(core.vectors(), vector, operation);
}

std::vector<VectorHit> rank_by_vector_exactly(const ReadHandle& core,
                                              const VectorRankQuery& query,
                                              std::string_view operation) {
  const std::vector<float> unit = unit_query(core.vectors(), query.vector, operation);
  if (core.vectors().size() == 0) return {};
  return exact(core, query, unit);
}

std::vector<VectorHit> rank_by_vector(const ReadHandle& core, const VectorRankQuery& query,
                                      std::string_view operation) {
  const VectorRows& rows = core.vectors();
  const std::vector<float> unit = unit_query(rows, query.vector, operation);
  if (rows.size() == 0 || query.count == 0) return {};
  const std::size_t approximate_from = core.derived_vector_index().settings().approximate_from;
  const std::size_t visited = query.candidates ? query.candidates->size() : rows.size();
  if (rows.size() >= approximate_from && visited >= approximate_from) {
    const double share = admitted_share(rows, query);
    if (share >= kNarrowShare) {
      if (auto hits = approximate(core, query, unit, share)) return std::move(*hits);
    }
  }
  return exact(core, query, unit);
}

}  // namespace taverin
