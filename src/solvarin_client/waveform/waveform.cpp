// The pulse model: waves on one channel (function waves and sample sequences), packages
// that lay them out in time and sample them onto one grid per channel, the waves of one
// gate, and circuits that place gates in layers and export them as one package.
//
// Every class is an ordinary Python class (heap type) whose state lives in the instance
// __dict__ under the names a Python class would use, so callers read and change fields,
// subclass, copy and pickle the objects freely. The numeric work (time grids, the index
// stretching of sequences, the placement of samples into channel arrays) runs natively
// over buffers; everything whose meaning a Python library defines (JSON, float()/int() of
// text, re, interpolation, numpy's cos) goes through that library.
#include <solvarin/support.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

constexpr const char *kModuleName = "solvarin_client.waveform.waveform";
// The private fields carry the names Python's own mangling would give `self.__waves` inside a
// class WavePackage, and so on for the others. WaveGate inherits the wave list under the
// WavePackage prefix, so both classes reach one and the same field. These texts are also the keys
// that pickled objects carry in their state, so renaming one would leave older pickles without the
// field the methods read.
constexpr const char *kWavesAttr = "_WavePackage__waves";
constexpr const char *kGateNameAttr = "_WaveGate__gate_name";
constexpr const char *kGateLayerAttr = "_WaveGate__layer_in_circuit";
constexpr const char *kGateIdAttr = "_WaveGate__gate_id_in_circuit";
constexpr const char *kGateEntityAttr = "_WaveGate__entity";
constexpr const char *kCircuitEntitiesAttr = "_WaveCircuit__entities";
constexpr const char *kCircuitGatesAttr = "_WaveCircuit__gates";
constexpr const char *kCircuitLayersAttr = "_WaveCircuit__layers";
// Both bounds can be drawn, since random.randint includes its two ends. Ids are kept as texts
// everywhere in the circuit tables.
constexpr std::int64_t kGateIdLow = 100000000000LL;
constexpr std::int64_t kGateIdHigh = 9999999999999LL;

// The module object, kept for the life of the process: collaborators (`lang`,
// `waveform_registry`, `GateObject`, the classes themselves) are read from its attributes
// at every call, so a rebinding takes effect at the next call.
PyObject *g_module = nullptr;
// Our own members, to recognise them when a fast path may skip a Python call.
PyObject *g_wave_deepcopy = nullptr;
PyObject *g_add_wave_obj = nullptr;
// The three saved objects are compared by identity only: a rebound or overridden method is a
// different object, which turns the matching fast path off. Each is owned by one extra reference
// taken at module init.
PyObject *g_package_class = nullptr;

// The module's namespace: its names are resolved there as its functions' globals would be.
py::handle ns() {
  return PyModule_GetDict(g_module);
}

// Interned names of the attributes the sampling and copying paths read per wave, made once
// at module init and kept for the life of the process.
struct Names {
  // The order of these members must match the order of the initialisers in make_names, which fills
  // the struct by position. A member added in one place only would shift every name after it.
  PyObject *t0, *t, *waves, *wave_parameters, *channel, *get_sequence, *get_full_duration,
      *add_wave_obj, *deepcopy, *compiler_setup, *wave_setting, *func, *own_waves, *circuit_gates,
      *circuit_layers;
};
// All null until make_names runs, which is why module init calls that first. The pointers are
// handed to the C API unchecked afterwards.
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

// The duration of a wave: the entry "t" of its parameters.
py::object duration_of(py::handle wave) {
  return item(get(wave, g_names.wave_parameters), g_names.t);
}

// ---------------------------------------------------------------------------------------
// Small Python-level helpers

[[noreturn]] void runtime_error(py::handle text) {
  support::raise(PyExc_RuntimeError, text);
}

py::object strip(py::handle text) {
  return text.attr("strip")();
}

py::object py_id(py::handle obj) {
  return py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(obj.ptr()));
}

// A field read straight from the instance __dict__; a missing one (a subclass that skipped
// __init__) is an AttributeError with the runtime's text, as reading the attribute would be.
py::object instance_field(py::handle obj, PyObject *name) {
  // Going to __dict__ directly skips properties and any __getattribute__ of a subclass. The
  // dictionary lookup returns a borrowed reference, or null both for a missing key and for a
  // failed lookup, so the error state has to be asked before the AttributeError is made.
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
  // This is the one rule by which the package turns a time into a grid position or a sample count.
  // It truncates what the division really yields: 1.0 / 0.2 gives 5, but 0.6 / 0.2 is
  // 2.9999999999999996 in doubles and gives 2. The number of samples a wave brings and the slot
  // reserved for it must both follow this rule, or place_samples refuses the wave.
  PyObject *v = value.ptr();
  if (PyFloat_CheckExact(v) && dt != 0.0) {
    const double q = PyFloat_AS_DOUBLE(v) / dt;
    // Below 9.0e15 a double still holds every whole number exactly and the cast cannot overflow.
    // Infinite, NaN and larger quotients go on to the Python route, which raises or converts with
    // Python's unbounded integers.
    if (std::isfinite(q) && std::fabs(q) < 9.0e15) return static_cast<Py_ssize_t>(std::trunc(q));
  }
  // A zero step arrives here on purpose: Python's division raises ZeroDivisionError, where the C++
  // division would give an infinity.
  py::object quotient =
      py::reinterpret_steal<py::object>(PyNumber_TrueDivide(v, py::float_(dt).ptr()));
  if (!quotient) throw py::error_already_set();
  py::object whole = py::reinterpret_steal<py::object>(PyNumber_Long(quotient.ptr()));
  if (!whole) throw py::error_already_set();
  // -1 is also a legitimate result, for instance a start of -0.2 at a step of 0.2, so only a
  // pending error tells a failed conversion from it.
  const Py_ssize_t result = PyLong_AsSsize_t(whole.ptr());
  if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
  return result;
}

// Tuple unpacking `a, b = value`, with the runtime's texts.
std::pair<py::object, py::object> unpack_pair(py::handle value) {
  PyObject *v = value.ptr();
  // The exact two-tuple is the common return of a sampling method and needs no iterator. The
  // result owns references to both members, so the caller may drop the tuple at once, as
  // package_get_sequences does with a temporary.
  if (PyTuple_CheckExact(v) && PyTuple_GET_SIZE(v) == 2) {
    return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(v, 0)),
            py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(v, 1))};
  }
  PyObject *it = PyObject_GetIter(v);
  if (!it) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(v)->tp_name);
    throw py::error_already_set();
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  py::object items[2];
  // Items are pulled one at a time, so a generator works as well as a list. At a premature end `i`
  // is the number of items already received, which is what the error text reports.
  for (int i = 0; i < 2; ++i) {
    PyObject *item = PyIter_Next(it);
    if (!item) {
      if (PyErr_Occurred()) throw py::error_already_set();
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
      throw py::error_already_set();
    }
    items[i] = py::reinterpret_steal<py::object>(item);
  }
  // A third item must be asked for, since that is the only way to notice a value that is too long.
  // A null here means either the regular end or an exception raised by the iterator, hence the
  // check after it.
  PyObject *extra = PyIter_Next(it);
  if (extra) {
    Py_DECREF(extra);
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    throw py::error_already_set();
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return {items[0], items[1]};
}

// ---------------------------------------------------------------------------------------
// Deep copies of waves
//
// Waves hold a few small containers of plain values (parameters, settings, a sample
// list); copying those natively keeps packages, concatenation and circuit export cheap.
// Anything else goes through copy.deepcopy with the same memo, so sharing and cycles are
// kept as Python keeps them.

bool is_atomic(PyObject *v) {
  // Exact type checks keep subclasses out: a subclass of float or str may carry attributes or a
  // __deepcopy__ of its own and has to go through the copy module. Objects of the listed types are
  // immutable, so sharing them is the same as copying them.
  return v == Py_None || PyFloat_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v) ||
         PyUnicode_CheckExact(v) || PyComplex_CheckExact(v) || PyBytes_CheckExact(v);
}

py::object deep_copy_value(py::handle value, py::dict &memo) {
  PyObject *v = value.ptr();
  if (is_atomic(v)) return py::reinterpret_borrow<py::object>(value);
  const bool is_list = PyList_CheckExact(v);
  const bool is_dict = PyDict_CheckExact(v);
  if (is_list || is_dict) {
    // The memo is keyed by the object's id, as copy.deepcopy keys it, so both routes can share one
    // memo. When two fields of a wave hold the same list, the second one finds the first copy here
    // and the copies still share it.
    py::object key = py_id(value);
    PyObject *seen = PyDict_GetItemWithError(memo.ptr(), key.ptr());
    if (seen) return py::reinterpret_borrow<py::object>(seen);
    if (PyErr_Occurred()) throw py::error_already_set();
    // Only a container of atomic members can be copied shallowly without sharing mutable state.
    // [0.1, 0.2] is sliced natively; [[0.1], [0.2]] stops the scan at its first member and goes to
    // copy.deepcopy, which also handles a container that holds itself.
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
      // The entry must be stored before returning, otherwise a later reference to the same
      // container within this copy would get a second, separate copy.
      memo[key] = result;
      return result;
    }
  }
  return support::module_attr("copy", "deepcopy")(value, memo);
}

// Registry references (the compiler-setup table, the function's record and the function
// itself) are shared by every copy: they describe the registry, not the wave.
bool shared_field(PyObject *name) {
  // Attribute names are normally interned, so the pointer test settles the usual case. The text
  // comparison below covers an equal name that reached the __dict__ as another string object; a
  // key that is no plain str is never a shared field.
  if (name == g_names.compiler_setup || name == g_names.wave_setting || name == g_names.func) {
    return true;
  }
  if (!PyUnicode_CheckExact(name)) return false;
  return PyUnicode_Compare(name, g_names.compiler_setup) == 0 ||
         PyUnicode_Compare(name, g_names.wave_setting) == 0 ||
         PyUnicode_Compare(name, g_names.func) == 0;
}

py::object wave_deepcopy_impl(py::handle self, py::dict memo) {
  PyTypeObject *cls = Py_TYPE(self.ptr());
  py::tuple no_args;
  // The copy is made by the type's tp_new alone. __init__ is not run, so nothing is validated or
  // looked up in the registry again, and a subclass with other constructor arguments can still be
  // copied.
  PyObject *made = cls->tp_new(cls, no_args.ptr(), nullptr);
  if (!made) throw py::error_already_set();
  py::object copy = py::reinterpret_steal<py::object>(made);
  // Registered before any field is copied: a field that refers back to the wave then finds this
  // copy in the memo instead of recursing without end.
  memo[py_id(self)] = copy;
  py::dict source = support::instance_dict(self);
  py::dict target = support::instance_dict(copy);
  // A snapshot of the items: a copied value's own __deepcopy__ may touch the wave.
  py::list items = py::reinterpret_steal<py::list>(PyDict_Items(source.ptr()));
  if (!items) throw py::error_already_set();
  for (py::handle item : items) {
    py::handle name = PyTuple_GET_ITEM(item.ptr(), 0);
    py::handle value = PyTuple_GET_ITEM(item.ptr(), 1);
    // Writing into the target's __dict__ carries over every field, those added by callers or
    // subclasses included, and runs no __setattr__. The registry fields keep the original
    // reference, so a copied wave calls the very same pulse function.
    py::object copied = shared_field(name.ptr()) ? py::reinterpret_borrow<py::object>(value)
                                                 : deep_copy_value(value, memo);
    if (PyDict_SetItem(target.ptr(), name.ptr(), copied.ptr()) < 0) throw py::error_already_set();
  }
  return copy;
}

// copy.deepcopy(wave), without the module's dispatch when the class keeps our own copy.
py::object copy_wave(py::handle wave) {
  // The method is looked up on the wave's type at each call, so a subclass with its own
  // __deepcopy__, or one put on the class later, is noticed and served through copy.deepcopy. A
  // failed lookup only means that the fast path does not apply, so its error is cleared.
  PyObject *method =
      PyObject_GetAttr(reinterpret_cast<PyObject *>(Py_TYPE(wave.ptr())), g_names.deepcopy);
  if (!method) PyErr_Clear();
  const bool ours = method && method == g_wave_deepcopy;
  Py_XDECREF(method);
  if (ours) {
    // Each call has a memo of its own. Two waves that share a sample list therefore end up with
    // separate lists when they are copied one by one.
    py::dict memo;
    return wave_deepcopy_impl(wave, memo);
  }
  return support::module_attr("copy", "deepcopy")(wave);
}

