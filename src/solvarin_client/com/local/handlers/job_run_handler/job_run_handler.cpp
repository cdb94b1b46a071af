// The local server's "/job_run/" paths: experiments queued, handed out to the polling host,
// confirmed, reported, terminated and read back, all kept in local.db.
//
// Every route runs its statements in one session on the calling thread's connection; a
// route that reads before it writes takes the write lock first ("BEGIN IMMEDIATE"), so two
// processes never decide on the same stale row. A "CANCELING" run keeps that status against
// every report that is not final, so the host is told to stop it until it ends.
#include <solvarin/support.hpp>

#include "job_run_handler.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
namespace support = solvarin::support;
namespace handlers = solvarin::handlers;
namespace local = solvarin::local;
using handlers::error;
using handlers::field;
using handlers::field_or;
using handlers::ok;
using handlers::wrap;
using namespace pybind11::literals;
using namespace solvarin::support::literals;

namespace {

using namespace solvarin::job_run;


// ---------------------------------------------------------------------------------------
// The module

const std::vector<handlers::Route> kRoutes = {
    {"/job_run/create_job_run", "_create_job_run"},
    {"/job_run/get_job_run_msg", "_get_job_run_msg"},
    {"/job_run/get_job_run_progress", "_get_job_run_progress"},
    {"/job_run/pull_job_run", "_pull_job_run"},
    {"/job_run/upload_job_run_status", "_upload_job_run_status"},
    {"/job_run/terminate_task", "_terminate_task"},
    {"/job_run/upload_pull_status", "_upload_pull_status"},
    {"/job_run/get_fitting_result", "_get_fitting_result"},
    {"/job_run/get_job_run_detail", "_get_job_run_detail"},
    {"/job_run/upload_result", "_upload_result"},
    {"/job_run/get_job_run_result", "_get_job_run_result"},
    {"/job_run/add_fitting_result", "_add_fitting_result"},
    {"/job_run/create_node", "_create_node"},
    {"/job_run/add_job_run_msg", "_add_job_run_msg"},
    {"/job_run/create_exp_folder", "_create_exp_folder"},
    {"/job_run/rename_exp_folder", "_rename_exp_folder"},
    {"/job_run/delete_exp_folder", "_delete_exp_folder"},
    {"/job_run/move_exp_folder", "_move_exp_folder"},
    {"/job_run/move_experiments", "_move_experiments"},
    {"/job_run/check_exp_folder_empty", "_check_exp_folder_empty"},
    {"/job_run/mark_job_run", "_mark_job_run"},
    {"/job_run/get_exp_folder_tree", "_get_exp_folder_tree"},
    {"/job_run/list_exp_folders_by_parent", "_list_exp_folders_by_parent"},
    {"/job_run/count_experiments_by_folder", "_count_experiments_by_folder"},
    {"/job_run/get_latest_job_run_id_by_folder", "_get_latest_job_run_id_by_folder"},
    {"/job_run/list_job_runs", "_list_job_runs"},
    {"/job_run/list_job_runs_by_folder", "_list_job_runs_by_folder"},
    {"/job_run/list_new_experiments", "_list_new_experiments"},
    {"/job_run/list_marked_exps", "_list_marked_exps"},
    {"/job_run/batch_query_experiments", "_batch_query_experiments"},
    {"/job_run/list_active_experiments", "_list_active_experiments"},
    {"/job_run/list_recent_finished_exps", "_list_recent_finished_exps"},
};


// The routes that answer no error replies (every answer "ok"): a reader's refusal leaves them
// as a ValueError, as any other bad value does.
const std::vector<std::string> kReplyless = {
    "_pull_job_run", "_get_fitting_result", "_list_job_runs_by_folder",
    "_batch_query_experiments", "_list_active_experiments", "_list_recent_finished_exps"};

// Registers one handler under its Python name, wrapped according to how it answers a refusal.
// Every body has the same shape, taking the module and the request's dict, so a single wrapper
// serves them all.
template <typename F>
void route(py::module_ &m, const char *name, F body, const char *doc) {
  // The match is on the exact Python name, leading underscore included, not on the path. A handler
  // left out of kReplyless gets the wrapper with error replies: "_mark_job_run" answers a refusal,
  // "_pull_job_run" raises it.
  if (std::find(kReplyless.begin(), kReplyless.end(), name) != kReplyless.end()) {
    handlers::def_route(
        m, name,
        [m, body](const py::dict &post_data) {
          // The lambda outlives this call, so the module handle and the body are captured by
          // value; references to the parameters would dangle at the first request.
          return handlers::refusal_raised([&] { return body(m, post_data); });
        },
        doc);
    return;
  }
  handlers::def_route(
      m, name,
      [m, body](const py::dict &post_data) {
        // The wrapper stands outside the body and therefore outside its session. A refusal raised
        // midway, as in move_experiments after its update, first passes through in_session as an
        // exception, which undoes the writes, and only then becomes a reply.
        return handlers::refusing([&] { return body(m, post_data); });
      },
      doc);
}

}  // namespace

