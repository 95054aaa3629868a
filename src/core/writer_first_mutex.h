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

namespace taverin {

class WriterFirstMutex {
 public:
  WriterFirstMutex();
  ~WriterFirstMutex();
  WriterFirstMutex(const WriterFirstMutex&) = delete;
  WriterFirstMutex& operator=(const WriterFirstMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  static void taken_or_left(int result, const char* what);

  pthread_rwlock_t rwlock_;
};

}  // namespace taverin
