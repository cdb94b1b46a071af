// Gate objects: a gate's name, qubit count, the qubits it is placed on and its text form.
//
// GateObject sits on `object`; FixedGate carries a constant matrix, RotatingGate computes
// its matrix from angle arguments through a matrix function. All state lives in the
// instance __dict__ under the names callers read and assign (`qubits`, `gate_str` and
// `n_qubits` are written from outside), so there are no native members.
//
// Every gate function of the gates module runs these members several times per gate, so
// they are called the way CPython calls its own builtins (vectorcall, arguments bound
// here) rather than through pybind11's general dispatcher, which costs more than the
// members' own work.
#include <solvarin/support.hpp>

#include <array>
#include <string>
#include <vector>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace solvarin::support::literals;

namespace {

constexpr const char *kModuleName = "solvarin_client.qc.qc_utils.gate_object";

// This module's namespace, where its one message reads `lang`. The members have no
// closure to carry it, so it is held here, set by the module's (latest) execution.
PyObject *module_namespace = nullptr;

// ---------------------------------------------------------------------------------------
// Attribute names, interned once: every member reads and writes several of them.

struct Names {
  PyObject *gate_name, *qubits, *n_qubits, *matrix, *gate_str, *mat_func, *args, *code,
      *co_argcount, *co_varnames, *set_gate_str, *make_matrix, *class_name, *comma, *comma_space;
};
Names names;

void intern_names() {
  names = {support::intern("gate_name"),
           support::intern("qubits"),
           support::intern("n_qubits"),
           support::intern("_GateObject__matrix"),
           support::intern("gate_str"),
           support::intern("mat_func"),
           support::intern("_RotatingGate__args"),
           support::intern("__code__"),
           support::intern("co_argcount"),
           support::intern("co_varnames"),
           support::intern("set_gate_str"),
           support::intern("make_matrix"),
           support::intern("__name__"),
           support::intern(","),
           support::intern(", ")};
}

py::object get(py::handle obj, PyObject *name) {
  PyObject *value = PyObject_GetAttr(obj.ptr(), name);
  if (!value) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

void set(py::handle obj, PyObject *name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
}

// ---------------------------------------------------------------------------------------
// Members called through vectorcall, with Python's own argument rules and texts.

constexpr size_t kMaxParameters = 4;
using Bound = std::array<py::handle, kMaxParameters>;  // absent optional arguments stay null
using Body = py::object (*)(const Bound &);

struct Member {
  support::FastSignature signature;  // `self` included for methods
  Body body;
  PyMethodDef def;
};

PyObject *call_member(PyObject *capsule, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames) {
  const auto *member = static_cast<const Member *>(PyCapsule_GetPointer(capsule, nullptr));
  if (!member) return nullptr;
  try {
    Bound bound{};
    support::bind_fast_arguments(member->signature, args, nargs, kwnames, bound.data());
    return member->body(bound).release().ptr();
  } catch (py::error_already_set &e) {
    e.restore();
    return nullptr;
  } catch (const std::exception &e) {
    PyErr_SetString(PyExc_SystemError, e.what());
    return nullptr;
  }
}

// What inspect.signature reports: the parameters by name, optional ones defaulting to None.
py::object signature_of(const support::FastSignature &signature) {
  py::object parameter = support::module_attr("inspect", "Parameter");
  py::list parameters;
  for (size_t i = 0; i < signature.names.size(); ++i) {
    py::object default_value =
        i < signature.required ? parameter.attr("empty") : py::object(py::none());
    parameters.append(parameter(signature.names[i], parameter.attr("POSITIONAL_OR_KEYWORD"),
                                py::arg("default") = default_value));
  }
  if (signature.var_positional)
    parameters.append(parameter("args", parameter.attr("VAR_POSITIONAL")));
  return support::module_attr("inspect", "Signature")(parameters);
}

// A function-like member whose body takes its arguments bound by name.
py::object member(const std::string &owner, const char *name, std::vector<std::string> parameters,
                  size_t required, Body body, const char *doc, bool var_positional = false) {
  auto *state =
      new Member{{owner + "." + name, std::move(parameters), required, false, var_positional},
                 body,
                 PyMethodDef{}};
  state->def = {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_member)),
                METH_FASTCALL | METH_KEYWORDS, nullptr};
  py::capsule holder(state, [](void *p) { delete static_cast<Member *>(p); });
  PyObject *fn = PyCFunction_NewEx(&state->def, holder.ptr(), nullptr);
  if (!fn) throw py::error_already_set();
  py::object body_fn = py::reinterpret_steal<py::object>(fn);
  py::object wrapped =
      support::wrap_function(body_fn, {name, state->signature.qualname, kModuleName},
                             doc ? py::object(py::str(doc)) : py::none());
  wrapped.attr("__signature__") = signature_of(state->signature);
  return wrapped;
}

