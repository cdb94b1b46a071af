// The built-in gates, the register of gates by name and the gate-string parser.
//
// Gate functions build a new gate object on every call (callers mutate the matrices they
// get, so constants are copied out, never shared). The register holds the functions, not
// gate objects, and plugins extend it under the hook "gate_name_register" while this
// module loads. Collaborators (FixedGate, RotatingGate, unitary3) are read from this
// module's own names at call time, so rebinding them here takes effect at the next call.
#include <solvarin/support.hpp>

#include <structmember.h>

#include <array>
#include <cmath>
#include <complex>
#include <initializer_list>
#include <memory>
#include <vector>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace solvarin::support::literals;

namespace {

constexpr const char *kModuleName = "solvarin_client.qc.gates";
constexpr double kPi = 3.141592653589793;

using Complex = std::complex<double>;

// Names looked up on every gate built, interned once.
struct Names {
  // Set once by the module function before the first gate function runs. FixedGateFunction and
  // new_rotating_gate read these pointers without a null check, so the assignment has to stay
  // ahead of every gate built during loading.
  PyObject *fixed_gate, *rotating_gate, *args;
};
Names names;

// ---------------------------------------------------------------------------------------
// Fixed gates

struct FixedGateEntry {
  // The module attribute the function is stored under. It differs from gate_name for the inverse
  // gates: dHX is the Python name, "-HX" the name on the gate object and the key in the register.
  const char *function;
  const char *gate_name;
  // Either 1 or 2. new_matrix makes a 2x2 array for 1 and a 4x4 array otherwise, so matrix needs
  // exactly 4 or 16 entries to fill it; the copy does not compare the lengths.
  int n_qubits;
  std::vector<Complex> matrix;  // row-major; empty for a gate without a matrix
  const char *doc;
};

std::vector<Complex> scaled(std::initializer_list<Complex> entries, double factor) {
  // Division by sqrt(2) as numpy does it for a complex array over a real scalar: each
  // component times the reciprocal, so the entries are exactly +-0.7071067811865475.
  std::vector<Complex> out;
  for (Complex z : entries) out.emplace_back(z.real() * factor, z.imag() * factor);
  return out;
}

std::vector<FixedGateEntry> fixed_gate_entries() {
  const Complex i(0.0, 1.0);
  // The reciprocal is taken first and then multiplied in by scaled(), because dividing each entry
  // by sqrt(2) could round the last digit differently.
  const double r = 1.0 / std::sqrt(2.0);
  const Complex t = std::exp(Complex(0.0, kPi / 4));
  // With the half angle -pi/4, c is about 0.7071 and s about -0.7071, so `is` is -0.7071i and -is
  // is +0.7071i. CR's upper-left block, where the first qubit is 0, thus has +0.7071i off the
  // diagonal (a turn of -pi/2 about X), and its lower-right block has -0.7071i (a turn of +pi/2).
  const double c = std::cos(-kPi / 4);
  const double s = std::sin(-kPi / 4);
  const Complex is(0.0, s);  // i*s
  return {
      {"I", "I", 1, {1, 0, 0, 1}, "The identity gate on `qubit`."},
      {"X", "X", 1, {0, 1, 1, 0}, "Pi rotation about X on `qubit`."},
      {"Y", "Y", 1, {0, -i, i, 0}, "Pi rotation about Y on `qubit`."},
      {"Z", "Z", 1, {1, 0, 0, -1}, "Pi rotation about Z on `qubit`."},
      {"VZ", "VZ", 1, {1, 0, 0, -1}, "Virtual-Z: pi rotation about Z on `qubit`."},
      {"HX", "HX", 1, scaled({1, -i, -i, 1}, r), "Half-pi rotation about X on `qubit`."},
      {"HY", "HY", 1, scaled({1, -1, 1, 1}, r), "Half-pi rotation about Y on `qubit`."},
      {"HZ", "HZ", 1, {1, 0, 0, -1}, "The gate HZ on `qubit`; its matrix is that of Z."},
      {"dHX", "-HX", 1, scaled({1, i, i, 1}, r), "Inverse half-pi rotation about X on `qubit`."},
      {"dHY", "-HY", 1, scaled({1, 1, -1, 1}, r), "Inverse half-pi rotation about Y on `qubit`."},
      {"dHZ", "-HZ", 1, {-1, 0, 0, 1}, "The gate -HZ on `qubit`; its matrix is minus Z."},
      {"H", "H", 1, scaled({1, 1, 1, -1}, r), "The Hadamard gate on `qubit`."},
      {"S", "S", 1, {1, 0, 0, i}, "The phase gate on `qubit`."},
      {"T", "T", 1, {1, 0, 0, t}, "The pi/8 phase gate on `qubit`."},
      {"M", "M", 1, {}, "The measurement of `qubit`; it carries no matrix."},
      {"CZ",
       "CZ",
       2,
       {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1},
       "Controlled-Z on `qubits` (a list of names or None)."},
      {"CR",
       "CR",
       2,
       {c, -is, 0, 0, -is, c, 0, 0, 0, 0, c, is, 0, 0, is, c},
       "Cross-resonance on `qubits` (a list of names or None): the second qubit turns by "
       "-pi/2 about X when the first is 0 and by +pi/2 when it is 1."},
      {"CNOT",
       "CNOT",
       2,
       {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0},
       "Controlled-X on `qubits` (a list of names or None): the first qubit is the "
       "control, the second the target."},
      {"ISWAP",
       "ISWAP",
       2,
       {1, 0, 0, 0, 0, 0, -i, 0, 0, -i, 0, 0, 0, 0, 0, 1},
       "ISWAP on `qubits` (a list of names or None), with the factor -i on the exchange."},
      {"SWAP",
       "SWAP",
       2,
       {1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1},
       "SWAP on `qubits` (a list of names or None)."},
  };
}

// What one fixed gate function holds: its table entry and the Python objects it reuses.
struct FixedGateFunction {
  FixedGateEntry entry;
  // Kept so that operator() can look FixedGate up anew at each call instead of holding the class
  // itself.
  py::module_ module;
  py::str gate_name;
  py::int_ n_qubits;

