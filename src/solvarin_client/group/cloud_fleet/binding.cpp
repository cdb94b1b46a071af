// Binding a fleet to a device group of the service and selecting its space.
#include "fleet.hpp"

using namespace pybind11::literals;

namespace solvarin::cloud_fleet {

namespace {

constexpr long long kOnePageOfEverything = 999999999999LL;

// The store of `space_id`, opened once per fleet and kept.
py::object store_of(py::handle self, py::handle space_id) {
  py::object stores = get(self, field::space_store);
  if (support::contains(stores, space_id)) return stores[space_id];
  py::object store = global("SpaceStore")(self.attr("group_name"), space_id);
  stores[space_id] = store;
  return store;
}

}  // namespace

// Arguments: group_name, space_name, space_version, space_parameters, temporary_parameters.
py::object set_group_name(py::handle self, py::object *a) {
  if (support::truth(get(self, field::initialized))) return py::none();
  // The base's own initialiser, whatever the instance's class puts in front of it.
  global("Group").attr("__init__")(self, a[0], py::none(), a[2], a[3], a[4]);
  py::object detail = global("get_group_detail")("device_group_name"_a = a[0]);
  set(self, field::group_detail, detail);
  if (detail.is_none()) {
    support::raise(PyExc_RuntimeError, message("group_not_found_on_cloud", a[0]));
  }
  set(self, field::device_group_id, detail["device_group_id"]);
  set(self, field::organization_id, detail["organization_id"]);
  set(self, field::organization_name, detail["organization_name"]);
  self.attr("create_cache_dir")();
  set(self, field::spaces_list, py::dict());
  set(self, field::spaces_name_mapping, py::dict());
  self.attr("get_space_list")();
  set(self, field::space_store, py::dict());
  if (a[1].is_none()) {
    set(self, field::space_name, py::none());
  } else {
    self.attr("set_space")(a[1]);
    set(self, field::space_name, a[1]);
  }
  set(self, field::initialized, py::bool_(true));
  return py::none();
}

// The group cache directory, below the SDK cache directory. The group name becomes one
// folder: ".." or a name holding "/" is refused before anything is made.
py::object create_cache_dir(py::handle self, py::object *) {
  py::object group_name = self.attr("group_name");
  support::require_directory_name(group_name);
  py::object path = global("get_cache_dir")() + py::str("/") + group_name;
  make_directory_if_missing(path);
  return path;
}

py::object get_group_detail(py::handle self, py::object *) {
  py::object detail = global("get_group_detail")("device_group_name"_a = self.attr("group_name"));
  set(self, field::group_detail, detail);
  return detail;
}

py::object get_space_list(py::handle self, py::object *) {
  py::object listing =
      self.attr("list_spaces")("page"_a = 1, "per_page"_a = py::int_(kOnePageOfEverything));
  py::dict spaces;
  py::dict names;
  set(self, field::spaces_list, spaces);
  set(self, field::spaces_name_mapping, names);
  for (py::handle record : listing["list"]) {
    py::object space_id = record["space_id"];
    spaces[space_id] = record;
    names[record["space_name"]] = space_id;
  }
  get(self, field::group_detail)["space_list"] = spaces;
  return self.attr("spaces_list");
}

// Arguments: space_id_or_name, update_parameters (a bool by now).
py::object set_space(py::handle self, py::object *a) {
  const bool update = support::truth(a[1]);
  self.attr("get_space_list")();
  py::object spaces = get(self, field::spaces_list);
  py::object names = get(self, field::spaces_name_mapping);
  if (PyUnicode_Check(a[0].ptr())) {
    if (!support::contains(names, a[0])) {
      support::raise(PyExc_RuntimeError, message("group_space_name_not_found", a[0]));
    }
    py::object space_id = names[a[0]];
    self.attr("space_id") = space_id;
    set(self, field::space_name, spaces[space_id]["space_name"]);
  } else {
    self.attr("space_id") = a[0];
    py::object detail = global("get_space_detail")(a[0]);
    py::object name = detail["space_name"];
    set(self, field::space_name, name);
    if (!support::contains(spaces, a[0])) {
      spaces[a[0]] = detail;
      names[name] = a[0];
    }
  }
  store_of(self, self.attr("space_id"));
  get(self, field::history).attr("clear")();
  if (update) self.attr("download_space_parameter")();
  return py::none();
}

py::object space(py::handle self, py::object *) {
  return store_of(self, selected_space(self));
}

py::object get_local_space_info(py::handle self, py::object *) {
  selected_space(self);
  return self.attr("space").attr("get_cache_info")();
}

}  // namespace solvarin::cloud_fleet
