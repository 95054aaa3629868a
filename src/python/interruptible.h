#pragma once
// Ctrl-C for long native calls. A SIGINT handler of our own sits in front of Python's: it notes
// each SIGINT and passes it on. A call made through interruptible() on the main thread polls
// that note (base/interruption.h) and stops; Python's handlers then run, and what they raise
// (KeyboardInterrupt by default) is raised. A handler that raises nothing lets the call run
// again: a stopped call leaves the store as it was. Polling never needs the GIL, so a call that
// holds a store's lock cannot wait on a thread that holds the GIL and waits on that lock. Off
// the main thread, where Python runs no signal handler, the call runs as it is.

#include <pybind11/pybind11.h>

#include <chrono>

#include "base/interruption.h"

namespace taverin::python {

inline constexpr std::chrono::milliseconds kSigintPollInterval{20};

// The note our SIGINT handler keeps. Used with the GIL held but for seen_since_start.
class SigintNote {
 public:
  // Puts our handler in front of SIGINT's handler when that is Python's (or another
  // function); leaves SIG_DFL and SIG_IGN alone. Needs no GIL.
  static void watch();
  static bool on_main_thread();
  // Forgets SIGINTs noted before a call starts: Python raises those once the call returns.
  static void start();
  // Whether a SIGINT arrived since start; checks once a call that our handler is in place.
  static bool seen_since_start(bool& watched);
  // After a call stopped at a SIGINT: runs Python's signal handlers and throws what they raise;
  // returns when they raise nothing.
  static void raise_pending();
};

// Runs call (which may release the GIL) so that Ctrl-C stops it within a poll interval and
// raises KeyboardInterrupt. Called with the GIL held.
template <typename Call>
decltype(auto) interruptible(Call&& call) {
  if (!SigintNote::on_main_thread()) return call();
  for (;;) {
    SigintNote::start();
    bool watched = false;
    const InterruptionScope scope([&watched] { return SigintNote::seen_since_start(watched); },
                                  kSigintPollInterval);
    try {
      return call();
    } catch (const Interrupted&) {
      SigintNote::raise_pending();
    }
  }
}

}  // namespace taverin::python
