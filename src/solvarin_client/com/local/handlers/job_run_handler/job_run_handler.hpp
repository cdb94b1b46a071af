// What the files of the job-run handler share: the module's collaborators read at call time,
// the statement helpers, the status tests and the listing forms of job-run rows and folders,
// and the route functions that the module registers.
#pragma once

#include <solvarin/support.hpp>

#include "../handler.hpp"
#include "holder.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace solvarin::job_run {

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


constexpr const char *kIdMissing = "job_run_id 不能为空";
constexpr const char *kNoRun = "实验不存在";

inline py::object attr(const py::module_ &m, py::handle name) { return support::module_get(m, name); }
inline py::object attr(const py::module_ &m, const char *name) { return m.attr(name); }

template <typename Sql>
inline py::object fetchone(py::handle conn, const Sql &sql, py::tuple params) {
  return handlers::call_method(handlers::execute(conn, sql, params), "fetchone"_n);
}

template <typename Sql>
inline py::list fetchall(py::handle conn, const Sql &sql, py::tuple params) {
  return handlers::call_method(handlers::execute(conn, sql, params), "fetchall"_n);
}

// `row[i]`.
inline py::object item(py::handle row, long i) {
  return support::steal(PyObject_GetItem(row.ptr(), support::steal(PyLong_FromLong(i)).ptr()));
}

inline bool is_final(const py::module_ &m, py::handle status) {
  for (py::handle name : {"COMPLETE"_n, "ERROR"_n, "CANCELED"_n, "TIMEOUT"_n}) {
    if (py::reinterpret_borrow<py::object>(status).equal(attr(m, name))) return true;
  }
  return false;
}

inline bool is_canceling(const py::module_ &m, py::handle status) {
  return py::reinterpret_borrow<py::object>(status).equal(attr(m, "CANCELING"_n));
}

// The merge of a run's cached pieces, given the id as the request carried it: a text goes
// through int() first, and one without an integer is not merged.
inline void merge_cached_pieces(const py::module_ &m, py::object job_run_id) {
  if (PyUnicode_Check(job_run_id.ptr())) {
    try {
      job_run_id = py::module_::import("builtins").attr("int")(job_run_id);
    } catch (py::error_already_set &caught) {
      if (!caught.matches(PyExc_ValueError)) throw;
      return;
    }
  }
  attr(m, "upload_cached_results_to_minio_local"_n)(job_run_id);
}

// ---------------------------------------------------------------------------------------
// Hand-out to the polling host and its download report

inline py::dict pull_answer(py::object record, py::list canceling) {
  return ok(handlers::dict_of({{"job_run"_n, record}, {"canceling_id_list"_n, canceling}}));
}

inline py::object text_or(py::handle value, const char *fallback) {
  if (value.is_none() || !support::truth(value)) return py::str(fallback);
  return py::reinterpret_borrow<py::object>(value);
}

// A host's report as the holder rule judges it (holder.hpp): the attempt it names (None
// for none) and whether its status is one a cancel or error signal reports.
struct HostReport {
  py::object attempt = py::none();
  bool signal = false;
};

// A status change of one run decided on its stored status: `decide(status)` gives the
// status to store, or nothing to keep it; the session holds the write lock from the read to
// the write. A host's `report` changes nothing when its host does not hold the run, and is
// answered with the refusal. Answers `done` when the run exists.
template <typename Decide>
inline py::dict change_status(const py::module_ &m, py::handle id, py::object done, Decide &&decide,
                              const std::optional<HostReport> &report = std::nullopt) {
  return handlers::in_session(m, [&](py::object conn) {
    handlers::begin_immediate(conn);
    py::object row = fetchone(
        conn, py::str(std::string("SELECT status, ") + kHolderColumns +
                      " FROM job_run WHERE job_run_id = ?"),
        py::make_tuple(id));
    if (row.is_none()) return error(kNoRun);
    if (report) {
      std::optional<py::str> refusal =
          holder_refusal(id, holding_of(row, 1), item(row, 0), report->attempt, report->signal);
      if (refusal) return error(*refusal);
      renew_lease(conn, id, handlers::now_seconds(m));
    }
    py::object status = decide(item(row, 0));
    if (!status.is_none()) {
      handlers::execute(conn, "UPDATE job_run SET status = ? WHERE job_run_id = ?"_n,
                        py::make_tuple(status, id));
    }
    return ok(done);
  });
}