// The members called from C++ that subclasses may override: when the instance resolves
// `name` to our own function, run it here rather than through another Python call.
struct Overridable {
  PyObject *function = nullptr;  // our function object in the class namespace
  py::object (*native)(py::handle self) = nullptr;
};
Overridable set_gate_str_member, make_matrix_member;

py::object call_overridable(py::handle self, PyObject *name, const Overridable &ours) {
  py::object method = get(self, name);
  if (PyMethod_Check(method.ptr()) && PyMethod_GET_FUNCTION(method.ptr()) == ours.function &&
      PyMethod_GET_SELF(method.ptr()) == self.ptr()) {
    return ours.native(self);
  }
  return method();
}

// ---------------------------------------------------------------------------------------
// GateObject

py::handle or_none(py::handle value) {
  return value ? value : py::handle(Py_None);
}

void init_fields(py::handle self, py::handle gate_name, py::handle n_qubits, py::handle matrix) {
  support::require_exact(gate_name, &PyUnicode_Type, "gate_name");
  py::object count = support::number_as_exact_int(n_qubits, "n_qubits");
  set(self, names.gate_name, gate_name);
  set(self, names.qubits, py::list());
  set(self, names.n_qubits, count);
  set(self, names.matrix, or_none(matrix));
  set(self, names.gate_str, py::str(""));
}

py::object init_gate(const Bound &a) {
  init_fields(a[0], a[1], a[2], a[3]);
  return py::none();
}

bool class_named(py::handle self, const char *name) {
  py::object cls_name = get(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())), names.class_name);
  return PyUnicode_Check(cls_name.ptr()) &&
         PyUnicode_CompareWithASCIIString(cls_name.ptr(), name) == 0;
}

// Dispatches on the class name as text: a subclass under a name of its own has no matrix
// rule and says so, while one that reuses a name behaves as that class.
py::object gate_matrix(const Bound &a) {
  if (class_named(a[0], "FixedGate")) return get(a[0], names.matrix);
  if (class_named(a[0], "RotatingGate")) {
    return call_overridable(a[0], names.make_matrix, make_matrix_member);
  }
  PyErr_SetNone(PyExc_NotImplementedError);
  throw py::error_already_set();
}

py::object no_matrix(const Bound &) {
  return py::none();
}

// ---------------------------------------------------------------------------------------
// Placing a gate on qubits

// A qubit name becomes a one-name list, None an empty list; anything else is stored as
// given (a caller's list is kept itself, so later edits to it show in the gate).
py::object normalise_qubits(py::handle qubits) {
  if (!qubits || qubits.is_none()) return py::list();
  if (PyUnicode_Check(qubits.ptr())) {
    py::list one;
    one.append(qubits);
    return one;
  }
  return py::reinterpret_borrow<py::object>(qubits);
}

