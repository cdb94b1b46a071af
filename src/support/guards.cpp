/*
 * Turns failed native checks into Python exceptions: the error is set first, then
 * py::error_already_set is thrown to carry it, so the raise functions never return.
 */
#include "solvarin/support/guards.hpp"

namespace solvarin::support {

void raise_recursion_error(const char *where) {
  PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
  throw py::error_already_set();
}

void raise_not_native(py::handle value, const char *attr, py::handle expected) {
  const std::string name = py::str(expected.attr("__name__"));
  const std::string got = py::str(py::type::handle_of(value).attr("__name__"));
  PyErr_Format(PyExc_TypeError, "'%s' must hold a native %s object, not %.200s", attr,
               name.c_str(), got.c_str());
  throw py::error_already_set();
}

void *capsule_pointer(py::handle value, const char *name, const char *attr) {
  // PyCapsule_IsValid compares names by content, and a null name matches only a capsule without
  // one; past this check the pointer is non-null and the final read cannot fail.
  if (!PyCapsule_CheckExact(value.ptr()) || !PyCapsule_IsValid(value.ptr(), name)) {
    PyErr_Format(PyExc_TypeError, "'%s' must hold a native capsule%s%s, not %.200s", attr,
                 name ? " named " : "", name ? name : "", Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
  }
  return PyCapsule_GetPointer(value.ptr(), name);
}

}  // namespace solvarin::support
