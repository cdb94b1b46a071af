// Organization Client: the service's "/org/" API (organisations, members, roles and
// member permissions on device groups), plus one composite that creates an account and
// enrols it.
//
// Every wrapper sends one body under one wrap key, with every field in a fixed order, and
// returns the reply's "data" when "status" is exactly "ok"; otherwise the reply's "msg" is
// raised as it is. `request`, `add_user` and `add_org_user` are looked up on this module at
// each call, so a rebinding takes effect.
#include <solvarin/support.hpp>

#include "service_call.hpp"

#include <array>
#include <initializer_list>
#include <string>
#include <utility>

namespace py = pybind11;
namespace support = solvarin::support;
namespace com = solvarin::com;
using namespace pybind11::literals;

namespace {

constexpr const char *kModule = "solvarin_client.com.organization";

// ---- the common call -------------------------------------------------------------------

py::object self_attr(const char *name) {
  return support::module_attr(kModule, name);
}

py::object call(const char *path, const char *wrap_key, std::initializer_list<com::Field> fields) {
  return com::service_call(self_attr("request"), path, wrap_key, fields);
}

py::object listing(const char *path) {
  return com::reply_data(self_attr("request")(path));
}

// ---- wrappers ----------------------------------------------------------------------------

py::object create_organization(py::object name, py::object admin_ids, py::object user_ids) {
  return call("/org/create_organization", "create_org",
              {{"name", com::text(name, "name")},
               {"admin_ids", com::exact(admin_ids, &PyList_Type, "admin_ids")},
               {"user_ids", com::exact(user_ids, &PyList_Type, "user_ids")}});
}

py::object get_org_info(py::object org_id) {
  return call("/org/get_org_info", "org_data",
              {{"organization_id", support::real_as_int(org_id, "org_id")}});
}

py::object get_org_list() {
  return listing("/org/get_org_list");
}
py::object get_admin_org_list() {
  return listing("/org/get_admin_org_list");
}
py::object get_all_org_users() {
  return listing("/org/get_all_org_users");
}

py::object get_org_users(py::object organization_id) {
  return call("/org/get_org_users", "organization_data",
              {{"organization_id", support::real_as_int(organization_id, "organization_id")}});
}

py::object get_org_devices(py::object organization_id) {
  return call("/org/get_org_devices", "organization_data",
              {{"organization_id", support::real_as_int(organization_id, "organization_id")}});
}

py::object add_org_user(py::object organization_id, py::object user_name, py::object org_role) {
  py::object org = support::real_as_int(organization_id, "organization_id");
  py::object name = com::text(user_name, "user_name");
  py::object role = com::text(org_role, "org_role");
  return call("/org/add_org_user", "user_organization_data",
              {{"organization_id", org}, {"user_name", name}, {"org_role", role}});
}

py::object delete_org_user(py::object organization_id, py::object user_id) {
  py::object org = support::real_as_int(organization_id, "organization_id");
  py::object user = support::real_as_int(user_id, "user_id");
  return call("/org/delete_org_user", "user_organization_data",
              {{"organization_id", org}, {"user_id", user}});
}

py::object modify_org_user_role(py::object organization_id, py::object user_id,
                                py::object org_role) {
  py::object org = support::real_as_int(organization_id, "organization_id");
  py::object user = support::real_as_int(user_id, "user_id");
  py::object role = com::text(org_role, "org_role");
  return call("/org/modify_org_user_role", "user_organization_data",
              {{"organization_id", org}, {"user_id", user}, {"org_role", role}});
}

py::object modify_user_device_group_permission(py::object organization_id, py::object user_id,
                                               py::object device_group_id, py::object permission) {
  py::object org = support::real_as_int(organization_id, "organization_id");
  py::object user = support::real_as_int(user_id, "user_id");
  py::object group = support::real_as_int(device_group_id, "device_group_id");
  py::object perm = com::text(permission, "permission");
  // The service reads the group before the user, whatever the order of the parameters.
  return call("/org/modify_user_device_group_permission", "user_group_permission",
              {{"organization_id", org},
               {"device_group_id", group},
               {"user_id", user},
               {"permission", perm}});
}

py::object batch_modify_permission_by_user(py::object organization_id, py::object user_id,
                                           py::object permission) {
  py::object org = support::real_as_int(organization_id, "organization_id");
  py::object user = support::real_as_int(user_id, "user_id");
  py::object perm = com::text(permission, "permission");
  return call("/org/batch_modify_permission_by_user", "batch_modify_user_permission",
              {{"organization_id", org}, {"user_id", user}, {"permission", perm}});
}

py::object batch_modify_permission_by_device(py::object organization_id, py::object device_group_id,
                                             py::object permission) {
  py::object org = support::real_as_int(organization_id, "organization_id");
  py::object group = support::real_as_int(device_group_id, "device_group_id");
  py::object perm = com::text(permission, "permission");
  return call("/org/batch_modify_permission_by_device", "batch_modify_device_group_permission",
              {{"organization_id", org}, {"device_group_id", group}, {"permission", perm}});
}

py::object get_device_list_by_user(py::object organization_id, py::object user_id) {
  py::object org = support::real_as_int(organization_id, "organization_id");
  py::object user = support::real_as_int(user_id, "user_id");
  return call("/org/get_device_list_by_user", "data",
              {{"organization_id", org}, {"user_id", user}});
}

py::object get_user_list_by_device(py::object organization_id, py::object device_group_id) {
  py::object org = support::real_as_int(organization_id, "organization_id");
  py::object group = support::real_as_int(device_group_id, "device_group_id");
  return call("/org/get_user_list_by_device", "data",
              {{"organization_id", org}, {"device_group_id", group}});
}

py::object is_org_user(py::object organization_id, py::object org_role) {
  py::object org = support::real_as_int(organization_id, "organization_id");
  py::object role = com::text(org_role, "org_role");
  return call("/org/is_org_user", "user_org_data", {{"organization_id", org}, {"org_role", role}});
}

// ---- the composite ---------------------------------------------------------------------

// MD5 of the local time and 32 characters from the OS's secure source: unique per call and
// not guessable from the time alone.
py::str new_account_token() {
  py::object choice = support::module_attr("secrets", "choice");
  py::object alphabet = py::str(support::module_attr("string", "ascii_letters")) +
                        py::str(support::module_attr("string", "digits"));
  py::list code;
  for (int i = 0; i < 32; ++i) code.append(choice(alphabet));
  py::object now = support::module_attr("datetime", "datetime").attr("now")();
  py::str seed = py::str(now.attr("isoformat")(" ")) + py::str("").attr("join")(code);
  return support::module_attr("hashlib", "md5")(seed.attr("encode")("utf-8")).attr("hexdigest")();
}

py::object add_user_to_org(py::object user_name, py::object org_id, py::object org_role) {
  py::object name = com::text(user_name, "user_name");
  py::object org = support::real_as_int(org_id, "org_id");
  py::object role = com::text(org_role, "org_role");
  if (py::len(name) == 0) support::raise(PyExc_RuntimeError, "user_name is '', invalid!");
  const std::string role_text = role.cast<std::string>();
  if (role_text != "ORG_MEMBER" && role_text != "ORG_ADMIN") {
    support::raise(PyExc_RuntimeError, "`org_role` is 'ORG_MEMBER' or 'ORG_ADMIN', invalid!");
  }
  py::str token = new_account_token();
  // The account service takes the user name as the account's auth code.
  py::object account =
      self_attr("add_user")("user_name"_a = name, "token"_a = token, "auth_code"_a = name);
  py::object user_id = account["user_id"];
  self_attr("add_org_user")(org, name, role);
  py::dict result;
  result["user_id"] = user_id;
  result["token"] = token;
  return result;
}

}  // namespace

