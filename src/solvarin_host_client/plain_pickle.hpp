// The result codec of the direct line: a result object as the Base64 text of its pickle.
//
// Encoding is pickle.dumps (default protocol) and Base64. Decoding reads the pickle with a
// reader whose find_class allows plain data and numpy arrays only: complex numbers, byte
// arrays, sets, the byte strings of protocols 0 to 2 (`_codecs.encode(text, "latin1")` and
// `bytes()`, in those forms only; `__builtin__` is their name of `builtins`) and the few
// numpy globals that rebuild arrays, dtypes and scalars. Any other global fails with
// pickle.UnpicklingError naming it, before anything is built from it, so a result can never
// make the reader call a function of its choice.
//
// What a payload may make is bounded as well, by its budget (budget_limit: its decoded length
// times kBudgetFactor and kBudgetConstant more): what the reading holds at once. Every block
// the reading allocates is counted where it is allocated, Python's allocators and numpy's
// data memory, and taken off when it is freed; an allocation that would make it hold more
// than the budget fails and ends the reading with the refusal, as does one past what may pass
// through it in all (passed_limit; support::AllocationCount, see Reading); the stream's
// containers may nest kMaxNesting deep (see StreamWalk). Before that
// count, as a cheap first gate, the allowed globals that allocate from their arguments
// (numpy.ndarray, _reconstruct, _frombuffer, scalar, bytearray, set, frozenset) are handed
// out wrapped: before one runs, what it would build is added to the payload's total, which
// may not exceed the same budget. A scalar is charged its item (numpy copies it with the C
// library's allocator, which the count does not see). An array is charged what numpy
// builds, not what its dtype declares: each element at its item size as numpy makes it (an
// unsized 'S' item one byte, 'U' four, a sub-array dtype's whole item included, and never
// less than a byte), and at least a byte per row along its leading dimensions, so that no
// shape of items or rows of no size goes uncharged (see array_charge); a byte array its
// length; a set or frozenset made from anything but a container of the payload a slot and an
// object per item. numpy's own pickles of real data carry their bytes in the payload and
// stay within the total; a payload over it is refused with pickle.UnpicklingError, as an
// undecodable one. Every size taken from the payload is computed with checked arithmetic (a
// product or sum that would wrap counts as too large), and the stream itself is walked
// first: a declared length past its end is refused, a memo index or frame length past it, or
// a PUT index written other than as plain digits, sends it to the pure-Python reader (see
// walk_stream). That reader's calls (REDUCE, NEWOBJ, NEWOBJ_EX) take a tuple of arguments
// only, as the C unpickler's do (see load_call). The reader's own checks are bounded too: the
// walk over what calls are handed counts its items, and the dtypes compared count their
// fields, each against an allowance of the same size.
//
// The work a payload's keys take, which allocates nothing, is bounded apart from its memory
// (work_limit: its decoded length times kWorkFactor and kWorkConstant more, in steps): the
// walk over the stream follows the tree that hashing each dictionary key, set item and call
// argument visits (tuples shared through the memo as often as they are named) and, for keys
// whose hash is fixed by their value (integers, floats, tuples of them), counts the keys of
// each dictionary and set that share a hash, each one compared with those before it. Keys
// whose hash it cannot know but a payload could choose (complex numbers, numpy scalars), or
// keys put into a container it did not see made, send the stream to the pure-Python reader,
// which counts the keys of each container by their real hashes before inserting them, as
// the wrapped set() and frozenset() do for the items they are handed (see StreamWalk and
// count_keys). Past the limit the payload is refused, before anything is built where the
// walk decides it.
//
// An array of a dtype that holds objects (an object dtype, or fields or a sub-array holding
// one) is never made over bytes of the payload, whose items numpy would take as pointers:
// ndarray with a buffer and _frombuffer refuse such a dtype, and an array state with one
// must carry its items as a list (numpy's own pickles do). ndarray's strides are measured
// before numpy checks them, since numpy's check wraps around.
//
// numpy takes the state that a pickle's BUILD hands an array or a dtype as it comes: a
// `fields` that is no dictionary, a field past the end of the item, object flags on raw
// bytes or an object array with fewer items than its shape make it read and write outside
// its memory. So a payload holding BUILD is read by the pure-Python unpickler, whose BUILD
// is ours: only an array or dtype that the payload has just made, not yet built and not yet
// handed to anything (scalar included), may be built, once; an array's state is counted
// against the total, its dtype checked and its object items counted; a dtype's state must
// have the form numpy writes, and the dtype it gives must be the one numpy builds from the
// same description. A payload without BUILD (plain data above all) is read by the C
// unpickler. Both ways refuse with pickle.UnpicklingError.
#pragma once

#include <solvarin/support.hpp>
#include <solvarin/support/allocation_count.hpp>

#include "plain_pickle/python_hashes.hpp"
#include "plain_pickle/sizes.hpp"
#include "plain_pickle/stream_walk.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace solvarin::host::plain_pickle {

namespace py = pybind11;
namespace support = solvarin::support;

inline constexpr const char *kModule = "solvarin_host_client.plain_pickle";

