// Worker registration with the host's direct-line server: POST /register_worker and
// DELETE /unregister_worker, with retries in a background thread.
//
// The server accepts only requests naming its own device group. The launcher publishes the
// host's group as SOLVARIN_HOST_GROUP_NAME and workers inherit it, so each request reads the
// variable when it is sent and, when it is set, names the group last in its query.
#include <solvarin/support.hpp>

#include <string>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

// The import path under which send() and the process-wide functions look up this module's own
// attributes (request, the roster, its lock) when they run.
constexpr const char *kModule = "solvarin_host_client.utils.worker_roster";
// Given to requests as its timeout, which bounds the connect and each wait for data separately,
// not the exchange as a whole.
constexpr double kRequestTimeout = 5.0;
// Counts every attempt, the first included: the loop makes at most 10 requests, not 1 plus 10.
constexpr long kMaxRetries = 10;
constexpr long kRetryPauseSeconds = 5;

// The arguments once checked. The two ports are what real_as_int returned, not the caller's
// objects, so later code must take them from here.
struct Registration {
  py::object worker_name, worker_type, monitor_server, monitor_port, worker_port;
};

// The argument checks, all before anything else happens.
Registration checked(py::object worker_name, py::object worker_type, py::object monitor_server,
                     py::object monitor_port, py::object worker_port) {
  support::require_exact(worker_name, &PyUnicode_Type, "worker_name");
  support::require_exact(worker_type, &PyUnicode_Type, "worker_type");
  support::require_exact(monitor_server, &PyUnicode_Type, "monitor_server");
  // Braced initialisation runs left to right, so monitor_port is converted, and can raise, before
  // worker_port.
  return {worker_name, worker_type, monitor_server,
          support::real_as_int(monitor_port, "monitor_port"),
          support::real_as_int(worker_port, "worker_port")};
}

// The host's group name, as the launcher published it; nothing when unset or empty.
void add_group_name(py::dict &params) {
  py::object group =
      support::module_attr("os", "environ").attr("get")("SOLVARIN_HOST_GROUP_NAME", "");
  // Callers add their own parameters first. A dict keeps insertion order, and that is what puts
  // the group last in the query.
  if (support::truth(group)) params["group_name"] = group;
}

// Sends one request; false for any request failure or a status other than 200.
bool send(const char *method, py::object url, py::dict params) {
  try {
    py::object client = support::module_attr(kModule, "request")();
    py::object answer =
        client.attr(method)(url, "params"_a = params, "timeout"_a = kRequestTimeout);
    // Any other status, such as 201 or 404, gives false without an exception.
    return py::object(answer.attr("status_code")).equal(py::int_(200));
  } catch (py::error_already_set &e) {
    // RequestException is the base of requests' connection, timeout and bad-URL errors, so the URL
    // built from a None base also ends as false. Any other Python error goes on to the caller.
    if (support::matches(e, support::module_attr("requests.exceptions", "RequestException")))
      return false;
    throw;
  }
}

// The state lives in Python attributes, shared by the caller's thread and the registration thread.
// A None URL means that no registration has been tried yet; registered is what ends the retry
// loop.
void init(py::object self) {
  self.attr("direct_line_server_url") = py::none();
  self.attr("registered") = false;
  self.attr("registration_thread") = py::none();
}

bool register_checked(py::object self, const Registration &r) {
  if (self.attr("direct_line_server_url").is_none()) {
    // Set by the first attempt and kept even when that attempt fails. Later attempts and
    // unregister_worker build their URLs from it.
    self.attr("direct_line_server_url") =
        py::str("http://") + r.monitor_server + py::str(":") + py::str(r.monitor_port);
  }
  py::dict params;
  params["worker_name"] = r.worker_name;
  params["worker_type"] = r.worker_type;
  // The query's monitor_port is the worker's own port; the server's port appears only in the URL.
  params["monitor_port"] = r.worker_port;
  add_group_name(params);
  py::object url = py::str(self.attr("direct_line_server_url")) + py::str("/register_worker");
  if (!send("post", url, params)) return false;
  // Reached only after a 200, so a failed attempt leaves the flag as it was and the loop tries
  // again.
  self.attr("registered") = true;
  return true;
}

bool register_worker(py::object self, py::object worker_name, py::object worker_type,
                     py::object monitor_server, py::object monitor_port, py::object worker_port) {
  return register_checked(
      self, checked(worker_name, worker_type, monitor_server, monitor_port, worker_port));
}

bool unregister_worker(py::object self, py::object worker_name) {
  support::require_exact(worker_name, &PyUnicode_Type, "worker_name");
  py::dict params;
  params["worker_name"] = worker_name;
  add_group_name(params);
  // On a roster that never registered the base URL is None, and requests refuses the URL.
  py::object url = py::str(self.attr("direct_line_server_url")) + py::str("/unregister_worker");
  if (!send("delete", url, params)) return false;
  // A failed request returns before this, so the roster still counts as registered and the call
  // can be repeated.
  self.attr("registered") = false;
  return true;
}

