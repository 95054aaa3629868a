#include "search/vector_search.h"

#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/interruption.h"
#include "base/worker_pool.h"
#include "core/store_attachment.h"
#include "core/writer_first_mutex.h"
#include "vectors/flat_scan.h"
#include "vectors/kernels.h"
#include "vectors/row_sketch.h"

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
// Distinct rows a build files in one step for each thread that helps (a row costs about a
// millisecond among 100,000 of 384 floats), and the most rows one step reads: between steps a
// build lets go of the store and notices Ctrl-C.
constexpr std::size_t kLabelsPerThreadStep = 32;
constexpr std::size_t kMostRowsPerStep = std::size_t{1} << 16;
// Distinct rows a new graph has room for before it first grows.
constexpr std::size_t kFirstGraphRoom = std::size_t{1} << 12;
// A filter admitting less than this share of the rows is answered exactly: the walk would visit
// mostly rows it must drop.
constexpr double kNarrowShare = 0.1;
constexpr std::size_t kShareSample = 1024;

// The query checked and normalised, as the rows are.
std::vector<float> unit_query(const VectorRows& rows, std::span<const float> vector,
                              std::string_view operation) {
  rows.check(VectorBatch{vector, static_cast<std::uint32_t>(vector.size())}, 1, operation, "");
  std::vector<float> unit(vector.size());
  write_unit(vector, vector_length(vector), unit.data());
  return unit;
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

// A hash of a row's float bits (FNV-1a over 32-bit words), defined here rather than by the
// standard library: snapshots keep a digest of these that another build reads back.
constexpr std::uint64_t kHashBasis = 0xcbf29ce484222325;
constexpr std::uint64_t kHashPrime = 0x100000001b3;

std::uint64_t mixed(std::uint64_t hash, std::uint64_t word) {
  return (hash ^ word) * kHashPrime;
}

std::uint64_t row_hash(std::span<const float> row) {
  std::uint64_t hash = kHashBasis;
  for (float value : row) hash = mixed(hash, std::bit_cast<std::uint32_t>(value));
  return hash ^ (hash >> 32);
}

// Little-endian 32- and 64-bit words of a kept index.
class IndexWriter {
 public:
  void put(std::uint32_t value) { put_bytes(value, 4); }
  void put_u64(std::uint64_t value) { put_bytes(value, 8); }
  std::string take() { return std::move(bytes_); }

 private:
  void put_bytes(std::uint64_t value, int count) {
    for (int byte = 0; byte < count; ++byte)
      bytes_.push_back(static_cast<char>(value >> (8 * byte)));
  }
  std::string bytes_;
};

// Reads the words IndexWriter wrote; a read past the end gives 0 and marks the reader failed.
class IndexReader {
 public:
  explicit IndexReader(std::string_view bytes) : bytes_(bytes) {}
  std::uint32_t take() { return static_cast<std::uint32_t>(take_bytes(4)); }
  std::uint64_t take_u64() { return take_bytes(8); }
  bool failed() const { return failed_; }
  bool at_end() const { return position_ == bytes_.size(); }
  // Words a count may claim: no more than the bytes left hold.
  std::size_t words_left() const { return (bytes_.size() - position_) / 4; }

 private:
  std::uint64_t take_bytes(std::size_t count) {
    if (bytes_.size() - position_ < count) {
      failed_ = true;
      position_ = bytes_.size();
      return 0;
    }
    std::uint64_t value = 0;
    for (std::size_t byte = 0; byte < count; ++byte) {
      value |= std::uint64_t{static_cast<unsigned char>(bytes_[position_ + byte])} << (8 * byte);
    }
    position_ += count;
    return value;
  }
  std::string_view bytes_;
  std::size_t position_ = 0;
  bool failed_ = false;
};

// The layout of a kept index; a reader takes only its own. After it: the dimension, links per
// node, rows covered, the digest of those rows, node count, top level and entry node; each
// covered row's node label; then per node in filing order its label and level, and per level
// from 0 up the count of its links and the links (node numbers in filing order).
constexpr std::uint32_t kKeptIndexLayout = 1;
// No graph of rows a store can hold reaches this level (each is about 1/ln(16) as likely as
// the one below), so a higher one marks bytes of no graph.
constexpr std::uint32_t kMostLevels = 64;

// A graph's nodes as a kept index lists them, checked to form a graph hnswlib can walk: every
// label filed once, every link to a node that has the link's level.
struct KeptNodes {
  std::vector<std::uint32_t> labels;  // By node.
  std::vector<std::uint32_t> levels;  // By node.
  // Per node and level from 0 up, where its links start in links; the last entry ends them.
  std::vector<std::size_t> list_starts;
  std::vector<std::uint32_t> links;
  std::vector<std::size_t> first_list;  // By node, its level 0 entry of list_starts.

  // Reads count nodes of at most most_links links per list (twice that at level 0).
  bool read(IndexReader& in, std::size_t count, std::size_t most_links) {
    std::vector<bool> filed(count);
    for (std::size_t node = 0; node < count; ++node) {
      const std::uint32_t label = in.take();
      const std::uint32_t level = in.take();
      if (in.failed() || label >= count || filed[label] || level >= kMostLevels) return false;
      filed[label] = true;
      labels.push_back(label);
      levels.push_back(level);
      first_list.push_back(list_starts.size());
      for (std::uint32_t at = 0; at <= level; ++at) {
        const std::uint32_t links_here = in.take();
        if (in.failed() || links_here > (at == 0 ? 2 * most_links : most_links) ||
            links_here > in.words_left()) {
          return false;
        }
        list_starts.push_back(links.size());
        for (std::uint32_t link = 0; link < links_here; ++link) links.push_back(in.take());
      }
    }
    list_starts.push_back(links.size());
    return links_reach_their_level();
  }

  std::span<const std::uint32_t> list(std::size_t node, std::uint32_t level) const {
    const std::size_t entry = first_list[node] + level;
    return std::span(links).subspan(list_starts[entry],
                                    list_starts[entry + 1] - list_starts[entry]);
  }

 private:
  bool links_reach_their_level() const {
    for (std::size_t node = 0; node < labels.size(); ++node) {
      for (std::uint32_t level = 0; level <= levels[node]; ++level) {
        for (std::uint32_t link : list(node, level)) {
          if (link >= labels.size() || levels[link] < level) return false;
        }
      }
    }
    return true;
  }
};

// The HNSW graph of a store's distinct rows. Each distinct row is filed once, as a label
// standing for every row equal to it, so a vector recorded again and again (a fact confirmed
// each turn) cannot crowd the graph's links with copies of itself. Invariant: covers rows
// 0..covered() - 1 of the rows of epoch(); the rows of label l, ascending, all equal (bit for
// bit) the first of them; every label is filed in the graph; digest() is the digest of the rows
// covered, in order.
class VectorGraph {
 public:
  // A graph without nodes, with room for room distinct rows before it first grows.
  VectorGraph(const VectorRows& rows, std::size_t room)
      : space_(rows.dimension()),
        graph_(&space_, std::max<std::size_t>(room, 1), kLinksPerNode, kBuildBreadth, kGraphSeed),
        dimension_(rows.dimension()),
        epoch_(rows.epoch()) {
    graph_.setEf(kQueryBreadth);
  }
  explicit VectorGraph(const VectorRows& rows)
      : VectorGraph(rows, std::min(rows.size(), kFirstGraphRoom)) {}

  // The graph bytes (written by encode) describe when they describe rows 0.. of rows as they
  // are; null otherwise.
  static std::unique_ptr<VectorGraph> decode(const VectorRows& rows, std::string_view bytes) {
    IndexReader in(bytes);
    if (in.take() != kKeptIndexLayout || in.take() != rows.dimension() ||
        in.take() != kLinksPerNode) {
      return nullptr;
    }
    const std::uint32_t covered = in.take();
    const std::uint64_t digest = in.take_u64();
    const std::uint32_t count = in.take();
    const std::uint32_t top = in.take();
    const std::uint32_t entry = in.take();
    if (in.failed() || covered == 0 || covered > rows.size() || covered > in.words_left() ||
        count == 0 || count > covered) {
      return nullptr;
    }
    auto graph = std::make_unique<VectorGraph>(rows, count);
    if (!graph->take_labels(rows, in, covered) || graph->label_rows_.size() != count ||
        graph->digest_ != digest) {
      return nullptr;
    }
    KeptNodes nodes;
    if (!nodes.read(in, count, kLinksPerNode) || !in.at_end() || entry >= count ||
        nodes.levels[entry] != top ||
        *std::max_element(nodes.levels.begin(), nodes.levels.end()) != top) {
      return nullptr;
    }
    graph->file_kept(rows, nodes, entry);
    return graph;
  }

  // Writes what decode reads back.
  void encode(IndexWriter& out) const {
    for (const std::size_t word :
         {std::size_t{kKeptIndexLayout}, std::size_t{dimension_}, kLinksPerNode, covered_}) {
      out.put(static_cast<std::uint32_t>(word));
    }
    out.put_u64(digest_);
    out.put(static_cast<std::uint32_t>(label_rows_.size()));
    out.put(static_cast<std::uint32_t>(graph_.maxlevel_));
    out.put(graph_.enterpoint_node_);
    std::vector<std::uint32_t> label_of_row(covered_);
    for (std::uint32_t label = 0; label < label_rows_.size(); ++label) {
      for (std::uint32_t row : label_rows_[label]) label_of_row[row] = label;
    }
    for (std::uint32_t label : label_of_row) out.put(label);
    for (hnswlib::tableint node = 0; node < graph_.cur_element_count; ++node) {
      out.put(static_cast<std::uint32_t>(graph_.getExternalLabel(node)));
      const int level = graph_.element_levels_[node];
      out.put(static_cast<std::uint32_t>(level));
      for (int at = 0; at <= level; ++at) {
        hnswlib::linklistsizeint* list = graph_.get_linklist_at_level(node, at);
        const auto* links = reinterpret_cast<const hnswlib::tableint*>(list + 1);
        out.put(graph_.getListCount(list));
        for (std::size_t link = 0; link < graph_.getListCount(list); ++link) out.put(links[link]);
      }
    }
  }

  bool continues(const VectorRows& rows) const {
    return rows.epoch() == epoch_ && rows.dimension() == dimension_ && covered_ <= rows.size();
  }
  std::size_t covered() const { return covered_; }
  std::span<const std::uint32_t> rows_of(std::uint32_t label) const { return label_rows_[label]; }

  // Covers the rows from covered() on, filing at most most_labels new distinct rows (on the
  // worker pool's threads) and reading at most most_rows rows.
  void extend(const VectorRows& rows, std::size_t most_labels, std::size_t most_rows) {
    const std::size_t first_label = label_rows_.size();
    const std::size_t end = std::min(rows.size(), covered_ + most_rows);
    std::size_t row = covered_;
    for (; row < end && label_rows_.size() - first_label < most_labels; ++row) {
      const auto number = static_cast<std::uint32_t>(row);
      const std::span<const float> values = rows.row(number);
      const std::uint64_t hash = row_hash(values);
      digest_ = mixed(digest_, hash);
      if (const auto label = label_equal_to(rows, values, hash)) {
        label_rows_[*label].push_back(number);
      } else {
        labels_by_hash_.emplace(hash, static_cast<std::uint32_t>(label_rows_.size()));
        label_rows_.push_back({number});
      }
    }
    file_labels(rows, first_label);
    covered_ = row;
  }

  // Labels of about the count nearest distinct rows.
  std::vector<std::uint32_t> nearest(std::span<const float> unit, std::size_t count) const {
    auto found = graph_.searchKnn(unit.data(), std::min(count, label_rows_.size()));
    std::vector<std::uint32_t> labels;
    labels.reserve(found.size());
    for (; !found.empty(); found.pop()) {
      labels.push_back(static_cast<std::uint32_t>(found.top().second));
    }
    return labels;
  }

 private:
  // Reads the label of each of rows 0..covered - 1, as extend would have given them: a label
  // new in order, or one whose first row equals the row bit for bit. False for any other.
  bool take_labels(const VectorRows& rows, IndexReader& in, std::uint32_t covered) {
    for (std::uint32_t row = 0; row < covered; ++row) {
      const std::uint32_t label = in.take();
      if (in.failed() || label > label_rows_.size()) return false;
      const std::span<const float> values = rows.row(row);
      const std::uint64_t hash = row_hash(values);
      digest_ = mixed(digest_, hash);
      if (label == label_rows_.size()) {
        labels_by_hash_.emplace(hash, label);
        label_rows_.push_back({row});
        continue;
      }
      const std::span<const float> first = rows.row(label_rows_[label].front());
      if (std::memcmp(first.data(), values.data(), values.size_bytes()) != 0) return false;
      label_rows_[label].push_back(row);
    }
    covered_ = covered;
    return true;
  }

  // Fills the empty graph with nodes, checked, each node's data its label's first row.
  void file_kept(const VectorRows& rows, const KeptNodes& nodes, std::uint32_t entry) {
    for (std::size_t node = 0; node < nodes.labels.size(); ++node) {
      const auto id = static_cast<hnswlib::tableint>(node);
      const std::uint32_t label = nodes.labels[node];
      graph_.cur_element_count = node + 1;  // Its upper lists are the graph's to free from here.
      std::memset(graph_.get_linklist0(id), 0, graph_.size_data_per_element_);
      write_list(graph_.get_linklist0(id), nodes.list(node, 0));
      std::memcpy(graph_.getDataByInternalId(id), rows.row(label_rows_[label].front()).data(),
                  graph_.data_size_);
      graph_.setExternalLabel(id, label);
      graph_.label_lookup_[label] = id;
      graph_.linkLists_[id] = nullptr;
      const std::uint32_t level = nodes.levels[node];
      if (level == 0) continue;
      // As hnswlib sizes a node's upper lists.
      const std::size_t size = graph_.size_links_per_element_ * level + 1;
      graph_.linkLists_[id] = static_cast<char*>(std::calloc(size, 1));
      if (graph_.linkLists_[id] == nullptr) throw std::bad_alloc();
      graph_.element_levels_[id] = static_cast<int>(level);
      for (std::uint32_t at = 1; at <= level; ++at) {
        write_list(graph_.get_linklist(id, static_cast<int>(at)), nodes.list(node, at));
      }
    }
    graph_.maxlevel_ = static_cast<int>(nodes.levels[entry]);
    graph_.enterpoint_node_ = entry;
  }

  void write_list(hnswlib::linklistsizeint* list, std::span<const std::uint32_t> links) const {
    graph_.setListCount(list, static_cast<unsigned short>(links.size()));
    std::copy(links.begin(), links.end(), reinterpret_cast<hnswlib::tableint*>(list + 1));
  }

  std::optional<std::uint32_t> label_equal_to(const VectorRows& rows, std::span<const float> values,
                                              std::uint64_t hash) const {
    const auto [first, last] = labels_by_hash_.equal_range(hash);
    for (auto entry = first; entry != last; ++entry) {
      const std::span<const float> filed = rows.row(label_rows_[entry->second].front());
      if (std::memcmp(filed.data(), values.data(), values.size_bytes()) == 0) return entry->second;
    }
    return std::nullopt;
  }

  // Files labels first_label.. in the graph, spread over the worker pool's threads.
  void file_labels(const VectorRows& rows, std::size_t first_label) {
    const std::size_t end = label_rows_.size();
    if (end == first_label) return;
    if (end > graph_.max_elements_) {
      graph_.resizeIndex(std::max(end, graph_.max_elements_ + graph_.max_elements_ / 2));
    }
    std::atomic<std::size_t> next{first_label};
    run_in_parts(parts_for(end - first_label, kLabelsPerThreadStep), [&](std::size_t) {
      for (std::size_t label = next++; label < end; label = next++) {
        graph_.addPoint(rows.row(label_rows_[label].front()).data(), label);
      }
    });
  }

  UnitRowSpace space_;
  hnswlib::HierarchicalNSW<float> graph_;
  std::uint32_t dimension_;
  std::uint64_t epoch_;
  std::size_t covered_ = 0;
  std::uint64_t digest_ = kHashBasis;
  std::vector<std::vector<std::uint32_t>> label_rows_;
  std::unordered_multimap<std::uint64_t, std::uint32_t> labels_by_hash_;
};

// What vector search derives from a store's rows and keeps beside them: the ranking settings,
// the rows' sketch and the approximate index. A copy of the store starts with the settings only
// (the copy derives its own when first asked); a move carries everything. Readers holding the
// store's shared lock read the index under the index's shared lock; a build extends it a step at
// a time under its exclusive lock, one build at a time; the sketch is read under a shared lock
// and caught up under an exclusive one.
class DerivedVectors final : public StoreAttachment {
 public:
  explicit DerivedVectors(const VectorSearchSettings& settings = {}) : settings_(settings) {}
  std::shared_ptr<StoreAttachment> fresh() const override {
    return std::make_shared<DerivedVectors>(settings());
  }
  // An index the change gave the copy (a loaded snapshot's) describes the rows taken with it.
  void take_staged(StoreAttachment& staged) override {
    auto& copy = static_cast<DerivedVectors&>(staged);
    if (!copy.index_) return;
    std::lock_guard<WriterFirstMutex> lock(index_mutex_);
    index_ = std::move(copy.index_);
  }

  VectorSearchSettings settings() const {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    return settings_;
  }
  void set_settings(const VectorSearchSettings& settings) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    settings_ = settings;
  }
  // Runs read(sketch), sketch being a RowSketch of every row of rows (caught up first, under
  // the sketch's exclusive lock, when rows were added or renumbered since), under the sketch's
  // shared lock, so scans read it at once. rows must have no more than kMostSketchedDimensions.
  template <typename Read>
  decltype(auto) read_sketch(const VectorRows& rows, Read&& read) {
    for (;;) {
      {
        std::shared_lock<WriterFirstMutex> lock(sketch_mutex_);
        if (sketch_.holds(rows)) return read(std::as_const(sketch_));
      }
      std::lock_guard<WriterFirstMutex> lock(sketch_mutex_);
      sketch_.catch_up(rows);
    }
  }
  // Runs read(graph), graph being the held VectorGraph or null, under the index's shared lock;
  // when a build holds the index's exclusive lock and may_wait is false, runs read(null) at
  // once, so a search answers without the index rather than wait for a build's step.
  template <typename Read>
  decltype(auto) read_index(bool may_wait, Read&& read) const {
    std::shared_lock<WriterFirstMutex> lock(index_mutex_, std::defer_lock);
    if (may_wait) {
      lock.lock();
    } else if (!lock.try_lock()) {
      return read(static_cast<const VectorGraph*>(nullptr));
    }
    return read(static_cast<const VectorGraph*>(index_.get()));
  }
  // Runs change(index), index being the held std::unique_ptr<VectorGraph>, which change may
  // replace, under the index's exclusive lock.
  template <typename Change>
  decltype(auto) change_index(Change&& change) {
    std::lock_guard<WriterFirstMutex> lock(index_mutex_);
    return change(index_);
  }
  // Held by a build for its whole run, so builds follow each other.
  WriterFirstMutex& build_mutex() { return build_mutex_; }

 private:
  mutable std::mutex settings_mutex_;
  VectorSearchSettings settings_;
  mutable WriterFirstMutex index_mutex_;
  std::unique_ptr<VectorGraph> index_;
  WriterFirstMutex build_mutex_;
  WriterFirstMutex sketch_mutex_;
  RowSketch sketch_;
};