// True for the globals that a pickle of plain data and numpy arrays names.
inline bool allowed_global(std::string_view module, std::string_view name) {
  if (module == "builtins" || module == "__builtin__") {
    return name == "complex" || name == "bytearray" || name == "set" || name == "frozenset" ||
           name == "bytes";
  }
  if (module == "_codecs") return name == "encode";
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

// --- the payload being read ----------------------------------------------------------------

// A payload's budget: what reading it may allocate in all, its decoded length times
// kBudgetFactor and kBudgetConstant more (see budget_limit for the measurements behind them).
inline constexpr std::uint64_t kBudgetFactor = 96;
inline constexpr std::uint64_t kBudgetConstantMiB = 4;
inline constexpr std::uint64_t kBudgetConstant = kBudgetConstantMiB << 20;
// What may pass through the count in all (allocated, freed or not): work that builds and
// lets go, which what is held no longer bounds (see passed_limit).
inline constexpr std::uint64_t kPassedFactor = 256;
inline constexpr std::uint64_t kPassedConstant = std::uint64_t(64) << 20;
// The work a payload's keys may take to hash and compare (see StreamWalk): its decoded
// length times kWorkFactor and kWorkConstant more (see work_limit for the measurements).
inline constexpr std::uint64_t kWorkFactor = 32;
inline constexpr std::uint64_t kWorkConstant = std::uint64_t(1) << 24;

// The payload being read on this thread: its allocation limit and what it has made so far,
// the arrays and dtypes it made that may still be built, and what it has had checked: the
// items walked in what calls were handed, the fields of the dtypes compared, the dtypes found
// sound and their sizes as trees (each kept alive while the payload is read); and the work
// its keys take (what the walk found, then the comparisons the counting reader counts), with
// each dictionary's and set's keys counted by hash.
using KeyCounts = std::unordered_map<Py_hash_t, std::uint32_t>;
struct Budget {
  std::uint64_t decoded = 0;
  std::uint64_t limit = 0;
  std::uint64_t used = 0;
  std::uint64_t work = 0;
  std::uint64_t work_limit = 0;
  std::unordered_map<PyObject *, KeyCounts> key_counts;
  std::uint64_t walked = 0;
  std::uint64_t compared = 0;
  bool compared_too_much = false;
  std::vector<PyObject *> made;
  std::unordered_set<PyObject *> fresh;
  std::unordered_set<PyObject *> sound;
  std::unordered_map<PyObject *, std::uint64_t> dtype_tree;
};

// Held until the payload is read.
inline void keep(Budget &budget, PyObject *object) {
  budget.made.push_back(Py_NewRef(object));
}
inline thread_local Budget *active_budget = nullptr;

[[noreturn]] inline void refuse(py::handle text) {
  support::raise(support::module_attr("pickle", "UnpicklingError"), text);
}

// Adds what a call is about to allocate to the payload's total.
[[noreturn]] inline void refuse_over_budget(std::uint64_t limit, std::uint64_t decoded) {
  refuse(py::str("the payload would allocate more than {} bytes ({} times its {} bytes and {} MiB)")
             .format(limit, kBudgetFactor, decoded, kBudgetConstantMiB));
}

[[noreturn]] inline void refuse_over_work(std::uint64_t limit) {
  refuse(py::str("the payload's keys would take more than {} steps to hash and compare in all")
             .format(limit));
}

inline void charge_work(Budget &budget, std::uint64_t steps) {
  budget.work = plus(budget.work, steps);
  if (budget.work > budget.work_limit) refuse_over_work(budget.work_limit);
}

// One key joining the keys `counts` holds: compared with each key of its hash before it (a
// tuple item by item). Texts and byte strings are hashed with the interpreter's secret key,
// which no payload can aim at; an unhashable key fails its insertion itself.
inline void count_key(Budget &budget, KeyCounts &counts, PyObject *key) {
  if (PyUnicode_CheckExact(key) || PyBytes_CheckExact(key)) return;
  const Py_hash_t hash = PyObject_Hash(key);
  if (hash == -1) {
    PyErr_Clear();
    return;
  }
  std::uint32_t &same = counts[hash];
  const std::uint64_t weight =
      PyTuple_Check(key) ? 1 + static_cast<std::uint64_t>(PyTuple_GET_SIZE(key)) : 1;
  charge_work(budget, times(same, weight));
  ++same;
}

// The keys every `stride`-th of `items` from the first, joining the keys of `container` (one
// of the payload's dictionaries or sets, counted for the payload's length; null for one just
// made of these keys).
inline void count_keys(py::handle container, py::handle items, Py_ssize_t stride) {
  Budget *budget = active_budget;
  if (!budget || !PyList_Check(items.ptr())) return;
  KeyCounts fresh;
  KeyCounts *counts = &fresh;
  if (container) {
    auto found = budget->key_counts.find(container.ptr());
    if (found == budget->key_counts.end()) {
      keep(*budget, container.ptr());
      found = budget->key_counts.emplace(container.ptr(), KeyCounts()).first;
    }
    counts = &found->second;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); i += stride) {
    count_key(*budget, *counts, PyList_GET_ITEM(items.ptr(), i));  // nothing runs that changes it
  }
}

inline void charge(std::uint64_t bytes) {
  Budget *budget = active_budget;
  if (!budget) return;
  budget->used = plus(budget->used, bytes);
  if (budget->used > budget->limit) refuse_over_budget(budget->limit, budget->decoded);
}

// An array or dtype just made by the payload: it may be built while nothing else holds it.
inline void record_made(py::handle made) {
  Budget *budget = active_budget;
  if (!budget || budget->fresh.count(made.ptr())) return;
  keep(*budget, made.ptr());
  budget->fresh.insert(made.ptr());
}

// One item of what a call is handed, and everything it holds; each container once. The items
// walked over a whole payload are counted: shared containers handed to call after call would
// otherwise make a few bytes walk for hours.
inline void mark_passed_item(Budget &budget, PyObject *object,
                             std::unordered_set<PyObject *> &seen) {
  if (budget.fresh.empty() || budget.fresh.erase(object)) return;
  const bool sequence = PyTuple_Check(object) || PyList_Check(object);
  if (!sequence && !PyAnySet_Check(object) && !PyDict_Check(object)) return;
  if (!seen.insert(object).second) return;
  support::RecursionGuard guard(" while reading a payload");
  auto count = [&](Py_ssize_t items) {
    budget.walked = plus(budget.walked, static_cast<std::uint64_t>(items));
    if (budget.walked > budget.limit) {
      refuse(py::str("the payload hands its calls more than {} items in all").format(budget.limit));
    }
  };
  if (PyTuple_Check(object)) {
    count(PyTuple_GET_SIZE(object));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(object); ++i) {
      mark_passed_item(budget, PyTuple_GET_ITEM(object, i), seen);
    }
  } else if (PyList_Check(object)) {
    count(PyList_GET_SIZE(object));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(object); ++i) {  // nothing runs that changes it
      mark_passed_item(budget, PyList_GET_ITEM(object, i), seen);
    }
  } else if (PyDict_Check(object)) {
    count(PyDict_GET_SIZE(object));
    Py_ssize_t at = 0;
    PyObject *key = nullptr, *item = nullptr;
    while (PyDict_Next(object, &at, &key, &item)) {
      mark_passed_item(budget, key, seen);
      mark_passed_item(budget, item, seen);
    }
  } else {
    count(PySet_GET_SIZE(object));
    py::object items = support::borrow(object);
    for (py::handle item : items) mark_passed_item(budget, item.ptr(), seen);
  }
}

// What is handed to a call or held in a state is in use: none of it may be built any more.
inline void mark_passed(py::handle value) {
  Budget *budget = active_budget;
  if (!budget || budget->fresh.empty()) return;
  std::unordered_set<PyObject *> seen;
  mark_passed_item(*budget, value.ptr(), seen);
}

// --- sizes ---------------------------------------------------------------------------------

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

// The dimensions of an array shape: an integer or a tuple or list of integers. A shape that
// cannot be read is refused rather than handed to numpy unsized.
inline std::vector<std::uint64_t> dimensions(py::handle shape, bool &negative) {
  std::vector<std::uint64_t> found;
  if (PyIndex_Check(shape.ptr())) {
    found.push_back(dimension(shape, negative));
  } else if (PyTuple_Check(shape.ptr()) || PyList_Check(shape.ptr())) {
    py::object items = support::borrow(shape);
    for (py::handle item : items) found.push_back(dimension(item, negative));
  } else {
    refuse(py::str("an array shape must be an integer or a tuple of integers, not {}")
               .format(py::type::handle_of(shape).attr("__name__")));
  }
  return found;
}

