#pragma once
// Lets the caller of a long native call stop it part way. The caller installs a check for its
// thread (InterruptionScope); long loops call poll_interruption() at each step, which costs one
// thread-local read when no check is installed and otherwise runs the check at most once per
// interval; a check that answers true makes that poll throw Interrupted. A loop polls only
// where stopping leaves the store as it was: before a change applies anything, or while it
// works on a copy.

#include <chrono>
#include <cstdint>
#include <functional>

namespace taverin {

// Thrown by poll_interruption when the installed check asks to stop, and caught by whoever
// installed the check. Deliberately no std::exception: code that turns failures into messages
// (a tool's error result, "cannot read the snapshot") lets it pass untouched.
struct Interrupted {};

class InterruptionScope {
 public:
  // Installs check for the calling thread until this scope ends, when the one before returns.
  // check runs on this thread, inside polls, at most once per interval.
  InterruptionScope(std::function<bool()> check, std::chrono::milliseconds interval);
  ~InterruptionScope();
  InterruptionScope(const InterruptionScope&) = delete;
  InterruptionScope& operator=(const InterruptionScope&) = delete;

  // Counts steps of work done; runs the check when the interval has passed, throwing Interrupted
  // when it answers true.
  void poll(std::uint32_t steps);

 private:
  // Steps between readings of the clock, so a poll costs little more than a count.
  static constexpr std::uint32_t kStepsPerClockReading = 256;

  std::function<bool()> check_;
  std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::time_point next_check_;
  std::uint32_t steps_ = 0;  // Since the clock was last read.
  InterruptionScope* outer_;
};

// Stops polling on the calling thread while it lives: for work that must not stop half-done.
class InterruptionHold {
 public:
  InterruptionHold();
  ~InterruptionHold();
  InterruptionHold(const InterruptionHold&) = delete;
  InterruptionHold& operator=(const InterruptionHold&) = delete;

 private:
  InterruptionScope* held_;
};

namespace interruption_detail {
extern constinit thread_local InterruptionScope* current_scope;
}

// Called by long loops after each step (or after steps of them at once); throws Interrupted
// when the installed check asks to stop.
inline void poll_interruption(std::uint32_t steps = 1) {
  if (InterruptionScope* scope = interruption_detail::current_scope) scope->poll(steps);
}

}  // namespace taverin
