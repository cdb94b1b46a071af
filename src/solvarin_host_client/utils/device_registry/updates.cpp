// Device lookup, updates, the update de-duplication cache and its canonical value forms.
#include "registry.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace solvarin::device_registry {

using namespace pybind11::literals;

namespace {

// float(format(f, ".12g")): the general form with 12 significant digits, correctly
// rounded, read back.
double twelve_digits(double f) {
  if (!std::isfinite(f)) return f;
  char text[64];
  auto written = std::to_chars(text, text + sizeof text, f, std::chars_format::general, 12);
  double back = f;
  std::from_chars(text, written.ptr, back);
  return back;
}

// Integers this large keep every digit: 12 significant digits would hide a change in a
// 48-bit mask or a nanosecond time, and a float cannot hold the largest of them at all.
constexpr double kExactIntegerBound = 1e12;

py::object canonical_float(double f) {
  return py::float_(twelve_digits(f));
}

// Rule 6 for a Python int or float (subclasses included, bool excluded by the caller).
py::object canonical_number(py::handle x) {
  if (PyLong_Check(x.ptr())) {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(x.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || std::llabs(value) >= static_cast<long long>(kExactIntegerBound)) {
      return py::reinterpret_borrow<py::object>(x);
    }
    return canonical_float(static_cast<double>(value));
  }
  double f = PyFloat_AsDouble(x.ptr());
  if (f == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return canonical_float(f);
}

// A native element of an int64 array, by the integer rule.
py::object canonical_int64(std::int64_t value) {
  if (value <= -static_cast<std::int64_t>(kExactIntegerBound) ||
      value >= static_cast<std::int64_t>(kExactIntegerBound)) {
    return py::int_(static_cast<long long>(value));
  }
  return canonical_float(static_cast<double>(value));
}

// Nested lists of the array's shape from its elements in C order.
template <typename Leaf>
py::list nest(const std::vector<Py_ssize_t> &shape, size_t axis, size_t &next, Leaf &&leaf) {
  const Py_ssize_t count = shape[axis];
  py::list level(count);
  for (Py_ssize_t i = 0; i < count; ++i) {
    py::object item = axis + 1 == shape.size() ? leaf(next++) : nest(shape, axis + 1, next, leaf);
    PyList_SET_ITEM(level.ptr(), i, item.release().ptr());
  }
  return level;
}

// The canonical form of a C-contiguous, native float64 or int64 array of at least one
// dimension, computed without a Python object per element; None for any other array.
py::object canonical_array(py::handle x) {
  py::array array = py::reinterpret_borrow<py::array>(x);
  if (array.ndim() == 0 || !(array.flags() & py::array::c_style)) return py::none();
  const bool native_float = array.dtype().equal(py::dtype::of<double>());
  const bool native_int = array.dtype().equal(py::dtype::of<std::int64_t>());
  if (!native_float && !native_int) return py::none();
  std::vector<Py_ssize_t> shape(array.shape(), array.shape() + array.ndim());
  const size_t size = static_cast<size_t>(array.size());
  size_t next = 0;
  if (native_float) {
    const double *data = static_cast<const double *>(array.data());
    std::vector<double> values(size);
    {
      py::gil_scoped_release release;
      for (size_t i = 0; i < size; ++i) values[i] = twelve_digits(data[i]);
    }
    return nest(shape, 0, next, [&](size_t i) { return py::object(py::float_(values[i])); });
  }
  const std::int64_t *data = static_cast<const std::int64_t *>(array.data());
  return nest(shape, 0, next, [&](size_t i) { return canonical_int64(data[i]); });
}

py::object canonical_with(py::handle numpy, py::handle x);

// The where-text of the recursion guard of every level of the canonical walk: a value that
// holds itself, or nests deeper than the interpreter's limit, is a RecursionError.
constexpr const char *kCanonicalWalk = " while computing the canonical form of an update value";

py::object canonical_dict(py::handle numpy, py::handle x) {
  support::RecursionGuard guard(kCanonicalWalk);
  struct Entry {
    py::str order;
    py::object key;
    py::object value;
  };
  std::vector<Entry> entries;
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(x)) {
    entries.push_back(
        {py::str(key), py::reinterpret_borrow<py::object>(key), canonical_with(numpy, value)});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
    const int less = PyObject_RichCompareBool(a.order.ptr(), b.order.ptr(), Py_LT);
    if (less < 0) throw py::error_already_set();
    return less == 1;
  });
  py::dict result;
  for (const Entry &entry : entries) result[entry.key] = entry.value;
  return result;
}

