// The experiment result shared by the whole system: steps appended by the host's pusher,
// chunks loaded, order-checked and joined by the result pull and the local cache merge,
// fields read by key, shaped by the sweep, by plot windows and fitters.
#include "result_store.hpp"

#include <solvarin/support.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace py = pybind11;
namespace support = solvarin::support;

using namespace solvarin::result;

namespace {

constexpr const char *kStoreAttr = "_Result__store";
constexpr const char *kLayoutAttr = "_ResultField__layout";
constexpr const char *kSweepAttr = "_ResultField__sweep";
constexpr const char *kDefaultCategory = "Default";
// Copies below this size are not worth dropping the GIL for.
constexpr py::ssize_t kReleaseGilBytes = 1 << 20;
// Attachments and other plain values nest at most this deep (serialize, ==).
constexpr int kNestLimit = 100;

// Classes and types made at module init; kept for the life of the process. A second
// import (after the module is dropped from sys.modules) makes new Result and ResultField
// classes; results of every Result class made stay Results (g_result_classes).
py::handle g_result_class;
py::handle g_result_classes;  // a list
py::handle g_field_class;
py::handle g_numpy;
py::handle g_store_class;

py::module_ numpy() {
  return py::reinterpret_borrow<py::module_>(g_numpy);
}

[[noreturn]] void raise_data_wrong() {
  support::raise(PyExc_ValueError, support::msg("exp_res_data_wrong"));
}

std::string utf8_of(py::handle text) {
  Py_ssize_t size = 0;
  const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) throw py::error_already_set();
  return std::string(data, static_cast<size_t>(size));
}

// The name Python shows for the value's type (type(value).__name__).
std::string type_name(py::handle value) {
  return py::str(py::handle(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr()))).attr("__name__"))
      .cast<std::string>();
}

long long as_index(py::handle value) {
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  const long long result = PyLong_AsLongLong(index.ptr());
  if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
  return result;
}

py::object dims_to_python(const Dims &dims) {
  if (!dims) return py::none();
  py::list out;
  for (long long d : *dims) out.append(py::int_(d));
  return out;
}

bool is_int_like(py::handle value) {
  if (PyBool_Check(value.ptr())) return false;
  if (PyLong_Check(value.ptr())) return true;
  return py::isinstance(value, numpy().attr("integer"));
}

// None or a list/tuple of non-negative integers whose sweep fits kStepIdLimit steps;
// `bad` is called for anything else.
template <typename OnBad>
Dims parse_dims(py::handle dims, OnBad bad) {
  if (dims.is_none()) return std::nullopt;
  if (!PyList_Check(dims.ptr()) && !PyTuple_Check(dims.ptr())) bad();
  py::tuple items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(dims.ptr()));
  if (!items) throw py::error_already_set();
  std::vector<long long> out;
  for (py::handle item : items) {
    if (!is_int_like(item)) bad();
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(item.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    const long long d = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0 || d < 0) bad();
    out.push_back(d);
  }
  if (!sweep_size(out)) bad();
  return out;
}

// A step id given by a caller (the constructor's item_id_start).
long long step_id_arg(py::handle value, const char *name) {
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  const long long id = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (id == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || !step_id_in_range(id))
    support::raise(PyExc_OverflowError, std::string(name) + " is out of range");
  return id;
}

Dims parse_constructor_dims(py::handle dims) {
  return parse_dims(dims, [&] {
    support::raise(PyExc_ValueError, support::msg("exp_res_dim_unsupported", py::str(dims)));
  });
}

// ---- The store of a Result instance ----------------------------------------------------

std::shared_ptr<Store> store_of(py::handle self) {
  return self.attr(kStoreAttr).cast<std::shared_ptr<Store>>();
}

bool is_result(py::handle value) {
  py::tuple classes = py::tuple(py::reinterpret_borrow<py::list>(g_result_classes));
  return support::is_instance(value, classes);
}

// Copies `bytes` bytes, without the GIL when that is worth it.
void copy_bytes(char *dest, const void *src, size_t bytes) {
  if (bytes >= static_cast<size_t>(kReleaseGilBytes)) {
    py::gil_scoped_release release;
    std::memcpy(dest, src, bytes);
  } else {
    std::memcpy(dest, src, bytes);
  }
}

// A copy of a column's first `rows` rows in fresh memory, with no spare rows.
Column own_copy(const Column &column, py::ssize_t rows) {
  Rows fresh = allocate_rows(column.shape, rows);
  copy_bytes(fresh.data, column.data, static_cast<size_t>(rows * column.shape.bytes_per_row()));
  return {column.key, column.name, column.shape, fresh.memory, rows, fresh.data};
}

// A shallow clone shares the rows below the length, which never change; a deep one copies
// them, so it shares no memory with the source at all.
std::shared_ptr<Store> clone_store(Store &source, bool deep) {
  Snapshot snap = snapshot_of(source);
  auto store = std::make_shared<Store>();
  store->complete = snap.complete;
  store->final = snap.final;
  store->chunk_id = snap.chunk_id;
  store->start = snap.start;
  store->length = snap.length;
  store->dims = snap.dims;
  // A shared column gets no spare capacity, so the copy's first append moves it to memory
  // of its own.
  for (Column column : snap.columns) {
    if (deep) column = own_copy(column, snap.length);
    column.capacity = snap.length;
    store->index[column.name] = store->columns.size();
    store->columns.push_back(std::move(column));
  }
  return store;
}

// ---- Appending -------------------------------------------------------------------------

// One field's rows in an incoming span; `owner` keeps the memory alive.
struct Source {
  py::str key;
  std::string name;
  ColumnShape shape;
  const char *data = nullptr;
  py::object owner;
};

// Rows placed at `offset` (counted from the store's current length); rows between
// spans, and fields a span lacks, hold NaN.
struct Span {
  py::ssize_t offset = 0;
  py::ssize_t rows = 0;
  std::vector<Source> fields;
};

enum class Growth { Amortised, Exact };

struct ColumnPlan {
  py::str key;
  std::string name;
  ColumnShape shape;
  bool existing = false;
  bool moved = false;  // gets fresh memory
  py::object memory;
  py::ssize_t capacity = 0;
  char *data = nullptr;
};

py::ssize_t new_capacity(py::ssize_t needed, py::ssize_t old_capacity, Growth growth) {
  if (growth == Growth::Exact) return needed;
  return std::max({needed, 2 * old_capacity, py::ssize_t{16}});
}

// The columns after the append: every existing one, then the new keys in order of first
// appearance, each with the width it must keep and complex once any source is.
std::vector<ColumnPlan> plan_columns(const Store &store, const std::vector<Span> &spans) {
  std::vector<ColumnPlan> plans;
  std::unordered_map<std::string, size_t> where = store.index;
  for (const Column &column : store.columns) {
    plans.push_back({column.key, column.name, column.shape, true, false, column.memory,
                     column.capacity, column.data});
  }
  for (const Span &span : spans) {
    for (const Source &source : span.fields) {
      auto found = where.find(source.name);
      if (found == where.end()) {
        where.emplace(source.name, plans.size());
        plans.push_back({source.key, source.name, source.shape, false, true});
        continue;
      }
      ColumnPlan &plan = plans[found->second];
      if (plan.shape.width != source.shape.width) raise_data_wrong();
      plan.shape.complex = plan.shape.complex || source.shape.complex;
    }
  }
  return plans;
}

