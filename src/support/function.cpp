#include "solvarin/support/function.hpp"
#include "solvarin/support/threads.hpp"

#include <structmember.h>

#include <algorithm>
#include <vector>

#include "solvarin/support/arguments.hpp"
#include "solvarin/support/once.hpp"

namespace solvarin::support {

namespace {

struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject *body;  // the callable that does the work
  PyObject *dict;
  PyObject *weakrefs;
};

// pybind11 keeps a function's argument names, defaults and kinds in the record behind
// the capsule that is the function's `self`.
const py::detail::function_record *pybind11_record(PyObject *body) {
  if (!PyCFunction_Check(body)) return nullptr;
  PyObject *self = PyCFunction_GET_SELF(body);
  if (!self || !PyCapsule_CheckExact(self)) return nullptr;
  // Called with no error pending: a capsule we cannot read is simply not pybind11's.
  void *record = PyCapsule_GetPointer(self, PyCapsule_GetName(self));
  if (!record) PyErr_Clear();
  return static_cast<const py::detail::function_record *>(record);
}

py::object signature_from_record(const py::detail::function_record &record) {
  py::module_ inspect = py::module_::import("inspect");
  py::object parameter = inspect.attr("Parameter");
  py::list parameters;
  const size_t named = record.nargs - record.has_args - record.has_kwargs;
  for (size_t i = 0; i < named; ++i) {
    const bool has_name = i < record.args.size() && record.args[i].name;
    const char *kind = !has_name || i < record.nargs_pos_only ? "POSITIONAL_ONLY"
                       : i < record.nargs_pos                 ? "POSITIONAL_OR_KEYWORD"
                                                              : "KEYWORD_ONLY";
    if (record.has_args && i == record.nargs_pos) {
      parameters.append(parameter("args", parameter.attr("VAR_POSITIONAL")));
    }
    py::str name = has_name ? py::str(record.args[i].name) : py::str("arg" + std::to_string(i));
    py::object default_value = parameter.attr("empty");
    if (i < record.args.size() && record.args[i].value) {
      default_value = py::reinterpret_borrow<py::object>(record.args[i].value);
    }
    parameters.append(parameter(name, parameter.attr(kind), py::arg("default") = default_value));
  }
  if (record.has_args && named <= record.nargs_pos) {
    parameters.append(parameter("args", parameter.attr("VAR_POSITIONAL")));
  }
  if (record.has_kwargs) parameters.append(parameter("kwargs", parameter.attr("VAR_KEYWORD")));
  // pybind11 accepts orders that Python's own checks refuse (a default before a name
  // without one); report the signature as it is rather than none.
  return inspect.attr("Signature")(parameters, py::arg("__validate_parameters__") = false);
}

py::object signature_of(PyObject *body) {
  if (const auto *record = pybind11_record(body)) return signature_from_record(*record);
  return py::module_::import("inspect").attr("signature")(py::handle(body));
}

// The parameters of a pybind11 body as a `def` would declare them, for the binder that
// words a call which does not fit them.
FastSignature fast_signature_of(const py::detail::function_record &record, std::string qualname) {
  FastSignature signature{std::move(qualname), {}, 0};
  const size_t named = record.nargs - record.has_args - record.has_kwargs;
  const size_t positional = std::min<size_t>(record.nargs_pos, named);
  auto has_name = [&](size_t i) { return i < record.args.size() && record.args[i].name; };
  auto has_default = [&](size_t i) { return i < record.args.size() && record.args[i].value; };
  for (size_t i = 0; i < named; ++i) {
    signature.names.push_back(has_name(i) ? std::string(record.args[i].name)
                                          : "arg" + std::to_string(i));
    if (i < positional && !has_default(i)) signature.required = i + 1;
    if (i >= positional) signature.keyword_only_required.push_back(!has_default(i));
  }
  // An argument without a name can only be given by position.
  while (signature.leading_positional_only < positional &&
         (signature.leading_positional_only < record.nargs_pos_only ||
          !has_name(signature.leading_positional_only))) {
    ++signature.leading_positional_only;
  }
  signature.var_positional = record.has_args;
  signature.var_keyword = record.has_kwargs;
  return signature;
}

// pybind11 refuses a call that fits none of its overloads with one text for every cause.
// When the arguments do not even fit the signature (a missing or unknown argument, too
// many), say which in the words the interpreter uses for a `def` of the same parameters;
// a value of the wrong type keeps pybind11's text.
PyObject *explain_argument_error(PyObject *self, PyObject *const *args, size_t nargsf,
                                 PyObject *kwnames) {
  auto *f = reinterpret_cast<FunctionObject *>(self);
  py::error_already_set original;
  try {
    const auto *record = pybind11_record(f->body);
    const std::string text = py::str(original.value());
    if (!record || text.find("(): incompatible function arguments") == std::string::npos) {
      original.restore();
      return nullptr;
    }
    // The name as the function now carries it (functools.wraps may have renamed it).
    std::string qualname = py::str(py::reinterpret_borrow<py::object>(self).attr("__qualname__"));
    const FastSignature signature = fast_signature_of(*record, std::move(qualname));
    std::vector<py::handle> bound(signature.names.size());
    bind_fast_arguments(signature, args, PyVectorcall_NARGS(nargsf), kwnames, bound.data());
    original.restore();
    return nullptr;
  } catch (py::error_already_set &e) {
    e.restore();
    return nullptr;
  }
}

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames) {
  park_thread_at_exit();
  PyObject *body = reinterpret_cast<FunctionObject *>(self)->body;
  PyObject *result = PyObject_Vectorcall(body, args, nargsf, kwnames);
  if (result || !PyErr_ExceptionMatches(PyExc_TypeError)) return result;
  return explain_argument_error(self, args, nargsf, kwnames);
}