// The element count of an array shape (nothing for one with a negative dimension).
inline std::uint64_t element_count(py::handle shape) {
  bool negative = false;
  std::uint64_t count = 1;
  for (std::uint64_t n : dimensions(shape, negative)) count = times(count, n);
  return negative ? 0 : count;
}

// The magnitude of a signed size of the payload (a stride, an offset), saturated.
inline std::uint64_t magnitude(py::handle value) {
  if (!PyIndex_Check(value.ptr())) {
    refuse(py::str("an array stride or offset must be an integer"));
  }
  py::object index = support::steal(PyNumber_Index(value.ptr()));
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0) return kUnbounded;
  return n < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
}

// ndarray(shape, dtype, buffer, offset, strides): numpy measures the reach of the strides
// with sums that wrap around (five items 2**62 + 2 bytes apart pass as 9 bytes of a 16-byte
// buffer), so the reader measures it first, each product and sum checked: the offset, one
// item and each stride's distance over its dimension. A reach past what an array can address
// is refused; what fits numpy checks against the buffer itself.
inline void check_strides(py::handle shape, py::handle strides, py::handle offset,
                          std::uint64_t item) {
  bool negative = false;
  const std::vector<std::uint64_t> dims = dimensions(shape, negative);
  std::vector<std::uint64_t> steps;
  if (PyIndex_Check(strides.ptr())) {
    steps.push_back(magnitude(strides));
  } else if (PyTuple_Check(strides.ptr()) || PyList_Check(strides.ptr())) {
    py::object items = support::borrow(strides);
    for (py::handle step : items) steps.push_back(magnitude(step));
  } else {
    refuse(py::str("array strides must be a tuple of integers"));
  }
  if (steps.size() != dims.size()) refuse(py::str("array strides do not match its shape"));
  if (negative || std::find(dims.begin(), dims.end(), 0) != dims.end()) return;  // no items
  std::uint64_t reach = plus(offset.is_none() ? 0 : magnitude(offset), item);
  for (size_t i = 0; i < dims.size(); ++i) reach = plus(reach, times(steps[i], dims[i] - 1));
  if (reach > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    refuse(py::str("the strides of an array reach past what an array can address"));
  }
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
inline py::dtype dtype_of(py::handle dtype_argument) {
  return py::dtype::from_args(support::borrow(dtype_argument));
}

// What an array is charged at the least for each of its elements and for each row (a
// sub-array along its leading dimensions) that iterating over it makes: an array of no bytes,
// of (10**7, 0) elements or of items of no size, still makes one object per row or item.
inline constexpr std::uint64_t kCellCharge = 1;

// The most objects one level of iterating over an array of `dims` makes: the largest product
// of its leading dimensions (a 0-d array holds one item).
inline std::uint64_t most_cells(const std::vector<std::uint64_t> &dims) {
  if (dims.empty()) return 1;
  std::uint64_t product = 1, most = 0;
  for (std::uint64_t n : dims) {
    product = times(product, n);
    most = std::max(most, product);
  }
  return most;
}

// What one item of `dtype` is charged: the bytes numpy gives it where it allocates (an unsized
// text item, 'S' or 'U' of item size 0, as one character; nothing less than kCellCharge), or,
// for a sub-array item, its rows and its base items, whichever is more.
inline std::uint64_t item_charge(py::handle dtype) {
  support::RecursionGuard guard(" while sizing the items of an array");
  bool negative = false;
  std::uint64_t size = dimension(dtype.attr("itemsize"), negative);
  if (size == 0 && py::str(dtype.attr("kind")).equal(py::str("U"))) size = 4;
  size = std::max(size, kCellCharge);
  py::object subarray = dtype.attr("subdtype");
  if (!subarray.is_none()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(subarray);
    bool sub_negative = false;
    const std::vector<std::uint64_t> dims = dimensions(pair[1], sub_negative);
    std::uint64_t count = 1;
    for (std::uint64_t n : dims) count = times(count, n);
    size = std::max(
        {size, times(most_cells(dims), kCellCharge), times(count, item_charge(pair[0]))});
  }
  return size;
}

// What an array of `shape` and `dtype` is charged: its elements at what numpy builds for each,
// or its rows, whichever is more (nothing for a shape numpy refuses).
inline std::uint64_t array_charge(py::handle shape, py::handle dtype) {
  bool negative = false;
  const std::vector<std::uint64_t> dims = dimensions(shape, negative);
  if (negative) return 0;
  std::uint64_t count = 1;
  for (std::uint64_t n : dims) count = times(count, n);
  return std::max(times(most_cells(dims), kCellCharge), times(count, item_charge(dtype)));
}

// What a set or frozenset made from one iterable is charged: nothing for a container the
// payload made (its items exist, each written in the stream), and otherwise, for an array, a
// text or bytes, an object and its slot for each item the iteration makes.
inline constexpr std::uint64_t kHeldItem = 128;

inline std::uint64_t held_items_charge(const py::args &args) {
  if (args.size() == 0) return 0;
  PyObject *source = args[0].ptr();
  if (PyList_CheckExact(source) || PyTuple_CheckExact(source) || PyDict_CheckExact(source) ||
      PySet_CheckExact(source) || PyFrozenSet_CheckExact(source)) {
    return 0;
  }
  const Py_ssize_t hint = PyObject_LengthHint(source, 0);
  if (hint < 0) throw py::error_already_set();
  return times(static_cast<std::uint64_t>(hint), kHeldItem);
}

// True when items of `dtype` hold object pointers: an object dtype, or fields or a
// sub-array holding one.
inline bool holds_objects(py::handle dtype) {
  return support::truth(dtype.attr("hasobject"));
}

// An object array is made only from objects the payload carries (numpy's own pickles: an
// empty array, then a state whose items are a list): never over bytes, whose items numpy
// would take as pointers.
inline void refuse_objects_over_bytes(py::handle dtype) {
  if (holds_objects(dtype)) {
    refuse(py::str("the payload makes an array of objects (dtype {}) over bytes")
               .format(py::repr(dtype)));
  }
}

// ndarray over a buffer takes a shape of -1 for "as many items as the buffer holds" and
// divides the buffer's length by the item size for it: an item of no size (an unsized text,
// raw bytes of no length, a sub-array with a zero dimension) ends the process on a division
// by zero. Any negative dimension of such an array is refused here (numpy refuses the others).
inline void refuse_unsized_over_bytes(py::handle shape, py::handle dtype) {
  bool negative = false;
  dimensions(shape, negative);
  if (negative && dimension(dtype.attr("itemsize"), negative) == 0) {
    refuse(py::str("the payload makes an array of items of no size over bytes with a shape "
                   "taken from them"));
  }
}

// numpy takes a negative offset into a buffer as it comes and reads before the buffer's start.
inline void refuse_negative_offset(py::handle offset) {
  if (!PyIndex_Check(offset.ptr())) return;  // numpy refuses it
  py::object index = support::steal(PyNumber_Index(offset.ptr()));
  const int sign = PyObject_RichCompareBool(index.ptr(), py::int_(0).ptr(), Py_LT);
  if (sign < 0) throw py::error_already_set();
  if (sign) refuse(py::str("the payload makes an array over bytes at a negative offset"));
}

// --- dtypes ----------------------------------------------------------------------------------

inline py::handle dtype_class() {
  static py::handle type = support::module_attr("numpy", "dtype").release();
  return type;
}

inline py::handle ndarray_type() {
  static py::handle type = support::module_attr("numpy", "ndarray").release();
  return type;
}

// True for an array of numpy's own class (no subclass).
inline bool exact_ndarray(py::handle value) {
  return Py_TYPE(value.ptr()) == reinterpret_cast<PyTypeObject *>(ndarray_type().ptr());
}

inline bool sound_dtype(py::handle dtype);

// The dtype numpy builds from the description of `dtype` (its kind and size, its sub-array,
// or its fields with their offsets, titles and item size); null when a part is unsound or
// numpy refuses the description.
inline py::object canonical_dtype(py::handle dtype) {
  support::RecursionGuard guard(" while checking the dtypes of a payload");
  try {
    py::object names = dtype.attr("names");
    py::object subdtype = dtype.attr("subdtype");
    if (!subdtype.is_none() && names.is_none()) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(subdtype);
      if (!sound_dtype(pair[0])) return py::object();
      return dtype_class()(py::make_tuple(pair[0], pair[1]));
    }
    if (!names.is_none()) {
      py::object fields = dtype.attr("fields");
      py::list formats, offsets, titles;
      for (py::handle name : names) {
        py::tuple entry = py::reinterpret_borrow<py::tuple>(fields[name]);
        if (!sound_dtype(entry[0])) return py::object();
        formats.append(entry[0]);
        offsets.append(entry[1]);
        titles.append(entry.size() > 2 ? py::object(entry[2]) : py::object(py::none()));
      }
      py::dict spec;
      spec["names"] = support::copy_list(names);
      spec["formats"] = formats;
      spec["offsets"] = offsets;
      spec["titles"] = titles;
      spec["itemsize"] = dtype.attr("itemsize");
      return dtype_class()(spec, py::arg("align") = dtype.attr("isalignedstruct"));
    }
    return dtype_class()(dtype.attr("str"));
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception)) throw;
    return py::object();
  }
}

