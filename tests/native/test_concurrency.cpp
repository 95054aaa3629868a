// Several threads on one store at once: adding, reading, walking, loading, saving and calling
// tools. Run under ThreadSanitizer as well, where any read that misses the lock is reported.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "anomaly/anomaly_detector.h"
#include "persistence/temporal_persistence.h"
#include "reasoning/causal_walk.h"
#include "reasoning/temporal_engine.h"
#include "tools/llm_tool_adapter.h"

namespace taverin {
namespace {

namespace fs = std::filesystem;

// Runs writers, a reader and a load/save/tool thread against one store, then accounts for each
// record. The writers add numbered events under separate prefixes while the reader checks that
// current belief has no repeated id and runs walks, explanations and anomaly checks. The third
// thread loads a snapshot saved beforehand, then saves and calls tools in a loop. An atomic flag
// ends both loops once the writers have been joined, and the final counts by id prefix show
// whether an add was lost.
constexpr int kAddsPerWriter = 2000;
constexpr int kWriters = 2;

// prefix followed by n in decimal.
std::string numbered(const std::string& prefix, int n) {
  std::string name = prefix;
  name.append(std::to_string(n));
  return name;
}

TemporalEvent numbered_event(const std::string& prefix, int n) {
  TemporalEvent event;
  event.id = numbered(prefix, n);
  event.valid_from = from_ticks(n);
  event.valid_to = from_ticks(n + 5);
  event.recorded_at = from_ticks(n + 5);
  event.type = n % 2 ? "odd" : "even";
  event.data = {{"n", std::to_string(n)}};
  // Each prefix forms a single causal chain, in which event n names n - 1 as its cause and event 0
  // has none.
  if (n > 0) event.causal_links = {numbered(prefix, n - 1)};
  return event;
}

class Concurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time from sharing one snapshot file.
    path_ = (fs::temp_directory_path() /
             ("taverin-concurrency-" + std::to_string(::getpid()) + ".snapshot"))
                .string();
  }
  // Removing a file that does not exist returns false instead of throwing, so a test that failed
  // before saving still tears down.
  void TearDown() override { fs::remove(path_); }
  std::string path_;
};

TEST_F(Concurrency, EveryChangeSurvivesReadersLoadsSavesAndToolCalls) {
  TemporalCore loaded_from;
  constexpr int kLoadedEvents = 50;
  for (int n = 0; n < kLoadedEvents; ++n) loaded_from.add_event(numbered_event("file-", n));
  TemporalPersistence(loaded_from).save(path_);

  TemporalCore core;
  TemporalEngine engine(core);
  LLMToolAdapter tools(core, engine, true);
  AnomalyDetector detector(core);
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;
  for (int writer = 0; writer < kWriters; ++writer) {
    threads.emplace_back([&core, writer] {
      const std::string prefix = numbered("w", writer).append("-");
      for (int n = 0; n < kAddsPerWriter; ++n) core.add_event(numbered_event(prefix, n));
    });
  }
  threads.emplace_back([&] {
    while (writing) {
      // Current belief holds each id once, whatever is being added meanwhile.
      const auto current = core.query_range(TimeWindow(from_ticks(0), from_ticks(100)),
                                            {std::nullopt, "main", true});
      std::set<std::string> ids;
      for (const TemporalEvent& event : current) ids.insert(event.id);
      EXPECT_EQ(ids.size(), current.size());
      get_ancestors(core.read(), numbered("w0-", kAddsPerWriter / 2));
      explain(core.read(), "w1-10");
      detector.detect_frequency_anomaly(core.read(), TimeWindow(from_ticks(0), from_ticks(50)),
                                        TimeWindow(from_ticks(50), from_ticks(100)), 2.0);
    }
  });
  threads.emplace_back([&] {
    TemporalPersistence(core).load(path_);
    const std::string saved = path_ + ".copy";
    while (writing) {
      TemporalPersistence(core).save(saved);
      tools.handle_tool_call("get_all_events", {{"limit", 5}});
      tools.handle_tool_call("add_event", {{"id", "tool"},
                                           {"valid_from", "2025-01-01T00:00:00.000Z"},
                                           {"valid_to", "2025-01-01T00:00:01.000Z"}});
    }
    fs::remove(saved);
  });
  for (int writer = 0; writer < kWriters; ++writer) threads[writer].join();
  writing = false;
  for (std::size_t other = kWriters; other < threads.size(); ++other) threads[other].join();

  // Nothing another thread added was lost to the load or to anything else.
  const ReadHandle reader = core.read();
  std::size_t tool_adds = 0, file_events = 0, writer_events = 0;
  for (const TemporalEvent& event : reader.all_events()) {
    if (event.id == "tool") ++tool_adds;
    if (event.id.starts_with("file-")) ++file_events;
    if (event.id.starts_with("w")) ++writer_events;
  }
  EXPECT_EQ(file_events, std::size_t{kLoadedEvents});
  EXPECT_EQ(writer_events, std::size_t{kWriters * kAddsPerWriter});
  EXPECT_EQ(reader.record_count(), file_events + writer_events + tool_adds);
}

// Readers that follow one another back to back never leave the store unlocked; a writer that
// waits still goes next, so it is in after each reader's read in progress, not when they stop.
TEST(WriterFirst, AWaitingWriterGoesBeforeReadersThatArriveAfterIt) {
  constexpr int kReaders = 4;
  constexpr int kEvents = 20000;
  constexpr int kReadsPerReaderAtMost = 60;  // Past the writer's start: the test's own bound.
  TemporalCore core;
  for (int n = 0; n < kEvents; ++n) core.add_event(numbered_event("r", n));
  const TimeWindow everything(from_ticks(0), from_ticks(kEvents + 10));
  std::atomic<int> started{0};
  std::atomic<int> reads{0};
  std::atomic<int> reads_at_write_start{-1};
  std::atomic<bool> written{false};
  std::vector<std::thread> readers;
  for (int reader = 0; reader < kReaders; ++reader) {
    readers.emplace_back([&] {
      bool counted = false;
      for (int since_start = 0; !written && since_start < kReadsPerReaderAtMost;) {
        core.query_range(everything);
        ++reads;
        if (!counted) ++started, counted = true;
        if (reads_at_write_start >= 0) ++since_start;
      }
    });
  }
  while (started < kReaders) std::this_thread::yield();
  reads_at_write_start = reads.load();
  core.add_event(numbered_event("written-", 0));
  const int reads_while_waiting = reads - reads_at_write_start;
  written = true;
  for (std::thread& reader : readers) reader.join();
  // Each reader finishes the read it is in, and perhaps one or two it began as the writer
  // arrived (the writer, a thread of its own, may wait for a core on the way).
  EXPECT_LE(reads_while_waiting, 3 * kReaders);
}

}  // namespace
}  // namespace taverin
