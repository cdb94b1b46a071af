#include "solvarin/support/threads.hpp"

#include "solvarin/support/lookup.hpp"
#include "solvarin/support/objects.hpp"
#include "solvarin/support/output_gate.hpp"
#include "solvarin/support/predicates.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

// glibc's list of cleanup handlers that pthread_exit calls as it unwinds a thread (the list
// behind pthread_cleanup_push in code built without exceptions). Its header declares the
// buffer, not the two calls.
extern "C" {
void _pthread_cleanup_push(struct _pthread_cleanup_buffer *buffer, void (*routine)(void *),
                           void *arg);
void _pthread_cleanup_pop(struct _pthread_cleanup_buffer *buffer, int execute);
}

namespace solvarin::support {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSlice = std::chrono::milliseconds(50);

void check_signals() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Whether the interpreter is being torn down; callable without the GIL. Python 3.13 made
// the function public (and removed the private name).
bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

[[noreturn]] void park() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Called by pthread_exit before it unwinds anything. When the interpreter is being torn
// down, this is Python ending a daemon thread that asked for the GIL: the thread stays
// here, holding nothing, until the process is gone. Any other exit goes on as usual.
void park_if_finalizing(void *) {
  if (interpreter_finalizing()) park();
}

// The calling thread's entry in that list, for the life of the thread. pthread_exit calls
// the handlers whose buffer lies beyond the frame it is about to unwind, comparing
// addresses as offsets below the top of the thread's own stack; any buffer outside that
// stack (this one is on the heap, in whichever arena) counts as beyond every frame, so the
// handler runs first, before the innermost frame is unwound. (A longjmp out of a frame drops such an entry without calling
// it; the next toolkit entry does not add it again.)
struct ExitParking {
  std::unique_ptr<_pthread_cleanup_buffer> buffer = std::make_unique<_pthread_cleanup_buffer>();
  ExitParking() { _pthread_cleanup_push(buffer.get(), &park_if_finalizing, nullptr); }
  ~ExitParking() { _pthread_cleanup_pop(buffer.get(), 0); }
  ExitParking(const ExitParking &) = delete;
  ExitParking &operator=(const ExitParking &) = delete;
};

}  // namespace

void park_thread_at_exit() {
  thread_local ExitParking parking;
  // The output gate's exit hook is registered by the module's first toolkit call, long
  // before any thread of it can write while the interpreter exits.
  static bool gate_ready = false;  // this module's copy; read and set with the GIL held
  if (!gate_ready && PyGILState_Check()) gate_ready = prepare_output_gate();
}

void sleep_interruptible(double seconds) {
  park_thread_at_exit();
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(std::max(0.0, seconds)));
  for (;;) {
    check_signals();
    const auto now = Clock::now();
    if (now >= end) return;
    py::gil_scoped_release release;
    std::this_thread::sleep_for(std::min<Clock::duration>(kSlice, end - now));
  }
}

bool wait_until(std::condition_variable &cv, std::mutex &mutex,
                const std::function<bool()> &ready, std::optional<double> timeout_seconds) {
  park_thread_at_exit();
  std::optional<Clock::time_point> end;
  if (timeout_seconds) {
    end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(std::max(0.0, *timeout_seconds)));
  }
  for (;;) {
    bool done = false;
    bool timed_out = false;
    {
      py::gil_scoped_release release;
      std::unique_lock<std::mutex> lock(mutex);
      done = ready();
      if (!done) {
        const auto now = Clock::now();
        auto slice_end = now + kSlice;
        if (end && *end < slice_end) slice_end = *end;
        if (!end || now < *end) cv.wait_until(lock, slice_end);
        done = ready();
        timed_out = end && Clock::now() >= *end;
      }
    }
    if (done) return true;
    if (timed_out) return false;
    check_signals();
  }
}