  // Copies the table entry into a newly allocated array, so a caller that writes to its gate's
  // matrix changes neither the table nor another gate. Called only when the entry has a matrix.
  py::object new_matrix() const {
    const auto side = static_cast<py::ssize_t>(entry.n_qubits == 1 ? 2 : 4);
    py::array_t<Complex> array({side, side});
    std::copy(entry.matrix.begin(), entry.matrix.end(), array.mutable_data());
    return array;
  }

  // Builds the gate and then calls it with the qubits, None included, and hands back whatever that
  // call returns. For M the matrix argument is left out altogether, so the class's own default
  // applies.
  py::object operator()(py::object qubits) const {
    py::object cls = module.attr(names.fixed_gate);
    py::object gate =
        entry.matrix.empty() ? cls(gate_name, n_qubits) : cls(gate_name, n_qubits, new_matrix());
    return gate(qubits);
  }
};

void define_fixed_gate(py::module_ &m, FixedGateEntry entry) {
  // Shared ownership lets the lambda below be copied while all copies use one table entry and one
  // set of Python objects; the state lives as long as the Python function does.
  auto state = std::make_shared<FixedGateFunction>();
  state->entry = std::move(entry);
  state->module = m;
  // From here on the values are read from state->entry, since the parameter `entry` has been moved
  // from.
  state->gate_name = py::str(state->entry.gate_name);
  state->n_qubits = py::int_(state->entry.n_qubits);
  const char *name = state->entry.function;
  // This local hides the global `names` for the rest of the function; the interned attribute names
  // are not reachable by that word here.
  const support::FunctionNames names{name, name, kModuleName};
  py::object fn;
  // The two branches differ in the public keyword, `qubit` or `qubits`, and in checking. The
  // one-qubit form takes its argument unchecked, and it has to accept a list as well as a name,
  // because parse_str passes a list to every fixed gate.
  if (state->entry.n_qubits == 1) {
    fn = support::make_function(
        names, [state](py::object qubit) { return (*state)(std::move(qubit)); }, state->entry.doc,
        py::arg("qubit") = py::none());
  } else {
    fn = support::make_function(
        names,
        [state](py::object qubits) {
          // Checked before the gate is built, so a tuple or a bare name such as "q0" is refused
          // here with the parameter's name in the error.
          support::require_exact_or_none(qubits, &PyList_Type, "qubits");
          return (*state)(std::move(qubits));
        },
        state->entry.doc, py::arg("qubits") = py::none());
    py::dict annotations;
    annotations["qubits"] = "List[str]";
    fn.attr("__annotations__") = annotations;
  }
  m.attr(name) = fn;
}

// ---------------------------------------------------------------------------------------
// Rotating gates

// What every matrix function of one gate kind shares, fixed when the module loads: which
// angle goes where in unitary3, and the facts RotatingGate and inspect read (a real code
// object and a signature, both immutable).
struct MatrixKind {
  // Says where one argument of unitary3 comes from. In RZ the slots are {-1, 0.0}, {-1, 0.0}, {0},
  // so a call with 0.5 becomes unitary3(0.0, 0.0, 0.5). The index counts the matrix function's own
  // parameters, not unitary3's.
  struct Slot {
    int parameter;  // the index of the angle passed on here, or -1 for `constant`
    py::object constant;
  };
  support::FastSignature signature;  // positional-only, all required
  std::array<Slot, 3> slots;         // unitary3's theta, phi, lamda
  py::module_ module;
  PyObject *unitary3_name;
  // This and signature_object start empty and are filled by the MatrixFunctions constructor, as
  // building them needs the names already stored in the kind.
  py::object code;
  py::object signature_object;
  py::str name, qualname, module_name;
};

// One matrix function: made by every call of a gate function, as a nested `def` would be,
// so attributes set on one gate's function stay on that gate. Only the kind is shared.
struct MatrixFunctionObject {
  // The interpreter finds this pointer through the "__vectorcalloffset__" member below, and make()
  // has to set it on each object, since it is a field of the instance and not of the type.
  PyObject_HEAD vectorcallfunc vectorcall;
  // A strong reference, so the kind outlives the gate function that made this object for as long
  // as a single matrix function remains.
  PyObject *kind;  // the capsule that owns the MatrixKind
  // Owned references. name and qualname are non-null until dealloc, because set_text refuses
  // deletion; module and doc can turn null through attribute deletion or the collector.
  PyObject *name, *qualname, *module, *doc;
  // Null until something first asks for __dict__ or sets an attribute; the generic attribute code
  // then creates it.
  PyObject *dict;
  PyObject *weakrefs;
};

// The capsule was made without a name, so the lookup has to pass a null name as well; a different
// name would make PyCapsule_GetPointer fail and return null.
const MatrixKind &kind_of(PyObject *self) {
  auto *f = reinterpret_cast<MatrixFunctionObject *>(self);
  return *static_cast<const MatrixKind *>(PyCapsule_GetPointer(f->kind, nullptr));
}

// A positional-only `def matrix(theta, /)`: a call that does not fit gets the
// interpreter's text; one that fits goes straight on to unitary3 (read at call time).
PyObject *matrix_function_call(PyObject *self, PyObject *const *args, size_t nargsf,
                               PyObject *kwnames) {
  const MatrixKind &kind = kind_of(self);
  // nargsf may carry a flag bit beside the count, which PyVectorcall_NARGS masks off; the raw
  // value cannot be compared with the number of parameters.
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  try {
    // An empty keyword tuple counts as no keywords. With any keyword or a wrong count the binder
    // is called for its exception: all parameters are positional-only and required, so such a call
    // cannot bind. The code after this block relies on that, as it indexes args without another
    // check.
    if ((kwnames && PyTuple_GET_SIZE(kwnames) > 0) ||
        nargs != static_cast<Py_ssize_t>(kind.signature.names.size())) {
      std::array<py::handle, 3> unused{};
      support::bind_fast_arguments(kind.signature, args, nargs, kwnames, unused.data());
    }
    // Borrowed pointers throughout: the caller keeps args alive during the call and the kind keeps
    // the constants, so no reference counts change here.
    PyObject *angles[3];
    for (size_t i = 0; i < 3; ++i) {
      const auto &slot = kind.slots[i];
      angles[i] = slot.parameter >= 0 ? args[slot.parameter] : slot.constant.ptr();
    }
    // Held in an owning object for the length of the call, so unitary3 stays alive even if the
    // module's name is rebound while it runs.
    py::object unitary3 = kind.module.attr(kind.unitary3_name);
    // The result goes to the interpreter as it is: a new reference, or null with the error already
    // set by unitary3.
    return PyObject_Vectorcall(unitary3.ptr(), angles, 3, nullptr);
  } catch (py::error_already_set &e) {
    // A C++ exception must not pass through the interpreter's C frames, so the Python error is put
    // back as the pending one and null reports it.
    e.restore();
    return nullptr;
  }
}

int matrix_function_traverse(PyObject *self, visitproc visit, void *arg) {
  auto *f = reinterpret_cast<MatrixFunctionObject *>(self);
  // An instance of a heap type owns a reference to its type, so the collector has to be told of
  // it; otherwise a cycle through the type could not be accounted for. The weak reference list is
  // not owned and is not visited.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->kind);
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->dict);
  return 0;
}

