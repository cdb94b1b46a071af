// The experiment queue and result store behind a direct-line server: experiments queued by
// clients and handed to the host's puller in order, the cancellations reported to it, and
// the latest result and status of each experiment, kept for an hour after their last store.
#include <solvarin/support.hpp>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace solvarin::support::literals;

namespace {

constexpr double kResultLifetime = 3600.0;

double now() {
  return support::module_attr("time", "time")().cast<double>();
}

py::object lock_of(py::handle self) {
  return self.attr("_lock"_n);
}
py::dict table(py::handle self, py::handle name) {
  return self.attr(name);
}

void init(py::object self, py::object group_name) {
  self.attr("group_name") = group_name;
  self.attr("_lock") = support::module_attr("threading", "Lock")();
  self.attr("_next_id") = py::int_(1);
  self.attr("_queue") = py::dict();       // id -> record, oldest first
  self.attr("_known") = py::dict();       // id -> None, every id ever given or stored
  self.attr("_results") = py::dict();     // id -> stored entry
  self.attr("_terminated") = py::list();  // ids terminated since the last poll
}

py::object add_exp(py::object self, py::object config) {
  support::HeldLock held(lock_of(self));
  py::object id = self.attr("_next_id"_n);
  self.attr("_next_id") = id + py::int_(1);
  // A copy, so the caller's mapping stays as it was.
  py::dict copy = support::copy_dict(config);
  copy["direct_exp_id"] = id;
  py::dict record;
  record["direct_exp_id"] = id;
  record["config"] = copy;
  table(self, "_queue"_n)[id] = record;
  table(self, "_known"_n)[id] = py::none();
  return id;
}

py::dict get_next_direct_exp(py::object self) {
  support::HeldLock held(lock_of(self));
  py::dict queue = table(self, "_queue"_n);
  py::object exp = py::none();
  if (py::len(queue) > 0) {
    py::object first = py::reinterpret_borrow<py::object>(*py::iter(queue).begin());
    exp = queue.attr("pop")(first);
  }
  py::dict answer;
  answer["exp"] = exp;
  answer["terminated_list"] = self.attr("_terminated"_n);
  self.attr("_terminated") = py::list();
  return answer;
}

bool terminate_direct_exp(py::object self, py::object id) {
  support::HeldLock held(lock_of(self));
  if (!support::contains(table(self, "_known"_n), id)) return false;
  table(self, "_queue"_n).attr("pop")(id, py::none());
  py::list terminated = self.attr("_terminated"_n);
  if (!support::contains(terminated, id)) terminated.append(id);
  return true;
}

// Stores status and message, and the result unless `keep_result`; the lock is held.
void store(py::handle self, py::handle id, py::object result, py::object status, py::object message,
           bool keep_result) {
  py::dict results = table(self, "_results"_n);
  const double stamp = now();
  py::object previous = results.attr("get")(id);
  const bool first = previous.is_none();
  py::dict entry;
  if (!keep_result)
    entry["result"] = result;
  else if (first)
    entry["result"] = py::none();
  else
    entry["result"] = previous["result"];
  entry["status"] = status;
  entry["message"] = message;
  if (first)
    entry["created_at"] = py::float_(stamp);
  else
    entry["created_at"] = previous["created_at"];
  entry["expires_at"] = py::float_(stamp + kResultLifetime);
  results[id] = entry;
  table(self, "_known"_n)[id] = py::none();
}

void add_result(py::object self, py::object id, py::object result, py::object status,
                py::object message) {
  support::HeldLock held(lock_of(self));
  store(self, id, std::move(result), std::move(status), std::move(message), false);
}

void set_status(py::object self, py::object id, py::object status, py::object message) {
  support::HeldLock held(lock_of(self));
  store(self, id, py::none(), std::move(status), std::move(message), true);
}

py::object get_result(py::object self, py::object id) {
  support::HeldLock held(lock_of(self));
  py::dict results = table(self, "_results"_n);
  py::dict known = table(self, "_known"_n);
  py::object entry = results.attr("get")(id);
  if (entry.is_none()) {
    if (support::contains(known, id)) return py::none();
    return py::bool_(false);
  }
  if (now() > entry["expires_at"].cast<double>()) {
    results.attr("pop")(id);
    known.attr("pop")(id);
    return py::bool_(false);
  }
  py::dict record;
  for (const char *key : {"result", "created_at", "expires_at", "status", "message"}) {
    record[key] = entry[key];
  }
  return record;
}

}  // namespace

SOLVARIN_MODULE(direct_line, m) {
  support::ClassBuilder(m, "DirectLineManager")
      .doc(
          "The experiment queue and result store of one direct-line server; safe for "
          "concurrent calls.")
      .def("__init__", &init, py::arg("group_name"))
      .def("add_exp", &add_exp,
           "Queues a copy of `config` (with its new \"direct_exp_id\") and returns the id.",
           py::arg("config"))
      .def("get_next_direct_exp", &get_next_direct_exp,
           "{\"exp\": the oldest queued record or None, \"terminated_list\": the ids "
           "terminated since the last call}.")
      .def("terminate_direct_exp", &terminate_direct_exp,
           "Drops a queued experiment and reports it to the next poll; False for an unknown id.",
           py::arg("direct_exp_id"))
      .def("add_result", &add_result, "Stores the result, status and message of an experiment.",
           py::arg("direct_exp_id"), py::arg("result"), py::arg("status"), py::arg("message"))
      .def("set_status", &set_status,
           "Stores status and message, keeping the result stored before (None at first).",
           py::arg("direct_exp_id"), py::arg("status"), py::arg("message"))
      .def("get_result", &get_result,
           "A new record {result, created_at, expires_at, status, message}; None while a known "
           "experiment has nothing stored, False for an unknown or expired one.",
           py::arg("direct_exp_id"))
      .finish();
}
