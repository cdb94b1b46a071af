// Raising Python exceptions from C++ the way Python code would.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace solvarin::support {

namespace py = pybind11;

// Raises `exc_type(arg)`. Like a `raise` statement, the exception being handled by the
// calling Python code (if any) becomes its __context__.
[[noreturn]] void raise(py::handle exc_type, py::handle arg);
[[noreturn]] void raise(py::handle exc_type, const std::string &text);

// Raises `exc_type(arg)` as a `raise` inside `except` would: `caught` becomes the new
// exception's __context__, no __cause__ is set.
[[noreturn]] void raise_in_handler(py::handle exc_type, py::handle arg,
                                   const py::error_already_set &caught);
[[noreturn]] void raise_in_handler(py::handle exc_type, const std::string &text,
                                   const py::error_already_set &caught);

// Raises `exc_type(arg) from caught`: explicit __cause__, context suppressed in display.
[[noreturn]] void raise_from(py::handle exc_type, py::handle arg,
                             const py::error_already_set &caught);
[[noreturn]] void raise_from(py::handle exc_type, const std::string &text,
                             const py::error_already_set &caught);

// Re-raises an exception object exactly as it is (its own __context__ and __cause__). An
// exception class is called with no arguments and raised, as `raise Cls` does; anything else
// raises TypeError("exceptions must derive from BaseException"), as Python does.
[[noreturn]] void reraise(py::handle exc_value);

// True for an exception instance (an instance of BaseException or a subclass).
inline bool is_exception(py::handle value) { return PyExceptionInstance_Check(value.ptr()) != 0; }

// Raises TypeError("exceptions must derive from BaseException") for anything but an exception
// instance. Every read or write of an exception's traceback, cause or context goes through
// the checked calls below, which check first: the C API takes any object for an exception.
void require_exception(py::handle value);

// `exc.__traceback__` (None when it has none).
py::object exception_traceback(py::handle exc);
// `exc.__traceback__ = tb`; `tb` a traceback or None.
void set_exception_traceback(py::handle exc, py::handle tb);
// `exc.__cause__ = cause` (an exception, or None for `from None`); also sets
// __suppress_context__, as `raise ... from` does.
void set_exception_cause(py::handle exc, py::handle cause);
// `exc.__context__ = context` (an exception or None).
void set_exception_context(py::handle exc, py::handle context);

// True when `caught` is an instance of `exc_type` (as `except exc_type:` would test).
inline bool matches(const py::error_already_set &caught, py::handle exc_type) {
  return PyErr_GivenExceptionMatches(caught.type().ptr(), exc_type.ptr()) != 0;
}

// The exception object of `caught`, with its traceback attached.
py::object exception_value(const py::error_already_set &caught);

// Makes `caught` the exception being handled while the scope lives, as an `except` block
// does: whatever Python raises meanwhile gets it as __context__ from the interpreter itself
// (with its own cycle checks). Needs the GIL.
class HandlingScope {
 public:
  explicit HandlingScope(const py::error_already_set &caught)
      : previous_(py::reinterpret_steal<py::object>(PyErr_GetHandledException())) {
    PyErr_SetHandledException(exception_value(caught).ptr());
  }
  ~HandlingScope() { PyErr_SetHandledException(previous_.ptr()); }
  HandlingScope(const HandlingScope &) = delete;
  HandlingScope &operator=(const HandlingScope &) = delete;

 private:
  py::object previous_;
};

// The exact-type argument check: refuses any other type, subclasses included, with the
// runtime's text "Argument 'NAME' has incorrect type (expected T, got U)".
void require_exact(py::handle value, PyTypeObject *expected, const char *arg_name);
void require_exact(py::handle value, py::handle expected_type, const char *arg_name);
// The same check, letting None pass.
void require_exact_or_none(py::handle value, PyTypeObject *expected, const char *arg_name);

// Exception family made with PyErr_NewException: `dotted_name` is "module.ClassName".
py::object new_exception_type(const char *dotted_name, py::handle base = PyExc_Exception,
                              const char *doc = nullptr);

}  // namespace solvarin::support