// The ids of a fitting-result query: a text or an integer (a truth value too) is one id, a
// list or tuple holds ids.
inline py::list fitting_ids(py::handle value) {
  py::list ids;
  if (PyUnicode_Check(value.ptr()) || PyLong_Check(value.ptr())) {
    ids.append(handlers::id_value(py::reinterpret_borrow<py::object>(value), "job_run_id"));
  } else if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    for (py::handle id : value) {
      ids.append(handlers::id_value(py::reinterpret_borrow<py::object>(id), "job_run_id"));
    }
  } else {
    support::require_exact(value, &PyLong_Type, "job_run_id");
  }
  return ids;
}

// ---------------------------------------------------------------------------------------
// Detail

inline py::object stored_or(py::handle value, py::object fallback) {
  return value.is_none() ? fallback : py::reinterpret_borrow<py::object>(value);
}

inline py::object true_or(py::handle value, py::object fallback) {
  return support::truth(value) ? py::reinterpret_borrow<py::object>(value) : fallback;
}

// ---------------------------------------------------------------------------------------
// Result pieces

// A status for the merge rule, which takes texts: None is "", another value its str().
inline py::str status_text(py::handle value) {
  if (value.is_none()) return py::str("");
  return py::str(value);
}

inline py::object as_int(py::handle value) {
  return py::module_::import("builtins").attr("int")(value);
}

// ---------------------------------------------------------------------------------------
// Fitting results, calibration nodes, messages

inline py::object last_insert_rowid(py::handle conn) {
  return handlers::execute(conn, "SELECT last_insert_rowid()").attr("fetchone")()[py::int_(0)];
}

// ---------------------------------------------------------------------------------------
// Job-run rows in their listing form

constexpr const char *kJobRunSelectFull =
    "job_run_id, device_group_name, space_id, exp_folder_id, space_timestamp, title, "
    "description, create_uid, create_time, resource_id, source, template_name, status, progress, "
    "organization_id, is_marked, mark_note, priority";

// Statements over IN lists built from stored rows take at most this many ids each.
constexpr size_t kInListChunk = 5000;

inline py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }

// Column `at` of a row (a sqlite3.Row or any sequence).
inline py::object column_of(py::handle row, Py_ssize_t at) {
  if (PyTuple_CheckExact(row.ptr()) && at < PyTuple_GET_SIZE(row.ptr())) {
    return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(row.ptr(), at));
  }
  PyObject *value = PySequence_GetItem(row.ptr(), at);
  if (!value) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

inline py::dict fetch_user_name_map(py::object conn, py::object rows) {
  py::list ids;
  py::set seen;
  py::object to_int = builtin("int");
  for (py::handle row : rows) {
    py::object uid = column_of(row, 7);
    if (uid.is_none()) continue;
    py::object id = PyLong_CheckExact(uid.ptr()) ? uid : to_int(uid);
    const int known = PySet_Contains(seen.ptr(), id.ptr());
    if (known < 0) throw py::error_already_set();
    if (known) continue;
    seen.add(id);
    ids.append(id);
  }
  py::dict names;
  const size_t count = py::len(ids);
  for (size_t start = 0; start < count; start += kInListChunk) {
    const size_t n = std::min(kInListChunk, count - start);
    py::object chunk = ids[py::slice(start, start + n, 1)];
    const std::string sql = "SELECT user_id, user_name FROM \"user\" WHERE user_id IN (" +
                            handlers::placeholders(n) + ")";
    for (py::handle row : handlers::execute(conn, sql, py::tuple(chunk)).attr("fetchall")()) {
      names[column_of(row, 0)] = column_of(row, 1);
    }
  }
  return names;
}

const char *const kListingKeys[] = {
    "job_run_id",  "device_group_name", "space_id",      "exp_folder_id", "space_timestamp",
    "title",       "description",       "create_uid",    nullptr,         "create_time",
    "resource_id", "source",            "template_name", "status",        "progress",
    "organization_id", "is_marked",     "mark_note",     "priority"};

// The listing keys as interned strs, made once.
inline const std::vector<py::handle> &listing_keys() {
  static const std::vector<py::handle> keys = [] {
    std::vector<py::handle> made;
    for (const char *name : kListingKeys) made.push_back(support::intern(name ? name : "user_name"));
    return made;
  }();
  return keys;
}

