// The schema of local.db (19 tables) and its set-up: made sure of once per process, safely
// beside other processes. A flag answers after the first success; a mutex serialises the
// threads of the process; an exclusive lock on local.db.schema.lock serialises processes,
// so exactly one of them creates, upgrades and seeds a new database.
//
// The full set-up is one transaction: a failure leaves no table behind, so the next call
// sets up again instead of finding a half-made database that only looks ready.
#include <solvarin/support.hpp>

#include "local_sql.hpp"

#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
namespace support = solvarin::support;
namespace local = solvarin::local;
using namespace pybind11::literals;

namespace {

// run_schema_init finds this entry by comparing pointers, not text, so kSchemaStatements must hold
// this very constant. A second literal with the same words might have another address, and the
// deleted_flag upgrade would then not run ahead of the index.
constexpr const char *kFullParameterIndex =
    "CREATE INDEX IF NOT EXISTS idx_fp_space ON full_parameter(space_id, deleted_flag, timestamp)";

// The schema script, statement by statement, in its order.
const std::vector<const char *> kSchemaStatements = {
    R"(CREATE TABLE IF NOT EXISTS organization (
    organization_id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    create_uid INTEGER,
    create_time INTEGER,
    update_time INTEGER
))",
    R"(CREATE TABLE IF NOT EXISTS "user" (
    user_id INTEGER PRIMARY KEY AUTOINCREMENT,
    token TEXT UNIQUE,
    md5_token TEXT UNIQUE,
    temp_token TEXT UNIQUE,
    user_name TEXT NOT NULL UNIQUE,
    random_code TEXT,
    auth_code TEXT,
    disabled INTEGER DEFAULT 0,
    create_time INTEGER,
    is_sys_admin INTEGER NOT NULL DEFAULT 0
))",
    R"(CREATE TABLE IF NOT EXISTS user_organization (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id INTEGER NOT NULL REFERENCES "user"(user_id),
    organization_id INTEGER NOT NULL REFERENCES organization(organization_id),
    org_role TEXT NOT NULL DEFAULT 'ORG_MEMBER',
    is_active INTEGER DEFAULT 1,
    create_time INTEGER,
    update_time INTEGER,
    delete_time INTEGER,
    UNIQUE (user_id, organization_id)
))",
    R"(CREATE TABLE IF NOT EXISTS resource (
    resource_id INTEGER PRIMARY KEY AUTOINCREMENT,
    organization_id INTEGER REFERENCES organization(organization_id),
    device_group_id INTEGER,
    file_name TEXT,
    file_format TEXT,
    uri TEXT,
    create_time INTEGER,
    create_uid INTEGER,
    file_type TEXT,
    source TEXT
))",
    R"(CREATE TABLE IF NOT EXISTS global_device_list (
    device_id INTEGER PRIMARY KEY AUTOINCREMENT,
    type TEXT,
    device_name TEXT NOT NULL UNIQUE,
    description TEXT,
    is_deleted INTEGER DEFAULT 0
))",
    R"(CREATE TABLE IF NOT EXISTS device_global_config (
    device_config_id INTEGER PRIMARY KEY AUTOINCREMENT,
    device_id INTEGER NOT NULL REFERENCES global_device_list(device_id),
    create_uid INTEGER REFERENCES "user"(user_id),
    create_time INTEGER,
    resource_id INTEGER REFERENCES resource(resource_id)
))",
    R"(CREATE TABLE IF NOT EXISTS device_group (
    device_group_id INTEGER PRIMARY KEY AUTOINCREMENT,
    uuid TEXT UNIQUE,
    device_group_name TEXT NOT NULL UNIQUE,
    description TEXT,
    create_uid INTEGER REFERENCES "user"(user_id),
    create_time INTEGER,
    hidden INTEGER DEFAULT 0,
    organization_id INTEGER NOT NULL REFERENCES organization(organization_id)
))",
    R"(CREATE TABLE IF NOT EXISTS fleet_heartbeat (
    device_group_id INTEGER PRIMARY KEY REFERENCES device_group(device_group_id),
    latest_heartbeat INTEGER
))",
    R"(CREATE TABLE IF NOT EXISTS device_group_mapping_config (
    task_id INTEGER PRIMARY KEY AUTOINCREMENT,
    device_group_name TEXT NOT NULL REFERENCES device_group(device_group_name),
    create_uid INTEGER REFERENCES "user"(user_id),
    create_time INTEGER,
    resource_id INTEGER REFERENCES resource(resource_id)
))",
    R"(CREATE TABLE IF NOT EXISTS space (
    space_id INTEGER PRIMARY KEY AUTOINCREMENT,
    device_group_name TEXT NOT NULL REFERENCES device_group(device_group_name),
    space_name TEXT,
    description TEXT,
    create_uid INTEGER REFERENCES "user"(user_id),
    create_time INTEGER,
    hidden INTEGER DEFAULT 0
))",
    R"(CREATE TABLE IF NOT EXISTS exp_folder (
    exp_folder_id INTEGER PRIMARY KEY AUTOINCREMENT,
    space_id INTEGER REFERENCES space(space_id),
    parent_exp_folder_id INTEGER REFERENCES exp_folder(exp_folder_id),
    exp_folder_name TEXT NOT NULL,
    exp_folder_description TEXT,
    create_uid INTEGER REFERENCES "user"(user_id),
    create_time INTEGER NOT NULL,
    update_time INTEGER,
    organization_id INTEGER NOT NULL REFERENCES organization(organization_id),
    UNIQUE (space_id, parent_exp_folder_id, exp_folder_name)
))",
    R"(CREATE TABLE IF NOT EXISTS job_run (
    job_run_id INTEGER PRIMARY KEY AUTOINCREMENT,
    device_group_name TEXT NOT NULL REFERENCES device_group(device_group_name),
    space_id INTEGER REFERENCES space(space_id),
    space_timestamp INTEGER,
    title TEXT,
    description TEXT,
    create_uid INTEGER REFERENCES "user"(user_id),
    create_time INTEGER,
    resource_id INTEGER,
    source TEXT,
    template_name TEXT,
    status TEXT,
    progress TEXT,
    organization_id INTEGER NOT NULL REFERENCES organization(organization_id),
    is_marked INTEGER DEFAULT 0,
    mark_note TEXT,
    exp_folder_id INTEGER REFERENCES exp_folder(exp_folder_id),
    priority TEXT,
    attempt INTEGER NOT NULL DEFAULT 0,
    holder_pid INTEGER,
    holder_start INTEGER,
    holder_boot TEXT,
    holder_pid_ns INTEGER,
    gone_holder_pid INTEGER,
    lease_attempt INTEGER,
    lease_until REAL,
    release_note TEXT
))",
    R"(CREATE TABLE IF NOT EXISTS job_run_result (
    job_run_result_id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_run_id INTEGER REFERENCES job_run(job_run_id),
    upload_timestamp INTEGER,
    resource_id INTEGER REFERENCES resource(resource_id),
    progress TEXT,
    piece_id INTEGER,
    piece_start INTEGER,
    piece_end INTEGER,
    piece_status TEXT,
    final_piece INTEGER DEFAULT 0
))",
    R"(CREATE TABLE IF NOT EXISTS job_run_message (
    message_id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_run_id INTEGER REFERENCES job_run(job_run_id),
    timestamp INTEGER,
    message_level TEXT,
    message TEXT
))",
    R"(CREATE TABLE IF NOT EXISTS full_parameter (
    parameter_id INTEGER PRIMARY KEY AUTOINCREMENT,
    space_id INTEGER NOT NULL REFERENCES space(space_id),
    timestamp INTEGER,
    k0 TEXT,
    k1 TEXT,
    k2 TEXT,
    k3 TEXT,
    k4 TEXT,
    k5 TEXT,
    k6 TEXT,
    k_full TEXT,
    t TEXT,
    v TEXT,
    deleted_flag INTEGER DEFAULT 0,
    create_uid INTEGER REFERENCES "user"(user_id),
    experiment_id INTEGER REFERENCES job_run(job_run_id),
    node_id INTEGER,
    session_id INTEGER
))",
    kFullParameterIndex,
    "CREATE INDEX IF NOT EXISTS idx_spr_sub_piece ON job_run_result(job_run_id, piece_id)",
    "CREATE INDEX IF NOT EXISTS idx_sp_dg_status ON job_run(device_group_name, status)",
    "CREATE INDEX IF NOT EXISTS idx_sp_space_folder ON job_run(space_id, exp_folder_id)",
    R"(CREATE TABLE IF NOT EXISTS fitting_result (
    fitting_result_id INTEGER PRIMARY KEY AUTOINCREMENT,
    space_id INTEGER REFERENCES space(space_id),
    big_picture_id INTEGER REFERENCES resource(resource_id),
    small_picture_id INTEGER REFERENCES resource(resource_id),
    data_id INTEGER REFERENCES resource(resource_id),
    create_uid INTEGER REFERENCES "user"(user_id),
    create_time INTEGER
))",
    R"(CREATE TABLE IF NOT EXISTS fitting_result_mapping (
    mapping_id INTEGER PRIMARY KEY AUTOINCREMENT,
    fitting_result_id INTEGER NOT NULL REFERENCES fitting_result(fitting_result_id),
    job_run_id INTEGER NOT NULL REFERENCES job_run(job_run_id)
))",
    R"(CREATE TABLE IF NOT EXISTS cali_session (
    session_id INTEGER PRIMARY KEY AUTOINCREMENT,
    device_group_name TEXT REFERENCES device_group(device_group_name),
    space_id INTEGER REFERENCES space(space_id),
    create_time INTEGER,
    start_time INTEGER,
    end_time INTEGER,
    status TEXT,
    last_heartbeat INTEGER,
    resource_id INTEGER REFERENCES resource(resource_id),
    organization_id INTEGER NOT NULL REFERENCES organization(organization_id)
))",
    R"(CREATE TABLE IF NOT EXISTS cali_node (
    node_id INTEGER PRIMARY KEY AUTOINCREMENT,
    node_name TEXT,
    create_time INTEGER,
    start_time INTEGER,
    end_time INTEGER,
    status TEXT,
    index_position INTEGER NOT NULL,
    session_id INTEGER NOT NULL REFERENCES cali_session(session_id),
    create_uid INTEGER REFERENCES "user"(user_id)
))",
};