SOLVARIN_MODULE(organization, m) {
  m.attr("__doc__") = "Organization Client";
  support::import_names(m, "solvarin_client.com.request", {"request"});
  support::import_names(m, "solvarin_client.com.user", {"add_user"});

  support::def(m, "create_organization", &create_organization,
               "Creates an organisation with its administrators and members.", py::arg("name"),
               py::arg("admin_ids"), py::arg("user_ids"));
  support::def(m, "get_org_info", &get_org_info, "The record of organisation `org_id`.",
               py::arg("org_id"));
  support::def(m, "get_org_list", &get_org_list, "The current user's organisations.");
  support::def(m, "get_admin_org_list", &get_admin_org_list,
               "The organisations the current user administers.");
  support::def(m, "get_all_org_users", &get_all_org_users,
               "The users of every organisation visible to the current user.");
  support::def(m, "get_org_users", &get_org_users, "The members of an organisation.",
               py::arg("organization_id"));
  support::def(m, "get_org_devices", &get_org_devices, "The device groups of an organisation.",
               py::arg("organization_id"));
  support::def(m, "add_org_user", &add_org_user, "Adds user `user_name` to an organisation.",
               py::arg("organization_id"), py::arg("user_name"),
               py::arg("org_role") = "ORG_MEMBER");
  support::def(m, "delete_org_user", &delete_org_user, "Removes a member from an organisation.",
               py::arg("organization_id"), py::arg("user_id"));
  support::def(m, "modify_org_user_role", &modify_org_user_role, "Changes a member's role.",
               py::arg("organization_id"), py::arg("user_id"), py::arg("org_role"));
  support::def(m, "modify_user_device_group_permission", &modify_user_device_group_permission,
               "Sets a member's permission on one device group.", py::arg("organization_id"),
               py::arg("user_id"), py::arg("device_group_id"), py::arg("permission"));
  support::def(m, "batch_modify_permission_by_user", &batch_modify_permission_by_user,
               "Sets a member's permission on every device group.", py::arg("organization_id"),
               py::arg("user_id"), py::arg("permission"));
  support::def(m, "batch_modify_permission_by_device", &batch_modify_permission_by_device,
               "Sets every member's permission on one device group.", py::arg("organization_id"),
               py::arg("device_group_id"), py::arg("permission"));
  support::def(m, "get_device_list_by_user", &get_device_list_by_user,
               "The device groups a member may use.", py::arg("organization_id"),
               py::arg("user_id"));
  support::def(m, "get_user_list_by_device", &get_user_list_by_device,
               "The members who may use a device group.", py::arg("organization_id"),
               py::arg("device_group_id"));
  support::def(m, "is_org_user", &is_org_user,
               "Whether the current user holds `org_role` in the organisation (the service's "
               "answer, taken by its truth value).",
               py::arg("organization_id"), py::arg("org_role") = "ORG_MEMBER");
  support::def(m, "add_user_to_org", &add_user_to_org,
               "Creates the account `user_name` with a new token, enrols it with `org_role` "
               "(\"ORG_MEMBER\" or \"ORG_ADMIN\") and returns {\"user_id\", \"token\"}. A "
               "failed enrolment leaves the account in place.",
               py::arg("user_name"), py::arg("org_id"), py::arg("org_role"));
}
