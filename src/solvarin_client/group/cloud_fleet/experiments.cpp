// Experiments on the service: submission as an experiment file, the experiment cache
// directory, reading an experiment back, queries, termination and attachments.
//
// The experiment model is imported when these members run, never when the module loads:
// it depends on this module through the gate-lowerer registry. Files that other readers
// may meet (the local copy of an experiment file, downloaded attachments) are written to a
// temporary and renamed, so a file that exists is a complete one. The experiment cache has a
// folder per run, and a writer seldom comes back to one: its temporaries are made in the
// cache's top folder (<group cache>/exp) and renamed down into the run's, so what a killed
// writer left is removed by the next process that writes any run's file.
#include "fleet.hpp"

#include <string_view>

using namespace pybind11::literals;

namespace solvarin::cloud_fleet {

namespace {

// The contents of `data`, a bytes object (TypeError for anything else), valid while it lives.
std::string_view bytes_of(py::handle data) {
  char *bytes = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &size) != 0) throw py::error_already_set();
  return std::string_view(bytes, static_cast<size_t>(size));
}

py::object experiment_class() {
  return support::module_attr("solvarin_client.experiment.experiment", "Experiment");
}

// The experiment cache's top folder, <group cache>/exp (the group cache made if missing).
py::object experiment_cache_root(py::handle self) {
  return self.attr("create_cache_dir")() + py::str("/exp");
}

// The experiment cache directory: <group cache>/exp/<local day>/<id>.
py::object experiment_directory(py::handle self, py::handle timestamp, py::handle exp_id) {
  py::object path = experiment_cache_root(self);
  make_directory_if_missing(path);
  py::object time = global("time");
  py::object day = time.attr("strftime")("%Y%m%d", time.attr("localtime")(timestamp));
  path = path + py::str("/") + day;
  make_directory_if_missing(path);
  if (!exp_id.is_none()) {
    path = path + py::str("/") + py::str(exp_id);
    make_directory_if_missing(path);
  }
  return path;
}

// `data` (bytes) written to `path`, a file of a run's folder in the experiment cache, through
// a temporary in the cache's top folder.
void write_cache_file(py::handle self, py::handle path, py::handle data) {
  const std::string_view bytes = bytes_of(data);
  py::object staging = experiment_cache_root(self);
  support::atomic_write_file_staged(support::fspath(staging), support::fspath(path), bytes);
}

void decode_progress(py::handle record) {
  try {
    record["progress"] = global("json").attr("loads")(record["progress"]);
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception)) throw;
  }
}

}  // namespace

void write_file_atomically(py::handle path, py::handle data) {
  support::atomic_write_file(support::fspath(path), bytes_of(data));
}

void clear_dead_temporaries(py::handle cache_dir) {
  const std::string folder = support::fspath(cache_dir);
  py::gil_scoped_release unlocked;
  support::remove_dead_temporaries(folder);
}

py::object storage_client(py::handle self) {
  py::object client = self.attr("minio");
  if (client.is_none()) {
    client = global("get_minio_client")("organization_id"_a = self.attr("organization_id"));
    self.attr("minio") = client;
  }
  return client;
}

void require_permission(py::handle allowed) {
  if (!support::truth(allowed)) support::raise(PyExc_RuntimeError, "Permission denied.");
}

// Arguments: title, desc.
py::object create_exp(py::handle self, py::object *a) {
  return experiment_class()(a[0], a[1], self);
}

// Arguments: create_timestamp, exp_id.
py::object create_exp_cache_dir(py::handle self, py::object *a) {
  return experiment_directory(self, a[0], a[1]);
}

// Arguments: exp_create_timestamp, exp_id.
py::object create_result_cache_dir(py::handle self, py::object *a) {
  return experiment_directory(self, a[0], a[1]);
}

// Arguments: exp, space_timestamp, template_name, source, attachment, exp_folder_id,
// exp_folder_path, priority.
py::object submit_exp(py::handle self, py::object *a) {
  py::object exp = a[0];
  require_permission(global("check_device_permission_by_name")(self.attr("group_name")));
  py::object space_id = selected_space(self);
  py::object client = storage_client(self);
  exp.attr("attachment") = a[4].is_none() ? py::dict() : a[4];
  exp.attr("valid")();
  py::object space_timestamp = a[1].is_none() ? now_seconds() : a[1];
  py::object template_name = a[2];
  py::object template_id = exp.attr("template");
  if (!template_id.is_none()) {
    support::require_exact(template_id, &PyUnicode_Type, "template_name");
    template_name = template_id;
  }
  // Neither the experiment nor the caller names a template.
  if (template_name.is_none()) template_name = py::str("No Template");
  py::object folder_id = a[5];
  if (folder_id.is_none() && !a[6].is_none()) {
    py::object folder = self.attr("create_exp_folder")(space_id, "folder_path"_a = a[6]);
    folder_id = support::real_as_int_or_none(folder.attr("get")("exp_folder_id"), "exp_folder_id");
  }
  py::object data = global("msgpack").attr("packb")(exp.attr("serialize")());
  py::object address = client.attr("upload")(py::str(space_id), data, "exp", "vqexp");
  py::object resource = global("add_resource")("", "vqexp", global("json").attr("dumps")(address),
                                               "exp", "SDK",
                                               "device_group_id"_a = self.attr("device_group_id"));
  py::object job = global("create_job_run")(
      self.attr("organization_id"), self.attr("group_name"), space_id, exp.attr("title"),
      exp.attr("desc"), "resource_id"_a = resource["resource_id"], "source"_a = a[3],
      "space_timestamp"_a = space_timestamp, "template_name"_a = template_name,
      "exp_folder_id"_a = folder_id, "priority"_a = a[7]);
  py::object exp_id = job["job_run_id"];
  // The job run exists: a copy that cannot be kept is reported, and the id still returned.
  try {
    py::object directory =
        self.attr("create_exp_cache_dir")("create_timestamp"_a = now_seconds(), "exp_id"_a = exp_id);
    write_cache_file(self, directory + py::str("/") + py::str(exp_id) + py::str(".vqexp"), data);
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception)) throw;
    support::print(py::str("Warning: Failed to keep a local copy of experiment {}: {}")
                       .format(exp_id, py::str(support::exception_value(caught))));
  }
  return exp_id;
}