// The fields and sub-arrays of `dtype` counted as a tree, a dtype that two fields share
// counted twice: what numpy's own comparison of two dtypes walks, remembering nothing (a
// payload of a few hundred bytes nests dtypes whose tree has 2**40 fields).
inline std::uint64_t dtype_tree(py::handle dtype) {
  Budget *budget = active_budget;
  if (budget) {
    auto found = budget->dtype_tree.find(dtype.ptr());
    if (found != budget->dtype_tree.end()) return found->second;
  }
  if (!support::is_instance(dtype, dtype_class())) return 1;
  support::RecursionGuard guard(" while checking the dtypes of a payload");
  std::uint64_t nodes = 1;
  auto add = [&](py::handle entry) {
    if (PyTuple_Check(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) > 0) {
      nodes = plus(nodes, dtype_tree(PyTuple_GET_ITEM(entry.ptr(), 0)));
    }
  };
  add(dtype.attr("subdtype"));
  py::object names = dtype.attr("names");
  if (!names.is_none()) {
    py::object fields = dtype.attr("fields");
    for (py::handle name : names) add(py::object(fields[name]));
  }
  if (budget && !budget->fresh.count(dtype.ptr())) {  // a fresh dtype may still change
    keep(*budget, dtype.ptr());
    budget->dtype_tree.emplace(dtype.ptr(), nodes);
  }
  return nodes;
}

// The fields that the dtype checks of one payload may compare in all: one per eight bytes of
// its budget (a tenth of a second of numpy's comparisons for the smallest).
inline std::uint64_t comparison_allowance(const Budget &budget) {
  return budget.limit / 8;
}

// True when `dtype` is what numpy builds from its own description, flags, sizes and
// alignment included. The numbers are compared first: numpy's own comparison of dtypes
// trusts their sizes. Each dtype is checked once per payload (one no longer fresh cannot
// change), its tree counted against the payload's comparison allowance first.
inline bool sound_dtype(py::handle dtype) {
  if (!support::is_instance(dtype, dtype_class())) return false;
  Budget *budget = active_budget;
  if (budget) {
    if (budget->sound.count(dtype.ptr())) return true;
    budget->compared = plus(budget->compared, dtype_tree(dtype));
    if (budget->compared > comparison_allowance(*budget)) {
      budget->compared_too_much = true;
      return false;
    }
  }
  py::object made = canonical_dtype(dtype);
  if (!made) return false;
  for (const char *part : {"itemsize", "alignment", "flags", "names", "fields", "subdtype"}) {
    if (!made.attr(part).equal(dtype.attr(part))) return false;
  }
  if (!made.equal(dtype)) return false;
  if (budget && !budget->fresh.count(dtype.ptr())) {
    keep(*budget, dtype.ptr());
    budget->sound.insert(dtype.ptr());
  }
  return true;
}

[[noreturn]] inline void refuse_state(const char *what) {
  refuse(py::str("the payload gives {} a state numpy does not write").format(what));
}

inline void require_sound(py::handle dtype) {
  const bool sound = sound_dtype(dtype);
  Budget *budget = active_budget;
  if (budget && budget->compared_too_much) {
    refuse(py::str("the dtypes of the payload have more than {} fields to compare in all")
               .format(comparison_allowance(*budget)));
  }
  if (!sound) {
    refuse(py::str("a dtype of the payload is not the one numpy builds from its description"));
  }
}

inline bool is_int(py::handle value) {
  return PyLong_Check(value.ptr());
}

// An integer of a dtype state (a size, an alignment); one past 64 bits is no state numpy
// writes.
inline long long state_int(py::handle value) {
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0) refuse_state("a dtype");
  return n;
}

