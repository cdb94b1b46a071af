// Python's binary operators that pybind11's object API leaves out.
#pragma once

#include <pybind11/pybind11.h>

#include "objects.hpp"

namespace solvarin::support {

namespace py = pybind11;

// `a @ b`, as Python evaluates it (numpy's matmul for arrays).
inline py::object matmul(py::handle a, py::handle b) {
  return steal(PyNumber_MatrixMultiply(a.ptr(), b.ptr()));
}

// `base ** exponent`.
inline py::object power(py::handle base, py::handle exponent) {
  return steal(PyNumber_Power(base.ptr(), exponent.ptr(), Py_None));
}

}  // namespace solvarin::support
