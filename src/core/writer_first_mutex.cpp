#include "core/writer_first_mutex.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <vector>

namespace taverin {
namespace {

// Whether one thread holds or waits for some WriterFirstMutex. A thread enters once however many
// it holds: only its first lock enters, only its last leaves, so a thread that holds one and asks
// for another is never held back by a fork. Each thread writes only its own share, so taking a
// lock touches no memory that other threads write.
struct ThreadShare {
  std::atomic<bool> inside{false};
};

// The shares of the threads that ever took a lock, and a fork waiting for them to leave.
struct ForkGate {
  std::mutex mutex;  // Guards threads; held by the forking thread until the fork ends.
  std::condition_variable opened;  // Takers held back by a fork wait here.
  std::condition_variable left;    // A fork waiting for threads to leave waits here.
  std::vector<ThreadShare*> threads;
};

// Replaced in a forked child, whose copy may show threads and waiters that do not exist there;
// the copies given up stay reachable.
ForkGate* gate = new ForkGate;
std::vector<ForkGate*>* forsaken_gates = new std::vector<ForkGate*>;
std::atomic<bool> forking{false};
constinit thread_local std::uint32_t locks_of_this_thread = 0;       // Held or waited for.
constinit thread_local ThreadShare* share_of_this_thread = nullptr;  // Once in the gate.

// This thread's share, entered in the gate on first use and taken out when the thread ends.
class ShareOfThisThread {
 public:
  ShareOfThisThread() {
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->threads.push_back(share_);
    share_of_this_thread = share_;
  }
  ~ShareOfThisThread() {
    std::lock_guard<std::mutex> lock(gate->mutex);
    std::erase(gate->threads, share_);
    share_of_this_thread = nullptr;
    delete share_;
  }
  ShareOfThisThread(const ShareOfThisThread&) = delete;
  ShareOfThisThread& operator=(const ShareOfThisThread&) = delete;
  ThreadShare& get() { return *share_; }

 private:
  ThreadShare* share_ = new ThreadShare;
};

ThreadShare& this_thread_share() {
  thread_local ShareOfThisThread share;
  return share.get();
}

// Tells a waiting fork at each leave: it may be waiting for this very thread.
void leave_share(ThreadShare& share) {
  share.inside.store(false);
  if (forking.load()) {
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->left.notify_all();
  }
}

// Before a lock is waited for or tried.
void enter() {
  if (locks_of_this_thread++ > 0) return;
  ThreadShare& share = share_of_this_thread ? *share_of_this_thread : this_thread_share();
  for (;;) {
    share.inside.store(true);
    if (!forking.load()) return;
    leave_share(share);
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->opened.wait(lock, [] { return !forking.load(); });
  }
}

// After a lock is let go, or a wait or a try did not get it.
void leave() {
  if (--locks_of_this_thread == 0) leave_share(*share_of_this_thread);
}

// Whether every thread but the calling one is outside; called under the gate's mutex.
bool others_outside() {
  return std::ranges::none_of(gate->threads, [](const ThreadShare* share) {
    return share != share_of_this_thread && share->inside.load();
  });
}

void before_fork() {
  std::unique_lock<std::mutex> held(gate->mutex);
  forking.store(true);
  gate->left.wait(held, others_outside);
  held.release();
}

void after_fork_in_parent() {
  forking.store(false);
  gate->opened.notify_all();
  gate->mutex.unlock();
}

// Only the forking thread goes on in the child: its share, if it has one, is the only one.
void after_fork_in_child() {
  forsaken_gates->push_back(gate);
  gate = new ForkGate;
  if (share_of_this_thread) gate->threads.push_back(share_of_this_thread);
  forking.store(false);
}

[[maybe_unused]] const int watching_forks =
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);

void check(int result, const char* what) {
  if (result != 0) throw std::system_error(result, std::generic_category(), what);
}

}  // namespace

WriterFirstMutex::WriterFirstMutex() {
  pthread_rwlockattr_t attributes;
  check(pthread_rwlockattr_init(&attributes), "pthread_rwlockattr_init");
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  const int made = pthread_rwlock_init(&rwlock_, &attributes);
  pthread_rwlockattr_destroy(&attributes);
  check(made, "pthread_rwlock_init");
}

WriterFirstMutex::~WriterFirstMutex() {
  pthread_rwlock_destroy(&rwlock_);
}

// Leaves the gate again, and throws, when taking the lock failed.
void WriterFirstMutex::taken_or_left(int result, const char* what) {
  if (result == 0) return;
  leave();
  check(result, what);
}

// The lock functions below take and give back the lock through pthread, which the analysis
// does not see.
void WriterFirstMutex::lock() NO_THREAD_SAFETY_ANALYSIS {
  enter();
  taken_or_left(pthread_rwlock_wrlock(&rwlock_), "pthread_rwlock_wrlock");
}

bool WriterFirstMutex::try_lock() NO_THREAD_SAFETY_ANALYSIS {
  enter();
  if (pthread_rwlock_trywrlock(&rwlock_) == 0) return true;
  leave();
  return false;
}

void WriterFirstMutex::unlock() NO_THREAD_SAFETY_ANALYSIS {
  pthread_rwlock_unlock(&rwlock_);
  leave();
}

void WriterFirstMutex::lock_shared() NO_THREAD_SAFETY_ANALYSIS {
  enter();
  taken_or_left(pthread_rwlock_rdlock(&rwlock_), "pthread_rwlock_rdlock");
}

bool WriterFirstMutex::try_lock_shared() NO_THREAD_SAFETY_ANALYSIS {
  enter();
  if (pthread_rwlock_tryrdlock(&rwlock_) == 0) return true;
  leave();
  return false;
}

void WriterFirstMutex::unlock_shared() NO_THREAD_SAFETY_ANALYSIS {
  pthread_rwlock_unlock(&rwlock_);
  leave();
}

}  // namespace taverin
