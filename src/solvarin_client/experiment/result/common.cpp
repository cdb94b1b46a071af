// The result object: the classes made at module init and the argument checks.
#include "result.hpp"

namespace solvarin::result_module {

// Classes and types made at module init; kept for the life of the process. A second
// import (after the module is dropped from sys.modules) makes new Result and ResultField
// classes; results of every Result class made stay Results (g_result_classes).
py::handle g_result_class;
py::handle g_result_classes;  // a list
py::handle g_field_class;
py::handle g_numpy;
py::handle g_store_class;

py::module_ numpy() {
  return py::reinterpret_borrow<py::module_>(g_numpy);
}

[[noreturn]] void raise_data_wrong() {
  support::raise(PyExc_ValueError, support::msg("exp_res_data_wrong"));
}

std::string utf8_of(py::handle text) {
  Py_ssize_t size = 0;
  const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) throw py::error_already_set();
  return std::string(data, static_cast<size_t>(size));
}

// The name Python shows for the value's type (type(value).__name__).
std::string type_name(py::handle value) {
  return py::str(py::handle(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr()))).attr("__name__"))
      .cast<std::string>();
}

long long as_index(py::handle value) {
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  const long long result = PyLong_AsLongLong(index.ptr());
  if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
  return result;
}

py::object dims_to_python(const Dims &dims) {
  if (!dims) return py::none();
  py::list out;
  for (long long d : *dims) out.append(py::int_(d));
  return out;
}

bool is_int_like(py::handle value) {
  if (PyBool_Check(value.ptr())) return false;
  if (PyLong_Check(value.ptr())) return true;
  return py::isinstance(value, numpy().attr("integer"));
}

// A step id given by a caller (the constructor's item_id_start).
long long step_id_arg(py::handle value, const char *name) {
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  const long long id = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (id == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || !step_id_in_range(id))
    support::raise(PyExc_OverflowError, std::string(name) + " is out of range");
  return id;
}

Dims parse_constructor_dims(py::handle dims) {
  return parse_dims(dims, [&] {
    support::raise(PyExc_ValueError, support::msg("exp_res_dim_unsupported", py::str(dims)));
  });
}

}  // namespace solvarin::result_module
