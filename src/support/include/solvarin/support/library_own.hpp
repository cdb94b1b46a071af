// Whether an object that a shortcut would stand in for is the implementation's own.
//
// A shortcut that does natively what a library function does may run only while the
// function found at the call is the library's: not a wrapper, a mock or a replacement put
// in its place, before or after this module was imported. The check never compares with
// what a public name held at import (a wrapper put there first would pass); it asks the
// object itself:
// - a function of a C module (posix.replace, _pickle.loads) is a built-in function made by
//   that module: its `__self__` is the C module of that name (or, for a function Cython made
//   without one, its module is named so) and its method entry has that name. No Python code
//   can make such an object.
// - a pure-Python library function (genericpath.exists, threading.Thread.is_alive) is the
//   plain function held under its qualified name in its defining module's namespace at this
//   call, whose globals are that module's and whose code object was compiled from that
//   module's file (or as the interpreter's frozen copy of it) under that qualified name.
// Both read everything at the call; neither imports nor raises.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "solvarin/support/sys_module.hpp"

namespace solvarin::support {

namespace py = pybind11;

// The function `name` of the C module `module`. An instance lives as long as the process.
class LibraryCFunction {
 public:
  LibraryCFunction(const char *module, const char *name);
  bool is(py::handle value) const;

 private:
  PyObject *module_;  // interned
  std::string name_;
};

// The pure-Python function `qualname` ("join", "Thread.is_alive") of module `module`. An
// instance lives as long as the process.
class LibraryFunction {
 public:
  LibraryFunction(const char *module, const char *qualname);
  bool is(py::handle value) const;
  // The function as the module's namespace holds it now when it is the library's own, else
  // a null handle (borrowed: valid while the namespace holds it).
  py::handle current() const;

 private:
  SysModule *module_;           // never destroyed
  std::vector<PyObject *> path_;  // interned parts of the qualified name
  PyObject *qualname_;          // interned
  PyObject *frozen_;            // "<frozen module>", interned
};

// Entry `name` (a str) of an exact dict, or null (nothing raised; null `dict` allowed).
PyObject *dict_entry(PyObject *dict, PyObject *name);

// Entry `name` (a str) of a plain module's dict, or null (nothing raised; null `module`
// allowed): what the module type's attribute look-up finds for a name that is no dunder.
PyObject *plain_module_entry(PyObject *module, PyObject *name);

}  // namespace solvarin::support
