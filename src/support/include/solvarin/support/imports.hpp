// Binding names of another module into a module at load, as `from module import name` does.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace solvarin::support {

namespace py = pybind11;

// `from module import name, ...` into `m`: a missing name fails the load with the
// interpreter's ImportError text; any other error of the look-up passes through as it is.
inline void import_names(py::module_ &m, const char *module,
                         std::initializer_list<const char *> names) {
  py::module_ source = py::module_::import(module);
  for (const char *name : names) {
    PyObject *value = PyObject_GetAttrString(source.ptr(), name);
    if (!value) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
      PyErr_Clear();
      PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
      throw py::error_already_set();
    }
    m.attr(name) = py::reinterpret_steal<py::object>(value);
  }
}

}  // namespace solvarin::support
