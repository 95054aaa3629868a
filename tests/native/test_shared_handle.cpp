// Several reads under one read handle: they see one state of the store, and none of them waits
// for the lock the handle already holds, even with a writer queued behind it.

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "anomaly/anomaly_detector.h"
#include "core/temporal_core.h"
#include "reasoning/allen_queries.h"
#include "reasoning/causal_walk.h"
#include "reasoning/temporal_engine.h"

namespace taverin {
namespace {

time_point at_second(std::int64_t second) {
  return from_ticks(second * static_cast<std::int64_t>(kTicksPerSecond));
}

TemporalEvent event(std::string id, std::int64_t from, std::int64_t to,
                    std::vector<std::string> links = {}) {
  TemporalEvent made;
  made.id = std::move(id);
  made.type = "sensor";
  made.valid_from = at_second(from);
  made.valid_to = at_second(to);
  made.causal_links = std::move(links);
  return made;
}

// Whether the thread is asleep in a futex wait, as a thread queued for a lock is.
bool waits_in_futex(pid_t thread) {
  std::ifstream syscall_file("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  return syscall_file >> number && number == SYS_futex;
}

std::vector<std::string> ids_of(const std::vector<TemporalEvent>& events) {
  std::vector<std::string> ids;
  for (const TemporalEvent& each : events) ids.push_back(each.id);
  return ids;
}

TEST(SharedHandle, ReadsUnderOneHandleSeeOneStateWhileAWriterWaits) {
  if (!std::ifstream("/proc/self/syscall")) GTEST_SKIP() << "no /proc syscall files";
  TemporalCore core;
  // c names a and b; b has no version yet, so its arrival makes it a cause of c.
  core.add_event(event("a", 0, 1));
  core.add_event(event("c", 2, 3, {"a", "b"}));
  const AnomalyDetector detector(core);
  const TimeWindow everything(at_second(0), at_second(100));
  constexpr double kLongerThan = 5.0;

  std::atomic<pid_t> writer_thread{0};
  std::atomic<bool> written{false};
  std::thread writer;
  {
    const ReadHandle reader = core.read();
    writer = std::thread([&] {
      writer_thread = static_cast<pid_t>(::gettid());
      core.add_event(event("b", 0, 10));
      written = true;
    });
    while (writer_thread == 0 || !waits_in_futex(writer_thread)) std::this_thread::yield();

    EXPECT_EQ(get_ancestors(reader, "c"), std::vector<std::string>{"a"});
    EXPECT_EQ(get_causes(reader, "c"), std::vector<std::string>{"a"});
    EXPECT_EQ(ids_of(explain(reader, "c").causes), std::vector<std::string>{"a"});
    EXPECT_EQ(find_related(reader, "a", AllenRelation::kPrecedes), std::vector<std::string>{"c"});
    EXPECT_TRUE(detector.detect_loitering(reader, everything, kLongerThan).empty());
    EXPECT_FALSE(written);
  }
  writer.join();

  // What the writer added changes each answer once the handle has let go.
  const ReadHandle after = core.read();
  const auto ancestors = get_ancestors(after, "c");
  EXPECT_NE(std::find(ancestors.begin(), ancestors.end(), "b"), ancestors.end());
  const auto causes = ids_of(explain(after, "c", /*require_completed_before=*/false).causes);
  EXPECT_NE(std::find(causes.begin(), causes.end(), "b"), causes.end());
  const auto loitering = detector.detect_loitering(after, everything, kLongerThan);
  ASSERT_EQ(loitering.size(), 1u);
  EXPECT_EQ(loitering[0].involved_events, std::vector<std::string>{"b"});
}

}  // namespace
}  // namespace taverin