// The kind and the two names (texts, which hold no references) stay until dealloc, so a
// function that a collected cycle still reaches can be called and shown.
int matrix_function_clear(PyObject *self) {
  auto *f = reinterpret_cast<MatrixFunctionObject *>(self);
  // Once cleared, module and doc are null, which the T_OBJECT members show as None, so reading
  // __module__ or __doc__ on a cleared function still works.
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->dict);
  return 0;
}

// The order matters. The object leaves the collector first, so no collection sees it half torn
// down. Weak references go next, while the fields are intact, because their callbacks can run
// Python code. The type is released last, after tp_free has used it.
void matrix_function_dealloc(PyObject *self) {
  auto *f = reinterpret_cast<MatrixFunctionObject *>(self);
  PyTypeObject *type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (f->weakrefs) PyObject_ClearWeakRefs(self);
  matrix_function_clear(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->kind);
  type->tp_free(self);
  Py_DECREF(type);
}

// Binds like a Python function: a bound method on an instance, itself on the class.
PyObject *matrix_function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
  // A lookup on the class passes a null obj. Otherwise the bound method puts the instance first,
  // so it would fill the first angle parameter.
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

// Reads the instance's current __qualname__, so a renamed function shows its new name. A fresh RX
// one prints as "<function RX.<locals>.matrix at 0x...>".
PyObject *matrix_function_repr(PyObject *self) {
  return PyUnicode_FromFormat("<function %S at %p>",
                              reinterpret_cast<MatrixFunctionObject *>(self)->qualname, self);
}

// copy and deepcopy share a function, as they do a Python function.
PyObject *matrix_function_copy(PyObject *self, PyObject *) {
  // Serves both method table entries: the unused argument is null for __copy__ and the memo for
  // __deepcopy__. Since the same object comes back, an attribute set through a copy also shows on
  // the original.
  return Py_NewRef(self);
}

