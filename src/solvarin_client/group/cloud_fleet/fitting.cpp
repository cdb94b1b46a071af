// Fitting results: the figure, its thumbnail and the fit's table stored as resources of
// kind "fitting" (through object storage, or as copies below the local data directory in
// the local connection mode), the record that ties them to an experiment, the selected
// parameter changes applied to the experiment's space, and reading a record back.
#include "fleet.hpp"

using namespace pybind11::literals;

namespace solvarin::cloud_fleet {

namespace {

constexpr const char *kSelectedTable = "__SELECTED_SPACE_PARAMETER_UPDATING__";
constexpr const char *kKeyDefault = "^\\/[^\\/]+(\\/[^\\/]+)+$";

bool local_mode() {
  py::object mode = global("get_connection_type")();
  return mode.equal(py::str("local"));
}

// (thumbnail path, extension) of the figure, or "Cannot compress image (...) to 128 format: ".
py::tuple thumbnail_of(py::handle img_file) {
  try {
    return global("compress_image_to_128")(img_file);
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception)) throw;
    support::raise_in_handler(PyExc_RuntimeError,
                              py::str("Cannot compress image ({}) to 128 format: {}")
                                  .format(img_file, py::str(support::exception_value(caught))),
                              caught);
  }
}

// Uploads one file as a "fitting" object and registers its address; the file is held open
// until its resource is registered.
py::object store_fitting_file(py::handle self, py::handle client, py::handle indicator,
                              py::handle path, py::handle format) {
  py::object file = support::module_attr("builtins", "open")(path, "rb");
  try {
    py::object address = client.attr("upload")(indicator, file.attr("read")(), "fitting", format);
    py::object resource = global("add_resource")(
        "", format, global("json").attr("dumps")(address), "fitting", "SDK",
        "device_group_id"_a = self.attr("device_group_id"));
    py::object resource_id = resource["resource_id"];
    file.attr("close")();
    return resource_id;
  } catch (py::error_already_set &) {
    file.attr("close")();
    throw;
  }
}

// A path below `directory` for `name` that no other file holds, claimed by creating it:
// the name itself, else "<stem>_2<ext>", "<stem>_3<ext>", ... An experiment may have several
// fitting results (the host's preview, a user's fits), whose copies must not replace each
// other's.
py::object claim_local_path(py::handle directory, py::handle name) {
  py::object os = global("os");
  py::object join = os.attr("path").attr("join");
  py::tuple parts = os.attr("path").attr("splitext")(name);
  const int flags = py::cast<int>(os.attr("O_CREAT")) | py::cast<int>(os.attr("O_EXCL")) |
                    py::cast<int>(os.attr("O_WRONLY"));
  for (int n = 1;; ++n) {
    py::object candidate =
        n == 1 ? py::object(py::reinterpret_borrow<py::object>(name))
               : py::object(py::str("{}_{}{}").format(parts[0], n, parts[1]));
    py::object target = join(directory, candidate);
    try {
      os.attr("close")(os.attr("open")(target, flags, 0644));
      return target;
    } catch (py::error_already_set &caught) {
      if (!support::matches(caught, PyExc_FileExistsError)) throw;
    }
  }
}

// Copies one file below the local data directory and registers the copy by its path.
py::object keep_local_file(py::handle self, py::handle source, py::handle directory,
                           py::handle name, py::handle format) {
  py::object target = claim_local_path(directory, name);
  global("shutil").attr("copy2")(source, target);
  py::object resource = global("add_resource")(
      "", format, py::str(target), "fitting", "SDK",
      "device_group_id"_a = self.attr("device_group_id"),
      "organization_id"_a = self.attr("organization_id"));
  return resource["resource_id"];
}

py::object local_fitting_directory() {
  py::object os = global("os");
  py::object directory = os.attr("path").attr("join")(global("get_local_store_dir")(), "oss", "fitting");
  os.attr("makedirs")(directory, "exist_ok"_a = true);
  return directory;
}

void write_selected_table(py::handle table_store, py::handle space_parameters) {
  py::object column = global("Column");
  py::list columns;
  columns.append(column("key", "string", true, true, kKeyDefault, py::none()));
  columns.append(column("type", "string", true, false, py::none(), py::none()));
  columns.append(column("value", "string", false, false, py::none(), py::none()));
  table_store.attr("create_table")(kSelectedTable, columns);
  for (py::handle change : space_parameters) {
    py::dict row;
    row["key"] = change["key"];
    row["type"] = change["type"];
    row["value"] = change["value"];
    table_store.attr("insert")(kSelectedTable, row);
  }
}

// Applies the selected table to the experiment's space. Selecting that space may move the
// fleet to another space than the one checked on entry: that space is checked as well.
void update_space_from_table(py::handle self, py::handle table_store, py::handle exp_id,
                             py::handle space_id) {
  if (!support::contains(table_store.attr("tables"), py::str(kSelectedTable))) return;
  self.attr("get_experiment_detail")(exp_id, true);
  py::object selected = self.attr("space_id");
  if (!selected.equal(space_id)) {
    require_permission(global("check_space_permission_by_id")(selected));
  }
  py::list keys, values, types;
  for (py::handle row : table_store.attr("select")(kSelectedTable)) {
    keys.append(row["key"]);
    values.append(row["value"]);
    types.append(row["type"]);
  }
  self.attr("set_space_parameter")(self.attr("deserialize_parameter")(keys, values, types));
  self.attr("submit_space_parameter")("experiment_id"_a = exp_id);
}

