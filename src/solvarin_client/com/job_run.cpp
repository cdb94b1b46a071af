// The experiment-run (job-run) client: one function per call of the service's "/job_run/"
// API (job runs, result pieces, messages, fitting results, folders, listings, marks and
// calibration sessions) and the two transfers of the result-chunk cache.
//
// One table describes every function: its parameters with their declared types and
// defaults, its API path, its wrap key, the body fields in the service's order and how the
// result comes out of the reply's "data". One routine checks the arguments, builds the body
// and calls `request`, read from this module at each call so that rebinding it redirects
// every function. The chunk pair tries the raw-bytes routes first and falls back to Base64
// in JSON; it imports the request layer's raw-bytes names at each call.
#include <solvarin/support.hpp>

#include "service_call.hpp"

#include <array>
#include <initializer_list>
#include <utility>

namespace py = pybind11;
namespace support = solvarin::support;
namespace com = solvarin::com;
using namespace pybind11::literals;
using support::Declared;
using support::none;
using support::with_bool;
using support::with_int;
using support::with_text;

namespace {

// The name does two jobs: `bind_call` gives it to each function as its module name, and
// `module_request` looks up `request` under it. It has to stay equal to the name this module is
// imported by, or a rebound `request` would not be found.
constexpr const char *kModule = "solvarin_client.com.job_run";
// Serves the import of `request` at module start and the per-call lookups of the raw-bytes names,
// so both read from the same request layer.
constexpr const char *kRequestModule = "solvarin_client.com.request";
// Upload and download pass this same key to the request layer's enabled check and to its two
// marks, so what one transfer reports is filed under the key the other one asks about.
constexpr const char *kChunkDomain = "result_cache";

// Short aliases that keep the table rows readable; they are the declared types `run_call` has
// checked before a body is built.
constexpr auto Int = Declared::Int;
constexpr auto Str = Declared::Str;
constexpr auto List = Declared::List;
constexpr auto Bool = Declared::Bool;
constexpr auto Bytes = Declared::Bytes;

// How the function's result comes out of the reply's "data".
enum class Result {
  Data,        // "data" unchanged
  Pair,        // ("data"["job_run"], "data"["canceling_id_list"])
  LatestId,    // "data".get("exp_id")
  ListOrNone,  // "data", which must be a list or None
  FolderList,  // "data".get("list", [])
};

// One entry of a request body. For instance `{"space_timestamp", 7, true}` takes the eighth
// parameter of `create_job_run` and sends 1700 as the text "1700", while `{"attempt", 8, false,
// true}` sends the value as it is and drops the field when it is None.
struct Field {
  const char *name = nullptr;
  // Zero-based position in the row's signature, not in the body. Inserting or reordering
  // parameters in a `shaped` row means renumbering its fields, since nothing compares the field
  // name with the parameter it points to; the names may differ on purpose, as in `mark_job_run`,
  // where `exp_id` travels as "job_run_id".
  int param = 0;           // index of the parameter it carries
  bool as_text = false;    // sent as str() of the value
  // Off by default, so an optional parameter left at None is normally sent as an explicit null:
  // `terminate_job_run()` posts "job_run_id" with None. Only fields that set this flag vanish from
  // the body.
  bool omit_none = false;  // left out of the body when None
};

// A fixed array with a count, so that a whole row can be a compile-time constant; a vector could
// not be kept in the constexpr table.
struct FieldList {
  std::array<Field, support::kMaxDeclaredParams> fields{};
  size_t count = 0;
  constexpr FieldList() = default;
  constexpr FieldList(std::initializer_list<Field> list) {
    // There is no bounds test because the table is evaluated at compile time: a row with more
    // fields than the array holds writes past its end, which is not a constant expression, and the
    // build stops.
    for (const Field &field : list) fields[count++] = field;
  }
};

using ChunkBody = py::object (*)(py::object *args);

// One row of the table. `plain`, `shaped` and `chunk` fill it by position, so a member added or
// moved here must be added or moved in all three. A row is served either by `path`, `wrap` and
// `body` or by `custom`, not by both.
struct Call {
  const char *name;
  support::Signature sig;
  const char *path;
  // The single outer key of the JSON body: with wrap "query" the fields are sent as {"query":
  // {...}}.
  const char *wrap;
  FieldList body;
  Result result = Result::Data;
  // When set, `run_call` hands over to this function right after the argument check, and the row's
  // path, wrap, body and result kind are not read.
  ChunkBody custom = nullptr;
  const char *doc = nullptr;
};

// A call whose body fields are its parameters, in order and under the same names.
constexpr Call plain(const char *name, support::Signature sig, const char *path, const char *wrap,
                     const char *doc, Result result = Result::Data) {
  // Starts with an empty body that the loop fills from the signature, so names and indices cannot
  // drift apart. `list_job_runs(5)` therefore posts {"query": {"space_id": 5, "page": 1,
  // "per_page": 10}}, with the defaults sent explicitly.
  Call call{name, sig, path, wrap, {}, result, nullptr, doc};
  for (size_t i = 0; i < sig.count; ++i) {
    // `as_text` and `omit_none` stay false here; a function that needs either flag, another field
    // order or another field name has to be a `shaped` row.
    call.body.fields[call.body.count++] = Field{sig.params[i].name, static_cast<int>(i)};
  }
  return call;
}

// For calls whose body differs from the signature in order, names or flags. In `create_job_run`,
// for example, "organization_id" is parameter 0 but goes into the body after "template_name".
constexpr Call shaped(const char *name, support::Signature sig, const char *path,
                      const char *wrap, FieldList body, const char *doc,
                      Result result = Result::Data) {
  return Call{name, sig, path, wrap, body, result, nullptr, doc};
}

constexpr Call chunk(const char *name, support::Signature sig, ChunkBody body, const char *doc) {
  // Path and wrap are null, which is harmless only because `run_call` returns through `custom`
  // before it would use them; `body` must therefore never be null.
  return Call{name, sig, nullptr, nullptr, {}, Result::Data, body, doc};
}

// Declared ahead because the table takes the addresses of both functions, which are defined
// further down beside their helpers.
py::object upload_result_chunk_to_cache(py::object *args);
py::object download_result_chunk_from_cache(py::object *args);

// ---------------------------------------------------------------------------------------
// The table, in the module's order.

constexpr std::array kCalls = {
    shaped("create_job_run",
           {support::arg("organization_id", Int), support::arg("device_group_name", Str),
            support::arg("space_id", Int), support::arg("title", Str),
            support::arg("description", Str), support::arg("resource_id", Int),
            support::arg("source", Str), support::arg("space_timestamp", Int),
            support::arg("template_name", Str), none("exp_folder_id", Int),
            none("exp_folder_path", Str), none("priority", Str)},
           "/job_run/create_job_run", "job_run_data",
           {{"device_group_name", 1},
            {"space_id", 2},
            {"title", 3},
            {"description", 4},
            {"resource_id", 5},
            {"source", 6},
            {"space_timestamp", 7, true},
            {"template_name", 8},
            {"organization_id", 0},
            {"exp_folder_id", 9},
            {"exp_folder_path", 10},
            {"priority", 11}},
           "Registers a submitted experiment whose file is stored as resource `resource_id`; "
           "the data holds the new id under \"job_run_id\"."),
    chunk("upload_result_chunk_to_cache",
          {support::arg("job_run_id", Int), support::arg("piece_id", Int),
           none("data_base64", Str), with_text("progress", Str, ""),
           with_int("piece_start", Int, 0), with_int("piece_end", Int, 0),
           with_text("piece_status", Str, ""), with_bool("final_piece", Bool, false),
           none("data", Bytes), none("attempt", Int)},
          &upload_result_chunk_to_cache,
          "Sends one result chunk (`data` bytes, else the Base64 text `data_base64`) to the "
          "service's result-chunk cache; returns the reply's data. `attempt`, when given, "
          "names the take of the run that sends it (the hand-out's \"attempt\")."),
    chunk("download_result_chunk_from_cache",
          {support::arg("job_run_id", Int), support::arg("piece_id", Int)},
          &download_result_chunk_from_cache,
          "The bytes of one result chunk from the service's result-chunk cache."),
    shaped("upload_result",
           {support::arg("job_run_id", Int), support::arg("resource_id", Int),
            support::arg("progress", Str), support::arg("piece_id", Int),
            support::arg("piece_start", Int), support::arg("piece_end", Int),
            support::arg("piece_status", Str), support::arg("final_piece", Bool),
            none("attempt", Int)},
           "/job_run/upload_result", "job_run_result",
           {{"job_run_id", 0},
            {"resource_id", 1},
            {"progress", 2},
            {"piece_id", 3},
            {"piece_start", 4},
            {"piece_end", 5},
            {"piece_status", 6},
            {"final_piece", 7},
            {"attempt", 8, false, true}},
           "Registers a result piece stored as resource `resource_id`; `attempt`, when given, "
           "names the take of the run that sends it."),
    plain("list_job_runs",
          {support::arg("space_id", Int), with_int("page", Int, 1),
           with_int("per_page", Int, 10)},
          "/job_run/list_job_runs", "query", "One page of the experiments of a space."),
    shaped("list_new_experiments",
           {support::arg("space_id", Int), support::arg("since_exp_id", Int),
            none("exp_folder_id", Int), with_int("limit", Int, 50)},
           "/job_run/list_new_experiments", "query_data",
           {{"space_id", 0}, {"since_exp_id", 1}, {"limit", 3}, {"exp_folder_id", 2, false, true}},
           "The experiments of a space newer than `since_exp_id`, newest first."),
    plain("get_job_run_detail", {support::arg("job_run_id", Int)}, "/job_run/get_job_run_detail",
          "query", "The record of a job run."),
    plain("get_job_run_progress", {support::arg("job_run_id", Int)},
          "/job_run/get_job_run_progress", "query", "The progress of a job run."),
    plain("get_job_run_result",
          {support::arg("job_run_id", Int), support::arg("last_piece_id", Int),
           support::arg("piece_num", Int)},
          "/job_run/get_job_run_result", "job_run_query",
          "The result-piece records of a job run from piece `last_piece_id` on."),
    plain("terminate_job_run", {none("job_run_id", Int)}, "/job_run/terminate_task", "query",
          "Asks the service to cancel a job run."),
    shaped("pull_job_run", {support::arg("device_group_name", Str), none("held", List)},
           "/job_run/pull_job_run", "query",
           {{"device_group_name", 0}, {"held", 1, false, true}},
           "The next job run handed to the device group (or None) and the ids being "
           "cancelled, as a pair. `held`, when given, lists the [job run id, attempt] pairs "
           "the polling host holds: the poll renews their lease.",
           Result::Pair),
    shaped("upload_pull_status", {support::arg("job_run_id", Int), none("attempt", Int)},
           "/job_run/upload_pull_status", "job_run_status",
           {{"job_run_id", 0}, {"attempt", 1, false, true}},
           "Tells the service that the host has fetched the job run; `attempt`, when given, "
           "names the take."),
    shaped("upload_job_run_status",
           {support::arg("job_run_id", Int), support::arg("status", Str), none("attempt", Int)},
           "/job_run/upload_job_run_status", "job_run_status",
           {{"job_run_id", 0}, {"status", 1}, {"attempt", 2, false, true}},
           "Sets the status word of a job run; `attempt`, when given, names the take of the "
           "run that reports (the hand-out's \"attempt\"), and a report of an attempt that "
           "no longer holds the run is refused."),
    plain("add_job_run_msg",
          {support::arg("job_run_id", Int), support::arg("message_level", Str),
           support::arg("message", Str)},
          "/job_run/add_job_run_msg", "job_run_msg", "Logs a message against a job run."),
    plain("get_job_run_msg", {support::arg("job_run_id", Int)}, "/job_run/get_job_run_msg",
          "job_run_msg", "The message log of a job run."),
    plain("add_fitting_result",
          {support::arg("space_id", Int), support::arg("job_run_id_list", List),
           support::arg("big_picture_id", Int), support::arg("small_picture_id", Int),
           none("data_id", Int)},
          "/job_run/add_fitting_result", "fitting_result",
          "Links a fitting result (figure, thumbnail, data table) to job runs."),
    plain("get_fitting_result", {support::arg("job_run_id")}, "/job_run/get_fitting_result",
          "fitting_query", "The fitting results of one job run or a list of them."),
    plain("create_node",
          {support::arg("session_id", Int), support::arg("node_name", Str),
           support::arg("index", Int)},
          "/job_run/create_node", "node", "Registers a node of a calibration session."),
    plain("create_cali_session", {support::arg("space_id", Int), support::arg("resource_id", Int)},
          "/job_run/create_cali_session", "cali_session_data", "Opens a calibration session."),
    plain("update_cali_session_status",
          {support::arg("session_id", Int), support::arg("status", Str)},
          "/job_run/update_session_status", "session_status",
          "Sets the status of a calibration session."),
    plain("save_cali_result",
          {support::arg("session_id", Int), support::arg("node_id", Int),
           support::arg("entity", Str), support::arg("result_data", Str)},
          "/job_run/save_cali_result", "cali_result",
          "Saves a result of a calibration node (three attempts)."),
    plain("session_heartbeat", {support::arg("session_id", Int)}, "/job_run/session_heartbeat",
          "session", "Keeps a calibration session alive."),
    plain("get_cali_session_list",
          {support::arg("device_group_name", Str), with_int("page", Int, 1),
           with_int("per_page", Int, 10)},
          "/job_run/get_cali_session_list", "group_data",
          "One page of the calibration sessions of a device group."),
    plain("get_cali_session_resource_id", {support::arg("session_id", Int)},
          "/job_run/get_cali_session_resource_id", "session",
          "The resource holding a calibration session's graph."),
    plain("get_session_nodes", {support::arg("session_id", Int)}, "/job_run/get_session_nodes",
          "session", "The nodes of a calibration session."),
    plain("get_session_info", {support::arg("session_id", Int)}, "/job_run/get_session_info",
          "session", "The record of a calibration session."),
    plain("get_authorized_job_runs_list", {support::arg("job_run_id")},
          "/job_run/get_authorized_job_runs_list", "fitting_query",
          "Which of the given job runs the caller's permissions cover (a list, or None).",
          Result::ListOrNone),
    shaped("mark_job_run",
           {support::arg("exp_id", Int), support::arg("is_marked", Bool),
            none("mark_note", Str)},
           "/job_run/mark_job_run", "mark_data",
           {{"job_run_id", 0}, {"is_marked", 1}, {"mark_note", 2}},
           "Sets or clears the mark and note of an experiment."),
    plain("create_exp_folder",
          {support::arg("space_id", Int), support::arg("exp_folder_name", Str),
           none("parent_exp_folder_id", Int), none("exp_folder_description", Str)},
          "/job_run/create_exp_folder", "exp_folder_data",
          "Creates an experiment folder; the data is the new folder."),
    plain("rename_exp_folder",
          {support::arg("exp_folder_id", Int), support::arg("new_exp_folder_name", Str),
           none("new_exp_folder_description", Str)},
          "/job_run/rename_exp_folder", "exp_folder_data", "Renames an experiment folder."),
    plain("delete_exp_folder", {support::arg("exp_folder_id", Int)}, "/job_run/delete_exp_folder",
          "exp_folder_data", "Deletes an experiment folder."),
    plain("move_exp_folder",
          {support::arg("exp_folder_id", Int), none("target_parent_exp_folder_id", Int)},
          "/job_run/move_exp_folder", "exp_folder_data",
          "Moves a folder under another (None: the top level)."),
    plain("move_experiments_to_exp_folder",
          {support::arg("space_id", Int), support::arg("job_run_ids", List),
           none("target_exp_folder_id", Int)},
          "/job_run/move_experiments", "experiments_data",
          "Moves experiments into a folder (None: the top level)."),
    plain("get_exp_folder_tree", {support::arg("space_id", Int)}, "/job_run/get_exp_folder_tree",
          "exp_folder_tree_data", "The folder tree of a space."),
    plain("check_exp_folder_empty", {support::arg("exp_folder_id", Int)},
          "/job_run/check_exp_folder_empty", "exp_folder_data", "Whether a folder is empty."),
    plain("list_job_runs_by_folder",
          {support::arg("space_id", Int), none("exp_folder_id", Int), none("before_exp_id", Int),
           with_int("limit", Int, 10)},
          "/job_run/list_job_runs_by_folder", "query",
          "The experiments of a folder, newest first, below `before_exp_id` when given."),
    plain("batch_query_experiments",
          {support::arg("device_group_name", Str), support::arg("space_id", Int),
           support::arg("exp_ids", List)},
          "/job_run/batch_query_experiments", "query", "The records of the given experiments."),
    plain("count_experiments_by_folder", {support::arg("space_id", Int), none("exp_folder_id", Int)},
          "/job_run/count_experiments_by_folder", "query_data",
          "The number of experiments of a folder."),
    plain("list_exp_folders_by_parent",
          {support::arg("device_group_name", Str), support::arg("space_id", Int),
           none("parent_exp_folder_id", Int)},
          "/job_run/list_exp_folders_by_parent", "query",
          "The child folders of a folder (None: the top level), as a list.", Result::FolderList),
    plain("list_active_experiments", {support::arg("device_group_name", Str)},
          "/job_run/list_active_experiments", "query_data",
          "The queued and running experiments of a device group."),
    plain("list_recent_finished_exps",
          {support::arg("device_group_name", Str), with_int("minutes", Int, 10)},
          "/job_run/list_recent_finished_exps", "query_data",
          "The experiments of a device group that ended within the last `minutes`."),
    plain("get_latest_job_run_id_by_folder",
          {support::arg("device_group_name", Str), support::arg("space_id", Int),
           none("exp_folder_id", Int)},
          "/job_run/get_latest_job_run_id_by_folder", "query",
          "The id of the newest experiment of a folder, or None.", Result::LatestId),
    plain("list_marked_exps",
          {none("organization_id", Int), none("device_group_name", Str), none("space_id", Int),
           with_int("page", Int, 1), with_int("per_page", Int, 10)},
          "/job_run/list_marked_exps", "query_data", "One page of the marked experiments."),
};

// Ties the table to the expected number of functions, so a row lost or doubled in an edit stops
// the build. Change the number together with the table.
static_assert(kCalls.size() == 43);

// ---------------------------------------------------------------------------------------
// The call routine

py::object module_request() {
  // Looks the attribute up afresh instead of keeping the object found at import. The raw-bytes
  // transfers do not pass through here: they take their function straight from the request module,
  // so rebinding `request` in this module affects only the JSON route of the chunk pair.
  return support::module_attr(kModule, "request");
}

// Turns the reply's "data" into the function's return value. The subscripts and the `get` calls
// expect a dict, so with any kind but `Data` and `ListOrNone` a None in "data" raises instead of
// passing through.
py::object result_of(const Call &call, py::object data) {
  switch (call.result) {
    // Both keys must be present, as a missing one raises KeyError. That differs from the next
    // case, where a missing "exp_id" simply gives None.
    case Result::Pair: return py::make_tuple(data["job_run"], data["canceling_id_list"]);
    case Result::LatestId: return data.attr("get")("exp_id");
    // The check runs before the value is handed on, so a reply of another type is reported here
    // and not later in the caller's code.
    case Result::ListOrNone: support::check_declared_result(Declared::List, data); return data;
    // The default is a new list on each call, so a caller may change it without affecting later
    // results. It applies only when the key is absent; a "list" that is present but None comes
    // back as None.
    case Result::FolderList: return data.attr("get")("list", py::list());
    default: return data;
  }
}

// The common entry point of every bound function. `entry` is the table row that `bind_call`
// registered, and `args` holds one value per declared parameter in signature order, which is what
// the field indices rely on.
py::object run_call(const void *entry, py::handle, py::object *args) {
  const Call &call = *static_cast<const Call *>(entry);
  // Comes first so that wrongly typed arguments are refused before a request is sent, for the two
  // chunk transfers as well as for the table-driven calls.
  support::check_declared_arguments(call.sig, args);
  if (call.custom) return call.custom(args);
  py::dict fields;
  // Fields are inserted in table order, and a Python dict keeps insertion order, so the row
  // decides the order in which the service sees them.
  for (size_t i = 0; i < call.body.count; ++i) {
    const Field &field = call.body.fields[i];
    py::object value = args[field.param];
    // Tests for None, not for falsehood, so 0 or an empty list is still sent. `pull_job_run("g")`
    // posts {"query": {"device_group_name": "g"}}, while with `held` set to [] the body also
    // carries "held": [].
    if (field.omit_none && value.is_none()) continue;
    fields[field.name] = field.as_text ? py::str(value) : value;
  }
  py::dict body;
  body[call.wrap] = fields;
  // `request` gets the path and the wrapped body as two positional arguments, so a replacement for
  // it must accept that form. `reply_data` takes the data out of the reply before the row's result
  // kind is applied.
  return result_of(call, com::reply_data(module_request()(call.path, body)));
}

// ---------------------------------------------------------------------------------------
// The result-chunk cache

// The request layer's names are imported at the moment of the call: a name it lacks fails
// this call only, with the interpreter's ImportError. The module is read as sys.modules
// holds it (the chunk transfers ask for five names a chunk).
py::object from_request(const char *name) {
  // Created on first use and never deleted, so no destructor touches Python objects at process
  // exit, when the interpreter may already be gone.
  static auto *request = new support::SysModule(kRequestModule);
  return support::import_name(*request, name);
}

// What one chunk transfer needs from the request layer, held as owned references for the length of
// that call; the next call fetches the names again.
struct RawNames {
  py::object transfer;  // request_multipart or request_binary_download
  // The exception class that, together with `mark_unsupported`, is handed to the fallback helper
  // when a raw transfer fails.
  py::object unsupported;
  py::object enabled;
  py::object mark_unsupported;
  py::object mark_supported;
};

// Fetches all five names before the transfer looks at its arguments or asks whether the raw route
// is enabled. A missing name thus fails the call even when only the JSON route would have been
// used.
RawNames import_raw_names(const char *transfer) {
  support::loaded_module("base64");
  RawNames names;
  names.transfer = from_request(transfer);
  names.unsupported = from_request("BinApiUnsupported");
  names.enabled = from_request("bin_api_enabled");
  names.mark_unsupported = from_request("mark_bin_api_unsupported");
  names.mark_supported = from_request("mark_bin_api_supported");
  return names;
}

// Both download routes send this same body, for example {"download_data": {"job_run_id": 12,
// "piece_id": 3}}, so the fallback asks for exactly the chunk the raw route asked for.
py::dict download_body(py::handle job_run_id, py::handle piece_id) {
  py::dict fields;
  fields["job_run_id"] = job_run_id;
  fields["piece_id"] = piece_id;
  py::dict body;
  body["download_data"] = fields;
  return body;
}

// Arguments: job_run_id, piece_id, data_base64, progress, piece_start, piece_end,
// piece_status, final_piece, data, attempt.
py::object upload_result_chunk_to_cache(py::object *a) {
  // The indices into `a` below follow this function's signature in the table; a parameter inserted
  // there shifts them all.
  RawNames names = import_raw_names("request_multipart");
  // `data` wins when both forms are given. Empty bytes are not None, so they count as a chunk and
  // are sent as one of length zero.
  py::object chunk = a[8];
  if (chunk.is_none()) {
    // Neither form can be required by the signature, since each may replace the other, so the rule
    // is enforced here, before anything is sent.
    if (a[2].is_none()) support::raise(PyExc_RuntimeError, "data or data_base64 is required");
    // From here on there are only bytes, whichever form the caller used: the raw route sends them
    // directly and the JSON route encodes them again.
    chunk = support::decode_base64(a[2]);
  }
  py::str domain(kChunkDomain);
  // Asked on every chunk. When the answer is false, the raw attempt is skipped and the chunk goes
  // straight to the JSON route.
  if (support::truth(names.enabled(domain))) {
    try {
      // The form is flat, without the "upload_data" wrapper of the JSON route, and the chunk
      // itself travels as a file part. A field added to one route has to be added to the other
      // too.
      py::dict form;
      form["job_run_id"] = a[0];
      form["piece_id"] = a[1];
      form["progress"] = a[3];
      form["piece_start"] = a[4];
      form["piece_end"] = a[5];
      form["piece_status"] = a[6];
      form["final_piece"] = a[7];
      if (!a[9].is_none()) form["attempt"] = a[9];
      // Built from run and piece ids: run 12, piece 3 gives "chunk_12_3.bin".
      py::str filename = py::str("chunk_{}_{}.bin").format(a[0], a[1]);
      py::object reply = names.transfer("/result_cache/upload_chunk_bin", form,
                                        "file_bytes"_a = chunk, "filename"_a = filename);
      // Reached only if the transfer returned without raising. It precedes `reply_data`, so the
      // route is marked as supported even when reading the reply then fails.
      names.mark_supported(domain);
      return com::reply_data(reply);
    } catch (py::error_already_set &caught) {
      // The helper decides by the caught exception. If it returns, control leaves the try block
      // and the same chunk is sent again as JSON below; if it throws, that error reaches the
      // caller and no second request is made. Errors from `mark_supported` and `reply_data` above
      // pass through here as well.
      com::fall_back_after_raw_failure(caught, names.unsupported, names.mark_unsupported, domain);
    }
  }
  py::dict fields;
  fields["job_run_id"] = a[0];
  fields["piece_id"] = a[1];
  // Always encoded from the bytes, even if the caller supplied Base64 text, so the service gets
  // the text produced here and not necessarily the caller's own spelling of it.
  fields["data_base64"] = support::base64_text(chunk);
  fields["progress"] = a[3];
  fields["piece_start"] = a[4];
  fields["piece_end"] = a[5];
  fields["piece_status"] = a[6];
  fields["final_piece"] = a[7];
  // The same rule as in the raw form: an attempt of None leaves the key out, while 0 would be
  // sent.
  if (!a[9].is_none()) fields["attempt"] = a[9];
  py::dict body;
  body["upload_data"] = fields;
  return com::reply_data(module_request()("/result_cache/upload_chunk", body));
}

// Arguments: job_run_id, piece_id.
py::object download_result_chunk_from_cache(py::object *a) {
  RawNames names = import_raw_names("request_binary_download");
  // Built before the route is chosen because either route may need it; after a failed raw attempt
  // it is used a second time.
  py::dict body = download_body(a[0], a[1]);
  py::str domain(kChunkDomain);
  if (support::truth(names.enabled(domain))) {
    try {
      // The raw route yields the chunk itself, not a reply with "data", so the result is returned
      // without going through `reply_data`.
      py::object chunk = names.transfer("/result_cache/download_chunk_bin", body);
      names.mark_supported(domain);
      return chunk;
    } catch (py::error_already_set &caught) {
      // As in the upload, a return from the helper leads on to the JSON request below, and an
      // exception from it ends the call.
      com::fall_back_after_raw_failure(caught, names.unsupported, names.mark_unsupported, domain);
    }
  }
  py::object data = com::reply_data(module_request()("/result_cache/download_chunk", body));
  // Makes the fallback return decoded content like the raw route, so callers need not know which
  // one was used. A reply without "data_base64" raises KeyError.
  return support::decode_base64(data["data_base64"]);
}

// ---------------------------------------------------------------------------------------
// Binding

template <size_t I>
void bind_call(py::module_ &m) {
  // The row must be a compile-time constant, since its parameter counts become template arguments
  // below; that is why the table is walked by index templates and not by a loop.
  constexpr const Call &call = kCalls[I];
  // The function keeps the address of its row and hands it to `run_call` on each call. This holds
  // because the table has static storage; a row built in a local variable would leave a dangling
  // pointer.
  m.attr(call.name) =
      support::declared_function<false, call.sig.required(), call.sig.optional(),
                                 call.sig.keyword_only()>({call.name, call.name, kModule},
                                                          call.sig, &run_call, &call, call.doc);
}

// Expands to one `bind_call` per index. The comma fold runs from left to right, so the attributes
// are set in table order.
template <size_t... I>
void bind_calls(py::module_ &m, std::index_sequence<I...>) {
  (bind_call<I>(m), ...);
}

}  // namespace

SOLVARIN_MODULE(job_run, m) {
  support::import_names(m, "typing", {"List", "Union"});
  // Puts `request` on this module as the attribute `module_request` reads at each call; without it
  // every JSON call would fail at the lookup.
  support::import_names(m, kRequestModule, {"request"});
  // Has to be in place before the last statement, which takes the decorator from the module's own
  // attributes.
  support::import_names(m, "solvarin_client.utils.retry_decorator", {"retry_on_failure"});
  // Must run before the save is wrapped, because the wrapping reads the plain `save_cali_result`
  // set here and then replaces it under the same name.
  bind_calls(m, std::make_index_sequence<kCalls.size()>());
  // Callers always get the retrying save: three attempts, 1 s and then 2 s apart.
  m.attr("save_cali_result") =
      m.attr("retry_on_failure")("max_retries"_a = 3, "delay"_a = 1)(m.attr("save_cali_result"));
}
