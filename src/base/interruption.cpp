/*
 * Keeps each thread's installed checks as a chain of nested scopes behind one thread-local
 * pointer, which a hold sets to null; scopes and holds must therefore end in reverse order of
 * creation.
 */
#include "base/interruption.h"

#include <utility>

namespace taverin {

namespace interruption_detail {
constinit thread_local InterruptionScope* current_scope = nullptr;
}

using interruption_detail::current_scope;

InterruptionScope::InterruptionScope(std::function<bool()> check,
                                     std::chrono::milliseconds interval)
    : check_(std::move(check)),
      interval_(interval),
      next_check_(std::chrono::steady_clock::now() + interval),
      outer_(current_scope) {
  current_scope = this;
}

InterruptionScope::~InterruptionScope() {
  current_scope = outer_;
}

void InterruptionScope::poll(std::uint32_t steps) {
  steps_ += steps;
  // Of single steps, the first 255 only count and the 256th reads the clock.
  if (steps_ < kStepsPerClockReading) return;
  steps_ = 0;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_check_) return;
  // Set before the check runs, so even after a throw the next check waits a full interval.
  next_check_ = now + interval_;
  if (check_()) throw Interrupted();
}

InterruptionHold::InterruptionHold() : held_(current_scope) {
  current_scope = nullptr;
}

InterruptionHold::~InterruptionHold() {
  current_scope = held_;
}

}  // namespace taverin
