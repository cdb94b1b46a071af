// The result codec of the direct line: a result object as the Base64 text of its pickle.
//
// Encoding is pickle.dumps (default protocol) and Base64. Decoding reads the pickle with a
// reader whose find_class allows plain data and numpy arrays only: complex numbers, byte
// arrays and the few numpy globals that rebuild arrays, dtypes and scalars. Any other
// global fails with pickle.UnpicklingError naming it, before anything is built from it, so
// a result can never make the reader call a function of its choice.
//
// What a payload may make is bounded as well. The allowed globals that allocate from their
// arguments (numpy.ndarray, _reconstruct, _frombuffer, bytearray) are handed out wrapped:
// before one runs, the bytes it would allocate (the shape's element count times the item
// size, a sub-array dtype's whole item included, or a byte array's length) are added to the
// payload's total, which may not exceed the payload's own decoded length plus 1 MiB. The
// same holds for the array state that a pickle's BUILD gives an array, whose data numpy
// copies: arrays are handed out as PayloadArray, a subtype of numpy.ndarray with the same
// layout whose __setstate__ counts the state's bytes and checks that an object array's
// items are as many as its shape says (numpy itself reads past a shorter list), and they
// are turned back into plain numpy.ndarray objects once the payload is read. numpy's own
// pickles of real data carry their bytes in the payload and stay within the total; a
// payload over it is refused with pickle.UnpicklingError, as an undecodable one.
#pragma once

#include <solvarin/support.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace solvarin::host::plain_pickle {

namespace py = pybind11;
namespace support = solvarin::support;

inline constexpr const char *kModule = "solvarin_host_client.plain_pickle";

// True for the globals that a pickle of plain data and numpy arrays names.
inline bool allowed_global(std::string_view module, std::string_view name) {
  if (module == "builtins") return name == "complex" || name == "bytearray";
  if (module == "numpy") return name == "ndarray" || name == "dtype";
  for (std::string_view core :
       {std::string_view("numpy.core."), std::string_view("numpy._core.")}) {
    if (module.substr(0, core.size()) != core) continue;
    const std::string_view rest = module.substr(core.size());
    return (rest == "multiarray" && (name == "_reconstruct" || name == "scalar")) ||
           (rest == "numeric" && name == "_frombuffer");
  }
  return false;
}

// --- the allocation budget of one payload ---------------------------------------------------

inline constexpr std::uint64_t kSlack = std::uint64_t(1) << 20;  // 1 MiB beyond the payload
inline constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

inline std::uint64_t times(std::uint64_t a, std::uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > kUnbounded / b ? kUnbounded : a * b;
}

// The payload being read on this thread: its limit, what it has made so far, and the arrays
// handed out as PayloadArray (strong references), turned back when the payload is read.
struct Budget {
  std::uint64_t decoded = 0;
  std::uint64_t limit = 0;
  std::uint64_t used = 0;
  std::vector<PyObject *> arrays;
};
inline thread_local Budget *active_budget = nullptr;

[[noreturn]] inline void refuse(py::handle text) {
  support::raise(support::module_attr("pickle", "UnpicklingError"), text);
}

// Adds what a call is about to allocate to the payload's total.
inline void charge(std::uint64_t bytes) {
  Budget *budget = active_budget;
  if (!budget) return;
  budget->used = bytes > kUnbounded - budget->used ? kUnbounded : budget->used + bytes;
  if (budget->used > budget->limit) {
    refuse(py::str("the payload would allocate more than {} bytes (its {} bytes and 1 MiB)")
               .format(budget->limit, budget->decoded));
  }
}

// One array dimension as numpy reads it (anything with __index__); a negative one, which
// numpy refuses before allocating, counts as nothing.
inline std::uint64_t dimension(py::handle value, bool &negative) {
  if (!PyIndex_Check(value.ptr())) refuse(py::str("an array dimension must be an integer"));
  py::object index = support::steal(PyNumber_Index(value.ptr()));
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow < 0 || (overflow == 0 && n < 0)) {
    negative = true;
    return 0;
  }
  return overflow > 0 ? kUnbounded : static_cast<std::uint64_t>(n);
}

