// Waiting and threads that play well with the GIL and with Ctrl+C.
#pragma once

#include <pybind11/pybind11.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace solvarin::support {

namespace py = pybind11;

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

// Starts a Python threading.Thread that runs `body` (called with the GIL held) and returns
// the thread object. An exception escaping `body` goes to threading.excepthook.
py::object start_thread(std::function<void()> body, const char *name, bool daemon);

}  // namespace solvarin::support
