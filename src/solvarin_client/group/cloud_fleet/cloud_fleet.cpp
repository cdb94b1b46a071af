// The module: its imports, in the order a reader of the module expects them, and the class
// `CloudFleet(Group)` with its 69 members, described by one table: the kind of each member,
// its parameters with their declared types and defaults, the declared type of its result
// and its body. One routine checks the arguments, runs the body and checks the result.
#include "fleet.hpp"

#include <array>
#include <string>

namespace py = pybind11;
namespace support = solvarin::support;
namespace fleet = solvarin::cloud_fleet;
using support::arg;
using support::Declared;
using support::kw;
using support::none;
using support::with_bool;
using support::with_float;
using support::with_int;
using support::with_text;

namespace {

constexpr auto Any = Declared::Any;
constexpr auto Int = Declared::Int;
constexpr auto Str = Declared::Str;
constexpr auto Bool = Declared::Bool;
constexpr auto Float = Declared::Float;
constexpr auto List = Declared::List;
constexpr auto Dict = Declared::Dict;
constexpr auto Tuple = Declared::Tuple;
constexpr auto Set = Declared::Set;

enum class Kind { Method, Static, Property };

struct Member {
  const char *name;
  Kind kind;
  support::Signature sig;
  Declared result = Declared::Any;
  fleet::Body body = nullptr;  // null: a member of the submission and pulling side not built yet
  const char *doc = nullptr;
};

constexpr Member method(const char *name, support::Signature sig, fleet::Body body,
                        const char *doc, Declared result = Any) {
  return Member{name, Kind::Method, sig, result, body, doc};
}
constexpr Member static_method(const char *name, support::Signature sig, fleet::Body body,
                               const char *doc, Declared result = Any) {
  return Member{name, Kind::Static, sig, result, body, doc};
}
constexpr Member property(const char *name, fleet::Body body, const char *doc,
                          Declared result = Any) {
  return Member{name, Kind::Property, {}, result, body, doc};
}

constexpr std::array kMembers = {
    method("__init__",
           {none("group_name"), none("space_name"), none("space_version"),
            none("space_parameters"), none("temporary_parameters")},
           &fleet::init,
           "A fleet bound to device group `group_name` of the service (unbound without one), "
           "with space `space_name` selected when given."),
    method("set_group_name",
           {arg("group_name"), none("space_name"), none("space_version"),
            none("space_parameters"), none("temporary_parameters")},
           &fleet::set_group_name,
           "Binds the fleet to a device group once: the group record, its cache directory, "
           "its space list and, when named, the selected space."),
    method("get_space_list", {}, &fleet::get_space_list,
           "Refreshes and returns the group's spaces by id."),
    method("set_space", {arg("space_id_or_name"), with_bool("update_parameters", Bool, true)},
           &fleet::set_space,
           "Selects a space by id or name, opens its local store and downloads its "
           "parameters unless told not to."),
    static_method("list_groups",
                  {with_int("page", Int, 1), with_int("per_page", Int, 10), none("org_id", Int),
                   with_bool("show_hidden", Bool, true)},
                  &fleet::list_groups, "One page of the device groups visible to the user.",
                  Dict),
    static_method("create_group",
                  {arg("device_group_name", Str), arg("description", Str),
                   arg("organization_id", Int)},
                  &fleet::create_group,
                  "Creates a device group with its first space \"origin\" and the folders "
                  "\"AutoCali\", \"Default\" and \"Calibration\".",
                  Dict),
    static_method("get_parameter_description",
                  {arg("full_key_list", List), with_text("language", Any, "cn")},
                  &fleet::get_parameter_description,
                  "Descriptions of parameter keys, merged from the plugins that offer them."),
    property("device_group_id", &fleet::device_group_id, "Service id of the device group."),
    property("organization_id", &fleet::organization_id,
             "Id of the organisation owning the device group."),
    property("organization_name", &fleet::organization_name,
             "Name of the organisation owning the device group."),
    property("space", &fleet::space, "The local parameter store of the selected space."),
    property("space_name", &fleet::space_name, "Name of the selected space.", Str),
    property("spaces_list", &fleet::spaces_list, "The group's spaces by id.", Dict),
    property("spaces_name_mapping", &fleet::spaces_name_mapping, "Space ids by name.", Dict),
    property("space_store", &fleet::space_store, "The local stores opened so far, by space id.",
             Dict),
    static_method("list_exps",
                  {arg("space_id", Int), with_int("page", Int, 1), with_int("per_page", Int, 10)},
                  &fleet::list_exps,
                  "One page of the experiments of a space, ids under \"exp_id\"."),
    static_method("list_new_exps",
                  {arg("space_id", Int), arg("since_exp_id", Int), none("exp_folder_id", Int),
                   with_int("limit", Int, 50)},
                  &fleet::list_new_exps,
                  "The experiments newer than `since_exp_id`, ids under \"exp_id\"."),
    static_method("count_exps_by_folder", {arg("space_id", Int), none("exp_folder_id", Int)},
                  &fleet::count_exps_by_folder, "The number of experiments of a folder."),
    static_method("list_exps_by_folder",
                  {arg("space_id", Int), none("exp_folder_id", Int), none("before_exp_id", Int),
                   with_int("limit", Int, 10)},
                  &fleet::list_exps_by_folder,
                  "The experiments of a folder, newest first, ids under \"exp_id\"."),
    method("create_exp_folder", {arg("space_id", Int), arg("folder_path", Str)},
           &fleet::create_exp_folder,
           "Makes sure the folder path (\"a/b/c\") exists in a space; returns the record of "
           "its deepest folder."),
    method("create_cache_dir", {}, &fleet::create_cache_dir,
           "The group's cache directory, created when missing."),
    method("create_result_cache_dir",
           {arg("exp_create_timestamp", Int), none("exp_id", Int)}, &fleet::create_result_cache_dir,
           "The result cache directory of an experiment."),
    method("create_exp_cache_dir", {arg("create_timestamp", Int), none("exp_id", Int)},
           &fleet::create_exp_cache_dir,
           "The experiment-file cache directory of an experiment."),
    method("download_space_parameter", {}, &fleet::download_space_parameter,
           "Brings the selected space's local store and parameters up to date with the "
           "service; returns the keys written."),
    method("load_parameters_from_local_cache", {}, &fleet::load_parameters_from_local_cache,
           "Reloads the selected space's parameters from its local store."),
    method("get_local_space_info", {}, &fleet::get_local_space_info,
           "The selected space's store record: \"group_name\", \"space_id\", "
           "\"last_updated\"."),
    method("get_history_space_parameter", {arg("timestamp", Int)},
           &fleet::get_history_space_parameter,
           "The whole selected space as it stood at `timestamp` (seconds, or milliseconds "
           "above 1e12)."),
    method("_put_history_space_store", {arg("cache_key", Tuple), arg("snap", Dict)},
           &fleet::put_history_space_store, "Keeps a snapshot, the oldest dropped past the limit."),
    method("submit_space_parameter",
           {none("experiment_id", Int), none("node_id", Int), none("session_id", Int)},
           &fleet::submit_space_parameter,
           "Sends the queued parameter values to the service and brings the space up to "
           "date."),
    method("remove_space_parameter", {arg("keys")}, &fleet::remove_space_parameter,
           "Removes one key (a str) or several from the selected space."),
    method("get_space_parameter_by_tree",
           {none("space_id", Int), none("parent_tree", List), with_int("version", Int, 0)},
           &fleet::get_space_parameter_by_tree, "One level of the key tree of a space."),
    method("search_space_parameters", {none("search_word", Str)},
           &fleet::search_space_parameters,
           "The parameters whose key holds every word of `search_word`."),
    static_method("get_parameter_history",
                  {arg("space_id", Int), none("key", Str), with_int("page", Int, 1),
                   with_int("per_page", Int, 10)},
                  &fleet::get_parameter_history,
                  "One page of the recorded changes of a space, as {\"list\", \"total\"}."),
    method("create_space", {arg("name", Str), arg("desc", Str)}, &fleet::create_space,
           "Creates a space of the group."),
    method("get_group_detail", {}, &fleet::get_group_detail,
           "Fetches the device-group record again.", Dict),
    method("list_spaces",
           {with_int("page", Int, 1), with_int("per_page", Int, 10),
            with_bool("show_hidden", Bool, false)},
           &fleet::list_spaces, "One page of the group's spaces."),
    method("hide_space", {none("space_id", Int)}, &fleet::hide_space,
           "Hides a space (the selected one by default)."),
    method("show_space", {none("space_id", Int)}, &fleet::show_space,
           "Shows a hidden space (the selected one by default)."),
    method("create_exp", {arg("title", Str), arg("desc", Str)}, &fleet::create_exp,
           "A new experiment bound to this fleet."),
    method("terminate_exp", {arg("exp_id", Int)}, &fleet::terminate_exp,
           "Asks the service to stop an experiment."),
    method("upload_exp_attachment",
           {arg("indicator", Str), arg("filename", Str), arg("data"), arg("file_format", Str)},
           &fleet::upload_exp_attachment,
           "Stores an attachment of an experiment; returns its resource id."),
    method("download_exp_attachment", {arg("exp_id", Int)}, &fleet::download_exp_attachment,
           "Fetches the attachments of an experiment."),
    method("submit_exp",
           {arg("exp"), none("space_timestamp", Int), none("template_name", Str),
            with_text("source", Str, "SDK"), none("attachment", Dict), none("exp_folder_id", Int),
            none("exp_folder_path", Str), none("priority", Str)},
           &fleet::submit_exp, "Submits an experiment; returns its id."),
    static_method("download_to_file",
                  {arg("uri_queue"), arg("filename_queue"), arg("minio"), arg("cache_dir", Str),
                   none("exp_id", Int)},
                  &fleet::download_to_file, "Downloads result chunk files from a queue of addresses."),
    method("download_result", {arg("exp_id", Int), arg("uri_list", List)}, &fleet::download_result,
           "Downloads result chunk files."),
    static_method("get_experiment", {arg("exp_id", Int)}, &fleet::get_experiment,
                  "The stored experiment of a job run."),
    method("get_experiment_detail", {arg("exp_id", Int), with_bool("set_space", Bool, true)},
           &fleet::get_experiment_detail, "The experiment, its record and its space's record."),
    method("get_experiment_status", {arg("exp_id", Int)}, &fleet::get_experiment_status,
           "The status of an experiment."),
    static_method("get_experiment_msg", {arg("exp_id", Int)}, &fleet::get_experiment_msg,
                  "The messages of an experiment."),
    method("_get_results_with_retry",
           {arg("exp_id", Int), arg("last_chunk_id", Int), with_int("max_retry", Int, 20)},
           &fleet::get_results_with_retry, "The piece records of an experiment, retried."),
    method("_check_result_status", {arg("results", List), arg("exp_detail", Dict)}, &fleet::check_result_status,
           "How far the pieces of an experiment have come."),
    method("_remove_chunk_files", {arg("files_or_dir")}, &fleet::remove_chunk_files,
           "Removes chunk files, listed or in a folder."),
    method("_get_experiment_detail_with_retry",
           {arg("exp_id", Int), with_int("max_retry", Int, 20),
            with_bool("allow_empty", Bool, false)},
           &fleet::get_experiment_detail_with_retry, "The record of an experiment, retried.", Dict),
    method("_return_incomplete_result",
           {arg("exp_id", Int), arg("result_obj"), arg("results", List), none("update_callback"),
            with_bool("waiting_for_finished", Bool, false), none("complete_filename", Str),
            none("cache_dir", Str)},
           &fleet::return_incomplete_result, "The result as far as it came."),
    method("_download_merged_result",
           {arg("exp_id", Int), arg("merged_resource_id", Int), arg("complete_filename", Str),
            arg("cache_dir", Str), none("update_callback")},
           &fleet::download_merged_result, "Downloads the merged result of an experiment."),
    method("_download_old_result_chunks",
           {arg("exp_id", Int), arg("results", List), arg("complete_filename", Str),
            arg("cache_dir", Str), none("update_callback")},
           &fleet::download_old_result_chunks, "Downloads and merges the stored chunks of an experiment."),
    method("_wait_for_server_merge",
           {arg("exp_id", Int), arg("complete_filename", Str), arg("cache_dir", Str),
            arg("exp_detail", Dict), none("update_callback"),
            with_int("max_wait_time", Int, 300), with_int("wait_interval", Int, 2)},
           &fleet::wait_for_server_merge, "Waits for the service to merge the result of an experiment."),
    method("_download_chunk", {arg("exp_id", Int), arg("piece_id", Int)}, &fleet::download_chunk,
           "One result chunk of an experiment."),
    method("_download_chunk_from_cache_with_retry",
           {arg("exp_id", Int), arg("piece_id", Int), with_int("max_retry", Int, 20),
            with_float("sleep_s", Float, 2.0)},
           &fleet::download_chunk_from_cache_with_retry, "One result chunk from the chunk cache, retried."),
    method("_maybe_reset_result_on_new_chunk_batch",
           {arg("exp_id", Int), arg("chunk_list", List), arg("result_obj"),
            arg("processed_piece_ids_global", Set)},
           &fleet::maybe_reset_result_on_new_chunk_batch, "Starts the result again when a new batch of chunks begins."),
    method("_consume_chunk_list_incremental",
           {arg("exp_id", Int), arg("chunk_list", List), arg("result_obj"),
            arg("processed_piece_ids_global", Set)},
           &fleet::consume_chunk_list_incremental, "Appends the chunks that continue the result."),
    method("_try_resolve_terminal_from_results",
           {arg("exp_id", Int), arg("results", List), arg("status_detail", Dict),
            arg("complete_filename", Str), arg("cache_dir", Str), arg("update_callback"),
            kw(with_int("merge_max_wait", Int, 300)), kw(with_int("merge_interval", Int, 2)),
            kw(none("wait_merge_detail", Dict)),
            kw(with_bool("empty_resource_return_incomplete", Bool, false)),
            kw(none("result_obj_for_incomplete")), kw(none("update_callback_for_incomplete")),
            kw(with_bool("fresh_detail_for_empty_terminal_callback", Bool, false))},
           &fleet::try_resolve_terminal_from_results, "The result of an experiment that has ended, when it can be had."),
    method("_pull_result_dispatch_initial",
           {arg("exp_id", Int), arg("exp_detail", Dict), arg("results", List),
            arg("complete_filename", Str), arg("cache_dir", Str), arg("update_callback"),
            arg("chunk_list", List), arg("result_obj"), arg("waiting_for_finished", Bool)},
           &fleet::pull_result_dispatch_initial, "The first step of a result pull."),
    method("_pull_result_realtime",
           {arg("exp_id", Int), arg("cache_dir", Str), arg("complete_filename", Str),
            arg("result_obj"), arg("chunk_list", List), arg("last_chunk_id", Int),
            arg("waiting_for_finished", Bool), none("update_callback")},
           &fleet::pull_result_realtime, "Follows a running experiment chunk by chunk."),
    method("pull_result",
           {arg("exp_id", Int), with_bool("waiting_for_finished", Bool, true),
            none("update_callback")},
           &fleet::pull_result, "The result of an experiment."),
    method("submit_fitting_result",
           {arg("space_id", Int), arg("exp_id", Int), arg("img_file", Str), none("table_file", Str),
            none("space_parameters", List), with_bool("update_space", Bool, true)},
           &fleet::submit_fitting_result, "Stores a fitting result of an experiment."),
    method("submit_fitting_result_with_img_id",
           {arg("space_id", Int), arg("exp_id", Int), arg("big_img_id", Int),
            arg("small_img_id", Int), arg("table_file", Str), none("space_parameters", List),
            with_bool("update_space", Bool, true)},
           &fleet::submit_fitting_result_with_img_id,
           "Stores a fitting result whose images are already stored."),
    method("upload_fit_image", {arg("space_id", Int), arg("exp_id", Int), arg("img_file", Str)},
           &fleet::upload_fit_image,
           "Stores a fitting image and its thumbnail; returns their resource ids."),
    method("read_fitting_result", {arg("exp_id", Int)}, &fleet::read_fitting_result,
           "The fitting results of an experiment."),
};

static_assert(kMembers.size() == 69);

py::object run_member(const void *entry, py::handle self, py::object *args) {
  const Member &member = *static_cast<const Member *>(entry);
  support::check_declared_arguments(member.sig, args);
  if (!member.body) {
    support::raise(PyExc_NotImplementedError,
                   std::string("CloudFleet.") + member.name + " is not built yet.");
  }
  py::object result = member.body(self, args);
  support::check_declared_result(member.result, result);
  return result;
}

template <size_t I>
void bind_member(support::ClassBuilder &cls, const std::string &module) {
  constexpr const Member &member = kMembers[I];
  constexpr bool with_self = member.kind != Kind::Static;
  support::FunctionNames names{member.name, cls.qualname() + "." + member.name, module};
  py::object fn = support::declared_function<with_self, member.sig.required(),
                                             member.sig.optional(), member.sig.keyword_only()>(
      names, member.sig, &run_member, &member, member.doc);
  py::module_ builtins = py::module_::import("builtins");
  switch (member.kind) {
    case Kind::Method: cls.attr(member.name, fn); break;
    case Kind::Static: cls.attr(member.name, builtins.attr("staticmethod")(fn)); break;
    case Kind::Property:
      cls.attr(member.name, builtins.attr("property")(fn, py::none(), py::none(), member.doc));
      break;
  }
}

template <size_t... I>
void bind_members(support::ClassBuilder &cls, const std::string &module,
                  std::index_sequence<I...>) {
  (bind_member<I>(cls, module), ...);
}

void import_modules(py::module_ &m, std::initializer_list<const char *> names) {
  for (const char *name : names) m.attr(name) = py::module_::import(name);
}

}  // namespace

