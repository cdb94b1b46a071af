// Where the local server keeps `local.db` and how it connects to it: every connection gets
// the same PRAGMAs (WAL journal, foreign keys, 30-second lock waits), rows readable by name
// and position, and Python's default transaction handling. Three ways to hold one: a fresh
// connection the caller closes, one reused connection per thread, and a session on the
// thread's connection that commits or rolls back. A forked child forgets the thread
// connections of its parent and opens its own.
//
// Collaborators and settings are module attributes read at every call.
#include <solvarin/support.hpp>

#include "local_sql.hpp"

#include <pthread.h>

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace py = pybind11;
namespace support = solvarin::support;
namespace local = solvarin::local;
using namespace pybind11::literals;

namespace {

// PRAGMA journal_mode = WAL on a brand-new file answers "database is locked" at once (no
// busy wait) while another process converts the same file; these bound the retries.
constexpr int kPragmaAttempts = 50;
constexpr double kPragmaPause = 0.02;

using namespace support::literals;

py::object attr(const py::module_ &m, const char *name) { return m.attr(name); }

// `m.name()` for a module function (a fast function's body run in place).
py::object call_module_function(const py::module_ &m, py::handle name) {
  return support::call_fast(support::module_get(m, name), nullptr, 0);
}

py::object get_local_data_dir(const py::module_ &m) {
  py::object path_type = support::module_get(m, "Path"_n);
  py::object base = support::call(path_type, call_module_function(m, "get_local_store_dir"_n));
  return support::call_method(base, "joinpath"_n, support::module_get(m, "_LOCAL_DATA_SUBDIR"_n));
}

py::object get_local_db_path(const py::module_ &m) {
  return support::call_method(call_module_function(m, "_get_local_data_dir"_n), "joinpath"_n,
                              "local.db"_n);
}

// One PRAGMA, retried while SQLite answers a locked error without waiting.
void run_pragma(const py::module_ &m, py::handle conn, py::handle statement) {
  for (int attempt = 0;; ++attempt) {
    try {
      support::call_method(conn, "execute"_n, statement);
      return;
    } catch (py::error_already_set &caught) {
      if (attempt + 1 >= kPragmaAttempts || !local::is_locked_error(caught)) throw;
    }
    attr(m, "time").attr("sleep")(kPragmaPause * (1 + attempt % 5));
  }
}

// The busy-timeout PRAGMA for the module's `_SQLITE_BUSY_TIMEOUT_MS`: its text is made again
// unless the setting is the same int object as at the last call.
py::object busy_statement(py::handle setting) {
  static PyObject *last_setting = nullptr;
  static PyObject *last_statement = nullptr;
  if (last_setting == setting.ptr() && PyLong_CheckExact(setting.ptr())) {
    return py::reinterpret_borrow<py::object>(last_statement);
  }
  py::str statement("PRAGMA busy_timeout = " + py::str(setting).cast<std::string>());
  if (PyLong_CheckExact(setting.ptr())) {
    Py_XDECREF(last_setting);
    Py_XDECREF(last_statement);
    last_setting = Py_NewRef(setting.ptr());
    last_statement = Py_NewRef(statement.ptr());
  }
  return statement;
}

// Memory-mapped I/O stays off: with several processes committing and checkpointing one WAL
// file, the SQLite of this platform (3.40, inside the range of the WAL-reset race fixed in
// 3.51.3) then hands a claimed command out twice, loses commits or damages the file, silently
// to integrity_check more often than not. Reads go through the page cache instead.
void configure_sqlite_connection(const py::module_ &m, py::handle conn) {
  py::object busy = busy_statement(support::module_get(m, "_SQLITE_BUSY_TIMEOUT_MS"_n));
  const py::handle statements[] = {
      "PRAGMA foreign_keys = ON"_n,   "PRAGMA journal_mode = WAL"_n,
      busy,                           "PRAGMA synchronous = NORMAL"_n,
      "PRAGMA temp_store = MEMORY"_n, "PRAGMA cache_size = -65536"_n,
      "PRAGMA mmap_size = 0"_n,       "PRAGMA wal_autocheckpoint = 2000"_n,
  };
  for (py::handle statement : statements) run_pragma(m, conn, statement);
}

py::object open_sqlite_connection(const py::module_ &m) {
  py::object path = call_module_function(m, "get_local_db_path"_n);
  return local::open_connection(path, support::module_get(m, "_SQLITE_LOCK_TIMEOUT_SEC"_n),
                                support::module_get(m, "configure_sqlite_connection"_n),
                                [](py::handle) {});
}

// ---------------------------------------------------------------------------------------
// Connections across fork()
//
// A connection belongs to the process that opened it: SQLite's locks are the process's own,
// so a forked child that used (or closed) its parent's connection would work on the file
// behind the parent's back; once the parent closes its own, SQLite removes the WAL and the
// child's commits return normally and are lost. In the child every connection of the thread
// slots is therefore forgotten, neither used nor closed: it is kept referenced for the
// child's life (so SQLite's close never runs there), the slot of the thread that forked is
// emptied, and that thread's next request opens a connection of its own.
//
// The interpreter drops the other threads' slots in the child before any fork hook runs,
// which would close their connections; so each thread's state dict holds a keeper of the
// connection the thread slot got, and the hook before the fork takes a reference to every
// kept connection, which the child keeps and the parent releases.

constexpr const char *kKeeperCapsule = "solvarin_client.com.local.local_store._keeper";

struct Keeper {
  PyObject *conn = nullptr;  // the connection this thread's slot got last (a reference)
};

struct ForkState {
  std::unordered_set<Keeper *> keepers;  // of the living thread states
  std::vector<PyObject *> at_fork;       // references taken before a fork
  std::vector<PyObject *> forgotten;     // a child's parent connections, never released
  int forks_in_hooks = 0;                // forks between their first and last hook
};

ForkState &fork_state() {
  static auto *state = new ForkState();  // kept for the process
  return *state;
}

void drop_keeper(PyObject *capsule) {
  auto *keeper = static_cast<Keeper *>(PyCapsule_GetPointer(capsule, kKeeperCapsule));
  if (!keeper) {
    PyErr_Clear();
    return;
  }
  fork_state().keepers.erase(keeper);
  PyObject *conn = keeper->conn;
  delete keeper;
  Py_XDECREF(conn);
}

PyObject *keeper_key() {
  static PyObject *key = support::intern(kKeeperCapsule);
  return key;
}

// The keeper in the calling thread's state dict, or null (with no error) where there is none.
Keeper *found_keeper(PyObject *dict) {
  PyObject *found = PyDict_GetItemWithError(dict, keeper_key());
  if (!found && PyErr_Occurred()) throw py::error_already_set();
  if (!found || !PyCapsule_IsValid(found, kKeeperCapsule)) return nullptr;
  return static_cast<Keeper *>(PyCapsule_GetPointer(found, kKeeperCapsule));
}

// The calling thread's keeper, made on first use; null when the thread has no state dict.
Keeper *thread_keeper() {
  PyObject *dict = PyThreadState_GetDict();
  if (!dict) return nullptr;
  if (Keeper *keeper = found_keeper(dict)) return keeper;
  auto *keeper = new Keeper();
  PyObject *capsule = PyCapsule_New(keeper, kKeeperCapsule, &drop_keeper);
  if (!capsule) {
    delete keeper;
    throw py::error_already_set();
  }
  fork_state().keepers.insert(keeper);
  const int stored = PyDict_SetItem(dict, keeper_key(), capsule);
  Py_DECREF(capsule);  // the dict's reference is the keeper's life
  if (stored < 0) throw py::error_already_set();
  return keeper;
}

void keep_for_fork(py::handle conn) {
  if (Keeper *keeper = thread_keeper()) Py_XSETREF(keeper->conn, Py_NewRef(conn.ptr()));
}

void release_for_fork(py::handle conn) {
  PyObject *dict = PyThreadState_GetDict();
  Keeper *keeper = dict ? found_keeper(dict) : nullptr;
  if (keeper && keeper->conn == conn.ptr()) Py_CLEAR(keeper->conn);
}

// The hooks around a fork: the keepers' connections referenced from the first hook before a
// fork to the last after it (forks of two threads can overlap), and the store's quiet
// (local::fork, store_fork.cpp).
void before_fork() {
  ForkState &state = fork_state();
  ++state.forks_in_hooks;
  for (Keeper *keeper : state.keepers) {
    if (keeper->conn) state.at_fork.push_back(Py_NewRef(keeper->conn));
  }
  local::fork::hold_before_fork();
}

void after_fork_in_parent() {
  local::fork::release_after_fork_in_parent();
  ForkState &state = fork_state();
  if (--state.forks_in_hooks > 0) return;
  std::vector<PyObject *> taken;
  taken.swap(state.at_fork);
  for (PyObject *conn : taken) Py_DECREF(conn);
}

// Set in a forked child at the fork itself, cleared once the child forgot its parent's
// connections: the forking thread's slot is read only after that, also by a hook after the
// fork that runs before this module's (or in a child of a fork that ran no Python hook).
bool forget_pending = false;

void note_forked_child() noexcept { forget_pending = true; }

void after_fork_in_child(const py::module_ &m) {
  ForkState &state = fork_state();
  forget_pending = false;
  state.forks_in_hooks = 0;
  state.forgotten.insert(state.forgotten.end(), state.at_fork.begin(), state.at_fork.end());
  state.at_fork.clear();
  for (Keeper *keeper : state.keepers) {
    if (keeper->conn) state.forgotten.push_back(std::exchange(keeper->conn, nullptr));
  }
  // The forking thread's slot, as the module holds it now.
  py::object slot = support::module_get(m, "_thread_local"_n);
  py::object conn = support::getattr_or(slot, "conn"_n, Py_None);
  if (conn.is_none()) return;
  state.forgotten.push_back(conn.release().ptr());
  support::set_attr(slot, "conn"_n, Py_None);
}

void register_fork_hooks(const py::module_ &m) {
  const char *module_name = "solvarin_client.com.local.local_store";
  local::fork::install();
  static bool registered = false;  // a module loaded again registers its Python hooks only
  if (!registered) {
    ::pthread_atfork(nullptr, nullptr, &note_forked_child);
    registered = true;
  }
  support::module_attr("os", "register_at_fork")(
      "before"_a = support::make_function({"_keep_connections_before_fork",
                                           "_keep_connections_before_fork", module_name},
                                          []() { before_fork(); }),
      "after_in_parent"_a =
          support::make_function({"_release_connections_after_fork",
                                  "_release_connections_after_fork", module_name},
                                 []() { after_fork_in_parent(); }),
      "after_in_child"_a = support::make_function(
          {"_forget_connections_in_child", "_forget_connections_in_child", module_name},
          [m]() {
            if (forget_pending) after_fork_in_child(m);
          }));
}

// ---------------------------------------------------------------------------------------
// The thread slot

// `getattr(_thread_local, "conn", None)`, the slot read from the module at the call.
py::object thread_connection(const py::module_ &m) {
  if (forget_pending) after_fork_in_child(m);
  return support::getattr_or(support::module_get(m, "_thread_local"_n), "conn"_n, Py_None);
}

py::object get_connection(const py::module_ &m) {
  py::object conn = thread_connection(m);
  if (!conn.is_none()) return conn;
  conn = call_module_function(m, "_open_sqlite_connection"_n);
  support::set_attr(support::module_get(m, "_thread_local"_n), "conn"_n, conn);
  keep_for_fork(conn);
  return conn;
}

void close_thread_connection(const py::module_ &m) {
  py::object conn = thread_connection(m);
  if (conn.is_none()) return;
  release_for_fork(conn);
  local::StoreWork work;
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

// The session's work counts from its entry to its exit (local::begin_store_work).
py::object session_enter(py::object self) {
  local::begin_store_work();
  try {
    py::object conn = self.attr("_get_connection")();
    self.attr("_conn") = conn;
    return conn;
  } catch (...) {
    local::end_store_work();
    throw;
  }
}

bool session_exit(py::object self, py::object exc_type, py::object, py::object) {
  try {
    local::end_session(self.attr("_conn"), exc_type);
  } catch (...) {
    local::end_store_work();
    throw;
  }
  local::end_store_work();
  return false;
}

py::object define_session(py::module_ &m) {
  return support::ClassBuilder(m, "_LocalSession")
      .doc("A session on the calling thread's connection; commits or rolls back on exit.")
      .def(
          "__init__",
          [m](py::object self) { self.attr("_get_connection") = m.attr("get_connection"); })
      .def("__enter__", &session_enter)
      .def("__exit__", &session_exit, py::arg("exc_type"), py::arg("exc"), py::arg("tb"))
      .finish();
}

// Publishes the session as made (local::OwnSession) for the handlers' shortcut.
void publish_session(const py::module_ &m, py::handle get_session, py::handle cls) {
  auto *own = new local::OwnSession{Py_NewRef(get_session.ptr()), Py_NewRef(m.ptr()),
                                    Py_NewRef(cls.ptr()), Py_TYPE(cls.ptr()), {}, {}};
  Py_INCREF(own->metatype);
  auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
  for (size_t i = 0; i < local::kSessionMemberCount; ++i) {
    own->names[i] = support::intern(local::kSessionMembers[i]);
    own->members[i] = _PyType_Lookup(type, own->names[i]);
    Py_XINCREF(own->members[i]);
  }
  py::set_shared_data(local::kOwnSession, own);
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

  support::def_fast(
      m, "_get_local_data_dir", {}, 0, [m](const py::handle *) { return get_local_data_dir(m); },
      py::str("The local data directory inside the local storage directory; creates nothing."));
  support::def_fast(
      m, "get_local_db_path", {}, 0, [m](const py::handle *) { return get_local_db_path(m); },
      py::str("The path of local.db (a pathlib.Path); creates nothing."));
  support::def_fast(
      m, "configure_sqlite_connection", {"conn"}, 1,
      [m](const py::handle *bound) {
        configure_sqlite_connection(m, bound[0]);
        return py::object(py::none());
      },
      py::str("Applies the eight PRAGMAs of every local.db connection."));
  support::def_fast(
      m, "_open_sqlite_connection", {}, 0,
      [m](const py::handle *) { return open_sqlite_connection(m); },
      py::str("Opens and configures a new connection to local.db."));
  support::def(
      m, "create_connection", [m]() { return m.attr("_open_sqlite_connection")(); },
      "A new connection that the caller closes.");
  support::def_fast(
      m, "get_connection", {}, 0, [m](const py::handle *) { return get_connection(m); },
      py::str("The calling thread's connection, opened on first use."));
  support::def(
      m, "close_thread_connection", [m]() { close_thread_connection(m); },
      "Closes the calling thread's connection, if any.");
  py::object session_class = define_session(m);
  py::object get_session = support::def(
      m, "get_session", [m]() { return m.attr("_LocalSession")(); },
      "A session on the calling thread's connection: `with get_session() as conn:` commits "
      "when the block ends normally and rolls back when it raises.");
  publish_session(m, get_session, session_class);
  register_fork_hooks(m);
  local::fork::define_probes(m);
}
