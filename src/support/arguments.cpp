/*
 * Matches the arguments of a Python call to named parameters and turns Python values into ints,
 * doubles and pairs, with error texts in the interpreter's style. bind_fast_arguments fills an
 * array of borrowed handles: positionals first, then keywords, then the checks for too many and
 * for missing arguments, which read what the earlier steps bound. The number converters stand
 * apart from the binding and differ in which types they let through and whose error the caller
 * sees. Failures leave as C++ exceptions carrying a Python error, so callers need the GIL and must
 * let the exception pass.
 */
#include "solvarin/support/arguments.hpp"

#include <algorithm>

#include "solvarin/support/errors.hpp"
#include "solvarin/support/lookup.hpp"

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
    // The dict lends its reference; a strong one keeps the module alive while the attribute
    // look-up below runs.
    owner = py::reinterpret_borrow<py::object>(module);
  } else {
    // Null from the look-up means either "not imported yet" or a failure, and only the pending
    // error tells them apart.
    if (PyErr_Occurred()) throw py::error_already_set();
    owner = py::reinterpret_steal<py::object>(PyImport_Import(module_name));
    if (!owner) throw py::error_already_set();
  }
  return owner.attr(real_name);
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the interpreter lists missing arguments.
std::string quoted_list(const std::vector<std::string> &items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    // Two items are parted by a lone space, so the "and " below gives "'a' and 'b'"; from three
    // on, the comma stays before "and".
    if (i > 0) text += items.size() > 2 ? ", " : " ";
    if (i > 0 && i + 1 == items.size()) text += "and ";
    text += "'" + items[i] + "'";
  }
  return text;
}

std::string plural(size_t count, const char *word) {
  return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

// Callers count on this not returning: bind_keywords would otherwise go on to index past the last
// name.
[[noreturn]] void argument_error(const FastSignature &signature, const std::string &text) {
  raise(PyExc_TypeError, signature.qualname + "() " + text);
}

bool same_name(PyObject *keyword, const std::string &name) {
  return PyUnicode_CompareWithASCIIString(keyword, name.c_str()) == 0;
}

// The names are ordered positional-only, other positional, keyword-only, and these counts are the
// borders. For f(a, /, b, *, c) they are total 3, positional 2, positional_only 1.
struct Shape {
  size_t total;            // every named parameter
  size_t positional;       // the positional ones (the keyword-only follow)
  size_t positional_only;  // the leading ones that no keyword may name
};

Shape shape_of(const FastSignature &signature) {
  Shape shape;
  shape.total = signature.names.size();
  // keyword_only_required has one flag for each keyword-only parameter, optional ones included, so
  // its size is their number: 5 names and 2 flags leave 3 positional. It must not exceed the
  // names, or the unsigned subtraction wraps.
  shape.positional = shape.total - signature.keyword_only_required.size();
  shape.positional_only =
      signature.positional_only ? shape.positional : signature.leading_positional_only;
  return shape;
}

// A keyword that names no parameter a keyword may name: the positional-only parameters
// that the call's keywords name (in parameter order, joined in one quoted text), else the
// keyword itself as unexpected.
[[noreturn]] void refuse_keyword(const FastSignature &signature, const Shape &shape,
                                 PyObject *kwnames, PyObject *keyword) {
  std::string named;
  // All the call's keywords are searched, not just the one that failed: for f(a, /) called with
  // x=1, a=2, the search stops at x, yet the error names a. Parameters form the outer loop to keep
  // their order in the text.
  for (size_t i = 0; i < shape.positional_only; ++i) {
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
      if (!same_name(PyTuple_GET_ITEM(kwnames, k), signature.names[i])) continue;
      named += (named.empty() ? "" : ", ") + signature.names[i];
    }
  }
  if (!named.empty()) {
    argument_error(signature, "got some positional-only arguments passed as keyword arguments: '" +
                                  named + "'");
  }
  argument_error(signature,
                 "got an unexpected keyword argument '" + std::string(py::str(keyword)) + "'");
}

