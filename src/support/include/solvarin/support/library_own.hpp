// Whether an object that a shortcut would stand in for is the implementation's own.
//
// A shortcut that does natively what a library function does may run only while the
// function found at the call is the library's: not a wrapper, a mock or a replacement put
// in its place, before or after this module was imported. The check never compares with
// what a public name held at import (a wrapper put there first would pass), nor with a name
// an object carries (`__name__`, `__module__`, `__qualname__`, `co_filename` are all
// writable or chosen by whoever compiles); it asks what Python code cannot make:
// - a function of a C module (posix.replace, _pickle.loads) is a built-in function whose
//   method entry has that name and lives in the same loaded image as the module definition
//   (PyModuleDef) named so: its `__self__` module's definition, or for a function Cython
//   made without one, the definition of the module sys.modules holds under that name.
// - a type of a C module (functools.partial) is a type made from that module's definition
//   (its defining module, PyType_GetModule) under that name.
// - a pure-Python library function (genericpath.exists, threading.Thread.is_alive) is the
//   plain function held under its qualified name in its defining module's namespace at this
//   call, whose globals are that module's and whose code object equals the one the module's
//   loader makes: compiled from the file the module's `__file__` names, or the interpreter's
//   frozen object of the module when the code says it was frozen. That comparison runs once
//   per code object (the verdicts of the last few are kept, with their code objects alive).
//   Its defaults, closure and other attributes are not compared. While the calling thread
//   has a trace or profile function (sys.settrace, sys.setprofile), no such function counts
//   as the library's own: a debugger, profiler or coverage tool sees the library's frames.
// Both read everything at the call; neither imports nor raises.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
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
  std::string module_;
  std::string name_;
  PyObject *module_name_;  // interned
  // The method entry and module definition found in one image last (the image of an
  // extension never changes while the process runs).
  mutable const void *known_method_ = nullptr;
  mutable const void *known_definition_ = nullptr;
};

// The type `name` of the C module `module` ("_functools", "partial").
class LibraryCType {
 public:
  LibraryCType(const char *module, const char *name);
  bool is(py::handle value) const;

 private:
  std::string module_;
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
  bool own_code(PyObject *globals, PyObject *code) const;
  bool compare_code(PyObject *globals, PyObject *code) const;

  SysModule *module_;           // never destroyed
  std::vector<PyObject *> path_;  // interned parts of the qualified name
  PyObject *qualname_;          // interned
  PyObject *frozen_;            // "<frozen module>", interned
  struct Verdict {
    PyObject *code = nullptr;  // a reference kept, so that no other object takes its address
    bool own = false;
  };
  mutable std::array<Verdict, 8> verdicts_{};
  mutable size_t next_verdict_ = 0;
};

// Whether the calling thread has a trace or a profile function.
bool thread_traced();

// Entry `name` (a str) of an exact dict, or null (nothing raised; null `dict` allowed).
PyObject *dict_entry(PyObject *dict, PyObject *name);

// Entry `name` (a str) of a plain module's dict, or null (nothing raised; null `module`
// allowed): what the module type's attribute look-up finds for a name that is no dunder.
PyObject *plain_module_entry(PyObject *module, PyObject *name);

}  // namespace solvarin::support
