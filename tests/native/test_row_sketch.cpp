// The sketch's bounds against exact arithmetic on rows that stress them, the ranking through it
// against a brute-force reference (ties and filters included), and the worker pool it runs on.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/row_sketch.h"
#include "core/temporal_core.h"
#include "core/worker_pool.h"
#include "search/vector_search.h"

namespace taverin {
namespace {

std::vector<float> unit(std::vector<float> values) {
  write_unit(values, vector_length(values), values.data());
  return values;
}

// Rows that stress the bounds: a spread of magnitudes, one large component among tiny ones,
// every component as large as the others, components too small for a code, and values that
// fall halfway between two codes.
struct RowShape {
  const char* name;
  std::function<float(std::size_t index, std::mt19937& random)> value;
};

const std::vector<RowShape> kShapes = {
    {"gaussian", [](std::size_t, std::mt19937& r) { return std::normal_distribution<float>()(r); }},
    {"spike", [](std::size_t i, std::mt19937& r) {
       return i == 3 ? 1.0f : 1e-3f * std::normal_distribution<float>()(r);
     }},
    {"even", [](std::size_t, std::mt19937& r) { return r() % 2 ? 1.0f : -1.0f; }},
    {"subnormal", [](std::size_t i, std::mt19937&) { return i == 0 ? 1.0f : 1e-41f; }},
    {"halves", [](std::size_t i, std::mt19937&) { return i == 0 ? 127.0f : 0.5f + (i % 3); }},
};

TEST(RowSketch, IntervalsHoldTheDotProductWhateverTheRows) {
  std::mt19937 random(11);
  for (std::size_t dimension : {1u, 17u, 384u, 1000u}) {
    for (const RowShape& row_shape : kShapes) {
      TemporalCore core;
      std::vector<std::vector<float>> rows;
      for (std::uint32_t number = 0; number < 20; ++number) {
        std::vector<float> row(dimension);
        for (std::size_t i = 0; i < dimension; ++i) row[i] = row_shape.value(i, random);
        rows.push_back(unit(row));
        TemporalEvent event;
        event.id = std::to_string(number);
        core.add_event(event, row);
      }
      const ReadHandle reader = core.read();
      reader.derived_vector_index().read_sketch(reader.vectors(), [&](const RowSketch& sketch) {
        ASSERT_EQ(sketch.size(), rows.size());
        for (const RowShape& query_shape : kShapes) {
          std::vector<float> query(dimension);
          for (std::size_t i = 0; i < dimension; ++i) query[i] = query_shape.value(i, random);
          query = unit(query);
          const QuerySketch query_sketch(query, sketch.code_stride());
          for (std::size_t row = 0; row < rows.size(); ++row) {
            const auto stored = reader.vectors().row(static_cast<std::uint32_t>(row));
            double exact = 0;
            float in_order = 0;
            for (std::size_t i = 0; i < dimension; ++i) {
              exact += double{stored[i]} * query[i];
              in_order += stored[i] * query[i];
            }
            const auto interval = query_sketch.interval(
                sketch.bounds(row),
                code_product(sketch.codes(row), query_sketch.codes(), sketch.code_stride()));
            SCOPED_TRACE(std::string(row_shape.name) + " row, " + query_shape.name + " query, " +
                         std::to_string(dimension) + " dimensions");
            EXPECT_LE(interval.lowest, exact);
            EXPECT_GE(interval.highest, exact);
            EXPECT_LE(interval.lowest, in_order);
            EXPECT_GE(interval.highest, in_order);
            // Tight enough to prune: a few hundredths on rows as embeddings are.
            if (&row_shape == &kShapes[0] && &query_shape == &kShapes[0]) {
              EXPECT_LT(interval.highest - interval.lowest, 0.03);
            }
          }
        }
      });
    }
  }
}

// The reference: double-precision cosine over every admitted record, ties to the later
// recorded_at (here the later record).
std::vector<record_index> reference(const std::vector<std::vector<float>>& rows,
                                    const std::vector<float>& query, std::size_t count,
                                    const std::function<bool(record_index)>& admit) {
  std::vector<std::pair<double, std::int64_t>> scored;
  for (record_index index = 0; index < rows.size(); ++index) {
    if (!admit(index)) continue;
    double dot = 0, row_length = 0, query_length = 0;
    for (std::size_t i = 0; i < query.size(); ++i) {
      dot += double{rows[index][i]} * query[i];
      row_length += double{rows[index][i]} * rows[index][i];
      query_length += double{query[i]} * query[i];
    }
    scored.emplace_back(-dot / std::sqrt(row_length * query_length), -std::int64_t{index});
  }
  std::sort(scored.begin(), scored.end());
  std::vector<record_index> best;
  for (std::size_t i = 0; i < std::min(count, scored.size()); ++i) {
    best.push_back(static_cast<record_index>(-scored[i].second));
  }
  return best;
}

// Enough rows that a scan is cut into pieces on several threads; of every five rows, one is a
// near copy of the one before it (closer than the sketch can tell apart) and one repeats the one
// before it, so ties must break by recorded_at.
TEST(RowSketch, RankingThroughItEqualsTheReference) {
  for (std::size_t dimension : {std::size_t{24}, std::size_t{300}, kMostSketchedDimensions + 1}) {
    const std::size_t count = dimension > kMostSketchedDimensions ? 12 : 6000;
    std::mt19937 random(5);
    std::normal_distribution<float> normal;
    TemporalCore core;
    std::vector<std::vector<float>> rows;
    for (std::uint32_t number = 0; number < count; ++number) {
      std::vector<float> row(dimension);
      for (float& value : row) value = normal(random);
      if (number % 5 == 4) row = rows.back();
      if (number % 5 == 3) {
        for (std::size_t i = 0; i < dimension; ++i) row[i] = rows.back()[i] + 0.01f * row[i];
      }
      rows.push_back(row);
      TemporalEvent event;
      event.id = "e" + std::to_string(number);
      event.valid_from = event.valid_to = event.recorded_at = from_ticks(number);
      core.add_event(event, row);
    }
    const ReadHandle reader = core.read();
    for (std::size_t query_number = 0; query_number < 4; ++query_number) {
      std::vector<float> query = rows[query_number * 7 % count];
      if (query_number % 2) {
        for (float& value : query) value = normal(random);
      }
      for (const auto& [name, admit] :
           std::vector<std::pair<std::string, std::function<bool(record_index)>>>{
               {"all", [](record_index) { return true; }},
               {"one in three", [](record_index r) { return r % 3 == 0; }},
               {"four", [](record_index r) { return r % 1500 == 1; }}}) {
        for (std::size_t asked : {1, 10, 200}) {
          SCOPED_TRACE(name + ", " + std::to_string(asked) + " of " + std::to_string(dimension));
          const auto expected = reference(rows, query, asked, admit);
          // Also as a window's records come, in no order, which only these can be.
          std::vector<record_index> offered;
          for (record_index record = static_cast<record_index>(count); record-- > 0;) {
            if (admit(record) || record % 7 == 0) offered.push_back(record);
          }
          for (const auto* candidates : {static_cast<std::vector<record_index>*>(nullptr),
                                         &offered}) {
            VectorRankQuery request{query, asked, admit, candidates};
            std::vector<record_index> found;
            for (const VectorHit& hit : rank_by_vector(reader, request, "test")) {
              found.push_back(hit.record);
            }
            EXPECT_EQ(found, expected) << (candidates ? "with candidates" : "");
          }
        }
      }
    }
  }
}

TEST(WorkerPool, RunsEveryPartOnceForConcurrentCallers) {
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int caller = 0; caller < 6; ++caller) {
    callers.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        std::vector<std::atomic<int>> runs(37);
        run_in_parts(runs.size(), [&](std::size_t part) { ++runs[part]; });
        for (const auto& count : runs) wrong += count != 1;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(wrong, 0);
}

TEST(WorkerPool, AFailingPartIsThrownAfterTheOthersRan) {
  std::atomic<int> ran{0};
  EXPECT_THROW(run_in_parts(9,
                            [&](std::size_t part) {
                              ++ran;
                              if (part == 4) throw std::runtime_error("part 4");
                            }),
               std::runtime_error);
  EXPECT_EQ(ran, 9);
}

// ThreadSanitizer refuses to start threads in a child forked from a process with threads.
#ifndef __SANITIZE_THREAD__
TEST(WorkerPool, AForkedChildStartsAPoolOfItsOwn) {
  std::atomic<int> ran{0};
  run_in_parts(8, [&](std::size_t) { ++ran; });
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    std::atomic<int> in_child{0};
    run_in_parts(8, [&](std::size_t) { ++in_child; });
    _exit(in_child == 8 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ran, 8);
}
#endif

}  // namespace
}  // namespace taverin
