// DirectLineWorkerClient: one base URL and one reusable HTTP session (made on first use,
// rebuilt after network failures, dropped on close); the GET repeated once after a
// transient failure; the experiment requests: upload, next-experiment poll, cancellation.
#include "direct_fleet.hpp"

#include <optional>

namespace solvarin::direct_fleet {

using namespace pybind11::literals;

namespace {

// Calls the Python method rather than `get_session` itself, so a subclass that overrides
// `_get_session` also supplies the session for the requests here.
py::object session_of(py::handle self) {
  return self.attr("_get_session")();
}

// Opens no connection: `session` stays None until the first request asks for one through
// `_get_session`, so building a client succeeds even while the server is down.
void init(py::object self, py::object direct_server) {
  require_str(direct_server, "direct_server");
  self.attr("direct_server") = direct_server;
  // The requests read this attribute, not `direct_server`. Paths such as "/get_exp" are appended
  // as plain text, so the value is expected to have no slash at its end.
  self.attr("base_url") = direct_server;
  self.attr("session") = py::none();
  // The time of the last connection-failure line, in seconds since the epoch. Starting at 0 makes
  // the first failure due for a line, since the current time is far more than one interval past
  // it.
  self.attr("_last_get_exp_conn_err_log") = py::float_(0.0);
}

// None in `session` is the one sign that there is no session. `close` restores it, so a closed
// client works again with its next request.
py::object get_session(py::object self) {
  if (self.attr("session").is_none()) self.attr("session") = mod("requests").attr("Session")();
  return self.attr("session");
}

// Closes a session, ignoring whatever the close raises.
void close_quietly(py::handle session) {
  // An old session may fail to close just because its connection is broken, and that must not stop
  // the rebuild. Only Exception is swallowed: a KeyboardInterrupt or SystemExit still reaches the
  // caller.
  try {
    session.attr("close")();
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception)) throw;
  }
}

// Makes a new session even when there was none before. A caller that keeps the session in a local
// variable must fetch it again afterwards, or it would go on using the closed one.
void recreate_session(py::object self) {
  py::object old = self.attr("session");
  if (!old.is_none()) close_quietly(old);
  self.attr("session") = mod("requests").attr("Session")();
}

void close(py::object self) {
  py::object old = self.attr("session");
  if (old.is_none()) return;
  close_quietly(old);
  self.attr("session") = py::none();
}

// The class list is read through `self`, so a subclass or an instance can widen or narrow what
// counts as transient. It is a tuple, and a match with one of its members is enough.
bool is_transient(py::handle self, const py::error_already_set &caught) {
  return support::matches(caught, self.attr("_TRANSIENT_HTTP_ERRORS"));
}

// Makes at most two attempts, each with the full `timeout`. An HTTP error status is not a failure
// here: the response is returned and the caller judges it.
py::object get_with_transient_retry(py::object self, py::object url, py::object params,
                                    py::object timeout) {
  require_str(url, "url");
  require_dict_or_none(params, "params");
  // A bool is an int in Python and so passes as a numbers.Real. It is singled out here and sent to
  // the exact float check, which it cannot meet; ints and floats go through.
  if (!support::is_instance(timeout, support::module_attr("numbers", "Real")) ||
      PyBool_Check(timeout.ptr())) {
    support::require_exact(timeout, &PyFloat_Type, "timeout");
  }
  for (int attempt = 1;; ++attempt) {
    // Fetched anew on each attempt, because the failure of the first one replaced the session.
    py::object session = session_of(self);
    try {
      return session.attr("get")(url, "params"_a = params, "timeout"_a = timeout);
    } catch (py::error_already_set &caught) {
      if (!is_transient(self, caught)) throw;
      // Runs before the attempt count is tested, so after a second failure, too, the client is
      // left with a fresh session for its next request.
      self.attr("_recreate_session")();
      if (attempt == 2) throw;
    }
  }
}

// ---- upload_exp ---------------------------------------------------------------------------

