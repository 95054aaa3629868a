#include "python/interruptible.h"

#include <signal.h>

#include <atomic>

namespace py = pybind11;

namespace taverin::python {
namespace {

std::atomic<bool> sigint_seen{false};
struct sigaction python_action {};  // Python's own SIGINT action, restored by the last guard.
int guards = 0;                     // Guards alive; only the main thread makes them.

extern "C" void note_sigint(int number) {
  sigint_seen.store(true);
  if (python_action.sa_handler != SIG_DFL && python_action.sa_handler != SIG_IGN) {
    python_action.sa_handler(number);
  }
}

// Objects of the signal and threading modules, looked up once and kept for the process's life.
PyObject* kept(const char* module, const char* name) {
  return py::object(py::module_::import(module).attr(name)).release().ptr();
}

bool sigint_raises_keyboard_interrupt() {
  if (PyOS_getsig(SIGINT) == SIG_DFL || PyOS_getsig(SIGINT) == SIG_IGN) return false;
  static PyObject* const getsignal = kept("signal", "getsignal");
  static PyObject* const default_handler = kept("signal", "default_int_handler");
  return py::reinterpret_borrow<py::object>(getsignal)(static_cast<int>(SIGINT))
      .is(py::handle(default_handler));
}

bool on_main_thread() {
  static const unsigned long main_thread =
      py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  return PyThread_get_thread_ident() == main_thread;
}

}  // namespace

SigintGuard::SigintGuard() {
  if (guards == 0) {
    if (!on_main_thread() || !sigint_raises_keyboard_interrupt()) return;
    struct sigaction noting = {};
    if (::sigaction(SIGINT, nullptr, &python_action) != 0) return;
    noting = python_action;
    noting.sa_flags &= ~SA_SIGINFO;
    noting.sa_handler = note_sigint;
    sigint_seen.store(false);
    if (::sigaction(SIGINT, &noting, nullptr) != 0) return;
  } else if (!on_main_thread()) {
    return;
  }
  ++guards;
  active_ = true;
}

SigintGuard::~SigintGuard() {
  if (!active_) return;
  if (--guards == 0) ::sigaction(SIGINT, &python_action, nullptr);
}

bool SigintGuard::seen() {
  return sigint_seen.load(std::memory_order_relaxed);
}

void SigintGuard::raise_pending() {
  if (PyErr_CheckSignals() == 0) PyErr_SetNone(PyExc_KeyboardInterrupt);
  throw py::error_already_set();
}

}  // namespace taverin::python
