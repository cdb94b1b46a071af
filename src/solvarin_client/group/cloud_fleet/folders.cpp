// Experiment folder paths and the experiment listings of a space, with the experiment id
// of each listed record under "exp_id".
#include "fleet.hpp"

using namespace pybind11::literals;

namespace solvarin::cloud_fleet {

namespace {

// The folder names of a path: white space, then slashes, stripped at both ends; pieces
// holding only white space skipped; every other piece kept exactly as written.
py::list folder_names(py::handle folder_path) {
  py::str path = py::reinterpret_borrow<py::str>(folder_path);
  py::str stripped = path.attr("strip")();
  if (py::len(stripped) == 0) support::raise(PyExc_ValueError, "folder_path cannot be empty");
  py::str normalised = stripped.attr("strip")("/");
  if (py::len(normalised) == 0) {
    support::raise(PyExc_ValueError, "folder_path cannot be empty after normalization");
  }
  py::list names;
  for (py::handle piece : normalised.attr("split")("/")) {
    if (py::len(piece.attr("strip")()) > 0) names.append(piece);
  }
  if (py::len(names) == 0) {
    support::raise(PyExc_ValueError, "folder_path must contain at least one folder name");
  }
  return names;
}

py::object with_exp_ids(py::object data) {
  for (py::handle record : data["list"]) {
    record["exp_id"] = record["job_run_id"];
    record.attr("__delitem__")("job_run_id");
  }
  return data;
}

}  // namespace

// Arguments: space_id, folder_path.
py::object create_exp_folder(py::handle self, py::object *a) {
  py::list names = folder_names(a[1]);
  py::object list_children = global("list_exp_folders_by_parent");
  py::object parent = py::none();
  py::object current = py::none();
  for (py::handle name : names) {
    py::object children = list_children("device_group_name"_a = self.attr("group_name"),
                                        "space_id"_a = a[0], "parent_exp_folder_id"_a = parent);
    py::object found = py::none();
    for (py::handle child : children) {
      if (child.attr("get")("exp_folder_name").equal(name)) {
        found = py::reinterpret_borrow<py::object>(child);
        break;
      }
    }
    current = found.is_none() ? global("create_exp_folder")("space_id"_a = a[0],
                                                            "exp_folder_name"_a = name,
                                                            "parent_exp_folder_id"_a = parent)
                              : found;
    parent = current["exp_folder_id"];
  }
  return current;
}

// Arguments: space_id, page, per_page.
py::object list_exps(py::handle, py::object *a) {
  return with_exp_ids(global("list_job_runs")(a[0], a[1], a[2]));
}

// Arguments: space_id, since_exp_id, exp_folder_id, limit.
py::object list_new_exps(py::handle, py::object *a) {
  return with_exp_ids(global("list_new_experiments")(a[0], a[1], a[2], a[3]));
}

// Arguments: space_id, exp_folder_id.
py::object count_exps_by_folder(py::handle, py::object *a) {
  return global("count_experiments_by_folder")(a[0], a[1]);
}

// Arguments: space_id, exp_folder_id, before_exp_id, limit.
py::object list_exps_by_folder(py::handle, py::object *a) {
  return with_exp_ids(global("list_job_runs_by_folder")(a[0], a[1], a[2], a[3]));
}

}  // namespace solvarin::cloud_fleet
