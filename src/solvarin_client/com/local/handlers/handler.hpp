// The skeleton that every local request handler shares: `handle(api, post_data)` checks its
// arguments, makes sure of the schema, finds the route of the whole path in a fixed table
// and calls the route, read from the module at call time (a wrapped route takes effect);
// each route is a module function `_name(post_data)` taking exactly a dictionary. Beside it
// the helpers of the routes: the wrap read, the two envelopes, IN-list placeholders, the
// clock in whole seconds and the write lock taken before a read that decides a write.
//
// Nothing here catches: an error of a route (a database error, a field of an unusable
// kind) leaves the session, which rolls back, and then `handle` as the same exception.
#pragma once

#include <solvarin/support.hpp>
#include <solvarin/support/calls.hpp>

#include "../local_sql.hpp"
#include "values.hpp"

#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace solvarin::handlers {

namespace py = pybind11;
namespace support = solvarin::support;

// One route: the whole path and the name of the module function that serves it.
struct Route {
  const char *path;
  const char *function;
};

// A new dictionary of `items` (interned keys), in that order.
inline py::dict dict_of(std::initializer_list<std::pair<py::handle, py::handle>> items) {
  py::dict made;
  for (const auto &[key, value] : items) {
    if (PyDict_SetItem(made.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
  }
  return made;
}

// {"status": "ok", "data": data}
inline py::dict ok(py::object data) {
  using namespace support::literals;
  return dict_of({{"status"_n, "ok"_n}, {"data"_n, data}});
}

// {"status": "error", "msg": text}
inline py::dict error(py::object text) {
  using namespace support::literals;
  return dict_of({{"status"_n, "error"_n}, {"msg"_n, text}});
}

inline py::dict error(const char *text) { return error(py::str(text)); }

// The str of a field name or statement text: for a string literal the interned str, made
// once per literal (remembered by its address, checked against its text); any other text a
// new str each time.
inline py::object key(const char *text) {
  static std::unordered_map<const char *, PyObject *> keys;
  auto found = keys.find(text);
  if (found != keys.end() && std::strcmp(PyUnicode_AsUTF8(found->second), text) == 0) {
    return py::reinterpret_borrow<py::object>(found->second);
  }
  if (found != keys.end()) return py::str(text);  // the address now holds another text
  PyObject *interned = support::intern(text);
  keys.emplace(text, interned);
  return py::reinterpret_borrow<py::object>(interned);
}

// `mapping.get(key, fallback)`; an exact dict is read directly, anything else through its
// own `get`.
inline py::object get(py::handle mapping, const char *name, py::handle fallback) {
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key(name).ptr());
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(value ? value : fallback.ptr());
  }
  return mapping.attr("get")(key(name), fallback);
}

// The same with the key as an interned str ("name"_n).
inline py::object get(py::handle mapping, py::handle name, py::handle fallback) {
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject *value = PyDict_GetItemWithError(mapping.ptr(), name.ptr());
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(value ? value : fallback.ptr());
  }
  return mapping.attr("get")(name, fallback);
}

