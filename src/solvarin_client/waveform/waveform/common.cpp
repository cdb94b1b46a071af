// The waveform model: the module's names, field access and deep copies of waves.
#include "waveform.hpp"

namespace solvarin::waveform_module {

// The module object, kept for the life of the process: collaborators (`lang`,
// `waveform_registry`, `GateObject`, the classes themselves) are read from its attributes
// at every call, so a rebinding takes effect at the next call.
PyObject *g_module = nullptr;
// Our own members, to recognise them when a fast path may skip a Python call.
PyObject *g_wave_deepcopy = nullptr;
PyObject *g_add_wave_obj = nullptr;
PyObject *g_package_class = nullptr;

// The module's namespace: its names are resolved there as its functions' globals would be.
py::handle ns() {
  return PyModule_GetDict(g_module);
}
Names g_names{};

void make_names() {
  g_names = {support::intern("t0"),
             support::intern("t"),
             support::intern("waves"),
             support::intern("wave_parameters"),
             support::intern("channel"),
             support::intern("get_sequence"),
             support::intern("get_full_duration"),
             support::intern("add_wave_obj"),
             support::intern("__deepcopy__"),
             support::intern("compiler_setup"),
             support::intern("wave_setting"),
             support::intern("func"),
             support::intern(kWavesAttr),
             support::intern(kCircuitGatesAttr),
             support::intern(kCircuitLayersAttr)};
}

py::object get(py::handle obj, PyObject *name) {
  return support::steal(PyObject_GetAttr(obj.ptr(), name));
}

void set(py::handle obj, PyObject *name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

py::object item(py::handle container, PyObject *key) {
  return support::steal(PyObject_GetItem(container.ptr(), key));
}

// The duration of a wave: the entry "t" of its parameters. A function wave lacks it when its
// pulse function was registered without annotations (the registry reads the parameters from
// them), so the KeyError says so instead of naming only the key.
py::object duration_in(py::handle wave, py::handle parameters) {
  PyObject *value = PyObject_GetItem(parameters.ptr(), g_names.t);
  if (value) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
  PyErr_Clear();
  py::object func_name = support::getattr_or(wave, "func_name", py::none());
  if (func_name.is_none()) support::raise(PyExc_KeyError, "t");
  support::raise(PyExc_KeyError,
                 support::concat("'t': the parameters of waveform ", py::repr(func_name),
                                 " hold no duration 't'; the registry takes a pulse function's "
                                 "parameters from its annotations, so declare them, as in "
                                 "def pulse(t: float, amp: float)"));
}

py::object duration_of(py::handle wave) {
  return duration_in(wave, get(wave, g_names.wave_parameters));
}

// ---------------------------------------------------------------------------------------
// Small Python-level helpers

[[noreturn]] void runtime_error(py::handle text) {
  support::raise(PyExc_RuntimeError, text);
}

py::object strip(py::handle text) {
  return text.attr("strip")();
}

namespace {

py::object py_id(py::handle obj) {
  return py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(obj.ptr()));
}

}  // namespace

// A field read straight from the instance __dict__; a missing one (a subclass that skipped
// __init__) is an AttributeError with the runtime's text, as reading the attribute would be.
py::object instance_field(py::handle obj, PyObject *name) {
  py::dict fields = support::instance_dict(obj);
  PyObject *value = PyDict_GetItemWithError(fields.ptr(), name);
  if (!value) {
    if (PyErr_Occurred()) throw py::error_already_set();
    PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'",
                 Py_TYPE(obj.ptr())->tp_name, name);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(value);
}

// `value / dt` as Python divides, truncated toward zero as int() does.
Py_ssize_t truncated_quotient(py::handle value, double dt) {
  PyObject *v = value.ptr();
  if (PyFloat_CheckExact(v) && dt != 0.0) {
    const double q = PyFloat_AS_DOUBLE(v) / dt;
    if (std::isfinite(q) && std::fabs(q) < 9.0e15) return static_cast<Py_ssize_t>(std::trunc(q));
  }
  py::object quotient =
      py::reinterpret_steal<py::object>(PyNumber_TrueDivide(v, py::float_(dt).ptr()));
  if (!quotient) throw py::error_already_set();
  py::object whole = py::reinterpret_steal<py::object>(PyNumber_Long(quotient.ptr()));
  if (!whole) throw py::error_already_set();
  const Py_ssize_t result = PyLong_AsSsize_t(whole.ptr());
  if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
  return result;
}

namespace {

// ---------------------------------------------------------------------------------------
// Deep copies of waves
//
// Waves hold a few small containers of plain values (parameters, settings, a sample
// list); copying those natively keeps packages, concatenation and circuit export cheap.
// Anything else goes through copy.deepcopy with the same memo, so sharing and cycles are
// kept as Python keeps them.

bool is_atomic(PyObject *v) {
  return v == Py_None || PyFloat_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v) ||
         PyUnicode_CheckExact(v) || PyComplex_CheckExact(v) || PyBytes_CheckExact(v);
}

}  // namespace

