// Call-time look-ups: module attributes, the message catalogue and Python's print.
#pragma once

#include <pybind11/pybind11.h>

#include "solvarin/support/output_gate.hpp"

#include <type_traits>
#include <utility>

namespace solvarin::support {

namespace py = pybind11;

// The module `import module` gives, at the moment of the call. A loaded module is taken
// straight from sys.modules, which skips the import machinery (about a microsecond a
// call); anything else is imported.
inline py::object loaded_module(const char *module) {
  py::str key(module);
  PyObject *loaded = PyImport_GetModule(key.ptr());
  if (!loaded && PyErr_Occurred()) throw py::error_already_set();
  if (loaded && loaded != Py_None) return py::reinterpret_steal<py::object>(loaded);
  Py_XDECREF(loaded);
  return py::module_::import(module);
}

// `module.name`, looked up at every call, so that a rebinding by tests or plugins takes
// effect at the next call.
inline py::object module_attr(const char *module, const char *name) {
  return loaded_module(module).attr(name);
}

// str() of a Python value or of a C++ value that pybind11 can convert.
template <typename T>
py::str str_of(T &&value) {
  if constexpr (std::is_convertible_v<T, py::object>) {
    return py::str(py::object(std::forward<T>(value)));
  } else if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>) {
    return py::str(py::reinterpret_borrow<py::object>(value));  // a handle: borrowed
  } else {
    return py::str(py::cast(std::forward<T>(value)));
  }
}

// The str() of each part (Python values, C strings, numbers) joined into one text, as an
// f-string of the same parts makes it.
template <typename... Parts>
py::str concat(Parts &&...parts) {
  static_assert(sizeof...(Parts) > 0, "concat of no parts");
  py::str texts[] = {str_of(std::forward<Parts>(parts))...};
  py::tuple items(sizeof...(Parts));
  for (size_t i = 0; i < sizeof...(Parts); ++i) {
    PyTuple_SET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i), texts[i].release().ptr());
  }
  // str.join of the texts, without looking the method up: the same text.
  PyObject *empty = PyUnicode_New(0, 0);
  if (!empty) throw py::error_already_set();
  PyObject *joined = PyUnicode_Join(empty, items.ptr());
  Py_DECREF(empty);
  if (!joined) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(joined);
}

// The template of message `key` in the active language (`lang.msg(key)`), filled in
// order with the str() of each value.
template <typename... Values>
py::str msg(const char *key, Values &&...values) {
  py::object lang = module_attr("solvarin_client.languages", "lang");
  py::object text = lang.attr("msg")(key);
  if constexpr (sizeof...(Values) == 0) {
    return py::str(text);
  } else {
    return py::str(text.attr("format")(str_of(std::forward<Values>(values))...));
  }
}

// `name` as a function of the module whose namespace is `ns` finds it: the module's
// globals, then the builtins; NameError otherwise. Read at call time, so a rebinding of
// the module attribute takes effect at the next call.
inline py::object global(py::handle ns, const char *name) {
  PyObject *value = PyDict_GetItemString(ns.ptr(), name);
  if (!value) value = PyDict_GetItemString(PyEval_GetBuiltins(), name);
  if (!value) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(value);
}

// The same for an interned name (`"name"_n`), for hot paths: no text made per look-up, and
// an error of the look-up itself (a key whose comparison fails) is raised, not swallowed.
inline py::object global(py::handle ns, py::handle name) {
  PyObject *value = PyDict_GetItemWithError(ns.ptr(), name.ptr());
  if (!value && !PyErr_Occurred()) {
    value = PyDict_GetItemWithError(PyEval_GetBuiltins(), name.ptr());
  }
  if (!value) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(value);
}

// Message `key` from the `lang` of the module whose namespace is `ns` (what that module's
// Python code would call), filled in order with the str() of each value.
template <typename... Values>
py::str msg_in(py::handle ns, const char *key, Values &&...values) {
  py::object text = global(ns, "lang").attr("msg")(key);
  if constexpr (sizeof...(Values) == 0) {
    return py::str(text);
  } else {
    return py::str(text.attr("format")(str_of(std::forward<Values>(values))...));
  }
}

// Python's print (its arguments: values, sep, end, file, flush), so output goes to the
// current sys.stdout and follows every redirection, each line written whole
// (support::print_call). It passes the output gate: once the interpreter has begun to
// exit, a thread other than the exiting one prints nothing.
template <typename... Args>
void print(Args &&...args) {
  auto call = py::detail::collect_arguments<py::return_value_policy::automatic_reference>(
      std::forward<Args>(args)...);
  print_call(call.args(), call.kwargs());
}

}  // namespace solvarin::support