// Appends the spans to the store: every check and allocation comes first, so a refusal
// or a failed allocation leaves the store as it was. Called with the store's mutex held.
void append_spans(Store &store, py::ssize_t added, const std::vector<Span> &spans, Growth growth) {
  const py::ssize_t old_length = store.length;
  py::ssize_t new_length = 0;
  long long new_end = 0;
  if (added < 0 || __builtin_add_overflow(old_length, added, &new_length) ||
      __builtin_add_overflow(store.start, static_cast<long long>(new_length) - 1, &new_end) ||
      !step_id_in_range(new_end)) {
    support::raise(PyExc_OverflowError, "step ids of the result are out of range");
  }
  std::vector<ColumnPlan> plans = plan_columns(store, spans);

  std::vector<RowTask> tasks;
  py::ssize_t bytes = 0;
  for (size_t i = 0; i < plans.size(); ++i) {
    ColumnPlan &plan = plans[i];
    const Column *old = plan.existing ? &store.columns[i] : nullptr;
    if (old && (plan.capacity < new_length || plan.shape.complex != old->shape.complex)) {
      plan.moved = true;
    }
    if (plan.moved) {
      plan.capacity = new_capacity(new_length, old ? old->capacity : 0, growth);
      Rows fresh = allocate_rows(plan.shape, plan.capacity);
      plan.memory = std::move(fresh.memory);
      plan.data = fresh.data;
      tasks.push_back({plan.data, plan.shape, old ? old->data : nullptr,
                       old ? old->shape : plan.shape, old_length});
    }
    // The new rows, span by span.
    py::ssize_t row = old_length;
    auto at_row = [&](py::ssize_t r) { return plan.data + r * plan.shape.bytes_per_row(); };
    for (const Span &span : spans) {
      const py::ssize_t span_row = old_length + span.offset;
      if (span_row > row)
        tasks.push_back({at_row(row), plan.shape, nullptr, plan.shape, span_row - row});
      const Source *source = nullptr;
      for (const Source &candidate : span.fields) {
        if (candidate.name == plan.name) source = &candidate;
      }
      tasks.push_back({at_row(span_row), plan.shape, source ? source->data : nullptr,
                       source ? source->shape : plan.shape, span.rows});
      row = span_row + span.rows;
    }
    if (new_length > row)
      tasks.push_back({at_row(row), plan.shape, nullptr, plan.shape, new_length - row});
    bytes += new_length * plan.shape.bytes_per_row();
  }

  if (bytes >= kReleaseGilBytes) {
    py::gil_scoped_release release;
    run_tasks(tasks);
  } else {
    run_tasks(tasks);
  }

  std::vector<Column> columns;
  columns.reserve(plans.size());
  store.index.clear();
  for (ColumnPlan &plan : plans) {
    store.index[plan.name] = columns.size();
    columns.push_back({plan.key, plan.name, plan.shape, plan.memory, plan.capacity, plan.data});
  }
  store.columns = std::move(columns);
  store.length = new_length;
  store.changed();
}

Span span_of(const Snapshot &snap, py::ssize_t offset) {
  Span span;
  span.offset = offset;
  span.rows = snap.length;
  for (const Column &column : snap.columns) {
    span.fields.push_back({column.key, column.name, column.shape, column.data, column.memory});
  }
  return span;
}

// ---- Converting put_data input ---------------------------------------------------------

bool is_numeric_kind(char kind) {
  return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'c';
}

// The dtype kind letter of an array or numpy scalar.
char dtype_kind(py::handle value) {
  if (py::isinstance<py::array>(value))
    return py::reinterpret_borrow<py::array>(value).dtype().kind();
  return py::reinterpret_borrow<py::dtype>(value.attr("dtype")).kind();
}

// One entry of a field's list: a number or a row of numbers.
struct Entry {
  bool row = false;
  bool complex = false;
  std::complex<double> value;
  py::array values;  // the row, 1-D
};

bool read_number(py::handle item, Entry &entry) {
  PyObject *o = item.ptr();
  if (PyFloat_Check(o)) {
    entry.value = PyFloat_AS_DOUBLE(o);
    return true;
  }
  if (PyLong_Check(o)) {  // bool included
    const double v = PyLong_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    entry.value = v;
    return true;
  }
  if (PyComplex_Check(o)) {
    entry.value = {PyComplex_RealAsDouble(o), PyComplex_ImagAsDouble(o)};
    entry.complex = true;
    return true;
  }
  if (!py::isinstance(item, numpy().attr("generic"))) return false;
  const char kind = dtype_kind(item);
  if (!is_numeric_kind(kind)) return false;
  if (kind == 'c') {
    Py_complex c = PyComplex_AsCComplex(o);
    if (PyErr_Occurred()) throw py::error_already_set();
    entry.value = {c.real, c.imag};
    entry.complex = true;
  } else {
    const double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    entry.value = v;
  }
  return true;
}

bool read_row(py::handle item, Entry &entry) {
  if (!PyList_Check(item.ptr()) && !PyTuple_Check(item.ptr()) && !py::isinstance<py::array>(item)) {
    return false;
  }
  py::array row;
  try {
    row = numpy().attr("asarray")(item);
  } catch (py::error_already_set &) {
    return false;  // ragged or odd contents
  }
  const char kind = dtype_kind(row);
  if (!is_numeric_kind(kind) || row.ndim() != 1 || row.shape(0) < 1) return false;
  entry.row = true;
  entry.complex = kind == 'c';
  entry.values = row;
  return true;
}

struct Incoming {
  py::str key;
  ColumnShape shape;
  py::array values;  // (N,) or (N, width), float64 or complex128, C order
};

[[noreturn]] void raise_type_wrong(py::handle key, size_t index, py::handle item,
                                   const std::string &expected) {
  support::raise(PyExc_ValueError,
                 support::msg("exp_res_type_wrong", py::reinterpret_borrow<py::object>(key), index,
                              type_name(item), expected));
}

Incoming convert_array(py::str key, py::array value) {
  const char kind = dtype_kind(value);
  if (!is_numeric_kind(kind) || value.ndim() > 2 || (value.ndim() == 2 && value.shape(1) < 1)) {
    py::object first = value.attr("__getitem__")(0);
    raise_type_wrong(key, 0, first, "number");
  }
  Incoming in{key, {kind == 'c', value.ndim() == 2 ? value.shape(1) : 0}, {}};
  in.values = numpy().attr("ascontiguousarray")(value, in.shape.complex ? "complex128" : "float64");
  return in;
}

Incoming convert_sequence(py::str key, py::sequence items) {
  const size_t count = py::len(items);
  std::vector<Entry> entries(count);
  std::string expected = "number";
  for (size_t i = 0; i < count; ++i) {
    py::object item = items[i];
    if (!read_number(item, entries[i]) && !read_row(item, entries[i])) {
      raise_type_wrong(key, i, item, expected);
    }
    if (i == 0) expected = type_name(item);
  }
  ColumnShape shape;
  if (count > 0 && entries[0].row) shape.width = entries[0].values.shape(0);
  for (const Entry &entry : entries) {
    const py::ssize_t width = entry.row ? entry.values.shape(0) : 0;
    if (width != shape.width) raise_data_wrong();  // shots beside numbers, or rows of other lengths
    shape.complex = shape.complex || entry.complex;
  }
  Rows fresh = allocate_rows(shape, static_cast<py::ssize_t>(count));
  char *out = fresh.data;
  const char *dtype = shape.complex ? "complex128" : "float64";
  for (size_t i = 0; i < count; ++i) {
    char *dest = out + static_cast<py::ssize_t>(i) * shape.bytes_per_row();
    const Entry &entry = entries[i];
    if (entry.row) {
      py::array row = numpy().attr("ascontiguousarray")(entry.values, dtype);
      std::memcpy(dest, row.data(), static_cast<size_t>(shape.bytes_per_row()));
    } else if (shape.complex) {
      std::memcpy(dest, &entry.value, sizeof(std::complex<double>));
    } else {
      const double re = entry.value.real();
      std::memcpy(dest, &re, sizeof(double));
    }
  }
  return {key, shape, rows_array(fresh.memory, fresh.data, shape, static_cast<py::ssize_t>(count))};
}

bool is_sequence_value(py::handle value) {
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) return true;
  return py::isinstance<py::array>(value) && py::reinterpret_borrow<py::array>(value).ndim() >= 1;
}