// pkg.add_wave_obj(wave) for a wave copy that nobody else holds: a plain package stores a
// copy of what it is given, and a fresh unshared copy needs no second one.
void add_fresh_copy(py::handle package, py::object wave) {
  // The shortcut needs the exact WavePackage type and its add_wave_obj still being the function
  // saved at init. A WaveGate, a subclass or a rebound method takes the ordinary call, so an
  // override sees every wave. The caller must not keep changing the wave afterwards, because the
  // package may now hold that very object.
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

// ---------------------------------------------------------------------------------------
// Native sampling kernels (plain C++ over buffers)

// Loops this long run with the GIL released; shorter ones are cheaper than the hand-over.
constexpr Py_ssize_t kReleaseAbove = 4096;

// The per-sample loops, optimised harder than the rest of the module (vectorised where the
// instruction set allows). Plain C++ over raw buffers: callers hold the buffers alive.
#if defined(__GNUC__) && !defined(__clang__)
#define SOLVARIN_HOT_LOOP __attribute__((optimize("O3")))
#else
#define SOLVARIN_HOT_LOOP
#endif

// value k = start + k * delta for k in [first, n); an int counter converts in vector form.
SOLVARIN_HOT_LOOP void fill_ramp(double *out, Py_ssize_t first, Py_ssize_t n, double start,
                                 double delta) {
  // The two branches compute the same values; the second one is there for lengths that an int
  // cannot count. Entries before `first` are left untouched, and arange_grid has to have set them.
  if (n <= std::numeric_limits<int>::max()) {
    const int last = static_cast<int>(n);
    for (int k = static_cast<int>(first); k < last; ++k) out[k] = start + k * delta;
    return;
  }
  for (Py_ssize_t k = first; k < n; ++k) out[k] = start + static_cast<double>(k) * delta;
}

// out[k] = stored[min(floor(k * step), n - 1)] * ratio for k < count; positions are never
// negative, so the integer conversion rounds down.
SOLVARIN_HOT_LOOP void fill_stretched(double *out, Py_ssize_t count, const double *stored,
                                      Py_ssize_t n, double step, double ratio) {
  // `n` must be at least 1, since `last` would otherwise be -1. The clamp comes after the integer
  // conversion, so k * step itself must fit the index type; the caller passes a step of n / count,
  // which keeps the positions at n or below apart from rounding.
  if (count <= std::numeric_limits<int>::max() && n <= std::numeric_limits<int>::max()) {
    // 32-bit counters and indices convert in vector form.
    const int last = static_cast<int>(n) - 1;
    const int total = static_cast<int>(count);
    for (int k = 0; k < total; ++k) {
      // With n = 3 and step 0.5, k from 0 to 5 gives the positions 0, 0.5, 1, 1.5, 2 and 2.5,
      // hence the indices 0, 0, 1, 1, 2, 2: each stored sample is held for two outputs.
      const int index = static_cast<int>(k * step + 0.0);
      out[k] = stored[index > last ? last : index] * ratio;
    }
    return;
  }
  const Py_ssize_t last = n - 1;
  for (Py_ssize_t k = 0; k < count; ++k) {
    auto index = static_cast<Py_ssize_t>(static_cast<double>(k) * step + 0.0);
    out[k] = stored[index > last ? last : index] * ratio;
  }
}

SOLVARIN_HOT_LOOP void add_strided(double *dst, const char *src, Py_ssize_t stride,
                                   Py_ssize_t count) {
  // The stride counts bytes, not elements, and `src` points at the first logical element, so a
  // sliced or reversed view works too. The contiguous case has a loop of its own because plain
  // consecutive loads are the form a compiler can vectorise.
  if (stride == sizeof(double)) {
    const auto *values = reinterpret_cast<const double *>(src);
    for (Py_ssize_t k = 0; k < count; ++k) dst[k] += values[k];
    return;
  }
  for (Py_ssize_t k = 0; k < count; ++k)
    dst[k] += *reinterpret_cast<const double *>(src + k * stride);
}

// Asks the kernel to map the pages of a large new buffer in one call: a fresh buffer
// otherwise takes one page fault per page on its first write, which costs more than the
// sampling itself for long channel arrays. Only a hint: kernels without it refuse, and the
// pages then fault in as usual.
void prefault(void *data, size_t bytes) {
  constexpr size_t kWorthIt = 64 * 1024;
  // 64 KiB are 8192 doubles; below that the pages are few and the system call is left out.
  if (bytes < kWorthIt) return;
#ifdef MADV_POPULATE_WRITE
  static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // The start is rounded up and the end down, so only pages lying wholly inside the buffer are
  // named. With 4096-byte pages, a buffer at 0x1010 starts at 0x2000 here. The partial pages at
  // both ends may belong to neighbouring allocations and fault in on first use. The stored bytes
  // do not change, so the caller still has to fill the buffer.
  const auto begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(page - 1);
  if (end > begin) {
    (void)madvise(reinterpret_cast<void *>(begin), end - begin, MADV_POPULATE_WRITE);
  }
#else
  (void)data;
#endif
}

// numpy's arange(start, start + duration, step) for doubles: ceil of the span over the
// step values; the second value is start + step and the rest start + k * (second - start).
py::array_t<double> arange_grid(double start, double duration, double step) {
  // The span is taken from the rounded stop and not from `duration` directly, because numpy
  // computes its length from start and stop. For a large start the two can differ in the last
  // bits, and with them the ceil.
  const double stop = start + duration;
  if (step == 0.0) {
    PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
    throw py::error_already_set();
  }
  const double span = (stop - start) / step;
  if (!std::isfinite(span)) {
    PyErr_SetString(PyExc_ValueError, "arange: cannot compute length");
    throw py::error_already_set();
  }
  // A partial last step still gets a point: start 0, duration 0.5 and step 0.2 give a span of 2.5
  // and the three times 0, 0.2 and 0.4. The stop itself is left out when the span is a whole
  // number.
  const double count = std::ceil(span);
  // A zero duration, or one whose sign is opposite to the step's, gives an empty grid and no
  // error, as numpy does.
  if (count <= 0) return py::array_t<double>(0);
  // The bound counts 8 bytes per element and is tested on the double, before the cast to an
  // integer could overflow.
  if (count > static_cast<double>(std::numeric_limits<Py_ssize_t>::max() / 8)) {
    PyErr_SetString(PyExc_ValueError, "Maximum allowed size exceeded");
    throw py::error_already_set();
  }
  const auto n = static_cast<Py_ssize_t>(count);
  py::array_t<double> grid(n);
  double *out = grid.mutable_data();
  out[0] = start;
  if (n > 1) out[1] = start + step;
  // The increment is the rounded difference of the first two points, which for a start other than
  // zero need not equal `step`. Using `step` here would move later points by a few last bits away
  // from numpy's.
  const double delta = (start + step) - start;
  {
    // The data pointer was taken while the lock was held, and nobody else can see the array yet,
    // so the loop touches no Python object. The optional releases the lock only for long grids and
    // takes it back at the end of this block, before the array is returned.
    std::optional<py::gil_scoped_release> unlocked;
    if (n > kReleaseAbove) unlocked.emplace();
    fill_ramp(out, 2, n, start, delta);
  }
  return grid;
}

// numpy's linspace(0, stop, count) (end included): k * (stop / (count - 1)), last = stop.
void linspace_from_zero(double stop, Py_ssize_t count, double *out) {
  if (count <= 0) return;
  if (count == 1) {
    out[0] = 0.0;
    return;
  }
  const double step = stop / static_cast<double>(count - 1);
  std::optional<py::gil_scoped_release> unlocked;
  if (count > kReleaseAbove) unlocked.emplace();
  // The step is zero when stop is zero or when the division underflows. Dividing k first, as numpy
  // does, keeps the tiny stops that a zero step would lose.
  if (step == 0.0) {
    for (Py_ssize_t k = 0; k < count; ++k) out[k] = (static_cast<double>(k) / (count - 1)) * stop;
  } else {
    double kd = 0.0;
    for (Py_ssize_t k = 0; k < count; ++k, kd += 1.0) out[k] = kd * step + 0.0;
  }
  // Set explicitly, because (count - 1) * step may miss `stop` by a rounding error. With stop 1.0
  // and count 5 the points are 0, 0.25, 0.5, 0.75 and 1.0.
  out[count - 1] = stop;
}

// Index stretching: `count` positions spread from 0 to n (both ends, as linspace spreads
// them), rounded down, the end clamped to the last sample. Positions are never negative,
// so rounding down is the integer conversion.
template <typename Emit>
void for_each_stretched_index(Py_ssize_t n, Py_ssize_t count, Emit &&emit) {
  if (count <= 0) return;
  if (count == 1) {
    // Without stored samples the emitted index is -1, here and in the loop below. Indexing an
    // empty array with it makes numpy raise IndexError, so the empty case needs no check of its
    // own on this path.
    emit(0, n > 0 ? 0 : n - 1);
    return;
  }
  const double size = static_cast<double>(n);
  const double step = size / static_cast<double>(count - 1);
  double kd = 0.0;
  for (Py_ssize_t k = 0; k < count - 1; ++k, kd += 1.0) {
    auto index = static_cast<Py_ssize_t>(kd * step + 0.0);
    emit(k, index >= n ? n - 1 : index);
  }
  // The last position would be exactly n, one past the samples, so it is emitted as n - 1 outside
  // the loop.
  emit(count - 1, n - 1);
}

// The stored samples as doubles when numpy would hold them as float64, an integer kind or
// bool (all of which times a double give float64); false for anything else.
bool samples_as_doubles(py::handle seq, std::vector<double> &out) {
  // On false, `out` may be resized and partly filled, and its contents mean nothing; the caller
  // has to start again from `seq`. The values are copied into `out`, so later loops can run
  // without the interpreter lock and without regard to changes of the source.
  PyObject *s = seq.ptr();
  if (PyList_CheckExact(s)) {
    const Py_ssize_t n = PyList_GET_SIZE(s);
    out.resize(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject *item = PyList_GET_ITEM(s, i);
      // Only exact Python numbers are taken. One numpy scalar, complex or nested list among the
      // items sends the whole sequence to numpy, whose choice of result type depends on all of
      // them together.
      if (PyFloat_CheckExact(item)) {
        out[i] = PyFloat_AS_DOUBLE(item);
      } else if (PyBool_Check(item)) {
        out[i] = item == Py_True ? 1.0 : 0.0;
      } else if (PyLong_CheckExact(item)) {
        int overflow = 0;
        const long long whole = PyLong_AsLongLongAndOverflow(item, &overflow);
        // An integer beyond 64 bits would make numpy pick another element type, so it is declined,
        // not rounded. The -1 test covers the conversion's error value, which is also a valid
        // sample.
        if (overflow != 0 || (whole == -1 && PyErr_Occurred())) {
          PyErr_Clear();
          return false;
        }
        out[i] = static_cast<double>(whole);
      } else {
        return false;
      }
    }
    return true;
  }
  if (!py::isinstance<py::array>(seq)) return false;
  py::array array = py::reinterpret_borrow<py::array>(seq);
  // Other shapes are declined because indexing the first axis of a two-dimensional array picks
  // whole rows, which the flat loop cannot express.
  if (array.ndim() != 1) return false;
  const char kind = array.dtype().kind();
  const auto item_size = array.dtype().itemsize();
  // Swapped byte order would be misread by the raw loads below.
  if (!py::bool_(array.dtype().attr("isnative"))) return false;
  const Py_ssize_t n = array.shape(0);
  const Py_ssize_t stride = array.strides(0);
  const char *base = static_cast<const char *>(array.data());
  out.resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const char *p = base + i * stride;
    // Only the 8-byte float is accepted: numpy keeps a float32 array times a Python float as
    // float32, so widening it here would change the type of the result.
    if (kind == 'f' && item_size == 8) {
      out[i] = *reinterpret_cast<const double *>(p);
    } else if (kind == 'b' && item_size == 1) {
      out[i] = *reinterpret_cast<const bool *>(p) ? 1.0 : 0.0;
    } else if (kind == 'i' && item_size == 8) {
      out[i] = static_cast<double>(*reinterpret_cast<const std::int64_t *>(p));
    } else if (kind == 'i' && item_size == 4) {
      out[i] = static_cast<double>(*reinterpret_cast<const std::int32_t *>(p));
    } else if (kind == 'i' && item_size == 2) {
      out[i] = static_cast<double>(*reinterpret_cast<const std::int16_t *>(p));
    } else if (kind == 'i' && item_size == 1) {
      out[i] = static_cast<double>(*reinterpret_cast<const std::int8_t *>(p));
    } else if (kind == 'u' && item_size == 8) {
      out[i] = static_cast<double>(*reinterpret_cast<const std::uint64_t *>(p));
    } else if (kind == 'u' && item_size == 4) {
      out[i] = static_cast<double>(*reinterpret_cast<const std::uint32_t *>(p));
    } else if (kind == 'u' && item_size == 2) {
      out[i] = static_cast<double>(*reinterpret_cast<const std::uint16_t *>(p));
    } else if (kind == 'u' && item_size == 1) {
      out[i] = static_cast<double>(*reinterpret_cast<const std::uint8_t *>(p));
    } else {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// WaveBase

void init_wave_fields(py::handle self, py::handle channel, double t0, py::handle name,
                      double ratio) {
  // These are the fields common to all kinds, with blank type, function name, settings and
  // parameters that sequence_init and waveform_init overwrite afterwards. Both must call this
  // first, because checked_settings reads compiler_setup from the wave.
  self.attr("type") = py::str("");
  self.attr("t0") = py::float_(t0);
  self.attr("ratio") = py::float_(ratio);
  self.attr("channel") = strip(channel);
  self.attr("name") = strip(name);
  self.attr("func_name") = py::str("");
  self.attr("waveform_compiler_config") = py::none();
  self.attr("compiler_setup") =
      support::global(ns(), "waveform_registry").attr("waveform_compiler_setup");
  self.attr("wave_parameters") = py::none();
}

void wave_base_init(py::object self, py::object channel, py::object t0, py::object name,
                    py::object ratio) {
  // The arguments are checked in this order before the first field is written.
  support::require_exact(channel, &PyUnicode_Type, "channel");
  const double start = support::number_as_double(t0, "t0");
  support::require_exact(name, &PyUnicode_Type, "name");
  const double factor = support::number_as_double(ratio, "ratio");
  init_wave_fields(self, channel, start, name, factor);
}

// The type names a parameter may declare: a fixed table, never evaluated as code.
bool is_known_type(const std::string &alt) {
  // The comparison is exact and the alternatives are not stripped, so a declaration is written
  // "float|int"; in "float | int" the piece "float " with its blank would count as unknown.
  return alt == "float" || alt == "int" || alt == "list" || alt == "str" || alt == "dict" ||
         alt == "bool";
}

// Whether `value` is an instance of the known type named `alt`.
bool matches_type(py::handle value, const std::string &alt) {
  // These are Python's isinstance rules: True passes as an int, since bool is a subclass of int,
  // while the integer 1 does not pass as a float. A parameter meant to take both has to declare
  // "float|int". The last line answers for "bool", the only known name left once
  // known_alternatives has vetted the list.
  PyObject *v = value.ptr();
  if (alt == "float") return PyFloat_Check(v);
  if (alt == "int") return PyLong_Check(v);
  if (alt == "list") return PyList_Check(v);
  if (alt == "str") return PyUnicode_Check(v);
  if (alt == "dict") return PyDict_Check(v);
  return PyBool_Check(v);
}

// The alternatives of a declared type, every one of them known: a declaration naming any
// other type is an error whichever alternative the value would match.
std::vector<std::string> known_alternatives(py::handle alternatives, py::handle param_name) {
  std::vector<std::string> names;
  for (py::handle alternative : alternatives) {
    names.push_back(py::str(alternative));
    if (!is_known_type(names.back())) {
      runtime_error(py::str("Unknown type `{}` for waveform parameter `{}`.")
                        .format(py::str(alternative), py::str(param_name)));
    }
  }
  return names;
}

// Tries `convert(text)`; an Exception leaves the value unconverted.
bool try_convert(const char *module, const char *fn, py::handle text, py::object &value) {
  try {
    value = support::module_attr(module, fn)(text);
    return true;
  } catch (py::error_already_set &caught) {
    // Only subclasses of Exception count as a failed conversion; a KeyboardInterrupt or SystemExit
    // passes on to the caller.
    if (!support::matches(caught, PyExc_Exception)) throw;
    return false;
  }
}

// A text is accepted only as an encoding of a list, a float or an int, tried in this order.
py::object convert_text(py::handle name, py::handle type_text, py::handle text) {
  py::object value;
  // The order decides the result when several types are declared: "3" for "float|int" becomes 3.0,
  // since float is tried before int. JSON is tried only when a list is allowed, and may yield
  // something other than a list; validate_parameters then tests the converted value against the
  // declared types.
  if (support::contains(type_text, py::str("list")) && try_convert("json", "loads", text, value)) {
    return value;
  }
  if (support::contains(type_text, py::str("float")) &&
      try_convert("builtins", "float", text, value)) {
    return value;
  }
  if (support::contains(type_text, py::str("int")) && try_convert("builtins", "int", text, value)) {
    return value;
  }
  runtime_error(py::str("Cannot parse the waveform parameter {}, input value is {}.")
                    .format(py::str(name), py::str(text)));
}

py::tuple validate_parameters(py::object defined_params, py::object user_params) {
  // Two kinds of refusal leave this method: a missing or mismatched value is returned as (false,
  // message, {}), while an unknown declared type or a text that cannot be parsed raises
  // RuntimeError. Names in `user_params` that are not declared are not looked at and stay in the
  // returned dictionary.
  py::object items = defined_params.attr("items")();
  for (py::handle item : items) {
    auto [name, type_text] = unpack_pair(item);
    if (!support::contains(user_params, name)) {
      return py::make_tuple(false, support::msg_in(ns(), "missing_waveform_parameter", name),
                            py::dict());
    }
    // The alternatives are all vetted before the value is looked at, so a bad declaration is
    // reported even when the value would have matched another alternative.
    const bool several = support::contains(type_text, py::str("|"));
    py::object alternatives =
        several ? py::object(type_text.attr("split")("|")) : py::object(py::make_tuple(type_text));
    const std::vector<std::string> known = known_alternatives(alternatives, name);
    py::object value = user_params[name];
    if (PyUnicode_Check(value.ptr())) value = convert_text(name, type_text, value);
    const bool matched = std::any_of(known.begin(), known.end(), [&](const std::string &alt) {
      return matches_type(value, alt);
    });
    if (!matched) {
      py::str type_name(py::handle(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr()))));
      py::object expected = several ? alternatives : py::object(type_text);
      return py::make_tuple(
          false, support::msg_in(ns(), "invalid_waveform_parameter", name, expected, type_name),
          py::dict());
    }
    // The converted value goes back into the caller's dictionary, and that same dictionary is
    // returned as the third member. When a later parameter is refused, the earlier ones have
    // already been converted in place.
    user_params[name] = value;
  }
  return py::make_tuple(true, "All parameters are valid", user_params);
}

py::tuple channel_splitter(py::object self) {
  py::object channel = self.attr("channel");
  // The match is anchored at the start only: "Q12-a" splits into "Q12" and "-a", and "Q12" into
  // "Q12" and an empty text. A channel that does not begin with letters followed by a digit is a
  // RuntimeError.
  py::object match = support::module_attr("re", "match")(R"(([a-zA-Z]+\d+)(.*))", channel);
  if (match.is_none()) runtime_error(support::msg_in(ns(), "cannot_parse_channel_string", channel));
  return py::make_tuple(match.attr("group")(1), match.attr("group")(2));
}

// The checked form of a wave's extra keyword arguments against the compiler setup.
py::object checked_settings(py::handle self, py::object settings) {
  // Called through the instance, so a subclass may bring its own validation. Every name in the
  // compiler setup must be present in `settings`; waveform_init fills the absent ones with 0
  // first, sequence_init does not.
  py::tuple outcome = self.attr("validate_parameters")(self.attr("compiler_setup"), settings);
  if (!support::truth(outcome[0])) runtime_error(outcome[1]);
  return outcome[2];
}

// ---------------------------------------------------------------------------------------
// Sequence

void sequence_init(py::object self, py::object channel, py::object name, py::object t0,
                   py::object t, py::object seq, py::object ratio, py::kwargs kwargs) {
  support::require_exact(channel, &PyUnicode_Type, "channel");
  support::require_exact(name, &PyUnicode_Type, "name");
  const double start = support::number_as_double(t0, "t0");
  const double duration = support::number_as_double(t, "t");
  const double factor = support::number_as_double(ratio, "ratio");
  init_wave_fields(self, strip(channel), start, strip(name), factor);
  self.attr("type") = py::str("seq");
  py::dict memo;
  // The samples are deep-copied, so later changes to the caller's list do not reach the wave.
  self.attr("seq") = deep_copy_value(seq, memo);
  py::dict parameters;
  parameters["t"] = py::float_(duration);
  self.attr("wave_parameters") = parameters;
  // Without keywords the settings are an empty dictionary and nothing is validated. As soon as one
  // is given, all names of the compiler setup are required.
  if (py::len(kwargs) > 0) {
    self.attr("waveform_compiler_config") = checked_settings(self, py::dict(kwargs));
  } else {
    self.attr("waveform_compiler_config") = py::dict();
  }
}

py::object stretched_samples(py::handle seq, Py_ssize_t count, double ratio) {
  if (count < 0) {
    PyErr_Format(PyExc_ValueError, "Number of samples, %zd, must be non-negative.", count);
    throw py::error_already_set();
  }
  std::vector<double> stored;
  if (samples_as_doubles(seq, stored)) {
    const auto n = static_cast<Py_ssize_t>(stored.size());
    // An empty sequence can only be stretched to zero samples, which gives an empty array. Asking
    // for more raises the error that numpy's indexing with -1 would give, and keeps `source` from
    // being read out of bounds.
    if (n == 0 && count > 0) {
      PyErr_SetString(PyExc_IndexError, "index -1 is out of bounds for axis 0 with size 0");
      throw py::error_already_set();
    }
    py::array_t<double> out(count);
    double *data = out.mutable_data();
    const double *source = stored.data();
    // One requested sample is the first stored one. It is handled apart because the step below
    // divides by count - 1.
    if (count == 1) {
      data[0] = source[0] * ratio;
    } else if (count > 1) {
      std::optional<py::gil_scoped_release> unlocked;
      if (count > kReleaseAbove) unlocked.emplace();
      // The last output is left out of the loop and pinned to the last stored sample. Three
      // samples a, b, c stretched to 7 use a step of 3 / 6 and give a, a, b, b, c, c, c. Shrinking
      // works the same way: 10 samples to 5 use a step of 2.5 and pick the indices 0, 2, 5, 7 and
      // 9.
      fill_stretched(data, count - 1, source, n, static_cast<double>(n) / (count - 1), ratio);
      data[count - 1] = source[n - 1] * ratio;
    }
    return out;
  }
  // Other sample kinds (complex, object, nested) keep numpy's own rules.
  py::object np = py::module_::import("numpy");
  py::object samples = np.attr("asarray")(seq);
  const Py_ssize_t n = py::len(samples);
  py::array_t<Py_ssize_t> index_array(count);
  Py_ssize_t *indices = index_array.mutable_data();
  for_each_stretched_index(n, count, [&](Py_ssize_t k, Py_ssize_t index) { indices[k] = index; });
  py::object picked = samples[index_array];
  return picked * py::float_(ratio);
}

py::tuple sequence_get_sequence(py::object self, py::object dt_obj, py::object method) {
  const double dt = support::number_as_double(dt_obj, "dt");
  support::require_exact(method, &PyUnicode_Type, "method");
  const double t0 = support::number_as_double(self.attr("t0"), "t0");
  py::object duration = self.attr("wave_parameters")["t"];
  const double length = support::number_as_double(duration, "t");
  py::object seq = self.attr("seq");
  const double ratio = support::number_as_double(self.attr("ratio"), "ratio");
  // The grid is made in both modes and before the mode is checked, so a zero step or a bad length
  // is reported first. Its times include t0, unlike those of waveform_get_sequence.
  py::array_t<double> grid = arange_grid(t0, length, dt);
  const std::string mode = py::str(method);
  if (mode == "interpolate") {
    const Py_ssize_t n = py::len(seq);
    // A line needs two points: SciPy 1.10 would build a one-point interpolant that answers
    // NaN everywhere, where its later versions refuse it.
    if (n < 2) support::raise(PyExc_ValueError, "x and y arrays must have at least 2 entries");
    py::object np = py::module_::import("numpy");
    // Each stored sample sits at the start of its share of the duration: four samples over 1.0
    // from t0 = 0 lie at 0, 0.25, 0.5 and 0.75. Grid points after the last of them continue the
    // last line segment, which is why extrapolation is switched on.
    py::object sample_times = np.attr("linspace")(t0, t0 + length, n, "endpoint"_a = false);
    py::object interpolant = support::module_attr("scipy.interpolate", "interp1d")(
        sample_times, seq, "kind"_a = "linear", "fill_value"_a = "extrapolate");
    py::object values = interpolant(grid);
    return py::make_tuple(grid, values * py::float_(ratio));
  }
  if (mode != "normal") runtime_error(support::msg_in(ns(), "unknown_sequence_resample", method));
  // This count rounds down while the grid rounds up, so the two can differ by one: length 0.5 at
  // dt 0.2 gives three times but two samples. For durations that are not negative it equals
  // truncated_quotient, the slot length package_get_sequences reserves, so do not align it with
  // the grid's length.
  const double stretched = length / dt;
  const Py_ssize_t count =
      std::isfinite(stretched) && std::fabs(stretched) < 9.0e15
          ? static_cast<Py_ssize_t>(std::floor(stretched))
          : py::int_(support::module_attr("math", "floor")(stretched)).cast<Py_ssize_t>();
  return py::make_tuple(grid, stretched_samples(seq, count, ratio));
}

py::dict sequence_serialize(py::object self) {
  // The dictionary refers to the wave's own sample list and settings, not to copies of them, so
  // editing the form edits the wave.
  py::dict form;
  form["type"] = "seq";
  form["t0"] = self.attr("t0");
  form["ratio"] = self.attr("ratio");
  form["t"] = self.attr("wave_parameters")["t"];
  form["channel"] = self.attr("channel");
  form["seq"] = self.attr("seq");
  form["waveform_compiler_config"] = self.attr("waveform_compiler_config");
  form["name"] = self.attr("name");
  return form;
}

// Keyword arguments that would collide with the named ones, refused as Python would.
void refuse_repeated(py::dict kwargs, std::initializer_list<const char *> named,
                     const char *callee) {
  // Needed because the settings come from a stored dictionary and are unpacked next to the named
  // arguments: a key such as "t0" among them would otherwise compete with the real t0.
  for (const char *name : named) {
    if (kwargs.contains(name)) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%s'", callee,
                   name);
      throw py::error_already_set();
    }
  }
}

