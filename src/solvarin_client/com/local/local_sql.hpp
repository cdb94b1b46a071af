// What the modules of the local server share in their work on `local.db`: connections that
// are closed on every path, the sorting of SQLite failures, and the texts of the time
// stamps they store. Everything goes through Python's sqlite3 module, whose connections,
// rows and error classes the handlers and tests receive.
#pragma once

#include <solvarin/support.hpp>
#include <solvarin/support/calls.hpp>
#include <solvarin/support/keyword_calls.hpp>

#include "store_fork.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <iterator>
#include <string>
#include <utility>

namespace solvarin::local {

namespace py = pybind11;
namespace support = solvarin::support;

// A function as the module that defines it made it, with that module: what the handlers
// test their own bindings against ("is this still local_db_schema's own ensure_schema?").
// Each module publishes its own at load in pybind11's process-wide table, out of the reach
// of Python code, so no rebinding can pose as the module's own. Kept for the process.
struct OwnFunction {
  PyObject *function;
  PyObject *module;
};

constexpr const char *kOwnEnsureSchema = "solvarin_client.com.local.local_db_schema.ensure_schema";

inline void publish_own(const char *key, py::handle function, py::handle module) {
  py::set_shared_data(key, new OwnFunction{Py_NewRef(function.ptr()), Py_NewRef(module.ptr())});
}

// The function published under `key` (null while its module is not loaded). A module loaded
// again publishes anew: the caller keeps what it first found, whose function is what its
// own bindings from that load still hold.
inline const OwnFunction *own_function(const char *key) {
  return static_cast<const OwnFunction *>(py::get_shared_data(key));
}

// The members of `_LocalSession` that a session made by `get_session` runs: the class's
// creation, attribute access and finalizer, the with statement's two methods, and the two
// attributes those methods keep on the session (a descriptor of either name on the class
// would take their reads and writes).
inline constexpr const char *kSessionMembers[] = {
    "__new__",     "__init__",    "__del__",         "__enter__",        "__exit__",
    "__getattr__", "__setattr__", "__getattribute__", "_get_connection", "_conn"};
inline constexpr size_t kSessionMemberCount = std::size(kSessionMembers);

// local_store's sessions as that module made them (published under kOwnSession at load,
// kept for the process): its `get_session`, the module, the class `_LocalSession`, that
// class's type and what the type look-up found for each of kSessionMembers then. A caller
// may run a session's steps itself (open on the module's `get_connection`, then
// `end_session`) only while the module it reads `get_session` from holds that function and
// the module's `_LocalSession` is that class with every member as made.
struct OwnSession {
  PyObject *get_session;
  PyObject *module;
  PyObject *session_class;
  PyTypeObject *metatype;
  PyObject *names[kSessionMemberCount];    // interned
  PyObject *members[kSessionMemberCount];  // null where the class found none
};

constexpr const char *kOwnSession = "solvarin_client.com.local.local_store.get_session";

inline const OwnSession *own_session() {
  return static_cast<const OwnSession *>(py::get_shared_data(kOwnSession));
}

// Whether `cls` (what the module's `_LocalSession` holds now) is still the session class
// as `own` records it, read at the call: the same class of the same type, whose type
// look-up finds every member as made (a member replaced on the class, or on a base, is
// seen at once, as the result pull's joining checks the result class).
inline bool is_own_session_class(const OwnSession &own, py::handle cls) {
  if (cls.ptr() != own.session_class || Py_TYPE(cls.ptr()) != own.metatype) return false;
  auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
  for (size_t i = 0; i < kSessionMemberCount; ++i) {
    if (_PyType_Lookup(type, own.names[i]) != own.members[i]) return false;
  }
  return true;
}

// `sqlite3.<name>`, looked up at call time.
inline py::object sqlite3_attr(const char *name) { return support::module_attr("sqlite3", name); }

// The same for an interned name, sqlite3 read from sys.modules at each call (the module
// found last kept while sys.modules still holds it).
inline py::object sqlite3_attr(py::handle name) {
  static support::SysModule *module = new support::SysModule("sqlite3");
  return module->attr(name);
}

inline bool is_sqlite_class(const py::error_already_set &caught, const char *cls) {
  return support::matches(caught, sqlite3_attr(cls));
}

// An operational error whose message, lower-cased, holds "locked" (a busy or a locked
// database: SQLite's texts for both contain the word).
inline bool is_locked_error(py::handle exc) {
  if (!support::is_instance(exc, sqlite3_attr("OperationalError"))) return false;
  py::str text(exc);
  return support::contains(text.attr("lower")(), py::str("locked"));
}

inline bool is_locked_error(const py::error_already_set &caught) {
  return is_locked_error(caught.value());
}

// Runs `body(conn)` and closes `conn` afterwards, on every path. On the error path a
// failing close is dropped, so the body's own error reaches the caller.
template <typename F>
auto closing(py::object conn, F &&body) -> support::not_an_accessor<decltype(body(conn))> {
  using namespace support::literals;
  StoreWork work;
  try {
    if constexpr (std::is_void_v<decltype(body(conn))>) {
      body(conn);
      support::call_method(conn, "close"_n);
    } else {
      auto result = body(conn);
      support::call_method(conn, "close"_n);
      return result;
    }
  } catch (...) {
    try {
      support::call_method(conn, "close"_n);
    } catch (py::error_already_set &) {
      // the body's error is the one to report
    }
    throw;
  }
}

// `path.mkdir(parents=True, exist_ok=True)` for the folder of local.db.
inline void make_folder(py::handle path) {
  using namespace support::literals;
  const py::handle keywords = support::keywords<"parents", "exist_ok">();
  support::call_method_kw(path, "mkdir"_n, keywords, Py_True, Py_True);
}

// Opens a connection to local.db the way every local module does: the directory made, the
// path's text opened with `timeout` seconds of lock wait, `configure(conn)` (the PRAGMAs),
// rows as sqlite3.Row, then `finish(conn)`; a failure after the open closes the connection.
template <typename F>
py::object open_connection(py::object db_path, py::handle timeout, py::handle configure,
                           F &&finish) {
  using namespace support::literals;
  const py::handle connect_keywords = support::keywords<"timeout">();
  refuse_in_unquiet_child();
  StoreWork work;
  make_folder(support::get_attr(db_path, "parent"_n));
  py::object connect = sqlite3_attr("connect"_n);
  py::object path_text = support::steal(PyObject_Str(db_path.ptr()));
  if (PyUnicode_Check(path_text.ptr())) {
    note_store_file(support::fspath(path_text));
  }
  py::object conn = support::call_kw(connect, connect_keywords, path_text, timeout);
  try {
    PyObject *args[] = {conn.ptr()};
    support::call_fast(configure, args, 1);
    support::set_attr(conn, "row_factory"_n, sqlite3_attr("Row"_n));
    finish(conn);
  } catch (...) {
    try {
      support::call_method(conn, "close"_n);
    } catch (py::error_already_set &) {
      // the set-up error is the one to report
    }
    throw;
  }
  return conn;
}

// Rolls back, dropping a failure of the rollback itself.
inline void rollback_quietly(py::handle conn) {
  using namespace support::literals;
  try {
    support::call_method(conn, "rollback"_n);
  } catch (py::error_already_set &) {
    // dropped: the caller reports its own outcome
  }
}

// The shortest text that reads back as the same double: repr(float).
inline py::str float_text(double value) { return py::repr(py::float_(value)); }

// The current wall-clock time through `time_module.time()` (a rebinding of time.time takes
// effect at the next call).
inline double now_from(py::handle time_module) {
  return time_module.attr("time")().cast<double>();
}

// How a session ends on its connection: the one set of steps of local_store's session
// object, of the handlers' `in_session` and of its shortcut. `exc_type` None (the block
// ended normally): commit; a commit that raises an Exception is rolled back once and its
// error goes on (a failing rollback's error replacing it, with the commit's as __context__).
// An Exception class (the block raised it, and the caller is handling it, so that a
// rollback's error carries it as __context__): roll back. Anything else (KeyboardInterrupt,
// SystemExit, ...) passes with neither.
inline void end_session(py::handle conn, py::handle exc_type) {
  using namespace support::literals;
  if (exc_type.is_none()) {
    try {
      support::call_method(conn, "commit"_n);
    } catch (py::error_already_set &caught) {
      if (!caught.matches(PyExc_Exception)) throw;
      support::HandlingScope scope(caught);
      support::call_method(conn, "rollback"_n);
      throw;
    }
    return;
  }
  const int is_exception = PyObject_IsSubclass(exc_type.ptr(), PyExc_Exception);
  if (is_exception < 0) throw py::error_already_set();
  if (is_exception) support::call_method(conn, "rollback"_n);
}

// `with session as conn: return body(conn)` for a session object of local_store
// (`get_session()`): commit on a normal end, rollback on an exception, which then goes on
// (a failing rollback's error replaces it, the block's error as its __context__).
template <typename F>
auto in_session(py::object session, F &&body)
    -> support::not_an_accessor<decltype(body(std::declval<py::object>()))> {
  StoreWork work;
  py::object conn = session.attr("__enter__")();
  try {
    if constexpr (std::is_void_v<decltype(body(conn))>) {
      body(conn);
      session.attr("__exit__")(py::none(), py::none(), py::none());
    } else {
      auto result = body(conn);
      session.attr("__exit__")(py::none(), py::none(), py::none());
      return result;
    }
  } catch (py::error_already_set &caught) {
    py::object value = support::exception_value(caught);
    {
      support::HandlingScope scope(caught);
      session.attr("__exit__")(py::type::of(value), value, value.attr("__traceback__"));
    }
    throw;
  }
}

}  // namespace solvarin::local