// Checks and converts the whole mapping before the result is touched.
std::vector<Incoming> convert_put_data(py::handle data, py::ssize_t &steps) {
  py::object mapping_abc = support::module_attr("collections.abc", "Mapping");
  if (!py::isinstance(data, mapping_abc)) {
    support::raise(PyExc_TypeError, support::msg("exp_res_input_wrong"));
  }
  py::list items = py::list(data.attr("items")());
  if (items.empty()) support::raise(PyExc_ValueError, support::msg("exp_res_input_empty_dict"));

  py::dict lengths;
  std::vector<std::pair<py::str, py::object>> fields;
  for (py::handle item : items) {
    py::object key = item.attr("__getitem__")(0);
    py::object value = item.attr("__getitem__")(1);
    if (!PyUnicode_Check(key.ptr()))
      support::raise(PyExc_TypeError, support::msg("exp_res_input_wrong"));
    if (!is_sequence_value(value)) {
      support::raise(PyExc_ValueError, support::msg("exp_res_field_data_wrong", key));
    }
    lengths[key] = py::len(value);
    fields.emplace_back(py::reinterpret_borrow<py::str>(key), value);
  }
  steps = static_cast<py::ssize_t>(py::len(fields.front().second));
  for (const auto &field : fields) {
    if (static_cast<py::ssize_t>(py::len(field.second)) != steps) {
      py::str text = support::msg("exp_res_length_wrong");
      support::raise(PyExc_ValueError,
                     py::str(text.attr("__add__")(" ").attr("__add__")(py::str(lengths))));
    }
  }
  if (steps == 0) return {};  // nothing to append, and no entry to check

  std::vector<Incoming> out;
  for (auto &[key, value] : fields) {
    if (py::isinstance<py::array>(value) && dtype_kind(value) != 'O') {
      out.push_back(convert_array(key, py::reinterpret_borrow<py::array>(value)));
    } else {
      out.push_back(convert_sequence(key, py::sequence(value)));
    }
  }
  return out;
}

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

// A copy of `value` made of plain values only: numbers, text, bytes, None, lists, dicts
// and numeric arrays. numpy scalars become numbers; tuples become lists. Anything else,
// or nesting deeper than kNestLimit (a container holding itself), calls `bad`.
template <typename OnBad>
py::object plain_copy(py::handle value, OnBad &bad, int depth = 0) {
  if (depth > kNestLimit) bad(value);
  PyObject *o = value.ptr();
  PyTypeObject *type = Py_TYPE(o);
  if (o == Py_None || type == &PyBool_Type || type == &PyLong_Type || type == &PyFloat_Type ||
      type == &PyComplex_Type || type == &PyUnicode_Type || type == &PyBytes_Type) {
    return py::reinterpret_borrow<py::object>(value);
  }
  if (PyDict_Check(o)) {
    py::dict out;
    for (py::handle item : dict_items(value)) {
      out[plain_copy(PyTuple_GET_ITEM(item.ptr(), 0), bad, depth + 1)] =
          plain_copy(PyTuple_GET_ITEM(item.ptr(), 1), bad, depth + 1);
    }
    return out;
  }
  if (PyList_Check(o) || PyTuple_Check(o)) {
    py::list out;
    for (py::handle item : sequence_items(value)) out.append(plain_copy(item, bad, depth + 1));
    return out;
  }
  if (py::isinstance<py::array>(value)) {
    if (!is_numeric_kind(dtype_kind(value))) bad(value);
    return numpy().attr("array")(value);
  }
  if (py::isinstance(value, numpy().attr("generic"))) {
    if (!is_numeric_kind(dtype_kind(value))) {
      if (py::isinstance(value, numpy().attr("str_"))) return py::str(value);
      bad(value);
    }
    return value.attr("item")();
  }
  // Subclasses of the plain types (an IntEnum, a str subclass) travel as their base value.
  if (PyBool_Check(o)) return py::bool_(support::truth(value));
  if (PyLong_Check(o)) return py::reinterpret_steal<py::object>(PyNumber_Index(o));
  if (PyFloat_Check(o)) return py::float_(PyFloat_AsDouble(o));
  if (PyUnicode_Check(o)) return py::reinterpret_steal<py::object>(PyUnicode_FromObject(o));
  if (PyBytes_Check(o))
    return py::bytes(py::reinterpret_borrow<py::bytes>(value).cast<std::string>());
  if (PyComplex_Check(o))
    return py::reinterpret_steal<py::object>(
        PyComplex_FromDoubles(PyComplex_RealAsDouble(o), PyComplex_ImagAsDouble(o)));
  bad(value);
  return py::none();
}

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

