// The heartbeat row of a device group: a host's poll for work refreshes `latest_heartbeat`
// of its group in fleet_heartbeat, inside the caller's session (never committed here).
#include <solvarin/support.hpp>
#include <solvarin/support/calls.hpp>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace support::literals;

namespace {

// Called at every poll of a host: statements interned once, methods called through
// vectorcall.
void upsert_heartbeat_by_group_name(const py::module_ &m, py::handle conn,
                                    py::handle device_group_name) {
  support::require_exact(device_group_name, &PyUnicode_Type, "device_group_name");
  py::object row = support::call_method(
      support::call_method(conn, "execute"_n,
                           "SELECT device_group_id FROM device_group WHERE device_group_name = ?"_n,
                           py::make_tuple(device_group_name)),
      "fetchone"_n);
  if (row.is_none()) return;
  py::object ts = py::int_(support::call_method(support::module_get(m, "time"_n), "time"_n));
  py::object id = support::steal(PyObject_GetItem(row.ptr(), support::steal(PyLong_FromLong(0)).ptr()));
  support::call_method(
      conn, "execute"_n,
      "INSERT INTO fleet_heartbeat (device_group_id, latest_heartbeat) VALUES (?, ?) "
      "ON CONFLICT(device_group_id) DO UPDATE SET latest_heartbeat = excluded.latest_heartbeat"_n,
      py::make_tuple(id, ts));
}

}  // namespace

SOLVARIN_MODULE(fleet_heartbeat, m) {
  m.doc() = "The heartbeat upsert of a device group in local.db.";
  m.attr("time") = py::module_::import("time");
  support::def_fast(
      m, "upsert_heartbeat_by_group_name", {"conn", "device_group_name"}, 2,
      [m](const py::handle *bound) {
        upsert_heartbeat_by_group_name(m, bound[0], bound[1]);
        return py::object(py::none());
      },
      py::str("Sets the group's latest_heartbeat to now (whole seconds); an unknown name writes "
              "nothing."));
}
