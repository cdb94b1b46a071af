// The current user's account calls of the service API.
#include <solvarin/support.hpp>

#include "service_call.hpp"

namespace py = pybind11;
namespace support = solvarin::support;
namespace com = solvarin::com;

namespace {

// Must name this module itself: `request` is bound here by the module body and looked up again
// through this path.
constexpr const char *kModule = "solvarin_client.com.user";

// One call of the request layer, looked up on this module so that a rebinding takes effect.
py::object call(const char *path) {
  // These paths take no body, so `request` gets the path alone and the reply goes directly to
  // reply_data.
  return com::reply_data(support::module_attr(kModule, "request")(path));
}

// Sends no user id; the request consists of the path alone.
py::object get_user_info() {
  return call("/user/get_user_info");
}

py::object get_user_id() {
  return call("/user/get_user_id");
}

// Has fields to send, so it goes through service_call with the wrap key "user_data" and not
// through call().
py::object add_user(py::object user_name, py::object token, py::object auth_code) {
  return com::service_call(support::module_attr(kModule, "request"), "/user/add_user", "user_data",
                           {{"user_name", user_name}, {"token", token}, {"auth_code", auth_code}});
}

// The permission checks answer a truth value in "data".
py::object check_device_permission_by_name(py::object device_group_name, py::object permission) {
  // "data" is the wrap key of the request body here. It shares its name with the reply field that
  // holds the answer, but the two are separate.
  return com::service_call(support::module_attr(kModule, "request"),
                           "/user/check_device_permission", "data",
                           {{"device_group_name", device_group_name}, {"permission", permission}});
}

// Uses "data" as the wrap key like the device check above, with the space id as its single field.
py::object check_space_permission_by_id(py::object space_id) {
  return com::service_call(support::module_attr(kModule, "request"),
                           "/user/check_space_permission", "data", {{"space_id", space_id}});
}

}  // namespace

// `request` has to become an attribute of this module, since the functions look it up under
// kModule.
SOLVARIN_MODULE(user, m) {
  support::import_names(m, "solvarin_client.com.request", {"request"});
  support::def(m, "get_user_info", &get_user_info, "The current user's record.");
  support::def(m, "get_user_id", &get_user_id, "The current user's id.");
  support::def(m, "add_user", &add_user,
               "Creates the account `user_name` with `token` and `auth_code`; returns the "
               "service's data.",
               py::arg("user_name"), py::arg("token"), py::arg("auth_code"));
  // A `permission` of None is the default and is sent on as given.
  support::def(m, "check_device_permission_by_name", &check_device_permission_by_name,
               "Whether the current user holds `permission` (any, when None) on the device "
               "group.",
               py::arg("device_group_name"), py::arg("permission") = py::none());
  support::def(m, "check_space_permission_by_id", &check_space_permission_by_id,
               "Whether the current user may use the space.", py::arg("space_id"));
}