// The store's derived vectors, attached on first use.
std::shared_ptr<DerivedVectors> derived_vectors(const ReadHandle& core) {
  return core.attachment().get_or_attach([] { return std::make_shared<DerivedVectors>(); });
}

// What the flat scan keeps of query: ties go to the later recorded_at.
FlatRanking ranking_of(const ReadHandle& core, const VectorRankQuery& query) {
  return {query.count, query.admit,
          [&core](std::uint32_t record) { return tick_count(core.record(record).recorded_at); }};
}

// The best admitted rows of subset (every row when null), each as scoring every one finds.
std::vector<VectorHit> exact_over(const ReadHandle& core, const FlatRanking& ranking,
                                  std::span<const float> unit,
                                  const std::vector<std::uint32_t>* subset) {
  const VectorRows& rows = core.vectors();
  if (worth_sketching(rows, subset)) {
    return derived_vectors(core)->read_sketch(rows, [&](const RowSketch& sketch) {
      return flat_scan(rows, &sketch, unit, ranking, subset);
    });
  }
  return flat_scan(rows, nullptr, unit, ranking, subset);
}

std::vector<VectorHit> exact(const ReadHandle& core, const VectorRankQuery& query,
                             std::span<const float> unit) {
  const FlatRanking ranking = ranking_of(core, query);
  if (!query.candidates) return exact_over(core, ranking, unit, nullptr);
  const std::vector<std::uint32_t> subset = rows_in_order(core.vectors(), *query.candidates);
  return exact_over(core, ranking, unit, &subset);
}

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