// Fills the module when Python imports it: first the Python modules and names it works with, then
// the request entry point and its routes, and last a few helpers offered to Python directly. The
// handlers receive this same module object as their first argument.
SOLVARIN_MODULE(job_run_handler, m) {
  m.doc() = "The local server's /job_run/ paths, answered from local.db.";
  m.attr("sqlite3") = py::module_::import("sqlite3");
  m.attr("time") = py::module_::import("time");
  // The logger carries the dotted name of this module, so logging settings made for the package
  // also reach it.
  m.attr("logger") = support::module_attr("logging", "getLogger")(
      "solvarin_client.com.local.handlers.job_run_handler");
  support::import_names(m, "solvarin_client.com.local.local_store", {"get_session"});
  support::import_names(m, "solvarin_client.com.local.handlers.object_store_handler",
                        {"get_local_object_path"});
  support::import_names(m, "solvarin_client.com.local.local_db_schema", {"ensure_schema"});
  support::import_names(m, "solvarin_client.com.local.result_cache_merger",
                        {"should_merge_cached_results_on_upload",
                         "upload_cached_results_to_minio_local", "_result_cache_root"});
  support::import_names(m, "solvarin_client.com.local.fleet_heartbeat",
                        {"upsert_heartbeat_by_group_name"});
  support::import_names(m, "solvarin_client.com.local.command_backlog", {"get_command_backlog"});
  // is_held_status in holder.hpp compares a stored status with the literal texts "HOST_DOWNLOADED"
  // and "RUNNING", not with these names, so changing the value of either status means changing
  // that function too.
  support::import_names(m, "solvarin_client.com.job_run_status",
                        {"CANCELED", "CANCELING", "COMPLETE", "ERROR", "HOST_DOWNLOADED",
                         "RUNNING", "SERVICE_PENDING", "SERVICE_QUEUING", "TIMEOUT", "WAITING"});
  support::import_names(m, "solvarin_client.utils.run_status", {"normalize_job_run_status"});

  // None of the route functions exists on the module yet, so the table pairs each path with a
  // function's name rather than the function. Every name passed to route() below has to match its
  // entry in kRoutes letter for letter, and a new path needs both the entry and the registration.
  handlers::def_handle(m, kRoutes,
                       "Answers one /job_run/ request: the route of the whole path, or a refusal "
                       "for a path without one.");
  route(m, "_create_job_run", &create_job_run, "Queues a submitted experiment.");
  route(m, "_get_job_run_msg", &get_job_run_msg, "The messages of a run, oldest first.");
  route(m, "_get_job_run_progress", &get_job_run_progress,
        "The normalised status and the progress of a run.");
  // The poll also keeps leases alive: a host that stops polling and reporting for longer than
  // lease_seconds() can lose its run to the next poll of any host of the folder.
  route(m, "_pull_job_run", &pull_job_run,
        "A host's poll: hands out the group's oldest queued run, else lists its cancelling runs.");
  // Reports follow the rule in holder.hpp. With a run at attempt 3, a report naming attempt 2 is
  // refused as ended, and one naming 3 is taken while that attempt still holds the run. A report
  // naming none is refused while attempt 3 holds it, unless it carries a cancel or error signal.
  route(m, "_upload_job_run_status", &upload_job_run_status,
        "A host's status report; a change into a final status merges the cached pieces.");
  route(m, "_terminate_task", &terminate_task, "Asks for a run to be stopped.");
  route(m, "_upload_pull_status", &upload_pull_status, "A host's download report.");
  route(m, "_get_fitting_result", &get_fitting_result,
        "The newest fitting result of each given run.");
  route(m, "_get_job_run_detail", &get_job_run_detail, "The full record of one run.");
  route(m, "_upload_result", &upload_result,
        "Records a result piece; the status and progress it carries go to the run.");
  route(m, "_get_job_run_result", &get_job_run_result,
        "The piece records of a run within a window of piece ids, in upload order.");
  route(m, "_add_fitting_result", &add_fitting_result,
        "Records a fitting result and the runs it belongs to.");
  route(m, "_create_node", &create_node, "Registers a node of a calibration session.");
  route(m, "_add_job_run_msg", &add_job_run_msg, "Appends a message to a run's log.");
  route(m, "_create_exp_folder", &create_exp_folder, "Adds a folder to a space's tree.");
  route(m, "_rename_exp_folder", &rename_exp_folder, "Renames a folder (and sets its description).");
  // Never empties a folder itself: one with sub-folders or experiments is refused, and the caller
  // has to move them out first.
  route(m, "_delete_exp_folder", &delete_exp_folder, "Deletes an empty folder.");
  route(m, "_move_exp_folder", &move_exp_folder, "Hangs a folder under another folder or the top.");
  // A run that is missing, belongs to another space or is listed twice refuses the whole request.
  route(m, "_move_experiments", &move_experiments,
        "Files experiments of a space into one of its folders, all or nothing.");
  route(m, "_check_exp_folder_empty", &check_exp_folder_empty,
        "Whether a folder holds folders or experiments, and how many.");
  route(m, "_mark_job_run", &mark_job_run, "Marks or unmarks an experiment, with a note.");
  route(m, "_get_exp_folder_tree", &get_exp_folder_tree,
        "A space's folders as a flat list and as a tree under the root.");
  route(m, "_list_exp_folders_by_parent", &list_exp_folders_by_parent,
        "The child folders of a folder (or the top-level ones), by name.");
  route(m, "_count_experiments_by_folder", &count_experiments_by_folder,
        "The number of experiments in a folder, at the root or in the whole space.");
  route(m, "_get_latest_job_run_id_by_folder", &get_latest_job_run_id_by_folder,
        "The newest experiment of a folder, the root or the whole space.");
  // Numbered pages shift when runs arrive between two requests: with ten to a page, one new run
  // pushes the last of page 1 to the top of page 2, where it is seen again.
  route(m, "_list_job_runs", &list_job_runs, "A space's experiments in numbered pages, newest first.");
  // Paging below an id does not shift in that way: after a page that ended at run 90, the next
  // starts below 90 however many newer runs have come in.
  route(m, "_list_job_runs_by_folder", &list_job_runs_by_folder,
        "The experiments of a selection in pages below a cursor id.");
  route(m, "_list_new_experiments", &list_new_experiments,
        "The experiments created after a known id.");
  route(m, "_list_marked_exps", &list_marked_exps, "The marked experiments in pages, newest first.");
  route(m, "_batch_query_experiments", &batch_query_experiments,
        "The records of chosen experiments of one space of a device group.");
  route(m, "_list_active_experiments", &list_active_experiments,
        "The waiting and running experiments of a device group.");
  route(m, "_list_recent_finished_exps", &list_recent_finished_exps,
        "The experiments of a device group that ended within the last minutes.");
  // The helpers from here on are no routes: they take a connection or rows instead of a request,
  // have no entry in kRoutes, and are registered without the refusal wrappers. A caller has to
  // bring its own open connection.
  support::def(m, "_build_folder_path", &build_folder_path,
               "The path of a folder within its space: \"/\" for the root, \"/A/B\" below.",
               py::arg("conn"), py::arg("space_id"), py::arg("folder_id"));

  m.attr("_JOB_RUN_SELECT_FULL") = kJobRunSelectFull;
  // The ids are split to keep the parameter list of each statement bounded: 12,000 ids take three
  // statements, of 5,000, 5,000 and 2,000. The resulting map is the `user_name_map` that the row
  // function below expects, so one lookup serves a whole listing.
  support::def(m, "_fetch_user_name_map", &fetch_user_name_map,
               "The user names of the rows' creators, in one statement per 5,000 ids.",
               py::arg("conn"), py::arg("rows"));
  // The flag can only be given by name; a third positional argument is a TypeError. Left out, it
  // counts as true.
  support::def(
      m, "_job_run_row_to_dict",
      [](py::object r, py::object names, py::object include) {
        // The flag arrives as a plain object and is judged by Python truth, so 0, None or an empty
        // list turn it off as False does.
        return job_run_row_to_dict(r, names, support::truth(include));
      },
      "The listing form of one job-run row.", py::arg("r"), py::arg("user_name_map"),
      py::kw_only(), py::arg("include_exp_folder_id") = true);
  // The order of the two ids matters: the folder whose chain is climbed comes first, the one
  // looked for second. With folder 1 holding folder 2, asking for (2, 1) is true and (1, 2) is
  // false. move_exp_folder passes the target first and the moved folder second.
  support::def(m, "_is_descendant", &is_descendant,
               "Whether `ancestor_id` lies on the parent chain of `folder_id`.", py::arg("conn"),
               py::arg("folder_id"), py::arg("ancestor_id"));
}
