// What the two command-backlog back ends (in memory and on SQLite) share: their argument
// rules, the paging of printed output, and a held Python lock.
#pragma once

#include <solvarin/support.hpp>

#include <utility>

namespace solvarin::backlog {

namespace py = pybind11;
namespace support = solvarin::support;

inline void text(py::handle value, const char *name) {
  support::require_exact(value, &PyUnicode_Type, name);
}

inline void text_or_none(py::handle value, const char *name) {
  support::require_exact_or_none(value, &PyUnicode_Type, name);
}

inline void dict_or_none(py::handle value, const char *name) {
  support::require_exact_or_none(value, &PyDict_Type, name);
}

// A time argument: None, or any real number as its float value.
inline py::object seconds_or_none(py::handle value, const char *name) {
  if (value.is_none()) return py::none();
  if (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()) ||
      support::is_instance(value, support::module_attr("numbers", "Real"))) {
    return py::float_(py::reinterpret_borrow<py::object>(value));
  }
  support::require_exact(value, &PyFloat_Type, name);
  return py::none();
}

// slice(start, stop, None) of any Python values.
inline py::object slice_of(py::handle start, py::handle stop) {
  PyObject *slice = PySlice_New(start.ptr(), stop.ptr(), nullptr);
  if (!slice) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(slice);
}

// The page of printed output from the items after the time filter, in order. For a limit
// of 1 or more the page goes on past `limit` while the next item carries the time stamp of
// the page's last one, so that paging by the last time stamp loses no item; has_more tells
// whether items remain. A limit of 0 or less is cut as a sequence slice.
inline std::pair<py::list, bool> print_page(const py::list &kept, const py::int_ &limit) {
  const Py_ssize_t count = static_cast<Py_ssize_t>(py::len(kept));
  if (limit >= py::int_(1)) {
    Py_ssize_t take = limit > py::int_(count) ? count : limit.cast<Py_ssize_t>();
    if (take > 0) {
      py::object last = kept[take - 1]["timestamp"];
      while (take < count && py::object(kept[take]["timestamp"]).equal(last)) ++take;
    }
    py::list page;
    for (Py_ssize_t i = 0; i < take; ++i) page.append(kept[i]);
    return {page, take < count};
  }
  py::list page(kept[slice_of(py::none(), limit)]);
  return {page, py::int_(count) > limit};
}

// The answer of get_command_print for a command that is gone.
inline py::dict deleted_print_answer(py::handle command_id) {
  py::dict answer;
  answer["command_id"] = command_id;
  answer["print_data"] = py::list();
  answer["has_more"] = false;
  answer["deleted"] = true;
  return answer;
}

inline py::dict print_answer(py::handle command_id, py::handle group_name, py::list page,
                             bool has_more) {
  py::dict answer;
  answer["command_id"] = command_id;
  answer["group_name"] = group_name;
  answer["print_data"] = std::move(page);
  answer["has_more"] = has_more;
  answer["deleted"] = false;
  return answer;
}

// The page of a listing: rows[start:end] with start = (page - 1) * per_page, Python's
// slice rule for the bounds.
inline py::list listing_page(const py::list &rows, const py::object &page,
                             const py::object &per_page) {
  py::object start = (page - py::int_(1)) * per_page;
  py::object end = start + per_page;
  return py::list(rows[slice_of(start, end)]);
}

// A listing: {"list": summaries, "total": total}.
inline py::dict listing(py::list summaries, size_t total) {
  py::dict answer;
  answer["list"] = std::move(summaries);
  answer["total"] = total;
  return answer;
}

// `value.get(key, fallback)`.
inline py::object get(py::handle mapping, const char *key, py::handle fallback) {
  return mapping.attr("get")(key, fallback);
}

}  // namespace solvarin::backlog
