/*
 * Keeps one process-wide flag that a SIGINT arrived, set by a handler that then calls the one it
 * displaced. A guarded call clears the flag with start, polls it through seen_since_start, which
 * installs the handler on its first poll, and after stopping lets raise_pending run Python's own
 * handlers.
 */
#include "python/interruptible.h"

#include <signal.h>

#include <atomic>

namespace py = pybind11;

namespace taverin::python {
namespace {

using SignalHandler = void (*)(int);

std::atomic<bool> sigint_seen{false};
std::atomic<SignalHandler> passed_on{nullptr};  // The handler ours passes each SIGINT to.

extern "C" void note_sigint(int number) {
  sigint_seen.store(true, std::memory_order_relaxed);
  if (const SignalHandler next = passed_on.load()) next(number);
}

}  // namespace

void SigintNote::watch() {
  struct sigaction current {};
  if (::sigaction(SIGINT, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0) return;
  // Finding note_sigint already in place must end here: storing it in passed_on would make it call
  // itself without end.
  if (current.sa_handler == note_sigint || current.sa_handler == SIG_DFL ||
      current.sa_handler == SIG_IGN) {
    return;
  }
  // Stored before the handler is installed, so a SIGINT arriving right after the switch is still
  // passed on.
  passed_on.store(current.sa_handler);
  struct sigaction noting = current;
  noting.sa_handler = note_sigint;
  ::sigaction(SIGINT, &noting, nullptr);
}

bool SigintNote::on_main_thread() {
  static const unsigned long main_thread =
      py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  return PyThread_get_thread_ident() == main_thread;
}

void SigintNote::start() {
  sigint_seen.store(false, std::memory_order_relaxed);
}

bool SigintNote::seen_since_start(bool& watched) {
  if (!watched) {
    watch();  // Python puts its own handler back whenever signal.signal sets one.
    watched = true;
  }
  return sigint_seen.load(std::memory_order_relaxed);
}

void SigintNote::raise_pending() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace taverin::python
