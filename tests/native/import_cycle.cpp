// A module whose body imports a Python module that imports this one back.
#include <solvarin/support.hpp>

namespace py = pybind11;

SOLVARIN_MODULE(import_cycle, m) {
  m.attr("early") = "set before the import";
  py::object sys_modules = py::module_::import("sys").attr("modules");
  m.attr("in_sys_modules_during_body") = sys_modules.contains(m.attr("__name__"));
  py::object helper = py::module_::import("probe_cycle_helper");
  m.attr("helper_saw") = helper.attr("seen");
  m.attr("late") = "set after the import";
}
