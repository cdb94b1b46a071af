// Binding names of another module into a module at load, as `from module import name` does.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace solvarin::support {

namespace py = pybind11;

// `from module import name`, at the moment of the call: a missing name raises the
// interpreter's ImportError text; any other error of the look-up passes through as it is.
inline py::object import_name(const char *module, const char *name) {
  py::module_ source = py::module_::import(module);
  PyObject *value = PyObject_GetAttrString(source.ptr(), name);
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(value);
}

// `from module import name, ...` into `m`, at load.
inline void import_names(py::module_ &m, const char *module,
                         std::initializer_list<const char *> names) {
  for (const char *name : names) m.attr(name) = import_name(module, name);
}

}  // namespace solvarin::support