py::object record_fitting_result(py::handle space_id, py::handle exp_id, py::handle big,
                                 py::handle small, py::handle data_id) {
  py::list experiments;
  experiments.append(exp_id);
  return global("add_fitting_result")(space_id, experiments, big, small, data_id);
}

py::object table_store_of(py::handle table_file) {
  return global("JSONDatatable")(table_file);
}

}  // namespace

// Arguments: exp_id.
py::object read_fitting_result(py::handle self, py::object *a) {
  storage_client(self);
  py::object records = global("get_fitting_result")(a[0]);
  if (records.is_none() || !support::truth(records)) return py::none();
  py::object record = records[py::int_(0)];
  record["related_exp"] = record["exp_id_list"];
  return record;
}

// Arguments: space_id, exp_id, img_file.
py::object upload_fit_image(py::handle self, py::object *a) {
  require_permission(global("check_space_permission_by_id")(a[0]));
  py::object client = storage_client(self);
  py::tuple thumb = thumbnail_of(a[2]);
  py::str decimal(a[1]);
  py::object big = store_fitting_file(self, client, decimal + py::str("_fitting_img"), a[2], thumb[1]);
  py::object small =
      store_fitting_file(self, client, decimal + py::str("_fitting_img_thumb"), thumb[0], thumb[1]);
  return py::make_tuple(big, small);
}

// Arguments: space_id, exp_id, img_file, table_file, space_parameters, update_space.
py::object submit_fitting_result(py::handle self, py::object *a) {
  require_permission(global("check_space_permission_by_id")(a[0]));
  py::object changes = a[4].is_none() ? py::list() : a[4];
  if (a[3].is_none()) {
    support::raise(PyExc_RuntimeError, "table_file is required for submit_fitting_result.");
  }
  const bool update = support::truth(a[5]);
  py::str decimal(a[1]);
  py::str figure_name = decimal + py::str("_fitting_img");
  py::str thumb_name = decimal + py::str("_fitting_img_thumb");
  py::str table_name = decimal + py::str("_data_table");
  if (local_mode()) {
    py::tuple thumb = thumbnail_of(a[2]);
    py::object directory = local_fitting_directory();
    py::object extension = thumb[1];
    py::object big = keep_local_file(self, a[2], directory, figure_name + extension, extension);
    py::object small = keep_local_file(self, thumb[0], directory, thumb_name + extension, extension);
    py::object data_id =
        keep_local_file(self, a[3], directory, table_name + py::str(".json"), py::str("json"));
    if (update) {
      py::object table_store = table_store_of(a[3]);
      write_selected_table(table_store, changes);
      update_space_from_table(self, table_store, a[1], a[0]);
    }
    return record_fitting_result(a[0], a[1], big, small, data_id);
  }
  py::object client = storage_client(self);
  py::tuple thumb = thumbnail_of(a[2]);
  py::object big = store_fitting_file(self, client, figure_name, a[2], thumb[1]);
  py::object small = store_fitting_file(self, client, thumb_name, thumb[0], thumb[1]);
  if (update) write_selected_table(table_store_of(a[3]), changes);
  py::object data_id = store_fitting_file(self, client, table_name, a[3], py::str("json"));
  if (update) update_space_from_table(self, table_store_of(a[3]), a[1], a[0]);
  return record_fitting_result(a[0], a[1], big, small, data_id);
}

// Arguments: space_id, exp_id, big_img_id, small_img_id, table_file, space_parameters,
// update_space.
py::object submit_fitting_result_with_img_id(py::handle self, py::object *a) {
  require_permission(global("check_space_permission_by_id")(a[0]));
  py::object changes = a[5].is_none() ? py::list() : a[5];
  const bool update = support::truth(a[6]);
  py::str table_name = py::str(a[1]) + py::str("_data_table");
  if (local_mode()) {
    py::object data_id = keep_local_file(self, a[4], local_fitting_directory(),
                                         table_name + py::str(".json"), py::str("json"));
    if (update) {
      py::object table_store = table_store_of(a[4]);
      write_selected_table(table_store, changes);
      update_space_from_table(self, table_store, a[1], a[0]);
    }
    return record_fitting_result(a[0], a[1], a[2], a[3], data_id);
  }
  py::object client = storage_client(self);
  if (update) write_selected_table(table_store_of(a[4]), changes);
  py::object data_id = store_fitting_file(self, client, table_name, a[4], py::str("json"));
  if (update) update_space_from_table(self, table_store_of(a[4]), a[1], a[0]);
  return record_fitting_result(a[0], a[1], a[2], a[3], data_id);
}

}  // namespace solvarin::cloud_fleet
