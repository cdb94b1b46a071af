// LocalFleet: the device group that lives in memory only. It keeps exactly the state of
// its base Group; its space is fixed at construction, and submitting applies the queue
// to that space without any service.
#include <solvarin/support.hpp>

namespace py = pybind11;
namespace support = solvarin::support;

namespace {

constexpr const char *kModuleName = "solvarin_client.group.local_fleet";

// The base class as this module's own name `Group` holds it, read at call time.
py::object group_class() {
  return support::module_attr(kModuleName, "Group");
}

void local_fleet_init(py::object self, py::object group_name, py::object space_id,
                      py::object space_version, py::object space_parameters,
                      py::object temporary_parameters) {
  support::require_exact(group_name, &PyUnicode_Type, "group_name");
  space_id = support::real_as_int_or_none(space_id, "space_id");
  space_version = support::real_as_int_or_none(space_version, "space_version");
  support::require_exact_or_none(space_parameters, &PyDict_Type, "space_parameters");
  support::require_exact_or_none(temporary_parameters, &PyDict_Type, "temporary_parameters");
  group_class().attr("__init__")(self, group_name, space_id, space_version, space_parameters,
                                 temporary_parameters);
}

bool check_key_format(py::object self, py::object key) {
  support::require_exact(key, &PyUnicode_Type, "key");
  // The same syntax as the base; the base's own check gives the answer.
  return py::cast<bool>(group_class().attr("check_key_format")(self, key));
}

// No selected-space check: without a space nothing can have been queued, and an empty
// queue is simply nothing to do.
void submit_space_parameter(py::object self) {
  py::object queue = self.attr("_Group__space_parameter_waiting_for_submit");
  if (py::len(queue) == 0) return;
  py::object target = self.attr("space_parameters");
  for (auto item : queue.attr("items")()) {
    py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
    target[entry[0]] = entry[1];
  }
  queue.attr("clear")();
}

void set_temporary_parameter(py::object self, py::object key, py::object value) {
  support::require_exact(key, &PyUnicode_Type, "key");
  self.attr("_Group__temporary_parameters")[key] = value;
}

}  // namespace

SOLVARIN_MODULE(local_fleet, m) {
  py::object group = py::module_::import("solvarin_client.group.group").attr("Group");
  m.attr("Group") = group;

  support::ClassBuilder(m, "LocalFleet", py::make_tuple(group))
      .doc("Local fleet class")
      .def("__init__", &local_fleet_init, "Sets up an in-memory device group.",
           py::arg("group_name"), py::arg("space_id") = py::none(),
           py::arg("space_version") = py::none(), py::arg("space_parameters") = py::none(),
           py::arg("temporary_parameters") = py::none())
      .def_property_readonly(
          "space_id", [](py::object self) -> py::object { return self.attr("_Group__space_id"); },
          "Id of the fleet's space, fixed at construction.")
      .def("check_key_format", &check_key_format,
           "True when `key` is a well-formed parameter key (\"/a\", \"/a/b\").", py::arg("key"))
      .def(
          "get_device_parameter", [](py::object, py::object) {},
          "Reads a device parameter (a local fleet has none).", py::arg("key"))
      .def("submit_space_parameter", &submit_space_parameter,
           "Applies the queued values to the fleet's space.")
      .def("set_temporary_parameter", &set_temporary_parameter,
           "Sets a temporary value that overrides the space value when reading.", py::arg("key"),
           py::arg("value"))
      .finish();
}
