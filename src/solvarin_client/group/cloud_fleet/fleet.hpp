// CloudFleet: the device group bound to a device group of the service. What the member
// files of the module share: the module's own globals, the private fields, and the member
// bodies that the member table (cloud_fleet.cpp) binds.
//
// Every member body receives the instance (null for a static method) and its arguments,
// already checked against their declared types, in the order of the member's signature.
// Module-level names (the service functions, `time`, `lang`, `SpaceStore`, ...) are read
// from the module at every call, and members reach each other through the instance, so a
// rebinding or an override takes effect at the next call.
#pragma once

#include <solvarin/support.hpp>

namespace solvarin::cloud_fleet {

namespace py = pybind11;
namespace support = solvarin::support;

inline constexpr const char *kModule = "solvarin_client.group.cloud_fleet";

using Body = py::object (*)(py::handle self, py::object *args);

// A name of the fleet module, as a method of the module resolves it, at the call.
inline py::object global(const char *name) {
  return support::module_attr(kModule, name);
}

// The text of message `key` from the module's `lang`, filled with format().
template <typename... Values>
py::str message(const char *key, Values &&...values) {
  py::object text = global("lang").attr("msg")(key);
  if constexpr (sizeof...(Values) == 0) {
    return py::str(text);
  } else {
    return py::str(text.attr("format")(std::forward<Values>(values)...));
  }
}

[[noreturn]] inline void space_not_set() {
  support::raise(PyExc_RuntimeError, message("group_space_id_not_set"));
}

// The selected space id, or the RuntimeError "Experiment space ID is not set.".
inline py::object selected_space(py::handle self) {
  py::object space_id = self.attr("space_id");
  if (space_id.is_none()) space_not_set();
  return space_id;
}

// `int(time.time())` through the module's `time`.
inline py::object now_seconds() {
  py::object now = global("time").attr("time")();
  PyObject *whole = PyNumber_Long(now.ptr());
  if (!whole) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(whole);
}

// The private fields, as `self.__x` names them in the class body.
namespace field {
inline constexpr const char *initialized = "_CloudFleet__initialized";
inline constexpr const char *device_group_id = "_CloudFleet__device_group_id";
inline constexpr const char *organization_id = "_CloudFleet__organization_id";
inline constexpr const char *organization_name = "_CloudFleet__organization_name";
inline constexpr const char *spaces_list = "_CloudFleet__spaces_list";
inline constexpr const char *spaces_name_mapping = "_CloudFleet__spaces_name_mapping";
inline constexpr const char *space_store = "_CloudFleet__space_store";
inline constexpr const char *history = "_CloudFleet__history_space_store";
inline constexpr const char *history_max = "_CloudFleet__history_space_store_max";
inline constexpr const char *space_name = "_CloudFleet__space_name";
inline constexpr const char *group_detail = "_CloudFleet__group_detail";
}  // namespace field

inline py::object get(py::handle self, const char *name) {
  return self.attr(name);
}
inline void set(py::handle self, const char *name, py::handle value) {
  py::setattr(self, name, value);
}

// ---- construction and properties (construction.cpp) -----------------------------------
py::object init(py::handle self, py::object *a);
py::object device_group_id(py::handle self, py::object *a);
py::object organization_id(py::handle self, py::object *a);
py::object organization_name(py::handle self, py::object *a);
py::object space_name(py::handle self, py::object *a);
py::object spaces_list(py::handle self, py::object *a);
py::object spaces_name_mapping(py::handle self, py::object *a);
py::object space_store(py::handle self, py::object *a);

// ---- group binding and space selection (binding.cpp) -----------------------------------
py::object set_group_name(py::handle self, py::object *a);
py::object get_space_list(py::handle self, py::object *a);
py::object set_space(py::handle self, py::object *a);
py::object space(py::handle self, py::object *a);
py::object create_cache_dir(py::handle self, py::object *a);
py::object get_local_space_info(py::handle self, py::object *a);
py::object get_group_detail(py::handle self, py::object *a);

// ---- parameter download and local cache (download.cpp) ---------------------------------
py::object download_space_parameter(py::handle self, py::object *a);
py::object load_parameters_from_local_cache(py::handle self, py::object *a);

// ---- history and snapshots (history.cpp) -----------------------------------------------
py::object get_history_space_parameter(py::handle self, py::object *a);
py::object put_history_space_store(py::handle self, py::object *a);
py::object get_parameter_history(py::handle self, py::object *a);

// ---- tree, search and descriptions (tree.cpp) ------------------------------------------
py::object get_space_parameter_by_tree(py::handle self, py::object *a);
py::object search_space_parameters(py::handle self, py::object *a);
py::object get_parameter_description(py::handle self, py::object *a);

// ---- submission and removal (submission.cpp) -------------------------------------------
py::object submit_space_parameter(py::handle self, py::object *a);
py::object remove_space_parameter(py::handle self, py::object *a);

// ---- device groups and spaces (management.cpp) -----------------------------------------
py::object list_groups(py::handle self, py::object *a);
py::object create_group(py::handle self, py::object *a);
py::object create_space(py::handle self, py::object *a);
py::object list_spaces(py::handle self, py::object *a);
py::object hide_space(py::handle self, py::object *a);
py::object show_space(py::handle self, py::object *a);

// ---- experiment folders and listings (folders.cpp) -------------------------------------
py::object create_exp_folder(py::handle self, py::object *a);
py::object list_exps(py::handle self, py::object *a);
py::object list_new_exps(py::handle self, py::object *a);
py::object count_exps_by_folder(py::handle self, py::object *a);
py::object list_exps_by_folder(py::handle self, py::object *a);

}  // namespace solvarin::cloud_fleet