PyObject *matrix_function_code(PyObject *self, void *) {
  return Py_NewRef(kind_of(self).code.ptr());
}

// inspect.signature takes __signature__ when an object has one, which spares it from deriving the
// parameters itself. Without a setter in the table the attribute is read-only.
PyObject *matrix_function_signature(PyObject *self, void *) {
  return Py_NewRef(kind_of(self).signature_object.ptr());
}

// __name__ and __qualname__ take text only and cannot be deleted, as a function's.
template <size_t Offset>
PyObject *get_text(PyObject *self, void *) {
  return Py_NewRef(*reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + Offset));
}

// One body serves both text fields: Offset picks the field at compile time and closure carries the
// attribute's name for the error message. A null value is how the interpreter asks for a deletion.
template <size_t Offset>
int set_text(PyObject *self, PyObject *value, void *closure) {
  if (!value || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object",
                 static_cast<const char *>(closure));
    return -1;
  }
  // The new reference is stored before the old one is released, so the field never points at a
  // freed object.
  Py_SETREF(*reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + Offset),
            Py_NewRef(value));
  return 0;
}

constexpr size_t kNameOffset = offsetof(MatrixFunctionObject, name);
constexpr size_t kQualnameOffset = offsetof(MatrixFunctionObject, qualname);

PyGetSetDef matrix_function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__code__", matrix_function_code, nullptr, nullptr, nullptr},
    {"__signature__", matrix_function_signature, nullptr, nullptr, nullptr},
    {"__name__", get_text<kNameOffset>, set_text<kNameOffset>, nullptr,
     const_cast<char *>("__name__")},
    {"__qualname__", get_text<kQualnameOffset>, set_text<kQualnameOffset>, nullptr,
     const_cast<char *>("__qualname__")},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// The three offset entries are not attributes for users. PyType_FromSpec takes them from this
