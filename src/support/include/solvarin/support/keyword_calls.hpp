// Calls with keyword arguments through vectorcall, for hot paths that call a Python function
// with the same keywords every time (`sqlite3.connect(path, timeout=t)`,
// `json.dumps(v, ensure_ascii=False)`): the keyword names are one tuple of interned names
// made once, so no keyword dictionary is built per call.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

#include "solvarin/support/objects.hpp"

namespace solvarin::support {

namespace py = pybind11;

// A tuple of the given names (interned str), made by the caller once and kept for the life
// of the process: `static const py::handle kw = keyword_names({"timeout"_n});`.
py::handle keyword_names(std::initializer_list<py::handle> names);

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
