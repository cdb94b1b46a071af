// Python's binary operators that pybind11's object API leaves out.
#pragma once

#include <pybind11/pybind11.h>

namespace solvarin::support {

namespace py = pybind11;

// `a @ b`, as Python evaluates it (numpy's matmul for arrays).
inline py::object matmul(py::handle a, py::handle b) {
  PyObject *result = PyNumber_MatrixMultiply(a.ptr(), b.ptr());
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// `base ** exponent`.
inline py::object power(py::handle base, py::handle exponent) {
  PyObject *result = PyNumber_Power(base.ptr(), exponent.ptr(), Py_None);
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

}  // namespace solvarin::support
