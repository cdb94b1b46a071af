// numpy's forms in a payload: arrays, dtypes and scalars as numpy pickles them, every argument
// and state checked here, each object then made by its maker (numpy_makers.cpp).
#include "numpy_api.hpp"
#include "numpy_makers.hpp"
#include "reading.hpp"

#include "solvarin/support/guards.hpp"
#include "solvarin/support/once.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace solvarin::support::payload {

namespace {

struct Numpy {
  py::object numpy, ndarray, dtype, generic, reconstruct, scalar, frombuffer;
};

// numpy's objects, looked up once per process (its module is imported once and kept). The
// import lets the GIL go, so no C++ guard may be held across it.
support::Once<Numpy> numpy_objects;

const Numpy &np() {
  return numpy_objects.get([] {
    Numpy made;
    made.numpy = py::module_::import("numpy");
    make_numpy_api();
    made.ndarray = made.numpy.attr("ndarray");
    made.dtype = made.numpy.attr("dtype");
    made.generic = made.numpy.attr("generic");
    made.reconstruct = py::module_::import("numpy.core.multiarray").attr("_reconstruct");
    made.scalar = py::module_::import("numpy.core.multiarray").attr("scalar");
    made.frombuffer = py::module_::import("numpy.core.numeric").attr("_frombuffer");
    return made;
  });
}

[[noreturn]] void refuse_state(const char *what) {
  refuse(py::str("the payload gives {} a state numpy does not write").format(what));
}

// --- arguments -----------------------------------------------------------------------------

// Whether `value` is the text `ascii` (a text the interpreter cannot encode is none).
bool is_ascii_text(py::handle value, const char *ascii) {
  return PyUnicode_CheckExact(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), ascii) == 0;
}

// An object array is made only from objects the payload carries: never over bytes, whose
// items numpy would take as pointers.
void refuse_objects_over_bytes(py::handle dtype) {
  if (holds_objects(dtype)) {
    refuse(py::str("the payload makes an array of objects (dtype {}) over bytes")
               .format(py::repr(dtype)));
  }
}

// The dtype an array's argument names: a dtype of the payload, or one numpy makes of a text.
py::object dtype_of(Budget &budget, py::handle argument) {
  if (is_dtype(argument)) return py::reinterpret_borrow<py::object>(argument);
  if (!argument.is_none() && !PyUnicode_CheckExact(argument.ptr()) &&
      !PyBytes_CheckExact(argument.ptr())) {
    refuse(py::str("the payload gives an array a dtype of {}, a form numpy does not write")
               .format(py::type::handle_of(argument).attr("__name__")));
  }
  return make_numpy_dtype(budget, argument);
}

// The dimensions of an array the reader makes: a shape that is a tuple of integers, none
// negative, its bytes within what an array can address.
std::vector<std::uint64_t> new_array_dims(py::handle shape, std::uint64_t item) {
  if (!PyTuple_CheckExact(shape.ptr())) refuse_state("an array");
  // numpy takes a dimension of the state or of a reshape as an index, and no bool for one.
  for (py::handle n : py::reinterpret_borrow<py::tuple>(shape)) {
    if (PyBool_Check(n.ptr())) {
      PyErr_SetString(PyExc_TypeError, "an integer is required");
      throw py::error_already_set();
    }
  }
  bool negative = false;
  std::vector<std::uint64_t> dims = dimensions(shape, negative);
  if (negative) {
    PyErr_SetString(PyExc_ValueError, "negative dimensions are not allowed");
    throw py::error_already_set();
  }
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (times(element_count(dims), std::max<std::uint64_t>(item, 1)) > kLargest) {
    refuse(std::string("the payload makes an array larger than an array can address"));
  }
  // numpy makes no array whose dimensions other than 0 multiply past what it can address,
  // empty or not, so its pickle never names one (only a state given by hand makes it).
  std::uint64_t spanned = std::max<std::uint64_t>(item, 1);
  for (std::uint64_t n : dims) spanned = times(spanned, std::max<std::uint64_t>(n, 1));
  if (spanned > kLargest) {
    refuse(std::string("the payload makes an empty array whose other dimensions pass what an "
                       "array can address, a form numpy does not write"));
  }
  return dims;
}