py::object sequence_deserialize(py::object json_dict) {
  // The scale and the settings may be absent, with a ratio of 1 and no settings as defaults; the
  // other five entries are required and raise KeyError when missing.
  py::object ratio = support::contains(json_dict, py::str("ratio")) ? py::object(json_dict["ratio"])
                                                                    : py::object(py::int_(1));
  py::dict config;
  if (support::contains(json_dict, py::str("waveform_compiler_config"))) {
    py::object given = json_dict["waveform_compiler_config"];
    if (support::truth(given)) config = py::dict(given);
  }
  py::object channel = json_dict["channel"];
  py::object name = json_dict["name"];
  py::object t0 = json_dict["t0"];
  py::object t = json_dict["t"];
  py::object seq = json_dict["seq"];
  refuse_repeated(config, {"channel", "name", "t0", "t", "seq", "ratio"}, "Sequence");
  return support::global(ns(), "Sequence")(channel, name, t0, t, seq, ratio, **config);
}

py::str sequence_str(py::object self) {
  return support::msg_in(ns(), "sequence_obj_desc", self.attr("t0"), self.attr("channel"),
                         self.attr("name"), self.attr("waveform_compiler_config"));
}

// ---------------------------------------------------------------------------------------
// Waveform

void waveform_init(py::object self, py::object channel, py::object func_name, py::object t0,
                   py::object ratio, py::kwargs kwargs) {
  support::require_exact(channel, &PyUnicode_Type, "channel");
  support::require_exact(func_name, &PyUnicode_Type, "func_name");
  const double start = support::number_as_double(t0, "t0");
  const double factor = support::number_as_double(ratio, "ratio");
  // The stripped text serves both as the registry key and as the wave's name, so blanks around a
  // function name do not matter.
  py::object name = strip(func_name);
  init_wave_fields(self, strip(channel), start, name, factor);
  self.attr("type") = py::str("func");
  self.attr("func_name") = name;

  py::object registry = support::global(ns(), "waveform_registry");
  py::object waveforms = registry.attr("waveforms");
  if (!support::contains(waveforms, name))
    runtime_error(support::msg_in(ns(), "waveform_not_found", name));
  py::object setting = waveforms[name];
  self.attr("wave_setting") = setting;
  py::object declared = setting["parameters"];
  py::list declared_names(declared);

  // Parameter values: the given dictionary itself, or the declared names among the keywords.
  py::object values;
  py::list missing;
  if (kwargs.contains("wave_parameters")) {
    // The given dictionary is used as it is: validate_parameters converts values inside it and it
    // then becomes the wave's own wave_parameters. A caller that goes on using it shares it with
    // the wave until the wave is copied, as WavePackage.add_wave_obj does.
    values = kwargs["wave_parameters"];
    for (py::handle param : declared_names) {
      if (!support::contains(values, param)) missing.append(param);
    }
  } else {
    // Here the values go into a new dictionary. Keywords whose names are not declared are left for
    // the settings below.
    py::dict picked;
    for (py::handle param : declared_names) {
      if (kwargs.contains(param)) {
        picked[param] = kwargs[param];
      } else {
        missing.append(param);
      }
    }
    values = picked;
  }
  const bool only_dt = py::len(missing) == 1 && py::str(missing[0]).equal(py::str("dt"));
  if (py::len(missing) > 0 && !only_dt) {
    runtime_error(support::msg_in(ns(), "missing_waveform_parameter_input", name,
                                  py::str(", ").attr("join")(missing)));
  }

  // Settings: the given dictionary itself, or every keyword that is not a parameter.
  py::object setup = self.attr("compiler_setup");
  py::object settings;
  py::list given;
  py::handle absent_from;
  if (kwargs.contains("waveform_compiler_config") &&
      !kwargs["waveform_compiler_config"].is_none()) {
    settings = kwargs["waveform_compiler_config"];
    // This list is taken before the loop below adds defaults, so its length tells whether the
    // caller gave any setting at all.
    given = py::list(settings);
    absent_from = settings;
  } else {
    py::dict extra;
    for (auto item : kwargs) {
      if (!support::contains(declared, item.first)) {
        given.append(item.first);
        extra[item.first] = item.second;
      }
    }
    settings = extra;
    absent_from = kwargs;
  }
  for (py::handle key : py::list(setup)) {
    // Settings left out become the integer 0. matches_type does not take an int for a float, so a
    // default passes the check only when the declared type includes "int". With a given
    // dictionary, the zeros are written into that dictionary itself.
    if (!support::contains(absent_from, key)) settings[key] = py::int_(0);
  }

  py::tuple checked = self.attr("validate_parameters")(declared, values);
  if (!support::truth(checked[0])) runtime_error(checked[1]);
  self.attr("wave_parameters") = checked[2];
  self.attr("func") = registry.attr("get_waveform_func")(name);
  // Without a setting from the caller the zeros are dropped again and the wave records an empty
  // dictionary, so its settings are not validated at all.
  if (py::len(given) > 0) {
    self.attr("waveform_compiler_config") = checked_settings(self, settings);
  } else {
    self.attr("waveform_compiler_config") = py::dict();
  }
}