// Three of these also stand in kSchemaStatements; IF NOT EXISTS makes the repeat harmless.
// idx_sp_held and idx_sp_lease appear only here, because they name holder columns that a job_run
// table of an earlier schema gains only from ensure_job_run_holder_columns. idx_sp_held is
// partial: a run without a holder_pid takes no space in it.
const std::vector<const char *> kPerformanceIndexes = {
    "CREATE INDEX IF NOT EXISTS idx_spr_sub_piece ON job_run_result(job_run_id, piece_id)",
    "CREATE INDEX IF NOT EXISTS idx_sp_held ON job_run(status, holder_pid, holder_start, "
    "holder_boot, holder_pid_ns) WHERE holder_pid IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS idx_sp_lease ON job_run(status, lease_until)",
    "CREATE INDEX IF NOT EXISTS idx_sp_dg_status ON job_run(device_group_name, status)",
    "CREATE INDEX IF NOT EXISTS idx_sp_space_folder ON job_run(space_id, exp_folder_id)",
};

// The columns of the hand-out's taker (the number of takes so far, the process that took
// the run, the attempt that holds it and until when its lease runs, and why the last
// attempt was handed back), added to a job_run table of an earlier schema, in this order.
const std::vector<std::pair<const char *, const char *>> kHolderColumns = {
    {"attempt", "INTEGER NOT NULL DEFAULT 0"}, {"holder_pid", "INTEGER"},
    {"holder_start", "INTEGER"},               {"holder_boot", "TEXT"},
    {"holder_pid_ns", "INTEGER"},              {"gone_holder_pid", "INTEGER"},
    {"lease_attempt", "INTEGER"},              {"lease_until", "REAL"},
    {"release_note", "TEXT"},
};

