// Calls with keyword arguments through vectorcall, for hot paths that call a Python function
// with the same keywords every time (`sqlite3.connect(path, timeout=t)`,
// `json.dumps(v, ensure_ascii=False)`): the keyword names are one tuple of interned names
// made once, so no keyword dictionary is built per call.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

#include "solvarin/support/names.hpp"
#include "solvarin/support/objects.hpp"
#include "solvarin/support/once.hpp"

namespace solvarin::support {

namespace py = pybind11;

// A new tuple of the given names (interned str).
py::handle keyword_names(std::initializer_list<py::handle> names);

// The tuple of the names `Names` (interned str), made on first use and kept for the life of
// the process (a tuple's allocation can run a collection, so it is made under `Once`, not
// as a static's initialiser): `call_kw(connect, keywords<"timeout">(), path, timeout)`.
template <NameLiteral... Names>
py::handle keywords() {
  static Once<PyObject *> names;
  return names.get([] { return keyword_names({literals::operator""_n<Names>()...}).ptr(); });
}

// `fn(positional..., **{kwnames[i]: the values after them})`: the last len(kwnames) of
// `args` are the keywords' values.
template <class... Args>
py::object call_kw(py::handle fn, py::handle kwnames, const Args &...args) {
  PyObject *argv[] = {nullptr, py::handle(args).ptr()...};
  const size_t positional =
      sizeof...(Args) - static_cast<size_t>(PyTuple_GET_SIZE(kwnames.ptr()));
  return steal(PyObject_Vectorcall(fn.ptr(), argv + 1,
                                   positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
}

}  // namespace solvarin::support