// Whether the pulse function takes `dt` by keyword: 1 yes, 0 no, -1 unknown (no signature).
int takes_dt_keyword(py::handle func) {
  PyObject *f = func.ptr();
  // A plain function without a __wrapped__ or __signature__ of its own: its code object says.
  if (PyFunction_Check(f)) {
    PyObject *own = PyObject_GenericGetDict(f, nullptr);
    bool plain = true;
    if (own) {
      // A decorator made with functools.wraps sets __wrapped__, and inspect.signature then reports
      // the wrapped function. The code object would describe only the wrapper, so functions
      // carrying either attribute go through inspect.
      plain =
          !PyDict_GetItemString(own, "__wrapped__") && !PyDict_GetItemString(own, "__signature__");
      Py_DECREF(own);
    } else {
      PyErr_Clear();
      plain = false;
    }
    if (plain) {
      auto *code = reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(f));
      // A function with **kwargs accepts dt whatever its named parameters are.
      if (code->co_flags & CO_VARKEYWORDS) return 1;
      py::object names = py::reinterpret_steal<py::object>(PyCode_GetVarnames(code));
      if (!names) throw py::error_already_set();
      // The variable names of a code object begin with its positional parameters, followed by the
      // keyword-only ones; locals come later. For `def f(t, amp, /, sigma, *, dt)` the counts are
      // 2 positional-only, 3 positional and 1 keyword-only, so the indices 2 and 3 are searched:
      // sigma and dt. Positional-only names are skipped, as they cannot be passed by keyword.
      const int first = code->co_posonlyargcount;
      const int last = code->co_argcount + code->co_kwonlyargcount;
      for (int i = first; i < last; ++i) {
        if (py::str(PyTuple_GET_ITEM(names.ptr(), i)).equal(py::str("dt"))) return 1;
      }
      return 0;
    }
  }
  py::object inspect = py::module_::import("inspect");
  py::object signature;
  try {
    signature = inspect.attr("signature")(func);
  } catch (py::error_already_set &caught) {
    // inspect raises ValueError for a callable that offers no signature, as some built-in ones do,
    // and TypeError for an object it does not support. Both mean unknown and leave
    // waveform_get_sequence to find out by calling.
    if (support::matches(caught, PyExc_ValueError) || support::matches(caught, PyExc_TypeError)) {
      return -1;
    }
    throw;
  }
  py::object kinds = inspect.attr("Parameter");
  for (py::handle parameter : signature.attr("parameters").attr("values")()) {
    py::object kind = parameter.attr("kind");
    if (kind.equal(kinds.attr("VAR_KEYWORD"))) return 1;
    if (py::str(parameter.attr("name")).equal(py::str("dt")) &&
        !kind.equal(kinds.attr("POSITIONAL_ONLY")) && !kind.equal(kinds.attr("VAR_POSITIONAL"))) {
      return 1;
    }
  }
  return 0;
}

py::tuple waveform_get_sequence(py::object self, py::object dt_obj) {
  const double dt = support::number_as_double(dt_obj, "dt");
  py::object parameters = self.attr("wave_parameters");
  py::object duration = parameters["t"];
  // The count follows the same truncation as the slot length in package_get_sequences, so a pulse
  // function that returns one value per time fits its slot exactly.
  const Py_ssize_t count = truncated_quotient(duration, dt);
  if (count < 0) {
    PyErr_Format(PyExc_ValueError, "Number of samples, %zd, must be non-negative.", count);
    throw py::error_already_set();
  }
  const double span = support::number_as_double(duration, "t");
  py::array_t<double> times(count);
  double *data = times.mutable_data();
  // The times start at 0, not at t0, and leave out the end. They spread over the whole duration,
  // so the spacing is dt only when the duration is a whole number of steps: duration 1.0 at dt 0.3
  // gives three samples at 0, 0.333 and 0.667.
  const double step = count > 0 ? span / static_cast<double>(count) : 0.0;
  for (Py_ssize_t k = 0; k < count; ++k) data[k] = static_cast<double>(k) * step;

  py::dict memo;
  // The pulse function gets copies of the parameters, so a function that changes a list argument
  // cannot alter the wave. In these arguments "t" changes its meaning from the duration to the
  // array of sample times.
  py::object copied = deep_copy_value(parameters, memo);
  py::dict arguments = py::reinterpret_steal<py::dict>(PyDict_Copy(py::dict(copied).ptr()));
  arguments["t"] = times;
  py::object func = self.attr("func");
  py::float_ ratio(support::number_as_double(self.attr("ratio"), "ratio"));
  const int with_dt = takes_dt_keyword(func);
  if (with_dt >= 0) {
    py::object result;
    // A "dt" among the wave's own parameters wins. Passing the step as well would give the keyword
    // twice.
    if (with_dt == 1 && !arguments.contains("dt")) {
      result = func(**arguments, "dt"_a = dt);
    } else {
      result = func(**arguments);
    }
    // The result has to support multiplication by a float, as a numpy array does; a plain list
    // raises TypeError here.
    return py::make_tuple(times, result * ratio);
  }
  // No signature to read: try with dt, and once more without it on a TypeError.
  if (!arguments.contains("dt")) {
    try {
      py::object result = func(**arguments, "dt"_a = dt);
      return py::make_tuple(times, result * ratio);
    } catch (py::error_already_set &caught) {
      // Only a TypeError leads to the second call; any other exception of the function goes
      // straight to the caller.
      if (!support::matches(caught, PyExc_TypeError)) throw;
    }
  }
  py::object result = func(**arguments);
  return py::make_tuple(times, result * ratio);
}

py::dict waveform_serialize(py::object self) {
  // As in the sequence form, the parameter and settings dictionaries are the wave's own and not
  // copies.
  py::dict form;
  form["type"] = "func";
  form["t0"] = self.attr("t0");
  form["ratio"] = self.attr("ratio");
  form["channel"] = self.attr("channel");
  form["func_name"] = self.attr("func_name");
  form["wave_parameters"] = self.attr("wave_parameters");
  form["waveform_compiler_config"] = self.attr("waveform_compiler_config");
  form["name"] = self.attr("name");
  return form;
}