py::object call_parking_at_exit(py::handle fn, py::handle args, py::handle kwargs) {
  park_thread_at_exit();
  PyObject *result = nullptr;
  try {
    // No C++ object may live in this block: the unwinding ends here, before any destructor
    // of the caller runs.
    result = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
  } catch (abi::__forced_unwind &) {
    park();
  }
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

void report_thread_failure(const py::error_already_set &caught) {
  OutputPass pass;
  if (!pass) return;  // the exit closed the gate: dropped, as every other write of the thread
  py::object threading = py::module_::import("threading");
  py::object trace = caught.trace() ? caught.trace() : py::none();
  py::object args = threading.attr("ExceptHookArgs")(
      py::make_tuple(caught.type(), caught.value(), trace, threading.attr("current_thread")()));
  try {
    // In our writers' turn on the standard error the hook writes to, so that its lines and
    // theirs do not meet in the stream (see write_in_turn).
    py::object err = module_attr("sys", "stderr");
    if (err.is_none()) {
      threading.attr("excepthook")(args);
    } else {
      write_in_turn(err, [&] { threading.attr("excepthook")(args); });
    }
  } catch (py::error_already_set &hook_failure) {
    // As threading does when its hook fails: the hook's own error to sys.excepthook.
    try {
      py::object hook_trace = hook_failure.trace() ? hook_failure.trace() : py::none();
      py::module_::import("sys").attr("excepthook")(hook_failure.type(), hook_failure.value(),
                                                    hook_trace);
    } catch (py::error_already_set &) {
      // nothing is left to report it to
    }
  }
}

py::object thread_target(py::object target) {
  py::object name = getattr_or(target, "__name__", py::none());
  std::string text = PyUnicode_Check(name.ptr()) ? name.cast<std::string>() : "target";
  return py::cpp_function(
      [target](py::args args, py::kwargs kwargs) {
        park_thread_at_exit();
        try {
          target(*args, **kwargs);
        } catch (py::error_already_set &caught) {
          report_thread_failure(caught);
        }
      },
      py::name(text.c_str()));
}

namespace {

// The locks this module made afresh in a forked child, each a reference kept for the process's
// life; read and changed with the GIL held.
std::vector<PyObject *> g_fresh_locks;
bool g_fresh_hook = false;

// After a fork, in the child: each lock as new, as the interpreter's own modules reset theirs
// (their `_at_fork_reinit`, Python 3.9 on), but an RLock the forking thread holds.
void make_locks_afresh() {
  for (PyObject *lock : g_fresh_locks) {
    try {
      py::handle held(lock);
      if (has_attr(held, "_is_owned") && truth(held.attr("_is_owned")())) continue;
      held.attr("_at_fork_reinit")();
    } catch (py::error_already_set &failed) {
      failed.discard_as_unraisable("making a lock afresh in a forked child");
    }
  }
}

}  // namespace

py::object fresh_in_child(py::object lock) {
  if (!g_fresh_hook) {
    py::module_::import("os").attr("register_at_fork")(
        py::arg("after_in_child") = py::cpp_function(&make_locks_afresh));
    g_fresh_hook = true;
  }
  g_fresh_locks.push_back(lock.inc_ref().ptr());
  return lock;
}

unsigned long fork_generation() {
  static std::atomic<unsigned long> forks{0};
  static const bool counting = [] {
    ::pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1); });
    return true;
  }();
  (void)counting;
  return forks.load(std::memory_order_relaxed);
}

py::object process_lock(const char *kind) {
  return fresh_in_child(py::module_::import("threading").attr(kind)());
}

py::object start_thread(std::function<void()> body, const char *name, bool daemon) {
  py::cpp_function target([body = std::move(body)]() {
    park_thread_at_exit();
    try {
      body();
    } catch (py::error_already_set &caught) {
      report_thread_failure(caught);
    }
  });
  py::object thread = py::module_::import("threading")
                          .attr("Thread")(py::arg("target") = target, py::arg("name") = name,
                                          py::arg("daemon") = daemon);
  thread.attr("start")();
  return thread;
}

}  // namespace solvarin::support
