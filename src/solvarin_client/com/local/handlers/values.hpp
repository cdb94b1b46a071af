// The readers of the caller's values that a route binds to SQLite or turns into a file name:
// an id, a text (a name or free text), a stored scalar (paging numbers are read by
// paging.hpp). Every route reads such a value through one of them, so that a value SQLite
// or the file system cannot take is answered before anything is written.
//
// A reader that refuses a value raises a `Refused` (a ValueError of one class shared by every
// handler module, so that a session it crosses rolls back as for any error, and a helper
// called on its own raises what a bad value raises), and `refusing(body)` around a route's
// body turns it into the route's error reply
// {"status": "error", "msg": text}; around a route that answers no error replies,
// `refusal_raised(body)` raises it as a plain ValueError of the same text. A reader refuses
// only what SQLite or the file system could not take: a value the route already raised for
// (int() of a text of no number, len() of a number) raises that same error, and a route reads
// a value only where it used it, after the checks its answers come from.
#pragma once

#include <solvarin/support.hpp>

#include <climits>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

namespace solvarin::handlers {

namespace py = pybind11;
namespace support = solvarin::support;

// The reply to a text holding a lone surrogate: it cannot be encoded, so neither stored in
// local.db nor made into a file name.
inline constexpr const char *kUnencodable = "名称包含无法编码的字符";

namespace detail {

// The class of a reader's refusal, made once for all handler modules (pybind11's shared data).
inline PyObject *refused_type() {
  static PyObject *type = nullptr;
  if (type) return type;
  constexpr const char *kKey = "solvarin.handlers.Refused";
  if (void *shared = py::get_shared_data(kKey)) {
    type = static_cast<PyObject *>(shared);
  } else {
    type = support::new_exception_type("solvarin_client.com.local.handlers.Refused",
                                       PyExc_ValueError,
                                       "A caller value a local route refuses; carries the reply's text.")
               .release()
               .ptr();
    py::set_shared_data(kKey, type);
  }
  return type;
}

}  // namespace detail

// Refuses the request with `text` as the route's error message.
[[noreturn]] inline void refuse(py::handle text) {
  PyErr_SetObject(detail::refused_type(), text.ptr());
  throw py::error_already_set();
}

[[noreturn]] inline void refuse(const std::string &text) { refuse(py::str(text)); }

// Runs `body`; a reader's refusal (its text) is handed to `answer`, whose result is the
// body's; any other error passes.
template <typename F, typename Answer>
py::object on_refusal(F &&body, Answer &&answer) {
  static_assert(support::owned_result<decltype(body())>);
  try {
    return py::object(body());
  } catch (py::error_already_set &caught) {
    if (!caught.matches(detail::refused_type())) throw;
    return answer(support::exception_value(caught).attr("args")[py::int_(0)]);
  }
}

// Runs a route's body: a reader's refusal becomes {"status": "error", "msg": text}.
template <typename F>
py::object refusing(F &&body) {
  return on_refusal(std::forward<F>(body), [](py::object text) -> py::object {
    using namespace support::literals;
    py::dict reply;
    if (PyDict_SetItem(reply.ptr(), "status"_n.ptr(), "error"_n.ptr()) < 0 ||
        PyDict_SetItem(reply.ptr(), "msg"_n.ptr(), text.ptr()) < 0) {
      throw py::error_already_set();
    }
    return reply;
  });
}

// Runs the body of a route that answers no error replies: a reader's refusal leaves it as a
// plain ValueError of its text, which no wrapper turns into a reply.
template <typename F>
py::object refusal_raised(F &&body) {
  return on_refusal(std::forward<F>(body), [](py::object text) -> py::object {
    PyErr_SetObject(PyExc_ValueError, text.ptr());
    throw py::error_already_set();
  });
}

// A route body (taking the post data) wrapped by `refusing`.
template <typename F>
auto refusing_route(F body) {
  return [body = std::move(body)](auto &&...args) {
    return refusing([&] { return body(std::forward<decltype(args)>(args)...); });
  };
}

// Where a Python int lies against SQLite's integer range: -1 below, 1 above, 0 inside.
inline int int_beyond_range(py::handle value) {
  int overflow = 0;
  PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (PyErr_Occurred()) throw py::error_already_set();
  return overflow;
}

// A text with a lone surrogate refused; any other value passed on.
inline py::object encodable(py::object value) {
  if (support::has_lone_surrogate(value)) refuse(py::str(kUnencodable));
  return value;
}

// An id the route looks a row up by (and, once that row is found, stores): bound as it is
// while SQLite can bind it (an int inside the range, 2**63-1 too; a float, which names a row
// only when it is whole; a text; bytes, which name no row; None, which the route checks
// itself). An int beyond the range names no row and is bound as its decimal text, which
// matches no integer id and reads the same in a not-found reply; so is a float NaN, which
// SQLite would bind as NULL, a reference to nothing that no foreign key checks. A text with a
// lone surrogate is refused; a value SQLite cannot bind (a list, a dict, ...) is refused
// naming the field. A route that answers an empty value as missing tests it before this
// reader.
inline py::object id_value(py::object value, const char *field) {
  PyObject *object = value.ptr();
  if (PyLong_Check(object)) {
    if (int_beyond_range(value) == 0) return value;
    return py::str(value);
  }
  if (PyFloat_Check(object) && std::isnan(PyFloat_AS_DOUBLE(object))) return py::str(value);
  if (object == Py_None || PyFloat_Check(object) || PyBytes_Check(object)) return value;
  if (PyUnicode_Check(object)) return encodable(std::move(value));
  refuse(std::string(field) + " 无效");
}

// A bound the rows' ids or times are compared with (`id < ?`, `timestamp >= ?`), where
// SQLite would make NULL of a float NaN: NaN lies neither below nor above any value, so it is
// bound as the infinity that no row passes on the side the rows kept lie (`kept_side`: +1
// above the bound, -1 below it). Any other value is handed on as it is.
inline py::object nan_bound(py::object value, int kept_side) {
  if (PyFloat_Check(value.ptr()) && std::isnan(PyFloat_AS_DOUBLE(value.ptr()))) {
    return py::float_(kept_side > 0 ? HUGE_VAL : -HUGE_VAL);
  }
  return value;
}

// An id a listing pages from (ids below it, or above it): read as `id_value` reads it, but an
// int beyond SQLite's range is bound as the infinity on its side (every id lies below 2**70,
// none below -2**70) and NaN as `nan_bound` binds it.
inline py::object id_bound(py::object value, const char *field, int kept_side) {
  if (PyLong_Check(value.ptr())) {
    const int side = int_beyond_range(value);
    if (side != 0) return py::float_(side > 0 ? HUGE_VAL : -HUGE_VAL);
    return value;
  }
  return id_value(nan_bound(std::move(value), kept_side), field);
}

// An id as a whole Python int (`real_as_int`: a float truncated, NaN its ValueError, a value
// that is no number its TypeError), or nothing when it names no row: a float infinity, for
// which int() raises an OverflowError. The route tests the int against SQLite's range itself
// (`int_beyond_range`).
inline std::optional<py::object> whole_id(py::handle value, const char *field) {
  if (PyFloat_Check(value.ptr()) && std::isinf(PyFloat_AS_DOUBLE(value.ptr()))) {
    return std::nullopt;
  }
  return support::real_as_int(value, field);
}

// A number as int() converts it (a text of digits too). int()'s own ValueError or TypeError
// (a text of no whole number, NaN, a list) is raised as it is: the error the routes raise for
// such a value. A float infinity, for which int() raises an OverflowError, is refused naming
// the field.
inline py::object whole_number(py::handle value, const char *field) {
  if (PyFloat_Check(value.ptr()) && std::isinf(PyFloat_AS_DOUBLE(value.ptr()))) {
    refuse(std::string(field) + " 无效");
  }
  return support::steal(PyNumber_Long(value.ptr()));
}

// The same for a number the route stores: an int beyond SQLite's range is refused too.
inline py::object int_value(py::handle value, const char *field) {
  py::object number = whole_number(value, field);
  if (int_beyond_range(number) != 0) refuse(std::string(field) + " 超出整数范围");
  return number;
}

// The most ids one request may list: each is one variable of one statement.
inline constexpr size_t kMostListedIds = 30000;

// The ids of a value that has a length and can be iterated (a list, a tuple, a set, a text,
// ...; None or another false value: none), in its order, each read by `id_value`. A true
// value of no length raises len()'s TypeError; a value with more ids than one statement can
// take is refused naming the field.
inline py::list id_list(py::handle value, const char *field) {
  if (!support::truth(value)) return py::list();
  const Py_ssize_t size = PyObject_Length(value.ptr());
  if (size < 0) throw py::error_already_set();
  auto refuse_count = [&] {
    refuse(std::string(field) + " 超过 " + std::to_string(kMostListedIds) + " 个");
  };
  if (static_cast<size_t>(size) > kMostListedIds) refuse_count();
  py::list ids = support::copy_list(value);
  const Py_ssize_t count = PyList_GET_SIZE(ids.ptr());
  if (static_cast<size_t>(count) > kMostListedIds) refuse_count();
  // A listing may name ten thousand runs: when every id is a plain int inside the range
  // (reading those runs no code of the caller's), the copy is bound as it is.
  bool plain = true;
  for (Py_ssize_t i = 0; plain && i < count; ++i) {
    PyObject *item = PyList_GET_ITEM(ids.ptr(), i);
    plain = PyLong_CheckExact(item) && int_beyond_range(item) == 0;
  }
  if (plain) return ids;
  for (Py_ssize_t i = 0; i < count; ++i) {
    py::object id = id_value(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(ids.ptr(), i)), field);
    if (PyList_SetItem(ids.ptr(), i, id.release().ptr()) < 0) throw py::error_already_set();
  }
  return ids;
}

