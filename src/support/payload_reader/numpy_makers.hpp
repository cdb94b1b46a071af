// The one maker of each kind of numpy object the payload reader makes (a dtype, an array, a
// scalar), each charging what numpy built before it hands the object on, and the one checked
// conversion of what numpy answers about a value. Nothing else in the reader calls numpy's
// constructors (numpy_makers.cpp). Private to the toolkit.
#pragma once

#include "reading.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <vector>

namespace solvarin::support::payload {

// --- what numpy answers about a value ----------------------------------------------------------

// A size numpy gives (an item size, an alignment, a dimension, a type number): an integer from
// 0 to the budget's ceiling, or the payload is refused (numpy gives a text of 2**31 bytes the
// item size -2**31).
std::uint64_t numpy_size(const Budget &budget, py::handle value, const char *what);
std::uint64_t itemsize(const Budget &budget, py::handle dtype);
// A dtype's flags, as a byte (numpy gives them signed).
long dtype_flags(py::handle dtype);
bool holds_objects(py::handle dtype);
inline constexpr int kObjectTypeNumber = 17;  // NPY_OBJECT
int type_number(const Budget &budget, py::handle dtype);

// --- sizes -------------------------------------------------------------------------------------

// One array dimension as numpy reads it (anything with __index__); a negative one, which
// numpy refuses before allocating, counts as nothing.
std::uint64_t dimension(py::handle value, bool &negative);
// The dimensions of an array shape: an integer or a tuple or list of integers.
std::vector<std::uint64_t> dimensions(py::handle shape, bool &negative);
std::uint64_t element_count(const std::vector<std::uint64_t> &dims);
std::uint64_t element_count(py::handle shape);
// The bytes of one item of `dtype`: its item size, or the whole of a sub-array item.
std::uint64_t item_bytes(const Budget &budget, py::handle dtype, std::uint32_t depth = 0);

// --- the makers --------------------------------------------------------------------------------

// How a dtype is made from its description: numpy.dtype(description, align=, copy=,
// metadata=), or, with `swapped`, the description (a dtype of no fields) in the other byte
// order.
struct DtypeMaking {
  bool align = false;
  bool copy = false;
  bool swapped = false;
  py::handle metadata;
};

// A dtype of a text (or bytes, or None), a sub-array (base, shape), a dict of fields, or another
// dtype, charged by what numpy built of it: the dtype, each of its fields, and each dtype it
// made inside it from a text, once each (numpy's own dtypes of the built-in types cost
// nothing); a dtype of the payload that the description names is charged already. Refused
// where numpy gives any of them a size the reader does not take.
py::object make_numpy_dtype(Budget &budget, py::handle description, const DtypeMaking &how = {});
// numpy's own reading of a dtype's BUILD `state`, given to `made` (the dtype made from the
// state's description): its byte order, metadata and fields as the state names them.
void give_dtype_state(Budget &budget, py::handle made, py::handle state);

// Where an array's items come from.
enum class ArrayItems {
  none,        // an array of no items (_reconstruct's, which its BUILD replaces)
  held,        // the bytes of `source` (bytes or a byte array), which the array holds
  copied,      // copied from `source`
  swapped,     // copied from `source`, each item's bytes swapped into `dtype`'s order
  objects,     // the first items of the list `source`, one a place, in C order
  of_no_size,  // items of no size, through numpy's own reading of `state`
};

struct ArrayMaking {
  py::handle dtype;
  std::vector<std::uint64_t> dims;
  bool fortran = false;
  ArrayItems items = ArrayItems::none;
  py::handle source;
  bool read_only = false;
  py::handle state;  // of_no_size: numpy's own state of the array
};

// An array of `how.dtype` and `how.dims`, charged by its bytes (or its rows, whichever is
// more) and its header, and by what filling it from objects holds.
py::object make_numpy_array(Budget &budget, const ArrayMaking &how);

// Refuses, as the making of the array would, an array of `shape` and `dtype` that the budget
// cannot hold, charging nothing: a payload's call or state past its budget is refused for
// its budget before numpy's own errors about its bytes or items.
void refuse_array_past_budget(const Budget &budget, py::handle shape, py::handle dtype);

// The items of an array that holds objects, in C order: numpy's list of those of the array
// flattened (a copy, charged, where the array is not in C order).
py::list items_of_array(Budget &budget, py::handle array);

// scalar(dtype[, data]) as numpy makes it, charged by its item: an object item is `data`
// itself, a record holding objects comes from the 0-d array `data`, any other from the bytes
// `data` (or zeros, for an item that has a size, when `data` is null).
py::object make_numpy_scalar(Budget &budget, py::handle dtype, py::handle data);

// --- numpy's objects, as numpy_forms.cpp looked them up ------------------------------------------

py::handle numpy_dtype_class();
py::handle numpy_scalar_function();

}  // namespace solvarin::support::payload
