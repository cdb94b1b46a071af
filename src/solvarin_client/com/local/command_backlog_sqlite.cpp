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

constexpr const char *kInsertCommand =
    "INSERT INTO cmdq_commands (command_id, group_name, command_type, payload, status, "
    "create_time, queue_added_time, create_uid, start_time, end_time, result, error, "
    "last_message_time, status_change_time, sync) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL, NULL, '', '', ?, ?, ?)";
constexpr const char *kInsertPending =
    "INSERT INTO cmdq_pending (group_name, command_id, sort_key) VALUES (?, ?, ?)";
constexpr const char *kSelectCommand = "SELECT * FROM cmdq_commands WHERE command_id = ?";
constexpr const char *kDeletePending = "DELETE FROM cmdq_pending WHERE command_id = ?";
constexpr const char *kInsertPrint =
    "INSERT INTO cmdq_prints (command_id, data, level, timestamp) VALUES (?, ?, ?, ?)";
constexpr const char *kSelectStatus = "SELECT status FROM cmdq_commands WHERE command_id = ?";
constexpr const char *kUpsertPoll =
    "INSERT INTO cmdq_group_meta (group_name, last_poll_time, supported_types_json) "
    "VALUES (?, ?, ?) ON CONFLICT(group_name) DO UPDATE SET "
    "last_poll_time = excluded.last_poll_time, "
    "supported_types_json = excluded.supported_types_json";
constexpr const char *kUpsertTouch =
    "INSERT INTO cmdq_group_meta (group_name, last_poll_time, supported_types_json) "
    "VALUES (?, ?, '{}') ON CONFLICT(group_name) DO UPDATE SET "
    "last_poll_time = excluded.last_poll_time";

py::object attr(const py::module_ &m, const char *name) { return m.attr(name); }

double now(const py::module_ &m) { return attr(m, "time").attr("time")().cast<double>(); }

py::object config(const py::module_ &m) { return attr(m, "get_command_backlog_config")(); }

py::object json(const char *name) { return support::module_attr("json", name); }

py::object execute(py::handle conn, const char *sql, py::tuple params = py::tuple()) {
  return conn.attr("execute")(sql, params);
}

py::object fetchone(py::handle conn, const char *sql, py::tuple params = py::tuple()) {
  return execute(conn, sql, std::move(params)).attr("fetchone")();
}

py::list fetchall(py::handle conn, const char *sql, py::tuple params = py::tuple()) {
  return execute(conn, sql, std::move(params)).attr("fetchall")();
}

py::object connect(const py::module_ &m) { return attr(m, "_connect")(); }

bool is_exception(const py::error_already_set &caught) {
  return caught.matches(PyExc_Exception);
}