py::object deep_copy_value(py::handle value, py::dict &memo) {
  PyObject *v = value.ptr();
  if (is_atomic(v)) return py::reinterpret_borrow<py::object>(value);
  const bool is_list = PyList_CheckExact(v);
  const bool is_dict = PyDict_CheckExact(v);
  if (is_list || is_dict) {
    py::object key = py_id(value);
    PyObject *seen = PyDict_GetItemWithError(memo.ptr(), key.ptr());
    if (seen) return py::reinterpret_borrow<py::object>(seen);
    if (PyErr_Occurred()) throw py::error_already_set();
    bool flat = true;
    if (is_list) {
      for (Py_ssize_t i = 0, n = PyList_GET_SIZE(v); i < n && flat; ++i) {
        flat = is_atomic(PyList_GET_ITEM(v, i));
      }
    } else {
      PyObject *k = nullptr, *item = nullptr;
      Py_ssize_t pos = 0;
      while (flat && PyDict_Next(v, &pos, &k, &item)) flat = is_atomic(k) && is_atomic(item);
    }
    if (flat) {
      PyObject *copy = is_list ? PyList_GetSlice(v, 0, PyList_GET_SIZE(v)) : PyDict_Copy(v);
      if (!copy) throw py::error_already_set();
      py::object result = py::reinterpret_steal<py::object>(copy);
      memo[key] = result;
      return result;
    }
  }
  // One level of the walk: a wave inside a value inside a wave comes back here through
  // copy.deepcopy and the wave's own __deepcopy__. The memo keeps a value that holds itself
  // from going round; only nesting beyond the recursion limit stops the copy.
  support::RecursionGuard guard(" while deep-copying a wave");
  return support::module_attr("copy", "deepcopy")(value, memo);
}

namespace {

// Registry references (the compiler-setup table, the function's record and the function
// itself) are shared by every copy: they describe the registry, not the wave.
bool shared_field(PyObject *name) {
  if (name == g_names.compiler_setup || name == g_names.wave_setting || name == g_names.func) {
    return true;
  }
  if (!PyUnicode_CheckExact(name)) return false;
  return PyUnicode_Compare(name, g_names.compiler_setup) == 0 ||
         PyUnicode_Compare(name, g_names.wave_setting) == 0 ||
         PyUnicode_Compare(name, g_names.func) == 0;
}

}  // namespace

py::object wave_deepcopy_impl(py::handle self, py::dict memo) {
  PyTypeObject *cls = Py_TYPE(self.ptr());
  py::tuple no_args;
  PyObject *made = cls->tp_new(cls, no_args.ptr(), nullptr);
  if (!made) throw py::error_already_set();
  py::object copy = py::reinterpret_steal<py::object>(made);
  memo[py_id(self)] = copy;
  py::dict source = support::instance_dict(self);
  py::dict target = support::instance_dict(copy);
  // A snapshot of the items: a copied value's own __deepcopy__ may touch the wave.
  py::list items = py::reinterpret_steal<py::list>(PyDict_Items(source.ptr()));
  if (!items) throw py::error_already_set();
  for (py::handle item : items) {
    py::handle name = PyTuple_GET_ITEM(item.ptr(), 0);
    py::handle value = PyTuple_GET_ITEM(item.ptr(), 1);
    py::object copied = shared_field(name.ptr()) ? py::reinterpret_borrow<py::object>(value)
                                                 : deep_copy_value(value, memo);
    if (PyDict_SetItem(target.ptr(), name.ptr(), copied.ptr()) < 0) throw py::error_already_set();
  }
  return copy;
}

// copy.deepcopy(wave), without the module's dispatch when the class keeps our own copy.
py::object copy_wave(py::handle wave) {
  PyObject *method =
      PyObject_GetAttr(reinterpret_cast<PyObject *>(Py_TYPE(wave.ptr())), g_names.deepcopy);
  if (!method) PyErr_Clear();
  const bool ours = method && method == g_wave_deepcopy;
  Py_XDECREF(method);
  if (ours) {
    py::dict memo;
    return wave_deepcopy_impl(wave, memo);
  }
  return support::module_attr("copy", "deepcopy")(wave);
}

// pkg.add_wave_obj(wave) for a wave copy that nobody else holds: a plain package stores a
// copy of what it is given, and a fresh unshared copy needs no second one.
void add_fresh_copy(py::handle package, py::object wave) {
  if (reinterpret_cast<PyObject *>(Py_TYPE(package.ptr())) == g_package_class) {
    py::object method = get(g_package_class, g_names.add_wave_obj);
    if (method.ptr() == g_add_wave_obj) {
      py::object waves = instance_field(package, g_names.own_waves);
      if (PyList_Append(waves.ptr(), wave.ptr()) < 0) throw py::error_already_set();
      return;
    }
  }
  get(package, g_names.add_wave_obj)(wave);
}

}  // namespace solvarin::waveform_module