// An id handed on to a collaborator that reads ids as numbers itself (`real_as_int`): a float
// infinity, for which int() raises an OverflowError, becomes 2**63, an int past SQLite's
// range that names no row there either; any other value (NaN too, whose ValueError the
// collaborator raises) is handed on as it is.
inline py::object finite_id(py::object value) {
  if (PyFloat_Check(value.ptr()) && std::isinf(PyFloat_AS_DOUBLE(value.ptr()))) {
    return py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(1ULL << 63));
  }
  return value;
}

// A text that names an existing file (a path or part of one): one that the file system's
// encoding cannot take (a lone surrogate other than those of undecodable bytes) is refused;
// any other value is handed on as it is.
inline py::object fs_encodable(py::object value) {
  // An ASCII text encodes in every file-system encoding: no trial encoding for it (an object
  // read names its bucket and key at every call).
  if (!PyUnicode_Check(value.ptr()) || PyUnicode_IS_ASCII(value.ptr())) return value;
  PyObject *encoded = PyUnicode_EncodeFSDefault(value.ptr());
  if (!encoded) {
    py::error_already_set caught;
    if (!caught.matches(PyExc_UnicodeError)) throw caught;
    refuse(py::str(kUnencodable));
  }
  Py_DECREF(encoded);
  return value;
}

