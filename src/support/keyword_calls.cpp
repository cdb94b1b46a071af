#include "solvarin/support/keyword_calls.hpp"

namespace solvarin::support {

py::handle keyword_names(std::initializer_list<py::handle> names) {
  PyObject *tuple = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
  if (!tuple) throw py::error_already_set();
  Py_ssize_t at = 0;
  for (py::handle name : names) PyTuple_SET_ITEM(tuple, at++, Py_NewRef(name.ptr()));
  return tuple;  // kept for the life of the process
}

}  // namespace solvarin::support
