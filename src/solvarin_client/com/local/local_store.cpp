// Where the local server keeps `local.db` and how it connects to it: every connection gets
// the same PRAGMAs (WAL journal, foreign keys, 30-second lock waits), rows readable by name
// and position, and Python's default transaction handling. Three ways to hold one: a fresh
// connection the caller closes, one reused connection per thread, and a session on the
// thread's connection that commits or rolls back.
//
// Collaborators and settings are module attributes read at every call.
#include <solvarin/support.hpp>

#include "local_sql.hpp"

#include <string>

namespace py = pybind11;
namespace support = solvarin::support;
namespace local = solvarin::local;
using namespace pybind11::literals;

namespace {

// PRAGMA journal_mode = WAL on a brand-new file answers "database is locked" at once (no
// busy wait) while another process converts the same file; these bound the retries.
constexpr int kPragmaAttempts = 50;
constexpr double kPragmaPause = 0.02;

py::object attr(const py::module_ &m, const char *name) { return m.attr(name); }

py::object get_local_data_dir(const py::module_ &m) {
  py::object base = attr(m, "Path")(attr(m, "get_local_store_dir")());
  return base.attr("joinpath")(attr(m, "_LOCAL_DATA_SUBDIR"));
}

py::object get_local_db_path(const py::module_ &m) {
  return attr(m, "_get_local_data_dir")().attr("joinpath")("local.db");
}

// One PRAGMA, retried while SQLite answers a locked error without waiting.
void run_pragma(const py::module_ &m, py::handle conn, const std::string &statement) {
  for (int attempt = 0;; ++attempt) {
    try {
      conn.attr("execute")(statement);
      return;
    } catch (py::error_already_set &caught) {
      if (attempt + 1 >= kPragmaAttempts || !local::is_locked_error(caught)) throw;
    }
    attr(m, "time").attr("sleep")(kPragmaPause * (1 + attempt % 5));
  }
}

// Memory-mapped I/O stays off: with several processes committing and checkpointing one WAL
// file, the SQLite of this platform (3.40, inside the range of the WAL-reset race fixed in
// 3.51.3) then hands a claimed command out twice, loses commits or damages the file, silently
// to integrity_check more often than not. Reads go through the page cache instead.
void configure_sqlite_connection(const py::module_ &m, py::object conn) {
  const std::string busy =
      "PRAGMA busy_timeout = " + py::str(attr(m, "_SQLITE_BUSY_TIMEOUT_MS")).cast<std::string>();
  const std::string statements[] = {
      "PRAGMA foreign_keys = ON",      "PRAGMA journal_mode = WAL",
      busy,                            "PRAGMA synchronous = NORMAL",
      "PRAGMA temp_store = MEMORY",    "PRAGMA cache_size = -65536",
      "PRAGMA mmap_size = 0",          "PRAGMA wal_autocheckpoint = 2000",
  };
  for (const auto &statement : statements) run_pragma(m, conn, statement);
}

py::object open_sqlite_connection(const py::module_ &m) {
  return local::open_connection(attr(m, "get_local_db_path")(), attr(m, "_SQLITE_LOCK_TIMEOUT_SEC"),
                                attr(m, "configure_sqlite_connection"), [](py::handle) {});
}

py::object thread_connection(const py::module_ &m) {
  using namespace support::literals;
  return support::getattr_or(support::module_get(m, "_thread_local"_n), "conn"_n, Py_None);
}

py::object get_connection(const py::module_ &m) {
  using namespace support::literals;
  py::object conn = thread_connection(m);
  if (!conn.is_none()) return conn;
  conn = attr(m, "_open_sqlite_connection")();
  m.attr("_thread_local"_n).attr("conn"_n) = conn;
  return conn;
}

void close_thread_connection(const py::module_ &m) {
  py::object conn = thread_connection(m);
  if (conn.is_none()) return;
  try {
    conn.attr("close")();
  } catch (...) {
    attr(m, "_thread_local").attr("conn") = py::none();
    throw;
  }
  attr(m, "_thread_local").attr("conn") = py::none();
}

// ---------------------------------------------------------------------------------------
// The session: the thread's connection, committed when the block ends normally, rolled back
// when it (or the commit) raises an Exception; anything else passes untouched.

py::object session_enter(py::object self) {
  py::object conn = self.attr("_get_connection")();
  self.attr("_conn") = conn;
  return conn;
}

bool session_exit(py::object self, py::object exc_type, py::object, py::object) {
  py::object conn = self.attr("_conn");
  if (exc_type.is_none()) {
    try {
      conn.attr("commit")();
    } catch (py::error_already_set &caught) {
      if (!support::matches(caught, PyExc_Exception)) throw;
      support::HandlingScope scope(caught);
      conn.attr("rollback")();
      throw;
    }
    return false;
  }
  if (PyObject_IsSubclass(exc_type.ptr(), PyExc_Exception) == 1) {
    // The with statement is handling the block's exception here, so an error of the
    // rollback carries it as __context__.
    conn.attr("rollback")();
  }
  return false;
}

void define_session(py::module_ &m) {
  support::ClassBuilder(m, "_LocalSession")
      .doc("A session on the calling thread's connection; commits or rolls back on exit.")
      .def(
          "__init__",
          [m](py::object self) { self.attr("_get_connection") = m.attr("get_connection"); })
      .def("__enter__", &session_enter)
      .def("__exit__", &session_exit, py::arg("exc_type"), py::arg("exc"), py::arg("tb"))
      .finish();
}

}  // namespace