// The element count of an array shape: an integer or a tuple or list of integers. A shape
// that cannot be counted is refused rather than handed to numpy unsized.
inline std::uint64_t element_count(py::handle shape) {
  bool negative = false;
  std::uint64_t count = 1;
  if (PyIndex_Check(shape.ptr())) {
    count = dimension(shape, negative);
  } else if (PyTuple_Check(shape.ptr()) || PyList_Check(shape.ptr())) {
    py::object items = support::borrow(shape);
    for (py::handle item : items) count = times(count, dimension(item, negative));
  } else {
    refuse(py::str("an array shape must be an integer or a tuple of integers, not {}")
               .format(py::type::handle_of(shape).attr("__name__")));
  }
  return negative ? 0 : count;
}

// The bytes of one item of `dtype`: its itemsize, or the whole of a sub-array item
// (element count of the sub-shape times the base's item), whichever is larger.
inline std::uint64_t item_bytes(py::handle dtype) {
  support::RecursionGuard guard(" while sizing the items of an array");
  bool negative = false;
  std::uint64_t size = dimension(dtype.attr("itemsize"), negative);
  py::object subarray = dtype.attr("subdtype");
  if (!subarray.is_none()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(subarray);
    size = std::max(size, times(element_count(pair[1]), item_bytes(pair[0])));
  }
  return size;
}

// numpy's reading of a dtype argument (a dtype, a type code, None for float64).
inline py::dtype dtype_of(py::handle value) {
  return py::dtype::from_args(support::borrow(value));
}

// --- arrays handed out while a payload is read ----------------------------------------------

inline py::handle ndarray_type() {
  static py::handle type = support::module_attr("numpy", "ndarray").release();
  return type;
}

inline py::handle payload_array_type();

// Hands `made`, a new plain array, out as a PayloadArray until the payload is read.
inline py::object adopt(py::object made) {
  Budget *budget = active_budget;
  if (!budget || Py_TYPE(made.ptr()) != reinterpret_cast<PyTypeObject *>(ndarray_type().ptr())) {
    return made;
  }
  PyTypeObject *payload = reinterpret_cast<PyTypeObject *>(payload_array_type().ptr());
  budget->arrays.push_back(Py_NewRef(made.ptr()));
  Py_INCREF(payload);  // an instance of a heap type holds its type
  Py_SET_TYPE(made.ptr(), payload);
  return made;
}

// Turns every array of a read payload back into a plain numpy.ndarray.
inline void release_arrays(Budget &budget) {
  PyTypeObject *payload = reinterpret_cast<PyTypeObject *>(payload_array_type().ptr());
  PyTypeObject *plain = reinterpret_cast<PyTypeObject *>(ndarray_type().ptr());
  for (PyObject *array : budget.arrays) {
    if (Py_TYPE(array) == payload) {
      Py_SET_TYPE(array, plain);
      Py_DECREF(payload);
    }
    Py_DECREF(array);
  }
  budget.arrays.clear();
}

inline constexpr long kListPickle = 0x02;  // NPY_LIST_PICKLE: the items travel as a list

// The state of ndarray.__setstate__, (version, shape, dtype, is_fortran, data) or the same
// without the version, checked and counted before numpy copies it; returned as a tuple of
// the same items. A state of any other form goes to numpy as it is, which refuses it.
inline py::object checked_array_state(py::handle state) {
  if (!PySequence_Check(state.ptr()) || PyUnicode_Check(state.ptr()) ||
      PyBytes_Check(state.ptr())) {
    return support::borrow(state);
  }
  py::tuple items = support::steal(PySequence_Tuple(state.ptr()));
  const Py_ssize_t size = PyTuple_GET_SIZE(items.ptr());
  if (size != 4 && size != 5) return items;
  const Py_ssize_t first = size - 4;
  py::object shape = items[first];
  py::object dtype = items[first + 1];
  py::object data = items[first + 3];
  if (!PyTuple_Check(shape.ptr()) ||
      !support::is_instance(dtype, support::module_attr("numpy", "dtype"))) {
    return items;
  }
  const std::uint64_t count = element_count(shape);
  charge(times(count, item_bytes(dtype)));
  const long flags = py::int_(dtype.attr("flags")).cast<long>();
  if (flags & kListPickle) {
    if (!dtype.attr("subdtype").is_none() || !PyList_Check(data.ptr()) ||
        static_cast<std::uint64_t>(PyList_GET_SIZE(data.ptr())) != count) {
      refuse(py::str("the items of an object array do not match its shape"));
    }
  }
  return items;
}

inline py::object payload_setstate(py::object self, py::object state) {
  return ndarray_type().attr("__setstate__")(self, checked_array_state(state));
}

// A view or copy numpy makes of a PayloadArray while the payload is read is one too.
inline void payload_finalize(py::object self, py::object) {
  if (Budget *budget = active_budget) budget->arrays.push_back(Py_NewRef(self.ptr()));
}

