// The call convention of the service API wrappers: the fields of one call go into a new
// dictionary under one wrap key, the request layer is called with the path and that body,
// and the reply's "data" comes back when its "status" is "ok"; otherwise the reply's "msg"
// is raised as the only argument of a RuntimeError. A missing reply key is a KeyError, and
// a wrong argument type a TypeError before anything is sent.
#pragma once

#include <solvarin/support.hpp>

#include <initializer_list>
#include <utility>

namespace solvarin::com {

namespace py = pybind11;

// Raises `exc_type(value)` whatever `value` is: passing a ready instance keeps None or a
// tuple from being taken as the argument list.
[[noreturn]] inline void raise_value(py::handle exc_type, py::handle value) {
  support::raise(exc_type, py::reinterpret_borrow<py::object>(exc_type)(value));
}

// The exact-type checks of the wrappers (subclasses refused), handing the value on.
inline py::object exact(py::handle value, PyTypeObject *type, const char *name) {
  support::require_exact(value, type, name);
  return py::reinterpret_borrow<py::object>(value);
}

inline py::object text(py::handle value, const char *name) {
  return exact(value, &PyUnicode_Type, name);
}

inline py::object text_or_none(py::handle value, const char *name) {
  support::require_exact_or_none(value, &PyUnicode_Type, name);
  return py::reinterpret_borrow<py::object>(value);
}

// The reply keys are interned names: the transfer paths read them many times a second.
inline bool reply_ok(py::handle reply) {
  using namespace support::literals;
  py::object status = reply["status"_n];
  return PyUnicode_Check(status.ptr()) && status.equal("ok"_n);
}

inline py::object reply_data(py::handle reply) {
  using namespace support::literals;
  if (reply_ok(reply)) return reply["data"_n];
  raise_value(PyExc_RuntimeError, reply["msg"_n]);
}

using Field = std::pair<const char *, py::object>;

// A new dictionary of the fields, in the order given.
inline py::dict fields_dict(std::initializer_list<Field> fields) {
  py::dict out;
  for (const auto &[name, value] : fields) out[name] = value;
  return out;
}

// `request(path, {wrap_key: {fields...}})`, the fields in the order given.
inline py::object service_call(py::handle request, const char *path, const char *wrap_key,
                               std::initializer_list<Field> fields) {
  py::dict body;
  body[wrap_key] = fields_dict(fields);
  return reply_data(request(path, body));
}

// What a failed raw-bytes call means for the operation, called inside its `catch`: the
// service lacking the route (an instance of `unsupported`) turns the domain off through
// `mark_unsupported` and returns, so that the caller falls back to the JSON route; a refusal
// (RuntimeError) and anything outside the Exception family go on; any other error is taken
// for a glitch of the raw route and returns, the domain's mark unchanged.
inline void fall_back_after_raw_failure(py::error_already_set &caught, py::handle unsupported,
                                        py::handle mark_unsupported, py::handle domain) {
  if (support::is_instance(support::exception_value(caught), unsupported)) {
    support::HandlingScope handling(caught);
    mark_unsupported(domain);
    return;
  }
  if (support::matches(caught, PyExc_RuntimeError)) throw;
  if (!support::matches(caught, PyExc_Exception)) throw;
}

}  // namespace solvarin::com
