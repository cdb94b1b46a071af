// The request layer: every call of the service API goes through here.
//
// The connection mode is asked on every call. In local mode the call is answered in-process
// by the local router, imported at the moment of the call; with a server it is an HTTP POST
// through the process's one shared session. Replies are handed back exactly as received:
// callers read "status", "data" and "msg" themselves.
//
// The session adds the user's credential only to requests for the configured server's
// origin and never over a header the caller set, so fetches of other hosts (storage links,
// a cloud market with its own token) do not carry it. Neither the credential nor a body
// ever appears in an error text.
#include <solvarin/support.hpp>

#include "service_call.hpp"

#include <optional>
#include <string>

namespace py = pybind11;
namespace support = solvarin::support;
using solvarin::com::raise_value;
using namespace pybind11::literals;

namespace {

constexpr const char *kModule = "solvarin_client.com.request";
constexpr const char *kRouterModule = "solvarin_client.com.local.local_router";
constexpr const char *kMarks = "_BIN_API_MARKS";
constexpr const char *kSession = "_HTTP_SESSION";
constexpr const char *kCredentialHeader = "Authorization";

// Bounded waits: (connect, read) in seconds. Raw-bytes transfers may be large, so the read
// time-out is generous, but nothing waits forever on a silent server.
py::tuple json_timeout() {
  return py::make_tuple(10, 120);
}
py::tuple transfer_timeout() {
  return py::make_tuple(10, 300);
}

// The modules every request reads at its call, as sys.modules holds them (SysModule: the
// module kept while it stays there, so a rebinding of any of their names takes effect at
// the next call).
py::object self_module() {
  static auto *entry = new support::SysModule(kModule);
  return entry->module();
}

py::object local_setting(py::handle name) {
  static auto *entry = new support::SysModule("solvarin_client.utils.local");
  return entry->attr(name)();
}

bool local_mode() {
  using namespace support::literals;
  static auto *entry = new support::SysModule("solvarin_client.com.connection_mode");
  py::object mode = entry->attr("get_connection_type"_n)();
  return py::isinstance<py::str>(mode) && mode.cast<std::string>() == "local";
}

py::object local_dispatch(py::handle path, py::handle body) {
  return support::module_attr(kRouterModule, "local_dispatch")(path, body);
}

// ---- the shared session and its credential -------------------------------------------

// (scheme, host, port) of a URL, or None when it has none usable.
py::object origin_of(py::handle url) {
  try {
    py::object parts = support::module_attr("urllib.parse", "urlsplit")(url);
    py::object scheme = parts.attr("scheme").attr("lower")();
    py::object host = parts.attr("hostname");
    if (host.is_none() || py::len(scheme) == 0) return py::none();
    py::object port = parts.attr("port");
    if (port.is_none()) {
      const std::string s = scheme.cast<std::string>();
      port = py::int_(s == "https" ? 443 : s == "http" ? 80 : 0);
    }
    return py::make_tuple(scheme, host, port);
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception)) throw;  // a malformed port, for one
    return py::none();
  }
}

// The session's auth hook: runs on every prepared request of the session.
py::object add_credential(py::object prepared) {
  py::object headers = prepared.attr("headers");
  if (headers.attr("__contains__")(kCredentialHeader).cast<bool>()) return prepared;
  using namespace support::literals;
  py::object server = local_setting("get_server_addr"_n);
  if (server.is_none() || !py::isinstance<py::str>(server) || py::len(server) == 0) {
    return prepared;
  }
  // With no token saved there is nothing to add, whatever the request's origin: the token
  // is read first, so that such a request skips parsing both addresses. A read that fails
  // is left to the point where the origins matched, as a failure there only counts.
  std::optional<py::object> token;
  try {
    token = local_setting("get_user_temp_token"_n);
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception)) throw;
  }
  if (token && (token->is_none() || (PyUnicode_Check(token->ptr()) &&
                                     PyUnicode_GET_LENGTH(token->ptr()) == 0))) {
    return prepared;
  }
  py::object server_origin = origin_of(server);
  if (server_origin.is_none() || !server_origin.equal(origin_of(prepared.attr("url")))) {
    return prepared;
  }
  if (!token) token = local_setting("get_user_temp_token"_n);
  if (token->is_none() || py::len(*token) == 0) return prepared;
  headers[kCredentialHeader] = py::str("Bearer ") + py::str(*token);
  return prepared;
}