py::str join(PyObject *separator, py::handle items) {
  PyObject *text = PyUnicode_Join(separator, items.ptr());
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

py::str format_text(const char *format, py::handle first, py::handle second) {
  PyObject *text = PyUnicode_FromFormat(format, first.ptr(), second.ptr());
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

py::object call_fixed(const Bound &a) {
  py::handle self = a[0];
  py::object stored = normalise_qubits(a[1]);
  set(self, names.qubits, stored);
  py::object name = get(self, names.gate_name);
  if (py::len(stored) == 0) {
    set(self, names.gate_str, name);
  } else {
    // The join runs after `qubits` was replaced: a non-text name fails here and leaves
    // the new qubits in place with the old gate string.
    set(self, names.gate_str, format_text("%S[%U]", name, join(names.comma, stored)));
  }
  return py::reinterpret_borrow<py::object>(self);
}

// ---------------------------------------------------------------------------------------
// RotatingGate

py::object init_rotating(const Bound &a) {
  init_fields(a[0], a[1], a[2], py::none());
  set(a[0], names.mat_func, a[3]);
  set(a[0], names.args, py::list());
  return py::none();
}

py::object call_rotating(const Bound &a) {
  set(a[0], names.qubits, normalise_qubits(a[1]));
  call_overridable(a[0], names.set_gate_str, set_gate_str_member);
  return py::reinterpret_borrow<py::object>(a[0]);
}

// The parameter names of the matrix function, as its code object declares them (its own
// local variables do not count).
py::object parameter_names(py::handle mat_func) {
  py::object code = get(mat_func, names.code);
  py::object argcount = get(code, names.co_argcount);
  py::object varnames = get(code, names.co_varnames);
  py::object upto =
      py::reinterpret_steal<py::object>(PySlice_New(Py_None, argcount.ptr(), Py_None));
  if (!upto) throw py::error_already_set();
  return varnames[upto];
}

void check_arg_count(py::handle self, py::handle args) {
  py::object parameters = parameter_names(get(self, names.mat_func));
  const Py_ssize_t expected = py::len(parameters);
  const Py_ssize_t given = py::len(args);
  if (expected == given) return;
  support::raise(PyExc_RuntimeError, support::msg_in(module_namespace, "qc_util_gate_object",
                                                     get(self, names.gate_name), expected,
                                                     join(names.comma_space, parameters), given));
}

// Items that copy.deepcopy hands back as themselves; a list of them copies as a plain
// list copy, which spares the gate functions a trip through the copy machinery.
bool copies_as_itself(PyObject *item) {
  return item == Py_None || PyFloat_CheckExact(item) || PyLong_CheckExact(item) ||
         PyBool_Check(item) || PyUnicode_CheckExact(item) || PyComplex_CheckExact(item);
}

py::object deep_copy_list(py::handle value) {
  const Py_ssize_t size = PyList_GET_SIZE(value.ptr());
  bool flat = true;
  for (Py_ssize_t i = 0; i < size && flat; ++i) {
    flat = copies_as_itself(PyList_GET_ITEM(value.ptr(), i));
  }
  if (!flat) return support::module_attr("copy", "deepcopy")(value);
  PyObject *copy = PyList_GetSlice(value.ptr(), 0, size);
  if (!copy) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(copy);
}

py::object get_args(const Bound &a) {
  return get(a[0], names.args);
}

py::object set_args(const Bound &a) {
  support::require_exact(a[1], &PyList_Type, "args");
  check_arg_count(a[0], a[1]);
  set(a[0], names.args, deep_copy_list(a[1]));
  call_overridable(a[0], names.set_gate_str, set_gate_str_member);
  return py::none();
}

py::object native_set_gate_str(py::handle self) {
  py::object args = get(self, names.args);
  check_arg_count(self, args);
  py::list texts;
  for (py::handle arg : args) texts.append(py::str(arg));
  py::str head = format_text("%S(%U)", get(self, names.gate_name), join(names.comma, texts));
  py::object qubits = get(self, names.qubits);
  if (py::len(qubits) == 0) {
    set(self, names.gate_str, head);
  } else {
    set(self, names.gate_str, format_text("%U[%U]", head, join(names.comma, qubits)));
  }
  return py::none();
}

py::object native_make_matrix(py::handle self) {
  py::object args = get(self, names.args);
  py::tuple positional(args);
  py::object mat_func = get(self, names.mat_func);
  PyObject *result = PyObject_Call(mat_func.ptr(), positional.ptr(), nullptr);
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

py::object property(py::object getter, py::object setter, const char *doc) {
  return support::module_attr("builtins", "property")(getter, setter, py::none(), doc);
}

}  // namespace

SOLVARIN_MODULE(gate_object, m) {
  m.doc() =
      "Gate objects: a gate's name, qubit count, the qubits it is placed on, its text form "
      "and its matrix.";
  intern_names();
  m.attr("np") = py::module_::import("numpy");
  m.attr("copy") = py::module_::import("copy");
  m.attr("lang") = support::module_attr("solvarin_client.languages", "lang");
  Py_XSETREF(module_namespace, Py_NewRef(PyModule_GetDict(m.ptr())));

  const std::vector<std::string> init_parameters{"self", "gate_name", "n_qubits", "matrix"};
  support::ClassBuilder base(m, "GateObject");
  base.doc(
          "A quantum gate: its name, the number of qubits it acts on, the qubits it is "
          "placed on and its gate string.")
      .attr("__init__",
            member(base.qualname(), "__init__", init_parameters, 3, &init_gate, nullptr))
      .attr("matrix",
            property(member(base.qualname(), "matrix", {"self"}, 1, &gate_matrix, nullptr),
                     py::none(), "The gate's matrix (a complex numpy array) or None."))
      .attr("make_matrix",
            member(base.qualname(), "make_matrix", {"self"}, 1, &no_matrix,
                   "The matrix computed from the gate's arguments; the base gate has none."));
  py::object gate_object = base.finish();

  support::ClassBuilder fixed(m, "FixedGate", py::make_tuple(gate_object));
  fixed.doc("A gate whose matrix is the constant given when it is made.")
      .attr("__init__",
            member(fixed.qualname(), "__init__", init_parameters, 3, &init_gate, nullptr))
      .attr("__call__", member(fixed.qualname(), "__call__", {"self", "qubits"}, 1, &call_fixed,
                               "Places the gate on `qubits` (a name, a list of names or None) and "
                               "returns it."));
  fixed.finish();

  support::ClassBuilder rotating(m, "RotatingGate", py::make_tuple(gate_object));
  const std::string &owner = rotating.qualname();
  py::object set_gate_str = member(
      owner, "set_gate_str", {"self"}, 1, [](const Bound &a) { return native_set_gate_str(a[0]); },
      "Recomputes gate_str from the name, the arguments and the qubits.");
  py::object make_matrix = member(
      owner, "make_matrix", {"self"}, 1, [](const Bound &a) { return native_make_matrix(a[0]); },
      "The matrix function applied to the current arguments, computed anew.");
  rotating
      .doc(
          "A gate whose matrix the matrix function `mat_func` computes from the angle "
          "arguments in `args`.")
      .attr("__init__", member(owner, "__init__", {"self", "gate_name", "n_qubits", "mat_func"}, 4,
                               &init_rotating, nullptr))
      .attr("__call__", member(owner, "__call__", {"self", "qubits"}, 2, &call_rotating,
                               "Places the gate on `qubits` (a name, a list of names or None) "
                               "and returns it; further positional arguments are ignored.",
                               true))
      .attr("args", property(member(owner, "args", {"self"}, 1, &get_args, nullptr),
                             member(owner, "args", {"self", "args"}, 2, &set_args, nullptr),
                             "The angle arguments: the stored list itself; assigning checks "
                             "the count against the matrix function and stores a deep copy."))
      .attr("set_gate_str", set_gate_str)
      .attr("make_matrix", make_matrix);
  rotating.finish();

  // Held for the life of the process, so that the identity test can never meet a new
  // object at a freed address after a caller replaced the member.
  set_gate_str_member = {set_gate_str.inc_ref().ptr(), &native_set_gate_str};
  make_matrix_member = {make_matrix.inc_ref().ptr(), &native_make_matrix};
}
