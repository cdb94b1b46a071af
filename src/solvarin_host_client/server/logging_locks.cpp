#include "logging_locks.hpp"

#include <solvarin/support.hpp>

#include <chrono>

namespace solvarin::host {

namespace {

constexpr double kTry = 0.05;  // the wait for one lock, in seconds

// lock.acquire(timeout=kTry): whether it was taken.
bool take(py::handle lock) {
  return support::truth(lock.attr("acquire")(py::arg("timeout") = kTry));
}

}  // namespace

LoggingLocks::LoggingLocks(double seconds) {
  py::module_ logging = py::module_::import("logging");
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  try {
    do {
      py::object module_lock = logging.attr("_lock");
      if (!take(module_lock)) continue;
      taken_.push_back(module_lock);
      // The module lock held: no handler is added or dropped meanwhile.
      bool all = true;
      for (auto ref : support::copy_list(logging.attr("_handlerList"))) {
        py::object handler = ref();
        if (handler.is_none()) continue;
        py::object lock = support::getattr_or(handler, "lock", py::none());
        if (lock.is_none()) continue;
        if (!take(lock)) {
          all = false;
          break;
        }
        taken_.push_back(lock);
      }
      if (all) {
        held_ = true;
        return;
      }
      release_all();
      // Locks are not fair: retaken at once, the module lock would go to this thread again
      // before the holder of the busy handler, waiting for it, wakes. Step aside a while.
      support::sleep_interruptible(kTry);
    } while (std::chrono::steady_clock::now() < end);
  } catch (...) {
    release_all();
    throw;
  }
}

LoggingLocks::~LoggingLocks() { release_all(); }

void LoggingLocks::release_all() noexcept {
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  while (!taken_.empty()) {
    try {
      taken_.back().attr("release")();
    } catch (py::error_already_set &failure) {
      failure.discard_as_unraisable("releasing a lock of logging");
    }
    taken_.pop_back();
  }
  PyErr_Restore(type, value, trace);
}

}  // namespace solvarin::host