// The state of dtype.__setstate__ in the form numpy writes it for `target`: (3, byteorder,
// subarray, names, fields, elsize, alignment, flags), or version 4 with the metadata after
// them. A type of fixed size keeps its size (-1), alignment (-1) and flags, and has neither
// sub-array nor fields; only raw bytes ("V") take a sub-array or fields, and a size of a
// flexible type is not negative (whole characters for text).
inline void check_dtype_state(py::handle target, py::handle state) {
  if (!PyTuple_Check(state.ptr())) refuse_state("a dtype");
  py::tuple items = py::reinterpret_borrow<py::tuple>(state);
  const size_t size = items.size();
  if ((size != 8 && size != 9) || !is_int(items[0]) ||
      !py::int_(items[0]).equal(py::int_(size == 8 ? 3 : 4))) {
    refuse_state("a dtype");
  }
  py::object order = items[1];
  if (!PyUnicode_Check(order.ptr()) || py::len(order) != 1 ||
      !support::contains(py::str("<>=|"), order)) {
    refuse_state("a dtype");
  }
  py::object subarray = items[2];
  if (!subarray.is_none()) {
    if (!PyTuple_Check(subarray.ptr()) || py::len(subarray) != 2) refuse_state("a dtype");
    py::object shape = subarray[py::int_(1)];
    if (!PyTuple_Check(shape.ptr())) refuse_state("a dtype");
    element_count(shape);
    require_sound(subarray[py::int_(0)]);
  }
  py::object names = items[3];
  py::object fields = items[4];
  if (names.is_none() != fields.is_none()) refuse_state("a dtype");
  if (!names.is_none()) {
    if (!PyTuple_Check(names.ptr()) || !PyDict_CheckExact(fields.ptr())) refuse_state("a dtype");
    for (py::handle name : names) {
      if (!PyUnicode_Check(name.ptr())) refuse_state("a dtype");
    }
    for (py::handle name : names) {
      if (!support::contains(fields, name)) refuse_state("a dtype");
    }
    // Every entry is a field (dtype, offset[, title]) under its name or its title.
    for (auto [key, entry] : py::reinterpret_borrow<py::dict>(fields)) {
      if (!PyUnicode_Check(key.ptr()) || !PyTuple_Check(entry.ptr())) refuse_state("a dtype");
      const Py_ssize_t parts = PyTuple_GET_SIZE(entry.ptr());
      if (parts != 2 && parts != 3) refuse_state("a dtype");
      if (!is_int(PyTuple_GET_ITEM(entry.ptr(), 1))) refuse_state("a dtype");
      PyObject *title = parts == 3 ? PyTuple_GET_ITEM(entry.ptr(), 2) : Py_None;
      if (title != Py_None && !PyUnicode_Check(title)) refuse_state("a dtype");
      if (!support::contains(names, key) &&
          (title == Py_None || !py::reinterpret_borrow<py::object>(title).equal(key))) {
        refuse_state("a dtype");
      }
      require_sound(PyTuple_GET_ITEM(entry.ptr(), 0));
    }
  }
  for (size_t i = 5; i < 8; ++i) {
    if (!is_int(items[i])) refuse_state("a dtype");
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
    // The metadata: a dictionary or None, for a datetime unit with its unit tuple.
    py::object metadata = items[8];
    if (PyTuple_Check(metadata.ptr())) {
      if (py::len(metadata) != 2) refuse_state("a dtype");
      py::object own = metadata[py::int_(0)];
      py::object unit = metadata[py::int_(1)];
      if ((!own.is_none() && !PyDict_CheckExact(own.ptr())) || !PyTuple_Check(unit.ptr()) ||
          py::len(unit) != 4 || !PyBytes_Check(py::object(unit[py::int_(0)]).ptr())) {
        refuse_state("a dtype");
      }
      for (int i = 1; i < 4; ++i) {
        if (!is_int(unit[py::int_(i)])) refuse_state("a dtype");
      }
    } else if (!metadata.is_none() && !PyDict_CheckExact(metadata.ptr())) {
      refuse_state("a dtype");
    }
  }
}

inline constexpr long kListPickle = 0x02;  // NPY_LIST_PICKLE: the items travel as a list

// The state of ndarray.__setstate__, (version, shape, dtype, is_fortran, data) or the same
// without the version, checked and counted before numpy copies it: a tuple shape, a sound
// dtype, as many object items as the shape has elements.
inline void check_array_state(py::handle state) {
  if (!PyTuple_Check(state.ptr())) refuse_state("an array");
  py::tuple items = py::reinterpret_borrow<py::tuple>(state);
  const size_t size = items.size();
  if (size != 4 && size != 5) refuse_state("an array");
  const size_t first = size - 4;
  py::object shape = items[first];
  py::object dtype = items[first + 1];
  py::object data = items[first + 3];
  if (!PyTuple_Check(shape.ptr()) || (size == 5 && !is_int(items[0])) ||
      !is_int(items[first + 2])) {
    refuse_state("an array");
  }
  require_sound(dtype);
  const std::uint64_t count = element_count(shape);
  charge(array_charge(shape, dtype));
  const long flags = py::int_(dtype.attr("flags")).cast<long>();
  if ((flags & kListPickle) || holds_objects(dtype)) {
    if (!dtype.attr("subdtype").is_none() || !PyList_Check(data.ptr()) ||
        static_cast<std::uint64_t>(PyList_GET_SIZE(data.ptr())) != count) {
      refuse(py::str("the items of an object array do not match its shape"));
    }
  } else if (!PyBytes_Check(data.ptr())) {
    refuse_state("an array");
  }
}