// What an error answer says: its JSON "detail" (even null) or "message", else the start of
// its body, else the description of the status.
py::object refusal_detail(py::handle response, const py::error_already_set &status_error) {
  // `start` is None only for an empty body, which later decides whether the status description is
  // needed. A body that is a JSON list such as [1] keeps its own text as the detail.
  py::object text = response.attr("text");
  py::object start = support::truth(text) ? py::object(head(text, 500)) : py::object(py::none());
  py::object detail = start;
  try {
    py::object parsed = response.attr("json")();
    if (PyDict_Check(parsed.ptr())) {
      // The presence of the key counts, not its value: {"detail": null, "message": "full"} selects
      // the null and then ends with the status description, while {"message": "full"} gives
      // "full".
      if (support::contains(parsed, py::str("detail"))) {
        detail = parsed["detail"];
      } else if (support::contains(parsed, py::str("message"))) {
        detail = parsed["message"];
      }
    } else if (start.is_none()) {
      detail = error_text(status_error);
    }
  } catch (py::error_already_set &caught) {
    // A body that is not JSON raises a ValueError. Its first 500 characters then serve as the
    // detail, or the status description when the body is empty.
    if (!support::matches(caught, PyExc_ValueError)) throw;
    if (start.is_none()) detail = error_text(status_error);
  }
  if (detail.is_none()) detail = error_text(status_error);
  return detail;
}

// Returns the server's whole answer, a dict proved to hold "direct_exp_id". A refusal by status
// raises DirectLineServerError, an answer without the id raises ValueError, and failures of
// requests keep their own type.
py::object upload_exp(py::object self, py::object exp_obj, py::object group_name,
                      py::object space_name, py::object exp_id) {
  require_str(group_name, "group_name");
  require_str(space_name, "space_name");
  exp_id = as_int_or_none(exp_id, "exp_id");
  py::str url = concat(self.attr("base_url"), "/upload_exp");
  // Built once, before the first post, so that a repeated post carries the same content. An
  // exception from `serialize` lies outside the try blocks below and reaches the caller unwrapped.
  py::dict body;
  body["group_name"] = group_name;
  body["space_name"] = space_name;
  body["title"] = exp_obj.attr("title");
  body["description"] = exp_obj.attr("desc");
  body["exp_obj"] = exp_obj.attr("serialize")();
  body["exp_id"] = exp_id;
  py::object session = session_of(self);
  py::object first_failure;
  try {
    py::object response;
    try {
      response = session.attr("post")(url, "json"_a = body, "timeout"_a = 30);
    } catch (py::error_already_set &caught) {
      // A read time-out means the server may have queued the experiment already: posting
      // it again could run it twice on the hardware.
      if (!support::matches(caught, PyExc_Exception) ||
          support::matches(caught, requests_error("ReadTimeout"))) {
        throw;
      }
      // Kept for the final message: if the second post fails as well, its exception leaves this
      // handler for the outer one, which can then report both failures.
      first_failure = support::exception_value(caught);
      self.attr("_recreate_session")();
      // The local variable still refers to the session that was just closed, so it has to be
      // replaced before posting again.
      session = session_of(self);
      response = session.attr("post")(url, "json"_a = body, "timeout"_a = 30);
    }
    try {
      response.attr("raise_for_status")();
    } catch (py::error_already_set &caught) {
      // raise_for_status raises HTTPError for statuses from 400 to 599. Such an answer is never
      // posted again, since the repeat above covers only a post that brought no response.
      if (!support::matches(caught, requests_error("HTTPError"))) throw;
      py::object status = response.attr("status_code");
      // The detail may be any JSON value, for instance a list of field errors. Converting it to
      // text here gives the message and the exception the same string.
      py::str detail(refusal_detail(response, caught));
      py::str message =
          concat("Upload config failed (URL: ", url, ", status=", status, "): ", detail);
      client_error_line(message);
      raise_error("DirectLineServerError", message, {url, status, detail}, &caught);
    }
    py::object data = response.attr("json")();
    if (!PyDict_Check(data.ptr()) || !support::contains(data, py::str("direct_exp_id"))) {
      py::str message =
          concat("Server response invalid: missing 'direct_exp_id'. Response: ", data);
      log("Upload config failed: ", message);
      support::raise(PyExc_ValueError, message);
    }
    return data;
  } catch (py::error_already_set &caught) {
    // The order of these tests matters. Errors of the module's own family leave first, as they
    // were reported where they were raised. The requests errors come before ValueError because
    // some requests classes are both, and they should still be printed with the URL.
    if (in_family(caught)) throw;
    if (support::matches(caught, requests_error("RequestException"))) {
      py::str message = concat("Upload config failed (URL: ", url, "): ", error_text(caught));
      if (first_failure) message = concat(message, " (first attempt: ", first_failure, ")");
      support::print(message);
      throw;
    }
    // Lets the ValueError for a missing "direct_exp_id" through unchanged, along with exceptions
    // outside Exception such as KeyboardInterrupt. What remains becomes a RuntimeError with the
    // original as its cause.
    if (support::matches(caught, PyExc_ValueError) || !support::matches(caught, PyExc_Exception)) {
      throw;
    }
    py::str message = concat("Unknown error during upload config: ", error_text(caught));
    support::print(message);
    support::raise_from(PyExc_RuntimeError, message, caught);
  }
}

