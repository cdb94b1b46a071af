// The paging numbers of the listing routes. They stay Python integers of any size from the
// request to the statement: a page and a page size are taken as `support::real_as_int`
// takes them, the offset is their product as Python computes it, and only what SQLite can
// bind reaches LIMIT and OFFSET. A limit beyond SQLite's integer range means the same as
// the nearest bound (no limit either way); an offset beyond it lies past every row.
#pragma once

#include <solvarin/support.hpp>

#include "values.hpp"

#include <climits>
#include <cmath>

namespace solvarin::handlers {

namespace py = pybind11;
namespace support = solvarin::support;

// A page number or page size as `support::real_as_int` takes it (NaN raises its ValueError),
// a float infinity, for which int() raises an OverflowError, refused as a value of no number
// is: the TypeError naming the argument.
inline py::object page_number(py::handle value, const char *name) {
  if (PyFloat_Check(value.ptr()) && std::isinf(PyFloat_AS_DOUBLE(value.ptr()))) {
    PyErr_Format(PyExc_TypeError, "Argument '%s' has incorrect type (expected int, got %s)", name,
                 Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
  }
  return support::real_as_int(value, name);
}

// max(low, value) and min(high, value) of Python integers.
inline py::object at_least(py::object value, long long low) {
  py::int_ bound(low);
  return support::compare(value, bound, Py_LT) ? py::object(bound) : value;
}

inline py::object at_most(py::object value, long long high) {
  py::int_ bound(high);
  return support::compare(value, bound, Py_GT) ? py::object(bound) : value;
}

// A LIMIT that SQLite can bind and that means what `limit` means: beyond the range, the
// nearest bound (a negative limit is no limit, as is one of 2**63-1 rows).
inline py::object sqlite_limit(py::object limit) {
  const int side = int_beyond_range(limit);
  if (side > 0) return py::int_(LLONG_MAX);
  if (side < 0) return py::int_(LLONG_MIN);
  return limit;
}

// The LIMIT and OFFSET of page `page` (counted from 1) of `per_page` rows, both Python
// integers. `past_end` is set when the offset lies beyond 2**63-1, past every row a table
// can hold: the page is empty and needs no statement. An offset below the range counts as
// none, as any negative offset does.
struct PageWindow {
  py::object limit;
  py::object offset;
  bool past_end = false;
};

inline PageWindow page_window(py::handle page, py::handle per_page) {
  PageWindow window;
  py::object before = py::reinterpret_steal<py::object>(
      PyNumber_Subtract(page.ptr(), py::int_(1).ptr()));
  if (!before) throw py::error_already_set();
  py::object offset =
      py::reinterpret_steal<py::object>(PyNumber_Multiply(before.ptr(), per_page.ptr()));
  if (!offset) throw py::error_already_set();
  const int side = int_beyond_range(offset);
  window.past_end = side > 0;
  window.offset = side < 0 ? py::object(py::int_(0)) : offset;
  window.limit = sqlite_limit(py::reinterpret_borrow<py::object>(per_page));
  return window;
}

}  // namespace solvarin::handlers
