// Snapshots of the selected space as of a past instant, kept in a small first-in, first-out
// cache, and the paged change history of a space.
#include "fleet.hpp"

using namespace pybind11::literals;

namespace solvarin::cloud_fleet {

namespace {

// The snapshot from the fleet's own parameters, when the store was last brought up to
// exactly this second and the fleet holds parameters; None otherwise.
py::object local_snapshot(py::handle self, py::handle cache_key, py::handle ts) {
  py::object info = self.attr("get_local_space_info")();
  py::object last_updated = info.attr("get")("last_updated");
  if (last_updated.is_none() || !last_updated.equal(ts)) return py::none();
  py::object parameters = self.attr("space_parameters");
  if (!support::truth(parameters)) return py::none();
  py::object snap = py::reinterpret_steal<py::object>(PyDict_New());
  if (PyDict_Update(snap.ptr(), parameters.ptr()) != 0) throw py::error_already_set();
  self.attr("_put_history_space_store")(cache_key, snap);
  return snap;
}

}  // namespace

// Arguments: timestamp (an int by now).
py::object get_history_space_parameter(py::handle self, py::object *a) {
  py::object space_id = selected_space(self);
  py::object ts = a[0];
  const int over = PyObject_RichCompareBool(ts.ptr(), py::float_(1e12).ptr(), Py_GT);
  if (over < 0) throw py::error_already_set();
  if (over) {
    PyObject *seconds = PyNumber_TrueDivide(ts.ptr(), py::int_(1000).ptr());
    if (!seconds) throw py::error_already_set();
    PyObject *whole = PyNumber_Long(seconds);
    Py_DECREF(seconds);
    if (!whole) throw py::error_already_set();
    ts = py::reinterpret_steal<py::object>(whole);
  }
  py::tuple cache_key = py::make_tuple(space_id, ts);
  py::object cache = get(self, field::history);
  if (support::contains(cache, cache_key)) return cache[cache_key];

  try {
    py::object snap = local_snapshot(self, cache_key, ts);
    if (!snap.is_none()) return snap;
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_RuntimeError)) throw;
  }

  py::object rows =
      global("get_parameter")(space_id, "timestamp"_a = ts, "parent_category"_a = py::none());
  py::list keys, values, types;
  for (py::handle row : rows) {
    keys.append(row["key"]);
    values.append(row["value"]);
    types.append(row["type"]);
  }
  py::object snap = self.attr("deserialize_parameter")(keys, values, types);
  self.attr("_put_history_space_store")(cache_key, snap);
  return snap;
}

// Arguments: cache_key, snap. A repeated key keeps its place; the oldest insertion goes
// first once the cache holds more than its limit (read at every insertion).
py::object put_history_space_store(py::handle self, py::object *a) {
  py::object cache = get(self, field::history);
  cache[a[0]] = a[1];
  while (true) {
    py::object limit = get(self, field::history_max);
    const int over = PyObject_RichCompareBool(py::int_(py::len(cache)).ptr(), limit.ptr(), Py_GT);
    if (over < 0) throw py::error_already_set();
    if (!over) break;
    py::object oldest = py::iter(cache).attr("__next__")();
    cache.attr("__delitem__")(oldest);
  }
  return py::none();
}

// Arguments: space_id, key, page, per_page.
py::object get_parameter_history(py::handle, py::object *a) {
  py::object answer = global("get_parameter_history")(a[0], a[1], a[2], a[3]);
  py::dict page;
  page["list"] = answer[py::int_(0)];
  page["total"] = answer[py::int_(1)];
  return page;
}

}  // namespace solvarin::cloud_fleet
