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

#include "../../experiment/result/file_bytes.hpp"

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

// `time.sleep(seconds)` through the module's `time`.
inline void pause(py::handle seconds) {
  global("time").attr("sleep")(seconds);
}

// The progress callback's one form of call: three keywords, on the pulling thread.
inline void notify(py::handle callback, py::handle result, py::handle finished,
                   py::handle detail) {
  using namespace pybind11::literals;
  callback("result"_a = result, "finished"_a = finished, "exp_detail"_a = detail);
}

// The detail handed to a callback carries the experiment id (added in place when missing).
inline void give_job_run_id(py::handle detail, py::handle exp_id) {
  if (!support::contains(detail, py::str("job_run_id"))) detail["job_run_id"] = exp_id;
}

// Whether a result holds data: an empty result is falsy as a whole, so its keys decide.
inline bool holds_data(py::handle result) {
  return support::truth(result.attr("keys")());
}

// Sorts a list of chunk records in place by "piece_id", as list.sort(key=...) does.
inline void sort_by_piece(py::handle records) {
  using namespace pybind11::literals;
  records.attr("sort")("key"_a = support::module_attr("operator", "itemgetter")("piece_id"));
}

// The text of a caught error, as str(e).
inline py::str error_text(const py::error_already_set &caught) {
  return py::str(support::exception_value(caught));
}

// Whether a file-system entry exists at `path` (os.path.exists of the module's `os`).
inline bool path_exists(py::handle path) {
  return support::truth(global("os").attr("path").attr("exists")(path));
}

// Creates the directory with its missing parents when nothing exists at `path`; a
// directory made meanwhile by another caller is no error.
inline void make_directory_if_missing(py::handle path) {
  using namespace pybind11::literals;
  if (!path_exists(path)) global("os").attr("makedirs")(path, "exist_ok"_a = true);
}

// The writer of the complete result file that a real-time pull keeps for its result
// (experiment/result/file_bytes.hpp), set on the pulling thread while the pull's
// consumption of chunks runs: the consumption feeds it the rows appended to that result.
struct PullWriting {
  py::handle result;
  solvarin::result_file_bytes::RowsWriter *writer;
};
extern thread_local PullWriting *t_pull_writing;

// Shared by the members of several files.
// `data` (bytes) written to `path` through support::atomic_write_file: the folder cleared of
// dead writers' temporaries at this process's first write into it.
void write_file_atomically(py::handle path, py::handle data);
// A pull's cache folder cleared of the temporaries of writers that no longer run, once at
// the pull's start, the GIL released.
void clear_dead_temporaries(py::handle cache_dir);
py::object storage_client(py::handle self);
void require_permission(py::handle allowed);
py::object load_chunk_bytes(py::handle data);
// The storage address of result resource `resource_id` (its record's "uri" as JSON), or the
// RuntimeError "Resource <id> not found"; and the result stored there, loaded.
py::object stored_result_address(py::handle resource_id);
py::object read_stored_result(py::handle self, py::handle resource_id);
py::str runtime_error_text(py::handle detail);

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

// ---- experiments: submission, cache directory, reading, queries, attachments
// (experiments.cpp) --------------------------------------------------------------------------
py::object create_exp(py::handle self, py::object *a);
py::object create_exp_cache_dir(py::handle self, py::object *a);
py::object create_result_cache_dir(py::handle self, py::object *a);
py::object submit_exp(py::handle self, py::object *a);
py::object get_experiment_detail(py::handle self, py::object *a);
py::object get_experiment(py::handle self, py::object *a);
py::object get_experiment_status(py::handle self, py::object *a);
py::object get_experiment_msg(py::handle self, py::object *a);
py::object terminate_exp(py::handle self, py::object *a);
py::object upload_exp_attachment(py::handle self, py::object *a);
py::object download_exp_attachment(py::handle self, py::object *a);

// ---- fitting results (fitting.cpp) ---------------------------------------------------------
py::object read_fitting_result(py::handle self, py::object *a);
py::object upload_fit_image(py::handle self, py::object *a);
py::object submit_fitting_result(py::handle self, py::object *a);
py::object submit_fitting_result_with_img_id(py::handle self, py::object *a);

// ---- result pulling: metadata, chunks, terminal roads, the pull, file downloads ---------
py::object get_results_with_retry(py::handle self, py::object *a);
py::object get_experiment_detail_with_retry(py::handle self, py::object *a);
py::object check_result_status(py::handle self, py::object *a);
py::object download_chunk(py::handle self, py::object *a);
py::object download_chunk_from_cache_with_retry(py::handle self, py::object *a);
py::object consume_chunk_list_incremental(py::handle self, py::object *a);
py::object maybe_reset_result_on_new_chunk_batch(py::handle self, py::object *a);
py::object remove_chunk_files(py::handle self, py::object *a);
py::object download_merged_result(py::handle self, py::object *a);
py::object download_old_result_chunks(py::handle self, py::object *a);
py::object wait_for_server_merge(py::handle self, py::object *a);
py::object try_resolve_terminal_from_results(py::handle self, py::object *a);
py::object return_incomplete_result(py::handle self, py::object *a);
py::object pull_result_dispatch_initial(py::handle self, py::object *a);
py::object pull_result_realtime(py::handle self, py::object *a);
py::object pull_result(py::handle self, py::object *a);
py::object download_to_file(py::handle self, py::object *a);
py::object download_result(py::handle self, py::object *a);

}  // namespace solvarin::cloud_fleet
