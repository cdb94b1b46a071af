// The first-boot seed of local.db: organisation 1 "Local", user 1 "local_user" (a system
// administrator without any credential) and that user's administrator membership, all
// with one creation time. Runs on the caller's connection and never commits.
#include <solvarin/support.hpp>

namespace py = pybind11;
namespace support = solvarin::support;

namespace {

py::object count(py::handle conn, const char *table) {
  const std::string statement = std::string("SELECT COUNT(*) FROM ") + table;
  return conn.attr("execute")(statement).attr("fetchone")()[py::int_(0)];
}

void first_boot(const py::module_ &m, py::object conn) {
  py::object now = py::int_(m.attr("time").attr("time")());
  if (count(conn, "organization").equal(py::int_(0))) {
    conn.attr("execute")(
        "INSERT INTO organization (organization_id, name, create_time) VALUES (1, 'Local', ?)",
        py::make_tuple(now));
  } else {
    conn.attr("execute")(
        "UPDATE organization SET name = 'Local' WHERE organization_id = 1 AND name = 'default'");
  }
  if (count(conn, "\"user\"").equal(py::int_(0))) {
    conn.attr("execute")(
        "INSERT INTO \"user\" (user_id, user_name, disabled, create_time, is_sys_admin) "
        "VALUES (1, 'local_user', 0, ?, 1)",
        py::make_tuple(now));
    conn.attr("execute")(
        "INSERT INTO user_organization (user_id, organization_id, org_role, is_active, "
        "create_time) VALUES (1, 1, 'ORG_ADMIN', 1, ?)",
        py::make_tuple(now));
  }
}

}  // namespace

SOLVARIN_MODULE(first_boot, m) {
  m.doc() = "The first organisation, user and membership of a new local.db.";
  m.attr("time") = py::module_::import("time");
  support::def(
      m, "first_boot", [m](py::object conn) { first_boot(m, conn); },
      "Seeds organisation 1, user 1 and their membership on `conn` (not committed).",
      py::arg("conn"));
}