// ---- get_next_exp -------------------------------------------------------------------------

// The connection-failure lines of the poll: at most one per `_CONN_ERROR_LOG_INTERVAL`.
bool conn_line_due(py::handle self) {
  // With the interval of 60, a line written at 1000 s keeps a failure at 1059 s silent, and one at
  // 1060 s is due again. The stamp moves only when a line is due, so constant failures cannot
  // postpone it. As a true answer uses up the turn, ask once per failure.
  py::object stamp = mod("time").attr("time")();
  py::object since = stamp - self.attr("_last_get_exp_conn_err_log");
  if (!support::compare(since, self.attr("_CONN_ERROR_LOG_INTERVAL"), Py_GE)) return false;
  self.attr("_last_get_exp_conn_err_log") = stamp;
  return true;
}

// The limit on log lines affects only the output: the DirectLineNetworkError with the full message
// is raised on each failed poll, so the caller notices even the silent ones.
[[noreturn]] void poll_failed(py::handle self, py::handle url, const py::error_already_set &caught,
                              bool transient) {
  py::str message =
      concat("Failed to get experiment config (URL: ", url, "): ", error_text(caught));
  if (conn_line_due(self)) {
    if (transient) {
      support::print(concat(
          "[DirectLineWorkerClient] Direct Line 服务不可达 (", self.attr("base_url"),
          ")，请确认 Host Client 已启动且 Direct Line 端口（默认 6887）已开启。将静默重试。"));
    } else {
      client_error_line(message);
    }
  }
  raise_error("DirectLineNetworkError", message, {py::reinterpret_borrow<py::object>(url)},
              &caught);
}

