// The makers of numpy's objects for the payload reader: the one place each kind (a dtype, an
// array, a scalar) is made, and charged by what numpy built, before the reader goes on; and
// the checked conversion of what numpy answers about a value.
#include "numpy_makers.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace solvarin::support::payload {

// --- what numpy answers about a value ----------------------------------------------------------

std::uint64_t numpy_size(const Budget &budget, py::handle value, const char *what) {
  if (PyLong_Check(value.ptr())) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow == 0 && n >= 0 && static_cast<std::uint64_t>(n) <= budget.limits->ceiling) {
      return static_cast<std::uint64_t>(n);
    }
  }
  refuse(py::str("the payload makes a dtype whose {} numpy gives as {}, a form numpy does not "
                 "write (its sizes run from 0 to {})")
             .format(what, py::repr(value), budget.limits->ceiling));
}

std::uint64_t itemsize(const Budget &budget, py::handle dtype) {
  return numpy_size(budget, dtype.attr("itemsize"), "item size");
}

long dtype_flags(py::handle dtype) {
  py::object flags = dtype.attr("flags");
  const long value = PyLong_AsLong(flags.ptr());
  if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
  return value & 0xff;
}

bool holds_objects(py::handle dtype) {
  py::object held = dtype.attr("hasobject");
  const int truth = PyObject_IsTrue(held.ptr());
  if (truth < 0) throw py::error_already_set();
  return truth == 1;
}

int type_number(const Budget &budget, py::handle dtype) {
  const std::uint64_t number = numpy_size(budget, dtype.attr("num"), "type number");
  if (number > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
    refuse(std::string("numpy gives a dtype of the payload a type number past the largest"));
  }
  return static_cast<int>(number);
}

// --- sizes -------------------------------------------------------------------------------------

std::uint64_t dimension(py::handle value, bool &negative) {
  if (!PyIndex_Check(value.ptr())) refuse(std::string("an array dimension must be an integer"));
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow < 0 || (overflow == 0 && n < 0)) {
    negative = true;
    return 0;
  }
  return overflow > 0 ? kUnbounded : static_cast<std::uint64_t>(n);
}

std::vector<std::uint64_t> dimensions(py::handle shape, bool &negative) {
  std::vector<std::uint64_t> found;
  if (PyIndex_Check(shape.ptr())) {
    found.push_back(dimension(shape, negative));
  } else if (PyTuple_CheckExact(shape.ptr()) || PyList_CheckExact(shape.ptr())) {
    py::object items = py::reinterpret_borrow<py::object>(shape);
    for (py::handle item : items) found.push_back(dimension(item, negative));
  } else {
    refuse(py::str("an array shape must be an integer or a tuple of integers, not {}")
               .format(py::type::handle_of(shape).attr("__name__")));
  }
  if (found.size() > 64) refuse(std::string("an array shape has more than 64 dimensions"));
  return found;
}

std::uint64_t element_count(const std::vector<std::uint64_t> &dims) {
  std::uint64_t count = 1;
  for (std::uint64_t n : dims) count = times(count, n);
  return count;
}

std::uint64_t element_count(py::handle shape) {
  bool negative = false;
  const std::uint64_t count = element_count(dimensions(shape, negative));
  return negative ? 0 : count;
}

namespace {

// The base and dimensions of a sub-array dtype, as numpy gives them; no base for another dtype.
struct SubArray {
  py::object base;
  std::vector<std::uint64_t> dims;
};

SubArray sub_array_of(const Budget &budget, py::handle dtype) {
  SubArray found;
  py::object pair = dtype.attr("subdtype");
  if (pair.is_none()) return found;
  if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2 ||
      !PyTuple_Check(PyTuple_GET_ITEM(pair.ptr(), 1))) {
    refuse(std::string("numpy gives a sub-array dtype of the payload no base and shape"));
  }
  found.base = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair.ptr(), 0));
  for (py::handle n : py::reinterpret_borrow<py::tuple>(PyTuple_GET_ITEM(pair.ptr(), 1))) {
    found.dims.push_back(numpy_size(budget, n, "sub-array dimension"));
  }
  return found;
}

// The most objects one level of iterating over an array of `dims` makes: the largest product
// of its leading dimensions (a 0-d array holds one item).
std::uint64_t most_cells(const std::vector<std::uint64_t> &dims) {
  if (dims.empty()) return 1;
  std::uint64_t product = 1, most = 0;
  for (std::uint64_t n : dims) {
    product = times(product, n);
    most = std::max(most, product);
  }
  return most;
}

