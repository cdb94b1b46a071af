// Interned names for the attribute and key look-ups of hot paths.
//
// Python finds an interned name through its attribute caches, as it does the names in its
// own code, instead of hashing and searching afresh on every call. The names are kept for
// the life of the process, as interned names are.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>

namespace solvarin::support {

namespace py = pybind11;

// The interned str of `text`, a reference owned for the life of the process.
inline PyObject *intern(const char *text) {
  PyObject *name = PyUnicode_InternFromString(text);
  if (!name) throw py::error_already_set();
  return name;
}

template <size_t N>
struct NameLiteral {
  char text[N];
  constexpr NameLiteral(const char (&source)[N]) { std::copy_n(source, N, text); }
};

namespace literals {

// `"name"_n`: the interned name, made once per literal.
template <NameLiteral L>
py::handle operator""_n() {
  static const py::handle name = intern(L.text);
  return name;
}

}  // namespace literals

}  // namespace solvarin::support
