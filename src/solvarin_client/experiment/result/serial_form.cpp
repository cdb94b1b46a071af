// The result object: the serialised form, to and from a map.
#include "result.hpp"

namespace solvarin::result_module {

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

namespace {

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
// arrays of a map may be writeable or belong to someone else. Rows in memory no one can
// write (a decoded file's) are kept where they are.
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
  if (rows > 0 && immutable_rows(source)) {  // rows nobody can change are read in place
    const char *data = static_cast<const char *>(source.data());
    return {key, utf8_of(key), shape, borrowed_rows(source, data), rows, const_cast<char *>(data)};
  }
  Rows fresh = allocate_rows(shape, rows);
  copy_bytes(fresh.data, source.data(), static_cast<size_t>(rows * shape.bytes_per_row()));
  return {key, utf8_of(key), shape, fresh.memory, rows, fresh.data};
}

}  // namespace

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

namespace {

// A new instance of `cls` filled by `fill`; a failure of the filling other than a
// ValueError reads as the data being wrong.
template <typename Fill>
py::object new_filled(py::object cls, Fill fill) {
  py::object result = cls();
  try {
    fill(result);
  } catch (py::error_already_set &caught) {
    if (support::matches(caught, PyExc_ValueError)) throw;
    support::raise_in_handler(PyExc_ValueError, support::msg("exp_res_data_wrong"), caught);
  }
  return result;
}

}  // namespace

py::object deserialize(py::object cls, py::object map) {
  return new_filled(std::move(cls), [&](py::object target) { fill_from_map(target, map); });
}

py::object deserialize_parts(py::object cls, std::shared_ptr<Store> store, py::object attachment) {
  return new_filled(std::move(cls), [&](py::object target) {
    target.attr(kStoreAttr) = store;
    target.attr("attachment") = attachment;
  });
}

}  // namespace solvarin::result_module