// --- the calls -----------------------------------------------------------------------------

// ndarray(...): numpy never pickles an array as a call of its class (it writes _reconstruct
// and a BUILD, or _frombuffer), and the call could make an array of numbers over objects or
// objects over unaligned memory.
[[noreturn]] void refuse_ndarray_call() {
  refuse(std::string("the payload calls numpy.ndarray with a form numpy does not write (it "
                     "writes ndarray only as the argument of _reconstruct)"));
}

// dtype(code[, align[, copy]]): a type code, as numpy writes it; always a new dtype, which a
// BUILD may still give its state.
py::object make_dtype(Budget &budget, py::handle args) {
  py::tuple items = py::reinterpret_borrow<py::tuple>(args);
  // A sub-array of a type code or dtype, (base, shape), is a description numpy reads too.
  auto sub_array = [](py::handle code) {
    if (!PyTuple_CheckExact(code.ptr()) || PyTuple_GET_SIZE(code.ptr()) != 2) return false;
    PyObject *base = PyTuple_GET_ITEM(code.ptr(), 0);
    PyObject *shape = PyTuple_GET_ITEM(code.ptr(), 1);
    if (!PyUnicode_CheckExact(base) && !is_dtype(base)) return false;
    if (PyLong_CheckExact(shape)) return true;
    if (!PyTuple_CheckExact(shape)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(shape); ++i) {
      if (!PyLong_CheckExact(PyTuple_GET_ITEM(shape, i))) return false;
    }
    return true;
  };
  if (items.size() < 1 || items.size() > 3 ||
      (!PyUnicode_CheckExact(items[0].ptr()) && !sub_array(items[0]))) {
    refuse(py::str("the payload makes a dtype from {}, a form numpy does not write")
               .format(items.size() ? py::str(py::type::handle_of(items[0]).attr("__name__"))
                                    : py::str("nothing")));
  }
  for (size_t i = 1; i < items.size(); ++i) {
    if (!PyBool_Check(items[i].ptr())) {
      refuse(std::string("the payload makes a dtype with flags numpy does not write"));
    }
  }
  // numpy writes its dtypes with copy set: without it numpy may hand back its own shared
  // type, whose state a BUILD does not change.
  if (items.size() != 3 || items[2].ptr() != Py_True) {
    refuse(std::string("the payload makes a dtype without a copy, a form numpy does not write"));
  }
  return make_numpy_dtype(budget, items[0], {.align = items[1].ptr() == Py_True, .copy = true});
}

// _reconstruct(ndarray, shape, typecode): the empty array numpy's pickle starts from.
py::object make_reconstructed(Budget &budget, py::handle args) {
  py::tuple items = py::reinterpret_borrow<py::tuple>(args);
  if (items.size() != 3 || items[0].ptr() != np().ndarray.ptr()) {
    refuse(std::string("the payload calls _reconstruct with a form numpy does not write"));
  }
  py::object dtype = dtype_of(budget, items[2]);
  // numpy writes an empty shape, (0,); its BUILD gives the array its shape and items.
  if (!PyTuple_CheckExact(items[1].ptr()) || element_count(items[1]) != 0) {
    refuse(std::string("the payload calls _reconstruct with a form numpy does not write"));
  }
  return make_numpy_array(budget, {.dtype = dtype, .dims = new_array_dims(items[1], itemsize(budget, dtype))});
}

// scalar(dtype[, data]): an item from its bytes; an object item is the object itself, a
// structured item holding objects comes from the array numpy's pickle carries.
py::object make_scalar(Budget &budget, py::handle args) {
  py::tuple items = py::reinterpret_borrow<py::tuple>(args);
  if (items.size() < 1 || items.size() > 2 || !is_dtype(items[0])) {
    refuse(std::string("the payload calls scalar with a form numpy does not write"));
  }
  return make_numpy_scalar(budget, items[0], items.size() == 2 ? items[1] : py::handle());
}

