// The host's liveness file, "signal_<group>" in the host cache directory.
//
// The host's main process keeps the file fresh from a daemon thread; its child processes
// judge by the file's modification time whether the main process is still alive. The file is
// rewritten in place with open(path, "w") (readers use only its existence and mtime), so a
// checker never meets a missing file between a rename's two steps.
#include <solvarin/support.hpp>

#include <string>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

constexpr const char *kModule = "solvarin_host_client.utils.signal_keeper";
constexpr double kStopWaitSeconds = 1.0;

py::object os_path(const char *name) {
  return support::module_attr("os.path", name);
}

void sleep_for(py::handle interval) {
  support::module_attr("time", "sleep")(interval);
}

// Runs `body`; an Exception is reported as `prefix` + its text on standard output and
// answered by `fallback`.
template <typename Body, typename Fallback>
auto reporting(const char *prefix, Body body, Fallback fallback)
    -> support::not_an_accessor<decltype(body())> {
  try {
    return body();
  } catch (py::error_already_set &e) {
    if (!support::matches(e, PyExc_Exception)) throw;
    support::print(py::str(prefix) + py::str(e.value()));
    return fallback();
  }
}

void init(py::object self, py::object group_name, py::object timeout_seconds) {
  support::require_exact(group_name, &PyUnicode_Type, "group_name");
  const double timeout = support::as_double(timeout_seconds);
  self.attr("group_name") = group_name;
  self.attr("timeout_seconds") = timeout;
  py::object cache_dir = support::module_attr(kModule, "get_cache_dir")();
  self.attr("cache_dir") = cache_dir;
  self.attr("signal_file_path") = os_path("join")(cache_dir, py::str("signal_") + group_name);
  self.attr("_running") = false;
  self.attr("_thread") = py::none();
}

void write_signal_file(py::handle self) {
  py::object now = support::module_attr("time", "time")();
  py::str text =
      py::str("signal_") + py::str(self.attr("group_name")) + py::str("_") + py::repr(now);
  py::object file =
      py::module_::import("builtins").attr("open")(self.attr("signal_file_path"), "w");
  try {
    file.attr("write")(text);
  } catch (...) {
    file.attr("close")();
    throw;
  }
  file.attr("close")();
}

// The touch loop. It belongs to the thread that `_thread` named when it began: once a newer
// thread has been started it ends at its next flag test, so a stop followed by a start
// leaves one thread touching.
void touch_signal_file(py::object self, py::object interval) {
  py::object owner = self.attr("_thread");
  while (support::truth(self.attr("_running")) && py::object(self.attr("_thread")).is(owner)) {
    reporting(
        "Error touching signal file: ",
        [&] {
          write_signal_file(self);
          sleep_for(interval);
        },
        [&] { sleep_for(interval); });
  }
}

void start_signal_touch(py::object self, py::object interval_arg) {
  py::float_ interval(support::as_double(interval_arg));
  if (support::truth(self.attr("_running"))) return;
  self.attr("_running") = true;
  py::object thread = support::module_attr("threading", "Thread")(
      "target"_a = support::thread_target(self.attr("_touch_signal_file")),
      "args"_a = py::make_tuple(interval),
      "daemon"_a = true);
  self.attr("_thread") = thread;
  thread.attr("start")();
}

void stop_signal_touch(py::object self) {
  self.attr("_running") = false;
  py::object thread = self.attr("_thread");
  if (!thread.is_none() && support::truth(thread.attr("is_alive")())) {
    thread.attr("join")("timeout"_a = kStopWaitSeconds);
  }
}

bool check_signal_timeout(py::object self) {
  return reporting(
      "Error checking signal file: ",
      [&] {
        py::object path = self.attr("signal_file_path");
        if (!support::truth(os_path("exists")(path))) return true;
        py::object mtime = os_path("getmtime")(path);
        py::object now = support::module_attr("time", "time")();
        return (now - mtime) > self.attr("timeout_seconds");
      },
      [] { return true; });
}

void cleanup_signal_file(py::object self) {
  reporting(
      "Error cleaning up signal file: ",
      [&] {
        py::object path = self.attr("signal_file_path");
        if (support::truth(os_path("exists")(path))) support::module_attr("os", "remove")(path);
      },
      [] {});
}

}  // namespace

SOLVARIN_MODULE(signal_keeper, m) {
  support::import_names(m, "solvarin_host_client.utils.local", {"get_cache_dir"});

  support::ClassBuilder(m, "SignalKeeper")
      .doc(
          "The liveness file of a device group's host: kept fresh by the main process, "
          "checked for staleness by its child processes.")
      .def("__init__", &init, py::arg("group_name"), py::arg("timeout_seconds") = 30.0)
      .def("start_signal_touch", &start_signal_touch,
           "Starts the daemon thread that rewrites the liveness file every `interval` seconds.",
           py::arg("interval") = 5.0)
      .def("stop_signal_touch", &stop_signal_touch,
           "Asks the touch thread to end and waits for it at most 1 s.")
      .def("_touch_signal_file", &touch_signal_file,
           "The touch thread's loop: rewrite the file, pause `interval`, while touching.",
           py::arg("interval"))
      .def("check_signal_timeout", &check_signal_timeout,
           "True when the liveness file is missing, unreadable or older than timeout_seconds.")
      .def("cleanup_signal_file", &cleanup_signal_file, "Removes the liveness file, if any.")
      .finish();
}
