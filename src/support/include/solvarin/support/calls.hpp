// Calls through vectorcall, for hot paths that drive Python callables from C++: no argument
// tuple and, for methods, no bound method object, as the interpreter itself calls them.
#pragma once

#include <pybind11/pybind11.h>

#include "solvarin/support/objects.hpp"

namespace solvarin::support {

namespace py = pybind11;

// `fn(args...)`.
template <class... Args>
py::object call(py::handle fn, const Args &...args) {
  PyObject *argv[] = {nullptr, py::handle(args).ptr()...};
  return steal(PyObject_Vectorcall(fn.ptr(), argv + 1,
                                   sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// `obj.name(args...)`; `name` an interned str.
template <class... Args>
py::object call_method(py::handle obj, py::handle name, const Args &...args) {
  PyObject *argv[] = {obj.ptr(), py::handle(args).ptr()...};
  return steal(PyObject_VectorcallMethod(
      name.ptr(), argv, (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// `obj.name(positional..., **{kwnames[i]: the values after them})`: `kwnames` a tuple of
// interned names, the last len(kwnames) of `args` their values.
template <class... Args>
py::object call_method_kw(py::handle obj, py::handle name, py::handle kwnames,
                          const Args &...args) {
  PyObject *argv[] = {obj.ptr(), py::handle(args).ptr()...};
  const size_t positional = 1 + sizeof...(Args) - static_cast<size_t>(PyTuple_GET_SIZE(kwnames.ptr()));
  return steal(PyObject_VectorcallMethod(name.ptr(), argv,
                                         positional | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         kwnames.ptr()));
}

// `obj.name = value`.
inline void set_attr(py::handle obj, py::handle name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// `obj.name`.
inline py::object get_attr(py::handle obj, py::handle name) {
  return steal(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

// `obj.name` and `obj.name = value` for attributes kept in the instance's own dict, for hot
// paths that read and write many of them: while the class (and its bases) define nothing
// under `name` and keep the default attribute access (no __getattribute__, __getattr__
// or __setattr__ of their own), the instance dict is read or written directly, which is
// exactly what the default access does then; anything else takes the full path.
inline PyObject **plain_instance_dict(py::handle obj, py::handle name, bool for_write) {
  PyTypeObject *type = Py_TYPE(obj.ptr());
  if (for_write ? type->tp_setattro != PyObject_GenericSetAttr
                : type->tp_getattro != PyObject_GenericGetAttr) {
    return nullptr;
  }
  if (_PyType_Lookup(type, name.ptr())) return nullptr;
  PyObject **dict = _PyObject_GetDictPtr(obj.ptr());
  return dict && *dict ? dict : nullptr;
}

inline py::object instance_get(py::handle obj, py::handle name) {
  if (PyObject **dict = plain_instance_dict(obj, name, false)) {
    PyObject *value = PyDict_GetItemWithError(*dict, name.ptr());
    if (value) return borrow(value);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  return get_attr(obj, name);  // also for the AttributeError of a missing one
}

inline void instance_set(py::handle obj, py::handle name, py::handle value) {
  if (PyObject **dict = plain_instance_dict(obj, name, true)) {
    if (PyDict_SetItem(*dict, name.ptr(), value.ptr()) != 0) throw py::error_already_set();
    return;
  }
  set_attr(obj, name, value);
}

// `mapping[key]`, an exact dict read directly (KeyError(key) when missing, as dict raises it
// for a str key).
inline py::object get_item(py::handle mapping, py::handle key) {
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (value) return borrow(value);
    if (!PyErr_Occurred()) {
      PyObject *args = PyTuple_Pack(1, key.ptr());  // KeyError((key,)) shows as KeyError(key)
      if (args) {
        PyErr_SetObject(PyExc_KeyError, args);
        Py_DECREF(args);
      }
    }
    throw py::error_already_set();
  }
  return steal(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

// `mapping.get(key, fallback)`, an exact dict read directly.
inline py::object get_item_or(py::handle mapping, py::handle key, py::handle fallback) {
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (value) return borrow(value);
    if (PyErr_Occurred()) throw py::error_already_set();
    return borrow(fallback);
  }
  PyObject *get = PyUnicode_InternFromString("get");
  if (!get) throw py::error_already_set();
  py::object name = py::reinterpret_steal<py::object>(get);
  return call_method(mapping, name, key, fallback);
}

// `mapping[key] = value`.
inline void set_item(py::handle mapping, py::handle key, py::handle value) {
  if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

}  // namespace solvarin::support