// _frombuffer(buffer, dtype, shape, order): an array over the bytes of a protocol-5 buffer,
// as numpy's frombuffer and reshape make it (read-only over bytes).
py::object make_frombuffer(Budget &budget, py::handle args) {
  py::tuple items = py::reinterpret_borrow<py::tuple>(args);
  if (items.size() != 4) {
    refuse(std::string("the payload calls _frombuffer with a form numpy does not write"));
  }
  py::handle buffer = items[0];
  const bool bytes = PyBytes_CheckExact(buffer.ptr());
  if (!bytes && !PyByteArray_CheckExact(buffer.ptr())) {
    refuse(std::string("the payload calls _frombuffer with a form numpy does not write"));
  }
  py::object dtype = dtype_of(budget, items[1]);
  refuse_objects_over_bytes(dtype);
  refuse_array_past_budget(budget, items[2], dtype);
  // numpy writes the array's own dtype, which never is a sub-array one (an array takes the
  // sub-array's shape as its own dimensions).
  if (!dtype.attr("subdtype").is_none()) {
    refuse(std::string("the payload calls _frombuffer with a form numpy does not write"));
  }
  const std::uint64_t item = itemsize(budget, dtype);
  if (item == 0) {
    PyErr_SetString(PyExc_ValueError, "itemsize cannot be zero in type");
    throw py::error_already_set();
  }
  const auto length = static_cast<std::uint64_t>(Py_SIZE(buffer.ptr()));
  if (length % item != 0) {
    PyErr_SetString(PyExc_ValueError, "buffer size must be a multiple of element size");
    throw py::error_already_set();
  }
  // numpy writes the array's own shape, never a dimension for reshape to infer (-1).
  bool negative = false;
  if (PyTuple_CheckExact(items[2].ptr())) dimensions(items[2], negative);
  if (negative) refuse(std::string("the payload calls _frombuffer with a form numpy does not write"));
  const std::vector<std::uint64_t> dims = new_array_dims(items[2], item);
  const bool fortran = is_ascii_text(items[3], "F");
  if (!fortran && !is_ascii_text(items[3], "C")) {
    refuse(std::string("the payload calls _frombuffer with a form numpy does not write"));
  }
  if (element_count(dims) != length / item) {
    PyErr_Format(PyExc_ValueError, "cannot reshape array of size %llu into the shape given",
                 static_cast<unsigned long long>(length / item));
    throw py::error_already_set();
  }
  return make_numpy_array(budget, {.dtype = dtype, .dims = dims, .fortran = fortran,
                                   .items = ArrayItems::held, .source = buffer, .read_only = bytes});
}

// --- states ----------------------------------------------------------------------------------

bool is_int(py::handle value) { return PyLong_Check(value.ptr()); }

long long state_int(py::handle value) {
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0) refuse_state("a dtype");
  return n;
}

[[noreturn]] void refuse_unsound() {
  refuse(std::string("a dtype of the payload is not the one numpy builds from its description"));
}

