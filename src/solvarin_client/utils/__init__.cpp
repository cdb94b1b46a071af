// Small helpers shared across the client: the single-instance class decorator and the
// type texts of declared parameter types.
#include <solvarin/support.hpp>

#include <memory>

namespace py = pybind11;
namespace support = solvarin::support;

namespace {

// What one decorated class shares between its callers. Every member is read and written
// with the GIL held; the Python lock only serialises the first construction.
struct SingleInstance {
  py::object cls;
  py::object lock;
  py::object instance;
  bool made = false;
};

py::object single_instance_get(SingleInstance &state, py::args args, py::kwargs kwargs) {
  if (state.made) return state.instance;
  // A Python lock: a thread waiting here lets the GIL go, so the constructing thread can
  // finish. Re-entrant, so a constructor that asks for its own class does not deadlock.
  state.lock.attr("acquire")();
  try {
    if (!state.made) {
      state.instance = state.cls(*args, **kwargs);
      state.made = true;
    }
  } catch (...) {
    state.lock.attr("release")();
    throw;
  }
  state.lock.attr("release")();
  return state.instance;
}

py::object single_decorator(py::object cls) {
  auto state = std::make_shared<SingleInstance>();
  state->cls = cls;
  state->lock = support::process_lock("RLock");  // held across the constructor
  py::str name(cls.attr("__name__"));
  // As functools.wraps reads them: a missing attribute gives the fallback, any other
  // failure of the look-up is raised.
  py::str qualname(support::getattr_or(cls, "__qualname__", name));
  py::str module(support::getattr_or(cls, "__module__", py::str("")));
  py::object fn =
      support::make_function({name, qualname, module}, [state](py::args args, py::kwargs kwargs) {
        return single_instance_get(*state, std::move(args), std::move(kwargs));
      });
  fn.attr("__doc__") = cls.attr("__doc__");
  fn.attr("__wrapped__") = cls;
  return fn;
}

// The text of one declared type, appended member by member to `parts` so that unions
// nested in unions or in tuples come out flat.
void collect_type_texts(py::handle annotation, py::list &parts) {
  // Tuples nest without bound (and generic aliases through their origin).
  support::RecursionGuard guard(" while reading a type annotation");
  py::module_ typing = py::module_::import("typing");
  if (annotation.is_none() || annotation.ptr() == reinterpret_cast<PyObject *>(Py_TYPE(Py_None))) {
    parts.append("None");
    return;
  }
  if (py::isinstance<py::str>(annotation)) {
    parts.append(annotation);
    return;
  }
  if (py::isinstance<py::tuple>(annotation)) {
    for (py::handle member : annotation) collect_type_texts(member, parts);
    return;
  }
  py::object origin = typing.attr("get_origin")(annotation);
  if (origin.is(typing.attr("Union")) || origin.is(support::module_attr("types", "UnionType"))) {
    for (py::handle member : typing.attr("get_args")(annotation)) {
      collect_type_texts(member, parts);
    }
    return;
  }
  if (origin.is(typing.attr("Annotated"))) {
    // Annotated[T, ...] declares a T; the extra metadata is not part of its type.
    collect_type_texts(typing.attr("get_args")(annotation)[py::int_(0)], parts);
    return;
  }
  if (!origin.is_none()) {
    collect_type_texts(origin, parts);
    return;
  }
  if (PyType_Check(annotation.ptr())) {
    parts.append(annotation.attr("__name__"));
    return;
  }
  parts.append(py::str(annotation));
}

py::str parse_type(py::object annotation) {
  py::list parts;
  collect_type_texts(annotation, parts);
  return py::str("|").attr("join")(parts);
}

}  // namespace

SOLVARIN_MODULE(utils, m) {
  support::def(m, "single_decorator", &single_decorator,
               "Makes every construction of `cls` return the one instance made by the first; "
               "the arguments of later calls are ignored.",
               py::arg("cls"));
  support::def(m, "parse_type", &parse_type,
               "The type text of a declared type: a class gives its name, None gives "
               "\"None\", a union or tuple its members' texts joined by \"|\", a "
               "parameterised generic the text of its origin, a text annotation itself.",
               py::arg("annotation"));
}