void start_auto_register(py::object self, py::object worker_name, py::object worker_type,
                         py::object monitor_server, py::object monitor_port,
                         py::object worker_port) {
  // Checked in the caller's thread, so a bad argument raises here and not unseen in the
  // background.
  Registration r = checked(worker_name, worker_type, monitor_server, monitor_port, worker_port);
  py::object running = self.attr("registration_thread");
  // While a thread is still trying, a further call does nothing and its arguments are dropped.
  // Once that thread has ended, a new one may start.
  if (!running.is_none() && support::truth(running.attr("is_alive")())) return;
  // A daemon thread, so that a pause between attempts does not hold up the interpreter's exit.
  py::object thread = support::module_attr("threading", "Thread")(
      "target"_a = support::thread_target(self.attr("_auto_register_loop")),
      "args"_a = py::make_tuple(r.worker_name, r.worker_type, r.monitor_server, r.monitor_port,
                                r.worker_port),
      "daemon"_a = true);
  // Stored before it starts. If start() raises, is_alive() is false for this thread, so a later
  // call makes another.
  self.attr("registration_thread") = thread;
  thread.attr("start")();
}

void auto_register_loop(py::object self, py::object worker_name, py::object worker_type,
                        py::object monitor_server, py::object monitor_port,
                        py::object worker_port) {
  long attempts = 0;
  // The flag is read again before each attempt, so a registration made by a direct register_worker
  // call ends the loop too. If it is already true, no request is sent.
  while (attempts < kMaxRetries && !support::truth(self.attr("registered"))) {
    // Called through the Python attribute, so an override of register_worker is used; an exception
    // from it ends the loop without the message below.
    if (support::truth(self.attr("register_worker")(worker_name, worker_type, monitor_server,
                                                    monitor_port, worker_port))) {
      break;
    }
    ++attempts;
    // The pause follows every failed attempt, the tenth included: ten failures take at least 10 x
    // 5 = 50 s before the message is printed.
    support::module_attr("time", "sleep")(kRetryPauseSeconds);
  }
  // Tests the flag and not the count, so a registration made elsewhere during the last pause
  // prints no failure.
  if (!support::truth(self.attr("registered"))) {
    support::print(py::str("[Registrar] Failed to register worker ") + py::str(worker_name) +
                   py::str(" after " + std::to_string(kMaxRetries) + " retries"));
  }
}

py::object get_global_registrar() {
  py::module_ module = py::module_::import(kModule);
  // Once the roster exists, callers return here without taking the lock.
  if (!module.attr("_global_registrar").is_none()) return module.attr("_global_registrar");
  py::object lock = module.attr("_global_registrar_lock");
  lock.attr("acquire")();
  try {
    // Checked again under the lock: a thread that waited while another made the roster must find
    // that one, not replace it.
    if (module.attr("_global_registrar").is_none()) {
      module.attr("_global_registrar") = module.attr("WorkerRoster")();
    }
  } catch (...) {
    // If making the roster raises, the lock must still be released, or the next caller would wait
    // on it for ever. The roster stays None, so that caller tries again.
    lock.attr("release")();
    throw;
  }
  lock.attr("release")();
  return module.attr("_global_registrar");
}

void register_worker_globally(py::object worker_name, py::object worker_type,
                              py::object monitor_server, py::object monitor_port,
                              py::object worker_port) {
  // Checked before the roster is fetched, so a bad argument raises without making one.
  Registration r = checked(worker_name, worker_type, monitor_server, monitor_port, worker_port);
  support::module_attr(kModule, "get_global_registrar")().attr("start_auto_register")(
      r.worker_name, r.worker_type, r.monitor_server, r.monitor_port, r.worker_port);
}

void unregister_worker_globally(py::object worker_name) {
  support::require_exact(worker_name, &PyUnicode_Type, "worker_name");
  // The result is dropped: the caller gets None whether or not the server accepted. With no roster
  // yet, this call makes one.
  support::module_attr(kModule, "get_global_registrar")().attr("unregister_worker")(worker_name);
}

}  // namespace

SOLVARIN_MODULE(worker_roster, m) {
  // Puts request into this module's namespace, where send() looks it up.
  support::import_names(m, "solvarin_host_client.utils.request", {"request"});
  // None marks the roster as not made yet; get_global_registrar tests for it.
  m.attr("_global_registrar") = py::none();
  m.attr("_global_registrar_lock") = support::process_lock();  // held across the roster's making

  support::ClassBuilder(m, "WorkerRoster")
      .doc("One worker registration with the host's direct-line server.")
      .def("__init__", &init)
      .def("register_worker", &register_worker,
           "Announces the worker to the direct-line server at monitor_server:monitor_port; "
           "True when the server answered 200.",
           py::arg("worker_name"), py::arg("worker_type"), py::arg("monitor_server"),
           py::arg("monitor_port"), py::arg("worker_port"))
      .def("unregister_worker", &unregister_worker,
           "Withdraws the announcement; True when the server answered 200.", py::arg("worker_name"))
      .def("start_auto_register", &start_auto_register,
           "Registers from a daemon thread, up to 10 attempts 5 s apart; returns at once.",
           py::arg("worker_name"), py::arg("worker_type"), py::arg("monitor_server"),
           py::arg("monitor_port"), py::arg("worker_port"))
      .def("_auto_register_loop", &auto_register_loop, "The registration thread's loop.",
           py::arg("worker_name"), py::arg("worker_type"), py::arg("monitor_server"),
           py::arg("monitor_port"), py::arg("worker_port"))
      .finish();

  support::def(m, "get_global_registrar", &get_global_registrar,
               "The process-wide WorkerRoster, made on the first call.");
  support::def(m, "register_worker", &register_worker_globally,
               "Starts background registration on the process-wide roster.", py::arg("worker_name"),
               py::arg("worker_type"), py::arg("monitor_server"), py::arg("monitor_port"),
               py::arg("worker_port"));
  support::def(m, "unregister_worker", &unregister_worker_globally,
               "Withdraws the registration through the process-wide roster.",
               py::arg("worker_name"));
}