// PayloadArray: numpy.ndarray with the counting __setstate__. Made from a type spec
// without a garbage-collector header, so its instances have exactly the layout of plain
// arrays and change type in place; checked once against numpy's own type.
inline py::handle payload_array_type() {
  static py::handle type = [] {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char *>("An array of a payload being read (a numpy.ndarray).")},
        {0, nullptr}};
    static PyType_Spec spec = {"solvarin_host_client.plain_pickle.PayloadArray", 0, 0,
                               Py_TPFLAGS_DEFAULT, slots};
    py::tuple bases = py::make_tuple(ndarray_type());
    py::object made = support::steal(PyType_FromSpecWithBases(&spec, bases.ptr()));
    PyTypeObject *plain = reinterpret_cast<PyTypeObject *>(ndarray_type().ptr());
    PyTypeObject *payload = reinterpret_cast<PyTypeObject *>(made.ptr());
    if (payload->tp_basicsize != plain->tp_basicsize ||
        payload->tp_itemsize != plain->tp_itemsize ||
        payload->tp_dictoffset != plain->tp_dictoffset ||
        payload->tp_weaklistoffset != plain->tp_weaklistoffset ||
        payload->tp_free != plain->tp_free || PyType_IS_GC(payload) != PyType_IS_GC(plain)) {
      support::raise(PyExc_RuntimeError,
                     "numpy.ndarray has a layout the result reader cannot follow");
    }
    made.attr("__module__") = kModule;
    made.attr("__setstate__") =
        support::make_function({"__setstate__", "PayloadArray.__setstate__", kModule},
                               &payload_setstate, py::arg("self"), py::arg("state"));
    made.attr("__array_finalize__") =
        support::make_function({"__array_finalize__", "PayloadArray.__array_finalize__", kModule},
                               &payload_finalize, py::arg("self"), py::arg("obj"));
    return made.release();
  }();
  return type;
}

// --- the wrapped globals ---------------------------------------------------------------------

// bytearray(source[, encoding[, errors]]): the length of what it makes, as bytearray reads
// its source (text through its encoding, an integer as a count, a buffer, an iterable).
inline std::uint64_t bytearray_bytes(const py::args &args) {
  if (args.size() == 0) return 0;
  py::handle source = args[0];
  if (PyUnicode_Check(source.ptr())) {
    const auto length = static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(source.ptr()));
    if (args.size() > 1 && PyUnicode_Check(args[1].ptr())) {
      try {
        py::str codec = support::module_attr("codecs", "lookup")(args[1]).attr("name");
        if (codec.equal(py::str("iso8859-1")) || codec.equal(py::str("ascii"))) return length;
      } catch (py::error_already_set &caught) {
        if (!support::matches(caught, PyExc_LookupError)) throw;
        return 0;  // bytearray refuses the encoding itself
      }
    }
    return times(length, 10) + 16;  // no text encoding makes more of one character
  }
  if (PyIndex_Check(source.ptr())) {
    const Py_ssize_t count = PyNumber_AsSsize_t(source.ptr(), PyExc_OverflowError);
    if (count != -1 || !PyErr_Occurred()) return count < 0 ? 0 : static_cast<std::uint64_t>(count);
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      return 0;  // bytearray raises the same overflow itself
    }
    PyErr_Clear();  // not an integer after all: read as a buffer or an iterable
  }
  if (PyObject_CheckBuffer(source.ptr())) {
    Py_buffer view;
    if (PyObject_GetBuffer(source.ptr(), &view, PyBUF_SIMPLE) != 0) {
      PyErr_Clear();
      return 0;
    }
    const auto length = static_cast<std::uint64_t>(view.len);
    PyBuffer_Release(&view);
    return length;
  }
  const Py_ssize_t hint = PyObject_LengthHint(source.ptr(), 0);
  if (hint < 0) throw py::error_already_set();
  return static_cast<std::uint64_t>(hint);
}

enum class Global { ndarray, reconstruct, frombuffer, bytearray };

// The wrapped `numpy.ndarray` global stands for the class where a pickle passes it on.
inline py::handle unwrapped(py::handle value);