void bind_keywords(const FastSignature &signature, const Shape &shape, PyObject *const *args,
                   Py_ssize_t nargs, PyObject *kwnames, py::handle *bound) {
  for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
    PyObject *keyword = PyTuple_GET_ITEM(kwnames, k);
    // Starting past the positional-only names lets a keyword spelled like one of them count as
    // unknown, so it can still belong to the variable keywords.
    size_t index = shape.positional_only;
    while (index < shape.total && !same_name(keyword, signature.names[index])) ++index;
    if (index == shape.total) {
      // Left unbound here; collecting the extra keywords is up to the caller.
      if (signature.var_keyword) continue;
      refuse_keyword(signature, shape, kwnames, keyword);
    }
    // The slot may have been filled by a positional or by an earlier keyword: f(a, b) called as
    // f(1, a=2) finds slot 0 taken.
    if (bound[index]) {
      argument_error(signature,
                     "got multiple values for argument '" + signature.names[index] + "'");
    }
    // Keyword values follow the positional ones in args, so the offset is the full nargs, even
    // when there are more positionals than parameters.
    bound[index] = args[nargs + k];
  }
}

// Needs the keywords bound already, since it counts the keyword-only ones given. With 1 of 2
// positionals required, 3 given and one keyword-only, the text is "takes from 1 to 2 positional
// arguments but 3 positional arguments (and 1 keyword-only argument) were given".
[[noreturn]] void too_many_positional(const FastSignature &signature, const Shape &shape,
                                      Py_ssize_t given, const py::handle *bound) {
  size_t keyword_only_given = 0;
  for (size_t i = shape.positional; i < shape.total; ++i) keyword_only_given += bound[i] ? 1 : 0;
  const size_t at_least = signature.required;
  std::string takes = at_least == shape.positional
                          ? plural(shape.positional, "positional argument")
                          : "from " + std::to_string(at_least) + " to " +
                                std::to_string(shape.positional) + " positional arguments";
  std::string counted = std::to_string(given);
  if (keyword_only_given > 0) {
    counted += given == 1 ? " positional argument" : " positional arguments";
    counted += " (and " + plural(keyword_only_given, "keyword-only argument") + ")";
  }
  argument_error(signature, "takes " + takes + " but " + counted +
                                (given == 1 && keyword_only_given == 0 ? " was" : " were") +
                                " given");
}

void require_present(const FastSignature &signature, const char *kind,
                     const std::vector<std::string> &missing) {
  if (missing.empty()) return;
  argument_error(signature, "missing " + std::to_string(missing.size()) + " required " + kind +
                                " argument" + (missing.size() == 1 ? "" : "s") + ": " +
                                quoted_list(missing));
}

}  // namespace

