#include "core/writer_first_mutex.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <vector>

namespace taverin {
namespace {

// The threads that hold or wait for some WriterFirstMutex, and a fork waiting for them to leave.
// A thread counts once however many it holds: only its first lock enters, only its last leaves,
// so a thread that holds one and asks for another is never held back by a fork.
struct ForkGate {
  std::mutex mutex;                // Held by the forking thread from prepare until the fork ends.
  std::condition_variable opened;  // Takers held back by a fork wait here.
  std::condition_variable left;    // A fork waiting for threads to leave waits here.
};

// Replaced in a forked child, whose copy may show waiters that do not exist there; the copies
// given up stay reachable.
ForkGate* gate = new ForkGate;
std::vector<ForkGate*>* forsaken_gates = new std::vector<ForkGate*>;
std::atomic<std::size_t> threads_inside{0};
std::atomic<bool> forking{false};
constinit thread_local std::uint32_t locks_of_this_thread = 0;  // Held or waited for.

// Tells a waiting fork at each leave: it may be waiting for the forking thread's own share only.
void leave_counted() {
  threads_inside.fetch_sub(1);
  if (forking.load()) {
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->left.notify_all();
  }
}

// Before a lock is waited for or tried.
void enter() {
  if (locks_of_this_thread++ > 0) return;
  for (;;) {
    threads_inside.fetch_add(1);
    if (!forking.load()) return;
    leave_counted();
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->opened.wait(lock, [] { return !forking.load(); });
  }
}

// After a lock is let go, or a wait or a try did not get it.
void leave() {
  if (--locks_of_this_thread == 0) leave_counted();
}

std::size_t own_share() {
  return locks_of_this_thread > 0 ? 1 : 0;
}

void before_fork() {
  gate->mutex.lock();
  forking.store(true);
  std::unique_lock<std::mutex> held(gate->mutex, std::adopt_lock);
  gate->left.wait(held, [] { return threads_inside.load() == own_share(); });
  held.release();
}

void after_fork_in_parent() {
  forking.store(false);
  gate->opened.notify_all();
  gate->mutex.unlock();
}

void after_fork_in_child() {
  forsaken_gates->push_back(gate);
  gate = new ForkGate;
  threads_inside.store(own_share());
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

void WriterFirstMutex::lock() {
  enter();
  taken_or_left(pthread_rwlock_wrlock(&rwlock_), "pthread_rwlock_wrlock");
}

bool WriterFirstMutex::try_lock() {
  enter();
  if (pthread_rwlock_trywrlock(&rwlock_) == 0) return true;
  leave();
  return false;
}

void WriterFirstMutex::unlock() {
  pthread_rwlock_unlock(&rwlock_);
  leave();
}

void WriterFirstMutex::lock_shared() {
  enter();
  taken_or_left(pthread_rwlock_rdlock(&rwlock_), "pthread_rwlock_rdlock");
}

bool WriterFirstMutex::try_lock_shared() {
  enter();
  if (pthread_rwlock_tryrdlock(&rwlock_) == 0) return true;
  leave();
  return false;
}

void WriterFirstMutex::unlock_shared() {
  pthread_rwlock_unlock(&rwlock_);
  leave();
}

}  // namespace taverin
