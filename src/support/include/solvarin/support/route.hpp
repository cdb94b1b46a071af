// Route handlers for FastAPI applications built in C++.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <vector>

#include "function.hpp"

namespace solvarin::support {

namespace py = pybind11;

// One parameter of a route handler: its name, its annotation (a type, a pydantic model,
// Optional[int], ...) and its default (a `Query(...)`, a value), null when required.
struct RouteParam {
  const char *name;
  py::object annotation;
  py::object default_value;
};

// A route handler as FastAPI sees a `def`: names, docstring (the route's description) and an
// inspect.Signature (with the same __annotations__) of positional-or-keyword parameters, no
// return annotation. FastAPI calls it by keyword; `body` gets those keywords. It is no
// coroutine, so FastAPI runs it on its thread pool.
py::object route_handler(FunctionNames names, const char *doc, const std::vector<RouteParam> &params,
                         std::function<py::object(py::dict)> body);

}  // namespace solvarin::support