py::object numpy_or_none() {
  PyObject *numpy = PyImport_ImportModule("numpy");
  if (numpy) return py::reinterpret_steal<py::object>(numpy);
  if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw py::error_already_set();
  PyErr_Clear();
  return py::none();
}

py::object canonical_with(py::handle numpy, py::handle x) {
  if (!numpy.is_none()) {
    if (support::is_instance(x, numpy.attr("ndarray"))) {
      py::object fast = canonical_array(x);
      if (!fast.is_none()) return fast;
      support::RecursionGuard guard(kCanonicalWalk);
      return canonical_with(numpy, x.attr("tolist")());
    }
    if (support::is_instance(x, numpy.attr("generic"))) {
      support::RecursionGuard guard(kCanonicalWalk);
      return canonical_with(numpy, x.attr("item")());
    }
  }
  PyObject *object = x.ptr();
  if (PyDict_Check(object)) return canonical_dict(numpy, x);
  if (PyList_Check(object) || PyTuple_Check(object)) {
    support::RecursionGuard guard(kCanonicalWalk);
    py::list items;
    for (py::handle item : x) items.append(canonical_with(numpy, item));
    return items;
  }
  if (object == Py_None || PyBool_Check(object)) return py::reinterpret_borrow<py::object>(x);
  if (PyLong_Check(object) || PyFloat_Check(object)) return canonical_number(x);
  PyObject *converted = PyNumber_Float(object);
  if (!converted) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) {
      throw py::error_already_set();
    }
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(x);
  }
  return canonical_number(py::reinterpret_steal<py::object>(converted));
}

// The change test of two canonical forms: `cached != fresh` as Python evaluates it, so a NaN
// (even the same object) always counts as a change.
bool canonical_forms_differ(py::handle cached, py::handle fresh) {
  PyObject *unequal = PyObject_RichCompare(cached.ptr(), fresh.ptr(), Py_NE);
  if (!unequal) throw py::error_already_set();
  return support::truth(py::reinterpret_steal<py::object>(unequal));
}

bool accumulates(py::handle key, py::handle value) {
  return PyDict_Check(value.ptr()) && support::contains(mod("_ACCUMULATING_UPDATE_KEYS"), key);
}

py::object accumulated_base(py::handle cache, py::handle key) {
  py::object cached = cache.attr("get")(key);
  return PyDict_Check(cached.ptr()) ? cached : py::dict();
}

// The registry's cache entry of `sn`, made (with the cache itself) on first use.
py::object cache_entry(py::handle self, py::handle sn) {
  py::object caches = support::getattr_or(self, "_last_updates_by_sn", py::none());
  if (caches.is_none() && !support::has_attr(self, "_last_updates_by_sn")) {
    caches = py::dict();
    self.attr("_last_updates_by_sn") = caches;
  }
  if (!support::contains(caches, sn)) caches[sn] = py::dict();
  return caches[sn];
}

bool forced(py::handle always_apply_keys, py::handle updates) {
  if (!support::truth(always_apply_keys)) return false;
  for (py::handle key : always_apply_keys) {
    if (support::contains(updates, key)) return true;
  }
  return false;
}

bool changes_anything(py::handle cache, py::handle updates) {
  py::object merge = mod("_deep_merge_device_update_value");
  py::object canonicalize = mod("_canonicalize_update_cache_value");
  py::object missing = mod("_MISSING_CACHE");
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(updates)) {
    if (accumulates(key, value)) {
      py::object base = accumulated_base(cache, key);
      py::object merged = merge(base, value);
      if (canonical_forms_differ(canonicalize(base), canonicalize(merged))) return true;
      continue;
    }
    py::object cached = cache.attr("get")(key, missing);
    if (cached.is(missing) || canonical_forms_differ(cached, canonicalize(value))) return true;
  }
  return false;
}

void record(py::handle cache, py::handle updates) {
  py::object merge = mod("_deep_merge_device_update_value");
  py::object canonicalize = mod("_canonicalize_update_cache_value");
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(updates)) {
    if (accumulates(key, value)) {
      cache[key] = merge(accumulated_base(cache, key), value);
    } else {
      cache[key] = canonicalize(value);
    }
  }
}

}  // namespace

