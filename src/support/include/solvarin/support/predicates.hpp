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

// True when a str holds a lone surrogate (U+D800 to U+DFFF, as `os.fsdecode` makes of
// undecodable bytes): such a text cannot be encoded as UTF-8, so it cannot be stored in a
// JSON file, a database text or a name that other tools read. Anything but a str: false.
inline bool has_lone_surrogate(py::handle text) {
  if (!PyUnicode_Check(text.ptr())) return false;
  if (PyUnicode_KIND(text.ptr()) != PyUnicode_2BYTE_KIND) return false;  // surrogates are 2-byte
  const Py_UCS2 *units = PyUnicode_2BYTE_DATA(text.ptr());
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
  for (Py_ssize_t i = 0; i < length; ++i) {
    if (units[i] >= 0xD800 && units[i] <= 0xDFFF) return true;
  }
  return false;
}

}  // namespace solvarin::support