// A write operation on its own connection: BEGIN IMMEDIATE, then `body`; an Exception in
// it rolls back (a failing rollback is dropped when `quiet_rollback`) and becomes
// `fallback`; the connection is closed on every path.
template <typename F>
py::object guarded_write(const py::module_ &m, py::object fallback, bool quiet_rollback,
                         F &&body) {
  return local::closing(connect(m), [&](py::object conn) -> py::object {
    try {
      conn.attr("execute")("BEGIN IMMEDIATE");
      return body(conn);
    } catch (py::error_already_set &caught) {
      if (!is_exception(caught)) throw;
      if (quiet_rollback) {
        local::rollback_quietly(conn);
      } else {
        support::HandlingScope scope(caught);
        conn.attr("rollback")();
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

py::object connect_impl(const py::module_ &m) {
  return local::open_connection(attr(m, "get_local_db_path")(), py::float_(30.0),
                                attr(m, "configure_sqlite_connection"), [&](py::handle conn) {
                                  attr(m, "_ensure_schema")(conn);
                                  conn.attr("commit")();
                                });
}

py::dict load_types_json(py::object raw) {
  if (raw.is_none() || (PyUnicode_Check(raw.ptr()) && py::len(raw) == 0)) return py::dict();
  py::object parsed;
  try {
    parsed = json("loads")(raw);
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

// ---------------------------------------------------------------------------------------
// Submission and polling

py::str submit(const py::module_ &m, py::object group_name, py::object command_type,
               py::object payload, py::object create_uid, py::object sync) {
  backlog::text(group_name, "group_name");
  backlog::text(command_type, "command_type");
  support::require_exact(payload, &PyDict_Type, "payload");
  py::object uid = support::real_as_int(create_uid, "create_uid");
  const bool synchronous = support::truth(sync);
  const double t = now(m);
  const double online =
      py::int_(backlog::get(config(m), "command_group_online_timeout", py::int_(10))).cast<double>();
  py::object conn = connect(m);
  return local::closing(conn, [&](py::object conn) -> py::str {
    try {
      conn.attr("execute")("BEGIN IMMEDIATE");
      py::object row = fetchone(
          conn, "SELECT last_poll_time, supported_types_json FROM cmdq_group_meta WHERE group_name = ?",
          py::make_tuple(group_name));
      const double last = row.is_none() ? 0.0 : py::float_(row[py::int_(0)]).cast<double>();
      py::dict types = attr(m, "_load_types_json")(row.is_none() ? py::object(py::none()) : py::object(row[py::int_(1)]));
      if (last == 0 || t - last > online) {
        conn.attr("rollback")();
        support::raise(PyExc_RuntimeError, py::str("设备组 '{}' 离线").format(group_name));
      }
      if (support::contains(types, command_type)) {
        if (t - types[command_type].cast<double>() > online) {
          types.attr("__delitem__")(command_type);
          execute(conn, "UPDATE cmdq_group_meta SET supported_types_json = ? WHERE group_name = ?",
                  py::make_tuple(json("dumps")(types), group_name));
          conn.attr("commit")();
          support::raise(PyExc_RuntimeError,
                         py::str("指令类型 '{}' 已过期，不再支持提交").format(command_type));
        }
      } else {
        conn.attr("rollback")();
        support::raise(PyExc_RuntimeError,
                       py::str("指令类型 '{}' 不支持，当前设备组未支持该类型").format(command_type));
      }
      py::str id(support::module_attr("uuid", "uuid4")());
      py::object payload_text = json("dumps")(payload, "ensure_ascii"_a = false);
      py::float_ stamp(t);
      execute(conn, kInsertCommand,
              py::make_tuple(id, group_name, command_type, payload_text, attr(m, "COMMAND_PENDING"),
                             stamp, stamp, uid, stamp, 0.0, synchronous ? 1 : 0));
      execute(conn, kInsertPending, py::make_tuple(group_name, id, stamp));
      conn.attr("commit")();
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

// One look in one transaction: the activity and announced types recorded, the oldest
// pending command of a listed type claimed.
py::object look(const py::module_ &m, py::handle conn, py::handle group_name,
                py::handle type_list, const py::list &listed, const std::string &pick) {
  py::float_ t(now(m));
  conn.attr("execute")("BEGIN IMMEDIATE");
  py::object row = fetchone(conn, "SELECT supported_types_json FROM cmdq_group_meta WHERE group_name = ?",
                            py::make_tuple(group_name));
  py::dict announced = attr(m, "_load_types_json")(row.is_none() ? py::object(py::none()) : py::object(row[py::int_(0)]));
  for (py::handle type : type_list) {
    if (!type.is_none() && !PyUnicode_Check(type.ptr())) {
      support::require_exact(type, &PyUnicode_Type, "command_type_list");
    }
    announced[type] = t;
  }
  execute(conn, kUpsertPoll, py::make_tuple(group_name, t, json("dumps")(announced)));
  py::list params;
  params.append(group_name);
  params.append(group_name);
  params.append(attr(m, "COMMAND_PENDING"));
  for (py::handle type : listed) params.append(type);
  py::object picked = conn.attr("execute")(pick, py::tuple(params)).attr("fetchone")();
  if (picked.is_none()) {
    conn.attr("commit")();
    return py::none();
  }
  py::object id = picked[py::int_(0)];
  execute(conn,
          "UPDATE cmdq_commands SET status = ?, last_message_time = ?, status_change_time = ?, "
          "start_time = ? WHERE command_id = ?",
          py::make_tuple(attr(m, "COMMAND_RUNNING"), t, t, t, id));
  execute(conn, "DELETE FROM cmdq_pending WHERE group_name = ? AND command_id = ?",
          py::make_tuple(group_name, id));
  py::object record = fetchone(conn, kSelectCommand, py::make_tuple(id));
  conn.attr("commit")();
  py::object text = record["payload"];
  if (text.is_none() || !support::truth(text)) text = py::str("{}");
  py::object payload;
  try {
    payload = json("loads")(text);
  } catch (py::error_already_set &caught) {
    if (!caught.matches(json("JSONDecodeError"))) throw;
    payload = py::dict();
  }
  py::dict result;
  result["command_id"] = id;
  result["command_type"] = record["command_type"];
  result["payload"] = payload;
  result["create_time"] = py::float_(record["create_time"]);
  result["create_uid"] = py::int_(record["create_uid"]);
  return result;
}

py::object poll(const py::module_ &m, py::object group_name, py::object command_type_list) {
  backlog::text(group_name, "group_name");
  support::require_exact_or_none(command_type_list, &PyList_Type, "command_type_list");
  const double block =
      py::float_(backlog::get(config(m), "poll_block_timeout", py::int_(5))).cast<double>();
  if (command_type_list.is_none() || py::len(command_type_list) == 0) {
    support::raise(PyExc_RuntimeError, "command_type_list不能为空");
  }
  py::object distinct = py::set(command_type_list);
  py::list listed(distinct);
  const std::string pick = pick_statement(py::len(listed));
  const double deadline = now(m) + block;
  while (now(m) < deadline) {
    py::object result = local::closing(connect(m), [&](py::object conn) -> py::object {
      try {
        return look(m, conn, group_name, command_type_list, listed, pick);
      } catch (py::error_already_set &caught) {
        if (!is_exception(caught)) throw;
        conn.attr("rollback")();
        return py::none();
      }
    });
    if (!result.is_none()) return result;
    attr(m, "time").attr("sleep")(kPollPause);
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
    py::object row = fetchone(conn, kSelectCommand, py::make_tuple(command_id));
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
      py::object row = fetchone(conn, kSelectCommand, py::make_tuple(command_id));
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
  support::ClassBuilder(m, "LocalSqliteQueueClient")
      .doc(kSqliteDoc)
      .def(
          "submit_command",
          [m](py::object, py::object group, py::object type, py::object payload, py::object uid,
              py::object sync) { return submit(m, group, type, payload, uid, sync); },
          "Queues a command for the group's host; refuses an offline group and a command type "
          "the host has not announced recently (RuntimeError).",
          py::arg("group_name"), py::arg("command_type"), py::arg("payload"),
          py::arg("create_uid"), py::arg("sync") = false)
      .def(
          "poll_command",
          [m](py::object, py::object group, py::object types) { return poll(m, group, types); },
          "Hands out the group's oldest pending command of a listed type, waiting up to "
          "poll_block_timeout; None when none came.",
          py::arg("group_name"), py::arg("command_type_list") = py::none())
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
  support::def(
      m, "_ensure_schema", [](py::object conn) { conn.attr("executescript")(kSchema); },
      "Runs the backlog's schema script on `conn`.", py::arg("conn"));
  support::def(
      m, "_connect", [m]() { return connect_impl(m); },
      "A new configured connection to local.db with the backlog's tables; the caller closes it.");
  support::def(m, "_load_types_json", &load_types_json,
               "The announced command types stored as JSON text: {type: time}; empty for text "
               "that does not hold such a map.",
               py::arg("raw"));
  define_client(m);
}
