// Waiting and threads that play well with the GIL and with Ctrl+C.
#pragma once

#include <pybind11/pybind11.h>

#include "solvarin/support/names.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace solvarin::support {

namespace py = pybind11;

// Marks the calling thread for the life of the thread: when the interpreter ends it at exit
// (Python up to 3.13 ends a daemon thread that asks for the GIL during finalisation with
// pthread_exit, which unwinds its stack), the thread stops where it asked, before any frame
// is unwound, and sleeps without the GIL until the process is gone. Unwinding would run the
// destructors of its C++ frames (Python objects released, pybind11's GIL guards) without the
// GIL while the interpreter is torn down. Every toolkit callable, start_thread body, wait and
// parking call marks its thread on entry, so C++ reached through them needs nothing more;
// code entered any other way on a thread that may outlive the interpreter calls this first.
// Cheap after the first call on a thread.
void park_thread_at_exit();

// Sleeps `seconds` with the GIL released, checking for signals (Ctrl+C) every few tens of
// milliseconds; a signal handler's exception is raised as error_already_set.
void sleep_interruptible(double seconds);

// Called with the GIL held and `mutex` not held. Waits on `cv` until `ready()` is true or
// `timeout_seconds` passed (no time-out when empty) and returns the last `ready()`.
// `ready` runs with `mutex` held and the GIL released; signals are checked between
// slices. The mutex is only ever taken without the GIL, and the GIL is only taken back
// with the mutex released, so a thread holding the GIL can never wait on this thread
// while it waits for the GIL. Code notifying `cv` should follow the same rule.
bool wait_until(std::condition_variable &cv, std::mutex &mutex,
                const std::function<bool()> &ready, std::optional<double> timeout_seconds);

// What escaped the body of a thread the project started (`caught`), handed to
// threading.excepthook as threading hands it (ExceptHookArgs with the current thread; a hook
// that fails has its own error go to sys.excepthook), through the output gate: tools that
// collect thread errors see it while the process runs, and once the exit has closed the
// gate it is dropped, as every other write of a thread that is not the exiting one, so no
// report of a failing thread can make the exit abort. Called with the GIL held.
void report_thread_failure(const py::error_already_set &caught);

// The target for threading.Thread(target=...) of a thread the project starts: calls
// `target(*args, **kwargs)` and hands what escapes it to report_thread_failure. It bears the
// target's __name__.
py::object thread_target(py::object target);

// Starts a Python threading.Thread that runs `body` (called with the GIL held) and returns
// the thread object. An exception escaping `body` goes to report_thread_failure.
py::object start_thread(std::function<void()> body, const char *name, bool daemon);

// fn(*args, **kwargs) for a call that may still run when the interpreter exits, in a daemon
// thread (a server loop, say). The thread is marked (park_thread_at_exit); should an
// unwinding from the exit reach the call all the same, it stops there and the thread sleeps,
// without the GIL, until the process ends. `args` and `kwargs` (a tuple and a dict or null)
// belong to the caller.
py::object call_parking_at_exit(py::handle fn, py::handle args, py::handle kwargs = py::handle());

// `lock` (a threading.Lock or RLock that guards a module's process-wide state) made afresh,
// unheld, in every child forked from now on, as the interpreter's own modules make theirs: a
// child has only the thread that forked, so a lock another thread held across Python code at
// the fork would stay held for good. An RLock the forking thread itself holds stays its own.
// Returns `lock`, kept for the life of the process. Called with the GIL held.
py::object fresh_in_child(py::object lock);

// A new threading.Lock ("Lock") or RLock ("RLock") made afresh in a forked child, as above.
py::object process_lock(const char *kind = "Lock");

// How many forks lie between the calling process and the one where this module first asked
// (0 there, one more in each child, counted by libc's fork step): a native lock kept with the
// count it was made in, found with another, was inherited and is made afresh. No Python call.
unsigned long fork_generation();

// A Python lock (threading.Lock, RLock, or anything with acquire/release) held for one C++
// scope, as `with lock:` holds it: acquire() lets the GIL go while it waits, and the lock
// is released however the scope ends. A lock that cannot be acquired (None, say) raises
// from the constructor as `with` would, before anything runs under it.
class HeldLock {
 public:
  // The methods are called as the interpreter calls them (an interned name, no bound
  // method made): a lock is taken several times in a pipeline step.
  explicit HeldLock(py::object lock) : lock_(std::move(lock)) {
    using namespace literals;
    (void)"release"_n;  // made here, where a failure can be raised, not in the destructor
    PyObject *self = lock_.ptr();
    PyObject *result = PyObject_VectorcallMethod("acquire"_n.ptr(), &self,
                                                 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!result) throw py::error_already_set();
    Py_DECREF(result);
  }
  ~HeldLock() {
    // Keeps an exception in flight (and its Python error state) intact.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    using namespace literals;
    PyObject *self = lock_.ptr();
    PyObject *result = PyObject_VectorcallMethod("release"_n.ptr(), &self,
                                                 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!result) PyErr_WriteUnraisable(lock_.ptr());
    Py_XDECREF(result);
    PyErr_Restore(type, value, trace);
  }
  HeldLock(const HeldLock &) = delete;
  HeldLock &operator=(const HeldLock &) = delete;

 private:
  py::object lock_;
};

}  // namespace solvarin::support
