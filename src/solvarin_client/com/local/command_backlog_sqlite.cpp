// The command backlog on SQLite: four cmdq_ tables of local.db shared by every process of
// the installation. The client keeps no state: every operation (every look of a poll)
// opens its own connection, takes the write lock with BEGIN IMMEDIATE before it reads when
// it also writes, and closes the connection on every path, so nothing crosses fork() or
// outlives a replaced local.db.
#include <solvarin/support.hpp>

#include "backlog_common.hpp"
#include "local_sql.hpp"

#include <optional>
#include <string>

namespace py = pybind11;
namespace support = solvarin::support;
namespace backlog = solvarin::backlog;
namespace local = solvarin::local;
using namespace pybind11::literals;

namespace {

constexpr const char *kSqliteDoc = "本地模式指令队列（SQLite，多进程安全）";
constexpr double kPollPause = 0.05;

constexpr const char *kSchema = R"(CREATE TABLE IF NOT EXISTS cmdq_commands (
    command_id TEXT PRIMARY KEY,
    group_name TEXT NOT NULL,
    command_type TEXT NOT NULL,
    payload TEXT,
    status TEXT NOT NULL,
    create_time REAL NOT NULL,
    queue_added_time REAL NOT NULL,
    create_uid INTEGER NOT NULL,
    start_time REAL,
    end_time REAL,
    result TEXT,
    error TEXT,
    last_message_time REAL NOT NULL,
    status_change_time REAL NOT NULL,
    sync INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS cmdq_pending (
    group_name TEXT NOT NULL,
    command_id TEXT NOT NULL,
    sort_key REAL NOT NULL,
    PRIMARY KEY (group_name, command_id),
    FOREIGN KEY (command_id) REFERENCES cmdq_commands(command_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_cmdq_pending_gs ON cmdq_pending(group_name, sort_key);
CREATE TABLE IF NOT EXISTS cmdq_prints (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    command_id TEXT NOT NULL,
    data TEXT,
    level TEXT,
    timestamp REAL NOT NULL,
    FOREIGN KEY (command_id) REFERENCES cmdq_commands(command_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_cmdq_prints_c ON cmdq_prints(command_id, timestamp);
CREATE TABLE IF NOT EXISTS cmdq_group_meta (
    group_name TEXT PRIMARY KEY,
    last_poll_time REAL NOT NULL DEFAULT 0,
    supported_types_json TEXT NOT NULL DEFAULT '{}'
);
)";

using support::literals::operator""_n;

// The statements of the hot paths, each one interned str made once.
py::handle insert_command() {
  return "INSERT INTO cmdq_commands (command_id, group_name, command_type, payload, status, "
         "create_time, queue_added_time, create_uid, start_time, end_time, result, error, "
         "last_message_time, status_change_time, sync) "
         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL, NULL, '', '', ?, ?, ?)"_n;
}
py::handle insert_pending() {
  return "INSERT INTO cmdq_pending (group_name, command_id, sort_key) VALUES (?, ?, ?)"_n;
}
py::handle select_command() { return "SELECT * FROM cmdq_commands WHERE command_id = ?"_n; }
constexpr const char *kDeletePending = "DELETE FROM cmdq_pending WHERE command_id = ?";
constexpr const char *kInsertPrint =
    "INSERT INTO cmdq_prints (command_id, data, level, timestamp) VALUES (?, ?, ?, ?)";
constexpr const char *kSelectStatus = "SELECT status FROM cmdq_commands WHERE command_id = ?";
py::handle upsert_poll() {
  return "INSERT INTO cmdq_group_meta (group_name, last_poll_time, supported_types_json) "
         "VALUES (?, ?, ?) ON CONFLICT(group_name) DO UPDATE SET "
         "last_poll_time = excluded.last_poll_time, "
         "supported_types_json = excluded.supported_types_json"_n;
}
constexpr const char *kUpsertTouch =
    "INSERT INTO cmdq_group_meta (group_name, last_poll_time, supported_types_json) "
    "VALUES (?, ?, '{}') ON CONFLICT(group_name) DO UPDATE SET "
    "last_poll_time = excluded.last_poll_time";

using namespace support::literals;

// The module's own functions as its body made them: a call finds them unless a caller
// replaced them, and then their C++ body runs in place of the Python call.
PyObject *g_own_connect = nullptr;
PyObject *g_own_ensure_schema = nullptr;
PyObject *g_own_load_types_json = nullptr;

py::object attr(const py::module_ &m, const char *name) { return m.attr(name); }

py::object attr(const py::module_ &m, py::handle name) { return support::module_get(m, name); }

double now(const py::module_ &m) {
  return support::call_method(attr(m, "time"_n), "time"_n).cast<double>();
}

py::object config(const py::module_ &m) {
  return support::call_fast(attr(m, "get_command_backlog_config"_n), nullptr, 0);
}

py::object json(const char *name) { return support::module_attr("json", name); }

// `json.<name>`, json read from sys.modules at each call.
py::object json(py::handle name) {
  static support::SysModule *module = new support::SysModule("json");
  return module->attr(name);
}

// `json.dumps(value, ensure_ascii=False)`.
py::object dumps_unescaped(py::handle value) {
  const py::handle keywords = support::keywords<"ensure_ascii">();
  return support::call_kw(json("dumps"_n), keywords, value, Py_False);
}

// `conn.execute(sql, params)`: `sql` an interned statement ("..."_n) or a text made per call.
py::object execute(py::handle conn, py::handle sql, py::handle params) {
  return support::call_method(conn, "execute"_n, sql, params);
}

py::object execute(py::handle conn, const char *sql, py::tuple params = py::tuple()) {
  return execute(conn, py::str(sql), params);
}

template <typename Sql>
py::object fetchone(py::handle conn, const Sql &sql, py::tuple params = py::tuple()) {
  return support::call_method(execute(conn, sql, params), "fetchone"_n);
}

template <typename Sql>
py::list fetchall(py::handle conn, const Sql &sql, py::tuple params = py::tuple()) {
  return support::call_method(execute(conn, sql, params), "fetchall"_n);
}

void commit(py::handle conn) { support::call_method(conn, "commit"_n); }

void rollback(py::handle conn) { support::call_method(conn, "rollback"_n); }

void begin_immediate(py::handle conn) {
  support::call_method(conn, "execute"_n, "BEGIN IMMEDIATE"_n);
}

// `row[i]` (a sqlite3.Row, or whatever the row factory made).
py::object item(py::handle row, long i) {
  return support::steal(PyObject_GetItem(row.ptr(), support::steal(PyLong_FromLong(i)).ptr()));
}

py::object item(py::handle row, py::handle name) {
  return support::steal(PyObject_GetItem(row.ptr(), name.ptr()));
}

py::object connect_impl(const py::module_ &m);

py::object connect(const py::module_ &m) {
  py::object function = attr(m, "_connect"_n);
  if (function.ptr() == g_own_connect) return connect_impl(m);
  return support::call_fast(function, nullptr, 0);
}

bool is_exception(const py::error_already_set &caught) {
  return caught.matches(PyExc_Exception);
}

// A write operation on its own connection: BEGIN IMMEDIATE, then `body`; an Exception in
// it rolls back (a failing rollback is dropped when `quiet_rollback`) and becomes
// `fallback`; the connection is closed on every path.
template <typename F>
py::object guarded_write(const py::module_ &m, py::object fallback, bool quiet_rollback,
                         F &&body) {
  static_assert(support::owned_result<decltype(body(std::declval<py::object>()))>);
  return local::closing(connect(m), [&](py::object conn) -> py::object {
    try {
      begin_immediate(conn);
      return body(conn);
    } catch (py::error_already_set &caught) {
      if (!is_exception(caught)) throw;
      if (quiet_rollback) {
        local::rollback_quietly(conn);
      } else {
        support::HandlingScope scope(caught);
        rollback(conn);
      }
      return fallback;
    }
  });
}

py::object float_or_none(py::handle value) {
  if (value.is_none()) return py::none();
  return py::float_(py::reinterpret_borrow<py::object>(value));
}

bool admitted(const py::module_ &m, py::handle status) {
  return support::contains(attr(m, "COMMAND_HOST_CLIENT_STATUSES"), status) ||
         py::reinterpret_borrow<py::object>(status).equal(attr(m, "COMMAND_TIMEOUT"));
}

py::object text_or_empty(py::handle value) {
  if (value.is_none() || !support::truth(value)) return py::str("");
  return py::reinterpret_borrow<py::object>(value);
}

// ---------------------------------------------------------------------------------------
// Module functions

// The schema script as one str, made once.
py::handle schema_text() { return support::intern(kSchema); }

void ensure_schema(py::handle conn) {
  static const py::handle script = schema_text();
  support::call_method(conn, "executescript"_n, script);
}

py::object connect_impl(const py::module_ &m) {
  py::object path = support::call_fast(attr(m, "get_local_db_path"_n), nullptr, 0);
  static const py::handle timeout = PyFloat_FromDouble(30.0);  // kept for the process
  return local::open_connection(path, timeout, attr(m, "configure_sqlite_connection"_n),
                                [&](py::handle conn) {
                                  py::object schema = attr(m, "_ensure_schema"_n);
                                  if (schema.ptr() == g_own_ensure_schema) {
                                    ensure_schema(conn);
                                  } else {
                                    PyObject *args[] = {conn.ptr()};
                                    support::call_fast(schema, args, 1);
                                  }
                                  commit(conn);
                                });
}

py::dict load_types_json(py::object raw) {
  if (raw.is_none() || (PyUnicode_Check(raw.ptr()) && PyUnicode_GET_LENGTH(raw.ptr()) == 0)) {
    return py::dict();
  }
  py::object parsed;
  try {
    parsed = support::call(json("loads"_n), raw);
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
    return py::dict();
  }
  if (!PyDict_Check(parsed.ptr())) return py::dict();
  py::dict types;
  try {
    for (auto item : py::reinterpret_borrow<py::dict>(parsed)) {
      types[item.first] = py::float_(py::reinterpret_borrow<py::object>(item.second));
    }
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
    return py::dict();
  }
  return types;
}

// The module's `_load_types_json(raw)`, read at the call; a result that is no dict becomes
// one through dict(), as before.
py::dict announced_types(const py::module_ &m, py::object raw) {
  py::object function = attr(m, "_load_types_json"_n);
  if (function.ptr() == g_own_load_types_json) return load_types_json(std::move(raw));
  PyObject *args[] = {raw.ptr()};
  py::dict types = support::call_fast(function, args, 1);
  return types;
}

// `config.get(key, fallback)`, an exact dict read directly.
py::object setting(py::handle cfg, py::handle key, py::handle fallback) {
  return support::get_item_or(cfg, key, fallback);
}

// ---------------------------------------------------------------------------------------
// Submission and polling

py::str submit(const py::module_ &m, py::handle group_name, py::handle command_type,
               py::handle payload, py::handle create_uid, py::handle sync) {
  backlog::text(group_name, "group_name");
  backlog::text(command_type, "command_type");
  support::require_exact(payload, &PyDict_Type, "payload");
  py::object uid = support::real_as_int(create_uid, "create_uid");
  const bool synchronous = support::truth(sync);
  const double t = now(m);
  const double online =
      py::int_(setting(config(m), "command_group_online_timeout"_n, py::int_(10))).cast<double>();
  py::object conn = connect(m);
  return local::closing(conn, [&](py::object conn) -> py::str {
    try {
      begin_immediate(conn);
      py::object row = fetchone(
          conn,
          "SELECT last_poll_time, supported_types_json FROM cmdq_group_meta WHERE group_name = ?"_n,
          py::make_tuple(group_name));
      const double last = row.is_none() ? 0.0 : py::float_(item(row, 0)).cast<double>();
      py::dict types = announced_types(m, row.is_none() ? py::object(py::none()) : item(row, 1));
      if (last == 0 || t - last > online) {
        rollback(conn);
        support::raise(PyExc_RuntimeError,
                       py::str("设备组 '{}' 离线").format(py::handle(group_name)));
      }
      if (support::contains(types, command_type)) {
        if (t - support::get_item(types, command_type).cast<double>() > online) {
          types.attr("__delitem__")(command_type);
          execute(conn, "UPDATE cmdq_group_meta SET supported_types_json = ? WHERE group_name = ?",
                  py::make_tuple(json("dumps")(types), group_name));
          commit(conn);
          support::raise(PyExc_RuntimeError, py::str("指令类型 '{}' 已过期，不再支持提交")
                                                  .format(py::handle(command_type)));
        }
      } else {
        rollback(conn);
        support::raise(PyExc_RuntimeError, py::str("指令类型 '{}' 不支持，当前设备组未支持该类型")
                                                .format(py::handle(command_type)));
      }
      static support::SysModule *uuid = new support::SysModule("uuid");
      py::str id(support::call(uuid->attr("uuid4"_n)));
      py::object payload_text = dumps_unescaped(payload);
      py::float_ stamp(t);
      execute(conn, insert_command(),
              py::make_tuple(id, group_name, command_type, payload_text,
                             attr(m, "COMMAND_PENDING"_n), stamp, stamp, uid, stamp, 0.0,
                             synchronous ? 1 : 0));
      execute(conn, insert_pending(), py::make_tuple(group_name, id, stamp));
      commit(conn);
      return id;
    } catch (py::error_already_set &) {
      local::rollback_quietly(conn);
      throw;
    }
  });
}

std::string pick_statement(size_t types) {
  std::string placeholders;
  for (size_t i = 0; i < types; ++i) placeholders += i ? ",?" : "?";
  return "SELECT c.command_id FROM cmdq_pending p JOIN cmdq_commands c "
         "ON c.command_id = p.command_id WHERE p.group_name = ? AND c.group_name = ? "
         "AND c.status = ? AND c.command_type IN (" +
         placeholders + ") ORDER BY p.sort_key ASC LIMIT 1";
}

// The pick statement for one listed type, the common case: one str made once.
py::object pick_text(size_t types) {
  if (types == 1) {
    static const py::handle one = support::intern(pick_statement(1).c_str());
    return py::reinterpret_borrow<py::object>(one);
  }
  return py::str(pick_statement(types));
}

// One look in one transaction: the activity and announced types recorded, the oldest
// pending command of a listed type claimed.
py::object look(const py::module_ &m, py::handle conn, py::handle group_name,
                py::handle type_list, const py::list &listed, py::handle pick) {
  py::float_ t(now(m));
  begin_immediate(conn);
  py::object row = fetchone(
      conn, "SELECT supported_types_json FROM cmdq_group_meta WHERE group_name = ?"_n,
      py::make_tuple(group_name));
  py::dict announced = announced_types(m, row.is_none() ? py::object(py::none()) : item(row, 0));
  for (py::handle type : type_list) {
    if (!type.is_none() && !PyUnicode_Check(type.ptr())) {
      support::require_exact(type, &PyUnicode_Type, "command_type_list");
    }
    support::set_item(announced, type, t);
  }
  execute(conn, upsert_poll(),
          py::make_tuple(group_name, t, support::call(json("dumps"_n), announced)));
  const Py_ssize_t listed_count = PyList_GET_SIZE(listed.ptr());
  py::tuple params(3 + listed_count);
  PyTuple_SET_ITEM(params.ptr(), 0, Py_NewRef(group_name.ptr()));
  PyTuple_SET_ITEM(params.ptr(), 1, Py_NewRef(group_name.ptr()));
  PyTuple_SET_ITEM(params.ptr(), 2, attr(m, "COMMAND_PENDING"_n).release().ptr());
  for (Py_ssize_t i = 0; i < listed_count; ++i) {
    PyTuple_SET_ITEM(params.ptr(), 3 + i, Py_NewRef(PyList_GET_ITEM(listed.ptr(), i)));
  }
  py::object picked = support::call_method(execute(conn, pick, params), "fetchone"_n);
  if (picked.is_none()) {
    commit(conn);
    return py::none();
  }
  py::object id = item(picked, 0);
  execute(conn,
          "UPDATE cmdq_commands SET status = ?, last_message_time = ?, status_change_time = ?, "
          "start_time = ? WHERE command_id = ?"_n,
          py::make_tuple(attr(m, "COMMAND_RUNNING"_n), t, t, t, id));
  execute(conn, "DELETE FROM cmdq_pending WHERE group_name = ? AND command_id = ?"_n,
          py::make_tuple(group_name, id));
  py::object record = fetchone(conn, select_command(), py::make_tuple(id));
  commit(conn);
  py::object text = item(record, "payload"_n);
  if (text.is_none() || !support::truth(text)) text = support::borrow("{}"_n);
  py::object payload;
  try {
    payload = support::call(json("loads"_n), text);
  } catch (py::error_already_set &caught) {
    if (!caught.matches(json("JSONDecodeError"_n))) throw;
    payload = py::dict();
  }
  py::dict result = py::reinterpret_steal<py::dict>(_PyDict_NewPresized(5));
  support::set_item(result, "command_id"_n, id);
  support::set_item(result, "command_type"_n, item(record, "command_type"_n));
  support::set_item(result, "payload"_n, payload);
  support::set_item(result, "create_time"_n, py::float_(item(record, "create_time"_n)));
  support::set_item(result, "create_uid"_n, py::int_(item(record, "create_uid"_n)));
  return result;
}

py::object poll(const py::module_ &m, py::handle group_name, py::handle command_type_list) {
  backlog::text(group_name, "group_name");
  support::require_exact_or_none(command_type_list, &PyList_Type, "command_type_list");
  const double block =
      py::float_(setting(config(m), "poll_block_timeout"_n, py::int_(5))).cast<double>();
  if (command_type_list.is_none() || py::len(command_type_list) == 0) {
    support::raise(PyExc_RuntimeError, "command_type_list不能为空");
  }
  py::object distinct = py::set(py::reinterpret_borrow<py::object>(command_type_list));
  py::list listed(distinct);
  const py::object pick = pick_text(py::len(listed));
  const double deadline = now(m) + block;
  while (now(m) < deadline) {
    py::object result = local::closing(connect(m), [&](py::object conn) -> py::object {
      try {
        return look(m, conn, group_name, command_type_list, listed, pick);
      } catch (py::error_already_set &caught) {
        if (!is_exception(caught)) throw;
        rollback(conn);
        return py::none();
      }
    });
    if (!result.is_none()) return result;
    support::call_method(attr(m, "time"_n), "sleep"_n, py::float_(kPollPause));
  }
  return py::none();
}

// ---------------------------------------------------------------------------------------
// Status transitions, reads and cancellation

bool update_status(const py::module_ &m, py::object command_id, py::object status,
                   py::object result, py::object error) {
  backlog::text(command_id, "command_id");
  backlog::text(status, "status");
  backlog::dict_or_none(result, "result");
  backlog::text_or_none(error, "error");
  return support::truth(guarded_write(m, py::bool_(false), true, [&](py::object conn) -> py::object {
    py::object row = fetchone(conn, select_command(), py::make_tuple(command_id));
    auto refuse = [&] {
      conn.attr("rollback")();
      return py::bool_(false);
    };
    if (row.is_none() || !admitted(m, status)) return refuse();
    py::object current = row["status"];
    if (current.is_none() || !support::truth(current)) current = attr(m, "COMMAND_PENDING");
    py::object running = attr(m, "COMMAND_RUNNING");
    if (support::contains(attr(m, "COMMAND_FINAL_STATUSES"), current)) return refuse();
    if (current.equal(running) && status.equal(running)) {
      conn.attr("commit")();
      return py::bool_(true);
    }
    if (!current.equal(running) &&
        (status.equal(attr(m, "COMMAND_COMPLETED")) || status.equal(attr(m, "COMMAND_FAILED")))) {
      return refuse();
    }
    py::float_ t(now(m));
    if (status.equal(running)) {
      py::object start = row["start_time"].is_none() ? py::object(t) : float_or_none(row["start_time"]);
      execute(conn,
              "UPDATE cmdq_commands SET status = ?, status_change_time = ?, last_message_time = ?, "
              "start_time = ? WHERE command_id = ?",
              py::make_tuple(status, t, t, start, command_id));
    } else {
      py::object result_text = result.is_none()
                                   ? text_or_empty(row["result"])
                                   : json("dumps")(result, "ensure_ascii"_a = false);
      py::object error_text = error.is_none() ? text_or_empty(row["error"]) : text_or_empty(error);
      execute(conn,
              "UPDATE cmdq_commands SET status = ?, status_change_time = ?, last_message_time = ?, "
              "end_time = ?, result = ?, error = ? WHERE command_id = ?",
              py::make_tuple(status, t, t, t, result_text, error_text, command_id));
    }
    execute(conn, kDeletePending, py::make_tuple(command_id));
    conn.attr("commit")();
    return py::bool_(true);
  }));
}

py::object status_view(const py::module_ &m, py::handle command_id, py::handle row) {
  py::dict view;
  py::object status = row["status"];
  view["command_id"] = command_id;
  view["group_name"] = row["group_name"];
  view["status"] = support::truth(status) ? status : attr(m, "COMMAND_PENDING");
  view["create_time"] = py::float_(row["create_time"]);
  view["start_time"] = float_or_none(row["start_time"]);
  view["end_time"] = float_or_none(row["end_time"]);
  view["result"] = py::none();
  py::object stored = row["result"];
  if (!stored.is_none() && support::truth(stored)) {
    try {
      view["result"] = json("loads")(stored);
    } catch (py::error_already_set &caught) {
      if (!caught.matches(PyExc_ValueError)) throw;
    }
  }
  py::object error = row["error"];
  view["error"] = (error.is_none() || !support::truth(error)) ? py::object(py::none()) : error;
  return view;
}

py::object get_status(const py::module_ &m, py::object command_id) {
  backlog::text(command_id, "command_id");
  return local::closing(connect(m), [&](py::object conn) -> py::object {
    try {
      py::object row = fetchone(conn, select_command(), py::make_tuple(command_id));
      if (row.is_none()) return py::none();
      return status_view(m, command_id, row);
    } catch (py::error_already_set &caught) {
      if (!is_exception(caught)) throw;
      return py::none();
    }
  });
}

bool cancel(const py::module_ &m, py::object command_id) {
  backlog::text(command_id, "command_id");
  return support::truth(guarded_write(m, py::bool_(false), false, [&](py::object conn) -> py::object {
    py::object row = fetchone(conn, "SELECT status, group_name FROM cmdq_commands WHERE command_id = ?",
                              py::make_tuple(command_id));
    if (row.is_none() || !py::object(row[py::int_(0)]).equal(attr(m, "COMMAND_PENDING"))) {
      conn.attr("rollback")();
      return py::bool_(false);
    }
    py::float_ t(now(m));
    execute(conn,
            "UPDATE cmdq_commands SET status = ?, status_change_time = ?, last_message_time = ?, "
            "end_time = ? WHERE command_id = ?",
            py::make_tuple(attr(m, "COMMAND_CANCELLED"), t, t, t, command_id));
    execute(conn, kDeletePending, py::make_tuple(command_id));
    conn.attr("commit")();
    return py::bool_(true);
  }));
}

// ---------------------------------------------------------------------------------------
// Printed output

bool running(const py::module_ &m, py::handle conn, py::handle command_id) {
  py::object row = fetchone(conn, kSelectStatus, py::make_tuple(command_id));
  return !row.is_none() && py::object(row[py::int_(0)]).equal(attr(m, "COMMAND_RUNNING"));
}

bool upload_print(const py::module_ &m, py::object command_id, py::object data, py::object level) {
  backlog::text(command_id, "command_id");
  backlog::text(data, "data");
  backlog::text(level, "level");
  return support::truth(guarded_write(m, py::bool_(false), true, [&](py::object conn) -> py::object {
    if (!running(m, conn, command_id)) {
      conn.attr("rollback")();
      return py::bool_(false);
    }
    execute(conn, kInsertPrint, py::make_tuple(command_id, data, level, now(m)));
    conn.attr("commit")();
    return py::bool_(true);
  }));
}

py::int_ upload_print_batch(const py::module_ &m, py::object command_id, py::object print_data) {
  backlog::text(command_id, "command_id");
  support::require_exact(print_data, &PyList_Type, "print_data");
  return py::int_(guarded_write(m, py::int_(0), true, [&](py::object conn) -> py::object {
    if (!running(m, conn, command_id)) {
      conn.attr("rollback")();
      return py::int_(0);
    }
    py::float_ t(now(m));
    py::list rows;
    for (py::handle element : print_data) {
      if (!PyDict_Check(element.ptr())) support::require_exact(element, &PyDict_Type, "print_data");
      py::object stamp = support::contains(element, py::str("timestamp"))
                             ? py::object(py::float_(element["timestamp"]))
                             : py::object(t);
      rows.append(py::make_tuple(command_id, backlog::get(element, "data", py::str("")),
                                 backlog::get(element, "level", py::str("stdout")), stamp));
    }
    conn.attr("executemany")(kInsertPrint, rows);
    conn.attr("commit")();
    return py::int_(py::len(rows));
  }));
}

py::object get_print(const py::module_ &m, py::object command_id, py::object last_timestamp,
                     py::object limit) {
  backlog::text(command_id, "command_id");
  py::object after = backlog::seconds_or_none(last_timestamp, "last_timestamp");
  py::int_ count(support::real_as_int(limit, "limit"));
  return local::closing(connect(m), [&](py::object conn) -> py::object {
    try {
      py::object group = fetchone(conn, "SELECT group_name FROM cmdq_commands WHERE command_id = ?",
                                  py::make_tuple(command_id));
      if (group.is_none()) return backlog::deleted_print_answer(command_id);
      py::list rows =
          after.is_none()
              ? fetchall(conn,
                         "SELECT data, level, timestamp FROM cmdq_prints WHERE command_id = ? "
                         "ORDER BY timestamp ASC, id ASC",
                         py::make_tuple(command_id))
              : fetchall(conn,
                         "SELECT data, level, timestamp FROM cmdq_prints WHERE command_id = ? "
                         "AND timestamp > ? ORDER BY timestamp ASC, id ASC",
                         py::make_tuple(command_id, after));
      py::list kept;
      for (py::handle row : rows) {
        py::dict item;
        item["data"] = row[py::int_(0)];
        item["level"] = row[py::int_(1)];
        item["timestamp"] = py::float_(row[py::int_(2)]);
        kept.append(item);
      }
      auto [page, more] = backlog::print_page(kept, count);
      return backlog::print_answer(command_id, group[py::int_(0)], page, more);
    } catch (py::error_already_set &caught) {
      if (!is_exception(caught)) throw;
      return backlog::deleted_print_answer(command_id);
    }
  });
}

// ---------------------------------------------------------------------------------------
// Listings and views

py::dict summary(const py::module_ &m, py::handle row) {
  py::dict s;
  py::object status = row["status"];
  s["command_id"] = row["command_id"];
  s["command_type"] = row["command_type"];
  s["status"] = support::truth(status) ? status : attr(m, "COMMAND_PENDING");
  s["create_time"] = py::float_(row["create_time"]);
  s["start_time"] = float_or_none(row["start_time"]);
  s["end_time"] = float_or_none(row["end_time"]);
  py::object text = row["payload"];
  if (text.is_none() || !support::truth(text)) text = py::str("{}");
  try {
    s["payload"] = json("loads")(text);
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
    s["payload"] = py::dict();
  }
  s["create_uid"] = py::int_(row["create_uid"]);
  return s;
}

py::object list_commands(const py::module_ &m, py::object group_name, py::object status,
                         py::object page, py::object per_page) {
  backlog::text(group_name, "group_name");
  backlog::text_or_none(status, "status");
  py::object page_no = support::real_as_int(page, "page");
  py::object size = support::real_as_int(per_page, "per_page");
  return local::closing(connect(m), [&](py::object conn) -> py::object {
    try {
      py::list rows =
          (!status.is_none() && py::len(status) > 0)
              ? fetchall(conn,
                         "SELECT * FROM cmdq_commands WHERE group_name = ? AND status = ? "
                         "ORDER BY create_time DESC",
                         py::make_tuple(group_name, status))
              : fetchall(conn,
                         "SELECT * FROM cmdq_commands WHERE group_name = ? ORDER BY create_time DESC",
                         py::make_tuple(group_name));
      py::list summaries;
      for (py::handle row : backlog::listing_page(rows, page_no, size)) {
        summaries.append(summary(m, row));
      }
      return backlog::listing(summaries, py::len(rows));
    } catch (py::error_already_set &caught) {
      if (!is_exception(caught)) throw;
      return backlog::listing(py::list(), 0);
    }
  });
}

// The first column of every row of one read-only statement.
py::list column(const py::module_ &m, const char *sql, py::tuple params) {
  return local::closing(connect(m), [&](py::object conn) {
    py::list values;
    for (py::handle row : fetchall(conn, sql, std::move(params))) values.append(row[py::int_(0)]);
    return values;
  });
}

void cleanup(const py::module_ &m) {
  py::object storage =
      py::int_(backlog::get(config(m), "command_max_storage_time", py::int_(3600)));
  py::float_ t(now(m));
  guarded_write(m, py::none(), false, [&](py::object conn) -> py::object {
    py::list final_statuses(attr(m, "COMMAND_FINAL_STATUSES"));
    py::list params;
    for (py::handle s : final_statuses) params.append(s);
    params.append(t);
    params.append(storage);
    py::list rows = conn.attr("execute")(
                            "SELECT command_id FROM cmdq_commands WHERE status IN (?, ?, ?, ?) "
                            "AND end_time IS NOT NULL AND (? - end_time) > ?",
                            py::tuple(params))
                        .attr("fetchall")();
    for (py::handle row : rows) {
      py::tuple id = py::make_tuple(row[py::int_(0)]);
      execute(conn, "DELETE FROM cmdq_prints WHERE command_id = ?", id);
      execute(conn, "DELETE FROM cmdq_pending WHERE command_id = ?", id);
      execute(conn, "DELETE FROM cmdq_commands WHERE command_id = ?", id);
    }
    conn.attr("commit")();
    return py::none();
  });
}

// ---------------------------------------------------------------------------------------
// Host activity

void touch(const py::module_ &m, py::object group_name) {
  backlog::text(group_name, "group_name");
  if (py::len(group_name) == 0) return;
  py::float_ t(now(m));
  local::closing(connect(m), [&](py::object conn) {
    try {
      execute(conn, kUpsertTouch, py::make_tuple(group_name, t));
      conn.attr("commit")();
    } catch (py::error_already_set &caught) {
      if (!is_exception(caught)) throw;
      support::HandlingScope scope(caught);
      conn.attr("rollback")();
    }
  });
}

double online_timeout(const py::module_ &m) {
  return py::float_(backlog::get(config(m), "command_group_online_timeout", py::int_(10)))
      .cast<double>();
}

py::list online_hosts(const py::module_ &m) {
  const double t = now(m);
  const double limit = online_timeout(m);
  py::list rows = local::closing(connect(m), [&](py::object conn) {
    return fetchall(conn, "SELECT group_name, last_poll_time FROM cmdq_group_meta");
  });
  py::list hosts;
  for (py::handle row : rows) {
    py::float_ last(row[py::int_(1)]);
    const double value = last.cast<double>();
    if (value > 0 && t - value <= limit) {
      py::dict host;
      host["group_name"] = row[py::int_(0)];
      host["last_poll_time"] = last;
      hosts.append(host);
    }
  }
  return hosts;
}

py::object heartbeat(const py::module_ &m, py::object group_name) {
  backlog::text(group_name, "group_name");
  const double t = now(m);
  const double limit = online_timeout(m);
  py::object row = local::closing(connect(m), [&](py::object conn) {
    return fetchone(conn, "SELECT last_poll_time FROM cmdq_group_meta WHERE group_name = ?",
                    py::make_tuple(group_name));
  });
  if (row.is_none()) return py::none();
  py::object value = row[py::int_(0)];
  py::float_ last = (value.is_none() || !support::truth(value)) ? py::float_(0.0) : py::float_(value);
  const double l = last.cast<double>();
  if (l <= 0 || t - l > limit) return py::none();
  return py::int_(last);
}

void define_client(py::module_ &m) {
  support::ClassBuilder client(m, "LocalSqliteQueueClient");
  client.doc(kSqliteDoc);
  // The two calls of every command are bound without pybind11's dispatcher.
  const std::string module = py::str(m.attr("__name__"));
  auto fast_method = [&](const char *name, std::vector<std::string> parameters, size_t required,
                         std::vector<std::string> defaults, support::FastBody body,
                         const char *doc) {
    const std::string qualname = client.qualname() + "." + name;
    support::FastSignature signature{qualname, std::move(parameters), required};
    signature.default_texts = std::move(defaults);
    client.attr(name, support::make_fast_function({name, qualname, module}, std::move(signature),
                                                  std::move(body), py::str(doc)));
  };
  fast_method(
      "submit_command", {"self", "group_name", "command_type", "payload", "create_uid", "sync"}, 5,
      {"False"},
      [m](const py::handle *a) -> py::object {
        return submit(m, a[1], a[2], a[3], a[4], a[5] ? a[5] : py::handle(Py_False));
      },
      "Queues a command for the group's host; refuses an offline group and a command type "
      "the host has not announced recently (RuntimeError).");
  fast_method(
      "poll_command", {"self", "group_name", "command_type_list"}, 2, {},
      [m](const py::handle *a) { return poll(m, a[1], a[2] ? a[2] : py::handle(Py_None)); },
      "Hands out the group's oldest pending command of a listed type, waiting up to "
      "poll_block_timeout; None when none came.");
  client
      .def(
          "get_command_status",
          [m](py::object, py::object id) { return get_status(m, id); },
          "The status view of a command, or None.", py::arg("command_id"))
      .def(
          "update_command_status",
          [m](py::object, py::object id, py::object status, py::object result, py::object error) {
            return update_status(m, id, status, result, error);
          },
          "Applies a reported status; False when refused.", py::arg("command_id"),
          py::arg("status"), py::arg("result") = py::none(), py::arg("error") = py::none())
      .def(
          "get_command_print",
          [m](py::object, py::object id, py::object after, py::object limit) {
            return get_print(m, id, after, limit);
          },
          "A page of the command's printed output after `last_timestamp`.",
          py::arg("command_id"), py::arg("last_timestamp") = py::none(), py::arg("limit") = 100)
      .def(
          "upload_print",
          [m](py::object, py::object id, py::object data, py::object level) {
            return upload_print(m, id, data, level);
          },
          "Appends one piece of output of a running command.", py::arg("command_id"),
          py::arg("data"), py::arg("level") = "stdout")
      .def(
          "upload_print_batch",
          [m](py::object, py::object id, py::object items) {
            return upload_print_batch(m, id, items);
          },
          "Appends a batch of output of a running command, whole or not at all; the count.",
          py::arg("command_id"), py::arg("print_data"))
      .def(
          "cancel_command", [m](py::object, py::object id) { return cancel(m, id); },
          "Cancels a pending command.", py::arg("command_id"))
      .def(
          "list_commands",
          [m](py::object, py::object group, py::object status, py::object page,
              py::object per_page) { return list_commands(m, group, status, page, per_page); },
          "One page of the group's commands, newest first: {\"list\", \"total\"}.",
          py::arg("group_name"), py::arg("status") = py::none(), py::arg("page") = 1,
          py::arg("per_page") = 10)
      .def(
          "get_all_groups",
          [m](py::object) {
            return column(m, "SELECT DISTINCT group_name FROM cmdq_commands", py::tuple());
          },
          "The groups with stored commands.")
      .def(
          "get_queue_command_ids",
          [m](py::object, py::object group) {
            backlog::text(group, "group_name");
            return column(m,
                          "SELECT command_id FROM cmdq_pending WHERE group_name = ? "
                          "ORDER BY sort_key DESC",
                          py::make_tuple(group));
          },
          "The group's pending queue, newest first.", py::arg("group_name"))
      .def(
          "get_running_command_ids",
          [m](py::object, py::object group) {
            backlog::text(group, "group_name");
            return column(m,
                          "SELECT command_id FROM cmdq_commands WHERE group_name = ? AND status = ?",
                          py::make_tuple(group, attr(m, "COMMAND_RUNNING")));
          },
          "The group's running commands.", py::arg("group_name"))
      .def(
          "get_index_command_ids",
          [m](py::object, py::object group) {
            backlog::text(group, "group_name");
            return column(m,
                          "SELECT command_id FROM cmdq_commands WHERE group_name = ? "
                          "ORDER BY create_time ASC",
                          py::make_tuple(group));
          },
          "The ids of the group's stored commands, oldest first.", py::arg("group_name"))
      .def(
          "cleanup_old_commands_storage", [m](py::object) { cleanup(m); },
          "Deletes commands that ended longer ago than command_max_storage_time, with their "
          "output, in one transaction.")
      .def(
          "get_online_host_clients", [m](py::object) { return online_hosts(m); },
          "The groups whose host polled within command_group_online_timeout.")
      .def(
          "touch_group_activity", [m](py::object, py::object group) { touch(m, group); },
          "Records that the group's host is active now.", py::arg("group_name"))
      .def(
          "get_latest_heartbeat_for_ui",
          [m](py::object, py::object group) { return heartbeat(m, group); },
          "The group's last activity in whole seconds while it is online, else None.",
          py::arg("group_name"))
      .finish();
}

}  // namespace

SOLVARIN_MODULE(command_backlog_sqlite, m) {
  m.doc() = "The command backlog on SQLite (cmdq_ tables of local.db), safe for several processes.";
  m.attr("sqlite3") = py::module_::import("sqlite3");
  m.attr("time") = py::module_::import("time");
  support::import_names(m, "solvarin_client.com.local.command_backlog",
                        {"COMMAND_CANCELLED", "COMMAND_COMPLETED", "COMMAND_FAILED",
                         "COMMAND_FINAL_STATUSES", "COMMAND_HOST_CLIENT_STATUSES",
                         "COMMAND_PENDING", "COMMAND_RUNNING", "COMMAND_TIMEOUT"});
  support::import_names(m, "solvarin_client.com.local.command_backlog_config",
                        {"get_command_backlog_config"});
  support::import_names(m, "solvarin_client.com.local.local_store",
                        {"get_local_db_path", "configure_sqlite_connection"});
  m.attr("_SCHEMA_SQL") = kSchema;
  g_own_ensure_schema = support::def(
      m, "_ensure_schema", [](py::object conn) { ensure_schema(conn); },
      "Runs the backlog's schema script on `conn`.", py::arg("conn")).release().ptr();
  g_own_connect = support::def(
      m, "_connect", [m]() { return connect_impl(m); },
      "A new configured connection to local.db with the backlog's tables; the caller closes it.")
                      .release()
                      .ptr();
  g_own_load_types_json = support::def(m, "_load_types_json", &load_types_json,
               "The announced command types stored as JSON text: {type: time}; empty for text "
               "that does not hold such a map.",
               py::arg("raw")).release().ptr();
  define_client(m);
}
