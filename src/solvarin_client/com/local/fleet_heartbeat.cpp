// The heartbeat row of a device group: a host's poll for work refreshes `latest_heartbeat`
// of its group in fleet_heartbeat, inside the caller's session (never committed here).
#include <solvarin/support.hpp>

namespace py = pybind11;
namespace support = solvarin::support;

namespace {

void upsert_heartbeat_by_group_name(const py::module_ &m, py::object conn,
                                    py::object device_group_name) {
  support::require_exact(device_group_name, &PyUnicode_Type, "device_group_name");
  py::object row = conn.attr("execute")(
                           "SELECT device_group_id FROM device_group WHERE device_group_name = ?",
                           py::make_tuple(device_group_name))
                       .attr("fetchone")();
  if (row.is_none()) return;
  py::object ts = py::int_(m.attr("time").attr("time")());
  conn.attr("execute")(
      "INSERT INTO fleet_heartbeat (device_group_id, latest_heartbeat) VALUES (?, ?) "
      "ON CONFLICT(device_group_id) DO UPDATE SET latest_heartbeat = excluded.latest_heartbeat",
      py::make_tuple(row[py::int_(0)], ts));
}

}  // namespace

SOLVARIN_MODULE(fleet_heartbeat, m) {
  m.doc() = "The heartbeat upsert of a device group in local.db.";
  m.attr("time") = py::module_::import("time");
  support::def(
      m, "upsert_heartbeat_by_group_name",
      [m](py::object conn, py::object name) { upsert_heartbeat_by_group_name(m, conn, name); },
      "Sets the group's latest_heartbeat to now (whole seconds); an unknown name writes "
      "nothing.",
      py::arg("conn"), py::arg("device_group_name"));
}
