// The result object: field objects, their sweep arrays, and plain values (attachments).
#include "result.hpp"

namespace solvarin::result_module {

namespace {

// ---- Fields ----------------------------------------------------------------------------

// The field object of one column: a read-only ndarray of the held rows, carrying what its
// sweep array needs.
py::object make_field(const Store &store, const Column &column) {
  py::array rows = rows_view(column, store.length);
  py::object field = rows.attr("view")(g_field_class);
  std::vector<py::ssize_t> sweep = sweep_axes(store.dims, store.end());
  py::list axis_list;
  for (py::ssize_t axis : sweep) axis_list.append(axis);
  if (column.shape.width > 0) axis_list.append(column.shape.width);
  py::object dims_text = py::str(dims_to_python(store.dims));
  field.attr(kLayoutAttr) = py::make_tuple(py::tuple(axis_list), store.start,
                                           total_sweep_steps(store.dims, store.end()), dims_text);
  return field;
}

}  // namespace

const Column *resolve(const Store &store, py::handle key, std::string &name) {
  if (!PyUnicode_Check(key.ptr())) return nullptr;
  name = utf8_of(key);
  if (const Column *column = store.find(name)) return column;
  const std::string prefix = std::string(kDefaultCategory) + "/";
  if (name.rfind(prefix, 0) == 0) {
    name = name.substr(prefix.size());
    return store.find(name);
  }
  return nullptr;
}

py::object field_of(Store &store, py::handle key) {
  Guard guard(store);
  std::string name;
  const Column *column = resolve(store, key, name);
  if (!column)
    support::raise(PyExc_KeyError,
                   support::msg("exp_res_field_wrong", py::reinterpret_borrow<py::object>(key)));
  auto cached = store.field_cache.find(name);
  if (cached != store.field_cache.end()) return cached->second;
  py::object field = make_field(store, *column);
  store.field_cache.emplace(name, field);
  return field;
}

namespace {

// What a field's sweep array needs, as make_field records it. The record sits in the
// field's __dict__, where Python code can change it, so it is checked against the field's
// own rows before any byte is copied.
struct SweepLayout {
  std::vector<py::ssize_t> axes;  // the sweep axes, then the shot width for shot fields
  long long start = 0;            // step id of the field's first row
  long long total = 0;            // steps of the whole sweep
  py::object dims_text;
};

[[noreturn]] void raise_bad_layout() {
  support::raise(PyExc_ValueError, "The sweep layout of the field does not fit its rows.");
}

long long exact_int(py::handle value) {
  if (!PyLong_CheckExact(value.ptr())) raise_bad_layout();
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow != 0) raise_bad_layout();
  return n;
}

SweepLayout read_layout(py::handle record, const py::array &rows, ColumnShape &shape) {
  if (!PyTuple_CheckExact(record.ptr()) || PyTuple_GET_SIZE(record.ptr()) != 4) raise_bad_layout();
  py::tuple fields = py::reinterpret_borrow<py::tuple>(record);
  SweepLayout layout;
  if (!PyTuple_CheckExact(fields[0].ptr())) raise_bad_layout();
  for (py::handle axis : py::reinterpret_borrow<py::tuple>(fields[0])) {
    const long long n = exact_int(axis);
    if (n < 1 || n > kStepIdLimit) raise_bad_layout();
    layout.axes.push_back(static_cast<py::ssize_t>(n));
  }
  layout.start = exact_int(fields[1]);
  layout.total = exact_int(fields[2]);
  layout.dims_text = fields[3];

  // The rows: float64 or complex128 in native order, C-contiguous, (n,) or (n, width).
  const int num = rows.dtype().num();
  const char order = rows.dtype().byteorder();
  const int needed =
      py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
  if ((num != py::detail::npy_api::NPY_DOUBLE_ && num != py::detail::npy_api::NPY_CDOUBLE_) ||
      (order != '=' && order != '|') || (rows.flags() & needed) != needed || rows.ndim() < 1 ||
      rows.ndim() > 2 || (rows.ndim() == 2 && rows.shape(1) < 1)) {
    raise_bad_layout();
  }
  shape = {num == py::detail::npy_api::NPY_CDOUBLE_, rows.ndim() == 2 ? rows.shape(1) : 0};

  // The axes: the sweep's, whose product is the total, then the shot width.
  const size_t sweep_axes = layout.axes.size() - (shape.width > 0 ? 1 : 0);
  if (layout.axes.size() < (shape.width > 0 ? 2u : 1u)) raise_bad_layout();
  if (shape.width > 0 && layout.axes.back() != shape.width) raise_bad_layout();
  std::vector<long long> sweep(layout.axes.begin(), layout.axes.begin() + sweep_axes);
  std::optional<long long> size = sweep_size(sweep);
  if (!size || *size != layout.total) raise_bad_layout();
  return layout;
}

// The sweep array of a field: its rows placed at their step ids in a NaN-filled array of
// the sweep's shape; a plain view when the rows cover the sweep from step 0.
py::object sweep_array(py::array rows, py::handle record) {
  ColumnShape shape;
  SweepLayout layout = read_layout(record, rows, shape);
  const long long start = layout.start, total = layout.total;
  const py::ssize_t count = rows.shape(0);
  if (start < 0 || count > total - start) {
    support::raise(PyExc_ValueError, support::msg("exp_res_dim_unsupported", layout.dims_text));
  }
  py::tuple axes = py::cast(layout.axes);
  if (start == 0 && count == total) return rows.attr("reshape")(axes);
  Rows out = allocate_rows(shape, static_cast<py::ssize_t>(total));
  char *dest = out.data;
  const char *src = static_cast<const char *>(rows.data());
  const py::ssize_t row_bytes = shape.bytes_per_row();
  auto fill = [&] {
    fill_nan(dest, shape, start);
    std::memcpy(dest + start * row_bytes, src, static_cast<size_t>(count * row_bytes));
    fill_nan(dest + (start + count) * row_bytes, shape, total - start - count);
  };
  if (total * row_bytes >= kReleaseGilBytes) {
    py::gil_scoped_release release;
    fill();
  } else {
    fill();
  }
  return read_only_array(out.memory, out.data, shape, layout.axes);
}

}  // namespace