py::object get_http_session() {
  py::object m = self_module();
  py::object session = support::getattr_or(m, kSession, py::none());
  if (!session.is_none()) return session;
  py::object fresh = support::module_attr("requests", "Session")();
  fresh.attr("auth") = support::make_function({"_add_credential", "_add_credential", kModule},
                                              &add_credential, py::arg("prepared"));
  // Another thread may have made one meanwhile: keep the first, so there is only one.
  session = support::getattr_or(m, kSession, py::none());
  if (!session.is_none()) return session;
  m.attr(kSession) = fresh;
  return fresh;
}

py::str service_url(py::handle path) {
  using namespace support::literals;
  py::object addr = local_setting("get_server_addr"_n);
  if (addr.is_none() || py::len(addr) == 0) {
    support::raise(PyExc_RuntimeError, "No server address is configured");
  }
  return py::str(py::str(addr).attr("rstrip")("/")) + py::str(path);
}

py::object session_post(py::handle path, py::tuple timeout, py::kwargs extra) {
  using namespace support::literals;
  py::object session = support::module_get(self_module(), "get_http_session"_n)();
  extra["timeout"] = timeout;
  return session.attr("post")(service_url(path), **extra);
}

[[noreturn]] void raise_unreadable(py::handle path, py::handle response) {
  support::raise(PyExc_RuntimeError,
                 py::str("Request {} failed: HTTP {}, the reply is not a JSON object")
                     .format(path, response.attr("status_code")));
}

// The JSON value of the reply's body; a body that is not JSON is a failure.
py::object parsed_reply(py::handle path, py::handle response) {
  try {
    return support::module_attr("json", "loads")(response.attr("content"));
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_ValueError)) throw;
    raise_unreadable(path, response);
  }
}

// The reply's JSON object whatever the HTTP status; anything else is a failure.
py::object json_object_reply(py::handle path, py::handle response) {
  py::object reply = parsed_reply(path, response);
  if (!py::isinstance<py::dict>(reply)) raise_unreadable(path, response);
  return reply;
}

void check_raw_route(py::handle response) {
  const int status = response.attr("status_code").cast<int>();
  if (status == 404 || status == 405) {
    support::raise(self_module().attr("BinApiUnsupported"),
                   py::str("The service has no raw-bytes route (HTTP {})").format(status));
  }
}

// Form fields as the service reads them: text, truth values as "true"/"false", None left out.
py::dict form_as_text(py::handle form) {
  py::dict out;
  for (auto item : py::reinterpret_borrow<py::dict>(form)) {
    py::handle value = item.second;
    if (value.is_none()) continue;
    if (PyBool_Check(value.ptr())) {
      out[item.first] = value.ptr() == Py_True ? "true" : "false";
    } else {
      out[item.first] = py::str(value);
    }
  }
  return out;
}

// ---- the public calls ----------------------------------------------------------------

py::object request(py::object path, py::object body) {
  if (local_mode()) return local_dispatch(path, body);
  py::kwargs extra;
  if (!body.is_none()) extra["json"] = body;
  py::object response = session_post(path, json_timeout(), extra);
  return json_object_reply(path, response);
}

py::object request_multipart(py::object path, py::object form, py::object file_bytes,
                             py::object filename) {
  if (!py::isinstance<py::dict>(form)) {
    support::raise(PyExc_TypeError, "form must be a dict");
  }
  if (local_mode()) {
    py::dict merged;
    for (auto item : py::reinterpret_borrow<py::dict>(form)) merged[item.first] = item.second;
    merged["_file_bytes"] = file_bytes;
    return local_dispatch(path, merged);
  }
  py::kwargs extra;
  extra["data"] = form_as_text(form);
  py::dict files;
  files["file"] = py::make_tuple(filename, file_bytes);
  extra["files"] = files;
  py::object response = session_post(path, transfer_timeout(), extra);
  check_raw_route(response);
  return json_object_reply(path, response);
}

