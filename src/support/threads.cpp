#include "solvarin/support/threads.hpp"

#include <cxxabi.h>

#include <chrono>
#include <thread>

namespace solvarin::support {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSlice = std::chrono::milliseconds(50);

void check_signals() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace

void sleep_interruptible(double seconds) {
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
  PyObject *result = nullptr;
  try {
    // No C++ object may live in this block: the unwinding ends here, before any destructor
    // of the caller runs.
    result = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
  } catch (abi::__forced_unwind &) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

py::object start_thread(std::function<void()> body, const char *name, bool daemon) {
  py::cpp_function target([body = std::move(body)]() { body(); });
  py::object thread = py::module_::import("threading")
                          .attr("Thread")(py::arg("target") = target, py::arg("name") = name,
                                          py::arg("daemon") = daemon);
  thread.attr("start")();
  return thread;
}

}  // namespace solvarin::support
