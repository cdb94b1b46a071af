// A module that a hot path reads from sys.modules at every call.
//
// `module_attr` asks the import machinery for the module each time, which also checks that
// the module is not still being imported (its `__spec__._initializing`). A `SysModule`
// remembers the module it last found complete under its name: while sys.modules holds
// that same object the entry is used as it stands (a module whose import has finished
// never becomes unfinished again); any other entry (missing, None, another module, one
// still being imported) takes the ordinary path, so a replaced, removed or blocked module
// takes effect at the next call.
#pragma once

#include <pybind11/pybind11.h>

namespace solvarin::support {

namespace py = pybind11;

// True while `module`'s import is still running (its spec says so).
bool module_initialising(py::handle module);

// `module.name`, read straight from the module's dict when `module` is of the plain module
// type and `name` no dunder name (that type and `object` define none other, so the entry is
// what the attribute look-up finds); anything else, a missing entry included, through the
// ordinary look-up (a module subclass's attributes, a module `__getattr__`, AttributeError).
inline py::object module_get(py::handle module, py::handle name) {
  PyObject *text = name.ptr();
  if (PyModule_CheckExact(module.ptr()) && PyUnicode_CheckExact(text) &&
      !(PyUnicode_GET_LENGTH(text) >= 2 && PyUnicode_READ_CHAR(text, 0) == '_' &&
        PyUnicode_READ_CHAR(text, 1) == '_')) {
    PyObject *value = PyDict_GetItemWithError(PyModule_GetDict(module.ptr()), text);
    if (value) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  PyObject *value = PyObject_GetAttr(module.ptr(), text);
  if (!value) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

// An instance lives as long as the process (a static of the module that reads it, or made
// with `new`): the module it keeps is a reference never released after the interpreter.
class SysModule {
 public:
  explicit SysModule(const char *dotted_name);

  // The interned dotted name.
  py::handle name() const { return name_; }

  // sys.modules[name] when it is the module kept, else a null handle (nothing raised).
  py::handle current() const;

  // Keeps `module` for the next calls when it is a module whose import has finished (one
  // whose spec cannot be read is not kept; nothing is raised).
  void keep(py::handle module);

  // `module_attr(name, attr)`: the module's attribute, the module taken from sys.modules
  // (through the import machinery unless it is the module kept), anything else imported.
  py::object attr(py::handle attr_name);

  // The module itself as `module_attr` would find it: sys.modules[name] (through the import
  // machinery unless it is the module kept), a missing or None entry imported.
  py::object module();

 private:
  PyObject *name_;
  PyObject *kept_ = nullptr;
  // sys.modules's own key object for the name when the module was kept: found by identity,
  // the look-up reads neither its hash nor its text.
  PyObject *key_ = nullptr;
};

}  // namespace solvarin::support