// Equality of plain values that holds NaN equal to NaN (in numbers and numeric arrays)
// and does not tell lists from tuples. A container holding itself, or nesting deeper
// than kNestLimit, raises RecursionError, as Python's own comparison does.
bool plain_equal(py::handle a, py::handle b, int depth = 0) {
  if (a.ptr() == b.ptr()) return true;
  if (depth > kNestLimit)
    support::raise(PyExc_RecursionError, "maximum recursion depth exceeded in comparison");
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
    for (py::handle item : dict_items(a)) {
      PyObject *key = PyTuple_GET_ITEM(item.ptr(), 0);
      PyObject *found = PyDict_GetItemWithError(b.ptr(), key);
      if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
      }
      py::object other = py::reinterpret_borrow<py::object>(found);  // b may change meanwhile
      if (!plain_equal(PyTuple_GET_ITEM(item.ptr(), 1), other, depth + 1)) return false;
    }
    return true;
  }
  const bool a_seq = PyList_Check(a.ptr()) || PyTuple_Check(a.ptr());
  const bool b_seq = PyList_Check(b.ptr()) || PyTuple_Check(b.ptr());
  if (a_seq && b_seq) {
    py::tuple x = sequence_items(a), y = sequence_items(b);
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (!plain_equal(x[i], y[i], depth + 1)) return false;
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

// ---- Serialised form -------------------------------------------------------------------

py::dict serialize(py::object self) {
  std::shared_ptr<Store> store = store_of(self);
  Snapshot snap = snapshot_of(*store, self);  // rows and attachment of one moment
  auto bad = [](py::handle value) {
    support::raise(PyExc_TypeError, "Attachment value of type '" + type_name(value) +
                                        "' cannot be stored in a result.");
  };
  py::dict data;
  for (const Column &column : snap.columns) data[column.key] = rows_view(column, snap.length);
  py::dict out;
  out["format"] = "vqres";
  out["version"] = 1;
  out["complete"] = py::bool_(snap.complete);
  out["final"] = py::bool_(snap.final);
  out["chunk_id"] = py::int_(snap.chunk_id);
  out["item_id_start"] = py::int_(snap.start);
  out["item_id_end"] = py::int_(snap.end());
  out["dims"] = dims_to_python(snap.dims);
  out["attachment"] = plain_copy(snap.attachment, bad);
  out["data"] = data;
  return out;
}

py::object required(py::dict map, const char *key) {
  PyObject *value = PyDict_GetItemString(map.ptr(), key);
  if (!value) raise_data_wrong();
  return py::reinterpret_borrow<py::object>(value);
}

bool read_flag(py::dict map, const char *key) {
  py::object value = required(map, key);
  if (!PyBool_Check(value.ptr()) && !py::isinstance(value, numpy().attr("bool_")))
    raise_data_wrong();
  return support::truth(value);
}

long long read_int(py::dict map, const char *key) {
  py::object value = required(map, key);
  if (!is_int_like(value)) raise_data_wrong();
  return as_index(value);
}

// A column from a serialised array, its rows copied into memory of the column's own: the
// arrays of a map (or a decoded file) may be writeable or belong to someone else.
Column column_from(py::str key, py::handle value, py::ssize_t rows) {
  if (!py::isinstance<py::array>(value) && !PyList_Check(value.ptr()) &&
      !PyTuple_Check(value.ptr())) {
    raise_data_wrong();
  }
  py::array array;
  if (py::isinstance<py::array>(value)) {
    array = py::reinterpret_borrow<py::array>(value);
  } else {
    try {
      array = numpy().attr("asarray")(value);
    } catch (py::error_already_set &caught) {
      support::raise_in_handler(PyExc_ValueError, support::msg("exp_res_data_wrong"), caught);
    }
  }
  const char kind = array.dtype().kind();
  if (!is_numeric_kind(kind) || array.ndim() < 1 || array.ndim() > 2) raise_data_wrong();
  if (array.shape(0) != rows || (array.ndim() == 2 && array.shape(1) < 1)) raise_data_wrong();
  ColumnShape shape{kind == 'c', array.ndim() == 2 ? array.shape(1) : 0};
  py::array source = numpy().attr("ascontiguousarray")(array, dtype_of(shape));
  Rows fresh = allocate_rows(shape, rows);
  copy_bytes(fresh.data, source.data(), static_cast<size_t>(rows * shape.bytes_per_row()));
  return {key, utf8_of(key), shape, fresh.memory, rows, fresh.data};
}

// Fills `target` (a new instance) from a serialised map; nothing of the map is shared.
void fill_from_map(py::object target, py::handle value) {
  if (!PyDict_Check(value.ptr())) raise_data_wrong();
  py::dict map = py::reinterpret_borrow<py::dict>(value);
  py::object format = required(map, "format");
  if (!PyUnicode_Check(format.ptr()) || format.cast<std::string>() != "vqres") raise_data_wrong();
  if (read_int(map, "version") != 1) raise_data_wrong();
  auto store = std::make_shared<Store>();
  store->complete = read_flag(map, "complete");
  store->final = read_flag(map, "final");
  store->chunk_id = read_int(map, "chunk_id");
  store->start = read_int(map, "item_id_start");
  const long long end = read_int(map, "item_id_end");
  // Ids within range keep every later sum of them exact.
  if (!step_id_in_range(store->start) || !step_id_in_range(end) || end < store->start - 1)
    raise_data_wrong();
  store->length = static_cast<py::ssize_t>(end - store->start + 1);
  store->dims = parse_dims(required(map, "dims"), [] { raise_data_wrong(); });
  auto bad = [](py::handle) { raise_data_wrong(); };
  py::object attachment = required(map, "attachment");
  if (!PyDict_Check(attachment.ptr())) raise_data_wrong();
  attachment = plain_copy(attachment, bad);
  py::object data = required(map, "data");
  if (!PyDict_Check(data.ptr())) raise_data_wrong();
  for (auto item : py::reinterpret_borrow<py::dict>(data)) {
    if (!PyUnicode_Check(item.first.ptr())) raise_data_wrong();
    py::str key = py::reinterpret_borrow<py::str>(item.first);
    Column column = column_from(key, item.second, store->length);
    store->index[column.name] = store->columns.size();
    store->columns.push_back(std::move(column));
  }
  // Every step held is a row of every field: steps without any field are a map that
  // claims what it does not hold.
  if (store->length > 0 && store->columns.empty()) raise_data_wrong();
  target.attr(kStoreAttr) = store;
  target.attr("attachment") = attachment;
}

py::object deserialize(py::object cls, py::object map) {
  py::object result = cls();
  try {
    fill_from_map(result, map);
  } catch (py::error_already_set &caught) {
    if (support::matches(caught, PyExc_ValueError)) throw;
    support::raise_in_handler(PyExc_ValueError, support::msg("exp_res_data_wrong"), caught);
  }
  return result;
}

// ---- Result files ----------------------------------------------------------------------
//
// A result file is the msgpack form of the serialised map, each array written as the map
// msgpack-numpy uses ({b"nd": True, b"type", b"kind", b"shape", b"data"}), so files pass
// between this class and tools built on msgpack-numpy. Reading never unpickles anything:
// files come from the service and the local cache, and msgpack-numpy's own decoder would
// run a pickle stream stored as an object array.

py::object encode_for_file(py::object value) {
  if (py::isinstance<py::array>(value)) {
    py::array array = py::reinterpret_borrow<py::array>(value);
    if (!is_numeric_kind(dtype_kind(array))) {
      support::raise(PyExc_TypeError,
                     std::string("can not serialize '") + type_name(value) + "' object");
    }
    py::dict out;
    out[py::bytes("nd")] = true;
    out[py::bytes("type")] = array.attr("dtype").attr("str");
    out[py::bytes("kind")] = py::bytes("");
    out[py::bytes("shape")] = py::list(array.attr("shape"));
    if (support::truth(array.attr("flags").attr("c_contiguous"))) {
      out[py::bytes("data")] = py::memoryview(array.attr("data"));
    } else {
      out[py::bytes("data")] = array.attr("tobytes")();
    }
    return out;
  }
  if (py::isinstance(value, numpy().attr("generic")) && is_numeric_kind(dtype_kind(value))) {
    py::dict out;
    out[py::bytes("nd")] = false;
    out[py::bytes("type")] = value.attr("dtype").attr("str");
    out[py::bytes("data")] = value.attr("tobytes")();
    return out;
  }
  if (PyComplex_Check(value.ptr())) {
    py::dict out;
    out[py::bytes("complex")] = true;
    out[py::bytes("data")] = py::repr(value);
    return out;
  }
  support::raise(PyExc_TypeError,
                 std::string("can not serialize '") + type_name(value) + "' object");
}

[[noreturn]] void refuse_map(const std::string &why) {
  support::raise(PyExc_ValueError, "Result file holds " + why + ".");
}

// The numpy dtype of an array map's type text, when it is a plain numeric one. Files use a
// handful of type texts, so the answers are kept (a bounded number of them).
py::dtype accepted_dtype(py::handle type) {
  static py::handle cache = py::dict().release();
  py::dict known = py::reinterpret_borrow<py::dict>(cache);
  if (known.contains(type)) return known[type];
  py::dtype dtype;
  try {
    dtype = py::dtype::from_args(py::reinterpret_borrow<py::object>(type));
  } catch (py::error_already_set &caught) {
    support::raise_in_handler(PyExc_ValueError, "Result file holds an unknown array type.", caught);
  }
  if (!is_numeric_kind(dtype.kind()) || dtype.has_fields() || !dtype.attr("subdtype").is_none() ||
      dtype.itemsize() <= 0) {
    refuse_map("an array type that is not accepted");
  }
  if (known.size() < 64) known[type] = dtype;
  return dtype;
}

// The byte-string keys of msgpack-numpy's maps, made once.
struct MapKeys {
  py::handle nd = py::bytes("nd").release();
  py::handle type = py::bytes("type").release();
  py::handle kind = py::bytes("kind").release();
  py::handle shape = py::bytes("shape").release();
  py::handle data = py::bytes("data").release();
  py::handle complex = py::bytes("complex").release();
};

const MapKeys &map_keys() {
  static const MapKeys keys;
  return keys;
}

PyObject *entry(py::dict map, py::handle key) {
  PyObject *value = PyDict_GetItemWithError(map.ptr(), key.ptr());
  if (!value && PyErr_Occurred()) throw py::error_already_set();
  return value;  // borrowed; nullptr when absent
}

PyObject *required_entry(py::dict map, py::handle key) {
  PyObject *value = entry(map, key);
  if (!value) refuse_map("an array map that is not well formed");
  return value;
}

py::object decode_array(py::dict map, const MapKeys &keys) {
  PyObject *kind = entry(map, keys.kind);
  if (kind && (!PyBytes_Check(kind) || PyBytes_GET_SIZE(kind) != 0))
    refuse_map("an array of a kind that is not accepted");
  PyObject *type = required_entry(map, keys.type);
  if (!PyUnicode_Check(type)) refuse_map("an array type that is not accepted");
  py::dtype dtype = accepted_dtype(type);
  PyObject *data = required_entry(map, keys.data);
  if (!PyBytes_Check(data)) refuse_map("array data that is not bytes");
  py::handle data_obj(data);
  const py::ssize_t itemsize = dtype.itemsize();
  const py::ssize_t size = PyBytes_GET_SIZE(data);
  PyObject *nd = required_entry(map, keys.nd);
  if (nd == Py_False) {  // a numpy scalar
    if (size != itemsize) refuse_map("a number whose data does not fit its type");
    return numpy().attr("frombuffer")(data_obj, dtype).attr("__getitem__")(0).attr("item")();
  }
  if (nd != Py_True) refuse_map("an array map that is not well formed");
  PyObject *shape = required_entry(map, keys.shape);
  if (!PyList_Check(shape) && !PyTuple_Check(shape))
    refuse_map("an array shape that is not a list");
  py::ssize_t count = 1;
  py::list dims;
  for (py::handle d : py::reinterpret_borrow<py::sequence>(shape)) {
    if (!PyLong_Check(d.ptr()) || PyBool_Check(d.ptr()))
      refuse_map("an array shape that is not a list of sizes");
    const long long n = as_index(d);
    if (n < 0 || (n > 0 && count > std::numeric_limits<py::ssize_t>::max() / itemsize / n)) {
      refuse_map("an array shape that does not fit its data");
    }
    count *= static_cast<py::ssize_t>(n);
    dims.append(n);
  }
  if (count * itemsize != size) refuse_map("an array shape that does not fit its data");
  py::object array = numpy().attr("frombuffer")(data_obj, dtype);
  if (dims.size() != 1) array = array.attr("reshape")(py::tuple(dims));
  const char order = dtype.byteorder();
  if (order != '=' && order != '|') array = array.attr("astype")(dtype.attr("newbyteorder")("="));
  return array;
}

// object_hook of the reader: builds numeric arrays and numbers, refuses every other kind.
py::object decode_map(py::dict map) {
  const MapKeys &keys = map_keys();
  if (entry(map, keys.nd)) return decode_array(map, keys);
  if (entry(map, keys.complex)) {
    PyObject *text = required_entry(map, keys.data);
    if (!PyUnicode_Check(text)) refuse_map("a complex number that is not text");
    return support::module_attr("builtins", "complex")(py::handle(text));
  }
  return map;
}

py::object refuse_ext(py::object code, py::object) {
  support::raise(PyExc_ValueError, "Result file holds an extension type (" +
                                       py::str(code).cast<std::string>() + ").");
}

// The whole file, read with the GIL released (pulls download and load chunks on worker
// threads). Errors are the OSError that open() or read() would give.
py::bytes read_whole_file(py::object path) {
  const std::string name = support::fspath(path);
  int error = 0;
  int fd = -1;
  off_t size = 0;
  {
    py::gil_scoped_release release;
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0) {
      error = errno;
    } else if (::fstat(fd, &info) != 0) {
      error = errno;
    } else if (S_ISREG(info.st_mode)) {
      size = info.st_size;
    }
  }
  auto fail = [&]() -> py::bytes {
    if (fd >= 0) ::close(fd);
    errno = error;
    py::object filename = support::module_attr("os", "fspath")(path);
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    throw py::error_already_set();
  };
  if (error != 0) return fail();
  std::string rest;  // whatever lies past the size seen at opening (or a file of no size)
  PyObject *raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (!raw) {
    ::close(fd);
    throw py::error_already_set();
  }
  py::bytes bytes = py::reinterpret_steal<py::bytes>(raw);
  size_t got = 0;
  {
    py::gil_scoped_release release;
    char *out = PyBytes_AS_STRING(raw);
    while (got < static_cast<size_t>(size)) {
      ssize_t n = ::read(fd, out + got, static_cast<size_t>(size) - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error = errno;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    char chunk[1 << 16];
    while (error == 0 && got == static_cast<size_t>(size)) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error = errno;
      if (n <= 0) break;
      rest.append(chunk, static_cast<size_t>(n));
    }
  }
  if (error != 0) return fail();
  ::close(fd);
  if (got == static_cast<size_t>(size) && rest.empty()) return bytes;
  std::string all(PyBytes_AS_STRING(raw), got);
  all += rest;
  return py::bytes(all);
}

py::object unpack_file_bytes(py::bytes raw) {
  py::object unpackb = support::module_attr("msgpack", "unpackb");
  try {
    static py::handle object_hook = py::cpp_function(&decode_map).release();
    static py::handle ext_hook = py::cpp_function(&refuse_ext).release();
    return unpackb(raw, py::arg("raw") = false, py::arg("strict_map_key") = false,
                   py::arg("object_hook") = object_hook, py::arg("ext_hook") = ext_hook);
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception)) throw;
    support::raise_from(PyExc_ValueError, support::msg("exp_res_data_wrong"), caught);
  }
}