// BUILD of the pure-Python reader: an array or dtype that the payload has just made, and
// nothing holds yet, gets its checked state once; everything else is built as pickle does.
inline void load_build(py::object self) {
  py::object stack = self.attr("stack");
  const bool own = PyList_Check(stack.ptr()) && PyList_GET_SIZE(stack.ptr()) >= 2;
  py::object target = own ? stack[py::int_(-2)] : py::object(py::none());
  const bool array = own && exact_ndarray(target);
  const bool dtype = own && support::is_instance(target, dtype_class());
  if (!array && !dtype) {
    support::module_attr("pickle", "_Unpickler").attr("load_build")(self);
    return;
  }
  py::object state = stack[py::int_(-1)];
  Budget *budget = active_budget;
  if (!budget || !budget->fresh.erase(target.ptr())) {
    refuse(py::str("the payload builds {} that it has built or used before")
               .format(array ? "an array" : "a dtype"));
  }
  mark_passed(state);
  stack.attr("pop")();
  if (array) {
    check_array_state(state);
    ndarray_type().attr("__setstate__")(target, state);
  } else {
    check_dtype_state(target, state);
    target.attr("__setstate__")(state);
    require_sound(target);
  }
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
    return plus(times(length, 10), 16);  // no text encoding makes more of one character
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
    // Any layout: bytearray copies a buffer of strides, a view of an array, whole.
    Py_buffer view;
    if (PyObject_GetBuffer(source.ptr(), &view, PyBUF_FULL_RO) != 0) {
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

enum class Global {
  ndarray,
  reconstruct,
  frombuffer,
  bytearray,
  set,
  dtype,
  scalar,
  encode,
  bytes
};

// The wrapped `numpy.ndarray` global stands for the class where a pickle passes it on.
inline py::handle unwrapped(py::handle value);

inline py::object made_array(py::object made) {
  if (exact_ndarray(made)) record_made(made);
  return made;
}

inline py::object call_wrapped(Global kind, py::handle real, const py::args &args) {
  py::object target = support::borrow(real);
  mark_passed(args);
  switch (kind) {
    case Global::ndarray:  // ndarray(shape, dtype=float, buffer=None, offset=0, strides=None, ...)
      if (args.size() >= 1) {
        py::dtype dtype = dtype_of(args.size() >= 2 ? py::handle(args[1]) : py::handle(Py_None));
        charge(array_charge(args[0], dtype));
        const bool over_bytes = args.size() >= 3 && !args[2].is_none();
        if (over_bytes) refuse_objects_over_bytes(dtype);
        if (over_bytes) refuse_unsized_over_bytes(args[0], dtype);
        if (over_bytes && args.size() >= 4) refuse_negative_offset(args[3]);
        if (args.size() >= 5 && !args[4].is_none()) {
          check_strides(args[0], args[4], over_bytes ? py::handle(args[3]) : py::handle(Py_None),
                        item_bytes(dtype));
        }
      }
      return made_array(target(*args));
    case Global::reconstruct:  // _reconstruct(subtype, shape, dtype)
      if (args.size() != 3) return target(*args);
      charge(array_charge(args[1], dtype_of(args[2])));
      return made_array(target(unwrapped(args[0]), args[1], args[2]));
    case Global::frombuffer: {  // _frombuffer(buffer, dtype, shape, order)
      if (args.size() != 4) return target(*args);
      py::dtype dtype = dtype_of(args[1]);
      refuse_objects_over_bytes(dtype);
      charge(array_charge(args[2], dtype));
      return made_array(target(*args));
    }
    case Global::scalar:  // scalar(dtype[, bytes or object]): marked as passed above
      // numpy copies an item into every scalar, from a zeroed item of its own when no bytes
      // are given, with the C library's allocator, which the allocation count does not see.
      if (args.size() >= 1 && support::is_instance(args[0], dtype_class())) {
        charge(times(item_bytes(args[0]), args.size() >= 2 ? 1 : 2));
        // An item that holds objects comes from what numpy's own pickles carry: the object
        // itself, or a structured item's array. numpy would read the pointers of a zeroed
        // item of its own, or of bytes.
        if (holds_objects(args[0]) &&
            (args.size() < 2 ||
             (!py::int_(args[0].attr("num")).equal(py::int_(17)) &&  // NPY_OBJECT
              !exact_ndarray(args[1])))) {
          refuse(py::str("the payload makes a scalar of objects (dtype {}) from no objects")
                     .format(py::repr(args[0])));
        }
      }
      return target(*args);
    case Global::encode:  // _codecs.encode(text, "latin1"): a byte string of protocols 0 to 2
      if (args.size() != 2 || !PyUnicode_Check(args[0].ptr()) ||
          !py::object(args[1]).equal(py::str("latin1"))) {
        refuse(py::str("global '_codecs.encode' is allowed for the byte strings pickle writes "
                       "only"));
      }
      charge(static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(args[0].ptr())));
      return target(*args);
    case Global::bytes:  // bytes(): the empty byte string of protocols 0 to 2
      if (args.size() != 0) {
        refuse(py::str("global 'builtins.bytes' is allowed without arguments only"));
      }
      return target();
    case Global::bytearray:
      charge(bytearray_bytes(args));
      return target(*args);
    case Global::set: {  // set(iterable), frozenset(iterable): its items are keys
      charge(held_items_charge(args));
      if (args.size() != 1) return target(*args);
      py::object items = PyList_CheckExact(args[0].ptr())
                             ? py::object(args[0])
                             : support::steal(PySequence_List(args[0].ptr()));
      count_keys(py::handle(), items, 1);
      return target(items);
    }
    case Global::dtype: {
      // A new dtype may be built; numpy's shared dtype of a plain type code may not.
      py::object made = target(*args);
      if (support::is_instance(made, dtype_class()) && !dtype_class()(made.attr("str")).is(made)) {
        record_made(made);
      }
      return made;
    }
  }
  return target(*args);
}

// The wrapped callable of each wrapped global, made once per real object; the table also
// maps each wrapper back to what it wraps.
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

// find_class of a reader over pickle's `base` unpickler.
inline py::object find_class(const char *base, py::object self, py::object module,
                             py::object name) {
  if (!py::isinstance<py::str>(module) || !py::isinstance<py::str>(name) ||
      !allowed_global(module.cast<std::string>(), name.cast<std::string>())) {
    support::raise(support::module_attr("pickle", "UnpicklingError"),
                   py::str("global '{}.{}' is forbidden").format(module, name));
  }
  py::object real = support::module_attr("pickle", base).attr("find_class")(self, module, name);
  const std::string text = name.cast<std::string>();
  if (text == "ndarray") return wrapped(Global::ndarray, "ndarray", real);
  if (text == "_reconstruct") return wrapped(Global::reconstruct, "_reconstruct", real);
  if (text == "_frombuffer") return wrapped(Global::frombuffer, "_frombuffer", real);
  if (text == "bytearray") return wrapped(Global::bytearray, "bytearray", real);
  if (text == "set") return wrapped(Global::set, "set", real);
  if (text == "frozenset") return wrapped(Global::set, "frozenset", real);
  if (text == "dtype") return wrapped(Global::dtype, "dtype", real);
  if (text == "scalar") return wrapped(Global::scalar, "scalar", real);
  if (text == "encode") return wrapped(Global::encode, "encode", real);
  if (text == "bytes") return wrapped(Global::bytes, "bytes", real);
  return real;
}

// --- the readers -----------------------------------------------------------------------------

inline py::str type_name(py::handle value) {
  return py::type::handle_of(value).attr("__name__");
}

// REDUCE, NEWOBJ and NEWOBJ_EX of the pure-Python reader, made here as that reader makes them
// (`func(*args)`, `cls.__new__(cls, *args, **kwargs)`, the result in place of the callee and
// its arguments), once their arguments are a tuple (and a dict of keywords) and the class of
// NEWOBJ a type, as pickle writes them and as the C unpickler checks: the pure-Python reader
// would unpack any iterable into the call, an array into one object per row. `arguments` is
// how far down the stack the argument tuple is; `load` is the reader's own method of the
// opcode, left to report a stack too short.
inline void load_call(py::object self, const char *opcode, py::handle load, int arguments,
                      bool keywords, bool class_call) {
  py::object stack = self.attr("stack");
  const Py_ssize_t depth = PyList_Check(stack.ptr()) ? PyList_GET_SIZE(stack.ptr()) : 0;
  if (depth <= arguments) {
    support::borrow(load)(self);
    return;
  }
  py::object callee = support::borrow(PyList_GET_ITEM(stack.ptr(), depth - arguments - 1));
  py::object args = support::borrow(PyList_GET_ITEM(stack.ptr(), depth - arguments));
  py::object kwargs = support::borrow(PyList_GET_ITEM(stack.ptr(), depth - 1));
  if (class_call && !PyType_Check(callee.ptr())) {
    refuse(py::str("{} class argument must be a type, not {}").format(opcode, type_name(callee)));
  }
  if (!PyTuple_Check(args.ptr())) {
    refuse(py::str("{} args argument must be a tuple, not {}").format(opcode, type_name(args)));
  }
  if (keywords && !PyDict_Check(kwargs.ptr())) {
    refuse(py::str("{} kwargs argument must be a dict, not {}").format(opcode, type_name(kwargs)));
  }
  if (PyList_SetSlice(stack.ptr(), depth - arguments - 1, depth, nullptr) != 0) {
    throw py::error_already_set();
  }
  py::object made;
  if (class_call) {
    const Py_ssize_t count = PyTuple_GET_SIZE(args.ptr());
    py::object all = support::steal(PyTuple_New(count + 1));
    PyTuple_SET_ITEM(all.ptr(), 0, Py_NewRef(callee.ptr()));
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyTuple_SET_ITEM(all.ptr(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args.ptr(), i)));
    }
    py::object make = callee.attr("__new__");
    made = support::steal(PyObject_Call(make.ptr(), all.ptr(), keywords ? kwargs.ptr() : nullptr));
  } else {
    made = support::steal(PyObject_Call(callee.ptr(), args.ptr(), nullptr));
  }
  if (PyList_Append(stack.ptr(), made.ptr()) != 0) throw py::error_already_set();
}