// Gives a pair of the experiment or None and the list of terminated ids. Having nothing queued is
// a normal result, while each failure is raised as one of the DirectLine errors.
py::object get_next_exp(py::object self, py::object group_name) {
  require_str(group_name, "group_name");
  py::str url = concat(self.attr("base_url"), "/get_exp");
  py::dict params;
  params["group_name"] = group_name;
  try {
    py::object response;
    try {
      response = self.attr("_get_with_transient_retry")(url, "params"_a = params, "timeout"_a = 5);
    } catch (py::error_already_set &caught) {
      // The transient classes are themselves RequestExceptions, so they must be tested first;
      // otherwise an unreachable server would get the general line instead of the hint for the
      // user.
      if (is_transient(self, caught)) poll_failed(self, url, caught, true);
      if (support::matches(caught, requests_error("RequestException"))) {
        poll_failed(self, url, caught, false);
      }
      throw;
    }
    py::object status = response.attr("status_code");
    // Tested before raise_for_status, which would turn this answer into an error. The pair has the
    // same shape as a normal answer, so callers can unpack it without a special case.
    if (status.equal(py::int_(404))) return py::make_tuple(py::none(), py::list());
    try {
      response.attr("raise_for_status")();
    } catch (py::error_already_set &caught) {
      if (!support::matches(caught, requests_error("RequestException"))) throw;
      poll_failed(self, url, caught, false);
    }
    py::object data;
    try {
      data = response.attr("json")();
    } catch (py::error_already_set &caught) {
      // Handled here rather than in the outer handler so that the error can carry the status and
      // the first 500 characters of the body.
      if (!support::matches(caught, PyExc_ValueError)) throw;
      py::str message = concat("Server response is not valid JSON (URL: ", url,
                               ", Status: ", status, "): ", error_text(caught));
      client_error_line(message);
      raise_error("DirectLineServerError", message, {url, status, head(response.attr("text"), 500)},
                  &caught);
    }
    if (!PyDict_Check(data.ptr())) {
      py::str message = concat("Server response format error: expected dict, got ",
                               py::type::handle_of(data).attr("__name__"));
      client_error_line(message);
      raise_error("DirectLineValidationError", message, {url, status});
    }
    // Both keys are optional: without "exp" the experiment is None, without "terminated_list" the
    // list is empty. An answer can therefore bring only terminated ids.
    py::object exp = data.attr("get")("exp");
    py::object terminated = support::contains(data, py::str("terminated_list"))
                                ? py::object(data["terminated_list"])
                                : py::object(py::list());
    if (!exp.is_none()) {
      support::print(concat("[DirectLineWorkerClient] Got experiment: direct_exp_id=",
                            exp.attr("get")("direct_exp_id", "unknown")));
    }
    if (py::len(terminated) > 0) {
      support::print(concat("[DirectLineWorkerClient] Got terminated list: ", terminated));
    }
    return py::make_tuple(exp, terminated);
  } catch (py::error_already_set &caught) {
    // Also receives what the inner handlers raise, including from `poll_failed`. Errors of the
    // module's family pass as they are, so they are not wrapped or logged a second time.
    if (in_family(caught) || !support::matches(caught, PyExc_Exception)) throw;
    py::str message =
        concat("Unknown error getting experiment config (URL: ", url, "): ", error_text(caught));
    client_error_line(message);
    print_trace(caught);
    raise_error("DirectLineClientError", message, {url}, &caught);
  }
}

// ---- terminate_direct_exp -----------------------------------------------------------------

bool is_connection_or_timeout(const py::error_already_set &caught) {
  // Narrower than `is_transient`: a ChunkedEncodingError does not count, and the class attribute
  // is not consulted.
  return support::matches(caught, requests_error("ConnectionError")) ||
         support::matches(caught, requests_error("Timeout"));
}

// The outcome has three forms: True or False from the server's answer, or an exception when no
// usable answer came. The ids are checked before a session is requested.
py::object terminate_direct_exp(py::object self, py::object direct_exp_id, py::object group_name) {
  py::object id = as_int(direct_exp_id, "direct_exp_id");
  require_str(group_name, "group_name");
  py::str url = concat(self.attr("base_url"), "/terminate_direct_exp");
  py::object session = session_of(self);
  py::object first_failure;
  try {
    py::dict params;
    params["direct_exp_id"] = id;
    params["group_name"] = group_name;
    py::object response;
    try {
      response = session.attr("get")(url, "params"_a = params, "timeout"_a = 10);
    } catch (py::error_already_set &caught) {
      // Other exceptions go to the outer handler without a second request.
      if (!is_connection_or_timeout(caught)) throw;
      first_failure = support::exception_value(caught);
      try {
        log("[DirectLineWorkerClient] Network error, recreating session: ", error_text(caught));
        self.attr("_recreate_session")();
        session = session_of(self);
        response = session.attr("get")(url, "params"_a = params, "timeout"_a = 10);
      } catch (py::error_already_set &again) {
        // A second RequestException is final and becomes DirectLineNetworkError here; the outer
        // handler lets that type pass.
        if (!support::matches(again, requests_error("RequestException"))) throw;
        py::str message = concat("Failed to terminate experiment (direct_exp_id=", id,
                                 ", URL: ", url, "): ", error_text(again));
        client_error_line(message);
        raise_error("DirectLineNetworkError", message, {url}, &again);
      }
    }
    py::object status = response.attr("status_code");
    // An unknown id is an answer, not an error, so it must be handled before raise_for_status
    // would raise for the 404.
    if (status.equal(py::int_(404))) {
      log("[DirectLineWorkerClient] Experiment not found: direct_exp_id=", id);
      return py::bool_(false);
    }
    response.attr("raise_for_status")();
    py::object data = json_about(response, id, url);
    support::print(concat("[DirectLineWorkerClient] Terminated experiment: direct_exp_id=", id,
                          ", result=", data));
    // The result follows the truth of the JSON value: {"ok": true} gives True, whereas false, null
    // or an empty object gives False.
    return py::bool_(support::truth(data));
  } catch (py::error_already_set &caught) {
    if (support::matches(caught, mod("DirectLineNetworkError")) ||
        support::matches(caught, mod("DirectLineServerError")) ||
        !support::matches(caught, PyExc_Exception)) {
      throw;
    }
    if (support::matches(caught, requests_error("RequestException"))) {
      py::str message = concat("Failed to terminate experiment (direct_exp_id=", id, ", URL: ", url,
                               "): ", error_text(caught));
      // Set when the first request failed but the second was answered. A lost connection followed
      // by a 503 thus names both the status error and the lost connection.
      if (first_failure) message = concat(message, " (first attempt: ", first_failure, ")");
      client_error_line(message);
      raise_error("DirectLineNetworkError", message, {url}, &caught);
    }
    py::str message = concat("Unknown error terminating experiment (direct_exp_id=", id,
                             ", URL: ", url, "): ", error_text(caught));
    client_error_line(message);
    print_trace(caught);
    raise_error("DirectLineClientError", message, {url}, &caught);
  }
}

}  // namespace