// The state of dtype.__setstate__ in the form numpy writes it for `target`: (3, byteorder,
// subarray, names, fields, elsize, alignment, flags), or version 4 with the metadata after
// them. A type of fixed size keeps its size (-1), alignment (-1) and flags, and has neither
// sub-array nor fields; only raw bytes ("V") take a sub-array or fields, and a size of a
// flexible type is not negative (whole characters for text).
void check_dtype_state(Budget &budget, py::handle target, py::handle state) {
  if (!PyTuple_CheckExact(state.ptr())) refuse_state("a dtype");
  py::tuple items = py::reinterpret_borrow<py::tuple>(state);
  const size_t size = items.size();
  if ((size != 8 && size != 9) || !is_int(items[0]) ||
      !py::int_(items[0]).equal(py::int_(size == 8 ? 3 : 4))) {
    refuse_state("a dtype");
  }
  py::object order = items[1];
  if (!is_ascii_text(order, "<") && !is_ascii_text(order, ">") && !is_ascii_text(order, "=") &&
      !is_ascii_text(order, "|")) {
    refuse_state("a dtype");
  }
  py::object subarray = items[2];
  if (!subarray.is_none()) {
    if (!PyTuple_CheckExact(subarray.ptr()) || py::len(subarray) != 2) refuse_state("a dtype");
    py::object shape = subarray[py::int_(1)];
    if (!PyTuple_CheckExact(shape.ptr())) refuse_state("a dtype");
    element_count(shape);
    if (!is_dtype(subarray[py::int_(0)])) refuse_unsound();
  }
  py::object names = items[3];
  py::object fields = items[4];
  if (names.is_none() != fields.is_none()) refuse_state("a dtype");
  if (!names.is_none()) {
    if (!PyTuple_CheckExact(names.ptr()) || !PyDict_CheckExact(fields.ptr())) refuse_state("a dtype");
    // Each field checked once: the names as a set (distinct texts, each a key of the fields).
    budget.charge(charge_of_set_with(static_cast<std::uint64_t>(PyTuple_GET_SIZE(names.ptr()))));
    py::object named_set = py::reinterpret_steal<py::object>(PySet_New(nullptr));
    if (!named_set) throw py::error_already_set();
    for (py::handle name : names) {
      if (!PyUnicode_CheckExact(name.ptr())) refuse_state("a dtype");
      if (PyDict_Contains(fields.ptr(), name.ptr()) != 1) refuse_state("a dtype");
      if (PySet_Add(named_set.ptr(), name.ptr()) != 0) throw py::error_already_set();
    }
    if (PySet_GET_SIZE(named_set.ptr()) != PyTuple_GET_SIZE(names.ptr())) refuse_state("a dtype");
    // Every entry is a field (dtype, offset[, title]) under its name or its title.
    for (auto [key, entry] : py::reinterpret_borrow<py::dict>(fields)) {
      if (!PyUnicode_CheckExact(key.ptr()) || !PyTuple_CheckExact(entry.ptr())) refuse_state("a dtype");
      const Py_ssize_t parts = PyTuple_GET_SIZE(entry.ptr());
      if (parts != 2 && parts != 3) refuse_state("a dtype");
      if (!PyLong_CheckExact(PyTuple_GET_ITEM(entry.ptr(), 1))) refuse_state("a dtype");
      PyObject *title = parts == 3 ? PyTuple_GET_ITEM(entry.ptr(), 2) : Py_None;
      if (title != Py_None && !PyUnicode_CheckExact(title)) refuse_state("a dtype");
      const int named = PySet_Contains(named_set.ptr(), key.ptr());
      if (named < 0) throw py::error_already_set();
      if (!named && (title == Py_None || PyUnicode_Compare(title, key.ptr()) != 0)) {
        refuse_state("a dtype");
      }
      if (!is_dtype(PyTuple_GET_ITEM(entry.ptr(), 0))) refuse_unsound();
    }
  }
  for (size_t i = 5; i < 8; ++i) {
    if (!PyLong_CheckExact(items[i].ptr())) refuse_state("a dtype");
  }
  const std::string kind = py::str(target.attr("kind"));
  const long long elsize = state_int(items[5]);
  const long long alignment = state_int(items[6]);
  if (kind != "V" && kind != "S" && kind != "U") {
    if (elsize != -1 || alignment != -1 || !subarray.is_none() || !names.is_none() ||
        !py::int_(items[7]).equal(target.attr("flags"))) {
      refuse_state("a dtype");
    }
  } else {
    const bool aligned =
        alignment == 1 || alignment == 2 || alignment == 4 || alignment == 8 || alignment == 16;
    if (elsize < 0 || !aligned || (kind == "U" && elsize % 4 != 0) ||
        (kind != "V" && (!subarray.is_none() || !names.is_none()))) {
      refuse_state("a dtype");
    }
  }
  if (size == 9) {
    // The metadata: a dictionary or None, for a datetime unit with its unit tuple (numpy
    // writes the tuple for dates and time deltas only).
    py::object metadata = items[8];
    if (PyTuple_CheckExact(metadata.ptr())) {
      if ((kind != "M" && kind != "m") || py::len(metadata) != 2) refuse_state("a dtype");
      py::object own = metadata[py::int_(0)];
      py::object unit = metadata[py::int_(1)];
      if ((!own.is_none() && !PyDict_CheckExact(own.ptr())) || !PyTuple_CheckExact(unit.ptr()) ||
          py::len(unit) != 4 || !PyBytes_CheckExact(py::object(unit[py::int_(0)]).ptr())) {
        refuse_state("a dtype");
      }
      for (int i = 1; i < 4; ++i) {
        if (!PyLong_CheckExact(py::object(unit[py::int_(i)]).ptr())) refuse_state("a dtype");
      }
    } else if (!metadata.is_none() && !PyDict_CheckExact(metadata.ptr())) {
      refuse_state("a dtype");
    }
  }
}


