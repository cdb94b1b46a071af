// Where the local server keeps `local.db` and how it connects to it: every connection gets
// the same PRAGMAs (WAL journal, foreign keys, 30-second lock waits), rows readable by name
// and position, and Python's default transaction handling. Three ways to hold one: a fresh
// connection the caller closes, one reused connection per thread, and a session on the
// thread's connection that commits or rolls back.
//
// Collaborators and settings are module attributes read at every call.
#include <solvarin/support.hpp>

#include "local_sql.hpp"

#include <solvarin/support/global_slot.hpp>
#include <solvarin/support/in_place.hpp>

#include <cstdint>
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
  return std::move(statement);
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

support::GlobalSlot thread_local_global("_thread_local");

// `getattr(local, "conn", None)` for a `threading.local` read on every request. For an
// instance of exactly that class (whose attributes nobody can change) the answer is the
// calling thread's own dict of it, under "conn": what was found there is kept with the
// version tags of that dict and of the thread's state dict (which holds it for the thread),
// and taken again while neither dict has changed since; anything else is read as it is.
class ThreadConnection {
 public:
  py::object get(py::handle local) {
#if PY_VERSION_HEX < 0x030C0000
    PyObject *thread_dict = PyThreadState_GetDict();
    if (local.ptr() == local_ && thread_dict && thread_dict == thread_dict_ &&
        version(thread_dict) == thread_version_ && version(own_dict_) == own_version_) {
      return py::reinterpret_borrow<py::object>(value_ ? value_ : Py_None);
    }
    py::object value = support::getattr_or(local, "conn"_n, Py_None);
    keep(local, value);
    return value;
#else
    return support::getattr_or(local, "conn"_n, Py_None);
#endif
  }

 private:
#if PY_VERSION_HEX < 0x030C0000
  static std::uint64_t version(PyObject *dict) {
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
  }

  // Remembers `value` as what `local` holds for this thread, when the thread's dict of it
  // says the same.
  void keep(py::handle local, py::handle value) {
    using namespace support::literals;
    local_dict_type();
    forget();
    if (!local_type_ || Py_TYPE(local.ptr()) != local_type_) return;
    PyObject *thread_dict = PyThreadState_GetDict();
    if (!thread_dict || !PyDict_CheckExact(thread_dict)) return;
    const std::uint64_t thread_version = version(thread_dict);
    py::object own = support::get_attr(local, "__dict__"_n);
    if (!PyDict_CheckExact(own.ptr())) return;
    PyObject *found = PyDict_GetItemWithError(own.ptr(), "conn"_n.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    // Kept only when that dict holds exactly what the attribute read gave and nothing
    // changed the thread's dicts in between.
    if ((found ? found : Py_None) != value.ptr() || version(thread_dict) != thread_version) return;
    local_ = Py_NewRef(local.ptr());
    thread_dict_ = thread_dict;
    thread_version_ = thread_version;
    own_dict_ = own.ptr();
    own_version_ = version(own.ptr());
    value_ = found;
  }

  void forget() {
    PyObject *old = local_;
    local_ = nullptr;
    thread_dict_ = own_dict_ = value_ = nullptr;
    Py_XDECREF(old);
  }

  void local_dict_type() {
    if (local_type_) return;
    PyObject *module = PyImport_ImportModule("_thread");
    if (!module) throw py::error_already_set();
    py::object type = support::steal(PyObject_GetAttrString(module, "_local"));
    Py_DECREF(module);
    if (PyType_Check(type.ptr()) &&
        PyType_HasFeature(reinterpret_cast<PyTypeObject *>(type.ptr()), Py_TPFLAGS_IMMUTABLETYPE)) {
      local_type_ = reinterpret_cast<PyTypeObject *>(type.release().ptr());
    }
  }

  PyTypeObject *local_type_ = nullptr;  // _thread._local, kept for the process
  PyObject *local_ = nullptr;           // the local met last (a reference kept)
  PyObject *thread_dict_ = nullptr;     // the thread's state dict then (compared only)
  std::uint64_t thread_version_ = 0;
  PyObject *own_dict_ = nullptr;        // the thread's dict of the local, held by the former
  std::uint64_t own_version_ = 0;
  PyObject *value_ = nullptr;           // its "conn" then (null: none), held by that dict
#endif
};

ThreadConnection *const thread_connections = new ThreadConnection();

py::object thread_connection(const py::module_ &m) {
  return thread_connections->get(thread_local_global.get(m));
}

py::object get_connection(const py::module_ &m) {
  py::object conn = thread_connection(m);
  if (!conn.is_none()) return conn;
  conn = call_module_function(m, "_open_sqlite_connection"_n);
  m.attr("_thread_local"_n).attr("conn"_n) = conn;
  return conn;
}

// get_connection's body for the handlers' sessions, which run it in place.
PyObject *native_get_connection(PyObject *module) {
  return support::as_c_call(
      [&] { return get_connection(py::reinterpret_borrow<py::module_>(module)); });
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
  py::object get_connection_function = support::def_fast(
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
  local::publish_own(local::kOwnGetConnection, get_connection_function, m, &native_get_connection);
}
