#pragma once
// The lock of a store and of what readers derive beside it (the text index, the vector sketch):
// shared for reads, exclusive for changes, and fair to writers. A writer that waits goes next:
// readers that arrive after it wait until it is done, so readers that follow one another back to
// back cannot hold it out. Not recursive, shared included: a thread holding it shared that asks
// for it shared again waits behind a waiting writer, which waits for that thread.
//
// Fork-safe: while fork() runs, no thread holds or waits for any lock of this kind. Its prepare
// step waits until every thread outside the forking one has let go of every such lock, and holds
// back new takers until the fork is done, so the child finds every store whole and unlocked (a
// lock the forking thread itself holds stays held in the child, by the same thread). A thread
// that holds one must therefore never wait for something the forking thread holds (Python's
// GIL): take these locks with the GIL released, and take the GIL only after letting them go.
//
// Meets the standard's SharedMutex requirements: std::unique_lock and std::shared_lock work.
// Neither copyable nor movable: waiters refer to it by address.

#include <pthread.h>

#include <mutex>

#include "core/thread_annotations.h"

namespace taverin {

class LOCKABLE WriterFirstMutex {
 public:
  WriterFirstMutex();
  ~WriterFirstMutex();
  WriterFirstMutex(const WriterFirstMutex&) = delete;
  WriterFirstMutex& operator=(const WriterFirstMutex&) = delete;

  void lock() EXCLUSIVE_LOCK_FUNCTION();
  bool try_lock() EXCLUSIVE_TRYLOCK_FUNCTION(true);
  void unlock() UNLOCK_FUNCTION();
  void lock_shared() SHARED_LOCK_FUNCTION();
  bool try_lock_shared() SHARED_TRYLOCK_FUNCTION(true);
  void unlock_shared() UNLOCK_FUNCTION();

  // Checks nothing at run time: tells the analysis that the caller holds the lock, taken where
  // it cannot see (a std::unique_lock or std::shared_lock, whose library code is not annotated).
  void assert_held() const ASSERT_EXCLUSIVE_LOCK() {}
  void assert_held_shared() const ASSERT_SHARED_LOCK() {}

 private:
  static void taken_or_left(int result, const char* what);

  pthread_rwlock_t rwlock_;
};

// Holds a WriterFirstMutex exclusive for its scope, as std::lock_guard would, where the analysis
// can see it.
class SCOPED_LOCKABLE ExclusiveLock {
 public:
  explicit ExclusiveLock(WriterFirstMutex& mutex) EXCLUSIVE_LOCK_FUNCTION(mutex) : mutex_(mutex) {
    mutex_.lock();
  }
  // Takes over the lock the caller already holds (after a try_lock that succeeded).
  ExclusiveLock(WriterFirstMutex& mutex, std::adopt_lock_t) EXCLUSIVE_LOCKS_REQUIRED(mutex)
      : mutex_(mutex) {}
  ~ExclusiveLock() UNLOCK_FUNCTION() { mutex_.unlock(); }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

 private:
  WriterFirstMutex& mutex_;
};

// Holds a WriterFirstMutex shared for its scope.
class SCOPED_LOCKABLE SharedLock {
 public:
  explicit SharedLock(WriterFirstMutex& mutex) SHARED_LOCK_FUNCTION(mutex) : mutex_(mutex) {
    mutex_.lock_shared();
  }
  ~SharedLock() UNLOCK_FUNCTION() { mutex_.unlock_shared(); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  WriterFirstMutex& mutex_;
};

}  // namespace taverin
