// A function-like callable whose body binds its own arguments by Python's rules.
//
// For entry points whose argument errors must read as the interpreter's own ("f() missing 1
// required positional argument: 'b'") and that are called often enough for pybind11's
// dispatcher to show: the body is a METH_FASTCALL | METH_KEYWORDS function that binds through
// bind_fast_arguments, then calls a C++ callable with the bound arguments.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

#include "solvarin/support/arguments.hpp"
#include "solvarin/support/function.hpp"

namespace solvarin::support {

namespace py = pybind11;

// Receives `signature.names.size()` arguments; an absent optional one is a null handle.
using FastBody = std::function<py::object(const py::handle *bound)>;

// Wraps `body` as a function-like object (see function.hpp) named by `names`, with `doc` as
// __doc__ (None leaves it None). inspect.signature reads the parameters of `signature`.
py::object make_fast_function(const FunctionNames &names, FastSignature signature, FastBody body,
                              py::object doc);

// `function(*args)` for `nargs` positional arguments. While `function` is a fast function
// (made by make_fast_function in any module) whose parameters are exactly `nargs` required
// positional ones, its body runs at once: binding could only leave the arguments where they
// are, so only the call protocol's layers are skipped, and the body's errors leave as they
// would through the call. Anything else is called as it is.
py::object call_fast(py::handle function, PyObject *const *args, size_t nargs);

// Defines module function `m.name` whose qualname is its name.
py::object def_fast(py::module_ &m, const char *name, std::vector<std::string> parameters,
                    size_t required, FastBody body, py::object doc);

}  // namespace solvarin::support
