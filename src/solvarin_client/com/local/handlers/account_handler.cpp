// The local server's /user/ paths: the one local user, described by `LOCAL_USER`. No route
// reads the body or opens the database; adding and deleting users and resetting a token are
// refused, every permission check succeeds.
#include <solvarin/support.hpp>

#include "handler.hpp"

#include <vector>

namespace py = pybind11;
namespace support = solvarin::support;
namespace handlers = solvarin::handlers;
using handlers::ok;

namespace {

// The local token: answered by /user/authenticate; nothing in local mode checks it.
constexpr const char *kLocalToken = "xenon";
// Number of characters `_get_user_code` draws. The description text registered with that route
// spells out 16 as well, so the two change together.
constexpr int kCodeLength = 16;

// Each path maps to the name under which a function is registered further down, so a renamed
// registration has to be renamed here too. Three paths share `_not_impl`.
const std::vector<handlers::Route> kRoutes = {
    {"/user/check_user_status", "_check_user_status"},
    {"/user/get_user_code", "_get_user_code"},
    {"/user/authenticate", "_authenticate"},
    {"/user/get_user_id", "_get_user_id"},
    {"/user/get_user_info", "_get_user_info"},
    {"/user/check_device_permission", "_check_device_permission"},
    {"/user/check_space_permission", "_check_space_permission"},
    {"/user/add_user", "_not_impl"},
    {"/user/delete_user", "_not_impl"},
    {"/user/get_user_list", "_get_user_list"},
    {"/user/reset_token", "_not_impl"},
    {"/user/list_sessions", "_list_sessions"},
    {"/user/revoke_session", "_revoke_session"},
    {"/user/revoke_all_sessions", "_revoke_all_sessions"},
};

// Hands out the module's own dict, not a copy: a write through the result would show in every
// later answer.
py::dict local_user(const py::module_ &m) { return m.attr("LOCAL_USER"); }

py::object user_value(const py::module_ &m, const char *name) {
  // A key missing from `LOCAL_USER` raises KeyError here instead of giving None.
  return local_user(m)[name];
}

py::dict user_status_record(const py::module_ &m) {
  py::dict user = local_user(m);
  py::dict record;
  // Five of the seven keys are copied into a fresh dict; `organization_id` and `is_sys_admin` stay
  // out of the status record.
  for (const char *name : {"user_id", "user_name", "auth_code", "disabled", "create_time"}) {
    record[name] = user[name];
  }
  const std::string token = kLocalToken;
  // For the five-character token this joins characters 0-1, three asterisks and characters 3-4 (5
  // - 2 = 3), seven in all. A token under two characters would wrap the unsigned subtraction and
  // make `substr` throw.
  record["shadow_token"] = token.substr(0, 2) + "***" + token.substr(token.size() - 2);
  return record;
}

// The count is a constant 0, as there are no sessions to end. The message goes on the answer
// itself, beside what `ok` put there, not inside `data`.
py::dict revoked(bool with_message) {
  py::dict data;
  data["revoked_count"] = 0;
  py::dict answer = ok(data);
  if (with_message) answer["msg"] = "Session revoked";
  return answer;
}


}  // namespace