// The dtype numpy builds from the description a checked state gives of `target`.
py::object dtype_from_state(Budget &budget, py::handle target, py::tuple items) {
  const std::string kind = py::str(target.attr("kind"));
  const std::string order = py::str(items[1]);
  py::object metadata = items.size() == 9 ? py::object(items[8]) : py::object(py::none());
  py::object own_metadata = metadata;
  py::object made;
  if (kind == "V") {
    const long long elsize = state_int(items[5]);
    const long long flags = state_int(items[7]);
    if (!items[2].is_none()) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(items[2]);
      made = make_numpy_dtype(budget, py::make_tuple(pair[0], pair[1]));
    } else if (!items[3].is_none()) {
      py::list names, formats, offsets, titles;
      py::dict fields = py::reinterpret_borrow<py::dict>(items[4]);
      for (py::handle name : items[3]) {
        py::tuple entry = py::reinterpret_borrow<py::tuple>(fields[name]);
        names.append(name);
        formats.append(entry[0]);
        offsets.append(entry[1]);
        titles.append(entry.size() > 2 ? py::object(entry[2]) : py::object(py::none()));
      }
      py::dict spec;
      spec["names"] = names;
      spec["formats"] = formats;
      spec["offsets"] = offsets;
      spec["titles"] = titles;
      spec["itemsize"] = py::int_(elsize);
      made = make_numpy_dtype(budget, spec, {.align = (flags & 0x80) != 0});  // NPY_ALIGNED_STRUCT
    } else {
      made = make_numpy_dtype(budget, py::str("V{}").format(elsize), {.copy = true});
    }
  } else if (kind == "S" || kind == "U") {
    const long long elsize = state_int(items[5]);
    const long long chars = kind == "U" ? elsize / 4 : elsize;
    made = make_numpy_dtype(
        budget, py::str("{}{}{}").format(kind == "U" ? order : std::string("|"), kind, chars), {.copy = true});
  } else {
    std::string code = py::str(target.attr("str")).cast<std::string>().substr(1);
    if ((kind == "M" || kind == "m") && PyTuple_CheckExact(metadata.ptr())) {
      py::tuple unit = py::reinterpret_borrow<py::tuple>(py::tuple(metadata)[1]);
      own_metadata = py::tuple(metadata)[0];
      const long long count = state_int(unit[1]);
      if (state_int(unit[2]) != 1 || state_int(unit[3]) != 1) refuse_state("a dtype");
      const std::string name = py::cast<std::string>(py::bytes(unit[0]));
      const std::string size = kind + std::string("8");
      code = name == "generic" ? size
                               : size + "[" + (count == 1 ? "" : std::to_string(count)) + name + "]";
    }
    const std::string byte_order = order == "|" ? "" : order;
    made = make_numpy_dtype(budget, py::str(byte_order + code), {.copy = true});
  }
  if (!own_metadata.is_none() && PyDict_CheckExact(own_metadata.ptr()) &&
      PyDict_GET_SIZE(own_metadata.ptr()) > 0) {
    made = make_numpy_dtype(budget, made, {.metadata = own_metadata});
  }
  return made;
}

// The dtype numpy's own reading gives an array whose items come in the other byte order (it
// swaps them as it copies them): its own dtype of the type, where the type is a built-in one
// of fixed size without metadata; else the same dtype in the machine's order, as a text or a
// time unit keeps its size and unit.
py::object in_machine_order(Budget &budget, py::handle dtype) {
  const std::string kind = py::str(dtype.attr("kind"));
  const bool own = kind != "S" && kind != "U" && kind != "V" && kind != "M" && kind != "m" &&
                   dtype.attr("metadata").is_none();
  if (own) return make_numpy_dtype(budget, dtype.attr("char"));
  return make_numpy_dtype(budget, dtype, {.swapped = true});
}

