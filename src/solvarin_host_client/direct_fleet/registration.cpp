// DirectFleet's side of the service for a direct experiment: its registration as a job run
// with a push register, the chunked push of its results, and its fitting files.
#include "direct_fleet.hpp"

#include <functional>

namespace solvarin::direct_fleet {

using namespace pybind11::literals;

namespace {

// Makes the storage client on first use and keeps it on self.minio, so later registrations and
// pushes reuse it. Callers run it before they touch self.minio, which is None until then.
void ensure_storage_client(py::handle self) {
  if (self.attr("minio").is_none()) {
    self.attr("minio") =
        mod("get_minio_client")("organization_id"_a = self.attr("organization_id"));
  }
}

// The number of sweep points that one data_shape value gives.
py::object point_count(py::handle value) {
  // A plain integer is already the count and goes back unchanged. A bool passes here too, since
  // Python's bool is a subclass of int.
  if (PyLong_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  if (PyList_Check(value.ptr()) ||
      support::is_instance(value, support::module_attr("numpy", "ndarray"))) {
    // Only the length counts, not the values: [0.1, 0.2, 0.3] gives 3, and an array of several
    // axes gives the length of its first.
    return py::int_(py::len(value));
  }
  support::raise(PyExc_TypeError, "seq must be int or list or np.ndarray");
}

// What registration needs of an experiment, whichever way it came: the object to serialize, the
// number of points of the whole sweep, and the points per dimension in order. The last two go into
// the push register, where push_result reads them.
struct Mirror {
  py::object exp;
  py::object total;
  py::list shape;
};

// The mirror experiment of a data shape: one linear sweep of N points per dimension, in
// the shape's order; not compiled.
Mirror mirror_of(py::dict data_shape, py::object title, py::object desc) {
  // The total starts at 1 because it is a product. An empty data_shape therefore keeps total 1 and
  // an empty shape, which push_result treats as a single-push experiment.
  Mirror mirror{mod("Experiment")("title"_a = title, "desc"_a = desc), py::int_(1), py::list()};
  Py_ssize_t dim = 0;
  for (auto item : data_shape) {
    py::object key = py::reinterpret_borrow<py::object>(item.first);
    py::object n = point_count(item.second);
    // Compared as Python integers, so a huge count cannot overflow. Zero passes and makes the
    // total 0.
    if (support::compare(n, py::int_(0), Py_LT)) {
      support::raise(
          PyExc_ValueError,
          concat("A dimension cannot have fewer than 0 points: ", py::repr(key), " has ", n));
    }
    // For {"x": 5, "y": [0.1, 0.2, 0.3]} the scripts hold linear(0, 4, 5) with dim = 0 and
    // linear(0, 2, 3) with dim = 1; the shape becomes [5, 3] and the total 15. The sweep runs over
    // point indices, not over the values given.
    py::str script = concat("# Dim ", py::int_(dim), " index: ", key, "\nseq = linear(0, ",
                            n - py::int_(1), ", ", n, ")\ndim = ", py::int_(dim));
    mirror.exp.attr("set_space_parameter_script")(key, script);
    mirror.shape.append(n);
    mirror.total = mirror.total * n;
    ++dim;
  }
  return mirror;
}

}  // namespace

// Registers in a fixed chain, each step using the one before: the serialized experiment is
// uploaded, its location becomes a resource, the resource's id goes into the job run, and the
// run's id becomes the experiment id. The register on self is replaced last, so an error on the
// way leaves the previous one in place.
py::object reg_exp_id(py::object self, py::object space_id, py::object exp_folder_path,
                      py::object exp_obj, py::object data_shape, py::object title, py::object desc,
                      py::object space_timestamp) {
  // The arguments are checked before anything is uploaded or created, so a wrong type leaves no
  // record behind.
  space_id = as_int(space_id, "space_id");
  require_str(exp_folder_path, "exp_folder_path");
  require_dict_or_none(data_shape, "data_shape");
  require_str_or_none(title, "title");
  require_str_or_none(desc, "desc");
  space_timestamp = as_int_or_none(space_timestamp, "space_timestamp");
  // No title or description is an empty one: the experiment and the run both refuse None.
  if (title.is_none()) title = py::str("");
  if (desc.is_none()) desc = py::str("");

  ensure_storage_client(self);
  if (space_timestamp.is_none()) space_timestamp = as_int(mod("time").attr("time")(), "time");
  Mirror mirror;
  if (exp_obj.is_none()) {
    if (data_shape.is_none()) {
      support::raise(PyExc_ValueError, "reg_exp_id needs exp_obj or data_shape");
    }
    mirror = mirror_of(data_shape, title, desc);
  } else {
    // A given experiment takes precedence: data_shape is ignored, and the title and desc arguments
    // are replaced by the experiment's own. It is compiled before its step total and sweep lengths
    // are read.
    exp_obj.attr("compile_scripts")(self);
    mirror.exp = exp_obj;
    mirror.total = exp_obj.attr("total_sweep_steps");
    mirror.shape = py::list(exp_obj.attr("compiled_sweep_len"));
    title = exp_obj.attr("title");
    desc = exp_obj.attr("desc");
    require_str_or_none(title, "title");
    require_str_or_none(desc, "desc");
  }
  py::object packed = mod("msgpack").attr("packb")(mirror.exp.attr("serialize")());
  py::object location =
      self.attr("minio").attr("upload")(py::str(space_id), packed, "exp", "vqexp");
  py::object resource =
      mod("add_resource")("", "vqexp", mod("json").attr("dumps")(location), "exp", "Direct",
                          "device_group_id"_a = self.attr("device_group_id"));
  py::object run = mod("create_job_run")(
      self.attr("organization_id"), self.attr("group_name"), space_id, title, desc,
      "resource_id"_a = resource["resource_id"], "source"_a = "Direct",
      "space_timestamp"_a = space_timestamp, "template_name"_a = "No Template",
      "exp_folder_path"_a = exp_folder_path);
  py::object run_id = run["job_run_id"];
  mod("upload_job_run_status")(run_id, mod("RUNNING"));
  // The state that push_result carries from one chunk to the next. There is one register per fleet
  // object, so registering a new experiment ends pushing to the one before it.
  py::dict reg;
  reg["exp_id"] = run_id;
  reg["chunk_id"] = py::int_(0);
  reg["steps"] = py::int_(0);
  reg["last_upload_step"] = py::int_(0);
  reg["total_step"] = mirror.total;
  reg["shape"] = mirror.shape;
  self.attr("push_res_reg") = reg;
  self.attr("current_exp_id") = run_id;
  return run_id;
}

namespace {

constexpr int kPushAttempts = 20;

// One service call of a push, tried up to 20 times with a pause of 1 s between attempts;
// ordinary errors are retried, an interruption is not.
py::object with_retries(const char *prefix, const char *failure,
                        const std::function<py::object()> &call) {
  // The loop has no condition: it ends by returning the call's result or by throwing. Twenty
  // failures mean 19 pauses, as the last one raises at once.
  for (int left = kPushAttempts;;) {
    try {
      return call();
    } catch (py::error_already_set &caught) {
      // KeyboardInterrupt and SystemExit do not derive from Exception, so they leave here at the
      // first attempt.
      if (!support::matches(caught, PyExc_Exception)) throw;
      --left;
      if (left == 0) {
        support::HandlingScope scope(caught);
        // The error carries two arguments, the failure text and the last exception's value, not
        // one joined string.
        support::raise(PyExc_RuntimeError,
                       py::make_tuple(failure, support::exception_value(caught)));
      }
      support::print(
          concat(prefix, error_text(caught), "\nLeft retry times: ", py::int_(left), "."));
      pause(1.0);
    }
  }
}

// Reads a file into bytes and closes it on both paths, the failing read included, before the error
// goes on.
py::bytes read_whole(py::handle path) {
  py::object file = support::module_attr("builtins", "open")(path, "rb");
  try {
    py::bytes data = file.attr("read")();
    file.attr("close")();
    return data;
  } catch (py::error_already_set &) {
    file.attr("close")();
    throw;
  }
}

}  // namespace

// Sends one chunk of results for the registered experiment. Everything is checked first, then the
// chunk is built, saved and read back, and three service calls publish it; the register changes
// only after the last of them.
py::object push_result(py::object self, py::object exp_id, py::object direct_exp_id,
                       py::object res_obj) {
  exp_id = as_int(exp_id, "exp_id");
  direct_exp_id = as_int(direct_exp_id, "direct_exp_id");
  py::dict reg = self.attr("push_res_reg");
  // After a final push the register is an empty dict, so a further push for the same experiment is
  // refused here as well.
  if (!support::contains(reg, py::str("exp_id")) ||
      !support::compare(reg["exp_id"], exp_id, Py_EQ)) {
    support::raise(PyExc_RuntimeError, concat("Cannot push result for Exp ", exp_id, "."));
  }
  py::list keys;
  py::dict batch;
  // Null until the first field is seen, which keeps "no field" apart from a field of length 0:
  // empty columns pass the check below, an empty res_obj does not.
  py::object data_len;
  for (auto item : res_obj.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::list entries(pair[1]);
    py::int_ count(py::len(entries));
    if (data_len && !data_len.equal(count)) {
      support::raise(PyExc_RuntimeError, "All data fields should have the save length.");
    }
    data_len = count;
    batch[pair[0]] = entries;
  }
  if (!data_len) {
    support::raise(PyExc_ValueError, concat("No data field to push for Exp ", exp_id, "."));
  }
  py::object total = reg["total_step"];
  py::object steps = reg["steps"];
  py::object steps_after = steps + data_len;
  // An experiment of one point takes its data in one push of any length: 200 entries are accepted,
  // and the progress then reads "200/1".
  const bool single = total.equal(py::int_(1));
  // Points past the sweep's end would never make a push final, leaving the run open.
  if (!single && support::compare(steps_after, total, Py_GT)) {
    support::raise(PyExc_RuntimeError, concat("Cannot push ", data_len, " points for Exp ", exp_id,
                                              ": ", steps, " of ", total, " pushed."));
  }
  ensure_storage_client(self);

  py::object chunk_id = reg["chunk_id"];
  py::object start = reg["last_upload_step"];
  py::object chunk =
      mod("Result")("complete"_a = false, "final"_a = false, "chunk_id"_a = chunk_id,
                    "item_id_start"_a = start, "data"_a = py::none(), "dims"_a = reg["shape"]);
  py::object attachment = chunk.attr("attachment");
  // Only the first chunk names the experiment, group and space. Its start_time is the time of the
  // first push, not of the registration.
  if (chunk_id.equal(py::int_(0))) {
    attachment["exp_id"] = exp_id;
    attachment["direct_exp_id"] = direct_exp_id;
    attachment["group_name"] = self.attr("group_name");
    attachment["space_id"] = self.attr("space_id");
    attachment["start_time"] = mod("time").attr("time")();
  }
  // With a total of 15, pushes of 10 and 5 give a RUNNING chunk and then a final one that is not
  // complete. One push of 15 is both, since complete means that this chunk alone holds the whole
  // result.
  const bool final = single || steps_after.equal(total);
  const bool complete = single || (final && steps.equal(py::int_(0)));
  if (final) attachment["end_time"] = mod("time").attr("time")();
  chunk.attr("put_data")(batch);
  chunk.attr("final") = py::bool_(final);
  chunk.attr("complete") = py::bool_(complete);
  py::object piece_status = mod(final ? "COMPLETE" : "RUNNING");

  py::str path =
      concat(self.attr("create_cache_dir")(), "/", exp_id, "_", chunk_id, ".vqres_chunk");
  chunk.attr("save_to_file")(path);
  // Read once, outside the retries, so each upload attempt sends the same bytes.
  py::bytes data = read_whole(path);

  // The three calls are retried separately: a failing insert does not repeat an upload that
  // succeeded.
  py::object location =
      with_retries("Upload file to OSS failed: ", "Upload file to OSS failed:", [&] {
        return self.attr("minio").attr("upload")("indicator"_a = "res", "data"_a = data,
                                                 "file_cate"_a = "result",
                                                 "file_format"_a = "vqres");
      });
  py::object resource_id = with_retries(
      "Insert data into resource list failed: ", "Insert data into resource list failed:", [&] {
        py::object record =
            mod("add_resource")("", "vqres", mod("json").attr("dumps")(location), "result", "SDK",
                                "device_group_name"_a = self.attr("group_name"));
        // The conversion looks the key up inside the retried call, so a reply without resource_id
        // counts as a failed attempt.
        return py::object(record["resource_id"]);
      });
  with_retries("Update experiment result failed: ", "Update experiment result failed:", [&] {
    py::str progress = concat(steps_after, "/", total);
    return mod("upload_result")(exp_id, resource_id, progress, "piece_id"_a = chunk_id,
                                "piece_start"_a = start, "piece_end"_a = steps_after,
                                "piece_status"_a = piece_status, "final_piece"_a = final);
  });
  // The register moves on only now, so a push that failed above can be repeated as it was.
  reg["steps"] = steps_after;
  // These writes reach self because reg refers to the same dict as self.push_res_reg, not to a
  // copy.
  reg["chunk_id"] = chunk_id + py::int_(1);
  reg["last_upload_step"] = start + data_len;
  if (final) self.attr("push_res_reg") = py::dict();
  // A push that failed earlier leaves its file behind; repeating it saves to the same path, as the
  // chunk number has not moved.
  mod("os").attr("remove")(path);
  return py::none();
}

// ---- fitting files ------------------------------------------------------------------------

namespace {

py::object fit_dir(py::handle exp_id, py::handle device_group_name, py::handle create_time) {
  return mod("get_fit_cache_dir")(device_group_name, create_time, exp_id);
}

}  // namespace

// Only works out the path and writes no image: experiment 42 gives plot_42.png in the directory
// that fit_tbl uses for the same arguments.
py::object fit_png(py::object, py::object exp_id, py::object device_group_name,
                   py::object create_time) {
  exp_id = as_int(exp_id, "exp_id");
  require_str(device_group_name, "device_group_name");
  create_time = as_int(create_time, "create_time");
  return concat(fit_dir(exp_id, device_group_name, create_time), "/plot_", exp_id, ".png");
}

py::object fit_tbl(py::object, py::object exp_id, py::object device_group_name,
                   py::object create_time, py::object data) {
  exp_id = as_int(exp_id, "exp_id");
  require_str(device_group_name, "device_group_name");
  create_time = as_int(create_time, "create_time");
  require_dict_or_none(data, "data");
  py::str path =
      concat(fit_dir(exp_id, device_group_name, create_time), "/result_table_", exp_id, ".json");
  py::object table = mod("Fitter").attr("make_json_datatable")(path);
  py::dict marker;
  marker["key"] = "NOT AVAILABLE ON DIRECT LINE MODE";
  marker["value"] = "";
  marker["type"] = "";
  table.attr("insert")("__SPACE_PARAMETER_UPDATING__", marker);
  // None leaves the __USER_DATA__ table out, while an empty dict creates it without rows.
  if (!data.is_none()) {
    py::object column = mod("Column");
    py::list columns;
    columns.append(column("key", "str", true, true));
    columns.append(column("value", "string", false, false));
    table.attr("create_table")("__USER_DATA__", columns);
    for (auto item : py::reinterpret_borrow<py::dict>(data)) {
      py::dict row;
      row["key"] = item.first;
      row["value"] = item.second;
      table.attr("insert")("__USER_DATA__", row);
    }
  }
  return path;
}

namespace {

// The fitting submission takes its parameter selection as a list of changes, each
// {"key", "type", "value"} in the typed text form that the space update decodes; a direct
// fleet is given a map from parameter key to value.
py::object selected_changes(py::handle self, py::handle space_parameters) {
  // None stays None and is passed on as such; an empty map gives an empty list.
  if (space_parameters.is_none()) return py::none();
  py::list changes;
  for (auto item : py::reinterpret_borrow<py::dict>(space_parameters)) {
    // The pair comes as text first, type second, hence the crossed indices below.
    py::tuple typed = self.attr("serialize_parameter")(item.first, item.second);
    py::dict change;
    change["key"] = item.first;
    change["type"] = typed[1];
    change["value"] = typed[0];
    changes.append(change);
  }
  return changes;
}

}  // namespace

py::object submit_fit(py::object self, py::object space_id, py::object exp_id, py::object fit_png,
                      py::object fit_tbl, py::object space_parameters) {
  space_id = as_int(space_id, "space_id");
  exp_id = as_int(exp_id, "exp_id");
  require_str(fit_png, "fit_png");
  require_str(fit_tbl, "fit_tbl");
  require_dict_or_none(space_parameters, "space_parameters");
  // Serialized before the image upload, so a parameter that cannot be serialized stops the
  // submission before anything is sent.
  py::object changes = selected_changes(self, space_parameters);
  py::object ids = self.attr("upload_fit_image")(space_id, exp_id, fit_png);
  // Unpacked as `big, small = ids`: exactly two values, else the interpreter's ValueError.
  py::list pair(ids);
  // One value gives "not enough values to unpack (expected 2, got 1)"; three give the other
  // message, which states no count.
  if (py::len(pair) != 2) {
    support::raise(PyExc_ValueError, py::len(pair) < 2
                                         ? concat("not enough values to unpack (expected 2, got ",
                                                  py::int_(py::len(pair)), ")")
                                         : py::str("too many values to unpack (expected 2)"));
  }
  self.attr("submit_fitting_result_with_img_id")(space_id, exp_id, pair[0], pair[1], fit_tbl,
                                                 "space_parameters"_a = changes,
                                                 "update_space"_a = false);
  return py::make_tuple(pair[0], pair[1]);
}

}  // namespace solvarin::direct_fleet
