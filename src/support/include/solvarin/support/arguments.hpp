// Argument checks and conversions shared by modules that take Python's own argument rules.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace solvarin::support {

namespace py = pybind11;

// An integer argument given as any real number (numbers.Real, truth values included),
// converted as int() does; anything else raises TypeError("Argument 'NAME' has incorrect
// type (expected int, got T)").
py::object real_as_int(py::handle value, const char *arg_name);
// The same, letting None pass as None.
py::object real_as_int_or_none(py::handle value, const char *arg_name);

// An exact int is kept; any other number with an integer form goes through int() and
// comes back as an exact int (2.9 gives 2, True gives 1); anything else, a complex
// included, raises the TypeError of require_exact naming the argument.
py::object number_as_exact_int(py::handle value, const char *arg_name);

// The parameters of a function called through vectorcall that binds its own arguments.
struct FastSignature {
  std::string qualname;
  std::vector<std::string> names;  // `self` included for methods
  size_t required;                 // the first `required` names have no default
  bool positional_only = false;    // as `def f(a, b, /)`
  bool var_positional = false;     // takes *args (accepted and ignored)
};

// Binds vectorcall arguments into `bound` (names.size() entries, null on entry; absent
// optional arguments stay null), or raises TypeError with the interpreter's text, checking
// in its order: keywords, then the count of positional arguments, then what is missing.
void bind_fast_arguments(const FastSignature &signature, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames, py::handle *bound);

}  // namespace solvarin::support
