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

}  // namespace solvarin::support