// What one item of `dtype` is charged: the bytes numpy gives it where it allocates (an unsized
// text item as one character; never less than a byte), or, for a sub-array item, its rows
// and its base items, whichever is more.
std::uint64_t item_charge(const Budget &budget, py::handle dtype, std::uint32_t depth = 0) {
  if (depth > kMostNesting) Budget::refuse_nesting();
  std::uint64_t size = itemsize(budget, dtype);
  if (size == 0 && py::str(dtype.attr("kind")).equal(py::str("U"))) size = 4;
  size = std::max<std::uint64_t>(size, 1);
  const SubArray sub = sub_array_of(budget, dtype);
  if (sub.base) {
    size = std::max({size, most_cells(sub.dims),
                     times(element_count(sub.dims), item_charge(budget, sub.base, depth + 1))});
  }
  return size;
}

// What an array of `dims` and `dtype` is charged: its elements at what numpy builds for each,
// or its rows, whichever is more, and its header.
std::uint64_t array_charge(const Budget &budget, const std::vector<std::uint64_t> &dims,
                           py::handle dtype) {
  return charge_of_array(dims.size(), element_count(dims), item_charge(budget, dtype),
                         most_cells(dims));
}

}  // namespace

void refuse_array_past_budget(const Budget &budget, py::handle shape, py::handle dtype) {
  if (!PyTuple_CheckExact(shape.ptr())) return;  // not a shape numpy writes: refused later
  bool negative = false;  // a negative dimension counts as none here; numpy refuses it later
  const std::vector<std::uint64_t> dims = dimensions(shape, negative);
  Budget trial = budget;
  trial.charge(array_charge(budget, dims, dtype));
}

std::uint64_t item_bytes(const Budget &budget, py::handle dtype, std::uint32_t depth) {
  if (depth > kMostNesting) Budget::refuse_nesting();
  std::uint64_t size = itemsize(budget, dtype);
  const SubArray sub = sub_array_of(budget, dtype);
  if (sub.base)
    size = std::max(size, times(element_count(sub.dims), item_bytes(budget, sub.base, depth + 1)));
  return size;
}

// --- dtypes ------------------------------------------------------------------------------------

namespace {

bool is_text(PyObject *value) {
  return PyUnicode_Check(value) || PyBytes_Check(value);
}

// The fields numpy may build of a text at the most: it takes a text with commas as a list of
// fields, one between each two.
std::uint64_t most_fields_of(PyObject *text) {
  std::uint64_t commas = 0;
  if (PyBytes_Check(text)) {
    const char *bytes = PyBytes_AS_STRING(text);
    commas = static_cast<std::uint64_t>(std::count(bytes, bytes + PyBytes_GET_SIZE(text), ','));
  } else if (PyUnicode_Check(text)) {
    const int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(text); ++i) {
      if (PyUnicode_READ(kind, data, i) == ',') ++commas;
    }
  }
  return commas ? commas + 1 : 0;
}

// Whether `dtype` is numpy's own dtype of a built-in type, which numpy keeps for good and
// hands out again (the fields of "u1,u1" are one such dtype twice).
bool is_built_in(const Budget &budget, py::handle dtype) {
  auto *own = reinterpret_cast<PyObject *>(
      py::detail::npy_api::get().PyArray_DescrFromType_(type_number(budget, dtype)));
  if (!own) throw py::error_already_set();
  const bool same = own == dtype.ptr();
  Py_DECREF(own);
  return same;
}

// What numpy built of `dtype` beside the dtype itself, which is charged: its item size
// checked, its own fields where numpy made them (`fields_new`), and, where numpy made its
// parts from a text (`parts_new`), each dtype inside it, once each.
void charge_built(Budget &budget, py::handle dtype, bool fields_new, bool parts_new,
                  std::uint32_t depth) {
  if (depth > kMostNesting) Budget::refuse_nesting();
  itemsize(budget, dtype);
  std::vector<py::object> parts;
  py::object names = dtype.attr("names");
  if (!names.is_none()) {
    if (!PyTuple_Check(names.ptr()))
      refuse(std::string("numpy gives a dtype of the payload no field names"));
    py::object fields = dtype.attr("fields");
    if (fields_new)
      budget.charge(charge_of_dtype_fields(static_cast<std::uint64_t>(py::len(fields))));
    if (parts_new) {
      for (py::handle name : names) {
        py::object entry = fields[name];
        parts.push_back(entry[py::int_(0)]);
      }
    }
  }
  SubArray sub = sub_array_of(budget, dtype);
  if (sub.base && parts_new) parts.push_back(std::move(sub.base));
  for (const py::object &part : parts) {
    if (is_built_in(budget, part)) continue;
    const SubArray inner = sub_array_of(budget, part);
    budget.charge(charge_of_inner_dtype(inner.dims.size()));
    charge_built(budget, part, true, true, depth + 1);
  }
}

}  // namespace

