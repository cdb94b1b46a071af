// SOLVARIN_MODULE(name, m) { ...body... }
//
// Defines extension module `name` (the last component of its dotted name; for a package
// init, the package's own name) with multi-phase initialisation (PEP 489): Python creates
// the module object and puts it in sys.modules before the body runs, so code that the
// body imports and that imports this module back gets the partial module, as with a
// Python module. An exception raised by the body reaches the importer unchanged (its own
// type and text), not wrapped in ImportError. Generated signatures are turned off in
// docstrings while the body runs.
#pragma once

#include <pybind11/pybind11.h>

namespace solvarin::support {

// Runs `body` on `module`; returns 0, or -1 with the body's exception set.
int run_module_body(PyObject *module, void (*body)(pybind11::module_ &));

}  // namespace solvarin::support

#define SOLVARIN_MODULE(name, variable)                                                \
  static void solvarin_module_body_##name(::pybind11::module_ &);                     \
  static int solvarin_module_exec_##name(PyObject *module) {                          \
    return ::solvarin::support::run_module_body(module, &solvarin_module_body_##name); \
  }                                                                                    \
  static PyModuleDef_Slot solvarin_module_slots_##name[] = {                          \
      {Py_mod_exec, reinterpret_cast<void *>(&solvarin_module_exec_##name)},           \
      {0, nullptr}};                                                                   \
  static PyModuleDef solvarin_module_def_##name = {                                   \
      PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr,                               \
      solvarin_module_slots_##name, nullptr, nullptr, nullptr};                        \
  extern "C" PYBIND11_EXPORT PyObject *PyInit_##name() {                               \
    return PyModuleDef_Init(&solvarin_module_def_##name);                              \
  }                                                                                    \
  static void solvarin_module_body_##name(::pybind11::module_ &variable)