inline py::dict job_run_row_to_dict(py::handle r, py::handle user_name_map, bool include_folder) {
  support::require_exact(user_name_map, &PyDict_Type, "user_name_map");
  py::object uid = column_of(r, 7);
  PyObject *found = nullptr;
  if (!uid.is_none()) {
    found = PyDict_GetItemWithError(user_name_map.ptr(), uid.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
  }
  py::dict out = py::reinterpret_steal<py::dict>(_PyDict_NewPresized(19));
  const std::vector<py::handle> &keys = listing_keys();
  Py_ssize_t position = 0;
  for (size_t k = 0; k < keys.size(); ++k) {
    if (kListingKeys[k] == nullptr) {
      handlers::set(out, keys[k], found ? py::handle(found) : py::handle(""_n));
      continue;
    }
    const Py_ssize_t at = position++;
    if (at == 3 && !include_folder) continue;
    handlers::set(out, keys[k], column_of(r, at));
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Folders: creation, renaming, moving, deletion

constexpr const char *kNameEmpty = "文件夹名称不能为空";
constexpr const char *kNameLong = "文件夹名称过长（最多256个字符）";
constexpr const char *kDuplicate = "同一父文件夹下已存在同名文件夹";
constexpr const char *kFolderIdMissing = "exp_folder_id 不能为空";
constexpr const char *kFolderMissing = "Exp folder not found";

// The name as stored: absent or false gives "", then str.strip().
inline py::object clean_name(const py::dict &fields, const char *key) {
  return handlers::name_text(field(fields, key), key);
}

inline const char *name_refusal(py::handle name) {
  if (py::len(name) == 0) return kNameEmpty;
  if (py::len(name) > 256) return kNameLong;
  return nullptr;
}

inline bool is_integrity_error(const py::error_already_set &caught) {
  return caught.matches(local::sqlite3_attr("IntegrityError"));
}

// The parent chain of `folder_id` holds `ancestor_id`; a chain that comes back to a folder
// already seen ends the walk (a stored loop is no ancestor of anything).
inline bool is_descendant(py::object conn, py::object folder_id, py::object ancestor_id) {
  py::object folder = support::real_as_int(folder_id, "folder_id");
  py::object ancestor = support::real_as_int(ancestor_id, "ancestor_id");
  py::set seen;
  seen.add(folder);
  auto parent_of = [&](py::handle id) {
    return fetchone(conn, "SELECT parent_exp_folder_id FROM exp_folder WHERE exp_folder_id = ?",
                    py::make_tuple(id));
  };
  py::object row = parent_of(folder);
  if (row.is_none()) return false;
  py::object current = row[py::int_(0)];
  while (!current.is_none() && support::truth(current)) {
    if (current.equal(ancestor)) return true;
    if (support::contains(seen, current)) return false;
    seen.add(current);
    row = parent_of(current);
    if (row.is_none()) return false;
    current = row[py::int_(0)];
  }
  return false;
}

inline bool sibling_named(py::handle conn, py::handle space_id, py::handle parent, py::handle name,
                   py::handle except_id) {
  const bool top = parent.is_none();
  std::string sql = std::string("SELECT 1 FROM exp_folder WHERE space_id = ? AND ") +
                    (top ? "parent_exp_folder_id IS NULL" : "parent_exp_folder_id = ?") +
                    " AND exp_folder_name = ?";
  py::list params;
  params.append(space_id);
  if (!top) params.append(parent);
  params.append(name);
  if (!except_id.is_none()) {
    sql += " AND exp_folder_id != ?";
    params.append(except_id);
  }
  sql += " LIMIT 1";
  return !handlers::execute(conn, sql, py::tuple(params)).attr("fetchone")().is_none();
}

// (sub-folder count, experiment count) of a folder, or nothing when it does not exist.
inline std::optional<std::pair<py::object, py::object>> folder_contents(py::handle conn, py::handle id) {
  if (fetchone(conn, "SELECT 1 FROM exp_folder WHERE exp_folder_id = ?", py::make_tuple(id))
          .is_none()) {
    return std::nullopt;
  }
  py::object folders = fetchone(conn, "SELECT COUNT(*) FROM exp_folder WHERE parent_exp_folder_id = ?",
                                py::make_tuple(id))[py::int_(0)];
  py::object runs = fetchone(conn, "SELECT COUNT(*) FROM job_run WHERE exp_folder_id = ?",
                             py::make_tuple(id))[py::int_(0)];
  return std::make_pair(folders, runs);
}

// ---------------------------------------------------------------------------------------
// Folder tree, child folders, counts



// The folder selector: None the root, a value equal to -1 the whole space, else a folder.
inline void folder_condition(py::handle selector, std::vector<std::string> &conditions, py::list &params,
                      const char *column = "exp_folder_id") {
  if (selector.is_none()) {
    conditions.push_back(std::string(column) + " IS NULL");
  } else if (!py::reinterpret_borrow<py::object>(selector).equal(py::int_(-1))) {
    conditions.push_back(std::string(column) + " = ?");
    params.append(selector);
  }
}

inline std::string joined(const std::vector<std::string> &parts, const char *separator) {
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) text += separator;
    text += parts[i];
  }
  return text;
}

// Runs `sql_head + "(" + placeholders + ")" + sql_tail` over `ids` in chunks, all rows joined.
inline py::list fetch_in_chunks(py::handle conn, const std::string &head, const std::string &tail,
                         const py::list &leading, const py::list &ids) {
  py::list rows;
  const size_t count = py::len(ids);
  for (size_t start = 0; start < count; start += kInListChunk) {
    const size_t n = std::min(kInListChunk, count - start);
    py::list params;
    for (py::handle p : leading) params.append(p);
    for (size_t i = start; i < start + n; ++i) params.append(ids[i]);
    py::list chunk = handlers::execute(conn, head + "(" + handlers::placeholders(n) + ")" + tail,
                                          py::tuple(params))
                         .attr("fetchall")();
    for (py::handle row : chunk) rows.append(row);
  }
  return rows;
}

// ---------------------------------------------------------------------------------------
// Listings of a space and of a folder

inline py::list listing_entries(py::handle rows, py::handle names, bool include_folder) {
  py::list entries;
  for (py::handle row : rows) {
    py::dict entry = job_run_row_to_dict(row, names, include_folder);
    if (PyList_Append(entries.ptr(), entry.ptr()) < 0) throw py::error_already_set();
  }
  return entries;
}

inline py::object clamp(py::object value, py::object low, py::object high) {
  if (!high.is_none()) value = builtin("min")(value, high);
  return builtin("max")(value, low);
}

// A cursor of its own that answers plain tuples: the listings convert every row to a dict
// at once, and tuples are cheaper to make and to read than sqlite3.Row objects.
inline py::object plain_rows(py::handle conn, const std::string &sql, py::handle params) {
  py::object cursor = conn.attr("cursor")();
  cursor.attr("row_factory") = py::none();
  return cursor.attr("execute")(sql, params);
}

inline std::string select_full(const std::string &where) {
  return std::string("SELECT ") + kJobRunSelectFull + " FROM job_run WHERE " + where;
}

// ---------------------------------------------------------------------------------------
// Marked experiments and batch queries

// A map id -> name from `sql_head (ids...)` over the distinct true ids in `ids`.
inline py::dict name_map(py::handle conn, const char *sql_head, const py::list &ids) {
  py::list distinct;
  py::set seen;
  for (py::handle id : ids) {
    if (id.is_none() || !support::truth(id) || support::contains(seen, id)) continue;
    seen.add(id);
    distinct.append(id);
  }
  py::dict names;
  for (py::handle row : fetch_in_chunks(conn, sql_head, "", py::list(), distinct)) {
    names[row[py::int_(0)]] = row[py::int_(1)];
  }
  return names;
}

inline py::dict creator_names(py::handle conn, const py::list &rows, int uid_column) {
  py::list ids;
  for (py::handle row : rows) ids.append(row[py::int_(uid_column)]);
  return name_map(conn, "SELECT user_id, user_name FROM \"user\" WHERE user_id IN ", ids);
}

inline py::object group_name_of(const py::dict &fields) {
  return handlers::name_text(field(fields, "device_group_name"), "device_group_name");
}

// ---------------------------------------------------------------------------------------
// Active and recently finished experiments of a device group

// The folders of one space, read once: id -> (parent, name).
inline py::dict space_folders(py::handle conn, py::handle space_id) {
  py::dict folders;
  for (py::handle row : fetchall(conn,
                                 "SELECT exp_folder_id, parent_exp_folder_id, exp_folder_name "
                                 "FROM exp_folder WHERE space_id = ?",
                                 py::make_tuple(space_id))) {
    folders[row[py::int_(0)]] = py::make_tuple(row[py::int_(1)], row[py::int_(2)]);
  }
  return folders;
}

// "/" for the root, else "/A/B"; a chain that comes back to a folder already seen stops there.
inline py::str folder_path(const py::dict &folders, py::handle folder_id) {
  if (folder_id.is_none()) return py::str("/");
  py::list names;
  py::set seen;
  py::object current = py::reinterpret_borrow<py::object>(folder_id);
  while (!current.is_none() && support::truth(current)) {
    if (support::contains(seen, current) || !support::contains(folders, current)) break;
    seen.add(current);
    py::object entry = folders[current];
    names.insert(0, entry[py::int_(1)]);
    current = entry[py::int_(0)];
  }
  if (py::len(names) == 0) return py::str("/");
  return py::str("/") + py::str("/").attr("join")(names);
}

inline py::str build_folder_path(py::object conn, py::object space_id, py::object folder_id) {
  py::object space = support::real_as_int(space_id, "space_id");
  if (folder_id.is_none()) return py::str("/");
  return folder_path(space_folders(conn, space), folder_id);
}

inline py::list status_params(const py::module_ &m, std::initializer_list<const char *> names) {
  py::list params;
  for (const char *name : names) params.append(attr(m, name));
  return params;
}

inline py::dict group_list(py::list entries) {
  py::dict data;
  data["list"] = entries;
  data["total"] = py::len(entries);
  return ok(data);
}


// The routes, one function per path.
py::dict add_fitting_result(const py::module_ &m, const py::dict &post_data);
py::dict add_job_run_msg(const py::module_ &m, const py::dict &post_data);
py::dict batch_query_experiments(const py::module_ &m, const py::dict &post_data);
py::dict check_exp_folder_empty(const py::module_ &m, const py::dict &post_data);
py::dict count_experiments_by_folder(const py::module_ &m, const py::dict &post_data);
py::dict create_exp_folder(const py::module_ &m, const py::dict &post_data);
py::dict create_job_run(const py::module_ &m, const py::dict &post_data);
py::dict create_node(const py::module_ &m, const py::dict &post_data);
py::dict delete_exp_folder(const py::module_ &m, const py::dict &post_data);
py::dict get_exp_folder_tree(const py::module_ &m, const py::dict &post_data);
py::dict get_fitting_result(const py::module_ &m, const py::dict &post_data);
py::dict get_job_run_detail(const py::module_ &m, const py::dict &post_data);
py::dict get_job_run_msg(const py::module_ &m, const py::dict &post_data);
py::dict get_job_run_progress(const py::module_ &m, const py::dict &post_data);
py::dict get_job_run_result(const py::module_ &m, const py::dict &post_data);
py::dict get_latest_job_run_id_by_folder(const py::module_ &m, const py::dict &post_data);
py::dict list_active_experiments(const py::module_ &m, const py::dict &post_data);
py::dict list_exp_folders_by_parent(const py::module_ &m, const py::dict &post_data);
py::dict list_job_runs(const py::module_ &m, const py::dict &post_data);
py::dict list_job_runs_by_folder(const py::module_ &m, const py::dict &post_data);
py::dict list_marked_exps(const py::module_ &m, const py::dict &post_data);
py::dict list_new_experiments(const py::module_ &m, const py::dict &post_data);
py::dict list_recent_finished_exps(const py::module_ &m, const py::dict &post_data);
py::dict mark_job_run(const py::module_ &m, const py::dict &post_data);
py::dict move_exp_folder(const py::module_ &m, const py::dict &post_data);
py::dict move_experiments(const py::module_ &m, const py::dict &post_data);
py::dict pull_job_run(const py::module_ &m, const py::dict &post_data);
py::dict rename_exp_folder(const py::module_ &m, const py::dict &post_data);
py::dict terminate_task(const py::module_ &m, const py::dict &post_data);
py::dict upload_job_run_status(const py::module_ &m, const py::dict &post_data);
py::dict upload_pull_status(const py::module_ &m, const py::dict &post_data);
py::dict upload_result(const py::module_ &m, const py::dict &post_data);

}  // namespace solvarin::job_run