// SQLite has no IF NOT EXISTS for ADD COLUMN, so on a table that has the column this fails with an
// operational error, which the caller passes over.
constexpr const char *kDeletedFlagColumn =
    "ALTER TABLE full_parameter ADD COLUMN deleted_flag INTEGER DEFAULT 0";
// Touches only rows holding an explicit NULL, so running it again changes nothing.
constexpr const char *kDeletedFlagBackfill =
    "UPDATE full_parameter SET deleted_flag = 0 WHERE deleted_flag IS NULL";
// SQLite treats NULLs as distinct in a unique index: two spaces named "a" in one device group
// collide, while several with a NULL name may stand side by side.
constexpr const char *kSpaceUniqueIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS uq_space_device_group_space_name "
    "ON space(device_group_name, space_name)";
// The NOT EXISTS test keeps recorded heartbeats as they are and avoids a primary key clash, since
// device_group_id is the key of fleet_heartbeat. A group whose create_time is NULL gets a row with
// a NULL heartbeat.
constexpr const char *kHeartbeatBackfill =
    "INSERT INTO fleet_heartbeat (device_group_id, latest_heartbeat) "
    "SELECT dg.device_group_id, dg.create_time FROM device_group dg "
    "WHERE NOT EXISTS (SELECT 1 FROM fleet_heartbeat fh "
    "WHERE fh.device_group_id = dg.device_group_id)";
