// pybind11's table of numpy's C API, made by the reader before its first use of numpy.
//
// pybind11 keeps the table in a function-local static of its own, whose maker imports
// numpy.core.multiarray and can let the GIL go (a collection that runs a finaliser, an import
// hook). Two hangs follow from that static, and both are kept out with the GIL as the only
// lock:
// - a second thread reaching the static while the first makes it would wait on its guard with
//   the GIL held, for good: only one thread enters the static, and a thread that finds the
//   table being made waits for it without the GIL;
// - a fork while the maker is inside leaves the child the guard taken, with no thread to let
//   it go: a hook before each fork waits, without the GIL, until the making is over, and no
//   making begins until the fork is done.
// Nothing here is a C++ lock, so no fork can leave one held. A child forked while a making was
// about to begin (before the static was entered) finds the parent's pid on it and begins its
// own.
#include "numpy_api.hpp"

#include "solvarin/support/threads.hpp"

#include <pybind11/numpy.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace solvarin::support::payload {

namespace py = pybind11;

namespace {

enum State : int { kNone, kMaking, kMade };

// Changed only with the GIL held; read without it by the waits.
std::atomic<int> state{kNone};
std::atomic<pid_t> making_pid{0};             // the process whose thread makes the table
std::atomic<unsigned long> making_thread{0};  // and that thread
std::atomic<bool> forking{false};             // between the hook before a fork and after it
bool hooks_registered = false;                // a child inherits them, and this, from its parent

// What the waits allow: the making is an import of a module already imported and a look-up
// in it.
constexpr auto kMostWait = std::chrono::seconds(10);
constexpr auto kPoll = std::chrono::milliseconds(1);

bool made_by_another_thread_here() {
  return state.load() == kMaking && making_pid.load() == ::getpid() &&
         making_thread.load() != PyThread_get_thread_ident();
}

// Waits with the GIL released, a poll at a time, while `busy()` (read again with the GIL held)
// is true; false when the bound passed first.
template <class Busy>
bool wait_while(Busy busy) {
  const auto end = std::chrono::steady_clock::now() + kMostWait;
  while (busy()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    py::gil_scoped_release unlocked;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

void before_fork() {
  park_thread_at_exit();  // the hook lets the GIL go: the exit may end the thread there
  wait_while(made_by_another_thread_here);  // past the bound the fork goes ahead
  forking.store(true);
}

void after_fork() { forking.store(false); }

void register_fork_hooks() {
  py::module_::import("os").attr("register_at_fork")(
      py::arg("before") = py::cpp_function(&before_fork),
      py::arg("after_in_parent") = py::cpp_function(&after_fork),
      py::arg("after_in_child") = py::cpp_function(&after_fork));
  hooks_registered = true;
}

}  // namespace

void make_numpy_api() {
  if (state.load(std::memory_order_acquire) == kMade) [[likely]] return;
  // Checked last with the GIL held, which keeps another thread from beginning meanwhile.
  if (!wait_while([] { return made_by_another_thread_here() || forking.load(); })) {
    throw std::runtime_error("numpy's C API table was not made within 10 s");
  }
  if (state.load() == kMade) return;
  state.store(kMaking);
  making_pid.store(::getpid());
  making_thread.store(PyThread_get_thread_ident());
  try {
    // A fork while the hooks are registered leaves the child this making, which has not
    // entered the static: the child's pid differs, and it makes the table itself.
    if (!hooks_registered) register_fork_hooks();
    py::detail::npy_api::get();
  } catch (...) {
    state.store(kNone);
    throw;
  }
  state.store(kMade, std::memory_order_release);
}

}  // namespace solvarin::support::payload