inline py::object call_wrapped(Global kind, py::handle real, const py::args &args) {
  py::object target = support::borrow(real);
  switch (kind) {
    case Global::ndarray:  // ndarray(shape, dtype=float, buffer=None, ...)
      if (args.size() >= 1) {
        py::handle given = Py_None;
        if (args.size() >= 2) given = args[1];
        charge(times(element_count(args[0]), item_bytes(dtype_of(given))));
      }
      return adopt(target(*args));
    case Global::reconstruct: {  // _reconstruct(subtype, shape, dtype)
      if (args.size() != 3) return target(*args);
      charge(times(element_count(args[1]), item_bytes(dtype_of(args[2]))));
      return adopt(target(unwrapped(args[0]), args[1], args[2]));
    }
    case Global::frombuffer:  // _frombuffer(buffer, dtype, shape, order)
      if (args.size() != 4) return target(*args);
      charge(times(element_count(args[2]), item_bytes(dtype_of(args[1]))));
      return adopt(target(*args));
    case Global::bytearray:
      charge(bytearray_bytes(args));
      return target(*args);
  }
  return target(*args);
}

// The wrapped callable of each allocating global, made once per real object; the table
// also maps each wrapper back to what it wraps.
inline py::dict &wrappers() {
  static py::dict *table = new py::dict();
  return *table;
}

inline py::handle unwrapped(py::handle value) {
  PyObject *found = PyDict_GetItemWithError(wrappers().ptr(), value.ptr());
  if (!found && PyErr_Occurred()) PyErr_Clear();  // an unhashable argument is no wrapper
  return found ? py::handle(found) : value;
}

inline py::object wrapped(Global kind, const char *name, py::object real) {
  py::dict &table = wrappers();
  for (auto item : table) {
    if (item.second.is(real)) return support::borrow(item.first);
  }
  py::object wrapper = support::make_function(
      {name, std::string("PlainDataUnpickler.") + name, kModule},
      [kind, target = real.ptr()](py::args args) { return call_wrapped(kind, target, args); });
  table[wrapper] = real;  // kept, with its wrapper, for the process
  return wrapper;
}

inline py::object find_class(py::object self, py::object module, py::object name) {
  if (!py::isinstance<py::str>(module) || !py::isinstance<py::str>(name) ||
      !allowed_global(module.cast<std::string>(), name.cast<std::string>())) {
    support::raise(support::module_attr("pickle", "UnpicklingError"),
                   py::str("global '{}.{}' is forbidden").format(module, name));
  }
  py::object real =
      support::module_attr("pickle", "Unpickler").attr("find_class")(self, module, name);
  const std::string text = name.cast<std::string>();
  if (text == "ndarray") return wrapped(Global::ndarray, "ndarray", real);
  if (text == "_reconstruct") return wrapped(Global::reconstruct, "_reconstruct", real);
  if (text == "_frombuffer") return wrapped(Global::frombuffer, "_frombuffer", real);
  if (text == "bytearray") return wrapped(Global::bytearray, "bytearray", real);
  return real;
}

// The reader class, made once per module that includes this header and kept off every
// module namespace.
inline py::handle reader_class() {
  static py::handle cls = [] {
    py::dict ns;
    ns["find_class"] =
        support::make_function({"find_class", "PlainDataUnpickler.find_class", kModule},
                               &find_class, py::arg("self"), py::arg("module"), py::arg("name"));
    ns["__module__"] = kModule;
    ns["__doc__"] = "A pickle reader that rebuilds plain data and numpy arrays only.";
    py::object made = py::reinterpret_borrow<py::object>((PyObject *)&PyType_Type)(
        "PlainDataUnpickler", py::make_tuple(support::module_attr("pickle", "Unpickler")), ns);
    return made.release();
  }();
  return cls;
}

// The Base64 text of pickle.dumps(obj).
inline py::str encode(py::handle obj) {
  return support::base64_text(support::module_attr("pickle", "dumps")(obj));
}

// The object of an encoded result: Base64 (characters outside the alphabet skipped, bad
// padding an error), then the plain-data reader within the payload's allocation budget.
inline py::object decode(py::handle text) {
  py::object data = support::decode_base64(text);
  Budget budget;
  budget.decoded = static_cast<std::uint64_t>(py::len(data));
  budget.limit = budget.decoded + kSlack;
  payload_array_type();  // made before the payload is read, so it never fails halfway
  struct Scope {
    Budget &budget;
    Budget *outer;
    explicit Scope(Budget &b) : budget(b), outer(active_budget) { active_budget = &b; }
    ~Scope() {
      active_budget = outer;
      release_arrays(budget);
    }
  } scope(budget);
  py::object stream = support::module_attr("io", "BytesIO")(data);
  return reader_class()(stream).attr("load")();
}

}  // namespace solvarin::host::plain_pickle
