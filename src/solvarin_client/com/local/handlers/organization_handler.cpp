// The local server's /org/ paths: the single local organisation (1, "Local"), its active
// members and its device groups, read from local.db. Membership and permission changes are
// answered as done and change nothing; a second organisation is refused.
#include <solvarin/support.hpp>

#include "handler.hpp"

#include <vector>

namespace py = pybind11;
namespace support = solvarin::support;
namespace handlers = solvarin::handlers;
using handlers::execute;
using handlers::ok;

namespace {

const std::vector<handlers::Route> kRoutes = {
    {"/org/get_org_list", "_get_org_list"},
    {"/org/get_admin_org_list", "_get_admin_org_list"},
    {"/org/get_org_info", "_get_org_info"},
    {"/org/get_org_users", "_get_org_users"},
    {"/org/get_org_devices", "_get_org_devices"},
    {"/org/get_all_org_users", "_get_all_org_users"},
    {"/org/create_organization", "_create_organization"},
    {"/org/add_org_user", "_add_org_user"},
    {"/org/delete_org_user", "_delete_org_user"},
    {"/org/modify_org_user_role", "_modify_org_user_role"},
    {"/org/modify_user_device_group_permission", "_modify_user_device_group_permission"},
    {"/org/batch_modify_permission_by_user", "_batch_modify_permission_by_user"},
    {"/org/batch_modify_permission_by_device", "_batch_modify_permission_by_device"},
    {"/org/get_device_list_by_user", "_get_device_list_by_user"},
    {"/org/get_user_list_by_device", "_get_user_list_by_device"},
    {"/org/is_org_user", "_is_org_user"},
};

// The organisation id a request names: the first true wrapper among `keys` (one that is no
// dictionary refused by the wrap rule), its "organization_id" (1 when absent).
py::object requested_org(const py::dict &post_data, std::initializer_list<const char *> keys) {
  for (const char *key : keys) {
    if (support::truth(handlers::get(post_data, key, py::none()))) {
      return handlers::field(handlers::wrap(post_data, key), "organization_id", py::int_(1));
    }
  }
  return py::int_(1);
}

bool is_default_org(py::handle id) { return support::compare(id, py::int_(1), Py_EQ); }

py::object first_column(py::handle conn, const char *sql) {
  py::object row = handlers::fetchone(execute(conn, sql));
  return support::steal(PyObject_GetItem(row.ptr(), py::int_(0).ptr()));
}

// The same for a statement given as a str.
[[gnu::always_inline]] inline py::object first_column(py::handle conn, py::handle sql) {
  py::object row = handlers::fetchone(execute(conn, sql));
  return support::steal(PyObject_GetItem(row.ptr(), py::int_(0).ptr()));
}

// A copy of the module's `DEFAULT_ORG`, as `dict(DEFAULT_ORG)` makes it.
py::dict default_org(const py::module_ &m) {
  using namespace support::literals;
  py::object source = support::module_get(m, "DEFAULT_ORG"_n);
  if (!PyDict_CheckExact(source.ptr())) return support::copy_dict(source);
  return py::reinterpret_steal<py::dict>(support::steal(PyDict_Copy(source.ptr())).release());
}

[[gnu::always_inline]] inline py::dict org_list(const py::module_ &m) {
  using namespace support::literals;
  py::object count = handlers::in_session(m, [](py::object conn) __attribute__((always_inline)) {
    return first_column(conn, "SELECT COUNT(*) FROM device_group WHERE organization_id = 1"_n);
  });
  py::dict entry = default_org(m);
  handlers::set(entry, "device_count"_n, count);
  py::list organizations(1);
  PyList_SET_ITEM(organizations.ptr(), 0, entry.release().ptr());
  return ok(handlers::dict_of({{"organizations"_n, organizations},
                               {"total_count"_n, py::int_(1)},
                               {"is_system_admin"_n, Py_True}}));
}

py::dict org_users(const py::module_ &m) {
  return ok(handlers::in_session(m, [](py::object conn) {
    py::list users;
    for (py::handle row : execute(conn,
                                  "SELECT u.user_id, u.user_name FROM \"user\" u JOIN "
                                  "user_organization uo ON u.user_id = uo.user_id WHERE "
                                  "uo.organization_id = 1 AND uo.is_active = 1")
                              .attr("fetchall")()) {
      py::dict user;
      user["user_id"] = row[py::int_(0)];
      user["user_name"] = row[py::int_(1)];
      users.append(user);
    }
    return users;
  }));
}

py::dict org_devices(const py::module_ &m) {
  return ok(handlers::in_session(m, [](py::object conn) {
    py::list groups;
    for (py::handle row : execute(conn,
                                  "SELECT device_group_id, device_group_name, description FROM "
                                  "device_group WHERE organization_id = 1")
                              .attr("fetchall")()) {
      py::dict group;
      group["device_group_id"] = row[py::int_(0)];
      group["device_group_name"] = row[py::int_(1)];
      py::object description = row[py::int_(2)];
      group["description"] = support::truth(description) ? description : py::str("");
      groups.append(group);
    }
    return groups;
  }));
}

py::dict org_info(const py::module_ &m, const py::dict &post_data) {
  py::object id = requested_org(post_data, {"org_data", "organization_data"});
  if (!is_default_org(id)) return handlers::error(py::str("组织不存在: ") + py::str(id));
  return handlers::in_session(m, [](py::object conn) -> py::dict {
    py::object row = execute(conn,
                             "SELECT organization_id, name, create_time, update_time, create_uid "
                             "FROM organization WHERE organization_id = 1")
                         .attr("fetchone")();
    if (row.is_none()) return handlers::error("组织不存在");
    py::object members = first_column(
        conn, "SELECT COUNT(*) FROM user_organization WHERE organization_id = 1 AND is_active = 1");
    py::object devices =
        first_column(conn, "SELECT COUNT(*) FROM device_group WHERE organization_id = 1");
    py::dict data;
    data["organization_id"] = row[py::int_(0)];
    data["organization_name"] = row[py::int_(1)];
    data["create_time"] = row[py::int_(2)];
    data["update_time"] = row[py::int_(3)];
    data["member_count"] = support::truth(members) ? members : py::int_(0);
    data["device_count"] = support::truth(devices) ? devices : py::int_(0);
    data["create_uid"] = row[py::int_(4)];
    return ok(data);
  });
}

py::dict done() { return ok(py::dict()); }


}  // namespace

