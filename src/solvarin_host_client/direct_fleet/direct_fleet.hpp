// The direct-line client and the direct fleet: what the parts of the module share.
//
// Every collaborator (requests, time, json, the service functions, Result, ...) is a name of
// the module, read at each call, so that a caller rebinding it takes effect at the next
// call. Members reach each other, the client and the inherited fleet operations through the
// instance.
#pragma once

#include <solvarin/support.hpp>

#include <string>

namespace solvarin::direct_fleet {

namespace py = pybind11;
namespace support = solvarin::support;

inline constexpr const char *kModule = "solvarin_host_client.direct_fleet";
inline constexpr const char *kDefaultServer = "http://127.0.0.1:6887";

// A name of this module, as its functions resolve it, at the call.
inline py::object mod(const char *name) {
  return support::module_attr(kModule, name);
}

// An error class of the module's `requests` (its top level or `requests.exceptions`).
inline py::object requests_error(const char *name) {
  py::object requests = mod("requests");
  if (support::has_attr(requests, name)) return requests.attr(name);
  return requests.attr("exceptions").attr(name);
}

inline double now() {
  return mod("time").attr("time")().cast<double>();
}
inline void pause(double seconds) {
  mod("time").attr("sleep")(seconds);
}

using support::concat;

inline py::str error_text(const py::error_already_set &caught) {
  return py::str(support::exception_value(caught));
}

// The first `n` characters of a text, as text[:n].
inline py::str head(py::handle text, Py_ssize_t n) {
  return text[py::slice(0, n, 1)];
}

// Argument rules: an integer is any real number through int(), text and maps exactly
// their type, None only where allowed.
inline py::object as_int(py::handle value, const char *name) {
  return support::real_as_int(value, name);
}
inline py::object as_int_or_none(py::handle value, const char *name) {
  return support::real_as_int_or_none(value, name);
}
inline void require_str(py::handle value, const char *name) {
  support::require_exact(value, &PyUnicode_Type, name);
}
inline void require_str_or_none(py::handle value, const char *name) {
  support::require_exact_or_none(value, &PyUnicode_Type, name);
}
inline void require_dict_or_none(py::handle value, const char *name) {
  support::require_exact_or_none(value, &PyDict_Type, name);
}

// The error family. `kind` is one of the four class names; `cause` (optional) becomes the
// new error's __cause__ and __context__, as `raise ... from cause` sets them. Without a
// cause the error being handled, if any, becomes its __context__.
struct ErrorFields {
  py::object url = py::none();
  py::object status_code = py::none();
  py::object response_text = py::none();
};
py::object make_error(const char *kind, py::handle message, const ErrorFields &fields = {});
[[noreturn]] void raise_error(const char *kind, py::handle message, const ErrorFields &fields,
                              const py::error_already_set *cause = nullptr);
// Whether `caught` belongs to the family (DirectLineClientError and its subtypes).
bool in_family(const py::error_already_set &caught);

// `print(prefix + text)`.
void log(const char *prefix, py::handle text);
inline void client_error_line(py::handle message) {
  log("[DirectLineWorkerClient] ERROR: ", message);
}
inline void fleet_error_line(py::handle message) {
  log("[DirectFleet] ERROR: ", message);
}
// traceback.print_exc() of `caught`, as an `except` block would print it.
void print_trace(const py::error_already_set &caught);

// The request failures the client tells apart: a connection error or time-out, and any
// request error of the HTTP client.
inline bool is_connection_or_timeout(const py::error_already_set &caught) {
  return support::matches(caught, requests_error("ConnectionError")) ||
         support::matches(caught, requests_error("Timeout"));
}
inline bool is_request_error(const py::error_already_set &caught) {
  return support::matches(caught, requests_error("RequestException"));
}

// The last rule of a request's failure handling: the ERROR line with `message`, the trace of
// the failure, and the base error with the failure as its cause.
[[noreturn]] void raise_unknown(py::handle message, py::handle url,
                                const py::error_already_set &caught);

// The JSON body of an answer about experiment `id`; a body that is not JSON is the
// DirectLineServerError "Server response is not valid JSON (direct_exp_id=..., URL: ...,
// Status: ...): ..." with the status, the start of the body and the parse failure as cause.
py::object json_about(py::handle response, py::handle id, py::handle url);

// ---- the parts --------------------------------------------------------------------------
void bind_errors(py::module_ &m);
void bind_client(py::module_ &m);
void bind_fleet(py::module_ &m);

// DirectLineWorkerClient members (client.cpp, client_results.cpp).
py::object client_upload_result(py::object self, py::object direct_exp_id, py::object result,
                                py::object status, py::object message, py::object group_name);
py::object client_get_result(py::object self, py::object direct_exp_id,
                             py::object waiting_for_finished, py::object timeout,
                             py::object group_name);

// DirectFleet members of registration, push and fitting (registration.cpp).
py::object reg_exp_id(py::object self, py::object space_id, py::object exp_folder_path,
                      py::object exp_obj, py::object data_shape, py::object title, py::object desc,
                      py::object space_timestamp);
py::object push_result(py::object self, py::object exp_id, py::object direct_exp_id,
                       py::object res_obj);
py::object fit_png(py::object self, py::object exp_id, py::object device_group_name,
                   py::object create_time);
py::object fit_tbl(py::object self, py::object exp_id, py::object device_group_name,
                   py::object create_time, py::object data);
py::object submit_fit(py::object self, py::object space_id, py::object exp_id, py::object fit_png,
                      py::object fit_tbl, py::object space_parameters);

}  // namespace solvarin::direct_fleet