SOLVARIN_MODULE(cloud_fleet, m) {
  import_modules(m, {"datetime", "glob", "json", "os", "queue", "shutil", "tempfile",
                     "threading", "time"});
  support::import_names(m, "typing",
                        {"Dict", "Any", "List", "Callable", "Union", "Tuple", "Optional"});
  import_modules(m, {"msgpack"});
  support::import_names(m, "solvarin_client.com.connection_mode", {"get_connection_type"});
  support::import_names(m, "solvarin_client.com.device",
                        {"get_group_list", "create_group", "get_group_detail"});
  support::import_names(m, "solvarin_client.com.minio", {"MinIOAPI", "get_minio_client"});
  support::import_names(m, "solvarin_client.com.oss", {"add_resource"});
  support::import_names(m, "solvarin_client.com.oss", {"get_resource_info"});
  support::import_names(m, "solvarin_client.com.space",
                        {"create_space", "list_space", "get_space_detail", "set_space_hidden",
                         "add_parameter", "delete_parameter", "get_parameter",
                         "get_parameter_log", "get_parameter_tree", "get_parameter_history"});
  support::import_names(
      m, "solvarin_client.com.job_run",
      {"create_job_run", "get_job_run_result", "get_job_run_detail", "list_job_runs",
       "terminate_job_run", "get_job_run_msg", "add_fitting_result", "get_fitting_result",
       "download_result_chunk_from_cache", "list_job_runs_by_folder", "list_new_experiments",
       "count_experiments_by_folder", "create_exp_folder", "list_exp_folders_by_parent"});
  support::import_names(m, "solvarin_client.com.user",
                        {"check_space_permission_by_id", "check_device_permission_by_name"});
  support::import_names(m, "solvarin_client.experiment.result", {"Result"});
  support::import_names(m, "solvarin_client.group.group", {"Group"});
  support::import_names(m, "solvarin_client.languages", {"lang"});
  support::import_names(m, "solvarin_client.plugin.plugin_registry", {"plugin_registry"});
  support::import_names(m, "solvarin_client.utils.msgpack_unpack", {"msgpack_loads"});
  support::import_names(m, "solvarin_client.utils.images", {"compress_image_to_128"});
  support::import_names(m, "solvarin_client.utils.json_tablestore", {"JSONDatatable", "Column"});
  support::import_names(m, "solvarin_client.utils.local", {"get_cache_dir", "get_local_store_dir"});
  support::import_names(m, "solvarin_client.utils.space_store", {"SpaceStore"});
  support::import_names(m, "solvarin_client.utils.run_status",
                        {"ERROR", "COMPLETE", "CANCELED", "TIMEOUT", "normalize_job_run_status"});

  support::ClassBuilder cls(m, "CloudFleet", py::make_tuple(m.attr("Group")));
  cls.doc("\n    Cloud Fleet class\n    ");
  bind_members(cls, fleet::kModule, std::make_index_sequence<kMembers.size()>());
  cls.finish();
}