SOLVARIN_MODULE(organization_handler, m) {
  m.doc() = "The local server's /org/ paths: the single local organisation.";
  support::import_names(m, "solvarin_client.com.local.local_store", {"get_session"});
  support::import_names(m, "solvarin_client.com.local.local_db_schema", {"ensure_schema"});
  py::dict default_org;
  default_org["organization_id"] = 1;
  default_org["organization_name"] = "Local";
  default_org["member_count"] = 1;
  default_org["device_count"] = 0;
  default_org["user_role"] = "ORG_ADMIN";
  m.attr("DEFAULT_ORG") = default_org;

  handlers::def_handle(m, kRoutes,
                       "Answers one /org/ request: the route of the whole path, or a refusal "
                       "for a path without one.");
  handlers::def_module_route(m, "_get_org_list", [](const py::module_ &m, const py::dict &) { return org_list(m); },
        "The one local organisation with its device count.");
  handlers::def_module_route(
      m, "_get_admin_org_list",
      [](const py::module_ &m, const py::dict &post_data) {
        return m.attr("_get_org_list")(post_data);
      },
      "The organisations the user administers: the organisation list.");
  handlers::def_module_route(m, "_get_org_info", &org_info, "The record of the local organisation.");
  handlers::def_module_route(
      m, "_get_org_users",
      [](const py::module_ &m, const py::dict &post_data) -> py::dict {
        if (!is_default_org(requested_org(post_data, {"organization_data"}))) return ok(py::list());
        return org_users(m);
      },
      "The active members of the local organisation.");
  handlers::def_module_route(
      m, "_get_org_devices",
      [](const py::module_ &m, const py::dict &post_data) -> py::dict {
        if (!is_default_org(requested_org(post_data, {"organization_data"}))) return ok(py::list());
        return org_devices(m);
      },
      "The device groups of the local organisation.");
  handlers::def_module_route(m, "_get_all_org_users", [](const py::module_ &m, const py::dict &) { return org_users(m); },
        "The active members of the local organisation.");
  handlers::def_module_route(
      m, "_create_organization",
      [](const py::module_ &, const py::dict &) {
        return handlers::error("本地模式仅支持单一组织，无法创建新组织");
      },
      "Refused: local mode has one organisation.");
  for (const char *name : {"_add_org_user", "_delete_org_user", "_modify_org_user_role",
                           "_modify_user_device_group_permission",
                           "_batch_modify_permission_by_user",
                           "_batch_modify_permission_by_device"}) {
    handlers::def_module_route(m, name, [](const py::module_ &, const py::dict &) { return done(); },
          "Answered as done: the local user administers the only organisation.");
  }
  handlers::def_module_route(
      m, "_get_device_list_by_user",
      [](const py::module_ &m, const py::dict &post_data) -> py::dict {
        if (!is_default_org(requested_org(post_data, {"data"}))) return ok(py::list());
        return org_devices(m);
      },
      "Every device group of the organisation: every member sees all of them.");
  handlers::def_module_route(
      m, "_get_user_list_by_device",
      [](const py::module_ &m, const py::dict &post_data) -> py::dict {
        if (!is_default_org(requested_org(post_data, {"data"}))) return ok(py::list());
        return org_users(m);
      },
      "Every active member: every device group is open to all of them.");
  handlers::def_module_route(m, "_is_org_user", [](const py::module_ &, const py::dict &) { return ok(py::bool_(true)); },
        "Every membership question is answered yes.");
}