py::object load_from_file(py::object cls, py::object path) {
  py::object map = unpack_file_bytes(read_whole_file(path));
  py::object result = cls();
  try {
    fill_from_map(result, map);
  } catch (py::error_already_set &caught) {
    if (support::matches(caught, PyExc_ValueError)) throw;
    support::raise_in_handler(PyExc_ValueError, support::msg("exp_res_data_wrong"), caught);
  }
  return result;
}

// msgpack-python's own nesting limit.
constexpr int kPackNestLimit = 511;

bool is_plain_ndarray(PyObject *o) {
  return Py_TYPE(o) == reinterpret_cast<PyTypeObject *>(py::detail::npy_api::get().PyArray_Type_);
}

// True when `value` is made only of what serialize() itself gives: dicts, lists, text,
// ints that msgpack can hold, floats, bools, None (each of exactly that type) and float64
// or complex128 arrays. FilePacker writes those; anything else (a subclass's serialize()
// may give memoryviews, bytes, other dtypes) goes to msgpack itself.
bool natively_packable(py::handle value, int depth = 0) {
  if (depth > kPackNestLimit) return false;
  PyObject *o = value.ptr();
  PyTypeObject *type = Py_TYPE(o);
  if (o == Py_None || type == &PyBool_Type || type == &PyFloat_Type || type == &PyUnicode_Type)
    return true;
  if (type == &PyLong_Type) {
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow <= 0) return overflow == 0;
    PyLong_AsUnsignedLongLong(o);
    if (!PyErr_Occurred()) return true;
    PyErr_Clear();
    return false;
  }
  if (type == &PyList_Type) {
    for (py::handle item : py::reinterpret_borrow<py::list>(value)) {
      if (!natively_packable(item, depth + 1)) return false;
    }
    return true;
  }
  if (type == &PyDict_Type) {
    for (auto item : py::reinterpret_borrow<py::dict>(value)) {
      if (!natively_packable(item.first, depth + 1) || !natively_packable(item.second, depth + 1))
        return false;
    }
    return true;
  }
  if (is_plain_ndarray(o)) {
    py::dtype dtype = py::reinterpret_borrow<py::array>(value).dtype();
    const char order = dtype.byteorder();
    return (dtype.num() == py::detail::npy_api::NPY_DOUBLE_ ||
            dtype.num() == py::detail::npy_api::NPY_CDOUBLE_) &&
           (order == '=' || order == '|');
  }
  return false;
}

// Writes a result file's bytes: the msgpack encoding (msgpack-python's defaults) of the
// serialised map, with arrays as msgpack-numpy's array maps, byte for byte what
// msgpack.packb(map, default=msgpack_numpy.encode) gives. Array data is copied once,
// straight from the column memory into the file, without the GIL.
class FilePacker {
 public:
  void pack(py::handle value, int depth = 0) {
    if (depth > kNestLimit) support::raise(PyExc_ValueError, "recursion limit exceeded");
    PyObject *o = value.ptr();
    if (o == Py_None) return byte(0xc0);
    if (PyBool_Check(o)) return byte(o == Py_True ? 0xc3 : 0xc2);
    if (PyLong_Check(o)) return pack_int(value);
    if (PyBytes_Check(o)) return pack_bin(PyBytes_AS_STRING(o), PyBytes_GET_SIZE(o));
    if (PyByteArray_Check(o)) return pack_bin(PyByteArray_AS_STRING(o), PyByteArray_GET_SIZE(o));
    if (PyUnicode_Check(o)) return pack_str(value);
    if (PyFloat_Check(o)) return pack_double(PyFloat_AS_DOUBLE(o));
    if (PyList_Check(o) || PyTuple_Check(o)) {
      py::sequence items = py::reinterpret_borrow<py::sequence>(value);
      header(py::len(items), 0x90, 0xdc, 0xdd);
      for (py::handle item : items) pack(item, depth + 1);
      return;
    }
    if (PyDict_Check(o)) {
      py::dict map = py::reinterpret_borrow<py::dict>(value);
      header(map.size(), 0x80, 0xde, 0xdf);
      for (auto item : map) {
        pack(item.first, depth + 1);
        pack(item.second, depth + 1);
      }
      return;
    }
    if (py::isinstance<py::array>(value))
      return pack_array(py::reinterpret_borrow<py::array>(value));
    // What msgpack-numpy's encoder gives for the rest (complex numbers); anything else is
    // refused as msgpack itself refuses it.
    pack(encode_for_file(py::reinterpret_borrow<py::object>(value)), depth + 1);
  }