py::object make_numpy_dtype(Budget &budget, py::handle description, const DtypeMaking &how) {
  PyObject *given = description.ptr();
  const bool text = given == Py_None || is_text(given);
  // A sub-array's base may be a text too.
  PyObject *parsed =
      PyTuple_Check(given) && PyTuple_GET_SIZE(given) == 2 ? PyTuple_GET_ITEM(given, 0) : given;
  const auto length =
      static_cast<std::uint64_t>(PyUnicode_Check(parsed) ? PyUnicode_GET_LENGTH(parsed)
                                 : PyBytes_Check(parsed) ? PyBytes_GET_SIZE(parsed)
                                                         : 0);
  // The text itself while numpy parses it, and the most fields it may build of it, until what
  // it built is charged instead.
  budget.charge(is_text(parsed) ? charge_of_dtype_text(length) : charge_of_dtype());
  const std::uint64_t fields_ahead = charge_of_dtype_fields(most_fields_of(parsed));
  budget.charge(fields_ahead);
  py::object made;
  if (how.swapped) {
    made = py::reinterpret_borrow<py::object>(description).attr("newbyteorder")("S");
  } else {
    py::dict options;
    if (how.align) options["align"] = py::bool_(true);
    if (how.copy) options["copy"] = py::bool_(true);
    if (how.metadata) options["metadata"] = how.metadata;
    made = py::reinterpret_borrow<py::object>(numpy_dtype_class())(description, **options);
  }
  // numpy makes every part of a text's dtype; of a sub-array of a dtype, or a dict of fields
  // that are dtypes, it makes the new dtype (and its fields) over the payload's own; a copy of
  // a dtype shares that dtype's fields and base.
  const bool fields_new = !is_dtype(description), parts_new = text || is_text(parsed);
  budget.release(fields_ahead);
  charge_built(budget, made, fields_new, parts_new, 0);
  return made;
}

void give_dtype_state(Budget &budget, py::handle made, py::handle state) {
  made.attr("__setstate__")(state);
  charge_built(budget, made, false, false, 0);
}

// --- arrays ------------------------------------------------------------------------------------

namespace {

std::vector<py::ssize_t> shape_of(const std::vector<std::uint64_t> &dims) {
  std::vector<py::ssize_t> shape;
  for (std::uint64_t n : dims) shape.push_back(static_cast<py::ssize_t>(n));
  return shape;
}

// The strides of a new array of `dims` with items of `item` bytes, C or Fortran order.
std::vector<py::ssize_t> strides_of(const std::vector<std::uint64_t> &dims, std::uint64_t item,
                                    bool fortran) {
  std::vector<py::ssize_t> strides(dims.size());
  std::uint64_t step = item;
  for (size_t k = 0; k < dims.size(); ++k) {
    const size_t i = fortran ? k : dims.size() - 1 - k;
    strides[i] = static_cast<py::ssize_t>(step);
    step = times(step, std::max<std::uint64_t>(dims[i], 1));
  }
  return strides;
}

char *bytes_of(py::handle source) {
  return PyBytes_Check(source.ptr()) ? PyBytes_AS_STRING(source.ptr())
                                     : PyByteArray_AS_STRING(source.ptr());
}

// The first `count` items of the list `items` set into `made`, one a place in C order (as
// numpy's BUILD sets them, whatever the array's order).
void set_objects(const Budget &budget, py::array &made, py::handle items, std::uint64_t count) {
  if (type_number(budget, made.dtype()) == kObjectTypeNumber) {
    // Pointers, zeroed by numpy: walked in C order over the array's strides.
    const std::vector<std::uint64_t> dims(made.shape(), made.shape() + made.ndim());
    std::vector<std::uint64_t> index(dims.size(), 0);
    char *at = static_cast<char *>(made.mutable_data());
    for (std::uint64_t i = 0; i < count; ++i) {
      PyObject *value = PyList_GET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i));
      Py_XSETREF(*reinterpret_cast<PyObject **>(at), Py_NewRef(value));
      for (size_t k = dims.size(); k-- > 0;) {
        if (++index[k] < dims[k]) {
          at += made.strides(static_cast<py::ssize_t>(k));
          break;
        }
        at -= made.strides(static_cast<py::ssize_t>(k)) * static_cast<py::ssize_t>(dims[k] - 1);
        index[k] = 0;
      }
    }
    return;
  }
  // Records holding objects: numpy's own setting of each item, in C order.
  py::object flat = made.attr("flat");
  for (std::uint64_t i = 0; i < count; ++i) {
    flat[py::int_(i)] = py::handle(PyList_GET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i)));
  }
}

}  // namespace