// One table can stand for the whole schema because run_schema_init commits everything together:
// once organization is visible to another connection, so is the rest of that transaction.
constexpr const char *kProbe =
    "SELECT 1 FROM sqlite_master WHERE type='table' AND name='organization' LIMIT 1";

// The list entries carry no terminator, since run_schema_init executes them singly; a script needs
// one after each. Entries A and B become "A;", a newline, "B;", a newline.
std::string joined_script(const std::vector<const char *> &statements) {
  std::string script;
  for (const char *statement : statements) {
    script += statement;
    script += ";\n";
  }
  return script;
}

// Looks the name up on the module at each call, so a value replaced from Python takes effect at
// the next use.
py::object attr(const py::module_ &m, const char *name) { return m.attr(name); }

bool flag(const py::module_ &m, const char *name) { return support::truth(attr(m, name)); }

// Python's time.sleep releases the interpreter lock, so other threads run during the wait.
void sleep_for(const py::module_ &m, double seconds) { attr(m, "time").attr("sleep")(seconds); }

// The wait grows linearly: with the base of 0.2 s, attempt 0 is followed by 0.2 s and attempt 8 by
// 1.8 s. Ten attempts have nine waits between them, 9 s in all.
double retry_delay(const py::module_ &m, int attempt) {
  return attr(m, "_SCHEMA_INIT_RETRY_DELAY_SEC").cast<double>() * (attempt + 1);
}

// Runs `statement`, ignoring an operational error (an upgrade already in place).
void execute_ignoring_operational(py::handle conn, const char *statement) {
  // Catching the C++ exception is enough to drop the Python error: error_already_set took it out
  // of the interpreter when it was made, so none stays pending. Errors of other classes go on to
  // the caller.
  try {
    conn.attr("execute")(statement);
  } catch (py::error_already_set &caught) {
    if (!local::is_sqlite_class(caught, "OperationalError")) throw;
  }
}

// ---------------------------------------------------------------------------------------
// The steps

void exec_script(py::handle conn, py::handle sql) { conn.attr("executescript")(sql); }

// Unlike run_schema_init, this gives no all-or-nothing guarantee: executescript first commits the
// caller's open transaction, and a failure midway can leave the earlier tables in place.
void create_tables(const py::module_ &m, py::handle conn) {
  attr(m, "_exec_script")(conn, attr(m, "_SCHEMA_SQL"));
}

