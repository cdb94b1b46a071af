// The stage base of the measurement host: a named stage of one device group with an optional
// input and output channel. Server stages derive from it and override its hooks.
#include <solvarin/support.hpp>

namespace py = pybind11;
namespace support = solvarin::support;

namespace {

void init(py::object self, py::object name, py::object group_name, py::object in_chl,
          py::object out_chl, py::object interval) {
  self.attr("name") = name;
  self.attr("group_name") = group_name;
  self.attr("in_chl") = in_chl;
  self.attr("out_chl") = out_chl;
  self.attr("interval") = interval;
}

}  // namespace

SOLVARIN_MODULE(server, m) {
  support::ClassBuilder(m, "Server")
      .doc(
          "A server stage of the host: a name, its device group, an optional input and output "
          "channel and the interval of its work.")
      .def("__init__", &init, py::arg("name"), py::arg("group_name"),
           py::arg("in_chl") = py::none(), py::arg("out_chl") = py::none(),
           py::arg("interval") = 10.0)
      .def(
          "finished_starting", [](py::object) {},
          "Called by the host once the stage is set up; the base does nothing.")
      .def(
          "stop", [](py::object) {}, "Called by the host at shutdown; the base does nothing.")
      .finish();
}
