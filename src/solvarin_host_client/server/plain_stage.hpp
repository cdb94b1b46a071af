// A server stage that adds nothing to the stage base but its name and a constructor that
// checks the name and group name and hands the four values on.
#pragma once

#include <solvarin/support.hpp>

namespace solvarin::host {

namespace py = pybind11;
namespace support = solvarin::support;

inline void define_plain_stage(py::module_ &m, const char *class_name) {
  support::import_names(m, "solvarin_host_client.base.server", {"Server"});
  support::import_names(m, "solvarin_host_client.base.channel", {"Channel"});
  py::object channel_or_none = py::module_::import("typing").attr("Optional")[m.attr("Channel")];
  auto self_class = std::make_shared<py::object>();
  support::ClassBuilder builder(m, class_name, py::make_tuple(m.attr("Server")));
  builder.def(
      "__init__",
      [self_class](py::object self, py::object name, py::object group_name, py::object in_chl,
                   py::object out_chl) {
        support::require_exact(name, &PyUnicode_Type, "name");
        support::require_exact(group_name, &PyUnicode_Type, "group_name");
        support::module_attr("builtins", "super")(*self_class, self)
            .attr("__init__")(name, group_name, in_chl, out_chl);
      },
      py::arg("name"), py::arg("group_name"), py::arg("in_chl") = py::none(),
      py::arg("out_chl") = py::none());
  *self_class = builder.finish();
  py::dict annotations;
  annotations["name"] = py::type::of(py::str());
  annotations["group_name"] = py::type::of(py::str());
  annotations["in_chl"] = channel_or_none;
  annotations["out_chl"] = channel_or_none;
  self_class->attr("__init__").attr("__annotations__") = annotations;
}

}  // namespace solvarin::host
