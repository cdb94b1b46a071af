// Construction and the read-only properties: the fleet's own state, created before any
// binding, and the stored objects themselves handed out.
#include "fleet.hpp"

namespace solvarin::cloud_fleet {

// Arguments: group_name, space_name, space_version, space_parameters, temporary_parameters.
// The version is converted first, then every argument is checked in order, before any
// field exists.
py::object init(py::handle self, py::object *a) {
  if (!a[2].is_none() && !PyLong_CheckExact(a[2].ptr())) {
    a[2] = support::real_as_int(a[2], "space_version");
  }
  support::require_exact_or_none(a[0], &PyUnicode_Type, "group_name");
  support::require_exact_or_none(a[1], &PyUnicode_Type, "space_name");
  support::require_exact_or_none(a[3], &PyDict_Type, "space_parameters");
  support::require_exact_or_none(a[4], &PyDict_Type, "temporary_parameters");

  set(self, field::initialized, py::bool_(false));
  set(self, field::device_group_id, py::none());
  set(self, field::organization_id, py::none());
  set(self, field::spaces_list, py::dict());
  set(self, field::spaces_name_mapping, py::dict());
  set(self, field::space_store, py::dict());
  set(self, field::history, py::dict());
  set(self, field::history_max, py::int_(8));
  set(self, field::space_name, a[1]);
  set(self, field::group_detail, py::none());
  set(self, "minio", py::none());

  if (!a[0].is_none()) self.attr("set_group_name")(a[0], a[1], a[2], a[3], a[4]);
  return py::none();
}

py::object device_group_id(py::handle self, py::object *) {
  return get(self, field::device_group_id);
}
py::object organization_id(py::handle self, py::object *) {
  return get(self, field::organization_id);
}
py::object organization_name(py::handle self, py::object *) {
  return get(self, field::organization_name);
}
py::object space_name(py::handle self, py::object *) {
  return get(self, field::space_name);
}
py::object spaces_list(py::handle self, py::object *) {
  return get(self, field::spaces_list);
}
py::object spaces_name_mapping(py::handle self, py::object *) {
  return get(self, field::spaces_name_mapping);
}
py::object space_store(py::handle self, py::object *) {
  return get(self, field::space_store);
}

}  // namespace solvarin::cloud_fleet
