// Parameter submission and removal on the service, each followed by a download so that the
// local store and the fleet's parameters show what the service now holds.
#include "fleet.hpp"

using namespace pybind11::literals;

namespace solvarin::cloud_fleet {

// Arguments: experiment_id, node_id, session_id.
py::object submit_space_parameter(py::handle self, py::object *a) {
  py::object space_id = selected_space(self);
  py::list keys, values, types;
  py::object queue = self.attr("waiting_for_submit");
  py::object encode = self.attr("serialize_parameter");
  for (auto item : queue.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::tuple typed = encode(pair[0], pair[1]);
    keys.append(pair[0]);
    values.append(typed[0]);
    types.append(typed[1]);
  }
  try {
    global("add_parameter")(space_id, keys, values, types, "experiment_id"_a = a[0],
                            "node_id"_a = a[1], "session_id"_a = a[2]);
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception)) throw;
    // The queue would otherwise go out later under another experiment's ids.
    support::HandlingScope handling(caught);
    queue.attr("clear")();
    throw;
  }
  self.attr("download_space_parameter")();
  global("Group").attr("submit_space_parameter")(self);
  return py::none();
}

// Arguments: keys (one key as a str, or an iterable of keys).
py::object remove_space_parameter(py::handle self, py::object *a) {
  py::object space_id = selected_space(self);
  py::object keys = a[0];
  if (PyUnicode_Check(keys.ptr())) {
    py::list one;
    one.append(keys);
    keys = one;
  }
  py::object remove = global("delete_parameter");
  for (py::handle key : py::iter(keys)) remove(space_id, key, "delete_status"_a = true);
  self.attr("download_space_parameter")();
  return py::bool_(true);
}

}  // namespace solvarin::cloud_fleet