py::object field_reshape(py::object self, py::args args, py::kwargs kwargs) {
  py::object ndarray_reshape = numpy().attr("ndarray").attr("reshape");
  if (!args.empty() || !kwargs.empty()) return ndarray_reshape(self, *args, **kwargs);
  py::dict attrs = self.attr("__dict__");
  if (!attrs.contains(kLayoutAttr)) return numpy().attr("asarray")(self);
  if (attrs.contains(kSweepAttr)) return attrs[kSweepAttr];
  py::array rows = numpy().attr("asarray")(self);
  py::object swept = sweep_array(rows, attrs[kLayoutAttr]);
  attrs[kSweepAttr] = swept;
  return swept;
}

// ---- Plain values (attachment) ---------------------------------------------------------

// The items of a dict, or the entries of a list or tuple, as a new list or tuple holding
// its own references: walking it stays safe while other code changes the container.
py::list dict_items(py::handle dict) {
  py::list items = py::reinterpret_steal<py::list>(PyDict_Items(dict.ptr()));
  if (!items) throw py::error_already_set();
  return items;
}

py::tuple sequence_items(py::handle sequence) {
  py::tuple items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(sequence.ptr()));
  if (!items) throw py::error_already_set();
  return items;
}

namespace {

// A float or complex number (Python's or numpy's), as a complex value.
bool inexact_number(py::handle value, Py_complex &out) {
  PyObject *o = value.ptr();
  if (PyFloat_Check(o)) {
    out = {PyFloat_AS_DOUBLE(o), 0.0};
    return true;
  }
  const bool numpy_inexact = !PyComplex_Check(o) && py::isinstance(value, numpy().attr("inexact"));
  if (!PyComplex_Check(o) && !numpy_inexact) return false;
  out = PyComplex_AsCComplex(o);
  if (out.real == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return true;
}

}  // namespace

// Equality of plain values that holds NaN equal to NaN (in numbers and numeric arrays)
// and does not tell lists from tuples. Each pair of containers is one level of the
// interpreter's recursion guard: a container holding itself, or nesting beyond the
// recursion limit, raises RecursionError, as Python's own comparison does.
bool plain_equal(py::handle a, py::handle b) {
  if (a.ptr() == b.ptr()) return true;
  const bool a_array = py::isinstance<py::array>(a), b_array = py::isinstance<py::array>(b);
  if (a_array || b_array) {
    if (!a_array || !b_array) return false;
    try {
      return support::truth(numpy().attr("array_equal")(a, b, py::arg("equal_nan") = true));
    } catch (py::error_already_set &) {
      return support::truth(numpy().attr("array_equal")(a, b));
    }
  }
  if (PyDict_Check(a.ptr()) && PyDict_Check(b.ptr())) {
    if (PyDict_Size(a.ptr()) != PyDict_Size(b.ptr())) return false;
    support::RecursionGuard guard(" in comparison");
    for (py::handle item : dict_items(a)) {
      PyObject *key = PyTuple_GET_ITEM(item.ptr(), 0);
      PyObject *found = PyDict_GetItemWithError(b.ptr(), key);
      if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
      }
      py::object other = py::reinterpret_borrow<py::object>(found);  // b may change meanwhile
      if (!plain_equal(PyTuple_GET_ITEM(item.ptr(), 1), other)) return false;
    }
    return true;
  }
  const bool a_seq = PyList_Check(a.ptr()) || PyTuple_Check(a.ptr());
  const bool b_seq = PyList_Check(b.ptr()) || PyTuple_Check(b.ptr());
  if (a_seq && b_seq) {
    py::tuple x = sequence_items(a), y = sequence_items(b);
    if (x.size() != y.size()) return false;
    support::RecursionGuard guard(" in comparison");
    for (size_t i = 0; i < x.size(); ++i) {
      if (!plain_equal(x[i], y[i])) return false;
    }
    return true;
  }
  Py_complex x, y;
  if (inexact_number(a, x) && inexact_number(b, y))
    return same_value(x.real, y.real) && same_value(x.imag, y.imag);
  const int same = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (same < 0) throw py::error_already_set();
  return same != 0;
}

}  // namespace solvarin::result_module