// The column must exist before the back-fill can name it. On a table just made by the schema both
// steps come to nothing: the first fails as a duplicate column, the second finds no NULL. That is
// why run_schema_init can call this twice.
void ensure_full_parameter_deleted_flag(py::handle conn) {
  execute_ignoring_operational(conn, kDeletedFlagColumn);
  execute_ignoring_operational(conn, kDeletedFlagBackfill);
}

// Each row of table_info describes one column, with its position at index 0 and its name at index
// 1. A missing job_run table yields no rows and so an empty set, not an error.
py::set job_run_columns(py::handle conn) {
  py::set names;
  for (py::handle row : conn.attr("execute")("PRAGMA table_info(job_run)").attr("fetchall")()) {
    names.add(row[py::int_(1)]);
  }
  return names;
}

// The taker's columns on a job_run table that lacks them. Another process may add a column
// between the look and the change: its error is taken for done once the column is there.
void ensure_job_run_holder_columns(py::handle conn) {
  // This snapshot is taken once for the whole loop; it is read again only when an ALTER fails.
  py::set present = job_run_columns(conn);
  for (const auto &[name, type] : kHolderColumns) {
    if (support::contains(present, py::str(name))) continue;
    try {
      // The first entry gives "ALTER TABLE job_run ADD COLUMN attempt INTEGER NOT NULL DEFAULT 0".
      // SQLite accepts a NOT NULL column on an existing table only with a non-NULL default, so
      // that default cannot be dropped. Both parts come from the constant list, never from input.
      conn.attr("execute")(std::string("ALTER TABLE job_run ADD COLUMN ") + name + " " + type);
    } catch (py::error_already_set &caught) {
      if (!local::is_sqlite_class(caught, "OperationalError")) throw;
      // A fresh look tells a lost race from a real failure: if the column is there now, another
      // connection added it and the loop moves on; if not, the ALTER's own error is rethrown.
      if (!support::contains(job_run_columns(conn), py::str(name))) throw;
    }
  }
}

void ensure_space_unique_index(py::handle conn) {
  execute_ignoring_operational(conn, kSpaceUniqueIndex);
}

// The flag belongs to the process and is set only after the script succeeds, so a failed call is
// tried again by the next one.
void ensure_performance_indexes(const py::module_ &m, py::handle conn) {
  if (flag(m, "_indexes_ready")) return;
  // executescript commits what is pending on the connection before it runs, so this must not be
  // called inside a transaction that may still need rolling back. run_schema_init executes the
  // same statements itself for that reason.
  attr(m, "_exec_script")(conn, attr(m, "_PERFORMANCE_INDEX_SQL"));
  m.attr("_indexes_ready") = true;
}

void backfill_fleet_heartbeat(py::handle conn) { conn.attr("execute")(kHeartbeatBackfill); }

// False means the table is missing; a database still locked at the last try raises instead, so a
// busy database is never mistaken for a new one. With five tries the waits are 0.2, 0.4, 0.6 and
// 0.8 s, 2 s in all. Each try opens its own connection.
bool is_schema_initialized(const py::module_ &m) {
  const int attempts = attr(m, "_SCHEMA_PROBE_RETRIES").cast<int>();
  for (int attempt = 0;; ++attempt) {
    {
      // Lives only in the inner block, so it ends before the sleep below: a fork has to wait for a
      // probe in progress but not for the pause between two probes.
      local::StoreWork work;
      // Stands outside the try: an error in opening the connection goes straight to the caller
      // without a retry.
      py::object conn = attr(m, "create_connection")();
      try {
        py::object row = conn.attr("execute")(kProbe).attr("fetchone")();
        conn.attr("close")();
        return !row.is_none();
      } catch (py::error_already_set &caught) {
        // With five tries, attempts 0 to 3 may be repeated and attempt 4 rethrows. An error that
        // is not about locking is rethrown at once.
        const bool retry = local::is_locked_error(caught) && attempt < attempts - 1;
        try {
          conn.attr("close")();
        } catch (py::error_already_set &) {
          // the probe's own error is the one to report
        }
        // The inner handler has ended by now, so this rethrows the probe's error, even if the
        // close failed too.
        if (!retry) throw;
      }
    }
    sleep_for(m, 0.2 * (attempt + 1));
  }
}