  // The file's bytes as parts, in order: the small parts and every array's rows, which
  // stay where they are.
  std::vector<std::string_view> parts() const {
    std::vector<std::string_view> out;
    size_t taken = 0;
    for (const Block &block : blocks_) {
      out.emplace_back(head_.data() + taken, block.at - taken);
      out.emplace_back(block.data, block.size);
      taken = block.at;
    }
    out.emplace_back(head_.data() + taken, head_.size() - taken);
    return out;
  }

 private:
  static constexpr int kNestLimit = kPackNestLimit;
  struct Block {
    size_t at;  // position in head_ where the block goes
    const char *data;
    size_t size;
    py::object owner;
  };

  void byte(unsigned value) { head_.push_back(static_cast<char>(value)); }
  void big_endian(uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) byte(static_cast<unsigned>((value >> (8 * i)) & 0xff));
  }
  void header(size_t n, unsigned fix, unsigned h16, unsigned h32) {
    if (n <= 0x0f) return byte(fix + static_cast<unsigned>(n));
    if (n <= 0xffff) return byte(h16), big_endian(n, 2);
    if (n > 0xffffffffULL) support::raise(PyExc_ValueError, "Array or dict is too large");
    byte(h32), big_endian(n, 4);
  }
  void bin_header(size_t n) {
    if (n <= 0xff) return byte(0xc4), big_endian(n, 1);
    if (n <= 0xffff) return byte(0xc5), big_endian(n, 2);
    if (n > 0xffffffffULL) support::raise(PyExc_ValueError, "Bin is too large");
    byte(0xc6), big_endian(n, 4);
  }
  void pack_bin(const char *data, Py_ssize_t size) {
    bin_header(static_cast<size_t>(size));
    head_.append(data, static_cast<size_t>(size));
  }
  void pack_str(py::handle text) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw py::error_already_set();
    const size_t n = static_cast<size_t>(size);
    if (n <= 0x1f) {
      byte(0xa0 + static_cast<unsigned>(n));
    } else if (n <= 0xff) {
      byte(0xd9), big_endian(n, 1);
    } else if (n <= 0xffff) {
      byte(0xda), big_endian(n, 2);
    } else if (n <= 0xffffffffULL) {
      byte(0xdb), big_endian(n, 4);
    } else {
      support::raise(PyExc_ValueError, "String is too large");
    }
    head_.append(data, n);
  }
  void pack_double(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    byte(0xcb), big_endian(bits, 8);
  }
  void pack_int(py::handle value) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow > 0) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(value.ptr());
      if (PyErr_Occurred()) {
        PyErr_Clear();
        support::raise(PyExc_OverflowError, "Integer value out of range");
      }
      return byte(0xcf), big_endian(u, 8);
    }
    if (overflow < 0) support::raise(PyExc_OverflowError, "Integer value out of range");
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (v >= 0 && v < 0x80) return byte(static_cast<unsigned>(v));
    if (v >= -0x20 && v < 0) return byte(static_cast<unsigned>(v & 0xff));
    if (v >= 0x80 && v <= 0xff) return byte(0xcc), big_endian(static_cast<uint64_t>(v), 1);
    if (v >= -0x80 && v < 0) return byte(0xd0), big_endian(static_cast<uint64_t>(v), 1);
    if (v > 0xff && v <= 0xffff) return byte(0xcd), big_endian(static_cast<uint64_t>(v), 2);
    if (v >= -0x8000 && v < 0) return byte(0xd1), big_endian(static_cast<uint64_t>(v), 2);
    if (v > 0xffff && v <= 0xffffffffLL) return byte(0xce), big_endian(static_cast<uint64_t>(v), 4);
    if (v >= -0x80000000LL && v < 0) return byte(0xd2), big_endian(static_cast<uint64_t>(v), 4);
    if (v > 0) return byte(0xcf), big_endian(static_cast<uint64_t>(v), 8);
    byte(0xd3), big_endian(static_cast<uint64_t>(v), 8);
  }
  void pack_bin_key(const char *key) { pack_bin(key, static_cast<Py_ssize_t>(std::strlen(key))); }
  void pack_array(py::array array) {
    if (!is_numeric_kind(array.dtype().kind())) {
      support::raise(PyExc_TypeError,
                     std::string("can not serialize '") + type_name(array) + "' object");
    }
    if (!(array.flags() & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_)) {
      array = numpy().attr("ascontiguousarray")(array);
    }
    byte(0x85);
    pack_bin_key("nd"), byte(0xc3);
    pack_bin_key("type"), pack_str(array.dtype().attr("str"));
    pack_bin_key("kind"), pack_bin("", 0);
    pack_bin_key("shape");
    header(static_cast<size_t>(array.ndim()), 0x90, 0xdc, 0xdd);
    for (py::ssize_t i = 0; i < array.ndim(); ++i) pack_int(py::int_(array.shape(i)));
    pack_bin_key("data");
    const size_t size = static_cast<size_t>(array.nbytes());
    bin_header(size);
    blocks_.push_back({head_.size(), static_cast<const char *>(array.data()), size, array});
  }

  std::string head_;
  std::vector<Block> blocks_;
};

// The mode open() gives a new file: 0666 less the process umask (read from /proc, which
// leaves the umask alone; elsewhere set and put back at once).
mode_t plain_file_mode() {
  if (FILE *status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status))
      found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(status);
    if (found) return static_cast<mode_t>(0666 & ~mask);
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

// The mode the file gets: an existing file's permissions (a plain write keeps them), else
// what open() gives a new file.
mode_t target_mode(const std::string &target) {
  struct stat info {};
  if (::stat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode))
    return static_cast<mode_t>(info.st_mode & 0777);
  return plain_file_mode();
}

// Writes the parts to `path` the way support::atomic_write_file writes one buffer: into a
// new owner-only sibling, flushed to disk, given the target's mode, renamed over the
// target. Readers see the old file or the whole new one; a failure leaves the old one.
// Gathering the parts here spares a copy of every array into one image of the file.
void write_parts_atomically(py::object path, const std::vector<std::string_view> &parts) {
  const std::string target = support::fspath(path);
  std::string failed_path;
  int error = 0;
  {
    py::gil_scoped_release release;
    const mode_t mode = target_mode(target);
    std::string dir = ".";
    if (auto slash = target.rfind('/'); slash != std::string::npos)
      dir = slash == 0 ? "/" : target.substr(0, slash);
    // A short name of its own, so that a target name near the length limit still has a
    // sibling to be written as.
    std::string tmp = (dir == "/" ? std::string() : dir) + "/.vqres-XXXXXX";
    int fd = ::mkstemp(tmp.data());
    auto fail = [&](const std::string &where) {
      error = errno;
      failed_path = where;
    };
    if (fd < 0) {
      fail(target);
    } else {
      for (std::string_view part : parts) {
        while (error == 0 && !part.empty()) {
          ssize_t n = ::write(fd, part.data(), part.size());
          if (n < 0 && errno == EINTR) continue;
          if (n < 0)
            fail(tmp);
          else
            part.remove_prefix(static_cast<size_t>(n));
        }
      }
      if (error == 0 && ::fchmod(fd, mode) != 0) fail(tmp);
      if (error == 0 && ::fsync(fd) != 0) fail(tmp);
      if (::close(fd) != 0 && error == 0) fail(tmp);
      if (error == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) fail(target);
      if (error != 0) {
        ::unlink(tmp.c_str());
      } else if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY); dfd >= 0) {
        ::fsync(dfd);  // the rename itself made durable
        ::close(dfd);
      }
    }
  }
  if (error != 0) {
    errno = error;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, failed_path.c_str());
    throw py::error_already_set();
  }
}

void save_to_file(py::object self, py::object path) {
  py::object payload = self.attr("serialize")();
  if (natively_packable(payload)) {
    FilePacker packer;
    packer.pack(payload);
    write_parts_atomically(path, packer.parts());
    return;
  }
  static py::handle encode = py::cpp_function(&encode_for_file).release();
  py::object packed =
      support::module_attr("msgpack", "packb")(payload, py::arg("default") = encode);
  if (!PyBytes_Check(packed.ptr())) support::raise(PyExc_TypeError, "msgpack gave no bytes");
  write_parts_atomically(path,
                         {std::string_view(PyBytes_AS_STRING(packed.ptr()),
                                           static_cast<size_t>(PyBytes_GET_SIZE(packed.ptr())))});
}