// `target[name] = value` with the interned key.
inline void set(py::dict &target, py::handle name, py::handle value) {
  if (PyDict_SetItem(target.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

inline void set(py::dict &target, const char *name, py::handle value) {
  set(target, key(name), value);
}

// The route's fields: the value under `wrap_key`, an empty dictionary when absent or false.
// A true value that is no dictionary is the caller's error (TypeError naming the key).
inline py::dict wrap(py::handle post_data, const char *wrap_key) {
  py::object value = get(post_data, wrap_key, py::none());
  if (!support::truth(value)) return py::dict();
  if (!PyDict_Check(value.ptr())) support::require_exact(value, &PyDict_Type, wrap_key);
  return py::reinterpret_borrow<py::dict>(value);
}

inline py::dict wrap(py::handle post_data, py::handle wrap_key) {
  py::object value = get(post_data, wrap_key, py::none());
  if (!support::truth(value)) return py::dict();
  if (!PyDict_Check(value.ptr())) {
    support::require_exact(value, &PyDict_Type, PyUnicode_AsUTF8(wrap_key.ptr()));
  }
  return py::reinterpret_borrow<py::dict>(value);
}

// `fields.get(key, fallback)`: the default only when the key is absent.
inline py::object field(const py::dict &fields, const char *key,
                        py::object fallback = py::none()) {
  return get(fields, key, fallback);
}

inline py::object field(const py::dict &fields, py::handle key, py::handle fallback = Py_None) {
  return get(fields, key, fallback);
}

// `fields.get(key) or fallback`.
inline py::object field_or(const py::dict &fields, const char *key, py::object fallback) {
  py::object value = field(fields, key);
  return support::truth(value) ? value : fallback;
}

inline py::object field_or(const py::dict &fields, py::handle key, py::object fallback) {
  py::object value = field(fields, key);
  return support::truth(value) ? value : fallback;
}

// "?,?,?" for `count` values.
inline std::string placeholders(size_t count) {
  std::string text;
  text.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) text += i ? ",?" : "?";
  return text;
}

// The wall clock in whole seconds, through the module's `time.time`.
inline py::int_ now_seconds(const py::module_ &m) {
  using namespace support::literals;
  return py::int_(support::call_method(support::module_get(m, "time"_n), "time"_n));
}

// `obj.name(args...)` through vectorcall (`name` an interned str).
using support::call_method;

// Takes the database's write lock before a read that decides a write, unless the connection
// is already inside a transaction (a session nested in the caller's).
inline void begin_immediate(py::handle conn) {
  using namespace support::literals;
  if (!support::truth(conn.attr("in_transaction"_n))) {
    call_method(conn, "execute"_n, "BEGIN IMMEDIATE"_n);
  }
}

// A statement text from a string literal, made and interned once per literal.
inline py::object sql_text(const char *literal) { return key(literal); }

// `cursor.fetchone()`.
inline py::object fetchone(py::handle cursor) {
  using namespace support::literals;
  return call_method(cursor, "fetchone"_n);
}

// `conn.execute(sql, params)`: `sql` a string literal (or a std::string built per call).
inline py::object execute(py::handle conn, const char *literal, py::handle params = py::tuple()) {
  using namespace support::literals;
  return call_method(conn, "execute"_n, sql_text(literal), params);
}

// The same with the statement as a str (`"SELECT ..."_n` for a literal: no text check).
inline py::object execute(py::handle conn, py::handle sql, py::handle params = py::tuple()) {
  using namespace support::literals;
  return call_method(conn, "execute"_n, sql, params);
}

inline py::object execute(py::handle conn, const std::string &sql, py::handle params) {
  using namespace support::literals;
  return call_method(conn, "execute"_n, py::str(sql), params);
}

namespace detail {

// The connection a session of the module's `get_session` opens on, while that session is
// local_store's own as made (local::OwnSession, checked at the call): its module's
// `get_connection` called, as the session's `__enter__` calls it. Otherwise a null object,
// with the module's `get_session` in `session`.
inline py::object own_session_connection(const py::module_ &m, py::object &session) {
  using namespace support::literals;
  static const local::OwnSession *own = nullptr;
  if (!own) own = local::own_session();
  session = support::module_get(m, "get_session"_n);
  if (!own || session.ptr() != own->get_session) return py::object();
  py::handle store(own->module);
  if (!local::is_own_session_class(*own, support::module_get(store, "_LocalSession"_n))) {
    return py::object();
  }
  return support::call(support::module_get(store, "get_connection"_n));
}

}  // namespace detail

// Runs `body(conn)` in a session of the module's `get_session`. With the session of
// local_store itself the same steps run without making the session object: the thread's
// connection, then `local::end_session` (commit on a normal end, rollback on an Exception,
// anything else passed untouched), as the session's own `__exit__` ends it.
template <typename F>
auto in_session(const py::module_ &m, F &&body)
    -> support::not_an_accessor<decltype(body(std::declval<py::object>()))> {
  local::StoreWork work;
  py::object session;
  py::object conn = detail::own_session_connection(m, session);
  if (!conn) return local::in_session(session(), std::forward<F>(body));
  auto run_body = [&]() __attribute__((always_inline)) -> decltype(body(conn)) {
    try {
      return body(conn);
    } catch (py::error_already_set &caught) {
      support::HandlingScope scope(caught);
      local::end_session(conn, caught.type());
      throw;
    }
  };
  if constexpr (std::is_void_v<decltype(body(conn))>) {
    run_body();
    local::end_session(conn, Py_None);
  } else {
    auto result = run_body();
    local::end_session(conn, Py_None);
    return result;
  }
}

namespace detail {

// The C++ body of each route this module defined, by the function object `def_route` made
// for it (kept for the life of the process, as module functions are): `handle` calls the
// body directly while the module attribute is still that function.
using RouteBody = std::function<py::object(const py::dict &)>;

inline std::unordered_map<PyObject *, RouteBody> &route_bodies() {
  static std::unordered_map<PyObject *, RouteBody> bodies;
  return bodies;
}

// `ensure_schema()`, read from the module; the schema module's own function is not called
// again once its module reports the schema ready (its first step is that same flag test).
inline void ensure_schema(const py::module_ &m) {
  using namespace support::literals;
  static const local::OwnFunction *own = nullptr;
  if (!own) own = local::own_function(local::kOwnEnsureSchema);
  py::object ensure = support::module_get(m, "ensure_schema"_n);
  if (own && ensure.ptr() == own->function &&
      support::truth(support::module_get(own->module, "_schema_ready"_n))) {
    return;
  }
  support::steal(PyObject_CallNoArgs(ensure.ptr()));
}

// One route of a handler's table: the module function that serves it, read at every call,
// and the C++ body of the function `def_route` made under that name, once met there.
struct RouteEntry {
  explicit RouteEntry(const char *function) : name(support::intern(function)) {}

  PyObject *name;
  PyObject *own = nullptr;
  const RouteBody *body = nullptr;
};

// The routes of one `handle`, made at module load and kept for the process.
struct RouteTable {
  py::dict paths;  // path -> index into entries
  std::deque<RouteEntry> entries;
  // The path object met last (a reference kept, so no other object takes its address) and
  // its entry: a caller that passes the same str again is routed without a look-up.
  PyObject *last_path = nullptr;
  RouteEntry *last_entry = nullptr;

  // The entry of `path` (an exact str), or null when no route has that path.
  RouteEntry *find(py::handle path) {
    if (path.ptr() == last_path) return last_entry;
    PyObject *index = PyDict_GetItemWithError(paths.ptr(), path.ptr());
    if (!index) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return nullptr;
    }
    RouteEntry *entry = &entries[static_cast<size_t>(PyLong_AsSsize_t(index))];
    PyObject *old = last_path;
    last_path = Py_NewRef(path.ptr());
    last_entry = entry;
    Py_XDECREF(old);
    return entry;
  }
};

}  // namespace detail

// What `handle` does around the route: the schema made sure of first, the answer's type checked.
struct HandleOptions {
  bool ensure_schema = true;
  bool check_result = true;
};

// `handle(api, post_data)` over `routes` (inlined into its entry, so that the route runs one
// call below the caller).
[[gnu::always_inline]] inline py::object handle(const py::module_ &m, detail::RouteTable &routes, py::handle api,
                         py::handle post_data, HandleOptions options = {}) {
  support::require_exact(api, &PyUnicode_Type, "api");
  support::require_exact(post_data, &PyDict_Type, "post_data");
  if (options.ensure_schema) detail::ensure_schema(m);
  detail::RouteEntry *route = routes.find(api);
  if (!route) return error(py::str("本地模式暂不支持: ") + py::reinterpret_borrow<py::object>(api));
  py::object function = support::module_get(m, route->name);
  if (function.ptr() != route->own) {
    auto &bodies = detail::route_bodies();
    auto found = bodies.find(function.ptr());
    if (found != bodies.end()) {
      route->own = function.ptr();
      route->body = &found->second;
    }
  }
  py::object answer;
  if (function.ptr() == route->own) {
    answer = (*route->body)(py::reinterpret_borrow<py::dict>(post_data));
  } else {
    PyObject *args[] = {post_data.ptr()};
    answer = support::steal(PyObject_Vectorcall(function.ptr(), args, 1, nullptr));
  }
  if (options.check_result && !answer.is_none() && !PyDict_Check(answer.ptr())) {
    support::require_exact(answer, &PyDict_Type, PyUnicode_AsUTF8(route->name));
  }
  return answer;
}

// Defines the route function `name(post_data)`: `post_data` must be exactly a dictionary.
template <typename F>
void def_route(py::module_ &m, const char *name, F &&body, const char *doc) {
  static_assert(support::owned_result<decltype(body(std::declval<const py::dict &>()))>);
  std::function<py::object(const py::dict &)> call =
      [body = std::forward<F>(body)](const py::dict &post_data) {
        return py::object(body(post_data));
      };
  py::object function = support::def(
      m, name,
      [call](py::object post_data) {
        support::require_exact(post_data, &PyDict_Type, "post_data");
        return call(py::reinterpret_borrow<py::dict>(post_data));
      },
      doc, py::arg("post_data"));
  detail::route_bodies()[function.release().ptr()] = std::move(call);
}

// Defines a route whose body also gets the module: `body(m, post_data)`.
template <typename F>
void def_module_route(py::module_ &m, const char *name, F body, const char *doc) {
  def_route(
      m, name, [m, body](const py::dict &post_data) { return body(m, post_data); }, doc);
}

// Defines `handle(api, post_data)` over `routes` (their function names string literals).
inline void def_handle(py::module_ &m, const std::vector<Route> &routes, const char *doc,
                       HandleOptions options = {}) {
  auto *table = new detail::RouteTable();
  for (const Route &route : routes) {
    table->paths[py::str(route.path)] = py::int_(table->entries.size());
    table->entries.emplace_back(route.function);
  }
  support::def_fast(
      m, "handle", {"api", "post_data"}, 2,
      [m, table, options](const py::handle *bound) {
        return handle(m, *table, bound[0], bound[1], options);
      },
      py::str(doc));
}

}  // namespace solvarin::handlers