py::object deep_merge_device_update_value(py::object base, py::object patch) {
  // One level per level of the patch that meets a dictionary of the base: a patch and a base
  // that hold themselves would otherwise recurse without end.
  support::RecursionGuard guard(" while merging a device update");
  py::object deepcopy = mod("copy").attr("deepcopy");
  if (!PyDict_Check(patch.ptr())) return deepcopy(patch);
  py::object start = PyDict_Check(base.ptr()) ? base : py::dict();
  py::object result = deepcopy(start);
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(patch)) {
    if (support::contains(result, key)) {
      py::object held = result[key];
      if (PyDict_Check(held.ptr()) && PyDict_Check(value.ptr())) {
        result[key] =
            deep_merge_device_update_value(held, py::reinterpret_borrow<py::object>(value));
        continue;
      }
    }
    result[key] = deepcopy(value);
  }
  return result;
}

py::object canonicalize_update_cache_value(py::object x) {
  return canonical_with(numpy_or_none(), x);
}

// ---------------------------------------------------------------------------------------
// One device by serial number or model

py::object get_device(py::object self, py::object sn) {
  support::require_exact(sn, &PyUnicode_Type, "sn");
  device_of(self, sn).attr("load_file")();
  py::object device = device_of(self, sn);
  py::dict description;
  description["sn"] = device.attr("sn");
  description["name"] = device.attr("name");
  description["model"] = device.attr("model");
  description["parameters"] = device.attr("parameters");
  return description;
}

py::object get_devices_by_model(py::object self, py::object model) {
  support::require_exact(model, &PyUnicode_Type, "model");
  py::dict found;
  for (auto [sn, device] : py::reinterpret_borrow<py::dict>(self.attr("dev_obj"))) {
    if (device.is_none()) continue;
    const int equal = PyObject_RichCompareBool(device.attr("model").ptr(), model.ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    if (equal == 1) found[sn] = device;
  }
  return found;
}

void update_device(py::object self, py::object sn, py::object updates) {
  support::require_exact(sn, &PyUnicode_Type, "sn");
  support::require_exact(updates, &PyDict_Type, "updates");
  device_of(self, sn).attr("update_device")(updates);
  // What went around the change cache is no longer known to the device: the next
  // update_device_if_changed of these keys is sent.
  py::object caches = support::getattr_or(self, "_last_updates_by_sn", py::none());
  if (caches.is_none() || !support::contains(caches, sn)) return;
  py::object cache = caches[sn];
  for (py::handle key : updates) cache.attr("pop")(key, py::none());
}

py::object update_device_if_changed(py::object self, py::object sn, py::object updates,
                                    py::object always_apply_keys) {
  support::require_exact(sn, &PyUnicode_Type, "sn");
  support::require_exact(updates, &PyDict_Type, "updates");
  if (py::len(updates) == 0) return py::bool_(true);
  py::object device = device_of(self, sn);
  py::object cache = cache_entry(self, sn);
  if (!forced(always_apply_keys, updates) && !changes_anything(cache, updates)) {
    return py::bool_(true);
  }
  device.attr("update_device")(updates);
  record(cache, updates);
  return py::bool_(false);
}

void broadcast_update_device_if_changed(py::object self, py::object updates,
                                        py::object always_apply_keys) {
  support::require_exact(updates, &PyDict_Type, "updates");
  for (auto [sn, device] : py::reinterpret_borrow<py::dict>(self.attr("dev_obj"))) {
    if (device.is_none() || !support::truth(device.attr("enable"))) continue;
    if (device.attr("setup_command")().is_none()) continue;
    self.attr("update_device_if_changed")(sn, updates, "always_apply_keys"_a = always_apply_keys);
  }
}

py::object get_device_runtime_state(py::object self, py::object sn, py::object only_keys) {
  support::require_exact(sn, &PyUnicode_Type, "sn");
  py::object state = device_of(self, sn).attr("get_device")(only_keys);
  if (!state.is_none() && !PyDict_CheckExact(state.ptr())) {
    support::raise(PyExc_TypeError,
                   py::str("Expected dict, got {}").format(py::type::of(state).attr("__name__")));
  }
  return state;
}

void broadcast_update_device(py::object self, py::object updates) {
  support::require_exact(updates, &PyDict_Type, "updates");
  self.attr("broadcast_update_device_if_changed")(updates);
}

}  // namespace solvarin::device_registry