// with_name replaces only the last part of the path, so local.db gives local.db.schema.lock in the
// same directory. Processes exclude each other only if they derive the same path.
py::object schema_lock_path(const py::module_ &m) {
  py::object db = attr(m, "get_local_db_path")();
  return db.attr("with_name")(py::str(db.attr("name")) + py::str(".schema.lock"));
}

// The set-up of a database without `organization`, in one transaction: tables, upgrades,
// indexes, heartbeat back-fill and seed are committed together or not at all. Statements
// run one by one: the script facility would commit on its own.
void run_schema_init(const py::module_ &m) {
  // Imported before the connection is opened, so a failing import leaves no transaction to undo.
  py::object first_boot =
      py::module_::import("solvarin_client.com.local.first_boot").attr("first_boot");
  py::object conn = attr(m, "create_connection")();
  bool indexes_built = false;
  local::closing(conn, [&](py::object conn) {
    try {
      // Takes SQLite's write lock at the start instead of at the first write, so a competing
      // writer shows up here, before any table is made.
      conn.attr("execute")("BEGIN IMMEDIATE");
      for (const char *statement : kSchemaStatements) {
        // A full_parameter table of an earlier schema gets its deleted_flag column before
        // the index over that column is made.
        if (statement == kFullParameterIndex) ensure_full_parameter_deleted_flag(conn);
        conn.attr("execute")(statement);
      }
      // The upgrades follow the table loop because IF NOT EXISTS leaves a table of an earlier
      // schema as it was, without the newer columns.
      ensure_full_parameter_deleted_flag(conn);
      // Must come before the performance indexes: two of them name holder_pid, lease_until and
      // other columns that an older job_run lacks, and creating them would fail.
      ensure_job_run_holder_columns(conn);
      ensure_space_unique_index(conn);
      if (!flag(m, "_indexes_ready")) {
        for (const char *statement : kPerformanceIndexes) conn.attr("execute")(statement);
        indexes_built = true;
      }
      // Covers the device groups an earlier schema left behind. On a new database device_group is
      // still empty at this point, so nothing is inserted.
      backfill_fleet_heartbeat(conn);
      // Gets the connection with the transaction still open. It must not commit on its own, or a
      // later failure could no longer undo the tables.
      first_boot(conn);
      conn.attr("commit")();
    } catch (py::error_already_set &caught) {
      // KeyboardInterrupt and SystemExit do not derive from Exception and skip the explicit
      // rollback. Nothing has been committed then either, and SQLite discards an open transaction
      // when its connection closes.
      if (support::matches(caught, PyExc_Exception)) {
        support::HandlingScope scope(caught);
        conn.attr("rollback")();
      }
      throw;
    }
  });
  // Set only after the commit has succeeded. Setting it inside the transaction would let a
  // rollback remove the indexes while the flag still claimed them, and later calls would skip
  // them.
  if (indexes_built) m.attr("_indexes_ready") = true;
}

// Index path: the job-run indexes on a database that is set up already.
void index_path(const py::module_ &m) {
  py::object conn = attr(m, "create_connection")();
  local::closing(conn, [&](py::object conn) {
    // Comes first because the index script refers to these columns.
    ensure_job_run_holder_columns(conn);
    attr(m, "_ensure_performance_indexes")(conn);
    conn.attr("commit")();
  });
  // Last on purpose: an exception above leaves the flag false, and the next ensure_schema call
  // goes through the steps again.
  m.attr("_schema_ready") = true;
}

