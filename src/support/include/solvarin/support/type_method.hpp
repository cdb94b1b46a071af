// A method that a hot path calls on objects of a type nobody can change (sqlite3's
// connections, cursors and rows among them).
//
// `obj.name(args...)` looks the name up on the object's type, and in its instance dict, at
// every call. For an object whose type and every base of it are immutable (Python code can
// set, replace or remove none of their attributes), that keeps the default attribute access
// and gives its instances no dict, that look-up finds the same attribute every time:
// `TypeMethod` finds it once per type and, while it is a method descriptor, calls it as the
// interpreter calls a method found that way, the object as its first argument. An object of
// any other type, or a name that finds anything else, is called through `call_method`.
#pragma once

#include <pybind11/pybind11.h>

#include "solvarin/support/objects.hpp"

namespace solvarin::support {

namespace py = pybind11;

class TypeMethod {
 public:
  // `name`: the method's name (a literal). An instance lives as long as the process (a
  // static of the code that calls it); it keeps the last type it met alive.
  constexpr explicit TypeMethod(const char *name) : text_(name) {}

  // `obj.name(args...)` (inlined: a hot path's statements run one frame below it).
  template <class... Args>
  [[gnu::always_inline]] py::object call(py::handle obj, const Args &...args) {
    PyObject *argv[] = {obj.ptr(), py::handle(args).ptr()...};
    constexpr size_t count = 1 + sizeof...(Args);
    PyTypeObject *type = Py_TYPE(obj.ptr());
    PyObject *method = type == type_ ? method_ : find(type);
    if (method) return steal(PyObject_Vectorcall(method, argv, count, nullptr));
    return steal(PyObject_VectorcallMethod(name(), argv, count | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nullptr));
  }

 private:
  // The method descriptor to call for objects of `type` (kept as the type met last), or null
  // when they take the ordinary look-up.
  PyObject *find(PyTypeObject *type);
  PyObject *name();

  const char *text_;
  PyObject *name_ = nullptr;        // interned at the first use, kept for the process
  PyTypeObject *type_ = nullptr;    // the type met last (a reference kept)
  PyObject *method_ = nullptr;      // its method under the name, held by its dict; or null
};

}  // namespace solvarin::support
