#include "solvarin/support/errors.hpp"

namespace solvarin::support {

namespace {

[[noreturn]] void raise_not_exception() {
  PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
  throw py::error_already_set();
}

// `exc_type(arg)`, which must be an exception, as `raise exc_type(arg)` requires.
py::object make_exception(py::handle exc_type, py::handle arg) {
  py::object exc = py::reinterpret_borrow<py::object>(exc_type)(arg);
  require_exception(exc);
  return exc;
}

// Sets the error without the implicit chaining of PyErr_SetObject, so that the chain
// prepared on `exc` stays exactly as it is.
[[noreturn]] void throw_prepared(py::object exc) {
  require_exception(exc);
  PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr()));
  Py_INCREF(type);
  PyObject *tb = PyException_GetTraceback(exc.ptr());
  PyErr_Restore(type, exc.release().ptr(), tb);
  throw py::error_already_set();
}

void require_exception_or_none(py::handle value, const char *what) {
  if (value.is_none() || is_exception(value)) return;
  PyErr_Format(PyExc_TypeError, "exception %s must be None or derive from BaseException", what);
  throw py::error_already_set();
}

}  // namespace

void require_exception(py::handle value) {
  if (!is_exception(value)) raise_not_exception();
}

py::object exception_traceback(py::handle exc) {
  require_exception(exc);
  PyObject *tb = PyException_GetTraceback(exc.ptr());
  return tb ? py::reinterpret_steal<py::object>(tb) : py::none();
}

void set_exception_traceback(py::handle exc, py::handle tb) {
  require_exception(exc);
  if (PyException_SetTraceback(exc.ptr(), tb.ptr()) != 0) throw py::error_already_set();
}

void set_exception_cause(py::handle exc, py::handle cause) {
  require_exception(exc);
  require_exception_or_none(cause, "cause");
  PyException_SetCause(exc.ptr(), cause.is_none() ? nullptr : cause.inc_ref().ptr());
}

void set_exception_context(py::handle exc, py::handle context) {
  require_exception(exc);
  require_exception_or_none(context, "context");
  PyException_SetContext(exc.ptr(), context.is_none() ? nullptr : context.inc_ref().ptr());
}

py::object exception_value(const py::error_already_set &caught) {
  py::object value = caught.value();
  if (caught.trace() && PyExceptionInstance_Check(value.ptr())) {
    py::object current = py::reinterpret_steal<py::object>(PyException_GetTraceback(value.ptr()));
    if (!current) PyException_SetTraceback(value.ptr(), caught.trace().ptr());
  }
  return value;
}

void raise(py::handle exc_type, py::handle arg) {
  PyErr_SetObject(exc_type.ptr(), arg.ptr());
  throw py::error_already_set();
}

void raise(py::handle exc_type, const std::string &text) { raise(exc_type, py::str(text)); }

void raise_in_handler(py::handle exc_type, py::handle arg, const py::error_already_set &caught) {
  py::object exc = make_exception(exc_type, arg);
  PyException_SetContext(exc.ptr(), exception_value(caught).release().ptr());
  throw_prepared(std::move(exc));
}

void raise_in_handler(py::handle exc_type, const std::string &text,
                      const py::error_already_set &caught) {
  raise_in_handler(exc_type, py::str(text), caught);
}

void raise_from(py::handle exc_type, py::handle arg, const py::error_already_set &caught) {
  py::object exc = make_exception(exc_type, arg);
  py::object cause = exception_value(caught);
  PyException_SetContext(exc.ptr(), cause.inc_ref().ptr());
  PyException_SetCause(exc.ptr(), cause.release().ptr());  // also sets __suppress_context__
  throw_prepared(std::move(exc));
}

void raise_from(py::handle exc_type, const std::string &text, const py::error_already_set &caught) {
  raise_from(exc_type, py::str(text), caught);
}

void reraise(py::handle exc_value) {
  if (PyExceptionClass_Check(exc_value.ptr())) {
    // `raise Cls`: the class called with no arguments, chained to whatever is being handled.
    py::object exc = py::reinterpret_borrow<py::object>(exc_value)();
    if (!is_exception(exc)) {
      PyErr_Format(PyExc_TypeError,
                   "calling %R should have returned an instance of BaseException, not %.200s",
                   exc_value.ptr(), Py_TYPE(exc.ptr())->tp_name);
      throw py::error_already_set();
    }
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
  }
  throw_prepared(py::reinterpret_borrow<py::object>(exc_value));
}

void require_exact(py::handle value, PyTypeObject *expected, const char *arg_name) {
  if (Py_TYPE(value.ptr()) == expected) return;
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
               arg_name, expected->tp_name, Py_TYPE(value.ptr())->tp_name);
  throw py::error_already_set();
}

void require_exact(py::handle value, py::handle expected_type, const char *arg_name) {
  require_exact(value, reinterpret_cast<PyTypeObject *>(expected_type.ptr()), arg_name);
}

void require_exact_or_none(py::handle value, PyTypeObject *expected, const char *arg_name) {
  if (!value.is_none()) require_exact(value, expected, arg_name);
}

py::object new_exception_type(const char *dotted_name, py::handle base, const char *doc) {
  PyObject *type = PyErr_NewExceptionWithDoc(dotted_name, doc, base.ptr(), nullptr);
  if (!type) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(type);
}

}  // namespace solvarin::support