// table to learn where the call pointer, the dict and the weak reference list lie; without them
// the vectorcall flag, __dict__ and weak references would have no storage to use.
PyMemberDef matrix_function_members[] = {
    {"__module__", T_OBJECT, offsetof(MatrixFunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(MatrixFunctionObject, doc), 0, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(MatrixFunctionObject, vectorcall), READONLY,
     nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(MatrixFunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(MatrixFunctionObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyMethodDef matrix_function_methods[] = {{"__copy__", matrix_function_copy, METH_NOARGS, nullptr},
                                         {"__deepcopy__", matrix_function_copy, METH_O, nullptr},
                                         {nullptr, nullptr, 0, nullptr}};

// PyVectorcall_Call turns a tuple-and-dict call into a vectorcall, so both ways of calling end in
// matrix_function_call and obey the same argument rules.
PyType_Slot matrix_function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(matrix_function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(matrix_function_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(matrix_function_clear)},
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(matrix_function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void *>(matrix_function_repr)},
    {Py_tp_methods, matrix_function_methods},
    {Py_tp_members, matrix_function_members},
    {Py_tp_getset, matrix_function_getset},
    {0, nullptr}};

// The method descriptor flag promises that calling a bound function equals calling the plain one
// with the instance in front, which lets the interpreter skip the bound method object.
// matrix_function_descr_get has to keep that true.
PyType_Spec matrix_function_spec = {
    "solvarin_client.qc.gates.matrix_function", sizeof(MatrixFunctionObject), 0,
    // Only the gate functions make these: one made from Python would have no kind.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    matrix_function_slots};

// The code object of `def matrix(<parameters>, /)` nested in the gate function: what
// RotatingGate reads to check and name the parameters. It is never run.
py::object parameters_code(const MatrixKind &kind) {
  // Starts from an empty code object and lets replace() return a changed one, which avoids the
  // long code constructor. The file name shown in it is the module's name and the first line is 1.
  PyCodeObject *empty = PyCode_NewEmpty(kModuleName, "matrix", 1);
  if (!empty) throw py::error_already_set();
  py::object code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(empty));
  py::tuple varnames(kind.signature.names.size());
  for (size_t i = 0; i < kind.signature.names.size(); ++i) {
    varnames[i] = py::str(kind.signature.names[i]);
  }
  const auto count = kind.signature.names.size();
  // The counts and varnames have to agree. For U all three counts are 3 and the names are theta,
  // phi and lamda; for RX the counts are 1. The flags name neither *args nor **kwargs, so readers
  // of the code object see exactly these parameters.
  return code.attr("replace")(py::arg("co_argcount") = count, py::arg("co_posonlyargcount") = count,
                              py::arg("co_nlocals") = count, py::arg("co_varnames") = varnames,
                              py::arg("co_flags") = CO_OPTIMIZED | CO_NEWLOCALS,
                              py::arg("co_qualname") = kind.qualname);
}

// Gives the same parameters as parameters_code in inspect's form: "(theta, /)" for RX and "(theta,
// phi, lamda, /)" for U. The two have to stay in step.
py::object parameters_signature(const MatrixKind &kind) {
  py::object parameter = support::module_attr("inspect", "Parameter");
  py::list parameters;
  for (const std::string &name : kind.signature.names) {
    parameters.append(parameter(name, parameter.attr("POSITIONAL_ONLY")));
  }
  return support::module_attr("inspect", "Signature")(parameters);
}

// The matrix functions of one gate kind: `make()` gives a new one for each gate.
class MatrixFunctions {
 public:
  MatrixFunctions(const py::module_ &m, py::handle type, const char *gate,
                  std::vector<std::string> parameters, std::array<MatrixKind::Slot, 3> slots)
      : type_(py::reinterpret_borrow<py::object>(type)) {
    const std::string qualname = std::string(gate) + ".<locals>.matrix";
    // Read before the vector is moved into the kind, because its size could no longer be relied on
    // afterwards.
    const size_t count = parameters.size();
    auto *kind = new MatrixKind{{qualname, std::move(parameters), count, true, false},
                                std::move(slots),
                                m,
                                support::intern("unitary3"),
                                {},
                                {},
                                py::str("matrix"),
                                py::str(qualname),
                                py::str(kModuleName)};
    // From here the capsule owns the kind and deletes it when the last holder lets go: this
    // object, its copies, or a matrix function.
    kind_ = py::capsule(kind, [](void *p) { delete static_cast<MatrixKind *>(p); });
    // Done after the capsule has taken over, so an exception from either helper still frees the
    // kind.
    kind->code = parameters_code(*kind);
    kind->signature_object = parameters_signature(*kind);
  }

  py::object make() const {
    const MatrixKind &kind = *static_cast<const MatrixKind *>(kind_.get_pointer());
    // PyObject_GC_New sets only the object header, and the other fields hold garbage. Each one has
    // to be assigned before tracking starts, dict and weakrefs to null included, or the collector
    // and dealloc would follow stray pointers.
    auto *f = PyObject_GC_New(MatrixFunctionObject, reinterpret_cast<PyTypeObject *>(type_.ptr()));
    if (!f) throw py::error_already_set();
    f->vectorcall = matrix_function_call;
    f->kind = Py_NewRef(kind_.ptr());
    f->name = Py_NewRef(kind.name.ptr());
    f->qualname = Py_NewRef(kind.qualname.ptr());
    f->module = Py_NewRef(kind.module_name.ptr());
    f->doc = Py_NewRef(Py_None);
    f->dict = nullptr;
    f->weakrefs = nullptr;
    // Last step before the object is handed out, as a collection may visit it from this moment on.
    PyObject_GC_Track(f);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(f));
  }

 private:
  py::object type_;
  // Copying a MatrixFunctions copies only this reference, so the lambdas that capture one by value
  // all share a single kind.
  py::capsule kind_;
};

// Returns a one-qubit gate that is not placed on a qubit yet; the caller, or parse_str, calls it
// with qubits. The angles are not constructor arguments but are set afterwards as the `args`
// attribute, in the order the matrix function takes them.
py::object new_rotating_gate(const py::module_ &m, const char *name, py::handle mat_func,
                             py::list args) {
  py::object gate = m.attr(names.rotating_gate)(name, 1, mat_func);
  if (PyObject_SetAttr(gate.ptr(), names.args, args.ptr()) != 0) throw py::error_already_set();
  return gate;
}

void define_rotating_gates(py::module_ &m) {
  using Slot = MatrixKind::Slot;
  // Created once per module load and shared by the four kinds, each of which keeps its own
  // reference to the type.
  py::object type = py::reinterpret_steal<py::object>(PyType_FromSpec(&matrix_function_spec));
  if (!type) throw py::error_already_set();
  const py::float_ minus_half_pi(-kPi / 2), half_pi(kPi / 2), zero(0.0);
  // A call with 0.5 becomes unitary3(0.5, -pi/2, pi/2): the angle goes in the first slot and the
  // two phases are fixed.
  MatrixFunctions rx_matrix(m, type, "RX", {"theta"},
                            {Slot{0, {}}, Slot{-1, minus_half_pi}, Slot{-1, half_pi}});
  // Both phases are zero here, so 0.5 becomes unitary3(0.5, 0.0, 0.0).
  MatrixFunctions ry_matrix(m, type, "RY", {"theta"},
                            {Slot{0, {}}, Slot{-1, zero}, Slot{-1, zero}});
  MatrixFunctions rz_matrix(m, type, "RZ", {"lamda"},
                            {Slot{-1, zero}, Slot{-1, zero}, Slot{0, {}}});
  MatrixFunctions u_matrix(m, type, "U", {"theta", "phi", "lamda"},
                           {Slot{0, {}}, Slot{1, {}}, Slot{2, {}}});

  auto one_angle = [&m](const char *name, MatrixFunctions matrix, const char *parameter,
                        const char *doc) {
    // The inner lambda takes m by value although the outer one holds a reference, because the
    // Python function lives on after define_rotating_gates has returned.
    support::def(
        m, name,
        [m, name, matrix](py::object angle) {
          py::list args;
          // The angle is stored as a Python float whatever number came in, so RX(1) carries [1.0].
          // A value that cannot be converted fails here, before a gate is made.
          args.append(py::float_(support::as_double(angle)));
          return new_rotating_gate(m, name, matrix.make(), args);
        },
        doc, py::arg(parameter));
  };
  one_angle("RX", rx_matrix, "theta", "Rotation about X by `theta` radians (an unbound gate).");
  one_angle("RY", ry_matrix, "theta", "Rotation about Y by `theta` radians (an unbound gate).");
  one_angle("RZ", rz_matrix, "lamda", "Rotation about Z by `lamda` radians (an unbound gate).");
  support::def(
      m, "U",
      [m, u_matrix](py::object theta, py::object phi, py::object lamda) {
        // The order theta, phi, lamda has to match the parameter list given to u_matrix, as the
        // angles are later passed on by position.
        py::list args;
        args.append(py::float_(support::as_double(theta)));
        args.append(py::float_(support::as_double(phi)));
        args.append(py::float_(support::as_double(lamda)));
        return new_rotating_gate(m, "U", u_matrix.make(), args);
      },
      "The general rotation u3(theta, phi, lamda), in radians (an unbound gate).", py::arg("theta"),
      py::arg("phi"), py::arg("lamda"));
}

// ---------------------------------------------------------------------------------------
// The register

constexpr const char *kTables[] = {"fixed_gates",          "fixed_gates_desc",
                                   "fixed_gates_n_qubits", "rotating_gates",
                                   "rotating_gates_desc",  "rotating_gates_n_qubits"};

// Gives each instance its own six empty dicts; running it again on a register would drop all
// entries.
void init_register(py::object self) {
  for (const char *table : kTables) self.attr(table) = py::dict();
}

// Keeps the three tables of a kind in step: for "fixed" they are fixed_gates, fixed_gates_desc and
// fixed_gates_n_qubits, so the prefix has to match the names in kTables. A key already present is
// overwritten without an error and keeps its place in the dict order.
void store(py::handle self, const char *kind, py::handle key, py::handle func, py::handle desc,
           py::handle n_qubits) {
  const std::string prefix(kind);
  self.attr((prefix + "_gates").c_str())[key] = func;
  self.attr((prefix + "_gates_desc").c_str())[key] = desc;
  self.attr((prefix + "_gates_n_qubits").c_str())[key] = n_qubits;
}

void reg(const py::module_ &m, py::object self, py::object gate_type, py::object n_qubits,
         py::object func, py::object desc) {
  support::require_exact(gate_type, &PyUnicode_Type, "gate_type");
  // The checks and the conversion all come before store(), so a bad argument leaves the tables as
  // they were.
  py::object count = support::number_as_exact_int(n_qubits, "n_qubits");
  support::require_exact(desc, &PyUnicode_Type, "desc");
  if (PyUnicode_CompareWithASCIIString(gate_type.ptr(), "fixed") == 0) {
    // A fixed gate is filed under the name its gate object bears ("-HX" for dHX).
    py::object key = func().attr("gate_name");
    // Finding the key means calling func with no arguments, so a fixed gate function needs a
    // default for its qubits. If that call raises, nothing is filed.
    store(self, "fixed", key, func, desc, count);
  } else if (PyUnicode_CompareWithASCIIString(gate_type.ptr(), "rotating") == 0) {
    // A rotating function cannot be called here because its angles are required, so its own
    // __name__ is the key.
    store(self, "rotating", func.attr("__name__"), func, desc, count);
  } else {
    support::raise(PyExc_RuntimeError,
                   support::msg_in(m.attr("__dict__"), "gates_unknown_gate_type", gate_type));
  }
}

// ---------------------------------------------------------------------------------------
// The parser

struct Patterns {
  py::object name;
  py::object angles;
  py::object qubits;
};

std::shared_ptr<Patterns> compile_patterns() {
  py::module_ re = py::module_::import("re");
  auto patterns = std::make_shared<Patterns>();
  // A leading hyphen belongs to the name, so "-HX[q0]" yields "-HX". The match ends at the first
  // other character: "U(1.23,2.34,3.45)[q0]" yields "U".
  patterns->name = re.attr("compile")(R"(^([A-Za-z\-]+))");
  // DOTALL: a line break inside the parentheses or brackets is part of the text, so
  // angles and qubits are never dropped silently.
  patterns->angles = re.attr("compile")(R"(\((.*?)\))", re.attr("DOTALL"));
  patterns->qubits = re.attr("compile")(R"(\[(.*?)\])", re.attr("DOTALL"));
  return patterns;
}

py::list parse_angles(const py::module_ &m, const Patterns &patterns, py::handle gate_str) {
  py::list angles;
  py::object found = patterns.angles.attr("search")(gate_str);
  // An empty list tells parse_str that there were no parentheses at all, and that alone selects
  // the fixed gates. Empty parentheses are not the same: "X()" yields one empty field, which
  // float() refuses.
  if (found.is_none()) return angles;
  py::object text = found.attr("group")(1);
  for (py::handle field : text.attr("split")(",")) {
    // float() of a text: white space, underscores, inf/nan and Unicode digits as Python.
    PyObject *value = PyFloat_FromString(field.ptr());
    if (!value) {
      py::error_already_set caught;
      // Only a text that is not a number gets the translated message, which is given everything
      // between the parentheses, not just the failing field. Other errors pass on unchanged.
      if (!support::matches(caught, PyExc_ValueError)) throw caught;
      support::raise_in_handler(
          PyExc_ValueError, support::msg_in(m.attr("__dict__"), "gates_invalid_gate_param", text),
          caught);
    }
    angles.append(py::reinterpret_steal<py::object>(value));
  }
  return angles;
}

py::list parse_qubits(const Patterns &patterns, py::handle gate_str) {
  py::list qubits;
  py::object found = patterns.qubits.attr("search")(gate_str);
  if (found.is_none()) return qubits;
  // "[q0, q1]" gives ["q0", "q1"], as the space after the comma is stripped. Without brackets the
  // list is empty rather than None, and "[]" gives one empty name.
  for (py::handle field : found.attr("group")(1).attr("split")(",")) {
    qubits.append(field.attr("strip")());
  }
  return qubits;
}

// A gate without a matrix, placed on `qubits` without calling it, so its gate string
// stays empty: what a name unknown to the register gives.
py::object bare_gate(const py::module_ &m, py::handle name, py::handle n_qubits,
                     py::handle qubits) {
  py::object gate = m.attr("FixedGate")(name, n_qubits, py::none());
  gate.attr("qubits") = qubits;
  return gate;
}

py::object parse_str(const py::module_ &m, const Patterns &patterns, py::object self,
                     py::object gate_str) {
  support::require_exact(gate_str, &PyUnicode_Type, "gate_str");
  py::object name_found = patterns.name.attr("match")(gate_str);
  if (name_found.is_none()) {
    support::raise(PyExc_ValueError,
                   support::msg_in(m.attr("__dict__"), "gates_invalid_str", gate_str));
  }
  py::object name = name_found.attr("group")(1);
  py::list angles = parse_angles(m, patterns, gate_str);
  py::list qubits = parse_qubits(patterns, gate_str);

  // The angles alone decide which tables are searched. "X[q0]" goes to the fixed gates, while
  // "X(1.0)[q0]" goes to the rotating ones, where X is not filed, and raises.
  if (angles.empty()) {
    py::object fixed = self.attr("fixed_gates");
    if (fixed.contains(name)) return fixed[name](qubits);
    // store() fills both tables together, so this matters for a name that has only a count in the
    // register: the bare gate then gets that count.
    py::object counts = self.attr("fixed_gates_n_qubits");
    if (counts.contains(name)) return bare_gate(m, name, counts[name], qubits);
    // An unknown name without angles is not an error but becomes a one-qubit gate with no matrix.
    // A rotating name written without angles, such as "RX[q0]", ends here too, because it is not
    // among the fixed gates.
    return bare_gate(m, name, py::int_(1), qubits);
  }
  py::object rotating = self.attr("rotating_gates");
  if (!rotating.contains(name)) {
    support::raise(PyExc_RuntimeError,
                   support::msg_in(m.attr("__dict__"), "gates_unknown_rot_gate", name));
  }
  // The number of angles is not checked here; "RX(1,2)[q0]" fails in the call itself, since RX
  // takes a single argument.
  py::object gate = rotating[name](*angles);
  return gate(qubits);
}

py::object define_register(py::module_ &m) {
  // Compiled once and shared with the parse_str lambda, so parsing a gate string compiles nothing.
  auto patterns = compile_patterns();
  return support::ClassBuilder(m, "GateObjectRegister")
      .doc(
          "The gates by name: six tables of gate functions, descriptions and qubit counts, "
          "fixed and rotating apart, in registration order.")
      .def("__init__", &init_register)
      .def(
          "reg",
          [m](py::object self, py::object gate_type, py::object n_qubits, py::object func,
              py::object desc) {
            reg(m, std::move(self), std::move(gate_type), std::move(n_qubits), std::move(func),
                std::move(desc));
          },
          "Registers gate function `func` as a \"fixed\" or \"rotating\" gate. A fixed gate "
          "is keyed by the gate_name of the gate that func() returns, a rotating one by "
          "func.__name__.",
          py::arg("gate_type"), py::arg("n_qubits"), py::arg("func"), py::arg("desc") = "")
      .def(
          "parse_str",
          [m, patterns](py::object self, py::object gate_str) {
            return parse_str(m, *patterns, std::move(self), std::move(gate_str));
          },
          "The gate of a gate string such as \"U(1.23,2.34,3.45)[q0]\" or \"CNOT[q0,q1]\".",
          py::arg("gate_str"))
      .finish();
}

// ---------------------------------------------------------------------------------------
// Loading

struct BuiltIn {
  // Has to name a function already set on the module, since the loading loop fetches it with
  // m.attr and passes it to reg.
  const char *function;
  const char *gate_type;
  // Given here apart from the count in fixed_gate_entries: this one goes into the register's
  // table, the other onto the gate object, so a change to one calls for the same change to the
  // other.
  int n_qubits;
  const char *desc;
};

// The descriptions are stored as written, spelling included: readers show them as they are.
constexpr BuiltIn kBuiltIns[] = {
    {"X", "fixed", 1, "Pi rotating in X axis"},
    {"Y", "fixed", 1, "Pi rotating in Y axis"},
    {"Z", "fixed", 1, "Pi rotating in Z axis"},
    {"VZ", "fixed", 1, "Pi rotating in Z axis (Virtual-Z)"},
    {"HX", "fixed", 1, "Half-pi rotating in X axis"},
    {"HY", "fixed", 1, "Half-pi rotating in Y axis"},
    {"HZ", "fixed", 1, "Half-pi rotating in Z axis"},
    {"dHX", "fixed", 1, "Inverse half-pi rotating in X axis"},
    {"dHY", "fixed", 1, "Inverse alf-pi rotating in Y axis"},
    {"dHZ", "fixed", 1, "Inverse alf-pi rotating in Z axis"},
    {"H", "fixed", 1, "Hadamard gate"},
    {"S", "fixed", 1, "Phase gate"},
    {"T", "fixed", 1, "pi/8 phase gate"},
    {"M", "fixed", 1, "Measurement operation"},
    {"CZ", "fixed", 2, "Controlled-Z gate"},
    {"CR", "fixed", 2, "Cross-resonance gate"},
    {"CNOT", "fixed", 2, "Controlled-X gate"},
    {"ISWAP", "fixed", 2, "ISWAP gate"},
    {"SWAP", "fixed", 2, "SWAP gate"},
    {"RX", "rotating", 1, "RX(theta): Arbitrary rotation in X axis"},
    {"RY", "rotating", 1, "RY(theta): Arbitrary rotation in Y axis"},
    {"RZ", "rotating", 1, "RZ(lamda): Arbitrary rotation in Z axis"},
    {"U", "rotating", 1, "U(theta, phi, lamda): Arbitrary rotation gate"},
};

// Nothing is caught here: a plugin whose gates cannot be registered makes the module fail
// to load with the plugin's own error.
void register_plugin_gates(py::module_ &m, py::object gate_register) {
  py::object plugins = m.attr("plugin_registry").attr("get_plugins_by_hook")("gate_name_register");
  for (py::handle plugin : plugins) {
    py::object gates = plugin.attr("gate_name_register")();
    for (py::handle item : gates.attr("items")()) {
      // The key of each item is the gate type, "fixed" or "rotating", not a gate's name; reg works
      // the name out from the function.
      auto [gate_type, detail] = support::unpack_pair(item);
      py::object n_qubits = detail["n_qubits"];
      py::object func = detail["func"];
      // Required here although reg has a default for it: a plugin entry without "desc" raises
      // KeyError and ends the loading.
      py::object desc = detail["desc"];
      // Calls the Python method rather than the C++ reg, so plugin entries pass the same checks as
      // any other caller's.
      gate_register.attr("reg")(gate_type, n_qubits, func, desc);
    }
  }
}

}  // namespace

// The steps build on one another: collaborators are set on the module first, then the interned
// names, the gate functions, the register class with its one instance, the built-in entries and
// finally the plugins.
SOLVARIN_MODULE(gates, m) {
  m.doc() =
      "The built-in quantum gates, the register of gates by name (gate_register) and its "
      "gate-string parser.\n\n"
      "Two-qubit matrices are indexed by basis states 00, 01, 10, 11 with the first qubit "
      "of a gate's `qubits` as the high bit: the first qubit is the control of CNOT and CR.";
  // The registry is imported (which scans the plugin folders) before anything registers.
  m.attr("plugin_registry") =
      support::module_attr("solvarin_client.plugin.plugin_registry", "plugin_registry");
  m.attr("unitary3") = support::module_attr("solvarin_client.qc.unitary_builders", "unitary3");
  m.attr("single_decorator") = support::module_attr("solvarin_client.utils", "single_decorator");
  py::module_ gate_object = py::module_::import("solvarin_client.qc.qc_utils.gate_object");
  for (const char *name : {"GateObject", "FixedGate", "RotatingGate"}) {
    m.attr(name) = gate_object.attr(name);
  }
  m.attr("lang") = support::module_attr("solvarin_client.languages", "lang");
  m.attr("np") = py::module_::import("numpy");
  // Has to come before the registration loop, because reg calls every fixed gate function once to
  // learn its key and that call reads these names.
  names = {support::intern("FixedGate"), support::intern("RotatingGate"), support::intern("args")};

  for (auto &entry : fixed_gate_entries()) define_fixed_gate(m, std::move(entry));
  define_rotating_gates(m);

  py::object register_class = define_register(m);
  py::object single_register = m.attr("single_decorator")(register_class);
  // The module name is bound to what single_decorator returned, not to the class itself, and
  // gate_register is made through that same object.
  m.attr("GateObjectRegister") = single_register;
  py::object gate_register = single_register();
  m.attr("gate_register") = gate_register;
  // The array's order becomes the registration order of the tables.
  for (const BuiltIn &gate : kBuiltIns) {
    gate_register.attr("reg")(gate.gate_type, gate.n_qubits, m.attr(gate.function), gate.desc);
  }

  // Runs last, so a plugin gate filed under a built-in's name and type replaces the built-in, and
  // a hook can already use the finished gate functions and gate_register.
  register_plugin_gates(m, gate_register);
}