py::object waveform_deserialize(py::object json_dict) {
  if (json_dict.is_none()) return py::none();
  py::object ratio = support::contains(json_dict, py::str("ratio")) ? py::object(json_dict["ratio"])
                                                                    : py::object(py::int_(1));
  for (const char *key : {"wave_parameters", "waveform_compiler_config"}) {
    // A null from JSON is replaced in the caller's dictionary itself. Both keys must exist, even
    // if null, otherwise the lookup raises KeyError.
    if (py::object(json_dict[key]).is_none()) json_dict[key] = py::dict();
  }
  // Parameters and settings are merged into one new set of keywords, which waveform_init separates
  // again by the declared parameter names. When a name occurs in both, the value from the settings
  // replaces the parameter's.
  py::dict combined;
  combined.attr("update")(json_dict["wave_parameters"]);
  combined.attr("update")(json_dict["waveform_compiler_config"]);
  py::object channel = json_dict["channel"];
  py::object func_name = json_dict["func_name"];
  py::object t0 = json_dict["t0"];
  refuse_repeated(combined, {"channel", "func_name", "t0", "ratio"}, "Waveform");
  return support::global(ns(), "Waveform")(channel, func_name, t0, "ratio"_a = ratio, **combined);
}

py::str waveform_str(py::object self) {
  return support::msg_in(ns(), "waveform_obj_desc", self.attr("t0"), self.attr("channel"),
                         self.attr("func_name"), self.attr("wave_parameters"),
                         self.attr("waveform_compiler_config"));
}

// ---------------------------------------------------------------------------------------
// WavePackage

py::list own_waves(py::handle package) {
  // Converting to py::list makes a new reference to the same list and no copy when the field is a
  // list, so an append through the result changes the package.
  return instance_field(package, g_names.own_waves);
}

void package_init(py::object self) {
  self.attr(kWavesAttr) = py::list();
}

py::object package_get_waves(py::object self) {
  // This is the live list, so callers may append to it or reorder it directly, without the copying
  // of add_wave_obj.
  return self.attr(kWavesAttr);
}

void package_set_waves(py::object self, py::object waves) {
  support::require_exact(waves, &PyList_Type, "waves");
  // The list is copied in one call with one memo, so a wave that stands in it twice remains one
  // object in two places. Adding the waves one by one would give two independent copies.
  self.attr(kWavesAttr) = support::module_attr("copy", "deepcopy")(waves);
}

py::str package_str(py::object self) {
  return support::msg_in(ns(), "wave_package_desc", py::len(self.attr(kWavesAttr)));
}

// t0 + duration of one wave, with Python's arithmetic.
py::object wave_end(py::handle wave) {
  py::object t0 = get(wave, g_names.t0);
  py::object duration = duration_of(wave);
  // The shortcut is only for two exact floats. Everything else keeps Python's result type, so an
  // integer start and duration give an integer end.
  if (PyFloat_CheckExact(t0.ptr()) && PyFloat_CheckExact(duration.ptr())) {
    return py::float_(PyFloat_AS_DOUBLE(t0.ptr()) + PyFloat_AS_DOUBLE(duration.ptr()));
  }
  PyObject *end = PyNumber_Add(t0.ptr(), duration.ptr());
  if (!end) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(end);
}

py::object package_get_full_duration(py::object self) {
  // The latest end counts, not the sum of durations: waves of 2.0 at 0 and of 0.5 at 1.0 give 2.0.
  // Starting from 0.0 means that waves ending before zero do not produce a negative duration.
  py::object latest = py::float_(0.0);
  for (py::handle wave : get(self, g_names.waves)) {
    py::object end = wave_end(wave);
    if (support::compare(end, latest, Py_GT)) latest = end;
  }
  return latest;
}

py::object package_concatenate(py::object self, py::object wave_package) {
  // The offset is taken once, before anything is appended, so all the other package's waves move
  // by the same amount and keep their spacing. If this package ends at 2.0, a wave at 0.5 lands at
  // 2.5. The waves go into a copy, so concatenating a package with itself does not grow the list
  // being iterated.
  py::object offset = self.attr("get_full_duration")();
  py::object result = support::module_attr("copy", "deepcopy")(self);
  for (py::handle wave : wave_package.attr("waves")) {
    // Only the copy moves: the other package keeps its own start times.
    py::object shifted = copy_wave(wave);
    PyObject *t0 = PyNumber_Add(shifted.attr("t0").ptr(), offset.ptr());
    if (!t0) throw py::error_already_set();
    shifted.attr("t0") = py::reinterpret_steal<py::object>(t0);
    add_fresh_copy(result, shifted);
  }
  return result;
}

py::object package_add(py::object self, py::object other) {
  return self.attr("concatenate")(other);
}

void package_clear_waves(py::object self) {
  // A new list is bound and the old one is not emptied, so a list obtained earlier from `waves`
  // keeps its waves but no longer belongs to the package.
  self.attr(kWavesAttr) = py::list();
}

void package_add_wave(py::object self, py::object channel, py::object func_name, py::object t0,
                      py::object ratio, py::kwargs kwargs) {
  support::require_exact(channel, &PyUnicode_Type, "channel");
  support::require_exact(func_name, &PyUnicode_Type, "func_name");
  py::float_ start(support::number_as_double(t0, "t0"));
  py::float_ factor(support::number_as_double(ratio, "ratio"));
  py::object wave =
      support::global(ns(), "Waveform")(strip(channel), strip(func_name), start, factor, **kwargs);
  // The wave was just built here and nobody else holds it, so it is stored without the copy that
  // add_wave_obj makes.
  own_waves(self).append(wave);
}

void package_add_sequence(py::object self, py::object channel, py::object name, py::object t,
                          py::object seq, py::object t0, py::kwargs kwargs) {
  support::require_exact(channel, &PyUnicode_Type, "channel");
  support::require_exact(name, &PyUnicode_Type, "name");
  py::float_ duration(support::number_as_double(t, "t"));
  py::float_ start(support::number_as_double(t0, "t0"));
  // There is no `ratio` argument of its own: one given by keyword travels in `kwargs` and reaches
  // the Sequence constructor under that name.
  py::object wave = support::global(ns(), "Sequence")(strip(channel), strip(name), start, duration,
                                                      seq, **kwargs);
  own_waves(self).append(wave);
}

void package_add_wave_obj(py::object self, py::object wave_obj) {
  // The copy separates the package from the caller: changing the given object afterwards has no
  // effect on the stored wave.
  own_waves(self).append(support::module_attr("copy", "deepcopy")(wave_obj));
}

// Adds `samples` into channel[start:start + length]. The wave must bring exactly one sample
// per slot position, wherever the slot lies; a slot that rounding pushes past the end of the
// grid keeps only the positions the grid has.
void place_samples(py::array_t<double> &channel, Py_ssize_t start, Py_ssize_t length,
                   py::handle samples) {
  const Py_ssize_t size = channel.shape(0);
  const Py_ssize_t stop = start + length;
  py::array as_array =
      py::isinstance<py::array>(samples) ? py::reinterpret_borrow<py::array>(samples) : py::array();
  const bool flat_doubles = as_array && as_array.ndim() == 1 &&
                            as_array.dtype().equal(py::dtype::of<double>()) &&
                            py::bool_(as_array.dtype().attr("isnative"));
  // The native loop needs one-dimensional native doubles of exactly the slot's length, wholly
  // inside the grid. The stride is passed along, so slices of larger arrays qualify as well.
  // Samples are added, not assigned, so overlapping waves on a channel sum up.
  if (stop <= size && flat_doubles && as_array.shape(0) == length) {
    const char *src = static_cast<const char *>(as_array.data());
    const Py_ssize_t stride = as_array.strides(0);
    double *dst = channel.mutable_data() + start;
    std::optional<py::gil_scoped_release> unlocked;
    if (length > kReleaseAbove) unlocked.emplace();
    add_strided(dst, src, stride, length);
    return;
  }
  // Checked before numpy sees the samples: its in-place add would spread a single sample
  // over the whole slot.
  py::tuple shape = py::module_::import("numpy").attr("shape")(samples);
  // The length is checked against the full slot even when the slot is cut off below, so a wave
  // with the wrong number of samples is refused wherever it lies.
  if (py::len(shape) != 1 || py::int_(shape[0]).cast<Py_ssize_t>() != length) {
    support::raise(PyExc_ValueError,
                   py::str("operands could not be broadcast together with shapes ({},) {} ")
                       .format(length, py::str(shape)));
  }
  // Other kinds keep numpy's own rules (casting, its error texts).
  if (stop <= size) {
    py::object view = channel[py::slice(start, stop, 1)];
    // The slice is a view on the channel's memory, so the in-place add is the result and the
    // returned object can be dropped. Complex samples are refused here by numpy, which does not
    // cast them into a float64 array.
    view.attr("__iadd__")(samples);
    return;
  }
  // For a grid of 10 positions, a slot of 3 starting at 8 keeps the first 2 samples. A slot
  // starting at or after the end keeps none, and the maximum stops the count from going negative.
  const Py_ssize_t kept = std::max<Py_ssize_t>(0, size - start);
  if (kept == 0) return;
  py::object head = py::reinterpret_borrow<py::object>(samples)[py::slice(0, kept, 1)];
  py::object view = channel[py::slice(start, size, 1)];
  view.attr("__iadd__")(head);
}

// The carrier of a wave whose settings give a positive "freq", or None.
py::object carrier_frequency(py::handle wave) {
  // A frequency of 0, which is what waveform_init fills in for a setting left out, counts as no
  // carrier, just like a missing or null one.
  py::object config = wave.attr("waveform_compiler_config");
  if (config.is_none() || !support::contains(config, py::str("freq"))) return py::none();
  py::object freq = config["freq"];
  if (freq.is_none()) return py::none();
  return support::compare(freq, py::int_(0), Py_GT) ? freq : py::object(py::none());
}

py::object modulate(py::object times, py::object samples, py::object freq) {
  py::object np = py::module_::import("numpy");
  // A sequence brings one time more than samples when its duration is not a whole number
  // of steps; its samples belong to the first times.
  py::object own_times = np.attr("asarray")(times)[py::slice(0, py::len(samples), 1)];
  // The samples are multiplied by cos(2 * pi * freq * t), with t as the wave's own sampling
  // returned it: a Waveform counts from its own start, a Sequence includes t0. The order of the
  // multiplications fixes the rounding of the phase, so regrouping them could change the last
  // bits.
  py::object phase = ((own_times * py::int_(2)) * np.attr("pi")) * freq;
  return samples * np.attr("cos")(phase);
}

// The wave's first grid position; a wave that would start before the grid is refused.
Py_ssize_t refuse_start_before_zero(py::handle wave, double dt) {
  py::object t0 = get(wave, g_names.t0);
  // Truncation goes toward zero: at dt 0.2 a start of -0.2 gives -1 and is refused, while -0.1
  // gives -0.5, truncated to position 0, and passes.
  const Py_ssize_t start = truncated_quotient(t0, dt);
  if (start < 0) {
    runtime_error(
        py::str("Wave `{}` on channel `{}` starts before 0 (t0={}).")
            .format(py::str(wave.attr("name")), py::str(wave.attr("channel")), py::str(t0)));
  }
  return start;
}