int function_traverse(PyObject *self, visitproc visit, void *arg) {
  auto *f = reinterpret_cast<FunctionObject *>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->body);
  Py_VISIT(f->dict);
  return 0;
}

int function_clear(PyObject *self) {
  auto *f = reinterpret_cast<FunctionObject *>(self);
  Py_CLEAR(f->body);
  Py_CLEAR(f->dict);
  return 0;
}

void function_dealloc(PyObject *self) {
  PyTypeObject *type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (reinterpret_cast<FunctionObject *>(self)->weakrefs) PyObject_ClearWeakRefs(self);
  function_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Binds like a Python function: a bound method on an instance, itself on the class.
PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject *function_repr(PyObject *self) {
  PyObject *qualname = PyObject_GetAttrString(self, "__qualname__");
  if (!qualname) {
    PyErr_Clear();
    return PyUnicode_FromFormat("<function at %p>", self);
  }
  PyObject *text = PyUnicode_FromFormat("<function %S at %p>", qualname, self);
  Py_DECREF(qualname);
  return text;
}

// Functions are shared, not copied, by copy and deepcopy (as Python functions are).
PyObject *function_copy(PyObject *self, PyObject *) { return Py_NewRef(self); }

// Pickled by reference, as Python functions are: pickle looks `__qualname__` up in
// `__module__` and refuses a function that is not found there as itself.
PyObject *function_reduce(PyObject *self, PyObject *) {
  return PyObject_GetAttrString(self, "__qualname__");
}

PyMethodDef function_methods[] = {
    {"__copy__", function_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", function_copy, METH_O, nullptr},
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// The signature inspect.signature() reports: one set on the function wins; a function
// that wraps another (functools.wraps) has none of its own, so inspect follows
// __wrapped__ as it does for Python functions; otherwise it is read off the body.
PyObject *function_get_signature(PyObject *self, void *) {
  try {
    py::dict dict = py::reinterpret_borrow<py::object>(self).attr("__dict__");
    if (dict.contains("__signature__")) return py::object(dict["__signature__"]).release().ptr();
    if (dict.contains("__wrapped__")) {
      PyErr_SetString(PyExc_AttributeError, "__signature__");
      return nullptr;
    }
    return signature_of(reinterpret_cast<FunctionObject *>(self)->body).release().ptr();
  } catch (py::error_already_set &e) {
    e.restore();
    return nullptr;
  }
}

int function_set_signature(PyObject *self, PyObject *value, void *) {
  PyObject *dict = PyObject_GenericGetDict(self, nullptr);
  if (!dict) return -1;
  int result = value ? PyDict_SetItemString(dict, "__signature__", value)
                     : PyDict_DelItemString(dict, "__signature__");
  Py_DECREF(dict);
  return result;
}

PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", function_get_signature, function_set_signature, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {0, nullptr}};

PyType_Spec function_spec = {
    "solvarin_support.function", sizeof(FunctionObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR,
    function_slots};

constexpr const char *kSharedKey = "solvarin_support.function";

}  // namespace

py::handle function_type() {
  // Every module links its own copy of this toolkit; the type is made once per process
  // and shared through pybind11's interpreter-wide table, so all our functions are of
  // one type.
  if (void *shared = py::get_shared_data(kSharedKey)) return static_cast<PyObject *>(shared);
  PyObject *type = PyType_FromSpec(&function_spec);
  if (!type) throw py::error_already_set();
  py::set_shared_data(kSharedKey, type);  // kept for the life of the process
  return type;
}

PyObject *function_body(py::handle function) {
  static Once<PyObject *> made;  // the type is shared by every module, immortal
  PyObject *const type = made.get([] { return Py_NewRef(function_type().ptr()); });
  if (reinterpret_cast<PyObject *>(Py_TYPE(function.ptr())) != type) return nullptr;
  return reinterpret_cast<FunctionObject *>(function.ptr())->body;
}

py::object wrap_function(py::object body, const FunctionNames &names, py::object doc) {
  auto *type = reinterpret_cast<PyTypeObject *>(function_type().ptr());
  auto *f = PyObject_GC_New(FunctionObject, type);
  if (!f) throw py::error_already_set();
  f->vectorcall = function_vectorcall;
  f->body = body.release().ptr();
  f->dict = nullptr;
  f->weakrefs = nullptr;
  PyObject_GC_Track(f);
  py::object fn = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(f));
  fn.attr("__name__") = names.name;
  fn.attr("__qualname__") = names.qualname.empty() ? names.name : names.qualname;
  fn.attr("__module__") = names.module;
  fn.attr("__doc__") = std::move(doc);
  fn.attr("__annotations__") = py::dict();  // as a def without annotations has
  return fn;
}

}  // namespace solvarin::support
