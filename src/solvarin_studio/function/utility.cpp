// Starting utility servers for the studio: the start on demand that the forwarder calls, and
// the blocking wait until a started server answers.
#include <solvarin/support.hpp>

#include <chrono>
#include <string>

namespace py = pybind11;
namespace support = solvarin::support;

namespace {

constexpr double kPollInterval = 0.2;
constexpr double kRequestTimeout = 1.0;

// {"port": p} of the running server of that utility and group, else of a new one. One start
// at a time, so two first requests for the same utility meet one server.
py::dict api_start_utility(py::dict ns, py::object group_name, py::object utility_name,
                           py::object config) {
  support::HeldLock held(ns["_start_lock"]);
  py::object supervisor = support::global(ns, "utility_supervisor");
  py::object group = support::truth(group_name) ? group_name : py::none();
  py::object running = supervisor.attr("_find_running_utility")(utility_name, group);
  py::dict answer;
  if (!running.is_none()) {
    answer["port"] = running["port"];
    return answer;
  }
  py::object started = supervisor.attr("start_utility_server")(
      support::truth(group_name) ? group_name : py::str(""), utility_name, config);
  answer["port"] = started["port"];
  return answer;
}

// GET http://127.0.0.1:<port>/ every 0.2 s until any HTTP reply (True) or the time is up.
bool wait_for_server_ready_sync(py::object port, py::object max_wait_time) {
  double limit = support::number_as_double(max_wait_time, "max_wait_time");
  std::string url = "http://127.0.0.1:" + py::str(port).cast<std::string>() + "/";
  py::object request_error = support::module_attr("requests.exceptions", "RequestException");
  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  while (elapsed() < limit) {
    try {
      py::dict options;
      options["timeout"] = kRequestTimeout;
      support::module_attr("requests", "get")(url, **options);
      return true;
    } catch (py::error_already_set &e) {
      if (!support::matches(e, request_error)) throw;
    }
    double left = limit - elapsed();
    if (left <= 0) break;
    support::sleep_interruptible(left < kPollInterval ? left : kPollInterval);
  }
  return false;
}

}  // namespace

SOLVARIN_MODULE(utility, m) {
  support::import_names(m, "solvarin_client.utility_supervisor", {"utility_supervisor"});
  m.attr("_start_lock") = support::process_lock();  // held across a server's start
  py::dict ns = m.attr("__dict__");
  support::def(
      m, "api_start_utility",
      [ns](py::object group_name, py::object utility_name, py::object config) {
        return api_start_utility(ns, group_name, utility_name, config);
      },
      "Port of the running server of a utility (and group), starting one when none runs.",
      py::arg("group_name"), py::arg("utility_name"), py::arg("config"));
  support::def(m, "_wait_for_server_ready_sync", &wait_for_server_ready_sync,
               "True once the server on the local port answers, False when the wait runs out.",
               py::arg("port"), py::arg("max_wait_time"));
}