py::tuple package_get_sequences(py::object self, py::object dt_obj, py::object carrier_obj) {
  const double dt = support::number_as_double(dt_obj, "dt");
  const bool carrier = support::truth(carrier_obj);
  py::float_ step(dt);
  py::object waves = get(self, g_names.waves);
  py::object duration = get(self, g_names.get_full_duration)();
  // The grid's length comes from the latest end and not from summing slot lengths. Because each
  // start and each length is truncated separately, rounding can push a slot past this length,
  // which place_samples cuts off.
  const Py_ssize_t n = truncated_quotient(duration, dt);

  // Every start is checked before any wave is sampled, so a refused package calls no pulse
  // function or sampling hook.
  for (py::handle wave : waves) refuse_start_before_zero(wave, dt);

  py::dict table;
  // Every channel gets its array before any wave is sampled, in the order in which the channels
  // first appear. The arrays all have the same length n, so they line up with the one time grid.
  for (py::handle wave : waves) {
    py::object channel = get(wave, g_names.channel);
    if (table.contains(channel)) continue;
    if (n < 0) {
      PyErr_SetString(PyExc_ValueError, "negative dimensions are not allowed");
      throw py::error_already_set();
    }
    py::array_t<double> zeros(n);
    // array_t leaves its memory uninitialised, and place_samples adds to what is there, so the
    // zeros have to be written explicitly. The prefault only makes that first write cheaper.
    if (n > 0) {
      prefault(zeros.mutable_data(), static_cast<size_t>(n) * sizeof(double));
      std::fill(zeros.mutable_data(), zeros.mutable_data() + n, 0.0);
    }
    table[channel] = zeros;
  }
  if (n < 0) {
    PyErr_Format(PyExc_ValueError, "Number of samples, %zd, must be non-negative.", n);
    throw py::error_already_set();
  }
  py::array_t<double> grid(n);
  if (n > 0) prefault(grid.mutable_data(), static_cast<size_t>(n) * sizeof(double));
  // The grid runs from 0 to the full duration with both ends included, so its spacing is duration
  // / (n - 1): duration 1.0 at dt 0.2 gives n = 5 and the times 0, 0.25, 0.5, 0.75 and 1.0.
  // Positions in the channel arrays are computed from dt.
  linspace_from_zero(support::number_as_double(duration, "duration"), n, grid.mutable_data());

  py::dict by_keyword;
  by_keyword["dt"] = step;
  py::tuple no_args;
  for (py::handle wave : get(self, g_names.waves)) {
    // Checked again: a hook may have moved a later wave while an earlier one was sampled.
    const Py_ssize_t start = refuse_start_before_zero(wave, dt);
    // Read just before the wave is sampled, so the slot's length and the samples are based on the
    // same duration.
    const Py_ssize_t length = truncated_quotient(duration_of(wave), dt);
    PyObject *pair =
        PyObject_Call(get(wave, g_names.get_sequence).ptr(), no_args.ptr(), by_keyword.ptr());
    if (!pair) throw py::error_already_set();
    auto [times, samples] = unpack_pair(py::reinterpret_steal<py::object>(pair));
    if (carrier) {
      py::object freq = carrier_frequency(wave);
      if (!freq.is_none()) samples = modulate(times, samples, freq);
    }
    // The channel is read from the wave again after sampling. It must be one that had an array
    // made above; a channel that first appears during sampling raises KeyError.
    auto channel = py::reinterpret_borrow<py::array_t<double>>(table[get(wave, g_names.channel)]);
    place_samples(channel, start, length, samples);
  }
  return py::make_tuple(grid, table);
}

py::list package_search_wave(py::object self, py::object wave_name, py::object channel) {
  support::require_exact_or_none(wave_name, &PyUnicode_Type, "wave_name");
  support::require_exact_or_none(channel, &PyUnicode_Type, "channel");
  // An empty text counts as not given, so a caller may pass "" for the criterion it does not use.
  auto usable = [](py::object text) -> py::object {
    if (text.is_none() || py::len(text) == 0) return py::none();
    return strip(text);
  };
  wave_name = usable(wave_name);
  channel = usable(channel);
  py::list positions;
  py::list waves = own_waves(self);
  // The name takes precedence: when it is usable, the channel is ignored altogether, even if no
  // wave has that name. The name must match exactly, the channel only at its end, so "a" finds
  // "Q1-a". The positions are valid until the wave list changes.
  if (!wave_name.is_none()) {
    for (Py_ssize_t i = 0, count = py::len(waves); i < count; ++i) {
      if (py::object(waves[i].attr("name")).equal(wave_name)) positions.append(i);
    }
    return positions;
  }
  if (!channel.is_none()) {
    for (Py_ssize_t i = 0, count = py::len(waves); i < count; ++i) {
      if (support::truth(waves[i].attr("channel").attr("endswith")(channel))) positions.append(i);
    }
    return positions;
  }
  // Reached only when neither criterion is usable. This is an error and not an empty answer, so a
  // forgotten argument is not mistaken for no match.
  runtime_error(support::msg_in(ns(), "wave_package_search_wave"));
}

py::dict package_serialize(py::object self) {
  py::list forms;
  for (py::handle wave : own_waves(self)) forms.append(wave.attr("serialize")());
  py::dict form;
  form["waves"] = forms;
  return form;
}

