// The error family of the direct-line client: a base type carrying the failed request's URL,
// HTTP status and response text beside the message, and three subtypes that sort failures
// by where they arose. The text form is composed from the current fields at every call.
#include "direct_fleet.hpp"

namespace solvarin::direct_fleet {

using namespace pybind11::literals;

namespace {

void error_init(py::object self, py::object message, py::object url, py::object status_code,
                py::object response_text) {
  require_str(message, "message");
  require_str_or_none(url, "url");
  if (!status_code.is_none()) status_code = as_int(status_code, "status_code");
  require_str_or_none(response_text, "response_text");
  self.attr("message") = message;
  self.attr("url") = url;
  self.attr("status_code") = status_code;
  self.attr("response_text") = response_text;
  py::reinterpret_borrow<py::object>(PyExc_Exception).attr("__init__")(self, message);
}

// The message, then " (URL: u)", " (Status: n)" and " (Response: first 200)" for the
// fields that are present, not empty and not zero.
py::str error_str(py::object self) {
  py::list parts;
  parts.append(py::str(self.attr("message")));
  py::object url = self.attr("url");
  if (!url.is_none() && support::truth(url)) parts.append(concat(" (URL: ", url, ")"));
  py::object status = self.attr("status_code");
  if (!status.is_none() && support::truth(status)) parts.append(concat(" (Status: ", status, ")"));
  py::object text = self.attr("response_text");
  if (!text.is_none() && support::truth(text)) {
    parts.append(concat(" (Response: ", head(text, 200), ")"));
  }
  return py::str("").attr("join")(parts);
}

}  // namespace

py::object make_error(const char *kind, py::handle message, const ErrorFields &fields) {
  return mod(kind)(message, "url"_a = fields.url, "status_code"_a = fields.status_code,
                   "response_text"_a = fields.response_text);
}

void raise_error(const char *kind, py::handle message, const ErrorFields &fields,
                 const py::error_already_set *cause) {
  // The family's classes are read from the module at call time: a name rebound to something
  // that makes no exception is a TypeError here, as `raise` gives it.
  py::object error = make_error(kind, message, fields);
  support::require_exception(error);
  if (!cause) support::raise(py::handle(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr()))), error);
  py::object value = support::exception_value(*cause);
  support::set_exception_context(error, value);
  support::set_exception_cause(error, value);
  support::reraise(error);
}

bool in_family(const py::error_already_set &caught) {
  return support::matches(caught, mod("DirectLineClientError"));
}

void log(const char *prefix, py::handle text) {
  support::print(concat(prefix, text));
}

void print_trace(const py::error_already_set &caught) {
  support::HandlingScope scope(caught);
  support::print_exc(mod("traceback"));
}

void raise_unknown(py::handle message, py::handle url, const py::error_already_set &caught) {
  client_error_line(message);
  print_trace(caught);
  raise_error("DirectLineClientError", message, {py::reinterpret_borrow<py::object>(url)}, &caught);
}

py::object json_about(py::handle response, py::handle id, py::handle url) {
  try {
    return response.attr("json")();
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_ValueError)) throw;
    py::object status = response.attr("status_code");
    py::str message = concat("Server response is not valid JSON (direct_exp_id=", id,
                             ", URL: ", url, ", Status: ", status, "): ", error_text(caught));
    client_error_line(message);
    raise_error("DirectLineServerError", message,
                {py::reinterpret_borrow<py::object>(url), status, head(response.attr("text"), 500)},
                &caught);
  }
}

void bind_errors(py::module_ &m) {
  py::object base =
      support::ClassBuilder(m, "DirectLineClientError",
                            py::make_tuple(py::reinterpret_borrow<py::object>(PyExc_Exception)))
          .doc("DirectLine 客户端基础异常")
          .def("__init__", &error_init, py::arg("message"), py::arg("url") = py::none(),
               py::arg("status_code") = py::none(), py::arg("response_text") = py::none())
          .def("__str__", &error_str)
          .finish();
  struct Subtype {
    const char *name;
    const char *doc;
  };
  for (const Subtype &sub : {Subtype{"DirectLineServerError", "DirectLine 服务器端错误"},
                             Subtype{"DirectLineNetworkError", "DirectLine 网络连接错误"},
                             Subtype{"DirectLineValidationError", "DirectLine 数据验证错误"}}) {
    support::ClassBuilder(m, sub.name, py::make_tuple(base)).doc(sub.doc).finish();
  }
}

}  // namespace solvarin::direct_fleet
