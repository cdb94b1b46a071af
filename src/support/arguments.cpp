#include "solvarin/support/arguments.hpp"

#include <algorithm>

#include "solvarin/support/errors.hpp"

namespace solvarin::support {

namespace {

// numbers.Real, taken from sys.modules once `numbers` is imported: the check runs on every
// call of the transfer paths, where the import machinery would cost more than the call.
py::object numbers_real() {
  static PyObject *const module_name = PyUnicode_InternFromString("numbers");
  static PyObject *const real_name = PyUnicode_InternFromString("Real");
  if (!module_name || !real_name) throw py::error_already_set();
  PyObject *module = PyDict_GetItemWithError(PyImport_GetModuleDict(), module_name);
  py::object owner;
  if (module) {
    owner = py::reinterpret_borrow<py::object>(module);
  } else {
    if (PyErr_Occurred()) throw py::error_already_set();
    owner = py::reinterpret_steal<py::object>(PyImport_Import(module_name));
    if (!owner) throw py::error_already_set();
  }
  return owner.attr(real_name);
}

std::string quoted_list(const std::vector<std::string> &items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += items.size() > 2 ? ", " : " ";
    if (i > 0 && i + 1 == items.size()) text += "and ";
    text += "'" + items[i] + "'";
  }
  return text;
}

[[noreturn]] void argument_error(const FastSignature &signature, const std::string &text) {
  raise(PyExc_TypeError, signature.qualname + "() " + text);
}

size_t index_of(const FastSignature &signature, PyObject *keyword) {
  size_t index = 0;
  while (index < signature.names.size() &&
         PyUnicode_CompareWithASCIIString(keyword, signature.names[index].c_str()) != 0) {
    ++index;
  }
  return index;
}

[[noreturn]] void unexpected_keyword(const FastSignature &signature, PyObject *keyword) {
  argument_error(signature,
                 "got an unexpected keyword argument '" + std::string(py::str(keyword)) + "'");
}

// Keywords are refused, an unknown one first; else all of them are named.
[[noreturn]] void refuse_keywords(const FastSignature &signature, PyObject *kwnames) {
  std::vector<std::string> given;
  for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
    PyObject *keyword = PyTuple_GET_ITEM(kwnames, k);
    if (index_of(signature, keyword) == signature.names.size()) {
      unexpected_keyword(signature, keyword);
    }
    given.push_back(py::str(keyword));
  }
  std::string text = "got some positional-only arguments passed as keyword arguments: ";
  for (size_t i = 0; i < given.size(); ++i) text += (i ? ", '" : "'") + given[i] + "'";
  argument_error(signature, text);
}

void bind_keywords(const FastSignature &signature, PyObject *const *args, Py_ssize_t nargs,
                   PyObject *kwnames, py::handle *bound) {
  for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
    PyObject *keyword = PyTuple_GET_ITEM(kwnames, k);
    const size_t index = index_of(signature, keyword);
    if (index == signature.names.size()) unexpected_keyword(signature, keyword);
    if (bound[index]) {
      argument_error(signature,
                     "got multiple values for argument '" + signature.names[index] + "'");
    }
    bound[index] = args[nargs + k];
  }
}

}  // namespace

py::object real_as_int(py::handle value, const char *arg_name) {
  const int real = PyObject_IsInstance(value.ptr(), numbers_real().ptr());
  if (real < 0) throw py::error_already_set();
  if (!real) {
    PyErr_Format(PyExc_TypeError, "Argument '%s' has incorrect type (expected int, got %s)",
                 arg_name, Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
  }
  PyObject *converted = PyNumber_Long(value.ptr());
  if (!converted) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(converted);
}

py::object real_as_int_or_none(py::handle value, const char *arg_name) {
  if (value.is_none()) return py::none();
  return real_as_int(value, arg_name);
}

py::object number_as_exact_int(py::handle value, const char *arg_name) {
  if (PyLong_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  if (!PyNumber_Check(value.ptr())) require_exact(value, &PyLong_Type, arg_name);
  PyObject *converted = PyNumber_Long(value.ptr());
  if (!converted) {
    py::error_already_set caught;
    // A number without an integer form (a complex) is a wrong type, as for a text.
    if (!matches(caught, PyExc_TypeError)) throw caught;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected int, got %.200s)",
                 arg_name, Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::object result = py::reinterpret_steal<py::object>(converted);
  // int() of an object whose __int__ returns an int subclass keeps the subclass.
  if (!PyLong_CheckExact(result.ptr())) {
    result = py::reinterpret_steal<py::object>(PyNumber_Long(result.ptr()));
    if (!result) throw py::error_already_set();
  }
  return result;
}

void bind_fast_arguments(const FastSignature &signature, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames, py::handle *bound) {
  const auto total = static_cast<Py_ssize_t>(signature.names.size());
  for (Py_ssize_t i = 0; i < std::min(nargs, total); ++i) bound[i] = args[i];
  if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
    if (signature.positional_only) refuse_keywords(signature, kwnames);
    bind_keywords(signature, args, nargs, kwnames, bound);
  }
  if (nargs > total && !signature.var_positional) {
    const auto required = static_cast<Py_ssize_t>(signature.required);
    std::string takes =
        required == total ? std::to_string(total) + " positional argument" + (total == 1 ? "" : "s")
                          : "from " + std::to_string(required) + " to " + std::to_string(total) +
                                " positional arguments";
    argument_error(signature, "takes " + takes + " but " + std::to_string(nargs) +
                                  (nargs == 1 ? " was" : " were") + " given");
  }
  std::vector<std::string> missing;
  for (size_t i = 0; i < signature.required; ++i) {
    if (!bound[i]) missing.push_back(signature.names[i]);
  }
  if (!missing.empty()) {
    argument_error(signature, "missing " + std::to_string(missing.size()) +
                                  " required positional argument" +
                                  (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
  }
}

}  // namespace solvarin::support