py::object read_wave_entry(py::handle entry) {
  if (!PyDict_Check(entry.ptr())) {
    PyErr_Format(PyExc_TypeError, "argument after ** must be a mapping, not %.200s",
                 Py_TYPE(entry.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::dict form = py::reinterpret_borrow<py::dict>(entry);
  // Only the type "seq" is read as a Sequence; an entry with another type or none is treated as a
  // function wave. gate_deserialize is stricter and refuses unknown types.
  if (form.contains("type") && py::object(form["type"]).equal(py::str("seq"))) {
    return support::global(ns(), "Sequence").attr("deserialize")(form);
  }
  // The whole entry becomes keywords, "type" and "name" included. With both the parameter and the
  // settings dictionary present, waveform_init takes the values from those two and leaves such
  // extra keywords aside.
  return support::global(ns(), "Waveform")(**form);
}

py::object package_deserialize(py::object json_dict) {
  py::object package = support::global(ns(), "WavePackage")();
  if (support::contains(json_dict, py::str("waves"))) {
    for (py::handle entry : json_dict["waves"]) {
      package.attr("add_wave_obj")(read_wave_entry(entry));
    }
  }
  return package;
}

// ---------------------------------------------------------------------------------------
// WaveGate

py::object optional_int(py::handle value, const char *arg_name) {
  if (value.is_none()) return py::none();
  return support::number_as_exact_int(value, arg_name);
}

// (gate name, entity) from a GateObject or a pair; refusals carry the catalogue's texts.
std::pair<py::object, py::object> gate_and_entity(py::handle gate_on_entity) {
  py::object name, entity;
  // The class is looked up in the module's namespace at each call. Besides its instances only a
  // tuple of exactly two members is accepted; a list of two is refused.
  if (support::is_instance(gate_on_entity, support::global(ns(), "GateObject"))) {
    name = gate_on_entity.attr("gate_name");
    entity = gate_on_entity.attr("qubits");
  } else if (PyTuple_Check(gate_on_entity.ptr()) && PyTuple_GET_SIZE(gate_on_entity.ptr()) == 2) {
    name = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(gate_on_entity.ptr(), 0));
    entity = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(gate_on_entity.ptr(), 1));
  } else {
    runtime_error(support::msg_in(ns(), "wave_gate_input_check"));
  }
  // Applies to a text as well as to a list: a gate must act on at least one entity, since the
  // layer check in check_cell_free works by comparing entity names.
  if (py::len(entity) == 0) runtime_error(support::msg_in(ns(), "wave_gate_input_check2", name));
  return {name, entity};
}

void gate_init(py::object self, py::object gate_on_entity, py::object layer_in_circuit,
               py::object gate_id_in_circuit) {
  py::object layer = optional_int(layer_in_circuit, "layer_in_circuit");
  support::require_exact_or_none(gate_id_in_circuit, &PyUnicode_Type, "gate_id_in_circuit");
  package_init(self);
  auto [name, entity] = gate_and_entity(gate_on_entity);
  // A falsy name, such as None or an empty text, is stored as None.
  self.attr(kGateNameAttr) = support::truth(name) ? strip(name) : py::object(py::none());
  self.attr(kGateLayerAttr) = layer;
  self.attr(kGateIdAttr) = (!gate_id_in_circuit.is_none() && py::len(gate_id_in_circuit) > 0)
                               ? strip(gate_id_in_circuit)
                               : py::object(py::none());
  // A single name is wrapped in a list so that joining and iterating treat it as one entity and
  // not letter by letter. A list given by the caller is stored as it is, without a copy.
  if (PyUnicode_Check(entity.ptr())) {
    py::list single;
    single.append(entity);
    entity = single;
  }
  self.attr(kGateEntityAttr) = entity;
}

py::object gate_name(py::object self) {
  return self.attr(kGateNameAttr);
}
py::object gate_entity(py::object self) {
  return self.attr(kGateEntityAttr);
}
py::object gate_get_layer(py::object self) {
  return self.attr(kGateLayerAttr);
}
void gate_set_layer(py::object self, py::object layer) {
  self.attr(kGateLayerAttr) = support::number_as_exact_int(layer, "layer");
}
py::object gate_get_id(py::object self) {
  return self.attr(kGateIdAttr);
}
void gate_set_id(py::object self, py::object gate_id) {
  support::require_exact(gate_id, &PyUnicode_Type, "gate_id");
  self.attr(kGateIdAttr) = strip(gate_id);
}

py::object gate_get_sequences(py::object self, py::object dt_obj) {
  py::float_ dt(support::number_as_double(dt_obj, "dt"));
  // Calls the base method on the class with the gate as self, because `self.get_sequences` would
  // come straight back here. It is the hooked method, so a plugin serving packages also serves
  // gates. No carrier is passed, so the default of false applies.
  return support::global(ns(), "WavePackage").attr("get_sequences")(self, "dt"_a = dt);
}

py::str entity_text(py::handle entity) {
  if (PyList_Check(entity.ptr())) return py::str(",").attr("join")(entity);
  return py::str(entity);
}

py::str gate_str(py::object self) {
  return support::msg_in(ns(), "wave_gate_desc", self.attr(kGateNameAttr),
                         entity_text(self.attr(kGateEntityAttr)), py::len(self.attr("waves")));
}

py::dict gate_serialize(py::object self) {
  py::list forms;
  for (py::handle wave : self.attr("waves")) forms.append(wave.attr("serialize")());
  py::dict form;
  form["waves"] = forms;
  form["gate_name"] = self.attr(kGateNameAttr);
  // The entities are copied into a new list, so the form does not share them with the gate, and
  // any sequence is written as a list.
  PyObject *names = PySequence_List(py::object(self.attr(kGateEntityAttr)).ptr());
  if (!names) throw py::error_already_set();
  form["entity"] = py::reinterpret_steal<py::object>(names);
  // A gate whose layer is None raises TypeError here, so a gate needs a layer before it can be
  // written, either from its constructor or from being placed in a circuit.
  PyObject *layer = PyNumber_Long(py::object(self.attr(kGateLayerAttr)).ptr());
  if (!layer) throw py::error_already_set();
  form["layer_in_circuit"] = py::reinterpret_steal<py::object>(layer);
  form["gate_id_in_circuit"] = self.attr(kGateIdAttr);
  return form;
}

py::object gate_deserialize(py::object json_dict) {
  py::object layer = py::none();
  if (support::contains(json_dict, py::str("layer_in_circuit"))) {
    // The layer may be absent, but when present it must convert to an integer: "3" and 3 both give
    // 3, and null raises TypeError.
    PyObject *whole = PyNumber_Long(py::object(json_dict["layer_in_circuit"]).ptr());
    if (!whole) throw py::error_already_set();
    layer = py::reinterpret_steal<py::object>(whole);
  }
  py::object gate_id = py::none();
  if (support::contains(json_dict, py::str("gate_id_in_circuit"))) {
    py::object given = json_dict["gate_id_in_circuit"];
    // None stays "no id" rather than becoming the text "None".
    if (!given.is_none()) gate_id = py::str(given);
  }
  py::tuple pair = py::make_tuple(json_dict["gate_name"], json_dict["entity"]);
  py::object gate = support::global(ns(), "WaveGate")(
      "gate_on_entity"_a = pair, "layer_in_circuit"_a = layer, "gate_id_in_circuit"_a = gate_id);
  if (support::contains(json_dict, py::str("waves"))) {
    for (py::handle entry : json_dict["waves"]) {
      // The type is required for every entry, and both kinds go through their own deserialize,
      // which also turns null parameter or settings dictionaries of a function wave into empty
      // ones.
      py::object kind = entry["type"];
      py::object wave;
      if (kind.equal(py::str("func"))) {
        wave = support::global(ns(), "Waveform").attr("deserialize")(entry);
      } else if (kind.equal(py::str("seq"))) {
        wave = support::global(ns(), "Sequence").attr("deserialize")(entry);
      } else {
        runtime_error(support::msg_in(ns(), "unknown_wave_base", kind));
      }
      gate.attr("add_wave_obj")(wave);
    }
  }
  return gate;
}

// ---------------------------------------------------------------------------------------
// WaveCircuit

py::dict circuit_gates_table(py::handle self) {
  // The circuit keeps two tables in step: gate id to gate, and layer to a list of ids. Every id
  // listed in a layer must be a key of the gate table, because check_cell_free and the export look
  // it up without testing. The entity list is derived from the gates.
  return instance_field(self, g_names.circuit_gates);
}
py::dict circuit_layers_table(py::handle self) {
  return instance_field(self, g_names.circuit_layers);
}

void circuit_init(py::object self) {
  self.attr(kCircuitEntitiesAttr) = py::list();
  self.attr(kCircuitGatesAttr) = py::dict();
  self.attr(kCircuitLayersAttr) = py::dict();
}

py::object circuit_gates(py::object self) {
  return self.attr(kCircuitGatesAttr);
}
py::object circuit_layers(py::object self) {
  return self.attr(kCircuitLayersAttr);
}
py::object circuit_entities(py::object self) {
  // Rebuilt at every read, since removing a gate does not update the list and a gate's entities
  // may have been changed from outside.
  self.attr("_WaveCircuit__refresh_entities")();
  return self.attr(kCircuitEntitiesAttr);
}

// An entity given as one text counts as a list holding that one name.
py::list entity_names(py::handle entity) {
  // Without this case list("Q1") would yield "Q" and "1". For an entity that is already a list the
  // return below is that same list, so callers must only read it.
  if (PyUnicode_Check(entity.ptr())) {
    py::list single;
    single.append(entity);
    return single;
  }
  return py::list(py::reinterpret_borrow<py::object>(entity));
}

bool share_a_name(const py::list &left, const py::list &right) {
  for (py::handle name : left) {
    if (support::contains(right, name)) return true;
  }
  return false;
}

void check_cell_free(py::handle self, py::handle layer, py::handle entity) {
  py::dict layers = circuit_layers_table(self);
  // An unused layer is free for any gate. Otherwise the rule is that an entity belongs to at most
  // one gate per layer: if layer 0 holds a gate on Q1 and Q2, a second gate on Q2 is refused
  // there, and one on Q3 is accepted.
  if (!layers.contains(layer)) return;
  py::dict gates = circuit_gates_table(self);
  py::list names = entity_names(entity);
  for (py::handle gate_id : layers[layer]) {
    py::object placed = gates[py::str(gate_id)];
    if (share_a_name(entity_names(placed.attr("entity")), names)) {
      runtime_error(support::msg_in(ns(), "wave_circuit_cannot_add_gate",
                                    py::str(",").attr("join")(names), layer));
    }
  }
}

py::str draw_gate_id(py::handle self) {
  py::dict gates = circuit_gates_table(self);
  for (;;) {
    // Draws are repeated until the id is unused in this circuit, so filing a gate cannot overwrite
    // another one. The numbers come from Python's global random generator, so seeding it makes the
    // ids repeatable and each placed gate advances its state.
    py::str gate_id(support::module_attr("random", "randint")(kGateIdLow, kGateIdHigh));
    if (!gates.contains(gate_id)) return gate_id;
  }
}

void file_gate(py::handle self, py::handle gate, py::handle layer) {
  py::str gate_id = draw_gate_id(self);
  // The gate learns its id and layer before the tables list it. Both values must agree with the
  // tables from then on: circuit_remove_wave_gate finds the layer through the gate, and
  // search_gates filters by the gate's own layer.
  gate.attr("set_gate_id_in_circuit")(gate_id);
  gate.attr("layer_in_circuit") = layer;
  circuit_gates_table(self)[gate_id] = gate;
  py::dict layers = circuit_layers_table(self);
  if (layers.contains(layer)) {
    // For a stored list, py::list is another reference to it, so the append reaches the layer
    // table without writing the entry back.
    py::list(layers[layer]).append(gate_id);
  } else {
    py::list ids;
    ids.append(gate_id);
    layers[layer] = ids;
  }
  self.attr("_WaveCircuit__refresh_entities")();
}

py::object circuit_add_wave_gate(py::object self, py::object gate_on_entity, py::object layer) {
  py::object number = support::number_as_exact_int(layer, "layer");
  auto [name, entity] = gate_and_entity(gate_on_entity);
  check_cell_free(self, number, entity);
  // The id is drawn after the checks, so a refused call changes nothing.
  py::object gate =
      support::global(ns(), "WaveGate")("gate_on_entity"_a = py::make_tuple(name, entity));
  file_gate(self, gate, number);
  return gate;
}

void circuit_add_wave_gate_obj(py::object self, py::object wave_gate_obj, py::object layer) {
  py::object number = support::number_as_exact_int(layer, "layer");
  check_cell_free(self, number, wave_gate_obj.attr("entity"));
  // The given object itself is placed, not a copy. Its id and layer are overwritten, and waves
  // added to it later appear in the circuit's export.
  file_gate(self, wave_gate_obj, number);
}

void circuit_remove_wave_gate(py::object self, py::object wave_gate_obj_id) {
  py::str key(wave_gate_obj_id);
  py::dict gates = circuit_gates_table(self);
  // An unknown id is ignored, so removing a gate twice is harmless. An integer id works too, since
  // the key is made a text first.
  if (!gates.contains(key)) return;
  py::object layer = py::object(gates[key]).attr("layer_in_circuit");
  // The layer's list is changed first: if it does not contain the id, the ValueError leaves the
  // gate table as it was. The layer stays in the table even when its list becomes empty, and such
  // a layer takes no time in the export.
  circuit_layers_table(self)[layer].attr("remove")(key);
  gates.attr("__delitem__")(key);
}

py::object as_set(py::handle value, bool single) {
  // set("Q1") would split the text into letters, and set(3) would fail, so a single criterion is
  // added as one member. Anything else must be iterable with hashable members.
  PyObject *members = single ? PySet_New(nullptr) : PySet_New(value.ptr());
  if (!members) throw py::error_already_set();
  py::object result = py::reinterpret_steal<py::object>(members);
  if (single && PySet_Add(members, value.ptr()) < 0) throw py::error_already_set();
  return result;
}

py::list circuit_search_gates(py::object self, py::object entity, py::object layer) {
  py::list found;
  // Without any criterion the answer is an empty list, not all gates. With both, a gate has to
  // satisfy each: its layer is among the given ones and at least one of its entities is among the
  // given ones. The result holds the circuit's own gates in the order of the gate table.
  if (entity.is_none() && layer.is_none()) return found;
  // A criterion left out matches every gate.
  py::object entities =
      entity.is_none() ? py::object(py::none()) : as_set(entity, PyUnicode_Check(entity.ptr()));
  py::object layers =
      layer.is_none() ? py::object(py::none()) : as_set(layer, PyLong_Check(layer.ptr()));
  for (auto item : circuit_gates_table(self)) {
    py::handle gate = item.second;
    if (!layers.is_none()) {
      const int in_layer = PySet_Contains(layers.ptr(), gate.attr("layer_in_circuit").ptr());
      if (in_layer < 0) throw py::error_already_set();
      if (!in_layer) continue;
    }
    if (!entities.is_none()) {
      bool shared = false;
      for (py::handle name : entity_names(gate.attr("entity"))) {
        const int hit = PySet_Contains(entities.ptr(), name.ptr());
        if (hit < 0) throw py::error_already_set();
        if (hit) {
          shared = true;
          break;
        }
      }
      if (!shared) continue;
    }
    found.append(gate);
  }
  return found;
}

py::object circuit_export_wave_package(py::object self) {
  py::object package = support::global(ns(), "WavePackage")();
  py::dict layers = circuit_layers_table(self);
  if (py::len(layers) == 0) return package;
  // Keys are converted to integers so that layers are ordered as numbers: as texts "10" would sort
  // before "2".
  py::dict by_number;
  for (auto item : layers) {
    PyObject *number = PyNumber_Long(item.first.ptr());
    if (!number) throw py::error_already_set();
    by_number[py::reinterpret_steal<py::object>(number)] = item.second;
  }
  py::object highest = support::module_attr("builtins", "max")(by_number);
  const long long last = highest.cast<long long>();
  py::dict gates = circuit_gates_table(self);
  py::object layer_start = py::float_(0.0);
  for (long long n = 0; n <= last; ++n) {
    py::int_ number(n);
    // Gaps in the numbering take no time: with layers 0 and 5 only, layer 5 starts where layer 0
    // ends.
    if (!by_number.contains(number)) continue;
    py::list members;
    for (py::handle gate_id : by_number[number]) members.append(gates[py::str(gate_id)]);
    // All gates of a layer start together, and the longest decides when the next layer starts.
    // Gates of 1.0 and 2.0 in layer 0 put the start of layer 1 at 2.0, where a wave with t0 0.5 is
    // exported at 2.5.
    py::object layer_max = py::float_(0.0);
    for (py::handle gate : members) {
      py::object duration = get(gate, g_names.get_full_duration)();
      if (support::compare(duration, layer_max, Py_GT)) layer_max = duration;
    }
    for (py::handle gate : members) {
      for (py::handle wave : get(gate, g_names.waves)) {
        // The start time is changed on a copy, so exporting twice gives the same result and the
        // gate's own waves keep times relative to their layer. The copy is not used again here,
        // which is what add_fresh_copy asks for.
        py::object placed = copy_wave(wave);
        PyObject *t0 = PyNumber_Add(layer_start.ptr(), get(placed, g_names.t0).ptr());
        if (!t0) throw py::error_already_set();
        set(placed, g_names.t0, py::reinterpret_steal<py::object>(t0));
        add_fresh_copy(package, placed);
      }
    }
    PyObject *next = PyNumber_Add(layer_start.ptr(), layer_max.ptr());
    if (!next) throw py::error_already_set();
    layer_start = py::reinterpret_steal<py::object>(next);
  }
  return package;
}

py::object circuit_get_sequences(py::object self, py::object dt_obj, py::object carrier_obj) {
  py::float_ dt(support::number_as_double(dt_obj, "dt"));
  py::bool_ carrier(support::truth(carrier_obj));
  // The package is made anew at each call, through the instance, so changes to gates and an
  // overridden export both take effect. Sampling then goes through the package's hooked method.
  py::object package = self.attr("export_wave_package")();
  return package.attr("get_sequences")(dt, "carrier"_a = carrier);
}

py::dict circuit_serialize(py::object self) {
  py::dict gates;
  for (auto item : circuit_gates_table(self)) {
    gates[py::str(item.first)] = item.second.attr("serialize")();
  }
  py::dict form;
  form["gates"] = gates;
  // The layer table is the circuit's own, with integer keys. The json module writes those as
  // texts, and circuit_deserialize turns them back with int().
  form["layers"] = self.attr(kCircuitLayersAttr);
  return form;
}

py::object circuit_deserialize(py::object json_str) {
  py::object circuit = support::global(ns(), "WaveCircuit")();
  py::dict layers = circuit_layers_table(circuit);
  py::dict gates = circuit_gates_table(circuit);
  py::dict gate_to_layer;
  // The argument is the parsed dictionary, not JSON text: it is indexed by key at once. The layers
  // are read first because each gate below needs to know which layer lists its id.
  for (py::handle item : json_str["layers"].attr("items")()) {
    auto [key, ids] = unpack_pair(item);
    PyObject *number = PyNumber_Long(key.ptr());
    if (!number) throw py::error_already_set();
    py::object layer = py::reinterpret_steal<py::object>(number);
    // The id list is taken over from the input without a copy, so a gate added to this layer later
    // is also appended to the caller's list.
    layers[layer] = ids;
    for (py::handle gate_id : ids) gate_to_layer[py::str(gate_id)] = layer;
  }
  for (py::handle item : json_str["gates"].attr("items")()) {
    auto [key, form] = unpack_pair(item);
    py::object gate = support::global(ns(), "WaveGate").attr("deserialize")(form);
    py::str gate_id(key);
    // The table key serves as the id only when the gate's own form has none.
    if (gate.attr("get_gate_id_in_circuit")().is_none()) {
      gate.attr("set_gate_id_in_circuit")(gate_id);
    }
    // The layer table has the last word: it replaces the layer stored in the gate's own form, so
    // the gate agrees with the list that holds it. A gate listed in no layer keeps its own.
    if (gate_to_layer.contains(gate_id)) gate.attr("layer_in_circuit") = gate_to_layer[gate_id];
    gates[gate_id] = gate;
  }
  return circuit;
}

void circuit_refresh_entities(py::object self) {
  py::list entities = self.attr(kCircuitEntitiesAttr);
  // The list is emptied in place and not replaced, so a reference obtained earlier from `entities`
  // shows the refreshed names as well.
  if (PyList_SetSlice(entities.ptr(), 0, PyList_GET_SIZE(entities.ptr()), nullptr) < 0) {
    throw py::error_already_set();
  }
  py::dict gates = circuit_gates_table(self);
  // Iterates over a copy of the keys, because reading a gate's entity may run Python code that
  // changes the table. Each name is added once, in the order of the gates.
  for (py::handle gate_id : py::list(gates)) {
    for (py::handle name : entity_names(gates[py::str(gate_id)].attr("entity"))) {
      if (!support::contains(entities, name)) entities.append(name);
    }
  }
}

py::object plot_nothing(py::object, py::object) {
  return py::none();
}
py::object plot_circuit_nothing(py::object, py::object, py::object) {
  return py::none();
}

// ---------------------------------------------------------------------------------------
// Binding

// A hook point: the method's own implementation, wrapped by the plugin registry's
// reg_to_hook under `hook`, so that serving plugins answer in its place.
template <typename F, typename... Extra>
void hooked(support::ClassBuilder &cls, const char *hook, const char *name, F &&f,
            const Extra &...extra) {
  // The qualified name is passed by hand because the wrapped function is attached as a plain class
  // attribute; for the same reason the callers list `self` among its arguments. reg_to_hook is
  // read from the module, so module init has to set it before any class is defined.
  py::object impl = support::make_function({name, cls.qualname() + "." + name, kModuleName},
                                           std::forward<F>(f), extra...);
  cls.attr(name, support::global(ns(), "reg_to_hook")(hook)(impl));
}

py::object define_wave_base(py::module_ &m) {
  support::ClassBuilder cls(m, "WaveBase");
  // The sampling and dictionary methods return None here and are replaced in Sequence and
  // Waveform. The validation is static, yet the wave methods call it through the instance.
  cls.doc("WaveBase class.")
      .def("__init__", &wave_base_init, "One pulse on one control channel.", py::arg("channel"),
           py::arg("t0"), py::arg("name"), py::arg("ratio") = 1.0)
      .def_static("validate_parameters", &validate_parameters,
                  "Checks given values against declared type texts, converting texts that "
                  "encode a list, a float or an int; returns (ok, message, params).",
                  py::arg("defined_params"), py::arg("user_params"))
      .def("channel_splitter", &channel_splitter,
           "Splits the channel into its leading letters-and-digits part and the rest.")
      .def(
          "get_sequence", [](py::object, py::object) { return py::none(); },
          "Samples the wave; the kinds supply it.", py::arg("dt") = 0.2)
      .def(
          "serialize", [](py::object) { return py::none(); },
          "The dictionary form; the kinds supply it.")
      .def_static(
          "deserialize", [](py::object) { return py::none(); },
          "Reads a dictionary form; the kinds supply it.", py::arg("json_dict"))
      .def(
          "__deepcopy__",
          [](py::object self, py::object memo) {
            // copy.deepcopy hands over its own memo dictionary, and py::dict refers to that same
            // object, so the copies recorded here are seen by the rest of the running deep copy.
            // Called without a memo, the method starts a new one.
            py::dict table = memo.is_none() ? py::dict() : py::dict(memo);
            return wave_deepcopy_impl(self, table);
          },
          "A deep copy that keeps sharing the registry's tables and the pulse function.",
          py::arg("memo") = py::none());
  return cls.finish();
}

py::object define_sequence(py::module_ &m, py::object base) {
  // Built on the WaveBase object passed in, from which it inherits __deepcopy__ and
  // validate_parameters; the copying fast path relies on finding that same inherited method.
  support::ClassBuilder cls(m, "Sequence", py::make_tuple(base));
  cls.doc("Sequence class.")
      .def("__init__", &sequence_init, "A wave given by explicit samples over its duration.",
           py::arg("channel"), py::arg("name"), py::arg("t0"), py::arg("t"), py::arg("seq"),
           py::arg("ratio") = 1.0)
      .def("__str__", &sequence_str, "The text form.");
  hooked(cls, "get_sequence_sequence", "get_sequence", &sequence_get_sequence,
         "Resamples the stored samples onto a grid of step dt: (times, samples).", py::arg("self"),
         py::arg("dt") = 0.2, py::arg("method") = "normal");
  // Uses the same hook name as Waveform's plot, so one plugin serves both kinds. Without a plugin
  // the method does nothing and returns None.
  hooked(cls, "plot_waveform", "plot", &plot_nothing, "Plots the wave (served by plugins).",
         py::arg("self"), py::arg("dt") = 0.2);
  cls.def("serialize", &sequence_serialize, "The sequence dictionary form.")
      .def_static("deserialize", &sequence_deserialize,
                  "Reads a sequence back from its dictionary form.", py::arg("json_dict"));
  return cls.finish();
}

py::object define_waveform(py::module_ &m, py::object base) {
  support::ClassBuilder cls(m, "Waveform", py::make_tuple(base));
  cls.doc("Waveform class.")
      .def("__init__", &waveform_init,
           "A registered pulse function with its parameter values on one channel.",
           py::arg("channel"), py::arg("func_name"), py::arg("t0"), py::arg("ratio") = 1.0)
      .def("__str__", &waveform_str, "The text form.");
  // The hook differs from Sequence's although the method name is the same, so a plugin can replace
  // the sampling of one kind only.
  hooked(cls, "get_waveform_sequence", "get_sequence", &waveform_get_sequence,
         "Samples the pulse function with step dt from the wave's own start: (times, samples).",
         py::arg("self"), py::arg("dt") = 0.2);
  hooked(cls, "plot_waveform", "plot", &plot_nothing, "Plots the wave (served by plugins).",
         py::arg("self"), py::arg("dt") = 0.2);
  cls.def("serialize", &waveform_serialize, "The function-wave dictionary form.")
      .def_static("deserialize", &waveform_deserialize,
                  "Reads a function wave back from its dictionary form (None gives None).",
                  py::arg("json_dict"));
  return cls.finish();
}

py::object define_wave_package(py::module_ &m) {
  support::ClassBuilder cls(m, "WavePackage");
  cls.doc("WavePackage class.")
      .def("__init__", &package_init, "An empty package.")
      .def_property("waves", &package_get_waves, &package_set_waves,
                    "The package's own wave list; assigning a list stores a deep copy of it.")
      .def("__str__", &package_str, "The text form.")
      .def("__add__", &package_add, "The concatenation with another package.",
           py::arg("wave_package"))
      .def("concatenate", &package_concatenate,
           "A new package: a copy of this one, then copies of the other's waves moved by this "
           "package's full duration.",
           py::arg("wave_package"))
      .def("get_full_duration", &package_get_full_duration,
           "The latest end time over the waves, 0.0 without waves.")
      .def("clear_waves", &package_clear_waves, "Drops every wave.")
      .def("add_wave", &package_add_wave, "Adds a new function wave.", py::arg("channel"),
           py::arg("func_name"), py::arg("t0") = 0.0, py::arg("ratio") = 1.0)
      .def("add_sequence", &package_add_sequence, "Adds a new sample sequence.", py::arg("channel"),
           py::arg("name"), py::arg("t"), py::arg("seq"), py::arg("t0") = 0.0)
      .def("add_wave_obj", &package_add_wave_obj, "Adds a deep copy of a wave.",
           py::arg("wave_obj"));
  // WaveGate and WaveCircuit both end in this method, so a plugin on this hook also affects their
  // sampling.
  hooked(cls, "get_wave_package_sequence", "get_sequences", &package_get_sequences,
         "Samples every wave onto one grid: (time grid, channel -> samples).", py::arg("self"),
         py::arg("dt") = 0.2, py::arg("carrier") = false);
  cls.def("search_wave", &package_search_wave,
          "Positions of the waves with this name, else of those whose channel ends with this "
          "text.",
          py::arg("wave_name") = py::none(), py::arg("channel") = py::none());
  hooked(cls, "plot_wave_package", "plot", &plot_nothing, "Plots the package (served by plugins).",
         py::arg("self"), py::arg("dt") = 0.2);
  cls.def("serialize", &package_serialize, "The package dictionary form.")
      .def_static("deserialize", &package_deserialize,
                  "Reads a package back from its dictionary form.", py::arg("json_dict"));
  return cls.finish();
}

py::object define_wave_gate(py::module_ &m, py::object base) {
  // Inherits the wave list and its methods from WavePackage, but has its own constructor, text
  // form, dictionary form and get_sequences.
  support::ClassBuilder cls(m, "WaveGate", py::make_tuple(base));
  cls.doc("Wave_gate class.")
      .def("__init__", &gate_init, "The waves of one gate on its entities.",
           py::arg("gate_on_entity"), py::arg("layer_in_circuit") = py::none(),
           py::arg("gate_id_in_circuit") = py::none())
      .def_property_readonly("gate_name", &gate_name, "The gate's name.")
      .def_property_readonly("entity", &gate_entity, "The entity names the gate acts on.")
      .def_property("layer_in_circuit", &gate_get_layer, &gate_set_layer,
                    "The layer that holds the gate in its circuit.")
      .def("get_gate_id_in_circuit", &gate_get_id, "The gate's id in its circuit.")
      .def("set_gate_id_in_circuit", &gate_set_id, "Sets the gate's id in its circuit.",
           py::arg("gate_id"));
  hooked(cls, "get_wave_gate_sequence", "get_sequences", &gate_get_sequences,
         "Samples the gate's waves without carrier: (time grid, channel -> samples).",
         py::arg("self"), py::arg("dt") = 0.2);
  cls.def("__str__", &gate_str, "The text form.")
      .def("serialize", &gate_serialize, "The wave-gate dictionary form.")
      .def_static("deserialize", &gate_deserialize,
                  "Reads a wave gate back from its dictionary form.", py::arg("json_dict"));
  return cls.finish();
}

py::object define_wave_circuit(py::module_ &m) {
  support::ClassBuilder cls(m, "WaveCircuit");
  cls.doc("WaveCircuit class.")
      .def("__init__", &circuit_init, "An empty circuit.")
      .def_property_readonly("gates", &circuit_gates, "The gate table: id -> gate.")
      .def_property_readonly("layers", &circuit_layers, "The layer table: layer -> gate ids.")
      .def_property_readonly("entities", &circuit_entities,
                             "The entity names in use, in first-seen order.")
      .def("add_wave_gate", &circuit_add_wave_gate, "Places a new gate in a layer.",
           py::arg("gate_on_entity"), py::arg("layer"))
      .def("add_wave_gate_obj", &circuit_add_wave_gate_obj, "Places a gate object in a layer.",
           py::arg("wave_gate_obj"), py::arg("layer"))
      .def("remove_wave_gate", &circuit_remove_wave_gate, "Removes a gate by its id.",
           py::arg("wave_gate_obj_id"))
      .def("search_gates", &circuit_search_gates,
           "The gates on the given layer(s) that act on the given entity (entities).",
           py::arg("entity") = py::none(), py::arg("layer") = py::none())
      .def("export_wave_package", &circuit_export_wave_package,
           "One package with the layers laid end to end in time.");
  // This hook wraps the whole circuit step; the package it exports then passes its own hook as
  // well, so two plugins can act on one call.
  hooked(cls, "get_wave_circuit_sequence", "get_sequences", &circuit_get_sequences,
         "Exports the circuit and samples the package: (time grid, channel -> samples).",
         py::arg("self"), py::arg("dt") = 0.2, py::arg("carrier") = false);
  hooked(cls, "plot_wave_circuit", "plot", &plot_circuit_nothing,
         "Plots the circuit (served by plugins).", py::arg("self"), py::arg("dt") = 0.2,
         py::arg("height") = 1);
  cls.def("serialize", &circuit_serialize, "The circuit dictionary form.")
      .def_static("deserialize", &circuit_deserialize,
                  "Reads a circuit back from its dictionary form.", py::arg("json_str"))
      .def("_WaveCircuit__refresh_entities", &circuit_refresh_entities,
           "Rebuilds the entity list from the gates.");
  return cls.finish();
}

}  // namespace