// One attempt under the file lock; true when the schema is in place afterwards.
void locked_attempt(const py::module_ &m, py::handle lock_path) {
  // Append mode creates the file if it is missing and does not truncate it; the contents do not
  // matter, only the lock on it. A failed open has nothing to close, so it stands outside the try.
  py::object file = py::module_::import("builtins").attr("open")(lock_path, "a+b");
  try {
    py::object portalocker = attr(m, "portalocker");
    // Without the non-blocking flag this waits for the process that holds the lock.
    portalocker.attr("lock")(file, portalocker.attr("LOCK_EX"));
    // Asked again under the lock, because another process may have finished the set-up while this
    // one waited. Without this second look, the full set-up and its seed would run twice.
    if (support::truth(attr(m, "_is_schema_initialized")())) {
      index_path(m);
    } else {
      attr(m, "_run_schema_init")();
      m.attr("_schema_ready") = true;
    }
  } catch (...) {
    try {
      // Closing the file is what gives up the lock, on this path and on the normal one. The file
      // itself stays on disk for the next process.
      file.attr("close")();
    } catch (py::error_already_set &) {
      // the attempt's own error is the one to handle
    }
    throw;
  }
  file.attr("close")();
}

// The same question is asked at each stage, cheapest first: the flag, a probe without locks, both
// again under the mutex, and the probe once more under the file lock. If threads A and B both find
// no table, A takes the mutex and sets up; B waits, then sees the flag and returns.
void ensure_schema(const py::module_ &m) {
  if (flag(m, "_schema_ready")) return;
  if (support::truth(attr(m, "_is_schema_initialized")())) {
    // Runs without the mutex or the file lock, so several threads or processes may be here
    // together. The steps allow for it: indexes use IF NOT EXISTS, and a column added by someone
    // else counts as done.
    index_path(m);
    return;
  }
  py::object lock = attr(m, "_schema_lock");
  // Held through all the retries and their sleeps, so other threads wait for this one's outcome
  // instead of competing for the file lock.
  lock.attr("acquire")();
  try {
    // The lambda lets each early return leave only this block, so control still reaches the
    // release of the mutex below.
    [&] {
      if (flag(m, "_schema_ready")) return;
      if (support::truth(attr(m, "_is_schema_initialized")())) {
        index_path(m);
        return;
      }
      py::object lock_path = attr(m, "_schema_lock_path")();
      // Opening the lock file creates the file but not its directory, which may be missing on a
      // first start.
      lock_path.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
      const int attempts = attr(m, "_SCHEMA_INIT_RETRIES").cast<int>();
      for (int attempt = 0;; ++attempt) {
        try {
          locked_attempt(m, lock_path);
          return;
        } catch (py::error_already_set &caught) {
          const bool last = attempt >= attempts - 1;
          // This test must come before the next one: a locked database is itself an
          // OperationalError and would otherwise be rethrown without a retry. Other operational
          // errors, such as a malformed statement, would fail the same way again, so they end the
          // loop at once.
          if (local::is_locked_error(caught)) {
            if (last) throw;
          } else if (local::is_sqlite_class(caught, "OperationalError")) {
            throw;
          } else if (support::matches(caught,
                                      attr(m, "portalocker").attr("LockException"))) {
            // A file lock that could not be taken may be free later, so it is retried like a
            // locked database, up to the last attempt.
            if (last) throw;
          } else {
            throw;
          }
        }
        // locked_attempt has closed its file by now, so other processes can take the lock and
        // finish the set-up during this wait.
        sleep_for(m, retry_delay(m, attempt));
      }
    }();
  } catch (...) {
    // Needed for C++ exceptions as well as Python ones: a mutex left held would block every later
    // caller that gets past the first two checks.
    lock.attr("release")();
    throw;
  }
  lock.attr("release")();
}

}  // namespace

