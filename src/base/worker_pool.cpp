#include "base/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace taverin {
namespace {

// The threads a pool keeps besides its callers': one core streams rows at a fraction of the
// memory's bandwidth, so a scan of many rows reads as fast as the cores reading at once.
constexpr std::size_t kMostPoolThreads = 15;

// One call's parts. Parts are claimed by counting up next; done counts those that finished.
class Batch {
 public:
  Batch(std::size_t parts, const std::function<void(std::size_t)>& work)
      : parts_(parts), work_(work) {}

  // Runs unclaimed parts until none is left; whether any was left.
  bool run_unclaimed() {
    bool ran = false;
    for (std::size_t part = next_++; part < parts_; part = next_++) {
      ran = true;
      try {
        work_(part);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (++done_ == parts_) finished_.notify_all();
    }
    return ran;
  }
  bool fully_claimed() const { return next_.load() >= parts_; }

  // Waits for every part, then throws the first failure.
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [&] { return done_ == parts_; });
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  const std::size_t parts_;
  const std::function<void(std::size_t)>& work_;
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;
  std::condition_variable finished_;
  std::size_t done_ = 0;
  std::exception_ptr failure_;
};

// Threads waiting for batches. Never destroyed: its threads wait until the process ends.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads) {
    for (std::size_t started = 0; started < threads; ++started) {
      try {
        std::thread([this] { serve(); }).detach();
      } catch (const std::system_error&) {
        break;  // No thread to spare: callers run their parts themselves.
      }
    }
  }

  void offer(const std::shared_ptr<Batch>& batch) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      waiting_.push_back(batch);
    }
    ready_.notify_all();
  }

 private:
  void serve() {
    for (;;) {
      std::shared_ptr<Batch> batch = next_batch();
      batch->run_unclaimed();
    }
  }

  std::shared_ptr<Batch> next_batch() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      while (!waiting_.empty() && waiting_.front()->fully_claimed()) waiting_.pop_front();
      if (!waiting_.empty()) return waiting_.front();
      ready_.wait(lock);
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<Batch>> waiting_;
};

std::size_t hardware_threads() {
  return std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
}

// The pool of this process, started on first use, and the lock guarding its start. A forked
// child's copy of the parent's pool has no threads, and the lock may have been held when the
// process forked: the child forgets both (keeping them reachable) and starts its own.
std::mutex* pool_lock = new std::mutex;
WorkerPool* current_pool = nullptr;
std::vector<void*>* forsaken = new std::vector<void*>;

void forget_pool_in_child() {
  forsaken->push_back(pool_lock);
  forsaken->push_back(current_pool);
  pool_lock = new std::mutex;
  current_pool = nullptr;
}

WorkerPool& pool() {
  static const int watching_forks = pthread_atfork(nullptr, nullptr, forget_pool_in_child);
  static_cast<void>(watching_forks);
  std::lock_guard<std::mutex> lock(*pool_lock);
  if (!current_pool) {
    current_pool = new WorkerPool(std::min(hardware_threads() - 1, kMostPoolThreads));
  }
  return *current_pool;
}

}  // namespace

std::size_t parts_for(std::size_t work, std::size_t worth_a_part) {
  const std::size_t threads = std::min(hardware_threads(), kMostPoolThreads + 1);
  return std::clamp<std::size_t>(work / worth_a_part, 1, threads);
}

void run_in_parts(std::size_t parts, const std::function<void(std::size_t)>& work) {
  if (parts == 0) return;
  auto batch = std::make_shared<Batch>(parts, work);
  if (parts > 1) pool().offer(batch);
  batch->run_unclaimed();
  batch->wait();
}

}  // namespace taverin