// A refusal raises the service's "msg" as given, None included; only a reply that is no
// envelope at all has no message of its own.
[[noreturn]] void raise_envelope(py::handle path, py::handle reply) {
  if (!py::isinstance<py::dict>(reply)) {
    support::raise(PyExc_RuntimeError, py::str("Download {} failed").format(path));
  }
  raise_value(PyExc_RuntimeError, py::reinterpret_borrow<py::dict>(reply).attr("get")("msg"));
}

bool is_json_reply(py::handle response) {
  py::object type = response.attr("headers").attr("get")("Content-Type", "");
  return py::str(type).attr("lower")().attr("startswith")("application/json").cast<bool>();
}

py::object request_binary_download(py::object path, py::object body) {
  if (local_mode()) {
    py::object reply = local_dispatch(path, body);
    if (py::isinstance<py::dict>(reply)) {
      py::dict envelope = py::reinterpret_borrow<py::dict>(reply);
      py::object status = envelope.attr("get")("status");
      if (py::isinstance<py::str>(status) && status.cast<std::string>() == "ok") {
        return envelope["data"]["data_bytes"];
      }
    }
    raise_envelope(path, reply);
  }
  py::kwargs extra;
  if (!body.is_none()) extra["json"] = body;
  py::object response = session_post(path, transfer_timeout(), extra);
  check_raw_route(response);
  if (is_json_reply(response)) raise_envelope(path, parsed_reply(path, response));
  const int status = response.attr("status_code").cast<int>();
  if (status < 200 || status >= 300) {
    support::raise(PyExc_RuntimeError, py::str("Download {} failed: HTTP {}").format(path, status));
  }
  return response.attr("content");
}

// ---- raw-bytes marks: per domain, on until marked unsupported ------------------------

py::dict marks() {
  py::object m = self_module();
  py::object current = support::getattr_or(m, kMarks, py::none());
  if (!py::isinstance<py::dict>(current)) {
    current = py::dict();
    m.attr(kMarks) = current;
  }
  return py::reinterpret_borrow<py::dict>(current);
}

bool bin_api_enabled(py::object domain) {
  return py::bool_(marks().attr("get")(domain, true)).cast<bool>();
}

// A domain once found unsupported stays off: a late "supported" from a call that was already
// under way does not turn it back on.
void mark_bin_api_supported(py::object domain) {
  py::dict current = marks();
  if (!current.contains(domain)) current[domain] = true;
}
void mark_bin_api_unsupported(py::object domain) {
  marks()[domain] = false;
}

}  // namespace

SOLVARIN_MODULE(request, m) {
  py::module_::import("solvarin_client.com.connection_mode");
  py::module_::import("solvarin_client.utils.local");
  m.attr(kMarks) = py::dict();
  m.attr(kSession) = py::none();
  m.attr("BinApiUnsupported") = support::new_exception_type(
      "solvarin_client.com.request.BinApiUnsupported", PyExc_Exception,
      "The service has no raw-bytes route for this call (HTTP 404 or 405).");
  support::def(m, "get_http_session", &get_http_session,
               "The process's shared HTTP session (requests.Session).");
  support::def(m, "request", &request,
               "Calls the service API `path` with the JSON `body` (or none) and returns the "
               "reply dictionary as received.",
               py::arg("path"), py::arg("body") = py::none());
  support::def(m, "request_multipart", &request_multipart,
               "Sends `form` and one file part (`file_bytes`, named `filename`) to a raw-bytes "
               "path; returns the reply dictionary. Raises BinApiUnsupported when the service "
               "lacks the path.",
               py::arg("path"), py::arg("form"), py::arg("file_bytes"),
               py::arg("filename") = "file");
  support::def(m, "request_binary_download", &request_binary_download,
               "Downloads the bytes that raw-bytes path `path` answers for `body`. Raises "
               "RuntimeError with the service's message on a refusal, BinApiUnsupported when "
               "the service lacks the path.",
               py::arg("path"), py::arg("body") = py::none());
  support::def(m, "bin_api_enabled", &bin_api_enabled,
               "Whether to try the raw-bytes route of `domain` first.", py::arg("domain"));
  support::def(m, "mark_bin_api_supported", &mark_bin_api_supported,
               "Notes that the raw-bytes route of `domain` answered.", py::arg("domain"));
  support::def(m, "mark_bin_api_unsupported", &mark_bin_api_unsupported,
               "Turns the raw-bytes route of `domain` off for the rest of the process.",
               py::arg("domain"));
}