// The rows past the index's (and among the candidates, when given) that an approximate ranking
// scores exactly.
std::vector<std::uint32_t> rows_past(const VectorRows& rows, const VectorRankQuery& query,
                                     std::size_t covered) {
  if (query.candidates) {
    std::vector<std::uint32_t> past = rows_in_order(rows, *query.candidates);
    past.erase(past.begin(), std::lower_bound(past.begin(), past.end(), covered));
    return past;
  }
  std::vector<std::uint32_t> past(rows.size() - covered);
  std::iota(past.begin(), past.end(), static_cast<std::uint32_t>(covered));
  return past;
}

// The walk's answer, the rows the index does not cover yet scored exactly, or nothing when there
// is no index of these rows (or a build is extending it) or when the walk and those rows give
// fewer admitted rows than asked for.
std::optional<std::vector<VectorHit>> approximate(const ReadHandle& core,
                                                  const VectorRankQuery& query,
                                                  std::span<const float> unit, double share) {
  const VectorRows& rows = core.vectors();
  // Enough distinct rows that, at the sampled share, about twice the count asked for are
  // admitted.
  const auto wanted = static_cast<std::size_t>(std::ceil(2.0 * query.count / share));
  const FlatRanking ranking = ranking_of(core, query);
  TopScored top(ranking);
  const std::optional<std::size_t> covered = derived_vectors(core)->read_index(
      false, [&](const VectorGraph* graph) -> std::optional<std::size_t> {
        if (!graph || !graph->continues(rows) || graph->covered() == 0) return std::nullopt;
        for (std::uint32_t label : graph->nearest(unit, std::max(wanted, query.count))) {
          const std::span<const std::uint32_t> equal_rows = graph->rows_of(label);
          const float score =
              dot(rows.row(equal_rows.front()).data(), unit.data(), rows.dimension());
          for (std::uint32_t row : equal_rows) top.offer(score, rows.record_of_row(row));
        }
        return graph->covered();
      });
  if (!covered) return std::nullopt;
  if (*covered < rows.size()) {
    const std::vector<std::uint32_t> past = rows_past(rows, query, *covered);
    for (const VectorHit& hit : exact_over(core, ranking, unit, &past)) {
      top.offer(hit.score, hit.record);
    }
  }
  if (top.size() < query.count) return std::nullopt;
  return top.best_first();
}

}  // namespace