SOLVARIN_MODULE(account_handler, m) {
  m.doc() = "The local server's /user/ paths: the single local user.";
  m.attr("secrets") = py::module_::import("secrets");
  m.attr("string") = py::module_::import("string");
  // The ids, the name and the administrator flag repeat what first_boot seeds in the database.
  // `create_time` differs: 0 here, the seeding time there.
  py::dict user;
  user["user_id"] = 1;
  user["user_name"] = "local_user";
  user["auth_code"] = py::none();
  user["disabled"] = false;
  user["create_time"] = 0;
  user["organization_id"] = 1;
  user["is_sys_admin"] = true;
  m.attr("LOCAL_USER") = user;

  // The schema step is switched off because the handlers below answer from `LOCAL_USER` and
  // constants alone.
  handlers::def_handle(m, kRoutes,
                       "Answers one /user/ request: the route of the whole path, or a refusal "
                       "for a path without one.",
                       {/*ensure_schema=*/false, /*check_result=*/true});
  // Gives the bare record, while `_check_user_status` wraps the same record with `ok`.
  support::def(
      m, "_format_check_user_status_data", [m]() { return user_status_record(m); },
      "A new user-status record of the local user, its token masked.");
  handlers::def_module_route(m, "_check_user_status",
        [](const py::module_ &m, const py::dict &) { return ok(user_status_record(m)); },
        "The status record of the local user.");
  handlers::def_module_route(
      m, "_get_user_code",
      [](const py::module_ &m, const py::dict &) {
        py::object alphabet = m.attr("string").attr("ascii_letters") + m.attr("string").attr("digits");
        py::object choice = m.attr("secrets").attr("choice");
        std::string code;
        // Every pass draws independently from 52 letters and 10 digits, so characters may repeat.
        // The code is only returned, not kept for a later comparison.
        for (int i = 0; i < kCodeLength; ++i) code += py::str(choice(alphabet)).cast<std::string>();
        py::dict data;
        data["user_name"] = user_value(m, "user_name");
        data["random_code"] = code;
        return ok(data);
      },
      "A new 16-character user code.");
  handlers::def_module_route(
      m, "_authenticate",
      [](const py::module_ &m, const py::dict &) {
        py::dict data;
        data["temp_token"] = kLocalToken;
        // A literal, unlike the name below: changing the id in `LOCAL_USER` does not change it
        // here.
        data["user_id"] = 1;
        data["user_name"] = user_value(m, "user_name");
        return ok(data);
      },
      "The local token for any credentials.");
  handlers::def_module_route(
      m, "_get_user_id",
      [](const py::module_ &m, const py::dict &) {
        py::dict data;
        data["user_id"] = user_value(m, "user_id");
        return ok(data);
      },
      "The local user's id.");
  // The copy keeps changes to the answer out of the shared dict. A shallow one is enough, since
  // the values are numbers, text, booleans and None.
  handlers::def_module_route(
      m, "_get_user_info",
      [](const py::module_ &m, const py::dict &) { return ok(local_user(m).attr("copy")()); },
      "A copy of the local user's record.");
  // The payload is the bare boolean, not a dict holding it.
  handlers::def_module_route(
      m, "_check_device_permission",
      [](const py::module_ &, const py::dict &) { return ok(py::bool_(true)); },
      "Every device-group permission is granted.");
  handlers::def_module_route(
      m, "_check_space_permission",
      [](const py::module_ &, const py::dict &) { return ok(py::bool_(true)); },
      "Every space permission is granted.");
  handlers::def_module_route(
      m, "_not_impl",
      [](const py::module_ &, const py::dict &) {
        return handlers::error("本地模式暂不支持此操作");
      },
      "Refuses an account change that local mode does not offer.");
  // The payload is a list even for one user, and its entry carries just three of the user's keys.
  handlers::def_module_route(
      m, "_get_user_list",
      [](const py::module_ &m, const py::dict &) {
        py::dict entry;
        entry["user_id"] = user_value(m, "user_id");
        entry["user_name"] = user_value(m, "user_name");
        entry["is_sys_admin"] = user_value(m, "is_sys_admin");
        py::list users;
        users.append(entry);
        return ok(users);
      },
      "The one local user.");
  handlers::def_module_route(
      m, "_list_sessions", [](const py::module_ &, const py::dict &) { return ok(py::list()); },
      "No login sessions.");
  // The request body is ignored, so naming an unknown session succeeds too, with a count of 0.
  handlers::def_module_route(
      m, "_revoke_session", [](const py::module_ &, const py::dict &) { return revoked(true); },
      "Nothing to revoke.");
  handlers::def_module_route(
      m, "_revoke_all_sessions",
      [](const py::module_ &, const py::dict &) { return revoked(false); }, "Nothing to revoke.");
}
