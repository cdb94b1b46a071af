// Binding names of another module into a module at load, as `from module import name` does.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

#include "solvarin/support/lookup.hpp"
#include "solvarin/support/sys_module.hpp"

namespace solvarin::support {

namespace py = pybind11;

// `from module import name` of the module object `source` (named `module`): a missing name
// raises the interpreter's ImportError text; any other error of the look-up passes through
// as it is.
inline py::object name_from(py::handle source, const char *module, const char *name) {
  PyObject *value = PyObject_GetAttrString(source.ptr(), name);
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(value);
}

// `from module import name`, at the moment of the call (a loaded module taken from
// sys.modules, as loaded_module does).
inline py::object import_name(const char *module, const char *name) {
  return name_from(loaded_module(module), module, name);
}

// The same for a module that a hot path keeps (sys_module.hpp).
inline py::object import_name(SysModule &module, const char *name) {
  const char *module_name = PyUnicode_AsUTF8(module.name().ptr());
  if (!module_name) throw py::error_already_set();
  return name_from(module.module(), module_name, name);
}

// `from module import name, ...` into `m`, at load.
inline void import_names(py::module_ &m, const char *module,
                         std::initializer_list<const char *> names) {
  for (const char *name : names) m.attr(name) = import_name(module, name);
}

}  // namespace solvarin::support
