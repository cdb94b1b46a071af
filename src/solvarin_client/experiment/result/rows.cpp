// The result object: the store of an instance, appending rows and converting put_data input.
#include "result.hpp"

namespace solvarin::result_module {

// ---- The store of a Result instance ----------------------------------------------------

// A replaced attribute (None, another object) is refused with a TypeError naming it, before
// any native code sees it.
std::shared_ptr<Store> store_of(py::handle self) {
  static const py::handle name = support::intern(kStoreAttr);
  PyObject *value = PyObject_GetAttr(self.ptr(), name.ptr());
  if (!value) throw py::error_already_set();
  return support::native_shared<Store>(py::reinterpret_steal<py::object>(value), kStoreAttr);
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

namespace {

// A copy of a column's first `rows` rows in fresh memory, with no spare rows.
Column own_copy(const Column &column, py::ssize_t rows) {
  Rows fresh = allocate_rows(column.shape, rows);
  copy_bytes(fresh.data, column.data, static_cast<size_t>(rows * column.shape.bytes_per_row()));
  return {column.key, column.name, column.shape, fresh.memory, rows, fresh.data};
}

}  // namespace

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

namespace {

struct ColumnPlan {
  py::str key;
  std::string name;
  ColumnShape shape;
  bool existing = false;
  bool moved = false;  // needs a larger block, or one of the other kind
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
  size_t sources = 0;
  for (const Span &span : spans) sources += span.fields.size();
  plans.reserve(store.columns.size() + sources);
  for (const Column &column : store.columns) {
    plans.push_back({column.key, column.name, column.shape, true, false, column.memory,
                     column.capacity, column.data});
  }
  std::unordered_map<std::string, size_t> added;  // the new keys' plans
  for (const Span &span : spans) {
    for (const Source &source : span.fields) {
      size_t at = 0;
      auto existing = store.index.find(source.name);
      if (existing != store.index.end()) {
        at = existing->second;
      } else {
        auto found = added.find(source.name);
        if (found == added.end()) {
          added.emplace(source.name, plans.size());
          plans.push_back({source.key, source.name, source.shape, false, true});
          continue;
        }
        at = found->second;
      }
      ColumnPlan &plan = plans[at];
      if (plan.shape.width != source.shape.width) raise_data_wrong();
      plan.shape.complex = plan.shape.complex || source.shape.complex;
    }
  }
  return plans;
}

// The rows of `memory` (a capsule made by allocate_rows) grown to `rows` rows in place:
// realloc extends the block where it lies when it can, remaps the pages of a block that
// malloc mapped from the system (so they are neither copied nor touched afresh), and copies
// only otherwise, without the GIL once `held` bytes are worth it. Only for rows that
// nothing but their column holds, since the block may move. MemoryError, with the rows
// left as they were, when the system refuses.
char *grow_in_place(const py::object &memory, const ColumnShape &shape, py::ssize_t rows,
                    py::ssize_t held) {
  const size_t bytes = block_bytes(shape, rows);
  void *block = PyCapsule_GetPointer(memory.ptr(), nullptr);
  if (!block) throw py::error_already_set();
  void *grown = nullptr;
  if (held >= kReleaseGilBytes) {
    py::gil_scoped_release release;
    grown = std::realloc(block, bytes);
  } else {
    grown = std::realloc(block, bytes);
  }
  if (!grown) throw std::bad_alloc();
  // Cannot fail on a valid capsule and a pointer that is not null.
  PyCapsule_SetPointer(memory.ptr(), grown);
  return static_cast<char *>(grown);
}

// Whether the rows of an existing column are held by the store and this plan alone: no
// view, snapshot or shallow copy of them exists, since each of those holds the capsule.
// Read with the GIL and the store's mutex held, so no holder can appear meanwhile.
bool held_by_store_alone(const Column &column, const ColumnPlan &plan) {
  return plan.memory.is(column.memory) && Py_REFCNT(column.memory.ptr()) == 2 &&
         own_rows(column.memory);
}

}  // namespace

// Makes room for `rows` rows in every column whose rows nothing but the store holds; the
// rows and the length stay as they are. Called with the store's mutex held.
void reserve_rows(Store &store, py::ssize_t rows) {
  for (Column &column : store.columns) {
    if (column.capacity >= rows || Py_REFCNT(column.memory.ptr()) != 1 || !own_rows(column.memory))
      continue;
    const py::ssize_t held = store.length * column.shape.bytes_per_row();
    column.data = grow_in_place(column.memory, column.shape, rows, held);
    column.capacity = rows;
  }
}

// Appends the spans to the store: every check and allocation comes first, so a refusal
// or a failed allocation leaves the store as it was. Called with the store's mutex held.
// A column that must grow moves to fresh memory, or grows in place when nothing but the
// store holds its rows, so that nobody can see its block move.
void append_spans(Store &store, py::ssize_t added, const std::vector<Span> &spans, Growth growth,
                  py::ssize_t reserve) {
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
  tasks.reserve(plans.size() * (2 * spans.size() + 2));
  py::ssize_t bytes = 0;
  for (size_t i = 0; i < plans.size(); ++i) {
    ColumnPlan &plan = plans[i];
    const Column *old = plan.existing ? &store.columns[i] : nullptr;
    if (old && (plan.capacity < new_length || plan.shape.complex != old->shape.complex)) {
      plan.moved = true;
    }
    if (plan.moved) {
      plan.capacity = std::max(new_capacity(new_length, old ? old->capacity : 0, growth), reserve);
      if (old && plan.shape.complex == old->shape.complex && held_by_store_alone(*old, plan)) {
        // The column takes the grown block at once, so that it stays whole (rows kept,
        // length unchanged) should a later step of this append fail.
        Column &column = store.columns[i];
        const py::ssize_t held = old_length * plan.shape.bytes_per_row();
        column.data = plan.data = grow_in_place(column.memory, plan.shape, plan.capacity, held);
        column.capacity = plan.capacity;
      } else {
        Rows fresh = allocate_rows(plan.shape, plan.capacity);
        plan.memory = std::move(fresh.memory);
        plan.data = fresh.data;
        tasks.push_back({plan.data, plan.shape, old ? old->data : nullptr,
                         old ? old->shape : plan.shape, old_length});
      }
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

  if (plans.size() == store.columns.size()) {
    // The same columns, in the same places: the index holds.
    for (size_t i = 0; i < plans.size(); ++i) {
      Column &column = store.columns[i];
      column.shape = plans[i].shape;
      column.memory = std::move(plans[i].memory);
      column.capacity = plans[i].capacity;
      column.data = plans[i].data;
    }
    store.length = new_length;
    store.changed();
    return;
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

namespace {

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
  Incoming in{key, {kind == 'c', value.ndim() == 2 ? value.shape(1) : 0}};
  py::array contiguous =
      numpy().attr("ascontiguousarray")(value, in.shape.complex ? "complex128" : "float64");
  in.data = static_cast<const char *>(contiguous.data());
  in.owner = std::move(contiguous);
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
  return {key, shape, fresh.memory, fresh.data};
}

// The common input, an exact dict whose values are exact lists of exact floats and ints (no
// bools), of one length: read straight from the objects, none of which runs Python code.
// Anything else (and an int no float holds) leaves `out` empty and returns false, for the
// general path to convert or refuse.
bool convert_plain_put_data(PyObject *data, py::ssize_t &steps, std::vector<Incoming> &out) {
  if (!PyDict_CheckExact(data) || PyDict_GET_SIZE(data) == 0) return false;
  py::ssize_t rows = -1;
  Py_ssize_t position = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (PyDict_Next(data, &position, &key, &value)) {
    if (!PyUnicode_CheckExact(key) || !PyList_CheckExact(value)) return false;
    const py::ssize_t count = PyList_GET_SIZE(value);
    if (rows >= 0 && count != rows) return false;
    rows = count;
    for (py::ssize_t i = 0; i < count; ++i) {
      PyObject *item = PyList_GET_ITEM(value, i);
      if (!PyFloat_CheckExact(item) && !PyLong_CheckExact(item)) return false;
    }
  }
  steps = rows;
  if (rows == 0) return true;
  const ColumnShape shape;  // one real number per step
  const py::ssize_t fields = PyDict_GET_SIZE(data);
  out.reserve(static_cast<size_t>(fields));
  // One block for all the fields, one after the other.
  Rows fresh = allocate_rows(ColumnShape{false, fields}, rows);
  position = 0;
  for (py::ssize_t field = 0; PyDict_Next(data, &position, &key, &value); ++field) {
    double *dest = reinterpret_cast<double *>(fresh.data) + field * rows;
    for (py::ssize_t i = 0; i < rows; ++i) {
      PyObject *item = PyList_GET_ITEM(value, i);
      if (PyFloat_CheckExact(item)) {
        dest[i] = PyFloat_AS_DOUBLE(item);
        continue;
      }
      dest[i] = PyLong_AsDouble(item);
      if (dest[i] == -1.0 && PyErr_Occurred()) {  // too large for a float
        PyErr_Clear();
        out.clear();
        return false;
      }
    }
    out.push_back({py::reinterpret_borrow<py::str>(key), shape, fresh.memory,
                   reinterpret_cast<const char *>(dest)});
  }
  return true;
}

// collections.abc.Mapping, found as support::module_attr finds it (the loaded module from
// sys.modules, else imported) through interned names.
py::object mapping_abc() {
  static const py::handle module = support::intern("collections.abc");
  static const py::handle name = support::intern("Mapping");
  PyObject *loaded = PyImport_GetModule(module.ptr());
  if (!loaded && PyErr_Occurred()) throw py::error_already_set();
  if (loaded && loaded != Py_None) {
    PyObject *found = PyObject_GetAttr(loaded, name.ptr());
    Py_DECREF(loaded);
    if (!found) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(found);
  }
  Py_XDECREF(loaded);
  return support::module_attr("collections.abc", "Mapping");
}

bool is_sequence_value(py::handle value) {
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) return true;
  return py::isinstance<py::array>(value) && py::reinterpret_borrow<py::array>(value).ndim() >= 1;
}

}  // namespace

// Checks and converts the whole mapping before the result is touched.
std::vector<Incoming> convert_put_data(py::handle data, py::ssize_t &steps) {
  if (!py::isinstance(data, mapping_abc())) {
    support::raise(PyExc_TypeError, support::msg("exp_res_input_wrong"));
  }
  std::vector<Incoming> plain;
  if (convert_plain_put_data(data.ptr(), steps, plain)) return plain;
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

}  // namespace solvarin::result_module