VectorSearchSettings vector_search_settings(const ReadHandle& core) {
  return derived_vectors(core)->settings();
}

void set_vector_search_settings(const ReadHandle& core, const VectorSearchSettings& settings) {
  derived_vectors(core)->set_settings(settings);
}

void check_query_vector(const ReadHandle& core, std::span<const float> vector,
                        std::string_view operation) {
  unit_query(core.vectors(), vector, operation);
}

std::vector<VectorHit> rank_by_vector_exactly(const ReadHandle& core, const VectorRankQuery& query,
                                              std::string_view operation) {
  const std::vector<float> unit = unit_query(core.vectors(), query.vector, operation);
  if (core.vectors().size() == 0) return {};
  return exact(core, query, unit);
}

std::size_t build_vector_index(const TemporalCore& store) {
  // A build waits for another without holding the store.
  const std::shared_ptr<DerivedVectors> derived = derived_vectors(store.read());
  const std::lock_guard<WriterFirstMutex> build(derived->build_mutex());
  for (std::size_t before = 0;;) {
    std::size_t covered = 0;
    {
      const ReadHandle core = store.read();
      const VectorRows& rows = core.vectors();
      const std::size_t step_labels =
          parts_for(rows.size(), kLabelsPerThreadStep) * kLabelsPerThreadStep;
      covered = derived_vectors(core)->change_index([&](std::unique_ptr<VectorGraph>& graph) {
        if (rows.size() == 0) {
          graph.reset();
          return std::size_t{0};
        }
        if (!graph || !graph->continues(rows)) graph = std::make_unique<VectorGraph>(rows);
        graph->extend(rows, step_labels, kMostRowsPerStep);
        return graph->covered();
      });
      if (covered == rows.size()) return covered;
    }
    // Between steps, counting each row covered as a step of work: what is filed stays filed.
    // (A build started afresh counts one.)
    poll_interruption(static_cast<std::uint32_t>(covered > before ? covered - before : 1));
    before = covered;
  }
}

