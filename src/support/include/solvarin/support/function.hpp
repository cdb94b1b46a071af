// The function-like callable: what a `def` statement would make, with a C++ body.
//
// The object carries __name__, __qualname__, __module__, __doc__, __dict__ (so that
// functools.wraps, __wrapped__, __annotations__ and __signature__ can be set on it), binds
// as a method through __get__ when stored in a class, and calls its body through
// vectorcall. Argument parsing (names, defaults, keywords) is pybind11's.
#pragma once

#include <pybind11/pybind11.h>

#include <solvarin/support/owned_result.hpp>

#include <string>
#include <utility>

namespace solvarin::support {

namespace py = pybind11;

struct FunctionNames {
  std::string name;
  std::string qualname;  // defaults to `name`
  std::string module;    // the defining module's dotted name
};

// Wraps `body` (any callable) as a function-like object. `doc` None leaves __doc__ None.
py::object wrap_function(py::object body, const FunctionNames &names, py::object doc);

// The function type itself (one per process).
py::handle function_type();

// The body of `function` when it is of the function type (borrowed), else null.
PyObject *function_body(py::handle function);

// Builds the body from a C++ callable and pybind11 extras (py::arg, defaults, a `const
// char *` docstring). The docstring, if any, becomes __doc__ verbatim.
template <typename F, typename... Extra>
py::object make_function(FunctionNames names, F &&f, const Extra &...extra) {
  static_assert(owned_result<call_result_t<F>>);
  py::object body;
  {
    py::options options;
    options.disable_function_signatures();
    // pybind11 names the body by the qualified name: its argument errors then say
    // "Cls.method(): ...", and a member named __init__ is not taken for a pybind11
    // constructor.
    if (names.qualname.empty()) names.qualname = names.name;
    body = py::cpp_function(std::forward<F>(f), py::name(names.qualname.c_str()), extra...);
  }
  py::object doc = body.attr("__doc__");
  if (!py::isinstance<py::str>(doc) || py::len(doc) == 0) doc = py::none();
  return wrap_function(std::move(body), names, std::move(doc));
}

// Defines module function `m.name`.
template <typename F, typename... Extra>
py::object def(py::module_ &m, const char *name, F &&f, const Extra &...extra) {
  py::object fn = make_function({name, name, py::str(m.attr("__name__"))},
                                std::forward<F>(f), extra...);
  m.attr(name) = fn;
  return fn;
}

}  // namespace solvarin::support