// Before SETITEM, SETITEMS, ADDITEMS, FROZENSET and DICT of the pure-Python reader insert
// their keys, they are counted by hash (see count_keys): SETITEM's into the dictionary below
// it, SETITEMS' and ADDITEMS' (the items above the mark, the reader's stack while it reads
// them) into the container on top of the stack below the mark, FROZENSET's and DICT's into
// the one they make. A stack too short is left to the reader's own method, which reports it.
inline void count_inserted(py::handle self, int code) {
  if (!active_budget) return;
  py::object stack = self.attr("stack");
  if (!PyList_Check(stack.ptr())) return;
  const Py_ssize_t depth = PyList_GET_SIZE(stack.ptr());
  if (code == 's') {
    if (depth < 3) return;
    py::object pair = support::steal(PyList_GetSlice(stack.ptr(), depth - 2, depth));
    count_keys(PyList_GET_ITEM(stack.ptr(), depth - 3), pair, 2);
    return;
  }
  if (code == 0x91 || code == 'd') {
    count_keys(py::handle(), stack, code == 'd' ? 2 : 1);
    return;
  }
  py::object metastack = self.attr("metastack");
  if (!PyList_Check(metastack.ptr()) || PyList_GET_SIZE(metastack.ptr()) == 0) return;
  PyObject *below = PyList_GET_ITEM(metastack.ptr(), PyList_GET_SIZE(metastack.ptr()) - 1);
  if (!PyList_Check(below) || PyList_GET_SIZE(below) == 0) return;
  count_keys(PyList_GET_ITEM(below, PyList_GET_SIZE(below) - 1), stack, code == 'u' ? 2 : 1);
}

// A reader class over `base` (pickle's C or pure-Python unpickler), made once per module that
// includes this header and kept off every module namespace.
inline py::object make_reader(const char *name, const char *base, bool own_build) {
  py::dict ns;
  ns["find_class"] = support::make_function(
      {"find_class", std::string(name) + ".find_class", kModule},
      [base](py::object self, py::object module, py::object global) {
        return find_class(base, self, module, global);
      },
      py::arg("self"), py::arg("module"), py::arg("name"));
  if (own_build) {
    py::dict dispatch = support::copy_dict(support::module_attr("pickle", base).attr("dispatch"));
    dispatch[py::int_('b')] = support::make_function(
        {"load_build", std::string(name) + ".load_build", kModule}, &load_build, py::arg("self"));
    struct Call {
      int code;
      const char *opcode, *method;
      int arguments;
      bool keywords, class_call;
    };
    for (const Call &call : {Call{'R', "REDUCE", "load_reduce", 1, false, false},
                             Call{0x81, "NEWOBJ", "load_newobj", 1, false, true},
                             Call{0x92, "NEWOBJ_EX", "load_newobj_ex", 2, true, true}}) {
      // Kept for the process, as the reader class is.
      py::handle load =
          py::object(support::module_attr("pickle", base).attr(call.method)).release();
      dispatch[py::int_(call.code)] = support::make_function(
          {call.method, std::string(name) + "." + call.method, kModule},
          [call, load](py::object self) {
            load_call(std::move(self), call.opcode, load, call.arguments, call.keywords,
                      call.class_call);
          },
          py::arg("self"));
    }
    struct Insert {
      int code;
      const char *method;
    };
    for (const Insert &insert : {Insert{'s', "load_setitem"}, Insert{'u', "load_setitems"},
                                 Insert{0x90, "load_additems"}, Insert{0x91, "load_frozenset"},
                                 Insert{'d', "load_dict"}}) {
      // Kept for the process, as the reader class is.
      py::handle load =
          py::object(support::module_attr("pickle", base).attr(insert.method)).release();
      dispatch[py::int_(insert.code)] = support::make_function(
          {insert.method, std::string(name) + "." + insert.method, kModule},
          [code = insert.code, load](py::object self) {
            count_inserted(self, code);
            support::borrow(load)(self);
          },
          py::arg("self"));
    }
    ns["dispatch"] = dispatch;
  }
  ns["__module__"] = kModule;
  ns["__doc__"] = "A pickle reader that rebuilds plain data and numpy arrays only.";
  return py::reinterpret_borrow<py::object>((PyObject *)&PyType_Type)(
      name, py::make_tuple(support::module_attr("pickle", base)), ns);
}

inline py::handle reader_class() {
  static py::handle cls = make_reader("PlainDataUnpickler", "Unpickler", false).release();
  return cls;
}

inline py::handle building_reader_class() {
  static py::handle cls = make_reader("PlainDataBuildingUnpickler", "_Unpickler", true).release();
  return cls;
}

// The Base64 text of pickle.dumps(obj).
inline py::str encode(py::handle obj) {
  return support::base64_text(support::module_attr("pickle", "dumps")(obj));
}

