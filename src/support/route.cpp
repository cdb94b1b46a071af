/*
 * Builds a Python function that passes its keyword arguments as one dict to a C++ body, then gives
 * it a signature and annotations listing the parameters one by one for code that inspects it.
 */
#include "solvarin/support/route.hpp"

namespace solvarin::support {

using namespace pybind11::literals;

py::object route_handler(FunctionNames names, const char *doc, const std::vector<RouteParam> &params,
                         std::function<py::object(py::dict)> body) {
  py::object fn = make_function(
      std::move(names), [body = std::move(body)](py::kwargs kwargs) { return body(kwargs); }, doc);
  py::module_ inspect = py::module_::import("inspect");
  py::object parameter = inspect.attr("Parameter");
  py::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
  py::list parameters;
  py::dict annotations;
  for (const RouteParam &p : params) {
    // This tests for a null object, so a default of Python's None still counts as a default.
    // Signature raises ValueError if a parameter without a default follows one with a default.
    if (p.default_value) {
      parameters.append(parameter(p.name, kind, "default"_a = p.default_value, "annotation"_a = p.annotation));
    } else {
      parameters.append(parameter(p.name, kind, "annotation"_a = p.annotation));
    }
    annotations[p.name] = p.annotation;
  }
  fn.attr("__signature__") = inspect.attr("Signature")(parameters);
  fn.attr("__annotations__") = annotations;
  return fn;
}

}  // namespace solvarin::support