// ---- Result methods --------------------------------------------------------------------

py::object result_new(py::args args, py::kwargs) {
  if (args.empty()) support::raise(PyExc_TypeError, "Result.__new__(): not enough arguments");
  py::object cls = args[0];
  static py::handle object_new =
      py::object(support::module_attr("builtins", "object").attr("__new__")).release();
  py::object self = py::reinterpret_borrow<py::object>(object_new)(cls);
  self.attr(kStoreAttr) = std::make_shared<Store>();
  self.attr("attachment") = py::dict();
  return self;
}

void result_init(py::object self, py::object complete, py::object final, py::object chunk_id,
                 py::object item_id_start, py::object data, py::object dims) {
  const long long chunk = as_index(chunk_id);
  const long long start = step_id_arg(item_id_start, "item_id_start");
  Dims parsed = parse_constructor_dims(dims);
  const bool is_complete = support::truth(complete), is_final = support::truth(final);
  std::shared_ptr<Store> store = store_of(self);
  {
    Guard guard(*store);
    store->reset();
    store->complete = is_complete;
    store->final = is_final;
    store->chunk_id = chunk;
    store->start = start;
    store->dims = std::move(parsed);
  }
  if (!data.is_none()) self.attr("put_data")(data);
}

void put_data(py::object self, py::object data) {
  py::ssize_t steps = 0;
  std::vector<Incoming> incoming = convert_put_data(data, steps);
  if (steps == 0) return;
  Span span;
  span.rows = steps;
  for (Incoming &in : incoming) {
    span.fields.push_back({in.key, utf8_of(in.key), in.shape,
                           static_cast<const char *>(in.values.data()), in.values});
  }
  std::shared_ptr<Store> store = store_of(self);
  Guard guard(*store);
  append_spans(*store, steps, {span}, Growth::Amortised);
}

[[noreturn]] void raise_attachment_wrong(py::handle value) {
  support::raise(PyExc_TypeError, "attachment must be a dict, not " + type_name(value));
}

// The dict a joined chunk's attachment entries go into. Called with the store's mutex
// held, before anything changes.
py::dict target_attachment(py::object self) {
  py::object attachment = self.attr("attachment");
  if (!PyDict_Check(attachment.ptr())) raise_attachment_wrong(attachment);
  return py::reinterpret_borrow<py::dict>(attachment);
}

// What a joined chunk brings besides its rows. Every part was checked beforehand, so this
// cannot fail half way.
void take_chunk_metadata(Store &store, py::dict attachment, const Snapshot &chunk) {
  store.final = chunk.final;
  if (!store.dims && chunk.dims) store.dims = chunk.dims;
  if (PyDict_Update(attachment.ptr(), chunk.attachment.ptr()) != 0) throw py::error_already_set();
  store.changed();
}

[[noreturn]] void raise_order_wrong(long long end, long long next_start) {
  support::raise(PyExc_RuntimeError, support::msg("exp_res_order_wrong", end, end + 1, next_start));
}

void require_result(py::handle value, const char *what) {
  if (!is_result(value)) {
    support::raise(PyExc_TypeError,
                   std::string(what) + " must be a Result, not " + type_name(value));
  }
}

// A chunk read under its own lock, rows and attachment of one moment.
Snapshot chunk_snapshot(py::handle chunk) {
  Snapshot snap = snapshot_of(*store_of(chunk), chunk);
  if (!PyDict_Check(snap.attachment.ptr())) raise_attachment_wrong(snap.attachment);
  return snap;
}

void concatenate(py::object self, py::object other) {
  require_result(other, "concatenate() argument");
  Snapshot chunk = chunk_snapshot(other);
  std::shared_ptr<Store> store = store_of(self);
  Guard guard(*store);
  py::dict attachment = target_attachment(self);
  if (chunk.start != store->end() + 1) raise_order_wrong(store->end(), chunk.start);
  if (chunk.length > 0) append_spans(*store, chunk.length, {span_of(chunk, 0)}, Growth::Amortised);
  take_chunk_metadata(*store, attachment, chunk);
}

void merge_from_objs(py::object self, py::object results) {
  if (!PyList_Check(results.ptr()) && !PyTuple_Check(results.ptr())) {
    support::raise(PyExc_TypeError,
                   "merge_from_objs() argument must be a list or tuple, not " + type_name(results));
  }
  py::tuple items = sequence_items(results);
  if (items.empty()) support::raise(PyExc_RuntimeError, support::msg("exp_res_no_input"));
  for (py::handle item : items) require_result(item, "merge_from_objs() item");
  // Every chunk is read under its own lock, one at a time, so a list holding the target,
  // or two merges running the other way round, cannot deadlock.
  std::vector<Snapshot> chunks;
  for (py::handle item : items) chunks.push_back(chunk_snapshot(item));

  std::shared_ptr<Store> store = store_of(self);
  Guard guard(*store);
  py::dict attachment = target_attachment(self);
  std::vector<Span> spans;
  long long end = store->end();
  for (const Snapshot &chunk : chunks) {
    // A later start leaves the steps in between NaN, in place; an earlier one would
    // overwrite or reorder steps. An empty chunk holds no steps but may not go back either.
    if (chunk.start < end + 1) raise_order_wrong(end, chunk.start);
    if (chunk.length == 0) continue;
    spans.push_back(
        span_of(chunk, static_cast<py::ssize_t>(chunk.start - store->start) - store->length));
    end = chunk.end();
  }
  const py::ssize_t added = static_cast<py::ssize_t>(end - store->end());
  if (added > 0) append_spans(*store, added, spans, Growth::Exact);
  for (const Snapshot &chunk : chunks) take_chunk_metadata(*store, attachment, chunk);
}

py::object keys(py::object self, py::object hierarchy) {
  std::shared_ptr<Store> store = store_of(self);
  py::list names;
  {
    Guard guard(*store);
    for (const Column &column : store->columns) names.append(column.key);
  }
  if (!support::truth(hierarchy)) return names;
  py::dict groups;
  for (py::handle name : names) {
    py::tuple parts = name.attr("partition")("/");
    py::str category = parts[0], rest = parts[2];
    if (py::len(parts[1]) == 0) {
      category = py::str(kDefaultCategory);
      rest = py::reinterpret_borrow<py::str>(name);
    }
    if (!groups.contains(category)) groups[category] = py::list();
    groups[category].cast<py::list>().append(rest);
  }
  return groups;
}

py::list items(py::object self) {
  std::shared_ptr<Store> store = store_of(self);
  Guard guard(*store);
  py::list out;
  for (const Column &column : store->columns)
    out.append(py::make_tuple(column.key, field_of(*store, column.key)));
  return out;
}

bool contains_key(py::object self, py::object key) {
  std::shared_ptr<Store> store = store_of(self);
  Guard guard(*store);
  std::string name;
  return resolve(*store, key, name) != nullptr;
}

py::object equals(py::object self, py::object other) {
  if (!is_result(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  // One result at a time, each under its own lock: two opposite comparisons cannot deadlock.
  Snapshot a = snapshot_of(*store_of(self), self);
  Snapshot b = snapshot_of(*store_of(other), other);
  if (a.complete != b.complete || a.final != b.final || a.chunk_id != b.chunk_id ||
      a.start != b.start || a.length != b.length || a.dims != b.dims ||
      a.columns.size() != b.columns.size()) {
    return py::bool_(false);
  }
  for (const Column &x : a.columns) {
    auto y = std::find_if(b.columns.begin(), b.columns.end(),
                          [&](const Column &c) { return c.name == x.name; });
    if (y == b.columns.end() || y->shape.width != x.shape.width ||
        y->shape.complex != x.shape.complex) {
      return py::bool_(false);
    }
    if (!rows_equal(x.data, y->data, x.shape, a.length)) return py::bool_(false);
  }
  return py::bool_(plain_equal(a.attachment, b.attachment));
}

py::str describe(py::object self) {
  Snapshot s = snapshot_of(*store_of(self));
  return support::msg("exp_res_desc", py::bool_(s.complete), py::bool_(s.final), s.chunk_id,
                      s.start, s.end(), dims_to_python(s.dims));
}

py::object copy_result(py::object self, bool deep, py::object memo) {
  py::object cls = py::type::of(self);
  py::object copy = cls.attr("__new__")(cls);
  // An attribute that refers back to this result gets the copy, as deepcopy promises.
  if (deep && PyDict_Check(memo.ptr()))
    memo[py::int_(reinterpret_cast<uintptr_t>(self.ptr()))] = copy;
  py::object copy_module = py::module_::import("copy");
  for (py::handle item : dict_items(self.attr("__dict__"))) {
    py::handle name = PyTuple_GET_ITEM(item.ptr(), 0);
    if (py::str(name).cast<std::string>() == kStoreAttr) continue;
    py::object value = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 1));
    if (deep) {
      value = copy_module.attr("deepcopy")(value, memo);
    } else if (py::str(name).cast<std::string>() == "attachment" && PyDict_Check(value.ptr())) {
      value = value.attr("copy")();  // each copy gets attachment entries of its own
    }
    copy.attr("__dict__")[name] = value;
  }
  copy.attr(kStoreAttr) = clone_store(*store_of(self), deep);
  return copy;
}

