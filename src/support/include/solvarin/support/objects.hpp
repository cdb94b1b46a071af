// References from the C API as pybind11 objects, and an instance's own attribute dict.
#pragma once

#include <pybind11/pybind11.h>

namespace solvarin::support {

namespace py = pybind11;

// Takes over a new reference from a C API call; null means the call failed, and its error
// is raised.
inline py::object steal(PyObject *object) {
  if (!object) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(object);
}

// A new reference to a borrowed one.
inline py::object borrow(py::handle object) {
  return py::reinterpret_borrow<py::object>(object);
}

// The instance's own `__dict__` (made when it has none yet), read without the class's
// attribute look-up: what `object.__getattribute__(obj, "__dict__")` gives.
inline py::dict instance_dict(py::handle obj) {
  PyObject *dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
  if (!dict) throw py::error_already_set();
  return py::reinterpret_steal<py::dict>(dict);
}

// New containers, as `dict(x)`, `list(x)` and `set(x)` make them: always a new object, also
// when `x` already is one. (pybind11's converting constructors `py::dict(x)`, `py::list(x)`,
// `py::set(x)` hand back `x` itself when it has the type already: not a copy.)
inline py::dict copy_dict(py::handle source) {
  return py::reinterpret_steal<py::dict>(
      steal(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), source.ptr()))
          .release());
}
inline py::list copy_list(py::handle source) {
  return py::reinterpret_steal<py::list>(steal(PySequence_List(source.ptr())).release());
}
inline py::set copy_set(py::handle source) {
  return py::reinterpret_steal<py::set>(steal(PySet_New(source.ptr())).release());
}

// Python's `getattr(obj, name, default)`: the default only for a missing attribute
// (AttributeError); any other error of the look-up is raised. (pybind11's
// `py::getattr(obj, name, default)` swallows every error.)
inline py::object getattr_or(py::handle obj, py::handle name, py::handle default_value) {
  PyObject *value = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (value) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::reinterpret_borrow<py::object>(default_value);
}
inline py::object getattr_or(py::handle obj, const char *name, py::handle default_value) {
  return getattr_or(obj, py::str(name), default_value);
}

// Python 3's `hasattr(obj, name)`: false only for AttributeError; other errors are raised.
inline bool has_attr(py::handle obj, py::handle name) {
  PyObject *value = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (value) {
    Py_DECREF(value);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return false;
}
inline bool has_attr(py::handle obj, const char *name) { return has_attr(obj, py::str(name)); }

}  // namespace solvarin::support
