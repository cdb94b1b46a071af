// The local answers of the "/space/" paths: the spaces of the device groups and, per space,
// the append-only, versioned parameter store `full_parameter` of local.db (writes with the
// leaf/branch rule and skipping of unchanged values, deletions and restorations, snapshots
// as of a time, the key history, the tree one level at a time, the change log, the weekly
// clean-up and the import of JSON or MessagePack parameter files).
//
// A key's state is its current row: the greatest `timestamp`, then the greatest
// `parameter_id`, over the form (or both forms, canonical "/a/b" and bare "a/b") concerned.
// The database picks the current rows with window functions, one statement a read; writes
// read the current rows of a whole batch in one statement and keep that map current as
// their rows go in.
#include "handler.hpp"
#include "paging.hpp"

#include <cmath>

#include <algorithm>
#include <chrono>
#include <map>
#include <tuple>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace py = pybind11;
namespace support = solvarin::support;
namespace handlers = solvarin::handlers;
using namespace pybind11::literals;

namespace {

using handlers::error;
using handlers::field;
using handlers::ok;
using handlers::wrap;

constexpr size_t kMaxVariantsPerStatement = 30000;

py::object run(py::handle conn, const std::string &sql, py::handle params = py::tuple()) {
  return conn.attr("execute")(sql, params);
}

py::list fetch_all(py::handle conn, const std::string &sql, py::handle params = py::tuple()) {
  return run(conn, sql, params).attr("fetchall")();
}

py::object fetch_one(py::handle conn, const std::string &sql, py::handle params = py::tuple()) {
  return run(conn, sql, params).attr("fetchone")();
}

// Column `i` of a result row (any sequence).
py::object column(py::handle row, Py_ssize_t i) {
  PyObject *item = PySequence_GetItem(row.ptr(), i);
  if (!item) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(item);
}

// The answer keys of a row's first N columns, interned once.
template <size_t N>
struct Columns {
  PyObject *keys[N];
  explicit Columns(const char *const (&names)[N]) {
    for (size_t i = 0; i < N; ++i) keys[i] = support::intern(names[i]);
  }
};

// A dict of the row's first columns under `columns`' keys, in that order.
template <size_t N>
py::dict row_dict(py::handle row, const Columns<N> &columns) {
  py::dict record;
  for (size_t i = 0; i < N; ++i) {
    PyObject *item = PySequence_GetItem(row.ptr(), static_cast<Py_ssize_t>(i));
    if (!item) throw py::error_already_set();
    int rc = PyDict_SetItem(record.ptr(), columns.keys[i], item);
    Py_DECREF(item);
    if (rc != 0) throw py::error_already_set();
  }
  return record;
}

// The UTF-8 of a caller's text; one holding a lone surrogate is refused (it can be neither
// stored nor compared with stored keys).
std::string utf8(py::handle text) {
  if (support::has_lone_surrogate(text)) handlers::refuse(py::str(handlers::kUnencodable));
  Py_ssize_t size = 0;
  const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) throw py::error_already_set();
  return std::string(data, static_cast<size_t>(size));
}

