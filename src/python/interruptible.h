#pragma once
// Ctrl-C for long native calls. While a call made through interruptible() runs on the main
// thread, and SIGINT raises KeyboardInterrupt there (Python's default handler), a signal
// handler of our own notes each SIGINT before passing it on to Python's; the call polls that
// note (core/interruption.h) and stops, and the KeyboardInterrupt is raised once it has
// returned. The poll never needs the GIL, so a call holding a store's lock cannot wait on a
// thread that holds the GIL and waits on that lock. Elsewhere the call runs as it is.

#include <pybind11/pybind11.h>

#include <chrono>
#include <utility>

#include "core/interruption.h"

namespace taverin::python {

inline constexpr std::chrono::milliseconds kSigintPollInterval{20};

// Installs the note-taking handler for as long as it lives (nothing off the main thread or when
// SIGINT is not Python's default handler); the outermost of nested guards restores the handler
// before it. Made and destroyed with the GIL held.
class SigintGuard {
 public:
  SigintGuard();
  ~SigintGuard();
  SigintGuard(const SigintGuard&) = delete;
  SigintGuard& operator=(const SigintGuard&) = delete;

  bool active() const { return active_; }
  // Whether a SIGINT has arrived since the outermost guard began; any thread may ask.
  static bool seen();
  // After a call stopped by a SIGINT: runs Python's handlers, so the KeyboardInterrupt is the
  // pending error (set one when a handler raised nothing), and throws it.
  [[noreturn]] static void raise_pending();

 private:
  bool active_ = false;
};

// Runs call (which may release the GIL) so that Ctrl-C stops it within a poll interval and
// raises KeyboardInterrupt. Called with the GIL held.
template <typename Call>
decltype(auto) interruptible(Call&& call) {
  const SigintGuard guard;
  if (!guard.active()) return std::forward<Call>(call)();
  const InterruptionScope scope([] { return SigintGuard::seen(); }, kSigintPollInterval);
  try {
    return std::forward<Call>(call)();
  } catch (const Interrupted&) {
    SigintGuard::raise_pending();
  }
}

}  // namespace taverin::python
