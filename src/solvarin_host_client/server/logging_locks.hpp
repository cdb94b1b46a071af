// logging's own locks, held by a thread that reconfigures logging, each taken with a bound.
//
// logging.config.dictConfig holds logging's module lock while it takes the lock of every
// handler it replaces; logging.shutdown, at the exit, holds a handler's lock while it takes
// the module lock. Both wait without a bound, so one of each at once can wait for the other
// for ever. A thread holding these locks first (they are re-entrant, so dictConfig then
// takes them at once) waits for none of them without a bound: it takes the module lock,
// then the handlers' locks, each waited for a moment, and lets go of all of them to try
// again when one is busy. This reads logging's private state (`_lock`, `_handlerList`),
// which CPython 3.11 to 3.13 keep under these names.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace solvarin::host {

namespace py = pybind11;

class LoggingLocks {
 public:
  // Tries until `seconds` have passed (never less than once); with the GIL held, which each
  // wait lets go.
  explicit LoggingLocks(double seconds);
  ~LoggingLocks();
  LoggingLocks(const LoggingLocks &) = delete;
  LoggingLocks &operator=(const LoggingLocks &) = delete;

  bool held() const { return held_; }

 private:
  void release_all() noexcept;

  std::vector<py::object> taken_;  // in the order taken
  bool held_ = false;
};

}  // namespace solvarin::host
