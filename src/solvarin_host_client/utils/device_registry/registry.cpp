// Helpers shared by the registry's members.
#include "registry.hpp"

namespace solvarin::device_registry {

using namespace pybind11::literals;

void raise_no_device(py::handle self, py::handle sn) {
  support::raise(PyExc_RuntimeError, py::str("Cannot find device ") + py::str(sn) +
                                         py::str(" in ") + py::str(self.attr("device_group_name")) +
                                         py::str("."));
}

py::object device_of(py::handle self, py::handle sn) {
  py::object devices = self.attr("dev_obj");
  if (!support::contains(devices, sn)) raise_no_device(self, sn);
  py::object device = devices[sn];
  if (device.is_none()) raise_no_device(self, sn);
  return device;
}

void raise_no_channel(py::handle self, py::handle ctrl) {
  support::raise(PyExc_RuntimeError, py::str("Cannot find device for control channel ") +
                                         py::str(ctrl) + py::str(" in ") +
                                         py::str(self.attr("device_group_name")) + py::str("."));
}

py::object read_json_file(py::handle path) {
  py::object file = support::module_attr("builtins", "open")(path, "r", "encoding"_a = "utf-8");
  py::object document;
  try {
    document = mod("json").attr("load")(file);
  } catch (py::error_already_set &) {
    file.attr("close")();
    throw;
  }
  file.attr("close")();
  return document;
}

}  // namespace solvarin::device_registry
