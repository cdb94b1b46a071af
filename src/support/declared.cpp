#include "solvarin/support/declared.hpp"

#include "solvarin/support/arguments.hpp"
#include "solvarin/support/errors.hpp"
#include "solvarin/support/predicates.hpp"

namespace solvarin::support {

namespace {

PyTypeObject *exact_type(Declared type) {
  switch (type) {
    case Declared::Str: return &PyUnicode_Type;
    case Declared::Bytes: return &PyBytes_Type;
    case Declared::List: return &PyList_Type;
    case Declared::Dict: return &PyDict_Type;
    case Declared::Tuple: return &PyTuple_Type;
    case Declared::Set: return &PySet_Type;
    default: return nullptr;
  }
}

}  // namespace

py::object declared_default(const Param &param) {
  switch (param.fallback) {
    case Param::Default::Int: return py::int_(param.int_value);
    case Param::Default::Float: return py::float_(param.float_value);
    case Param::Default::Text: return py::str(param.text);
    case Param::Default::True: return py::bool_(true);
    case Param::Default::False: return py::bool_(false);
    default: return py::none();
  }
}

py::object check_declared(const Param &param, py::handle value) {
  const bool none_allowed = param.fallback == Param::Default::None;
  if (none_allowed && value.is_none()) return py::none();
  switch (param.type) {
    case Declared::Any: return py::reinterpret_borrow<py::object>(value);
    case Declared::Int: return real_as_int(value, param.name);
    case Declared::Bool: return py::bool_(truth(value));
    case Declared::Float: {
      // As a C double parameter takes it: numbers only ("must be real number, not str").
      const double number = PyFloat_AsDouble(value.ptr());
      if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
      return py::float_(number);
    }
    default: require_exact(value, exact_type(param.type), param.name);
  }
  return py::reinterpret_borrow<py::object>(value);
}

void check_declared_arguments(const Signature &signature, py::object *args) {
  for (std::size_t i = 0; i < signature.count; ++i) {
    args[i] = check_declared(signature.params[i], args[i]);
  }
}

void check_declared_result(Declared type, py::handle result) {
  PyTypeObject *expected = nullptr;
  if (type == Declared::Str || type == Declared::Dict || type == Declared::List) {
    expected = exact_type(type);
  }
  if (!expected || result.is_none() || Py_TYPE(result.ptr()) == expected) return;
  PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", expected->tp_name,
               Py_TYPE(result.ptr())->tp_name);
  throw py::error_already_set();
}

}  // namespace solvarin::support