py::str to_str(const std::string &text) {
  return py::reinterpret_steal<py::str>(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass"));
}

void require_text(py::handle value, const char *name) {
  if (!PyUnicode_Check(value.ptr())) support::require_exact(value, &PyUnicode_Type, name);
}

bool starts_with(const std::string &text, const std::string &prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::string rstrip_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::string strip_slashes(const std::string &text) {
  size_t begin = text.find_first_not_of('/');
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of('/');
  return text.substr(begin, end - begin + 1);
}

std::vector<std::string> split(const std::string &text, char sep) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    if (at == std::string::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// ---------------------------------------------------------------------------------------
// Keys, time stamps and the current rows

std::string normalize_k_full(const std::string &key) {
  std::string rest = rstrip_slashes(key);
  if (rest.empty()) return "";
  return rest[0] == '/' ? rest : "/" + rest;
}

py::str normalize_k_full_py(py::object key) {
  require_text(key, "key");
  return to_str(normalize_k_full(utf8(key)));
}

// The bare form of a key (white space, then "/" removed at both ends); empty: no variants.
std::string bare_form(py::handle key) {
  require_text(key, "key");
  py::object stripped = key.attr("strip")();
  return strip_slashes(utf8(stripped));
}

py::list k_full_variants(py::object key) {
  std::string bare = bare_form(key);
  py::list variants;
  if (bare.empty()) return variants;
  variants.append(to_str(bare));
  variants.append(to_str("/" + bare));
  return variants;
}

py::list parent_paths(py::object full_key) {
  require_text(full_key, "full_key");
  std::vector<std::string> pieces = split(utf8(full_key), '/');
  py::list parents;
  std::string path;
  for (size_t i = 1; i + 1 < pieces.size(); ++i) {
    path += "/" + pieces[i];
    parents.append(to_str(path));
  }
  return parents;
}

// A time stamp above 1e12 is milliseconds: divided by 1000 as a float and truncated. An int
// too large for that division (beyond any float) is refused with the ValueError of a time
// stamp that cannot be read as seconds.
py::object normalize_timestamp(py::object ts) {
  if (ts.is_none()) return ts;
  if (PyFloat_Check(ts.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(ts.ptr()))) return ts;
  if (PyLong_Check(ts.ptr()) || PyFloat_Check(ts.ptr())) {
    const int above = PyObject_RichCompareBool(ts.ptr(), py::float_(1e12).ptr(), Py_GT);
    if (above < 0) throw py::error_already_set();
    if (above == 1) {
      PyObject *seconds = PyNumber_TrueDivide(ts.ptr(), py::int_(1000).ptr());
      if (!seconds && PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        support::raise(PyExc_ValueError, "timestamp too large to read as milliseconds");
      }
      return py::int_(support::steal(seconds));
    }
  }
  return ts;
}

// A lower time stamp bound of a read as SQLite can bind it: a Python integer beyond its range
// means the nearest end of the range (no row lies further); a float and a text are compared
// as they are (a text without lone surrogates; bytes, which every number lies below), NaN as
// no row passes it (`nan_bound`); any other value is refused naming the field.
py::object timestamp_bound(py::object ts) {
  if (ts.is_none() || PyBytes_Check(ts.ptr())) return ts;
  if (PyFloat_Check(ts.ptr())) return handlers::nan_bound(ts, 1);
  if (PyLong_Check(ts.ptr())) return handlers::sqlite_limit(ts);
  if (PyUnicode_Check(ts.ptr())) return handlers::encodable(ts);
  handlers::refuse("timestamp 无效");
}

// int() of the time stamp: its own ValueError (a text of no decimal integer, NaN) or TypeError
// (a list, a dict) is the bound's refusal; an infinity, for which int() raises an
// OverflowError, a ValueError as well.
py::object snapshot_ts_bound(const py::module_ &m, py::object raw_ts) {
  py::object ts = normalize_timestamp(raw_ts);
  if (ts.is_none() || ts.equal(py::int_(0))) return handlers::now_seconds(m);
  if (PyFloat_Check(ts.ptr()) && std::isinf(PyFloat_AS_DOUBLE(ts.ptr()))) {
    support::raise(PyExc_ValueError, "timestamp cannot be an infinity");
  }
  return handlers::sqlite_limit(support::steal(PyNumber_Long(ts.ptr())));
}

py::object space_number(py::handle space_id) { return support::real_as_int(space_id, "space_id"); }

py::object latest_param_v_t(py::object conn, py::object space_id, py::object k_full) {
  py::object sid = space_number(space_id);
  py::list variants = k_full_variants(k_full);
  if (py::len(variants) == 0) return py::none();
  py::object row = fetch_one(conn,
                             "SELECT v, t FROM full_parameter WHERE space_id = ? AND k_full IN "
                             "(?,?) AND deleted_flag = 0 ORDER BY timestamp DESC LIMIT 1",
                             py::make_tuple(sid, variants[0], variants[1]));
  if (row.is_none()) return py::none();
  return py::make_tuple(row[py::int_(0)], row[py::int_(1)]);
}

const char *kActiveKeys =
    "SELECT k_full FROM (SELECT k_full, deleted_flag, RANK() OVER (PARTITION BY k_full "
    "ORDER BY timestamp DESC) AS rk FROM full_parameter WHERE space_id = ? AND timestamp IS NOT "
    "NULL) WHERE rk = 1 AND COALESCE(deleted_flag, 0) = 0";

py::set list_latest_active_keys(py::object conn, py::object space_id) {
  py::object sid = space_number(space_id);
  py::set keys;
  for (py::handle row : fetch_all(conn, kActiveKeys, py::make_tuple(sid))) {
    py::object k_full = row[py::int_(0)];
    if (!support::truth(k_full)) continue;
    keys.add(normalize_k_full_py(py::reinterpret_borrow<py::object>(k_full)));
  }
  return keys;
}

// The current row of one key over both of its forms.
struct Current {
  py::object v, t;
  bool deleted = false;
  std::optional<long long> ts;
  long long id = 0;
};

std::optional<long long> as_ts(py::handle value) {
  if (value.is_none()) return std::nullopt;
  return py::cast<long long>(py::int_(py::reinterpret_borrow<py::object>(value)));
}

bool newer(const Current &a, const Current &b) {
  if (a.ts != b.ts) return b.ts < a.ts;  // nullopt is the oldest
  return a.id > b.id;
}

using CurrentMap = std::unordered_map<std::string, Current>;

const char *kCurrentRowsHead =
    "SELECT k_full, v, t, deleted_flag, timestamp, parameter_id FROM (SELECT k_full, v, t, "
    "deleted_flag, timestamp, parameter_id, ROW_NUMBER() OVER (PARTITION BY k_full ORDER BY "
    "timestamp DESC, parameter_id DESC) AS rn FROM full_parameter WHERE space_id = ? AND k_full "
    "IN (";

// The current rows of the keys whose bare forms are `bares`, keyed by the bare form.
CurrentMap read_current_rows(py::handle conn, py::handle sid, const std::vector<std::string> &bares) {
  CurrentMap current;
  std::vector<std::string> unique(bares);
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  unique.erase(std::remove(unique.begin(), unique.end(), std::string()), unique.end());
  const size_t per_statement = kMaxVariantsPerStatement / 2;
  for (size_t start = 0; start < unique.size(); start += per_statement) {
    size_t count = std::min(per_statement, unique.size() - start);
    py::list params;
    params.append(sid);
    for (size_t i = start; i < start + count; ++i) {
      params.append(to_str(unique[i]));
      params.append(to_str("/" + unique[i]));
    }
    std::string sql = std::string(kCurrentRowsHead) + handlers::placeholders(count * 2) +
                      ")) WHERE rn = 1";
    for (py::handle row : fetch_all(conn, sql, params)) {
      std::string k_full = utf8(row[py::int_(0)]);
      std::string bare = k_full[0] == '/' ? k_full.substr(1) : k_full;
      Current found;
      found.v = row[py::int_(1)];
      found.t = row[py::int_(2)];
      py::object flag = row[py::int_(3)];
      found.deleted = !flag.is_none() && support::truth(flag);
      found.ts = as_ts(row[py::int_(4)]);
      found.id = py::cast<long long>(row[py::int_(5)]);
      auto at = current.find(bare);
      if (at == current.end() || newer(found, at->second)) current[bare] = found;
    }
  }
  return current;
}

// The unchanged test: the key's current row is a value row with this value and type text.
bool unchanged(const CurrentMap &current, const std::string &bare, py::handle v_str,
               py::handle t) {
  auto at = current.find(bare);
  if (at == current.end() || at->second.deleted) return false;
  const Current &row = at->second;
  if (row.v.is_none() || !row.v.equal(py::reinterpret_borrow<py::object>(v_str))) return false;
  return py::str(row.t).equal(py::str(t));
}

// A row just written becomes the current row of the key it is found under.
void note_written(CurrentMap &current, const std::string &bare, const std::string &k_full,
                  py::handle v, py::handle t) {
  if (bare.empty() || (k_full != bare && k_full != "/" + bare)) return;
  Current row;
  row.v = py::reinterpret_borrow<py::object>(v);
  row.t = py::reinterpret_borrow<py::object>(t);
  current[bare] = row;
}

const char *kInsertParameter =
    "INSERT INTO full_parameter (space_id, timestamp, k0, k1, k2, k3, k4, k5, k6, k_full, t, v, "
    "deleted_flag, create_uid, experiment_id, node_id, session_id) VALUES "
    "(?,?,?,?,?,?,?,?,?,?,?,?,0,1,?,?,?)";

// ---------------------------------------------------------------------------------------
// Spaces

py::dict space_record(py::handle row) {
  py::dict record;
  record["space_id"] = row[py::int_(0)];
  record["device_group_name"] = row[py::int_(1)];
  record["space_name"] = row[py::int_(2)];
  record["description"] = row[py::int_(3)];
  record["create_time"] = row[py::int_(4)];
  return record;
}

const char *kSpaceColumns =
    "SELECT space_id, device_group_name, space_name, description, create_time FROM space";

py::object create_space(const py::module_ &m, py::dict post_data) {
  py::dict q = wrap(post_data, "space_data");
  py::object group = handlers::name_text(field(q, "device_group_name"), "device_group_name");
  py::object name = handlers::name_text(field(q, "space_name"), "space_name");
  py::object description = handlers::field_or(q, "description", py::str(""));
  if (!support::truth(group) || !support::truth(name)) {
    return error("device_group_name 和 space_name 不能为空");
  }
  return handlers::in_session(m, [&](py::object conn) -> py::object {
    handlers::begin_immediate(conn);
    if (fetch_one(conn, "SELECT 1 FROM device_group WHERE device_group_name = ?",
                  py::make_tuple(group))
            .is_none()) {
      return error(py::str("设备组不存在: ") + py::str(group));
    }
    if (!fetch_one(conn, "SELECT 1 FROM space WHERE device_group_name = ? AND space_name = ?",
                   py::make_tuple(group, name))
             .is_none()) {
      return error(py::str("空间名称已存在: ") + py::str(name));
    }
    // The description is read once the name is free (a taken name answers first).
    description = handlers::scalar_value(description, "description");
    py::object now = handlers::now_seconds(m);
    try {
      run(conn,
          "INSERT INTO space (device_group_name, space_name, description, create_uid, "
          "create_time) VALUES (?, ?, ?, 1, ?)",
          py::make_tuple(group, name, description, now));
    } catch (py::error_already_set &caught) {
      if (!solvarin::local::is_sqlite_class(caught, "IntegrityError")) throw;
      return error(py::str("空间名称已存在: ") + py::str(name));
    }
    py::object row = fetch_one(
        conn, std::string(kSpaceColumns) + " WHERE device_group_name = ? AND space_name = ?",
        py::make_tuple(group, name));
    return ok(space_record(row));
  });
}

// The spaces of a group (or of all groups) a page at a time. Page and page size take no
// bounds: a page below 1 gives a negative offset and a page size below 1 a negative limit,
// which the database reads as none.
py::object list_space(const py::module_ &m, py::dict post_data) {
  py::dict q = wrap(post_data, "space_query");
  py::object group = field(q, "device_group_name");
  py::object page = handlers::page_number(field(q, "page", py::int_(1)), "page");
  py::object per_page = handlers::page_number(field(q, "per_page", py::int_(10)), "per_page");
  // A false group name lists every group's spaces; only a name that filters is bound.
  if (support::truth(group)) group = handlers::id_value(group, "device_group_name");
  const handlers::PageWindow window = handlers::page_window(page, per_page);
  return handlers::in_session(m, [&](py::object conn) -> py::object {
    py::object page_cursor, count_cursor;
    const std::string order = " ORDER BY create_time DESC LIMIT ? OFFSET ?";
    if (support::truth(group)) {
      if (!window.past_end) {
        page_cursor = run(conn, std::string(kSpaceColumns) + " WHERE device_group_name = ?" + order,
                          py::make_tuple(group, window.limit, window.offset));
      }
      count_cursor = run(conn, "SELECT COUNT(*) FROM space WHERE device_group_name = ?",
                         py::make_tuple(group));
    } else {
      if (!window.past_end) {
        page_cursor = run(conn, std::string(kSpaceColumns) + order,
                          py::make_tuple(window.limit, window.offset));
      }
      count_cursor = run(conn, "SELECT COUNT(*) FROM space");
    }
    py::list records;
    if (page_cursor) {
      for (py::handle row : page_cursor.attr("fetchall")()) records.append(space_record(row));
    }
    py::object total = count_cursor.attr("fetchone")()[py::int_(0)];
    py::dict data;
    data["list"] = records;
    data["total"] = total;
    return ok(data);
  });
}

py::object get_space_detail(const py::module_ &m, py::dict post_data) {
  py::dict q = wrap(post_data, "space_query");
  py::object space_id = handlers::id_value(field(q, "space_id"), "space_id");
  if (space_id.is_none()) return error("space_id 不能为空");
  py::object row = handlers::in_session(m, [&](py::object conn) {
    return fetch_one(conn, std::string(kSpaceColumns) + " WHERE space_id = ?",
                     py::make_tuple(space_id));
  });
  if (row.is_none()) return error(py::str("空间不存在: ") + py::str(space_id));
  return ok(space_record(row));
}

py::object set_space_hidden(const py::module_ &m, py::dict post_data) {
  py::dict q = wrap(post_data, "space_data");
  py::object space_id = handlers::id_value(field(q, "space_id"), "space_id");
  py::object hidden = field(q, "hidden", py::bool_(false));
  if (space_id.is_none()) return error("space_id 不能为空");
  return handlers::in_session(m, [&](py::object conn) -> py::object {
    handlers::begin_immediate(conn);
    if (fetch_one(conn, "SELECT 1 FROM space WHERE space_id = ?", py::make_tuple(space_id))
            .is_none()) {
      return error(py::str("空间不存在: ") + py::str(space_id));
    }
    run(conn, "UPDATE space SET hidden = ? WHERE space_id = ?",
        py::make_tuple(support::truth(hidden) ? 1 : 0, space_id));
    py::dict answer;
    answer["status"] = "ok";
    answer["msg"] = py::str("hidden space:") + py::str(space_id) + py::str(" success");
    return answer;
  });
}

// ---------------------------------------------------------------------------------------
// Parameter writes

const char *kParentMessageEn =
    "Parent path \"{parent}\" is already a leaf parameter and cannot have child paths; delete "
    "it first, or use a different path";
const char *kParentMessageCn =
    "父路径 \"{parent}\" 已是参数叶子节点，不能再创建其子路径；请先删除该参数，或改用其他路径";
const char *kChildMessageEn =
    "Path already has child parameters (e.g. \"{child}\") and cannot be written as a leaf; "
    "delete the children first, or use a different path";
const char *kChildMessageCn =
    "路径下已有子参数（如 \"{child}\"），不能再将该路径写为叶子节点；请先删除子参数，或改用其他路径";

[[noreturn]] void refuse_path(const char *pattern, const char *slot, const std::string &path) {
  std::string text(pattern);
  text.replace(text.find(slot), std::string(slot).size(), path);
  support::raise(PyExc_RuntimeError, text);
  throw std::logic_error("unreachable");
}

// The first member of `sorted` that begins with `prefix`, if any.
const std::string *first_with_prefix(const std::vector<std::string> &sorted,
                                     const std::string &prefix) {
  auto at = std::lower_bound(sorted.begin(), sorted.end(), prefix);
  if (at != sorted.end() && starts_with(*at, prefix)) return &*at;
  return nullptr;
}

void check_parameter_path_conflicts(py::object existing_keys, py::object processed_keys,
                                    py::object lang) {
  support::require_exact(existing_keys, &PySet_Type, "existing_keys");
  support::require_exact(processed_keys, &PyList_Type, "processed_keys");
  py::object code = support::truth(lang) ? lang : py::str("CN");
  bool lang_en = code.attr("upper")().equal(py::str("EN"));
  std::vector<std::string> existing;
  for (py::handle key : existing_keys) existing.push_back(utf8(key));
  std::sort(existing.begin(), existing.end());
  auto is_existing = [&](const std::string &key) {
    return std::binary_search(existing.begin(), existing.end(), key);
  };
  std::vector<std::string> processed;
  for (py::handle key : processed_keys) processed.push_back(utf8(key));
  // Ancestors of new keys that are live leaves without live children.
  for (const std::string &key : processed) {
    std::vector<std::string> pieces = split(key, '/');
    std::string path;
    for (size_t i = 1; i + 1 < pieces.size(); ++i) {
      path += "/" + pieces[i];
      if (is_existing(path) && !first_with_prefix(existing, path + "/")) {
        refuse_path(lang_en ? kParentMessageEn : kParentMessageCn, "{parent}", path);
      }
    }
  }
  for (const std::string &key : processed) {
    if (const std::string *child = first_with_prefix(existing, key + "/")) {
      refuse_path(lang_en ? kChildMessageEn : kChildMessageCn, "{child}", *child);
    }
  }
}

// k0..k6 of a key: its pieces between the outer "/", `missing` for levels it lacks.
void append_segments(py::list &row, const std::string &key, py::handle missing) {
  std::vector<std::string> pieces = split(strip_slashes(key), '/');
  for (size_t i = 0; i < 7; ++i) {
    if (i < pieces.size()) {
      row.append(to_str(pieces[i]));
    } else {
      row.append(missing);
    }
  }
}

py::object add_parameter(const py::module_ &m, py::dict post_data) {
  py::object default_language =
      support::import_name("solvarin_client.utils.local", "get_default_language");
  py::dict q = wrap(post_data, "space_config_data");
  py::object space_id = field(q, "space_id");
  py::object keys = field(q, "parameter_keys", py::list());
  py::object values = field(q, "parameter_values", py::list());
  py::object types = field(q, "parameter_types", py::list());
  if (!support::truth(space_id) || !support::truth(keys)) {
    return error("space_id 和 parameter_keys 不能为空");
  }
  py::object experiment_id = field(q, "experiment_id");
  py::object node_id = field(q, "node_id");
  py::object session_id = field(q, "session_id");
  py::object lang = handlers::name_text(field(post_data, "lang"), "lang");
  if (!support::truth(lang)) lang = default_language();
  if (!support::truth(lang)) lang = py::str("cn");
  lang = lang.attr("upper")();
  bool lang_en = lang.equal(py::str("EN"));
  py::list processed;
  for (py::handle key : keys) {
    py::str key_text(key);
    std::string clean = normalize_k_full(utf8(key_text));
    if (clean.find_first_of("*? ") != std::string::npos) {
      return error(py::str(lang_en ? "Invalid key: " : "非法键: ") + key_text);
    }
    processed.append(to_str(clean));
  }
  space_id = handlers::id_value(space_id, "space_id");
  return handlers::in_session(m, [&](py::object conn) -> py::object {
    handlers::begin_immediate(conn);
    // The rows' time stamp is read once the write lock is held (see
    // `wait_for_the_write_in_progress`).
    py::object now = handlers::now_seconds(m);
    // The rows refer to the space: it exists, or nothing is written.
    handlers::require_row(conn, "space", "space_id", space_id,
                          py::str("空间不存在: ") + py::str(space_id));
    try {
      py::object existing = m.attr("_list_latest_active_keys")(conn, space_id);
      m.attr("_check_parameter_path_conflicts")(existing, processed, lang);
    } catch (py::error_already_set &caught) {
      if (!caught.matches(PyExc_RuntimeError)) throw;
      return error(py::str(support::exception_value(caught)));
    }
    py::object type_list = types;
    if (py::len(types) < py::len(keys)) {
      py::list all_str;
      for (size_t i = 0, n = py::len(keys); i < n; ++i) all_str.append("str");
      type_list = all_str;
    }
    py::object walk = support::module_attr("builtins", "zip")(processed, values, type_list);
    std::vector<std::tuple<std::string, std::string, py::object, py::object>> entries;
    for (py::handle entry : walk) {
      std::string k_full = utf8(entry[py::int_(0)]);
      py::object v = entry[py::int_(1)];
      py::object v_str = handlers::encodable(v.is_none() ? py::str("") : py::str(v));
      std::string bare = strip_slashes(utf8(to_str(k_full).attr("strip")()));
      entries.emplace_back(k_full, bare, v_str,
                           handlers::scalar_value(entry[py::int_(2)], "parameter_types"));
    }
    if (entries.empty()) return ok(py::dict());
    py::object sid = space_number(space_id);
    std::vector<std::string> bares;
    for (const auto &entry : entries) bares.push_back(std::get<1>(entry));
    CurrentMap current = read_current_rows(conn, sid, bares);
    // The experiment, node and session go into the rows written: read (and the experiment
    // looked up) only when a value changed, as a batch of unchanged values stores none.
    bool carried = false;
    py::list rows;
    for (const auto &[k_full, bare, v_str, t] : entries) {
      if (!bare.empty() && unchanged(current, bare, v_str, t)) continue;
      if (!carried) {
        experiment_id = handlers::id_value(experiment_id, "experiment_id");
        node_id = handlers::scalar_value(node_id, "node_id");
        session_id = handlers::scalar_value(session_id, "session_id");
        handlers::require_row(conn, "job_run", "job_run_id", experiment_id,
                              py::str("实验不存在: ") + py::str(experiment_id));
        carried = true;
      }
      py::list row;
      row.append(space_id);
      row.append(now);
      append_segments(row, k_full, py::none());
      row.append(to_str(k_full));
      row.append(t);
      row.append(v_str);
      row.append(experiment_id);
      row.append(node_id);
      row.append(session_id);
      rows.append(row);
      note_written(current, bare, k_full, v_str, t);
    }
    if (py::len(rows)) conn.attr("executemany")(kInsertParameter, rows);
    return ok(py::dict());
  });
}

// ---------------------------------------------------------------------------------------
// Parameter reads

// {"key", "value", "type"} of a snapshot row (k_full, v, t, ...): the key in canonical form.
py::dict parameter_item(py::handle row) {
  static const Columns<3> kColumns({"key", "value", "type"});
  py::dict item = row_dict(row, kColumns);
  py::object k_full = column(row, 0);
  bool canonical = PyUnicode_Check(k_full.ptr()) && PyUnicode_GET_LENGTH(k_full.ptr()) > 0 &&
                   PyUnicode_READ_CHAR(k_full.ptr(), 0) == '/';
  if (!canonical) item["key"] = py::str("/") + py::str(k_full);
  return item;
}

// True for SQLite's answer that another connection holds the lock (SQLITE_BUSY and its
// extended codes).
bool is_busy(const py::error_already_set &caught) {
  if (!support::matches(caught, support::module_attr("sqlite3", "OperationalError"))) {
    return false;
  }
  py::object code = support::getattr_or(caught.value(), "sqlite_errorcode", py::none());
  return PyLong_Check(code.ptr()) && (code.cast<long long>() & 0xff) == 5;
}

// The connection's busy time-out, set to 0 for the life of the object and then put back.
class NoBusyWait {
 public:
  explicit NoBusyWait(py::handle conn)
      : conn_(conn), ms_(fetch_one(conn, "PRAGMA busy_timeout")[py::int_(0)].cast<long long>()) {
    run(conn_, "PRAGMA busy_timeout = 0");
  }
  ~NoBusyWait() {
    try {
      run(conn_, "PRAGMA busy_timeout = " + std::to_string(ms_));
    } catch (py::error_already_set &) {
    }
  }
  NoBusyWait(const NoBusyWait &) = delete;
  NoBusyWait &operator=(const NoBusyWait &) = delete;
  long long ms() const { return ms_; }

 private:
  py::handle conn_;
  long long ms_;
};

// Begins a read that a caller continues from with a time stamp it took before asking (the
// snapshot as of a time, the change log since a time): waits until the write in progress,
// if any, has ended. A write reads its rows' time stamp once it holds the write lock, so
// every row the read then does not see is stamped after the read began, at or after the
// caller's time stamp, and comes with the caller's next change log (read from its time stamp
// on). Without the wait a write stamped before the caller's time stamp and committed after
// the read (one waiting for the lock, or one whose work spans the turn of a second) would lie
// below every later log. Writes are made one at a time, so the write in progress has ended
// once the lock is free or any write has committed since (`PRAGMA data_version`); writes
// begun after the wait began do not hold it up. Each try is a `BEGIN IMMEDIATE` without a
// busy wait: where the lock is free it takes it and gives it back at once (a rollback of an
// empty transaction); where it is held it takes nothing. Between tries (1 ms apart, without
// the GIL) the connection holds no lock and no statement, and the thread is out of the
// store's work count (local::StoreWorkPause), so a fork meanwhile neither waits for the wait
// nor refuses its child the store. Bounded by the connection's busy time-out, after which
// SQLite's "database is locked" error is raised as for any wait for the lock.
void wait_for_the_write_in_progress(py::handle conn) {
  using namespace support::literals;
  if (support::truth(conn.attr("in_transaction"_n))) return;  // inside the caller's own
  NoBusyWait no_wait(conn);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(no_wait.ms());
  py::object seen;  // the data version at the first look that found a write in progress
  for (;;) {
    try {
      run(conn, "BEGIN IMMEDIATE");
      conn.attr("rollback")();
      return;
    } catch (py::error_already_set &caught) {
      if (!is_busy(caught) || std::chrono::steady_clock::now() >= deadline) throw;
    }
    py::object version = fetch_one(conn, "PRAGMA data_version")[py::int_(0)];
    if (!seen) {
      seen = version;
    } else if (!version.equal(seen)) {
      return;
    }
    {
      solvarin::local::StoreWorkPause pause;
      py::gil_scoped_release unlocked;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

const char *kSnapshotHead =
    "SELECT k_full, v, t, timestamp, deleted_flag FROM (SELECT k_full, v, t, timestamp, "
    "deleted_flag, ROW_NUMBER() OVER (PARTITION BY k_full ORDER BY timestamp DESC, parameter_id "
    "DESC) AS rn FROM full_parameter WHERE space_id = ? AND timestamp <= ?";
// Exactly the prefix or below it: a plain text comparison ("%", "_" and case count).
const char *kSubtreeCondition = " AND (k_full = ? OR substr(k_full, 1, length(?)) = ?)";

py::object get_parameter(const py::module_ &m, py::dict post_data) {
  py::dict q = wrap(post_data, "space_config_query");
  py::object space_id = field(q, "space_id");
  py::object bound = m.attr("_snapshot_ts_bound")(field(q, "timestamp"));
  py::object category = field(q, "parent_category");
  space_id = handlers::id_value(space_id, "space_id");
  py::list rows = handlers::in_session(m, [&](py::object conn) {
    wait_for_the_write_in_progress(conn);
    if (support::truth(category)) {
      require_text(category, "parent_category");
      py::str prefix = to_str(rstrip_slashes(utf8(category)));
      py::str below = prefix + py::str("/");
      return fetch_all(conn,
                       std::string(kSnapshotHead) + kSubtreeCondition + ") WHERE rn = 1",
                       py::make_tuple(space_id, bound, prefix, below, below));
    }
    return fetch_all(conn, std::string(kSnapshotHead) + ") WHERE rn = 1",
                     py::make_tuple(space_id, bound));
  });
  py::list items;
  for (py::handle row : rows) {
    if (support::truth(column(row, 4))) continue;
    items.append(parameter_item(row));
  }
  return ok(items);
}

py::object get_parameter_by_key(const py::module_ &m, py::dict post_data) {
  py::dict q = wrap(post_data, "space_config_query");
  py::object space_id = field(q, "space_id");
  py::object raw_key = field(q, "key");
  std::string key;
  if (!raw_key.is_none()) {
    py::object text = support::truth(raw_key) ? raw_key : py::str("");
    key = bare_form(text);
  }
  py::object since = normalize_timestamp(field(q, "timestamp"));
  py::object latest = field(q, "latest", py::bool_(false));
  if (space_id.is_none()) return error("space_id 不能为空");
  space_id = handlers::id_value(space_id, "space_id");
  since = timestamp_bound(since);
  return handlers::in_session(m, [&](py::object conn) -> py::object {
    if (fetch_one(conn, "SELECT 1 FROM space WHERE space_id = ?", py::make_tuple(space_id))
            .is_none()) {
      return error("空间不存在");
    }
    std::string condition = "space_id = ? AND deleted_flag = 0";
    py::list values;
    values.append(space_id);
    if (!key.empty()) {
      condition += " AND k_full IN (?,?)";
      values.append(to_str(key));
      values.append(to_str("/" + key));
    }
    if (!since.is_none()) {
      condition += " AND timestamp >= ?";
      values.append(since);
    }
    std::string order = "ORDER BY timestamp DESC, parameter_id DESC";
    if (support::truth(latest)) order += " LIMIT 1";
    py::list rows = fetch_all(
        conn, "SELECT k_full, v, t, timestamp FROM full_parameter WHERE " + condition + " " + order,
        values);
    if (py::len(rows) == 0) return ok(py::none());
    py::list items;
    for (py::handle row : rows) {
      py::dict item;
      item["timestamp"] = row[py::int_(3)];
      item["key"] = row[py::int_(0)];
      item["value"] = row[py::int_(1)];
      item["type"] = row[py::int_(2)];
      items.append(item);
    }
    return ok(items);
  });
}

const char *kTreeStatement =
    "SELECT k_full, v, t FROM (SELECT k_full, v, t, deleted_flag, RANK() OVER (PARTITION BY "
    "k_full ORDER BY timestamp DESC) AS rk FROM full_parameter WHERE space_id = ? AND timestamp "
    "<= ?) WHERE rk = 1 AND deleted_flag = 0";

py::object get_parameter_tree(const py::module_ &m, py::dict post_data) {
  py::dict q = wrap(post_data, "space_config_query");
  py::object space_id = field(q, "space_id");
  py::object bound = m.attr("_snapshot_ts_bound")(field(q, "timestamp"));
  py::object category = handlers::field_or(q, "parent_category", py::str(""));
  require_text(category, "parent_category");
  std::string parent = strip_slashes(utf8(category));
  space_id = handlers::id_value(space_id, "space_id");
  std::string prefix = parent.empty() ? "/" : "/" + parent + "/";
  py::list rows = handlers::in_session(
      m, [&](py::object conn) { return fetch_all(conn, kTreeStatement, py::make_tuple(space_id, bound)); });
  struct Node {
    bool expandable = false;
    py::object v = py::none(), t = py::none();
  };
  std::map<std::string, Node> nodes;  // UTF-8 byte order is code-point order
  for (py::handle row : rows) {
    py::object k_full_obj = row[py::int_(0)];
    if (!support::truth(k_full_obj)) continue;
    std::string k_full = utf8(k_full_obj);
    std::string rest;
    if (!parent.empty()) {
      if (!starts_with(k_full, prefix)) continue;
      rest = k_full.substr(prefix.size());
    } else {
      size_t begin = k_full.find_first_not_of('/');
      rest = begin == std::string::npos ? "" : k_full.substr(begin);
    }
    if (rest.empty()) continue;
    std::vector<std::string> segments;
    for (std::string &piece : split(rest, '/')) {
      if (!piece.empty()) segments.push_back(std::move(piece));
    }
    if (segments.empty()) continue;
    bool deeper = segments.size() >= 2;
    auto at = nodes.find(segments[0]);
    if (at == nodes.end()) {
      at = nodes.emplace(segments[0], Node{deeper}).first;
    } else if (deeper) {
      at->second.expandable = true;
    }
    Node &node = at->second;
    if (!deeper && node.v.is_none()) {
      node.v = row[py::int_(1)];
      node.t = row[py::int_(2)];
    }
  }
  py::list data;
  for (auto &[name, entry] : nodes) {
    py::dict node;
    node["node_name"] = to_str(name);
    node["expandable"] = py::bool_(entry.expandable);
    node["v"] = entry.v;
    node["t"] = entry.t;
    data.append(node);
  }
  return ok(data);
}

// ---------------------------------------------------------------------------------------
// History and log

// The key filter: the key without trailing "/", exactly or as a subtree.
void apply_key_filter(py::handle key, std::string &condition, py::list &values) {
  if (!support::truth(key)) return;
  require_text(key, "key");
  py::str prefix = to_str(rstrip_slashes(utf8(key)));
  py::str below = prefix + py::str("/");
  condition += kSubtreeCondition;
  values.append(prefix);
  values.append(below);
  values.append(below);
}

py::object get_parameter_history(const py::module_ &m, py::dict post_data) {
  py::dict q = wrap(post_data, "space_config_query");
  py::object space_id = field(q, "space_id");
  py::object key = field(q, "key");
  py::object page =
      handlers::at_least(handlers::page_number(field(q, "page", py::int_(1)), "page"), 1);
  py::object per_page = handlers::at_least(
      handlers::at_most(handlers::page_number(field(q, "per_page", py::int_(10)), "per_page"), 100),
      1);
  if (space_id.is_none()) return error("space_id 不能为空");
  space_id = handlers::id_value(space_id, "space_id");
  return handlers::in_session(m, [&](py::object conn) -> py::object {
    if (fetch_one(conn, "SELECT 1 FROM space WHERE space_id = ?", py::make_tuple(space_id))
            .is_none()) {
      return error("Space not found");
    }
    std::string condition = "space_id = ? AND deleted_flag = 0";
    py::list values;
    values.append(space_id);
    apply_key_filter(key, condition, values);
    const handlers::PageWindow window = handlers::page_window(page, per_page);
    py::list paged = support::copy_list(values);
    paged.append(window.limit);
    paged.append(window.offset);
    py::list rows;
    if (!window.past_end) {
      rows = fetch_all(conn,
                       "SELECT k_full, v, t, timestamp, deleted_flag, create_uid, "
                       "experiment_id, node_id, session_id\nFROM full_parameter WHERE " +
                           condition +
                           "\nORDER BY timestamp DESC, parameter_id DESC LIMIT ? OFFSET ?",
                       paged);
    }
    py::object total =
        fetch_one(conn, "SELECT COUNT(*) FROM full_parameter WHERE " + condition, values)[py::int_(0)];
    py::list ids;
    py::set seen;
    for (py::handle row : rows) {
      py::object uid = column(row, 5);
      if (!support::truth(uid) || support::contains(seen, uid)) continue;
      seen.add(uid);
      ids.append(uid);
    }
    py::dict names;
    if (py::len(ids)) {
      for (py::handle row :
           fetch_all(conn,
                     "SELECT user_id, user_name FROM \"user\" WHERE user_id IN (" +
                         handlers::placeholders(py::len(ids)) + ")",
                     ids)) {
        names[row[py::int_(0)]] = row[py::int_(1)];
      }
    }
    py::list entries;
    static const Columns<9> kColumns({"k_full", "v", "t", "timestamp", "deleted_flag",
                                      "create_uid", "experiment_id", "node_id", "session_id"});
    py::str no_name("");
    for (py::handle row : rows) {
      py::dict entry = row_dict(row, kColumns);
      py::object uid = column(row, 5);
      py::object name = no_name;
      if (support::truth(uid)) {
        PyObject *found = PyDict_GetItemWithError(names.ptr(), uid.ptr());
        if (found) name = py::reinterpret_borrow<py::object>(found);
        else if (PyErr_Occurred()) throw py::error_already_set();
      }
      entry["user_name"] = name;
      entries.append(entry);
    }
    py::list data;
    data.append(entries);
    data.append(total);
    return ok(data);
  });
}

py::object get_parameter_log(const py::module_ &m, py::dict post_data) {
  py::dict q = wrap(post_data, "space_config_query");
  py::object space_id = field(q, "space_id");
  py::object since = normalize_timestamp(field(q, "timestamp"));
  py::object key = field(q, "key");
  if (space_id.is_none()) return error("space_id 不能为空");
  space_id = handlers::id_value(space_id, "space_id");
  since = timestamp_bound(since);
  return handlers::in_session(m, [&](py::object conn) -> py::object {
    wait_for_the_write_in_progress(conn);
    if (fetch_one(conn, "SELECT 1 FROM space WHERE space_id = ?", py::make_tuple(space_id))
            .is_none()) {
      return error("空间不存在");
    }
    std::string condition = "space_id = ?";
    py::list values;
    values.append(space_id);
    if (!since.is_none()) {
      condition += " AND timestamp >= ?";
      values.append(since);
    }
    apply_key_filter(key, condition, values);
    py::list rows = fetch_all(conn,
                              "SELECT k_full, v, t, timestamp, COALESCE(deleted_flag, 0) AS "
                              "deleted_flag\nFROM full_parameter\nWHERE " +
                                  condition + " ORDER BY timestamp DESC, parameter_id DESC",
                              values);
    py::list entries;
    static const Columns<5> kColumns({"k_full", "v", "t", "timestamp", "deleted_flag"});
    for (py::handle row : rows) {
      py::dict entry = row_dict(row, kColumns);
      py::object flag = column(row, 4);
      if (!PyLong_CheckExact(flag.ptr())) entry["deleted_flag"] = py::int_(flag);
      entries.append(entry);
    }
    return ok(entries);
  });
}

// ---------------------------------------------------------------------------------------
// Deletion and clean-up

const char *kInsertCopy =
    "INSERT INTO full_parameter (space_id, timestamp, k0, k1, k2, k3, k4, k5, k6, k_full, t, v, "
    "deleted_flag, create_uid) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,1)";

py::list copy_row(py::handle space_id, py::handle now, py::handle row, int flag) {
  py::list values;
  values.append(space_id);
  values.append(now);
  for (int i = 1; i <= 10; ++i) values.append(row[py::int_(i)]);  // k0..k6, k_full, t, v
  values.append(flag);
  return values;
}

py::object delete_parameter(const py::module_ &m, py::dict post_data) {
  py::dict q = wrap(post_data, "space_config_query");
  py::object space_id = field(q, "space_id");
  py::object raw_key = handlers::field_or(q, "key", py::str(""));
  py::object flag = field(q, "deleted_flag", py::bool_(false));
  if (space_id.is_none()) return error("space_id 不能为空");
  std::string key = bare_form(raw_key);
  if (key.empty()) return error("key 不能为空");
  space_id = handlers::id_value(space_id, "space_id");
  py::list variants = m.attr("_k_full_variants")(to_str(key));
  if (py::len(variants) == 0) return error("key 不能为空");
  bool deleting = support::truth(flag);
  return handlers::in_session(m, [&](py::object conn) -> py::object {
    handlers::begin_immediate(conn);
    py::list params;
    params.append(space_id);
    for (py::handle v : variants) params.append(v);
    const std::string columns = "SELECT parameter_id, k0, k1, k2, k3, k4, k5, k6, k_full, t, v";
    py::object found = fetch_one(
        conn,
        columns + "\nFROM full_parameter WHERE space_id = ? AND k_full IN (" +
            handlers::placeholders(py::len(variants)) +
            ") AND deleted_flag = 0\nORDER BY timestamp DESC, parameter_id DESC LIMIT 1",
        params);
    if (found.is_none()) return error("参数不存在或已删除");
    py::object now = handlers::now_seconds(m);
    if (!deleting) {
      run(conn, kInsertCopy, copy_row(space_id, now, found, 0));
      return ok(py::dict());
    }
    // Every form whose current row is a value row gets its deletion row, bare form first.
    bool wrote = false;
    for (py::handle form : variants) {
      py::object current = fetch_one(
          conn,
          columns + ", COALESCE(deleted_flag, 0)\nFROM full_parameter WHERE space_id = ? AND "
                    "k_full = ?\nORDER BY timestamp DESC, parameter_id DESC LIMIT 1",
          py::make_tuple(space_id, form));
      if (current.is_none() || support::truth(current[py::int_(11)])) continue;
      run(conn, kInsertCopy, copy_row(space_id, now, current, 1));
      wrote = true;
    }
    if (!wrote) run(conn, kInsertCopy, copy_row(space_id, now, found, 1));
    return ok(py::dict());
  });
}

py::object clean_old_parameters(const py::module_ &m, py::dict) {
  py::object cutoff = handlers::now_seconds(m) - py::int_(604800);
  return handlers::in_session(m, [&](py::object conn) -> py::object {
    handlers::begin_immediate(conn);
    // Of each stored key's rows older than the cutoff, the one the snapshot rule takes stays.
    py::object cursor = run(
        conn,
        "DELETE FROM full_parameter WHERE parameter_id IN (SELECT parameter_id FROM (SELECT "
        "parameter_id, ROW_NUMBER() OVER (PARTITION BY space_id, k_full ORDER BY timestamp DESC, "
        "parameter_id DESC) AS rn FROM full_parameter WHERE timestamp < ?) WHERE rn > 1)",
        py::make_tuple(cutoff));
    py::dict data;
    data["deleted_count"] = cursor.attr("rowcount");
    return ok(data);
  });
}

// ---------------------------------------------------------------------------------------
// Parameter file import

py::object compact_json(const py::module_ &m, py::handle value) {
  py::dict kw = m.attr("_json_kw");
  return m.attr("json").attr("dumps")(value, **kw);
}

py::tuple infer_param_type_and_serialize(const py::module_ &m, py::object value) {
  if (value.is_none()) return py::make_tuple("", "str");
  if (PyBool_Check(value.ptr())) return py::make_tuple(support::truth(value) ? "true" : "false", "bool");
  if (PyLong_Check(value.ptr())) return py::make_tuple(py::str(value), "int");
  if (PyFloat_Check(value.ptr())) return py::make_tuple(py::str(value), "float");
  if (PyUnicode_Check(value.ptr())) return py::make_tuple(value, "str");
  if (PyList_Check(value.ptr())) return py::make_tuple(compact_json(m, value), "list");
  if (PyDict_Check(value.ptr())) return py::make_tuple(compact_json(m, value), "dict");
  return py::make_tuple(py::str(value), "str");
}

py::str mapping_key(py::handle key) {
  py::str text(key);
  std::string raw = utf8(text);
  return !raw.empty() && raw[0] == '/' ? text : to_str("/" + raw);
}

py::tuple flatten_params_to_kvt(const py::module_ &m, py::object obj) {
  py::list keys, values, types;
  if (PyDict_Check(obj.ptr())) {
    py::dict data = py::reinterpret_borrow<py::dict>(obj);
    if (data.contains("parameter_keys")) {
      py::object raw_keys = data["parameter_keys"];
      for (py::handle v : data.attr("get")("parameter_values", py::list())) values.append(py::str(v));
      for (py::handle t : data.attr("get")("parameter_types", py::list())) types.append(py::str(t));
      for (size_t n = py::len(raw_keys); py::len(types) < n;) types.append("str");
      return py::make_tuple(raw_keys, values, types);
    }
    for (auto [key, value] : data) {
      py::tuple inferred = infer_param_type_and_serialize(m, py::reinterpret_borrow<py::object>(value));
      keys.append(mapping_key(key));
      values.append(inferred[0]);
      types.append(inferred[1]);
    }
  } else if (PyList_Check(obj.ptr()) && py::len(obj) && PyDict_Check(py::list(obj)[0].ptr())) {
    for (py::handle record : obj) {
      if (!PyDict_Check(record.ptr())) support::require_exact(record, &PyDict_Type, "record");
      py::dict rec = py::reinterpret_borrow<py::dict>(record);
      auto first_of = [&rec](const char *a, const char *b, py::object missing) -> py::object {
        if (rec.contains(a)) return rec[a];
        if (rec.contains(b)) return rec[b];
        return missing;
      };
      py::object key = first_of("key", "k_full", py::str(""));
      bool has_value = rec.contains("value") || rec.contains("v");
      py::object value = first_of("value", "v", py::none());
      py::object tag = first_of("type", "t", py::str("str"));
      if ((PyDict_Check(value.ptr()) || PyList_Check(value.ptr())) && tag.equal(py::str("str"))) {
        value = compact_json(m, value);
      }
      keys.append(mapping_key(key));
      values.append(has_value ? py::str(value) : py::str(""));
      types.append(py::str(tag));
    }
  }
  return py::make_tuple(keys, values, types);
}

py::object import_parameter_file(const py::module_ &m, py::dict post_data) {
  py::dict data = wrap(post_data, "import_data");
  py::object space_id = field(data, "space_id");
  py::object content = field(data, "file_content_base64");
  py::object format = field(data, "format", py::str("json"));
  if (!support::truth(space_id)) return error("space_id 不能为空");
  if (!support::truth(content)) return error("file_content_base64 不能为空");
  py::object raw;
  try {
    raw = support::decode_base64(content);
  } catch (py::error_already_set &caught) {
    if (!caught.matches(PyExc_Exception)) throw;
    return error(py::str("base64 解码失败: ") + py::str(support::exception_value(caught)));
  }
  py::object parsed;
  try {
    if (format.attr("lower")().equal(py::str("msgpack"))) {
      parsed = m.attr("msgpack").attr("unpackb")(raw, "raw"_a = false, "strict_map_key"_a = false);
    } else {
      parsed = m.attr("json").attr("loads")(raw.attr("decode")("utf-8", "replace"));
    }
  } catch (py::error_already_set &caught) {
    if (!caught.matches(PyExc_Exception)) throw;
    return error(py::str("解析文件失败: ") + py::str(support::exception_value(caught)));
  }
  py::tuple flat = m.attr("_flatten_params_to_kvt")(parsed);
  py::object keys = flat[0];
  if (!support::truth(keys)) return error("文件中未找到有效参数");
  py::object walk = support::module_attr("builtins", "zip")(keys, flat[1], flat[2]);
  space_id = handlers::id_value(space_id, "space_id");
  return handlers::in_session(m, [&](py::object conn) -> py::object {
    handlers::begin_immediate(conn);
    if (fetch_one(conn, "SELECT 1 FROM space WHERE space_id = ?", py::make_tuple(space_id))
            .is_none()) {
      return error(py::str("空间不存在: ") + py::str(space_id));
    }
    py::object now = handlers::now_seconds(m);
    struct Entry {
      std::string stored, bare;
      py::object v, t;
    };
    std::vector<Entry> entries;
    for (py::handle entry : walk) {
      py::str key_text(entry[py::int_(0)]);
      std::string stored = strip_slashes(utf8(key_text));
      if (stored.empty()) continue;
      entries.push_back({stored, bare_form(key_text),
                         handlers::scalar_value(entry[py::int_(1)], "value"),
                         handlers::scalar_value(entry[py::int_(2)], "type")});
    }
    size_t count = 0;
    if (!entries.empty()) {
      py::object sid = space_number(space_id);
      std::vector<std::string> bares;
      for (const Entry &entry : entries) bares.push_back(entry.bare);
      CurrentMap current = read_current_rows(conn, sid, bares);
      py::list rows;
      for (const Entry &entry : entries) {
        if (!entry.bare.empty() && unchanged(current, entry.bare, entry.v, entry.t)) continue;
        py::list row;
        row.append(space_id);
        row.append(now);
        append_segments(row, entry.stored, py::str(""));
        row.append(to_str(entry.stored));
        row.append(entry.t);
        row.append(entry.v);
        row.append(py::none());
        row.append(py::none());
        row.append(py::none());
        rows.append(row);
        note_written(current, entry.bare, entry.stored, entry.v, entry.t);
      }
      count = py::len(rows);
      if (count) conn.attr("executemany")(kInsertParameter, rows);
    }
    py::dict answer;
    answer["imported_count"] = count;
    return ok(answer);
  });
}

}  // namespace

SOLVARIN_MODULE(space_request_handler, m) {
  m.attr("json") = py::module_::import("json");
  m.attr("sqlite3") = py::module_::import("sqlite3");
  m.attr("time") = py::module_::import("time");
  m.attr("msgpack") = py::module_::import("msgpack");
  support::import_names(m, "solvarin_client.com.local.local_store", {"get_session"});
  support::import_names(m, "solvarin_client.com.local.local_db_schema", {"ensure_schema"});
  py::dict json_kw;
  json_kw["separators"] = py::make_tuple(",", ":");
  json_kw["ensure_ascii"] = false;
  m.attr("_json_kw") = json_kw;

  support::def(m, "_normalize_k_full", &normalize_k_full_py,
               "The canonical form of a key: one leading \"/\", no trailing \"/\".",
               py::arg("key"));
  support::def(m, "_k_full_variants", &k_full_variants,
               "The bare and the canonical form of a key, or [] for an empty key.",
               py::arg("key"));
  support::def(m, "_get_parent_paths", &parent_paths,
               "The proper ancestors of a canonical key, shortest first.", py::arg("full_key"));
  support::def(m, "_normalize_timestamp", &normalize_timestamp,
               "A client time stamp in seconds (milliseconds above 1e12 divided by 1000).",
               py::arg("ts"));
  support::def(
      m, "_snapshot_ts_bound", [m](py::object raw_ts) { return snapshot_ts_bound(m, raw_ts); },
      "The upper time bound of a snapshot: now for a missing or zero time stamp.",
      py::arg("raw_ts"));
  support::def(m, "_latest_param_v_t", &latest_param_v_t,
               "(v, t) of the key's newest value row in either form, or None.", py::arg("conn"),
               py::arg("space_id"), py::arg("k_full"));
  support::def(m, "_list_latest_active_keys", &list_latest_active_keys,
               "The live keys of a space in canonical form.", py::arg("conn"),
               py::arg("space_id"));
  support::def(m, "_check_parameter_path_conflicts", &check_parameter_path_conflicts,
               "The leaf/branch rule: RuntimeError with the message to show on a conflict.",
               py::arg("existing_keys"), py::arg("processed_keys"), py::arg("lang") = "CN");
  support::def(
      m, "_infer_param_type_and_serialize",
      [m](py::object value) { return infer_param_type_and_serialize(m, value); },
      "(value text, type tag) of one imported value.", py::arg("value"));
  support::def(
      m, "_flatten_params_to_kvt", [m](py::object obj) { return flatten_params_to_kvt(m, obj); },
      "(keys, values, types) of a parsed parameter file.", py::arg("obj"));

  struct RouteDef {
    const char *name;
    py::object (*body)(const py::module_ &, py::dict);
    const char *doc;
    // Answers no error replies: a reader's refusal leaves it as a ValueError.
    bool replyless = false;
  };
  static const RouteDef routes[] = {
      {"_create_space", &create_space, "Creates a space of a device group."},
      {"_import_parameter_file", &import_parameter_file, "Imports a JSON or MessagePack file."},
      {"_list_space", &list_space, "Lists spaces, newest first.", true},
      {"_get_space_detail", &get_space_detail, "Reads one space."},
      {"_set_space_hidden", &set_space_hidden, "Hides or shows a space."},
      {"_add_parameter", &add_parameter, "Writes a batch of parameter values."},
      {"_delete_parameter", &delete_parameter, "Deletes or restores one key."},
      {"_get_parameter", &get_parameter, "The snapshot of a space as of a time.", true},
      {"_get_parameter_by_key", &get_parameter_by_key, "The value rows of one key."},
      {"_get_parameter_log", &get_parameter_log, "The change log of a space."},
      {"_get_parameter_tree", &get_parameter_tree, "One level of the key tree.", true},
      {"_get_parameter_history", &get_parameter_history, "The paged history of a key."},
      {"_clean_old_parameters", &clean_old_parameters, "Removes superseded rows older than a week."},
  };
  for (const RouteDef &route : routes) {
    auto body = route.body;
    if (route.replyless) {
      handlers::def_route(m, route.name,
                          [m, body](py::dict post_data) {
                            return handlers::refusal_raised([&] { return body(m, post_data); });
                          },
                          route.doc);
      continue;
    }
    handlers::def_route(m, route.name,
                        [m, body](py::dict post_data) {
                          return handlers::refusing([&] { return body(m, post_data); });
                        },
                        route.doc);
  }
  handlers::def_handle(m,
                       {{"/space/create_space", "_create_space"},
                        {"/space/import_parameter_file", "_import_parameter_file"},
                        {"/space/list_space", "_list_space"},
                        {"/space/get_space_detail", "_get_space_detail"},
                        {"/space/set_space_hidden", "_set_space_hidden"},
                        {"/space/add_parameter", "_add_parameter"},
                        {"/space/delete_parameter", "_delete_parameter"},
                        {"/space/get_parameter", "_get_parameter"},
                        {"/space/get_parameter_by_key", "_get_parameter_by_key"},
                        {"/space/get_parameter_log", "_get_parameter_log"},
                        {"/space/get_parameter_tree", "_get_parameter_tree"},
                        {"/space/get_parameter_history", "_get_parameter_history"},
                        {"/space/clean_old_parameters", "_clean_old_parameters"}},
                       "Answers one \"/space/\" request from local.db.",
                       {/*ensure_schema=*/true, /*check_result=*/false});
}
