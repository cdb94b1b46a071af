// exception_wrapper(f): the studio functions' decorator. f's own result passes unchanged;
// an ordinary exception becomes the failure envelope Resp({}, message, 1)().
#include <solvarin/support.hpp>

#include <string>

namespace py = pybind11;
namespace support = solvarin::support;

namespace {

// str(text).replace(prefix, "").replace(")", "").strip("'")
py::object strip_kind(py::handle exc, const char *prefix) {
  py::object text = py::str(exc);
  text = text.attr("replace")(prefix, "").attr("replace")(")", "");
  return text.attr("strip")("'");
}

// The failure message, by the first rule that fits: a connection failure of requests gives
// its first argument's text (the exception's own text when it was raised without one), a
// runtime or value error its text without the kind's prefix and closing parentheses, anything
// else its text.
py::object failure_message(py::handle ns, py::handle exc) {
  if (support::is_instance(exc, support::global(ns, "ConnectionError"))) {
    py::tuple args = exc.attr("args");
    return args.empty() ? py::str(exc) : py::str(args[0]);
  }
  if (support::is_instance(exc, PyExc_RuntimeError)) return strip_kind(exc, "RuntimeError(");
  if (support::is_instance(exc, PyExc_ValueError)) return strip_kind(exc, "ValueError(");
  return py::str(exc);
}

py::object exception_wrapper(py::dict ns, py::object f) {
  py::object wrapper = support::make_function(
      {"wrapper", "exception_wrapper.<locals>.wrapper", py::str(ns["__name__"])},
      [ns, f](py::args args, py::kwargs kwargs) -> py::object {
        try {
          return f(*args, **kwargs);
        } catch (py::error_already_set &e) {
          if (!support::matches(e, PyExc_Exception)) throw;
          support::HandlingScope scope(e);
          py::object message = failure_message(ns, e.value());
          py::object resp = support::global(ns, "Resp")(py::dict(), message, 1);
          return resp();
        }
      });
  support::module_attr("functools", "update_wrapper")(wrapper, f);
  return wrapper;
}

}  // namespace

SOLVARIN_MODULE(wrapper, m) {
  support::import_names(m, "solvarin_studio.utils.resp", {"Resp"});
  // requests' connection failure, under the name `from requests.exceptions import
  // ConnectionError` gives it (the builtin ConnectionError is another class).
  support::import_names(m, "requests.exceptions", {"ConnectionError"});
  py::dict ns = m.attr("__dict__");
  support::def(
      m, "exception_wrapper", [ns](py::object f) { return exception_wrapper(ns, f); },
      py::arg("f"));
}