// numpy's flag of a Fortran-ordered array's state: any integer a C int holds.
bool fortran_order(py::handle flag) {
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(flag.ptr(), &overflow);
  if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
    refuse_state("an array");
  }
  return value != 0;
}

}  // namespace

// --- the reader's entry points -------------------------------------------------------------

bool is_exact_ndarray(py::handle value) {
  return Py_TYPE(value.ptr()) == reinterpret_cast<PyTypeObject *>(np().ndarray.ptr());
}

bool is_dtype(py::handle value) {
  return PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject *>(np().dtype.ptr()));
}

bool is_numpy_scalar(py::handle value) {
  return PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject *>(np().generic.ptr()));
}

py::handle numpy_dtype_class() { return np().dtype; }

py::handle numpy_scalar_function() { return np().scalar; }

void import_numpy() { np(); }

bool is_array_of_objects(PyObject *value) {
  if (!is_exact_ndarray(value)) return false;
  return holds_objects(py::reinterpret_borrow<py::object>(value).attr("dtype"));
}

py::object numpy_global(const std::string &module, const std::string &name) {
  np();
  return py::module_::import(module.c_str()).attr(name.c_str());
}

NumpyCall numpy_call_of(py::handle callee) {
  const Numpy &found = np();
  if (callee.is(found.ndarray)) return NumpyCall::ndarray;
  if (callee.is(found.dtype)) return NumpyCall::dtype;
  if (callee.is(found.reconstruct)) return NumpyCall::reconstruct;
  if (callee.is(found.scalar)) return NumpyCall::scalar;
  if (callee.is(found.frombuffer)) return NumpyCall::frombuffer;
  return NumpyCall::none;
}

py::object numpy_call(Budget &budget, NumpyCall kind, py::handle args) {
  switch (kind) {
    case NumpyCall::ndarray:
      refuse_ndarray_call();
    case NumpyCall::dtype:
      return make_dtype(budget, args);
    case NumpyCall::reconstruct:
      return make_reconstructed(budget, args);
    case NumpyCall::scalar:
      return make_scalar(budget, args);
    case NumpyCall::frombuffer:
      return make_frombuffer(budget, args);
    case NumpyCall::none:
      break;
  }
  refuse(std::string("the payload calls none of numpy's allowed globals"));
}

inline constexpr long kListPickle = 0x02;  // NPY_LIST_PICKLE: the items travel as a list

