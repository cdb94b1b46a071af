// The current user's account calls of the service API.
#include <solvarin/support.hpp>

#include <string>

namespace py = pybind11;
namespace support = solvarin::support;

namespace {

// Raises `exc_type(value)` whatever `value` is: passing a ready instance keeps None or a
// tuple from being taken as the argument list.
[[noreturn]] void raise_value(py::handle exc_type, py::handle value) {
  support::raise(exc_type, py::reinterpret_borrow<py::object>(exc_type)(value));
}

constexpr const char *kModule = "solvarin_client.com.user";

// One call of the request layer (looked up on this module, so a rebinding takes effect);
// the reply's "data" when "status" is exactly "ok", else RuntimeError with its "msg".
py::object call(const char *path, py::object body = py::object()) {
  py::object request = support::module_attr(kModule, "request");
  py::object reply = body ? request(path, body) : request(path);
  py::object status = reply["status"];
  if (py::isinstance<py::str>(status) && status.cast<std::string>() == "ok") return reply["data"];
  raise_value(PyExc_RuntimeError, reply["msg"]);
}

py::object get_user_info() {
  return call("/user/get_user_info");
}

py::object get_user_id() {
  return call("/user/get_user_id");
}

py::object add_user(py::object user_name, py::object token, py::object auth_code) {
  py::dict fields;
  fields["user_name"] = user_name;
  fields["token"] = token;
  fields["auth_code"] = auth_code;
  py::dict body;
  body["user_data"] = fields;
  return call("/user/add_user", body);
}

}  // namespace

SOLVARIN_MODULE(user, m) {
  m.attr("request") = support::module_attr("solvarin_client.com.request", "request");
  support::def(m, "get_user_info", &get_user_info, "The current user's record.");
  support::def(m, "get_user_id", &get_user_id, "The current user's id.");
  support::def(m, "add_user", &add_user,
               "Creates the account `user_name` with `token` and `auth_code`; returns the "
               "service's data.",
               py::arg("user_name"), py::arg("token"), py::arg("auth_code"));
}
