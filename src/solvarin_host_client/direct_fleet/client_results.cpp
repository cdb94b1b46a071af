// The result requests of DirectLineWorkerClient: the worker's upload of a status and result,
// and the submitter's poll for a result. Results cross the line as Base64 of a pickle and
// are read back by the plain-data reader only.
#include "direct_fleet.hpp"

#include "../plain_pickle.hpp"

#include <optional>

namespace solvarin::direct_fleet {

namespace plain_pickle = solvarin::host::plain_pickle;

using namespace pybind11::literals;

namespace {

// The Base64 text of the pickled result map, through the module's `pickle`.
py::object encode_result(py::handle result) {
  // A pickle is bytes, which a JSON body cannot carry, hence the Base64 text.
  return support::base64_text(mod("pickle").attr("dumps")(result));
}

// The number of failed polls in a row at which `client_get_result` gives up: four failures are
// each followed by another try, the fifth raises.
constexpr int kMaxConsecutiveErrors = 5;
// Stands in as the detail when a 500 answer has an empty body or is a JSON object without
// "detail".
constexpr const char *kInternalError = "服务器内部错误";

// The detail of a 500 answer: its JSON "detail", else the start of its body.
py::object internal_error_detail(py::handle response) {
  try {
    py::object parsed = response.attr("json")();
    // An object without "detail" gives the fixed text, not its body. Other JSON values, such as a
    // list, fall through to the start of the body, as does text that is not JSON.
    if (PyDict_Check(parsed.ptr())) return parsed.attr("get")("detail", kInternalError);
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_ValueError)) throw;
  }
  py::object text = response.attr("text");
  return support::truth(text) ? py::object(head(text, 500)) : py::object(py::str(kInternalError));
}

}  // namespace

// Returns True or raises. Arguments are checked and the result is encoded before a session is
// requested, so bad input never reaches the server.
py::object client_upload_result(py::object self, py::object direct_exp_id, py::object result,
                                py::object status, py::object message, py::object group_name) {
  py::object id = as_int(direct_exp_id, "direct_exp_id");
  require_dict_or_none(result, "result");
  require_str(status, "status");
  require_str(message, "message");
  require_str(group_name, "group_name");
  py::list allowed;
  // The accepted words are read from the module's constants of these names, and the error message
  // lists the same values that the check uses.
  for (const char *name : {"RUNNING", "COMPLETE", "CANCELED", "ERROR"}) allowed.append(mod(name));
  if (!support::contains(allowed, status)) {
    py::str text = concat("Invalid status value: ", status, ", must be one of ",
                          py::str(", ").attr("join")(allowed));
    client_error_line(text);
    support::raise(PyExc_ValueError, text);
  }
  py::str url = concat(self.attr("base_url"), "/upload_result");
  py::object encoded = py::none();
  // None is sent as a JSON null and means a status without a result. An empty dict is still a
  // result and is pickled like any other.
  if (!result.is_none()) {
    try {
      encoded = encode_result(result);
    } catch (py::error_already_set &caught) {
      if (!support::matches(caught, PyExc_Exception)) throw;
      py::str text =
          concat("Failed to serialize result data (direct_exp_id=", id, "): ", error_text(caught));
      client_error_line(text);
      raise_error("DirectLineClientError", text, {url}, &caught);
    }
  }
  py::dict body;
  body["group_name"] = group_name;
  body["direct_exp_id"] = id;
  body["result"] = encoded;
  body["status"] = status;
  body["message"] = message;
  py::object session = self.attr("_get_session")();
  py::object first_failure;
  // Shared by the two places that report a failed post, so both name the id, status and URL alike.
  // It captures by reference and is used only within this call.
  auto failed = [&](const py::error_already_set &caught) -> py::str {
    return concat("Failed to upload result (direct_exp_id=", id, ", status=", status,
                  ", URL: ", url, "): ", error_text(caught));
  };
  try {
    py::object response;
    try {
      response = session.attr("post")(url, "json"_a = body, "timeout"_a = 30);
    } catch (py::error_already_set &caught) {
      // A read time-out is repeated here too, unlike in `upload_exp`: the body names the
      // experiment by its id, and posting it does not queue a new one.
      if (is_connection_or_timeout(caught)) {
        first_failure = support::exception_value(caught);
        log("[DirectLineWorkerClient] Network error, recreating session: ", error_text(caught));
        self.attr("_recreate_session")();
        session = self.attr("_get_session")();
        // If this second post fails, the exception leaves the handler for the outer one, which
        // adds `first_failure` to the message.
        response = session.attr("post")(url, "json"_a = body, "timeout"_a = 30);
      } else if (is_request_error(caught)) {
        py::str text = failed(caught);
        client_error_line(text);
        raise_error("DirectLineNetworkError", text, {url}, &caught);
      } else {
        throw;
      }
    }
    response.attr("raise_for_status")();
    py::str uploaded =
        concat("[DirectLineWorkerClient] Uploaded result: direct_exp_id=", id, ", status=", status);
    py::object code = response.attr("status_code");
    // The body is parsed only to see whether it is JSON; its content is not used. A plain 200
    // counts as stored even without JSON, while another success status, such as 201 with an empty
    // body, raises DirectLineServerError.
    try {
      response.attr("json")();
    } catch (py::error_already_set &caught) {
      if (!support::matches(caught, PyExc_ValueError)) throw;
      if (code.equal(py::int_(200))) {
        support::print(concat(uploaded, " (non-JSON response)"));
        return py::bool_(true);
      }
      py::str text = concat("Server response is not valid JSON (direct_exp_id=", id, ", URL: ", url,
                            ", Status: ", code, ")");
      client_error_line(text);
      raise_error("DirectLineServerError", text, {url, code, head(response.attr("text"), 500)});
    }
    support::print(uploaded);
    return py::bool_(true);
  } catch (py::error_already_set &caught) {
    // Errors that the steps above have already logged and raised pass unchanged, as do exceptions
    // outside Exception, such as KeyboardInterrupt.
    if (support::matches(caught, mod("DirectLineNetworkError")) ||
        support::matches(caught, mod("DirectLineServerError")) ||
        !support::matches(caught, PyExc_Exception)) {
      throw;
    }
    if (is_request_error(caught)) {
      py::str text = failed(caught);
      if (first_failure) text = concat(text, " (first attempt: ", first_failure, ")");
      client_error_line(text);
      raise_error("DirectLineNetworkError", text, {url}, &caught);
    }
    py::str text = concat("Unknown error uploading result (direct_exp_id=", id, ", URL: ", url,
                          "): ", error_text(caught));
    raise_unknown(text, url, caught);
  }
}