// Registers the class with its two tuning values as class attributes. The methods read them
// through `self`, so a subclass can change the retry and logging rules without touching the
// methods.
void bind_client(py::module_ &m) {
  // Timeout covers both the connect and the read time-out. ChunkedEncodingError stands for a
  // response body that broke off while it was being received.
  py::tuple transient = py::make_tuple(requests_error("ConnectionError"), requests_error("Timeout"),
                                       requests_error("ChunkedEncodingError"));
  support::ClassBuilder(m, "DirectLineWorkerClient")
      .doc(
          "The client of a measurement host's direct-line server: one base URL, one reusable "
          "HTTP session.")
      .attr("_CONN_ERROR_LOG_INTERVAL", py::float_(60.0))
      .attr("_TRANSIENT_HTTP_ERRORS", transient)
      .def("__init__", &init, py::arg("direct_server") = kDefaultServer)
      .def("_get_session", &get_session, "The session, made first when there is none.")
      .def("_recreate_session", &recreate_session,
           "Closes the session (ignoring a failure of the close) and makes a new one.")
      .def("_get_with_transient_retry", &get_with_transient_retry,
           "A GET of `url`, made once more on a new session after a transient failure; the "
           "response whatever its status.",
           py::arg("url"), py::kw_only(), py::arg("params") = py::none(), py::arg("timeout") = 5.0)
      .def("close", &close, "Closes and drops the session; the next request makes a new one.")
      .def("upload_exp", &upload_exp,
           "Queues an experiment on the server; the answer holds its \"direct_exp_id\".",
           py::arg("exp_obj"), py::arg("group_name"), py::arg("space_name"),
           py::arg("exp_id") = py::none())
      .def("get_next_exp", &get_next_exp,
           "The next queued experiment (or None) and the ids terminated since the last poll.",
           py::arg("group_name"))
      .def("terminate_direct_exp", &terminate_direct_exp,
           "Cancels a direct experiment: True when the server cancelled it, False when it does "
           "not know the id.",
           py::arg("direct_exp_id"), py::arg("group_name"))
      .def("upload_result", &client_upload_result,
           "Stores the status, message and (Base64 of the pickled) result of a direct "
           "experiment on the server.",
           py::arg("direct_exp_id"), py::arg("result") = py::none(), py::arg("status") = "RUNNING",
           py::arg("message") = "", py::kw_only(), py::arg("group_name"))
      .def("get_result", &client_get_result,
           "Polls the result of a direct experiment until it is final (or, not waiting, the "
           "first one); None when the time limit passes first.",
           py::arg("direct_exp_id"), py::arg("waiting_for_finished") = true,
           py::arg("timeout") = 300, py::kw_only(), py::arg("group_name"))
      .finish();
}

}  // namespace solvarin::direct_fleet