// The state of ndarray.__setstate__, (version, shape, dtype, is_fortran, data) or the same
// without the version: a tuple shape, a dtype of the payload, the items as bytes of the size
// the shape gives, or, for a dtype that holds objects, as a list of as many items.
py::object build_array(Budget &budget, py::handle state) {
  if (!PyTuple_CheckExact(state.ptr())) refuse_state("an array");
  py::tuple items = py::reinterpret_borrow<py::tuple>(state);
  const size_t size = items.size();
  if (size != 4 && size != 5) refuse_state("an array");
  const size_t first = size - 4;
  py::handle shape = items[first];
  py::handle dtype = items[first + 1];
  py::handle fortran_flag = items[first + 2];
  py::handle data = items[first + 3];
  if (!PyTuple_CheckExact(shape.ptr()) || (size == 5 && !is_int(items[0])) || !is_int(fortran_flag)) {
    refuse_state("an array");
  }
  if (size == 5) {
    // numpy's reading knows versions 0 and 1 (it writes 1).
    int overflow = 0;
    const long long version = PyLong_AsLongLongAndOverflow(items[0].ptr(), &overflow);
    if (overflow != 0 || (version != 0 && version != 1)) refuse_state("an array");
  }
  if (!is_dtype(dtype)) refuse_unsound();
  if (!dtype.attr("subdtype").is_none()) refuse_state("an array");
  const bool fortran = fortran_order(fortran_flag);
  const std::uint64_t item = itemsize(budget, dtype);
  refuse_array_past_budget(budget, shape, dtype);
  const std::vector<std::uint64_t> dims = new_array_dims(shape, item);
  const std::uint64_t count = element_count(dims);
  ArrayMaking how{.dtype = dtype, .dims = dims, .fortran = fortran, .source = data};
  if ((dtype_flags(dtype) & kListPickle) || holds_objects(dtype)) {
    // numpy's BUILD takes the list's first items, one per place, and leaves the rest; a list
    // shorter than the array it reads past its end.
    if (!PyList_CheckExact(data.ptr()) ||
        static_cast<std::uint64_t>(PyList_GET_SIZE(data.ptr())) < count) {
      refuse(std::string("the payload gives an array of objects fewer items than its shape, "
                         "a state numpy does not write"));
    }
    how.items = ArrayItems::objects;
    return make_numpy_array(budget, how);
  }
  if (!PyBytes_CheckExact(data.ptr())) refuse_state("an array");
  if (static_cast<std::uint64_t>(PyBytes_GET_SIZE(data.ptr())) != times(count, item)) {
    PyErr_SetString(PyExc_ValueError, "buffer size does not match array size");
    throw py::error_already_set();
  }
  if (item == 0) {
    // Items of no size ("S0", "V0"): as numpy's own reading keeps them.
    const py::object own_state = py::make_tuple(1, shape, dtype, py::bool_(fortran), data);
    how.items = ArrayItems::of_no_size;
    how.state = own_state;
    return make_numpy_array(budget, how);
  }
  const std::string order = py::str(dtype.attr("byteorder"));
  constexpr bool little = std::endian::native == std::endian::little;
  if ((order == ">" && little) || (order == "<" && !little)) {
    py::object native = in_machine_order(budget, dtype);
    how.dtype = native;
    how.items = ArrayItems::swapped;
    return make_numpy_array(budget, how);
  }
  const std::uint64_t alignment = numpy_size(budget, dtype.attr("alignment"), "alignment");
  // As numpy's own reading: the items of more than 1,000 aligned bytes in the machine's
  // byte order stay in the bytes object, which the array holds (and may write, as numpy's
  // may); the others are copied.
  const auto address = reinterpret_cast<std::uintptr_t>(PyBytes_AS_STRING(data.ptr()));
  const bool held = count * item > 1000 && alignment > 0 && address % alignment == 0;
  how.items = held ? ArrayItems::held : ArrayItems::copied;
  return make_numpy_array(budget, how);
}

py::object build_dtype(Budget &budget, py::handle target, py::handle state) {
  check_dtype_state(budget, target, state);
  py::tuple items = py::reinterpret_borrow<py::tuple>(state);
  py::object made;
  try {
    made = dtype_from_state(budget, target, items);
  } catch (py::error_already_set &caught) {
    if (!caught.matches(PyExc_Exception) || caught.matches(unpickling_error())) throw;
    refuse_unsound();
  }
  const std::string kind = py::str(target.attr("kind"));
  if (kind == "V" || kind == "S" || kind == "U") {
    if (itemsize(budget, made) != static_cast<std::uint64_t>(state_int(items[5])) ||
        numpy_size(budget, made.attr("alignment"), "alignment") !=
            static_cast<std::uint64_t>(state_int(items[6]))) {
      refuse_unsound();
    }
  }
  if (dtype_flags(made) != (state_int(items[7]) & 0xff)) refuse_unsound();
  // The state then goes to the dtype numpy built, as numpy's own reading gives it to the
  // dtype it made: its byte order and metadata as the state names them. The fields must be
  // the ones numpy built, and go over as a dict of the reader's own, which the payload cannot
  // change after they were checked.
  py::list parts;
  for (py::handle part : items) parts.append(part);
  if (!items[3].is_none()) {
    const py::object names = items[3], fields = items[4];
    if (!py::object(made.attr("names")).equal(names) ||
        !py::object(made.attr("fields")).equal(fields)) {
      refuse_unsound();
    }
    budget.charge(charge_of_dict_with(static_cast<std::uint64_t>(PyDict_GET_SIZE(fields.ptr()))));
    PyObject *copy = PyDict_Copy(fields.ptr());
    if (!copy) throw py::error_already_set();
    parts[4] = py::reinterpret_steal<py::object>(copy);
  }
  try {
    give_dtype_state(budget, made, py::tuple(parts));
  } catch (py::error_already_set &caught) {
    if (!caught.matches(PyExc_Exception) || caught.matches(unpickling_error())) throw;
    refuse_unsound();
  }
  return made;
}

}  // namespace solvarin::support::payload