// Pickling keeps the instance's own attributes and carries the store as its serialised map.
py::dict result_getstate(py::object self) {
  py::dict state = py::dict(self.attr("__dict__")).attr("copy")();
  state[kStoreAttr] = serialize(self);
  return state;
}

void result_setstate(py::object self, py::dict state) {
  if (!state.contains(kStoreAttr)) raise_data_wrong();
  fill_from_map(self, state[kStoreAttr]);
  py::dict attrs = self.attr("__dict__");
  for (auto item : state) {
    if (py::str(item.first).cast<std::string>() != kStoreAttr) attrs[item.first] = item.second;
  }
}

template <typename Get>
auto locked(Get get) {
  return [get](py::object self) {
    std::shared_ptr<Store> store = store_of(self);
    Guard guard(*store);
    return get(*store);
  };
}

// A setter storing `convert(value)` into one field under the lock; the conversion (which
// may call Python) runs before the lock is taken.
template <typename Field, typename Convert>
auto locked_setter(Field Store::*field, Convert convert) {
  return [field, convert](py::object self, py::object value) {
    auto converted = convert(value);
    std::shared_ptr<Store> store = store_of(self);
    Guard guard(*store);
    (*store).*field = converted;
  };
}

void bind_store(py::module_ &m) {
  // A second import of the module (after it is dropped from sys.modules) keeps the store
  // type bound by the first: results of both imports hold the same kind of store.
  if (py::detail::get_type_info(typeid(Store))) return;
  py::class_<Store, std::shared_ptr<Store>> store(m, "_ResultStore");
  store.def("__copy__", [](Store &s) { return clone_store(s, false); })
      .def("__deepcopy__", [](Store &s, py::object) { return clone_store(s, true); });
  // The type lives on outside the module's namespace: pybind11 forgets a type once its
  // class object is gone.
  g_store_class = store.release();
  py::delattr(m, "_ResultStore");
}

void bind_field(py::module_ &m) {
  g_field_class =
      support::ClassBuilder(m, "ResultField", py::make_tuple(numpy().attr("ndarray")))
          .doc(
              "One data field of a Result: a read-only array with one entry (a number, or a\n"
              "row of shots) per step held, entry i being step item_id_start + i.\n"
              "reshape() without arguments gives the field shaped by the sweep, NaN\n"
              "where no step has arrived yet; with arguments it is ndarray.reshape.")
          .def("reshape", &field_reshape,
               "reshape(*shape, **kwargs)\n\nWithout arguments: the field shaped by the sweep. "
               "Otherwise ndarray.reshape.")
          .finish()
          .release();
}

void bind_result(py::module_ &m) {
  support::ClassBuilder builder(m, "Result");
  builder.doc(
      "The result of one experiment: data fields by key, one entry per sweep step held,\n"
      "steps item_id_start to item_id_end, appended with put_data or joined from result\n"
      "chunks (concatenate, merge_from_objs), saved and loaded as .vqres result files.");
  builder.def_static("__new__", &result_new)
      .def("__init__", &result_init, py::arg("complete") = false, py::arg("final") = false,
           py::arg("chunk_id") = 0, py::arg("item_id_start") = 0, py::arg("data") = py::none(),
           py::arg("dims") = py::none())
      .def_property(
          "complete", locked([](Store &s) { return s.complete; }),
          locked_setter(&Store::complete, [](py::handle v) { return support::truth(v); }),
          "True when the result holds the whole experiment.")
      .def_property(
          "final", locked([](Store &s) { return s.final; }),
          locked_setter(&Store::final, [](py::handle v) { return support::truth(v); }),
          "True when this is the experiment's last chunk.")
      .def_property(
          "chunk_id", locked([](Store &s) { return s.chunk_id; }),
          locked_setter(&Store::chunk_id, [](py::handle v) { return as_index(v); }),
          "Number of the chunk.")
      .def_property_readonly("item_id_start", locked([](Store &s) { return s.start; }),
                             "Step id of the first step held.")
      .def_property_readonly("item_id_end", locked([](Store &s) { return s.end(); }),
                             "Step id of the last step held; item_id_start - 1 when none.")
      .def_property_readonly("length", locked([](Store &s) { return s.length; }),
                             "Number of steps held.")
      .def_property_readonly("total_sweep_steps",
                             locked([](Store &s) { return total_sweep_steps(s.dims, s.end()); }),
                             "Number of steps of the whole sweep.")
      .def_property_readonly("dims", locked([](Store &s) { return dims_to_python(s.dims); }),
                             "Number of steps of each sweep dimension (a new list), or None.")
      .def("put_data", &put_data,
           "put_data(data)\n\nAppends steps: each value of the mapping lists one field's entries, "
           "one per "
           "step.",
           py::arg("data"))
      .def("concatenate", &concatenate,
           "concatenate(other)\n\nAppends the steps of the result that continues this one.",
           py::arg("other"))
      .def("merge_from_objs", &merge_from_objs,
           "merge_from_objs(results)\n\nJoins results, in list order, after the steps held; steps "
           "that no result holds stay NaN.",
           py::arg("results"))
      .def("keys", &keys,
           "keys(hierarchy=False)\n\nThe field keys, or with hierarchy a dict of category to the "
           "names in it.",
           py::arg("hierarchy") = false)
      .def("items", &items, "items()\n\nPairs of field key and field.")
      .def(
          "__getitem__",
          [](py::object self, py::object key) { return field_of(*store_of(self), key); },
          py::arg("key"))
      .def("__contains__", &contains_key, py::arg("key"))
      .def("__iter__", [](py::object self) { return py::iter(keys(self, py::bool_(false))); })
      .def("__len__", locked([](Store &s) { return s.length; }))
      .def("__eq__", &equals, py::arg("other"))
      .attr("__hash__", py::none())
      .def("__repr__", &describe)
      .def("__copy__", [](py::object self) { return copy_result(self, false, py::none()); })
      .def(
          "__deepcopy__",
          [](py::object self, py::object memo) { return copy_result(self, true, memo); },
          py::arg("memo"))
      .def("__getstate__", &result_getstate)
      .def("__setstate__", &result_setstate, py::arg("state"))
      .def("serialize", &serialize,
           "serialize()\n\nThe whole result as a dict of plain values and arrays.")
      .def_classmethod(
          "deserialize", &deserialize,
          "deserialize(map)\n\nA new result built from a serialised dict; shares nothing with it.",
          py::arg("map"))
      .def("save_to_file", &save_to_file,
           "save_to_file(path)\n\nWrites the result file, replacing the old one whole.",
           py::arg("path"))
      .def_classmethod("load_from_file", &load_from_file,
                       "load_from_file(path)\n\nA new result read from a result file.",
                       py::arg("path"));
  g_result_class = builder.finish().release();
  if (!g_result_classes) g_result_classes = py::list().release();
  py::reinterpret_borrow<py::list>(g_result_classes).append(g_result_class);
}

}  // namespace

SOLVARIN_MODULE(result, m) {
  if (!g_numpy) g_numpy = py::module_::import("numpy").release();
  py::module_::import("msgpack");
  bind_store(m);
  bind_field(m);
  bind_result(m);
}
