// Device groups and the spaces of the fleet's group on the service.
#include "fleet.hpp"

#include <array>

using namespace pybind11::literals;

namespace solvarin::cloud_fleet {

namespace {

constexpr std::array<const char *, 3> kFirstFolders = {"AutoCali", "Default", "Calibration"};

py::object set_hidden(py::handle self, py::handle space_id, bool hidden) {
  py::object target = py::reinterpret_borrow<py::object>(space_id);
  if (target.is_none()) target = self.attr("space_id");
  if (target.is_none()) space_not_set();
  return global("set_space_hidden")(target, py::bool_(hidden));
}

}  // namespace

// Arguments: page, per_page, org_id, show_hidden (a bool by now).
py::object list_groups(py::handle, py::object *a) {
  return global("get_group_list")(a[0], a[1], a[2], a[3]);
}

// Arguments: device_group_name, description, organization_id.
py::object create_group(py::handle, py::object *a) {
  py::object group = global("create_group")(a[0], a[1], a[2]);
  py::object language = global("lang").attr("language");
  const bool chinese = language.equal(py::str("cn"));
  py::str description(chinese ? "初始实验空间" : "Original experiment space.");
  py::object space = global("create_space")(a[0], "origin", description);
  py::object space_id = space.attr("get")("space_id");
  if (support::truth(space_id)) {
    py::object create_folder = global("create_exp_folder");
    for (const char *name : kFirstFolders) create_folder(space_id, name);
  }
  return group;
}

// Arguments: name, desc.
py::object create_space(py::handle self, py::object *a) {
  return global("create_space")(self.attr("group_name"), a[0], a[1]);
}

// Arguments: page, per_page, show_hidden (a bool by now).
py::object list_spaces(py::handle self, py::object *a) {
  return global("list_space")(self.attr("group_name"), "page"_a = a[0], "per_page"_a = a[1],
                              "show_hidden_space"_a = a[2]);
}

py::object hide_space(py::handle self, py::object *a) {
  return set_hidden(self, a[0], true);
}

py::object show_space(py::handle self, py::object *a) {
  return set_hidden(self, a[0], false);
}

}  // namespace solvarin::cloud_fleet
