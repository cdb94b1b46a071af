#include "solvarin/support/fast_function.hpp"
#include "solvarin/support/in_place.hpp"
#include "solvarin/support/threads.hpp"

#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace solvarin::support {

namespace {

// Owned by the capsule in the body's `self`, so the method definition lives as long as
// the body does.
struct FastFunction {
  FastSignature signature;
  FastBody body;
  std::string name;
  std::string text_signature;  // "name(a, b)\n--\n\n", read by inspect.signature
  PyMethodDef method{};
};

constexpr const char *kCapsuleName = "solvarin.support.FastFunction";

PyObject *fast_vectorcall(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames) {
  park_thread_at_exit();
  try {
    auto *function =
        static_cast<FastFunction *>(PyCapsule_GetPointer(PyTuple_GET_ITEM(self, 0), kCapsuleName));
    if (!function) return nullptr;
    // Most signatures fit the array on the stack; longer ones take a vector.
    constexpr size_t kInline = 8;
    const size_t count = function->signature.names.size();
    py::handle inline_bound[kInline];
    std::vector<py::handle> long_bound(count > kInline ? count : 0);
    py::handle *bound = count > kInline ? long_bound.data() : inline_bound;
    bind_fast_arguments(function->signature, args, nargs, kwnames, bound);
    return function->body(bound).release().ptr();
  } catch (py::error_already_set &caught) {
    caught.restore();
  } catch (py::builtin_exception &caught) {
    caught.set_error();
  } catch (const std::bad_alloc &) {
    PyErr_NoMemory();
  } catch (const std::exception &caught) {
    PyErr_SetString(PyExc_SystemError, caught.what());
  }
  return nullptr;
}

std::string text_signature(const std::string &name, const FastSignature &signature) {
  const size_t keyword_only = signature.keyword_only_required.size();
  const size_t positional = signature.names.size() - keyword_only;
  std::vector<std::string> parts;
  for (size_t i = 0; i < positional; ++i) {
    // inspect reads a default only as a literal: the given text, else None.
    std::string shown;
    if (i >= signature.required) {
      const size_t optional = i - signature.required;
      shown = "=" + (optional < signature.default_texts.size() ? signature.default_texts[optional]
                                                                : std::string("None"));
    }
    parts.push_back(signature.names[i] + shown);
    const bool last_positional_only = signature.positional_only
                                          ? i + 1 == positional
                                          : i + 1 == signature.leading_positional_only;
    if (last_positional_only) parts.push_back("/");
  }
  if (signature.var_positional) {
    parts.push_back("*args");
  } else if (keyword_only > 0) {
    parts.push_back("*");
  }
  for (size_t k = 0; k < keyword_only; ++k) {
    parts.push_back(signature.names[positional + k] +
                    (signature.keyword_only_required[k] ? "" : "=None"));
  }
  if (signature.var_keyword) parts.push_back("**kwargs");
  std::string text = name + "(";
  for (size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "") + parts[i];
  return text + ")\n--\n\n";
}

}  // namespace

py::object make_fast_function(const FunctionNames &names, FastSignature signature, FastBody body,
                              py::object doc) {
  auto function = std::make_unique<FastFunction>();
  function->text_signature = text_signature(names.name, signature);
  function->signature = std::move(signature);
  function->body = std::move(body);
  if (function->signature.qualname.empty()) {
    function->signature.qualname = names.qualname.empty() ? names.name : names.qualname;
  }
  function->name = names.name;
  function->method.ml_name = function->name.c_str();
  function->method.ml_meth =
      reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_vectorcall));
  function->method.ml_flags = METH_FASTCALL | METH_KEYWORDS;
  function->method.ml_doc = function->text_signature.c_str();
  PyMethodDef *method = &function->method;
  py::object owner = py::reinterpret_steal<py::object>(
      PyCapsule_New(function.get(), kCapsuleName, [](PyObject *capsule) {
        delete static_cast<FastFunction *>(PyCapsule_GetPointer(capsule, kCapsuleName));
      }));
  if (!owner) throw py::error_already_set();
  function.release();
  // The capsule is wrapped in a tuple: a bare capsule as `self` would read as pybind11's.
  py::tuple self = py::make_tuple(owner);
  py::object body_function = py::reinterpret_steal<py::object>(
      PyCFunction_NewEx(method, self.ptr(), py::str(names.module).ptr()));
  if (!body_function) throw py::error_already_set();
  return wrap_function(std::move(body_function), names, std::move(doc));
}

namespace {

// The native part of a fast function's body, made by any module's copy of this toolkit (one
// build, one layout); null for any other body.
FastFunction *fast_function_of(PyObject *body) {
  if (!body || !PyCFunction_Check(body)) return nullptr;
  PyObject *self = PyCFunction_GET_SELF(body);
  if (!self || !PyTuple_CheckExact(self) || PyTuple_GET_SIZE(self) != 1) return nullptr;
  PyObject *capsule = PyTuple_GET_ITEM(self, 0);
  if (!PyCapsule_IsValid(capsule, kCapsuleName)) return nullptr;
  return static_cast<FastFunction *>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

constexpr size_t kInline = 8;

// The fast function behind `function` when its body may run with `nargs` positional
// arguments as they stand, else null. A function's body never changes: the last few
// functions asked about are remembered by identity (and kept alive, so that no other object
// can take their address).
FastFunction *direct_body(py::handle function, size_t nargs) {
  struct Known {
    PyObject *function;
    FastFunction *fast;  // null: not callable in place
  };
  static Known known[8] = {};
  static size_t next = 0;
  for (const Known &entry : known) {
    if (entry.function == function.ptr()) {
      return entry.fast && entry.fast->signature.names.size() == nargs ? entry.fast : nullptr;
    }
  }
  FastFunction *fast = fast_function_of(function_body(function));
  if (fast && !(nargs <= kInline && fast->signature.names.size() == nargs &&
                fast->signature.required == nargs &&
                fast->signature.keyword_only_required.empty() &&
                !fast->signature.var_positional && !fast->signature.var_keyword)) {
    fast = nullptr;
  }
  Known &slot = known[next];
  next = (next + 1) % std::size(known);
  Py_XDECREF(slot.function);
  slot = {Py_NewRef(function.ptr()), fast};
  return fast;
}

}  // namespace

py::object call_fast(py::handle function, PyObject *const *args, size_t nargs) {
  if (FastFunction *fast = direct_body(function, nargs)) {
    park_thread_at_exit();
    py::handle bound[kInline];
    for (size_t i = 0; i < nargs; ++i) bound[i] = args[i];
    // Its failures leave as the call would raise them.
    py::object result = as_python_call([&] { return fast->body(bound); });
    if (result) return result;
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "a fast function's body returned no value");
    }
    throw py::error_already_set();
  }
  PyObject *result = PyObject_Vectorcall(function.ptr(), args, nargs, nullptr);
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

py::object def_fast(py::module_ &m, const char *name, std::vector<std::string> parameters,
                    size_t required, FastBody body, py::object doc) {
  FastSignature signature{name, std::move(parameters), required};
  py::object function = make_fast_function({name, name, py::str(m.attr("__name__"))},
                                           std::move(signature), std::move(body), std::move(doc));
  m.attr(name) = function;
  return function;
}

}  // namespace solvarin::support
