// Integer counts from a distribution (largest-remainder rounding to an exact number of
// shots) and per-qubit population statistics from bit-string counts.
#include <solvarin/support.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

namespace py = pybind11;
namespace support = solvarin::support;

namespace {

// Takes over the new reference a C API call returned; null means that call has set a Python error,
// which is thrown on. Nothing checks the type, so floats and tuples pass through here too.
py::object python_int(PyObject *value) {
  if (!value) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

// Python's arithmetic on (arbitrary-size) integers.
py::object add(py::handle a, py::handle b) {
  return python_int(PyNumber_Add(a.ptr(), b.ptr()));
}
py::object subtract(py::handle a, py::handle b) {
  return python_int(PyNumber_Subtract(a.ptr(), b.ptr()));
}
py::object multiply(py::handle a, py::handle b) {
  return python_int(PyNumber_Multiply(a.ptr(), b.ptr()));
}

// The entries of `data`: a dictionary's items, or a list's values under their positions.
std::vector<std::pair<py::object, py::object>> entries_of(py::handle data) {
  // Only an exact dict or list is accepted; a subclass of either raises TypeError. Order is kept,
  // and a list's keys are the strings "0", "1" and so on. The vector owns its references, so a
  // `__float__` run later on a value cannot disturb the iteration.
  std::vector<std::pair<py::object, py::object>> entries;
  if (PyDict_CheckExact(data.ptr())) {
    for (auto item : py::reinterpret_borrow<py::dict>(data)) {
      entries.emplace_back(py::reinterpret_borrow<py::object>(item.first),
                           py::reinterpret_borrow<py::object>(item.second));
    }
    return entries;
  }
  if (!PyList_CheckExact(data.ptr())) {
    PyErr_Format(PyExc_TypeError,
                 "Argument 'data' has incorrect type (expected dict or list, got %.200s)",
                 Py_TYPE(data.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::list list = py::reinterpret_borrow<py::list>(data);
  for (size_t i = 0; i < list.size(); ++i) {
    entries.emplace_back(py::str(std::to_string(i)), list[i]);
  }
  return entries;
}

double as_double(py::handle value) {
  const double converted = PyFloat_AsDouble(python_int(PyNumber_Float(value.ptr())).ptr());
  // -1.0 is also a valid result, so only a pending Python error tells failure apart.
  if (converted == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return converted;
}

// shots split equally, the first `shots mod n` keys (in order) one more.
std::vector<py::object> equal_split(py::handle shots, size_t n) {
  // Ten shots over 3 keys give 3 each with remainder 1, so 4, 3, 3. Floor division keeps the
  // remainder non-negative for negative shots as well: -1 over 3 is -1 remainder 2, so 0, 0, -1.
  // With n zero the division raises ZeroDivisionError.
  py::int_ count(n);
  py::object equal_value = python_int(PyNumber_FloorDivide(shots.ptr(), count.ptr()));
  py::object remainder = subtract(shots, multiply(count, equal_value));
  const size_t extra = py::cast<size_t>(remainder);  // 0 <= remainder < n
  py::object one_more = add(equal_value, py::int_(1));
  std::vector<py::object> values(n, equal_value);
  for (size_t i = 0; i < extra; ++i) values[i] = one_more;
  return values;
}

// Truncates each exact share, then hands out what is missing by largest fraction. Weights 5, 3, 2
// with 7 shots give 3.5, 2.1, 1.4, truncated to 3, 2, 1; the one missing shot goes to the .5, so
// 4, 2, 1. The caller ensures a nonzero total, hence at least one weight.
std::vector<py::object> proportional_split(const std::vector<double> &weights, double total,
                                           py::handle shots) {
  const size_t n = weights.size();
  const double shots_value = as_double(shots);
  std::vector<double> products(n);
  std::vector<py::object> values(n);
  py::object assigned = py::int_(0);
  for (size_t i = 0; i < n; ++i) {
    products[i] = weights[i] / total * shots_value;
    // Raises for NaN or infinity, so the sort below compares finite fractions only; a NaN would
    // break its ordering.
    values[i] = python_int(PyLong_FromDouble(products[i]));  // int(): truncation, any size
    assigned = add(assigned, values[i]);
  }
  // Computed on Python integers, so the sum stays exact even where shots is too large for a double
  // to hold exactly.
  py::object difference = subtract(shots, assigned);
  const int sign = PyObject_RichCompareBool(difference.ptr(), py::int_(0).ptr(), Py_GT)   ? 1
                   : PyObject_RichCompareBool(difference.ptr(), py::int_(0).ptr(), Py_LT) ? -1
                                                                                          : 0;
  if (sign == 0) return values;
  std::vector<double> fractions(n);
  for (size_t i = 0; i < n; ++i) fractions[i] = products[i] - std::trunc(products[i]);
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  // Stable, so that equal fractions are served in input order and the result is repeatable.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return fractions[a] > fractions[b]; });
  // Walking the order |difference| times, wrapping round, gives every entry the same number
  // of whole rounds and the first `rest` entries one step more.
  py::object steps = python_int(PyNumber_Absolute(difference.ptr()));
  // For n = 3 and a difference of 5 this is (1, 2): the first two entries in the order change by
  // 2, the last by 1. For -5 the same amounts are subtracted.
  py::tuple rounds_rest = python_int(PyNumber_Divmod(steps.ptr(), py::int_(n).ptr()));
  py::object rounds = rounds_rest[0];
  const size_t rest = py::cast<size_t>(rounds_rest[1]);
  py::object step = py::int_(sign);
  py::object whole = multiply(rounds, step);
  for (size_t s = 0; s < n; ++s) {
    py::object change = s < rest ? add(whole, step) : whole;
    values[order[s]] = add(values[order[s]], change);
  }
  return values;
}

py::object normalize_to_integers(py::handle data, py::handle shots_arg) {
  auto entries = entries_of(data);
  py::object shots = support::real_as_int(shots_arg, "shots");
  std::vector<double> weights;
  weights.reserve(entries.size());
  double total = 0.0;
  for (const auto &entry : entries) {
    weights.push_back(as_double(entry.second));
    total += weights.back();
  }
  // A zero total covers empty data, all-zero weights and weights that cancel out, such as 1 and
  // -1; dividing by it would give no usable shares.
  std::vector<py::object> values =
      total == 0.0 ? equal_split(shots, entries.size()) : proportional_split(weights, total, shots);
  py::dict result;
  for (size_t i = 0; i < entries.size(); ++i) result[entries[i].first] = values[i];
  return result;
}

// Pads to at least two digits: 1 becomes "q01", 100 becomes "q100".
py::str qubit_key(size_t position) {
  char text[32];
  std::snprintf(text, sizeof text, "q%02zu", position);
  return py::str(text);
}

// 0 or 1 for a character "0" or "1", -1 for any other.
int bit_value(py::handle character) {
  if (PyUnicode_Check(character.ptr()) && PyUnicode_GET_LENGTH(character.ptr()) == 1) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(character.ptr(), 0);
    return c == '0' ? 0 : c == '1' ? 1 : -1;
  }
  return -1;
}

// `bit` must be 0 or 1, since it indexes the pair unchecked. `pair` is borrowed from `stats`.
void add_count(py::dict &stats, size_t position, int bit, py::handle count) {
  py::str key = qubit_key(position);
  PyObject *pair = PyDict_GetItemWithError(stats.ptr(), key.ptr());
  if (!pair) {
    // A missing key returns null without setting an error, so KeyError is set here before
    // throwing.
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw py::error_already_set();
  }
  py::object sum = add(PyList_GET_ITEM(pair, bit), count);
  // PyList_SetItem steals the reference, hence the release.
  PyList_SetItem(pair, bit, sum.release().ptr());
}

// Sums the counts per position as [zeros, ones], the leftmost character being q01. {"01": 3, "11":
// 5} gives q01 [3, 5] and q02 [0, 8].
py::object extract_population_statistics(py::handle counts_data) {
  support::require_exact_or_none(counts_data, &PyDict_Type, "counts_data");
  py::dict stats;
  // The early return also guards the read of the first key below, which needs a non-empty
  // dictionary.
  if (counts_data.is_none() || PyDict_GET_SIZE(counts_data.ptr()) == 0) return stats;
  py::dict counts = py::reinterpret_borrow<py::dict>(counts_data);
  // The first key sets the width for all. A 0 or 1 beyond it in a longer key raises KeyError; a
  // shorter key leaves the later pairs unchanged.
  const size_t bits = py::len((*counts.begin()).first);
  for (size_t i = 1; i <= bits; ++i) {
    // A new list for each position, because add_count changes it in place.
    py::list pair(2);
    pair[0] = py::int_(0);
    pair[1] = py::int_(0);
    stats[qubit_key(i)] = pair;
  }
  for (auto item : counts) {
    size_t position = 0;
    for (py::handle character : item.first) {
      // Advances before the character is tested, so one that is neither 0 nor 1 adds no count but
      // still uses up a position.
      ++position;
      const int bit = bit_value(character);
      if (bit >= 0) add_count(stats, position, bit, item.second);
    }
  }
  return stats;
}

}  // namespace

SOLVARIN_MODULE(normalization, m) {
  support::def_fast(
      m, "normalize_to_integers", {"data", "shots"}, 2,
      [](const py::handle *args) { return normalize_to_integers(args[0], args[1]); },
      py::str("将字典中的数值按比例转换为整数，使其总和等于 shots。\n\n"
              "参数:\n"
              "    data: 字典，值可以是整数、浮点数或 numpy.float64 标量\n"
              "    shots: 目标总和（整数）\n\n"
              "返回:\n"
              "    转换后的字典，值为整数，且所有值之和等于 shots"));
  support::def_fast(
      m, "extract_population_statistics", {"counts_data"}, 1,
      [](const py::handle *args) { return extract_population_statistics(args[0]); },
      py::str("提取每个比特的布居统计。\n\n"
              "参数:\n"
              "    counts_data: 字典，键为比特串，值为计数\n\n"
              "返回:\n"
              "    每个比特的布居统计字典"));
}