SOLVARIN_MODULE(local_db_schema, m) {
  m.doc() = "The schema of local.db and its once-per-process, multi-process-safe set-up.";
  m.attr("threading") = py::module_::import("threading");
  m.attr("time") = py::module_::import("time");
  m.attr("portalocker") = py::module_::import("portalocker");
  // Puts both names on this module, where attr looks them up at call time.
  support::import_names(m, "solvarin_client.com.local.local_store",
                        {"create_connection", "get_local_db_path"});

  // The flags and limits live as module attributes, not C++ variables, and are read when a call
  // needs them, so a change made from Python applies to later calls.
  m.attr("_schema_ready") = false;
  m.attr("_indexes_ready") = false;
  m.attr("_schema_lock") = support::process_lock();  // held across the schema's making
  // Counts of tries, not of repeats. A value of 0 still gives one try, since the loops test the
  // limit only after a failure.
  m.attr("_SCHEMA_INIT_RETRIES") = 10;
  m.attr("_SCHEMA_INIT_RETRY_DELAY_SEC") = 0.2;
  m.attr("_SCHEMA_PROBE_RETRIES") = 5;
  // Joined once at load and used by create_tables alone. run_schema_init walks the C++ lists, so
  // changing this text or the index script from Python does not alter the full set-up.
  m.attr("_SCHEMA_SQL") = joined_script(kSchemaStatements);
  m.attr("_PERFORMANCE_INDEX_SQL") = joined_script(kPerformanceIndexes);

  support::def(
      m, "_exec_script", [](py::object conn, py::object sql) { exec_script(conn, sql); },
      "Runs a multi-statement script (committing what is pending first).", py::arg("conn"),
      py::arg("sql"));
  support::def(
      m, "create_tables", [m](py::object conn) { create_tables(m, conn); },
      "Runs the schema script on `conn`.", py::arg("conn"));
  // run_schema_init calls the C++ function directly, so replacing this attribute does not affect
  // it. The same holds for the space index and the heartbeat back-fill.
  support::def(
      m, "_ensure_full_parameter_deleted_flag",
      [](py::object conn) { ensure_full_parameter_deleted_flag(conn); },
      "Adds full_parameter.deleted_flag where an earlier schema lacks it.", py::arg("conn"));
  support::def(
      m, "_ensure_space_unique_index", [](py::object conn) { ensure_space_unique_index(conn); },
      "The unique index of space names within a device group.", py::arg("conn"));
  // index_path goes through this attribute, so a replacement set from Python is used there, but
  // not in the full set-up.
  support::def(
      m, "_ensure_performance_indexes",
      [m](py::object conn) { ensure_performance_indexes(m, conn); },
      "The job-run indexes, once per process.", py::arg("conn"));
  support::def(
      m, "_backfill_fleet_heartbeat", [](py::object conn) { backfill_fleet_heartbeat(conn); },
      "A heartbeat row, from its creation time, for every device group without one.",
      py::arg("conn"));
  // ensure_schema and locked_attempt call the probe by this name, so a replacement steers all
  // three of their checks.
  support::def(
      m, "_is_schema_initialized", [m]() { return is_schema_initialized(m); },
      "Whether local.db has its organization table (retried while locked).");
  support::def(
      m, "_is_sqlite_locked_error", [](py::object exc) { return local::is_locked_error(exc); },
      "Whether `exc` is an operational error about a busy or locked database.", py::arg("exc"));
  support::def(
      m, "_schema_lock_path", [m]() { return schema_lock_path(m); },
      "The path of the schema lock file beside local.db.");
  // locked_attempt calls this only while it holds the file lock. The function takes no lock file
  // itself, so a direct caller gets no protection from another process seeding at the same time.
  support::def(
      m, "_run_schema_init", [m]() { run_schema_init(m); },
      "The full set-up of a new database, in one transaction.");
  py::object ensure = support::def(
      m, "ensure_schema", [m]() { ensure_schema(m); },
      "Makes sure local.db holds the schema (once per process).");
  // Comes last, when every attribute that ensure_schema reads is already set on the module.
  local::publish_own(local::kOwnEnsureSchema, ensure, m);
}