// The budget of a payload of `decoded` bytes (saturated): the most its reading may hold at
// once.
//
// Measured on 2026-12-31 (this machine, under load from other builds) with the count itself,
// the peak of what the reading held (tests/tools/direct_line_payloads.py ordinary): lists,
// tuples, dicts and sets of small and large ints, floats, short and long texts, records,
// pairs, nested lists, empty containers, numpy arrays of every kind and real results, under
// protocols 0 to 5, from 1 KB to 32 MiB, on the server's route (the reading) and the client's
// (the reading and Result.deserialize, which copies the attachment, of a Result holding the
// value). Per decoded byte, at 256 KiB and more, the most was 72.6 (a list of distinct empty
// lists and dicts on the client: 120 bytes of objects for 4 bytes of stream, then the copy),
// 46.5 (distinct empty lists, dicts and sets, server), 23.4 (nested lists, client), 18.7
// (records and text-keyed maps, client), 17.9 (int-keyed maps, client), 15.1 (pairs, client),
// 12.7 (ints), 11.8 (labels), 5.5 (floats), 3.0 for numpy arrays and real results; the most
// held for a payload under 64 KiB was 2.83 MB. Factor 96 and 4 MiB leave 32 % over the
// largest factor and 48 % over the largest small payload.
//
// What passes through the count in all (allocated, freed or not) is bounded as well: at most
// 132 times the length for the same values (the client's copy of the empty containers), so
// 256 times and 64 MiB; it refuses payloads that build and let go, which hold little.
inline std::uint64_t budget_limit(std::uint64_t decoded) {
  return plus(times(decoded, kBudgetFactor), kBudgetConstant);
}

// The work a payload of `decoded` bytes may make its keys take (saturated), in steps: an
// object visited by a hash, a comparison of two keys of one hash.
//
// Measured on 2026-12-31 (this machine, under load from other builds): hashing a tuple visits
// about 4.2 ns an object (64**5 objects of a shared tuple, 4.5 s), one comparison of colliding
// integer keys takes about 6.7 ns (60,000 keys of one hash, 1.8e9 comparisons, 12 s). The
// client's Result.deserialize copies the attachment, inserting its keys again. 32 steps a byte
// and 16 Mi more, 50 M steps for a payload of 1 MiB, keep its keys within about 0.4 s of work
// a pass; ordinary data takes a few steps a byte (one per key, a tuple's items more).
inline std::uint64_t passed_limit(std::uint64_t decoded) {
  return plus(times(decoded, kPassedFactor), kPassedConstant);
}

inline std::uint64_t work_limit(std::uint64_t decoded) {
  return plus(times(decoded, kWorkFactor), kWorkConstant);
}

// The reading of one encoded result: Base64 (characters outside the alphabet skipped, bad
// padding an error), the stream walked, then the plain-data reader, everything it allocates
// counted against the payload's budget as it is allocated (support::AllocationCount): the
// charges of the wrapped globals are the first, cheap gate, the count the measure. `then`
// runs more work on the result within the same count (the client's Result.deserialize,
// which expands what the payload shares). A payload over its budget is refused with
// pickle.UnpicklingError.
class Reading {
 public:
  explicit Reading(py::handle text) : Reading(Bytes{support::decode_base64(text)}) {}

  // A reading within another limit than the payload's budget (for measuring).
  Reading(py::handle text, std::uint64_t limit)
      : Reading(Bytes{support::decode_base64(text)}, limit) {}

  py::object load() {
    Budget budget;
    budget.decoded = decoded_;
    budget.limit = count_.limit();
    budget.work_limit = work_limit(decoded_);
    Walked walked;
    {
      const auto *bytes = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(data_.ptr()));
      const size_t size = static_cast<size_t>(decoded_);
      const bool know_hashes = python_hashes::hashes_match_interpreter();
      if (size > kWalkWithoutGil) {
        py::gil_scoped_release release;  // the bytes object stays alive and unchanged
        walked = walk_stream(bytes, size, know_hashes);
      } else {
        walked = walk_stream(bytes, size, know_hashes);
      }
    }
    const Stream stream_kind = walked.stream;
    if (stream_kind == Stream::truncated) refuse(py::str("pickle data was truncated"));
    if (stream_kind == Stream::too_deep) {
      refuse(py::str("the payload nests its containers more than {} deep").format(kMaxNesting));
    }
    // The counting reader counts the comparisons itself, as it inserts the keys.
    charge_work(budget, plus(walked.hashing, stream_kind == Stream::plain ? walked.colliding : 0));
    struct Scope {
      Budget &budget;
      Budget *outer;
      explicit Scope(Budget &b) : budget(b), outer(active_budget) { active_budget = &b; }
      ~Scope() {
        active_budget = outer;
        for (PyObject *made : budget.made) Py_DECREF(made);
      }
    } scope(budget);
    return counted([&] {
      // Buffered: the C unpickler then reads ahead in large chunks (through peek) rather than
      // asking for a new bytes object for each opcode.
      py::object stream = support::module_attr("io", "BufferedReader")(
          support::module_attr("io", "BytesIO")(data_));
      py::handle reader = stream_kind == Stream::plain ? reader_class() : building_reader_class();
      return py::object(reader(stream).attr("load")());
    });
  }

  // `body()` within the payload's count.
  template <class Body>
  py::object then(Body &&body) {
    return counted(std::forward<Body>(body));
  }

  std::uint64_t allocated() const noexcept { return count_.used(); }
  std::uint64_t peak() const noexcept { return count_.peak(); }
  std::uint64_t passed() const noexcept { return count_.passed(); }
  std::uint64_t limit() const noexcept { return count_.limit(); }

 private:
  // What the count refused ends the work with the reader's refusal, whatever the failing
  // code made of it (MemoryError most often); an exception that is no Exception goes on.
  template <class Body>
  py::object counted(Body &&body) {
    py::object made;
    try {
      made = count_.count(std::forward<Body>(body));
    } catch (py::error_already_set &caught) {
      if (!count_.exceeded() || !support::matches(caught, PyExc_Exception)) throw;
    }
    if (count_.exceeded()) {
      made = py::object();
      refuse_over_budget(count_.limit(), decoded_);
    }
    return made;
  }

  struct Bytes {
    py::bytes data;
  };
  explicit Reading(Bytes bytes)
      : Reading(bytes, budget_limit(static_cast<std::uint64_t>(PyBytes_GET_SIZE(bytes.data.ptr())))) {}
  Reading(Bytes bytes, std::uint64_t limit)
      : data_(std::move(bytes.data)),
        decoded_(static_cast<std::uint64_t>(PyBytes_GET_SIZE(data_.ptr()))),
        count_(limit, std::max(limit, passed_limit(decoded_))) {}

  py::bytes data_;
  std::uint64_t decoded_;
  support::AllocationCount count_;
};

// The object of an encoded result, read within its budget (see Reading).
inline py::object decode(py::handle text) {
  return Reading(text).load();
}

}  // namespace solvarin::host::plain_pickle