std::size_t vector_index_rows(const ReadHandle& core) {
  return derived_vectors(core)->read_index(true, [&](const VectorGraph* graph) {
    return graph && graph->continues(core.vectors()) ? graph->covered() : std::size_t{0};
  });
}

std::string encode_vector_index(const ReadHandle& core) {
  return derived_vectors(core)->read_index(true, [&](const VectorGraph* graph) {
    if (!graph || !graph->continues(core.vectors()) || graph->covered() == 0) return std::string();
    IndexWriter out;
    graph->encode(out);
    return out.take();
  });
}

std::size_t adopt_vector_index(const TemporalCore& store, std::string_view bytes) {
  const ReadHandle core = store.read();
  std::unique_ptr<VectorGraph> kept = VectorGraph::decode(core.vectors(), bytes);
  return derived_vectors(core)->change_index([&](std::unique_ptr<VectorGraph>& held) {
    const std::size_t covered = held && held->continues(core.vectors()) ? held->covered() : 0;
    if (!kept || kept->covered() <= covered) return covered;
    held = std::move(kept);
    return held->covered();
  });
}

std::vector<VectorHit> rank_by_vector(const ReadHandle& core, const VectorRankQuery& query,
                                      std::string_view operation) {
  const VectorRows& rows = core.vectors();
  const std::vector<float> unit = unit_query(rows, query.vector, operation);
  if (rows.size() == 0 || query.count == 0) return {};
  const std::size_t approximate_from = derived_vectors(core)->settings().approximate_from;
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
