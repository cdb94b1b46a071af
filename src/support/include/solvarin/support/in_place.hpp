// Running a callable's C++ body in place of its Python call.
//
// A hot path that finds a method or function to be the module's own may run its C++ body
// directly instead of calling it through Python. Its failures must then leave as that call
// would have raised them: a C++ exception the call's boundary would have translated becomes
// that Python error here.
#pragma once

#include <pybind11/pybind11.h>

#include <solvarin/support/owned_result.hpp>

#include <exception>
#include <new>
#include <utility>

namespace solvarin::support {

namespace py = pybind11;

// `body()`, its C++ failures raised as the Python call would raise them (pybind11's
// translated exceptions as theirs, bad_alloc as MemoryError, anything else as SystemError).
template <class Body>
auto as_python_call(Body &&body) -> not_an_accessor<decltype(body())> {
  try {
    return body();
  } catch (py::error_already_set &) {
    throw;
  } catch (py::builtin_exception &caught) {
    caught.set_error();
  } catch (const std::bad_alloc &) {
    PyErr_NoMemory();
  } catch (const std::exception &caught) {
    PyErr_SetString(PyExc_SystemError, caught.what());
  }
  throw py::error_already_set();
}

}  // namespace solvarin::support