// Arguments: exp_id, set_space.
py::object get_experiment_detail(py::handle self, py::object *a) {
  py::object exp_id = a[0];
  py::object record = global("get_job_run_detail")("job_run_id"_a = exp_id);
  py::object directory = self.attr("create_exp_cache_dir")(record["create_time"], "exp_id"_a = exp_id);
  py::object space_id = record.attr("get")("space_id");
  if (space_id.is_none()) {
    support::raise(PyExc_RuntimeError,
                   py::str("Experiment {} does not have space_id").format(exp_id));
  }
  py::object space_detail = global("get_space_detail")(space_id);
  if (support::truth(a[1])) {
    py::object name = space_detail.attr("get")("space_name");
    if (!name.is_none() && support::truth(name)) self.attr("set_space")(name);
  }
  py::object path = directory + py::str("/") + py::str(exp_id) + py::str(".vqexp");
  py::object data;
  if (path_exists(path)) {
    py::object file = support::module_attr("builtins", "open")(path, "rb");
    try {
      data = file.attr("read")();
    } catch (py::error_already_set &) {
      file.attr("close")();
      throw;
    }
    file.attr("close")();
  } else {
    py::object client = storage_client(self);
    py::list ids;
    ids.append(record["resource_id"]);
    py::object info = global("get_resource_info")(ids);
    if (!py::object(info["total"]).equal(py::int_(1))) {
      support::raise(PyExc_RuntimeError, message("group_exp_resource_id_not_set", exp_id));
    }
    data = client.attr("download")(info["list"][py::int_(0)]["uri"]);
    write_cache_file(self, path, data);
  }
  py::object decoded = global("msgpack_loads")(data);
  py::object experiment = experiment_class().attr("deserialize")(decoded, "group"_a = self);
  decode_progress(record);
  return py::make_tuple(experiment, record, space_detail);
}

// Arguments: exp_id.
py::object get_experiment(py::handle, py::object *a) {
  return global("get_job_run_detail")("job_run_id"_a = a[0]);
}

py::object get_experiment_status(py::handle, py::object *a) {
  py::object record = global("get_job_run_detail")("job_run_id"_a = a[0]);
  decode_progress(record);
  return record;
}

py::object get_experiment_msg(py::handle, py::object *a) {
  py::object messages = global("get_job_run_msg")(a[0]);
  py::object time = global("time");
  for (py::handle record : messages) {
    record["timestamp"] =
        time.attr("strftime")("%Y-%m-%d %H:%M:%S", time.attr("localtime")(record["timestamp"]));
  }
  return messages;
}

py::object terminate_exp(py::handle, py::object *a) {
  return global("terminate_job_run")("job_run_id"_a = a[0]);
}

// Arguments: indicator, filename, data, file_format.
py::object upload_exp_attachment(py::handle self, py::object *a) {
  py::object address = storage_client(self).attr("upload")(a[0], a[2], "exp_attachment", a[3]);
  py::object resource = global("add_resource")(
      a[1], a[3], global("json").attr("dumps")(address), "exp_attachment", "SDK",
      "device_group_id"_a = self.attr("device_group_id"));
  return support::real_as_int_or_none(resource["resource_id"], "resource_id");
}

// Arguments: exp_id.
py::object download_exp_attachment(py::handle self, py::object *a) {
  py::dict downloaded;
  py::tuple detail = self.attr("get_experiment_detail")(a[0]);
  py::object attachments = detail[0].attr("attachment");
  if (attachments.is_none() || !support::truth(attachments)) return downloaded;
  py::list ids(attachments.attr("values")());
  py::object info = global("get_resource_info")(ids);
  if (py::object(info["total"]).equal(py::int_(0))) return downloaded;
  py::object client = storage_client(self);
  py::object directory =
      self.attr("create_exp_cache_dir")("create_timestamp"_a = now_seconds(), "exp_id"_a = a[0]);
  py::object os_path = global("os").attr("path");
  for (py::handle record : info["list"]) {
    py::object uri = record["uri"];
    py::object name = record["file_name"];
    py::object format = record["file_format"];
    // The last component only: a name holding separators stays inside the folder.
    py::object path = directory + py::str("/") + os_path.attr("basename")(name);
    if (!support::truth(os_path.attr("isfile")(path))) {
      write_cache_file(self, path, client.attr("download")(uri));
    }
    py::dict entry;
    entry["file_name"] = name;
    entry["format"] = format;
    entry["absolute_path"] = path;
    downloaded[name] = entry;
  }
  return downloaded;
}

}  // namespace solvarin::cloud_fleet
