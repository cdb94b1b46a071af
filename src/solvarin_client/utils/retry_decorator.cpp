// Retries of chosen service calls: a failed call is repeated with pauses that grow after
// each failure, and the final failure is reported as a RuntimeError wrapping the last error.
#include <solvarin/support.hpp>

namespace py = pybind11;
namespace support = solvarin::support;

namespace {

constexpr const char *kModule = "solvarin_client.utils.retry_decorator";

struct RetryPolicy {
  py::object max_retries;  // the number of calls, not of repeats
  py::object delay;        // seconds; the n-th pause is delay * n
};

py::object call_with_retries(const RetryPolicy &policy, const py::object &func,
                             const py::args &args, const py::kwargs &kwargs) {
  // Python's range: a max_retries that is not an integer fails here, before any call.
  py::object attempts = support::module_attr("builtins", "range")(policy.max_retries);
  for (py::handle attempt : attempts) {
    try {
      return func(*args, **kwargs);
    } catch (py::error_already_set &caught) {
      // KeyboardInterrupt, SystemExit and GeneratorExit leave at once.
      if (!support::matches(caught, PyExc_Exception)) throw;
      if (!(attempt < policy.max_retries - py::int_(1))) {
        support::raise_in_handler(PyExc_RuntimeError, support::exception_value(caught), caught);
      }
      support::HandlingScope handling(caught);
      // time.sleep is looked up per pause, so a replaced one takes effect.
      support::module_attr(kModule, "time").attr("sleep")(policy.delay * (attempt + py::int_(1)));
    }
  }
  return py::none();  // max_retries <= 0: no attempt at all
}

py::object make_wrapper(const RetryPolicy &policy, const py::object &func) {
  return support::make_function({"wrapper", "retry_on_failure.<locals>.wrapper", kModule},
                                [policy, func](py::args args, py::kwargs kwargs) {
                                  return call_with_retries(policy, func, args, kwargs);
                                });
}

py::object retry_on_failure(py::object max_retries, py::object delay) {
  RetryPolicy policy{std::move(max_retries), std::move(delay)};
  return support::make_function(
      {"decorator", "retry_on_failure.<locals>.decorator", kModule},
      [policy](py::object func) {
        py::object wraps = support::module_attr(kModule, "wraps");
        return wraps(func)(make_wrapper(policy, func));
      },
      py::arg("func"));
}

}  // namespace

SOLVARIN_MODULE(retry_decorator, m) {
  // Module globals, read at every call: patching `time.sleep`, or the names here, takes effect.
  m.attr("time") = py::module_::import("time");
  m.attr("wraps") = support::module_attr("functools", "wraps");
  support::def(m, "retry_on_failure", &retry_on_failure,
               "retry_on_failure(max_retries=3, delay=1)\n\n"
               "重试装饰器，只应用于特定接口",
               py::arg("max_retries") = 3, py::arg("delay") = 1);
}
