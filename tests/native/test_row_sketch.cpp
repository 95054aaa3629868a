// The sketch's bounds against exact arithmetic on rows that stress them, and the worker pool
// scans run on.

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

#include "base/worker_pool.h"
#include "core/temporal_core.h"
#include "vectors/kernels.h"
#include "vectors/row_sketch.h"

namespace taverin {
namespace {

// The parameter is a copy that serves as both input and output of write_unit, so the values are
// scaled in place and the caller's vector stays as it was.
std::vector<float> unit(std::vector<float> values) {
  write_unit(values, vector_length(values), values.data());
  return values;
}

// Rows that stress the bounds: a spread of magnitudes, one large component among tiny ones,
// every component as large as the others, components too small for a code, and values that
// fall halfway between two codes.
struct RowShape {
  const char* name;
  // Called once per component, in index order, with one generator shared by the whole test, so a
  // shape that draws numbers shifts the values every later row and query gets.
  std::function<float(std::size_t index, std::mt19937& random)> value;
};

// Gaussian must stay first, because the tightness check in the test recognises it by the address
// of kShapes[0]. These are the values before scaling to unit length: halves, for example, starts
// 127, 1.5, 2.5, 0.5.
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
      // A fresh store for each shape and dimension, since the row length changes from one
      // dimension to the next.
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
      RowSketch sketch;
      sketch.catch_up(reader.vectors());
      // ASSERT_EQ returns from the function it stands in. Inside this lambda, called on the spot,
      // a wrong size gives up on one row shape only and the remaining shapes and dimensions still
      // run.
      [&] {
        ASSERT_EQ(sketch.size(), rows.size());
        for (const RowShape& query_shape : kShapes) {
          std::vector<float> query(dimension);
          for (std::size_t i = 0; i < dimension; ++i) query[i] = query_shape.value(i, random);
          query = unit(query);
          // Built with the sketch's own stride, because code_product below walks the row's codes
          // and the query's codes over that one length.
          const QuerySketch query_sketch(query, sketch.code_stride());
          for (std::size_t row = 0; row < rows.size(); ++row) {
            const auto stored = reader.vectors().row(static_cast<std::uint32_t>(row));
            // The product of two floats fits a double without rounding, so exact carries only the
            // tiny error of the double sum. in_order rounds to float as it goes, and the interval
            // has to hold that result too.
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
              // The width is checked only for a gaussian row against a gaussian query; for the
              // other pairs the interval may be as wide as it needs to be, provided it holds both
              // sums.
              EXPECT_LT(interval.highest - interval.lowest, 0.03);
            }
          }
        }
      }();
    }
  }
}

TEST(WorkerPool, RunsEveryPartOnceForConcurrentCallers) {
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int caller = 0; caller < 6; ++caller) {
    callers.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        // The counters start at zero and live for one round only, so run_in_parts must not return
        // while a part is still running: that part would write to a destroyed vector.
        std::vector<std::atomic<int>> runs(37);
        run_in_parts(runs.size(), [&](std::size_t part) { ++runs[part]; });
        // Adds one for each part that was skipped or run more than once.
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
                              // Counted before the throw, so the failing part is among the 9
                              // expected below.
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
  // Gets the parent's pool running before the fork. Only the forking thread exists in the child,
  // so workers started here cannot run the child's parts.
  run_in_parts(8, [&](std::size_t) { ++ran; });
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    std::atomic<int> in_child{0};
    run_in_parts(8, [&](std::size_t) { ++in_child; });
    // Leaves without running the parent's exit handlers or the rest of the test program; the exit
    // status alone carries the result back.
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
