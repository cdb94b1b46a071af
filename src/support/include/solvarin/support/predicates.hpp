// Python's truth, isinstance, `in` and comparison tests as C++ booleans, errors raised as
// Python would.
#pragma once

#include <pybind11/pybind11.h>

namespace solvarin::support {

namespace py = pybind11;

// The truth of a value, as `if value:` tests it.
inline bool truth(py::handle value) {
  const int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw py::error_already_set();
  return result != 0;
}

// isinstance(value, type), `type` may be a tuple or an ABC.
inline bool is_instance(py::handle value, py::handle type) {
  const int result = PyObject_IsInstance(value.ptr(), type.ptr());
  if (result < 0) throw py::error_already_set();
  return result != 0;
}

// `item in container`.
inline bool contains(py::handle container, py::handle item) {
  const int result = PySequence_Contains(container.ptr(), item.ptr());
  if (result < 0) throw py::error_already_set();
  return result != 0;
}

// `left <op> right` tested as `if left == right:` tests it (op is Py_EQ, Py_LT, ...): the
// comparison's own result, then its truth. No identity shortcut: a NaN is not equal to
// itself, as in Python's expression (unlike `in` and list.index).
inline bool compare(py::handle left, py::handle right, int op) {
  PyObject *result = PyObject_RichCompare(left.ptr(), right.ptr(), op);
  if (!result) throw py::error_already_set();
  const int truth = PyObject_IsTrue(result);
  Py_DECREF(result);
  if (truth < 0) throw py::error_already_set();
  return truth != 0;
}

}  // namespace solvarin::support