// Accepts numbers.Real and converts as int() does: 2.9 gives 2, -2.9 gives -2, and NaN or infinity
// raises. The type test comes first because PyNumber_Long would also parse text such as "12".
py::object real_as_int(py::handle value, const char *arg_name) {
  if (PyLong_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  // ints and floats (subclasses included) are registered numbers.Real: no ABC look-up.
  const int real = PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())
                       ? 1
                       : PyObject_IsInstance(value.ptr(), numbers_real().ptr());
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

// Wider than real_as_int: the number protocol is enough, so a Decimal, which is no numbers.Real,
// is converted too.
py::object number_as_exact_int(py::handle value, const char *arg_name) {
  if (PyLong_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  if (!PyNumber_Check(value.ptr())) require_exact(value, &PyLong_Type, arg_name);
  PyObject *converted = PyNumber_Long(value.ptr());
  if (!converted) {
    // Catching takes the pending error away, leaving room for the new message. Other errors, such
    // as the OverflowError for infinity, go on unchanged.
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

// Text and None skip the numbers.Number look-up, as neither can pass it. A complex does pass, and
// then fails in PyNumber_Long with the interpreter's own TypeError.
py::int_ number_as_int(py::handle value, const char *arg_name) {
  PyObject *object = value.ptr();
  if (PyLong_CheckExact(object)) return py::reinterpret_borrow<py::int_>(value);
  bool number = PyLong_Check(object) || PyFloat_Check(object);
  if (!number && !PyUnicode_Check(object) && !value.is_none()) {
    // A failed check returns -1, which reads as true here, so the error test must come before
    // number is used.
    number = PyObject_IsInstance(object, module_attr("numbers", "Number").ptr()) != 0;
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  if (!number) require_exact(value, &PyLong_Type, arg_name);
  PyObject *converted = PyNumber_Long(object);
  if (!converted) throw py::error_already_set();
  return py::reinterpret_steal<py::int_>(converted);
}

double as_double(py::handle value) {
  const double result = PyFloat_AsDouble(value.ptr());
  // -1.0 is also an ordinary result; only a pending error makes it a failure.
  if (result == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return result;
}

double number_as_double(py::handle value, const char *arg_name) {
  PyObject *object = value.ptr();
  if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
  if (!PyNumber_Check(object)) require_exact(value, &PyFloat_Type, arg_name);
  const double result = PyFloat_AsDouble(object);
  if (result == -1.0 && PyErr_Occurred()) {
    // A number with no real value (a complex) is a wrong type, as for a text.
    py::error_already_set caught;
    // An int too large for a double raises OverflowError, which is passed on as it is.
    if (!matches(caught, PyExc_TypeError)) throw caught;
    require_exact(value, &PyFloat_Type, arg_name);
  }
  return result;
}

// bound needs a slot for each name, all null on entry, since a non-null slot means "given". The
// handles are borrowed and last only as long as args. Optional parameters not given stay null for
// the caller to fill in.
void bind_fast_arguments(const FastSignature &signature, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames, py::handle *bound) {
  const Shape shape = shape_of(signature);
  const auto positional = static_cast<Py_ssize_t>(shape.positional);
  // Capped at the positional count, as the slots after it belong to keyword-only parameters; any
  // surplus stays in args.
  for (Py_ssize_t i = 0; i < std::min(nargs, positional); ++i) bound[i] = args[i];
  if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
    bind_keywords(signature, shape, args, nargs, kwnames, bound);
  }
  if (nargs > positional && !signature.var_positional) {
    too_many_positional(signature, shape, nargs, bound);
  }
  std::vector<std::string> missing;
  for (size_t i = 0; i < signature.required; ++i) {
    if (!bound[i]) missing.push_back(signature.names[i]);
  }
  // Throws unless the list is empty, so the same vector can be reused below for the keyword-only
  // names.
  require_present(signature, "positional", missing);
  for (size_t i = shape.positional; i < shape.total; ++i) {
    if (!bound[i] && signature.keyword_only_required[i - shape.positional]) {
      missing.push_back(signature.names[i]);
    }
  }
  require_present(signature, "keyword-only", missing);
}

std::pair<py::object, py::object> unpack_pair(py::handle value) {
  PyObject *v = value.ptr();
  // Exact tuples only: a subclass may define its own __iter__, which the general path respects.
  if (PyTuple_CheckExact(v) && PyTuple_GET_SIZE(v) == 2) {
    return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(v, 0)),
            py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(v, 1))};
  }
  PyObject *iterator = PyObject_GetIter(v);
  if (!iterator) {
    PyTypeObject *type = Py_TYPE(v);
    // The message is replaced only when the type offers no iteration at all; a TypeError raised
    // inside its own __iter__ is kept.
    if (PyErr_ExceptionMatches(PyExc_TypeError) && !type->tp_iter && !PySequence_Check(v)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", type->tp_name);
    }
    throw py::error_already_set();
  }
  // Owns the iterator on every exit below, while the raw pointer stays in use for drawing.
  py::object values = py::reinterpret_steal<py::object>(iterator);
  py::object drawn[2];
  for (int count = 0; count < 2; ++count) {
    PyObject *next = PyIter_Next(iterator);
    if (!next) {
      // Null means exhausted or failed. If exhausted, count is the number already drawn, so a
      // one-item list reports "got 1".
      if (PyErr_Occurred()) throw py::error_already_set();
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", count);
      throw py::error_already_set();
    }
    drawn[count] = py::reinterpret_steal<py::object>(next);
  }
  // A third draw proves the end was reached; an endless generator is therefore refused after three
  // items instead of being run on.
  PyObject *extra = PyIter_Next(iterator);
  if (extra) {
    Py_DECREF(extra);
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    throw py::error_already_set();
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return {drawn[0], drawn[1]};
}

}  // namespace solvarin::support