// The longest name a folder entry may have (NAME_MAX of most file systems), in UTF-8 bytes.
inline constexpr Py_ssize_t kLongestFileName = 255;

// A name that becomes one entry of a folder: a text longer than a folder entry can be is
// refused naming the field; any other value is handed on as it is.
inline py::object entry_name(py::object value, const char *field) {
  if (!PyUnicode_Check(value.ptr())) return value;
  encodable(value);
  Py_ssize_t size = 0;
  if (!PyUnicode_AsUTF8AndSize(value.ptr(), &size)) throw py::error_already_set();
  if (size > kLongestFileName) {
    refuse(std::string(field) + " 过长（最多 " + std::to_string(kLongestFileName) + " 字节）");
  }
  return value;
}

// A name or other text the route strips: None (any false value) counts as the empty text (the route's own
// refusal of an empty name follows); bytes are stripped as the routes always took them;
// anything else that is no str is refused naming the field; a lone surrogate is refused.
// Answers the stripped text.
inline py::object name_text(py::handle value, const char *field) {
  if (!support::truth(value)) return py::str("");
  using namespace support::literals;
  if (PyBytes_Check(value.ptr())) return support::call_method(value, "strip"_n);
  if (!PyUnicode_Check(value.ptr())) refuse(std::string(field) + " 必须是字符串");
  return encodable(support::call_method(value, "strip"_n));
}

// A value the route stores in a column as it is: None, a number SQLite holds (a bool, an
// int inside the range, a float other than NaN), a text without lone surrogates or bytes (a
// BLOB). An int beyond the range and anything SQLite cannot bind as a scalar (a list, a dict,
// ...) are refused naming the field.
inline py::object scalar_value(py::object value, const char *field) {
  PyObject *object = value.ptr();
  if (PyFloat_Check(object) && std::isnan(PyFloat_AS_DOUBLE(object))) {
    refuse(std::string(field) + " 无效");  // SQLite would store NULL, not the value
  }
  if (object == Py_None || PyFloat_Check(object) || PyBytes_Check(object)) return value;
  if (PyLong_Check(object)) {
    if (int_beyond_range(value) != 0) refuse(std::string(field) + " 超出整数范围");
    return value;
  }
  if (PyUnicode_Check(object)) return encodable(std::move(value));
  refuse(std::string(field) + " 的类型无法存储");
}

// The row a value to be stored refers to: unless `table` has a row whose `column` equals
// `value`, the request is refused with `not_found` (before the insert, so no constraint
// error; or after a refused insert, through insert_referring). None refers to nothing and passes (where the column takes it: `nullable`); `value` comes from `id_value` or `name_text`.
inline void require_row(py::handle conn, const char *table, const char *column, py::handle value,
                        py::handle not_found, bool nullable = true) {
  if (value.is_none()) {
    if (nullable) return;
    refuse(not_found);
  }
  using namespace support::literals;
  const std::string sql =
      std::string("SELECT 1 FROM ") + table + " WHERE " + column + " = ? LIMIT 1";
  py::object row = support::call_method(
      support::call_method(conn, "execute"_n, py::str(sql), py::make_tuple(value)), "fetchone"_n);
  if (row.is_none()) refuse(not_found);
}

// An insert whose row refers to others through the schema's foreign keys, on a route where a
// check before every insert would cost a statement a reference (a run's creation): `insert`
// runs first, and `explain` (the route's require_row calls, in the order it names its
// references) runs only when SQLite refused the row with an IntegrityError, so that a missing
// row still gets its not-found reply, raised through the session, which rolls back (the
// refused statement itself wrote nothing). An IntegrityError that no reference explains is
// raised as it came.
template <typename Insert, typename Explain>
py::object insert_referring(Insert &&insert, Explain &&explain) {
  try {
    return py::object(insert());
  } catch (py::error_already_set &caught) {
    if (!caught.matches(support::module_attr("sqlite3", "IntegrityError"))) throw;
    explain();
    throw;
  }
}

}  // namespace solvarin::handlers