// Returns a Result, or None when the time limit passes. With `waiting_for_finished` false, only
// the demand for a final result is dropped: the poll still repeats until there is a first result.
py::object client_get_result(py::object self, py::object direct_exp_id,
                             py::object waiting_for_finished, py::object timeout,
                             py::object group_name) {
  py::object id = as_int(direct_exp_id, "direct_exp_id");
  const bool waiting = support::truth(waiting_for_finished);
  py::object limit = as_int(timeout, "timeout");
  require_str(group_name, "group_name");
  const double limit_seconds = limit.cast<double>();

  // Held across turns so that the polls can share a connection. It has to be replaced whenever
  // `_recreate_session` has run.
  py::object session = self.attr("_get_session")();
  const double start_time = now();
  double last_update_time = now();
  py::object last_update_step = py::int_(0);
  int consecutive_errors = 0;
  py::str url = concat(self.attr("base_url"), "/get_result");
  py::dict params;
  params["direct_exp_id"] = id;
  params["group_name"] = group_name;

  for (;;) {
    // Each `continue` below leads back to this test, so it bounds all the waiting states. With a
    // limit of 300, a turn at exactly 300 s still polls and one at 300.1 s returns None. A request
    // already under way is not cut short by the limit.
    const double elapsed = now() - start_time;
    if (elapsed > limit_seconds) {
      client_error_line(concat("Get result timeout (direct_exp_id=", id, ", timeout=", limit,
                               "s, elapsed=", py::str("{:.1f}").format(elapsed), "s)"));
      return py::none();
    }
    try {
      py::object response;
      try {
        response = session.attr("get")(url, "params"_a = params, "timeout"_a = 10);
      } catch (py::error_already_set &caught) {
        // Both kinds count towards the same limit of consecutive errors. Only a network failure
        // replaces the session, as other request errors do not point to a broken connection.
        // Anything else goes to the outer handler.
        const bool network = is_connection_or_timeout(caught);
        if (!network && !is_request_error(caught)) throw;
        ++consecutive_errors;
        if (consecutive_errors >= kMaxConsecutiveErrors) {
          py::str text =
              concat(py::int_(kMaxConsecutiveErrors),
                     network ? " consecutive network errors, stopping retry (direct_exp_id="
                             : " consecutive request errors (direct_exp_id=",
                     id, "): ", error_text(caught));
          client_error_line(text);
          raise_error("DirectLineNetworkError", text, {url}, &caught);
        }
        if (network) {
          support::print(
              concat("[DirectLineWorkerClient] Network error, recreating session "
                     "(direct_exp_id=",
                     id, ", consecutive_errors=", py::int_(consecutive_errors),
                     "): ", error_text(caught)));
          self.attr("_recreate_session")();
          session = self.attr("_get_session")();
        } else if (now() - start_time > limit_seconds) {
          client_error_line(
              concat("Get result timeout (direct_exp_id=", id, ", timeout=", limit, "s)"));
          return py::none();
        }
        pause(0.5);
        continue;
      }
      // Any answer, whatever its status, ends a run of failures. Four failures, one answer and
      // four more failures therefore do not stop the poll.
      consecutive_errors = 0;
      py::object status = response.attr("status_code");
      if (status.equal(py::int_(404))) {
        py::str text = concat("Experiment not found: direct_exp_id=", id);
        client_error_line(text);
        raise_error("DirectLineServerError", text, {url, status});
      }
      // Taken out before raise_for_status so that the server's own detail reaches the caller.
      if (status.equal(py::int_(500))) {
        py::object detail = internal_error_detail(response);
        py::str text = concat("Server internal error (direct_exp_id=", id, "): ", detail);
        client_error_line(text);
        raise_error("DirectLineServerError", text, {url, status, py::str(detail)});
      }
      // Other error statuses, such as 503, raise HTTPError here. This lies outside the inner try,
      // so it is not counted or retried but ends the poll through the outer handler.
      response.attr("raise_for_status")();
      // Nothing stored for the experiment yet (the server's 204 until the first upload).
      if (status.equal(py::int_(204))) {
        // This must come before the JSON is read, because a 204 has no body to parse.
        pause(0.1);
        continue;
      }
      py::object data = json_about(response, id, url);
      py::object word = data.attr("get")("status");
      if (word.equal(py::str("SERVICE_PENDING"))) {
        pause(0.1);
        continue;
      }
      // Tested before the payload, since a failed experiment may have no result and would
      // otherwise be polled until the time limit. The RuntimeError passes the outer handler
      // unchanged.
      if (word.equal(py::str("ERROR"))) {
        py::str text = concat("Experiment execution error (direct_exp_id=", id,
                              "): ", data.attr("get")("message", "Unknown error"));
        client_error_line(text);
        support::raise(PyExc_RuntimeError, text);
      }
      py::object payload = data.attr("get")("result");
      // A status can be uploaded without a result, for example at the start of a run, so a null
      // here means to ask again.
      if (payload.is_none()) {
        pause(0.1);
        continue;
      }
      py::object value;
      // Declared outside the try because the same reading is needed again for `then` below. The
      // optional delays its construction into the try, so a payload refused at that point is
      // reported like one that fails in `load`.
      std::optional<plain_pickle::Reading> reading;
      try {
        reading.emplace(payload);
        value = reading->load();
      } catch (py::error_already_set &caught) {
        if (!support::matches(caught, PyExc_Exception)) throw;
        py::str text = concat("Failed to deserialize result data (direct_exp_id=", id,
                              "): ", error_text(caught));
        client_error_line(text);
        raise_error("DirectLineClientError", text, {url}, &caught);
      }
      // A payload that reads back as None is treated like a missing one.
      if (value.is_none()) {
        pause(0.1);
        continue;
      }
      py::object res_obj;
      try {
        // Within the payload's budget: the result expands what the payload shares (a row
        // that a column names many times becomes as many rows), measured first.
        py::object deserialize = mod("Result").attr("deserialize");
        res_obj = reading->then(value, [&] { return deserialize(value); });
      } catch (py::error_already_set &caught) {
        if (!support::matches(caught, PyExc_Exception)) throw;
        py::str text = concat("Failed to deserialize Result object (direct_exp_id=", id,
                              "): ", error_text(caught));
        client_error_line(text);
        raise_error("DirectLineClientError", text, {url}, &caught);
      }
      // A result that is not final is an intermediate state. It is returned at once to a caller
      // that is not waiting; otherwise the loop goes on towards a later one.
      py::object final_flag = res_obj.attr("final");
      if (support::truth(final_flag) || !waiting) {
        support::print(concat("[DirectLineWorkerClient] Got result: direct_exp_id=", id,
                              ", final=", final_flag));
        return res_obj;
      }
      const double current_time = now();
      py::object step = res_obj.attr("item_id_end");
      if (current_time - last_update_time > limit_seconds &&
          support::compare(step, last_update_step, Py_EQ)) {
        support::print(
            concat("[DirectLineWorkerClient] No progress, returning current result: "
                   "direct_exp_id=",
                   id, ", step=", step));
        return res_obj;
      }
      last_update_step = step;
      last_update_time = current_time;
      pause(0.1);
    } catch (py::error_already_set &caught) {
      // RuntimeError is let through for the experiment's own failure raised above, so callers can
      // tell it from a failure of the request. The remaining exceptions are reported with the id
      // and URL.
      if (in_family(caught) || support::matches(caught, PyExc_RuntimeError) ||
          !support::matches(caught, PyExc_Exception)) {
        throw;
      }
      py::str text = concat("Unknown error getting result (direct_exp_id=", id, ", URL: ", url,
                            "): ", error_text(caught));
      raise_unknown(text, url, caught);
    }
  }
}

}  // namespace solvarin::direct_fleet