SOLVARIN_MODULE(waveform, m) {
  // The order matters: the names must exist before any field is read through them, and g_module
  // before ns() is used. The extra reference keeps the module alive for the functions that reach
  // it through the plain pointer.
  make_names();
  g_module = m.ptr();
  Py_INCREF(g_module);
  // These attributes have to be set before the classes are defined, since defining hooked methods
  // already reads reg_to_hook. The others are looked up by name at each call, so replacing one on
  // the module takes effect for waves made earlier too.
  m.attr("lang") = support::module_attr("solvarin_client.languages", "lang");
  m.attr("reg_to_hook") =
      support::module_attr("solvarin_client.plugin.plugin_registry", "reg_to_hook");
  m.attr("waveform_registry") =
      support::module_attr("solvarin_client.waveform.waveform_registry", "waveform_registry");
  m.attr("GateObject") = support::module_attr("solvarin_client.qc.gates", "GateObject");

  py::object base = define_wave_base(m);
  // Taken from the class's own __dict__, which still holds the function while the temporary goes
  // away and until the next line adds the reference that keeps it for good. Without that
  // reference, rebinding the method could free it and leave a dangling pointer to compare with.
  g_wave_deepcopy = py::object(base.attr("__dict__")["__deepcopy__"]).ptr();
  Py_INCREF(g_wave_deepcopy);
  define_sequence(m, base);
  define_waveform(m, base);
  // The package class comes before the gate class, which derives from it. Its pointer and its
  // add_wave_obj are saved here for add_fresh_copy, which runs only once waves are being
  // concatenated or exported.
  py::object package = define_wave_package(m);
  g_package_class = package.ptr();
  Py_INCREF(g_package_class);
  g_add_wave_obj = py::object(package.attr("__dict__")["add_wave_obj"]).ptr();
  Py_INCREF(g_add_wave_obj);
  define_wave_gate(m, package);
  define_wave_circuit(m);
}