py::object make_numpy_array(Budget &budget, const ArrayMaking &how) {
  const std::uint64_t item = itemsize(budget, how.dtype);
  budget.charge(array_charge(budget, how.dims, how.dtype));
  py::dtype type = py::reinterpret_borrow<py::dtype>(how.dtype);
  const std::vector<py::ssize_t> shape = shape_of(how.dims);
  const std::uint64_t count = element_count(how.dims);
  switch (how.items) {
    case ArrayItems::none:
      return py::array(type, shape, std::vector<py::ssize_t>{});
    case ArrayItems::held: {
      py::array made(type, shape, strides_of(how.dims, item, how.fortran), bytes_of(how.source),
                     how.source);
      if (how.read_only) made.attr("setflags")(py::arg("write") = false);
      return made;
    }
    case ArrayItems::copied:
    case ArrayItems::swapped: {
      py::array made(type, shape, strides_of(how.dims, item, how.fortran));
      if (count * item > 0)
        std::memcpy(made.mutable_data(), bytes_of(how.source), static_cast<size_t>(count * item));
      // numpy's own reading swaps each item's bytes as it copies them.
      if (how.items == ArrayItems::swapped) made.attr("byteswap")(true);
      return made;
    }
    case ArrayItems::objects: {
      budget.charge(charge_of_object_filling());
      py::array made(type, shape, strides_of(how.dims, item, how.fortran));
      set_objects(budget, made, how.source, count);
      return made;
    }
    case ArrayItems::of_no_size: {
      // numpy's own state keeps the size 0 and takes no bytes (an array numpy allocates would
      // give each item a byte, never written).
      py::array made(type, std::vector<py::ssize_t>{0}, std::vector<py::ssize_t>{0});
      made.attr("__setstate__")(how.state);
      return made;
    }
  }
  refuse(std::string("the reader makes an array of no known kind"));
}

py::list items_of_array(Budget &budget, py::handle array) {
  py::array held = py::reinterpret_borrow<py::array>(array);
  if (!(held.flags() & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_)) {
    const std::vector<std::uint64_t> dims{
        element_count(std::vector<std::uint64_t>(held.shape(), held.shape() + held.ndim()))};
    budget.charge(array_charge(budget, dims, held.dtype()));
  }
  return array.attr("ravel")().attr("tolist")();
}

// --- scalars -----------------------------------------------------------------------------------

py::object make_numpy_scalar(Budget &budget, py::handle dtype, py::handle data) {
  // numpy makes no scalar of a sub-array dtype (it makes an array of one); one made of a
  // stream reads past its item.
  if (!dtype.attr("subdtype").is_none()) {
    refuse(std::string(
        "the payload makes a scalar of a sub-array dtype, a form numpy does not write"));
  }
  budget.charge(charge_of_scalar(item_bytes(budget, dtype)));
  py::object scalar = py::reinterpret_borrow<py::object>(numpy_scalar_function());
  if (holds_objects(dtype)) {
    // numpy's scalar of an object is the object; of a record holding objects, the record of
    // the 0-d array its pickle carries, which numpy takes only of an equal dtype.
    if (data && type_number(budget, dtype) == kObjectTypeNumber)
      return py::reinterpret_borrow<py::object>(data);
    if (data && is_exact_ndarray(data)) {
      py::array held = py::reinterpret_borrow<py::array>(data);
      if (held.ndim() == 0 && held.dtype().equal(py::reinterpret_borrow<py::dtype>(dtype))) {
        return scalar(dtype, data);
      }
    }
    refuse(py::str("the payload makes a scalar of objects (dtype {}) from no objects")
               .format(py::repr(dtype)));
  }
  const std::uint64_t item = itemsize(budget, dtype);
  if (!data) {
    // numpy writes every scalar with its bytes; without them it would give a dtype of no
    // size an item of a byte, in the dtype the payload may name again.
    if (item == 0) {
      refuse(
          std::string("the payload makes a scalar of no size without its bytes, a form numpy "
                      "does not write"));
    }
    return scalar(dtype);
  }
  if (!PyBytes_CheckExact(data.ptr())) {
    refuse(std::string("the payload makes a scalar from a form numpy does not write"));
  }
  if (static_cast<std::uint64_t>(PyBytes_GET_SIZE(data.ptr())) < item) {
    PyErr_SetString(PyExc_ValueError, "initialization string is too small");
    throw py::error_already_set();
  }
  return scalar(dtype, data);
}

}  // namespace solvarin::support::payload
