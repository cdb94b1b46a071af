// Argument checks and conversions shared by modules that take Python's own argument rules.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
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

// An integer argument given as any number (numbers.Number: int, float, bool, numpy
// scalars, Fraction, ...) converted by int() (a complex then fails with int()'s error); an
// exact int is kept; anything else raises the TypeError of require_exact naming it.
py::int_ number_as_int(py::handle value, const char *arg_name);

// The interpreter's float conversion (a float, an int, a bool, anything with __float__ or
// __index__); anything else raises its own TypeError ("must be real number, not str").
double as_double(py::handle value);
// The same conversion, anything else (a text, None, a complex) refused with the TypeError
// of require_exact: "Argument 'dt' has incorrect type (expected float, got str)".
double number_as_double(py::handle value, const char *arg_name);

// `a, b = value` as the interpreter unpacks it: at most one value past the two is drawn, and
// the errors carry the interpreter's texts ("cannot unpack non-iterable int object", "not
// enough values to unpack (expected 2, got 1)", "too many values to unpack (expected 2)").
std::pair<py::object, py::object> unpack_pair(py::handle value);

// The parameters of a function that binds its own arguments, in the shape of a `def`:
// positional parameters (the first ones possibly positional-only), *args, keyword-only
// parameters, **kwargs.
struct FastSignature {
  std::string qualname;
  std::vector<std::string> names;  // positional parameters (`self` included for methods),
                                   // then the keyword-only ones
  size_t required;                 // the first `required` positional names have no default
  bool positional_only = false;    // every positional parameter is positional-only (`/` last)
  bool var_positional = false;     // takes *args (accepted and ignored)
  // The last names of `names` are keyword-only, one flag each: true where it has no default.
  std::vector<bool> keyword_only_required = {};
  // With `positional_only` false: the first this many positional parameters are positional-only.
  size_t leading_positional_only = 0;
  bool var_keyword = false;  // takes **kwargs (unknown keywords accepted and ignored)
  // For the signature inspect reads: the default of each optional positional parameter in
  // order, as a literal ("True", "0", "'x'"); one without an entry reads None. The body
  // still receives a null handle for an absent argument and applies the default itself.
  std::vector<std::string> default_texts = {};
};

// Binds vectorcall arguments into `bound` (names.size() entries, null on entry; absent
// optional arguments stay null), or raises TypeError with the text CPython gives for a
// `def` of the same parameters, checking in its order: the keywords one by one, then the
// count of positional arguments, then the missing positional, then the missing keyword-only.
void bind_fast_arguments(const FastSignature &signature, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames, py::handle *bound);

}  // namespace solvarin::support
