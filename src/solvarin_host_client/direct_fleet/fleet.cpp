// DirectFleet: a CloudFleet that also reaches a measurement host's direct-line server
// through its own DirectLineWorkerClient. Construction, direct submission, the direct-line
// operations of the submitting and the worker side, and the four status reports of the
// experiment-run service.
#include "direct_fleet.hpp"

namespace solvarin::direct_fleet {

using namespace pybind11::literals;

namespace {

py::object client(py::handle self) {
  return self.attr("direct_client");
}

void init(py::object self, py::object group_name, py::object space_name, py::object space_version,
          py::object space_parameters, py::object temporary_parameters, py::object direct_server) {
  require_str_or_none(group_name, "group_name");
  require_str_or_none(space_name, "space_name");
  space_version = as_int_or_none(space_version, "space_version");
  require_dict_or_none(space_parameters, "space_parameters");
  require_dict_or_none(temporary_parameters, "temporary_parameters");
  require_str(direct_server, "direct_server");
  if (space_name.is_none()) space_name = py::str("origin");
  // The base's own initialiser, whatever the instance's class puts in front of it.
  mod("CloudFleet")
      .attr("__init__")(self, group_name, space_name, space_version, space_parameters,
                        temporary_parameters);
  self.attr("minio") = py::none();
  self.attr("push_res_reg") = py::dict();
  self.attr("direct_server") = direct_server;
  self.attr("direct_client") = mod("DirectLineWorkerClient")("direct_server"_a = direct_server);
  self.attr("current_direct_exp_id") = py::none();
  self.attr("current_exp_id") = py::none();
}

// The data shape of a compiled experiment: each swept dimension's key (as text) to the
// values of its first sweep entry; a dimension without entries sweeps nothing and is left
// out.
py::dict data_shape_of(py::handle exp_obj) {
  py::dict shape;
  for (auto item : exp_obj.attr("compiled_sweep_dict").attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::object entries = pair[1];
    if (py::len(entries) > 0) shape[py::str(pair[0])] = entries[py::int_(0)]["value"];
  }
  return shape;
}

py::object submit_direct_exp(py::object self, py::object exp_obj, py::object reg_cloud_exp_id,
                             py::object space_id, py::object exp_folder_path) {
  space_id = as_int_or_none(space_id, "space_id");
  require_str_or_none(exp_folder_path, "exp_folder_path");
  py::object cloud_id = py::none();
  if (support::truth(reg_cloud_exp_id)) {
    if (!support::truth(exp_obj.attr("is_compiled"))) exp_obj.attr("compile_scripts")(self);
    py::dict shape = data_shape_of(exp_obj);
    cloud_id = self.attr("reg_exp_id")(
        "space_id"_a = space_id, "exp_folder_path"_a = exp_folder_path, "data_shape"_a = shape,
        "title"_a = exp_obj.attr("title"), "desc"_a = exp_obj.attr("desc"));
  }
  py::object group_name = self.attr("group_name");
  py::object space_name = self.attr("space_name");
  try {
    py::object answer =
        client(self).attr("upload_exp")(exp_obj, group_name, space_name, "exp_id"_a = cloud_id);
    if (!PyDict_Check(answer.ptr()) || !support::contains(answer, py::str("direct_exp_id"))) {
      support::raise(PyExc_ValueError,
                     concat("Upload succeeded but response format invalid: ", answer));
    }
    py::object id = answer["direct_exp_id"];
    if (!PyLong_Check(id.ptr())) {
      support::raise(PyExc_ValueError,
                     concat("direct_exp_id must be int, got: ", py::type::handle_of(id)));
    }
    self.attr("current_direct_exp_id") = id;
    support::print(concat("[DirectFleet] Submitted direct exp: direct_exp_id=", id,
                          ", group_name=", group_name, ", space_name=", space_name));
    return id;
  } catch (py::error_already_set &caught) {
    if (in_family(caught) || support::matches(caught, requests_error("RequestException")) ||
        support::matches(caught, PyExc_ValueError) ||
        support::matches(caught, PyExc_RuntimeError)) {
      fleet_error_line(concat("Failed to submit direct exp (group_name=", group_name,
                              ", space_name=", space_name, "): ", error_text(caught)));
    }
    throw;
  }
}

// Runs `body`; a failure of the error family is logged as "<what> (direct_exp_id=<id>): <its
// text>" and raised again unchanged.
template <typename Body>
py::object logging_family(const char *what, py::handle id, Body &&body) {
  static_assert(support::owned_result<decltype(body())>);
  try {
    return body();
  } catch (py::error_already_set &caught) {
    if (in_family(caught)) {
      fleet_error_line(concat(what, " (direct_exp_id=", id, "): ", error_text(caught)));
    }
    throw;
  }
}

py::object pull_direct_result(py::object self, py::object direct_exp_id,
                              py::object waiting_for_finished, py::object timeout) {
  py::object id = as_int(direct_exp_id, "direct_exp_id");
  py::bool_ waiting(support::truth(waiting_for_finished));
  py::object limit = as_int(timeout, "timeout");
  self.attr("current_direct_exp_id") = id;
  return logging_family("Failed to pull direct exp result", id, [&] {
    py::object answer = client(self).attr("get_result")(id, waiting, limit,
                                                        "group_name"_a = self.attr("group_name"));
    if (answer.is_none()) {
      support::print(concat("[DirectFleet] Warning: no result (direct_exp_id=", id, ")"));
    } else {
      support::print(
          concat("[DirectFleet] Got result: direct_exp_id=", id, ", final=", answer.attr("final")));
    }
    return answer;
  });
}

py::object get_result(py::object self, py::object direct_exp_id, py::object waiting_for_finished,
                      py::object timeout) {
  py::object id = as_int(direct_exp_id, "direct_exp_id");
  py::bool_ waiting(support::truth(waiting_for_finished));
  py::object limit = as_int(timeout, "timeout");
  return self.attr("pull_direct_result")(id, waiting, limit);
}

// A forwarded answer must be `expected` or None.
void require_answer(py::handle answer, PyTypeObject *expected) {
  if (answer.is_none() || PyObject_TypeCheck(answer.ptr(), expected)) return;
  support::raise(PyExc_TypeError, concat("Expected ", expected->tp_name, ", got ",
                                         py::type::handle_of(answer).attr("__name__")));
}

py::object get_next_exp(py::object self) {
  py::object answer = client(self).attr("get_next_exp")(self.attr("group_name"));
  require_answer(answer, &PyTuple_Type);
  return answer;
}

py::object upload_result(py::object self, py::object direct_exp_id, py::object result,
                         py::object status, py::object message) {
  py::object id = as_int(direct_exp_id, "direct_exp_id");
  require_dict_or_none(result, "result");
  require_str(status, "status");
  require_str(message, "message");
  return client(self).attr("upload_result")(id, result, "status"_a = status, "message"_a = message,
                                            "group_name"_a = self.attr("group_name"));
}

py::object upload_exp(py::object self, py::object exp_obj, py::object space_name,
                      py::object exp_id) {
  require_str_or_none(space_name, "space_name");
  exp_id = as_int_or_none(exp_id, "exp_id");
  py::object chosen = support::truth(space_name) ? space_name : self.attr("space_name");
  py::object answer = client(self).attr("upload_exp")(exp_obj, self.attr("group_name"), chosen,
                                                      "exp_id"_a = exp_id);
  require_answer(answer, &PyDict_Type);
  return answer;
}

void close(py::object self) {
  py::object direct_client = client(self);
  if (!direct_client.is_none()) direct_client.attr("close")();
}

py::object terminate_direct_exp(py::object self, py::object direct_exp_id) {
  py::object id = as_int_or_none(direct_exp_id, "direct_exp_id");
  if (id.is_none()) {
    id = self.attr("current_direct_exp_id");
    if (id.is_none()) {
      py::str text("direct_exp_id is None and no current_direct_exp_id");
      fleet_error_line(text);
      support::raise(PyExc_ValueError, text);
    }
  }
  return logging_family("Failed to terminate direct exp", id, [&] {
    py::object answer = client(self).attr("terminate_direct_exp")(id, self.attr("group_name"));
    if (support::truth(answer)) {
      log("[DirectFleet] Terminated experiment: direct_exp_id=", id);
    } else {
      log("[DirectFleet] Warning: experiment not found or already terminated: direct_exp_id=", id);
    }
    return answer;
  });
}

// The status reports: one status word for an experiment run of the service.
template <const char *Word>
void report_status(py::object, py::object exp_id) {
  mod("upload_job_run_status")(as_int(exp_id, "exp_id"), mod(Word));
}
constexpr char kCanceled[] = "CANCELED";
constexpr char kRunning[] = "RUNNING";
constexpr char kComplete[] = "COMPLETE";
constexpr char kError[] = "ERROR";

}  // namespace

void bind_fleet(py::module_ &m) {
  py::object none = py::none();
  support::ClassBuilder(m, "DirectFleet", py::make_tuple(m.attr("CloudFleet")))
      .doc(
          "A CloudFleet that hands experiments straight to a measurement host's direct-line "
          "server and polls their results there.")
      .def("__init__", &init, py::arg("group_name") = none, py::arg("space_name") = none,
           py::arg("space_version") = none, py::arg("space_parameters") = none,
           py::arg("temporary_parameters") = none, py::arg("direct_server") = kDefaultServer)
      .def("submit_direct_exp", &submit_direct_exp,
           "Hands an experiment to the host (first registering a mirror job run when asked); "
           "returns its direct experiment id.",
           py::arg("exp_obj"), py::arg("reg_cloud_exp_id") = false, py::arg("space_id") = none,
           py::arg("exp_folder_path") = none)
      .def("pull_direct_result", &pull_direct_result,
           "Waits for the result of a direct experiment; None when the time limit passed "
           "without one.",
           py::arg("direct_exp_id"), py::arg("waiting_for_finished") = true,
           py::arg("timeout") = 300)
      .def("get_next_exp", &get_next_exp,
           "The next queued experiment (or None) and the terminated ids, for the host's "
           "workers.")
      .def("upload_result", &upload_result,
           "Stores a status, message and result of a direct experiment on the host.",
           py::arg("direct_exp_id"), py::arg("result") = none, py::arg("status") = "RUNNING",
           py::arg("message") = "")
      .def("get_result", &get_result, "The same as pull_direct_result.", py::arg("direct_exp_id"),
           py::arg("waiting_for_finished") = true, py::arg("timeout") = 300)
      .def("upload_exp", &upload_exp,
           "Queues an experiment on the host under a space (the fleet's by default).",
           py::arg("exp_obj"), py::arg("space_name") = none, py::arg("exp_id") = none)
      .def("close", &close, "Closes the client's connection.")
      .def("reg_exp_id", &reg_exp_id,
           "Registers a direct experiment as a job run of the service and opens the push "
           "register; returns the run id.",
           py::arg("space_id"), py::arg("exp_folder_path"), py::arg("exp_obj") = none,
           py::arg("data_shape") = none, py::arg("title") = none, py::arg("desc") = none,
           py::arg("space_timestamp") = none)
      .def("push_result", &push_result,
           "Stores one batch of results of the registered run as one chunk with the service.",
           py::arg("exp_id"), py::arg("direct_exp_id"), py::arg("res_obj"))
      .def("fit_png", &fit_png, "The path of an experiment's fitting picture.", py::arg("exp_id"),
           py::arg("device_group_name"), py::arg("create_time"))
      .def("fit_tbl", &fit_tbl,
           "Writes an experiment's fitting table (with the caller's values when given); returns "
           "its path.",
           py::arg("exp_id"), py::arg("device_group_name"), py::arg("create_time"),
           py::arg("data") = none)
      .def("submit_fit", &submit_fit,
           "Stores a fitting picture and table as the fitting result of an experiment; returns "
           "the picture's and the thumbnail's resource ids.",
           py::arg("space_id"), py::arg("exp_id"), py::arg("fit_png"), py::arg("fit_tbl"),
           py::arg("space_parameters") = none)
      .def("terminate_direct_exp", &terminate_direct_exp,
           "Cancels a direct experiment on the host (the current one by default).",
           py::arg("direct_exp_id") = none)
      .def("terminate_exp", &report_status<kCanceled>,
           "Records CANCELED for an experiment run; stopping the host's run is "
           "terminate_direct_exp.",
           py::arg("exp_id"))
      .def("run_exp", &report_status<kRunning>, "Records RUNNING for an experiment run.",
           py::arg("exp_id"))
      .def("complete_exp", &report_status<kComplete>, "Records COMPLETE for an experiment run.",
           py::arg("exp_id"))
      .def("error_exp", &report_status<kError>, "Records ERROR for an experiment run.",
           py::arg("exp_id"))
      .finish();
}

}  // namespace solvarin::direct_fleet