SOLVARIN_MODULE(local_store, m) {
  m.doc() = "Location and connections of the local server's database local.db.";
  m.attr("sqlite3") = py::module_::import("sqlite3");
  m.attr("threading") = py::module_::import("threading");
  m.attr("time") = py::module_::import("time");
  support::import_names(m, "pathlib", {"Path"});
  support::import_names(m, "solvarin_client.utils.local", {"get_local_store_dir"});

  m.attr("_SQLITE_LOCK_TIMEOUT_SEC") = 30.0;
  m.attr("_SQLITE_BUSY_TIMEOUT_MS") = 30000;
  m.attr("_LOCAL_DATA_SUBDIR") = "solvarin_local";
  m.attr("_thread_local") = m.attr("threading").attr("local")();

  support::def(
      m, "_get_local_data_dir", [m]() { return get_local_data_dir(m); },
      "The local data directory inside the local storage directory; creates nothing.");
  support::def(
      m, "get_local_db_path", [m]() { return get_local_db_path(m); },
      "The path of local.db (a pathlib.Path); creates nothing.");
  support::def(
      m, "configure_sqlite_connection",
      [m](py::object conn) { configure_sqlite_connection(m, conn); },
      "Applies the eight PRAGMAs of every local.db connection.", py::arg("conn"));
  support::def(
      m, "_open_sqlite_connection", [m]() { return open_sqlite_connection(m); },
      "Opens and configures a new connection to local.db.");
  support::def(
      m, "create_connection", [m]() { return m.attr("_open_sqlite_connection")(); },
      "A new connection that the caller closes.");
  support::def_fast(
      m, "get_connection", {}, 0, [m](const py::handle *) { return get_connection(m); },
      py::str("The calling thread's connection, opened on first use."));
  support::def(
      m, "close_thread_connection", [m]() { close_thread_connection(m); },
      "Closes the calling thread's connection, if any.");
  define_session(m);
  py::object get_session = support::def(
      m, "get_session", [m]() { return m.attr("_LocalSession")(); },
      "A session on the calling thread's connection: `with get_session() as conn:` commits "
      "when the block ends normally and rolls back when it raises.");
  local::publish_own(local::kOwnGetSession, get_session, m);
}
