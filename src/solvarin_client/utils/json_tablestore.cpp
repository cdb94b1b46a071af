// A small table database for one process: named tables of typed columns, held in memory and
// written whole to one JSON file on every change.
//
// Rows are positional lists, a deleted row is a list of None kept in place (so row ids never
// move while the object lives), and the unique columns keep value indexes. Cells and index
// keys follow Python equality and hashing, so every comparison and lookup goes through the
// Python object protocol; the loops around them are native.
#include <solvarin/support.hpp>

#include <sys/stat.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

constexpr const char *kModule = "solvarin_client.utils.json_tablestore";

// ---------------------------------------------------------------------------------------
// Small Python helpers

// Attribute names as interned strings, made once: a lookup by C string would build a new
// string object at every call, and these run per row and per column.
struct AttrNames {
  py::handle tables = support::intern("tables");
  py::handle columns = support::intern("columns");
  py::handle rows = support::intern("rows");
  py::handle indexes = support::intern("indexes");
  py::handle name = support::intern("name");
  py::handle data_type = support::intern("data_type");
  py::handle required = support::intern("required");
  py::handle unique = support::intern("unique");
  py::handle default_value = support::intern("default");
  py::handle validation_pattern = support::intern("validation_pattern");
  py::handle save = support::intern("save");
  py::handle filename = support::intern("filename");
  py::handle load = support::intern("load");
  py::handle build_indexes = support::intern("_build_indexes");
  py::handle select = support::intern("select");
};

const AttrNames *attr_names = nullptr;  // made at module init, kept for the process

inline const AttrNames &kAttr() {
  return *attr_names;
}

// The records and the store keep their fields in the instance dictionary. For objects of
// exactly these classes a field is read from there directly, which is what getattr would
// find (the classes define no descriptors of these names) at a fraction of the cost; any
// other object (a subclass, a stand-in) goes through getattr.
PyTypeObject *record_types[3] = {nullptr, nullptr, nullptr};

inline py::object field(py::handle object, py::handle name) {
  PyTypeObject *type = Py_TYPE(object.ptr());
  if (type == record_types[0] || type == record_types[1] || type == record_types[2]) {
    PyObject **dict = _PyObject_GetDictPtr(object.ptr());
    if (dict && *dict) {
      PyObject *value = PyDict_GetItemWithError(*dict, name.ptr());
      if (value) return py::reinterpret_borrow<py::object>(value);
      if (PyErr_Occurred()) throw py::error_already_set();
    }
  }
  PyObject *value = PyObject_GetAttr(object.ptr(), name.ptr());
  if (!value) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

// The fields of one column, read from its instance dictionary found once (a column of
// exactly the module's class), else by getattr each.
class ColumnFields {
 public:
  explicit ColumnFields(py::handle column) : column_(column) {
    if (Py_TYPE(column.ptr()) == record_types[0]) {
      PyObject **dict = _PyObject_GetDictPtr(column.ptr());
      if (dict && *dict) dict_ = py::reinterpret_borrow<py::object>(*dict);
    }
  }
  py::object get(py::handle name) const {
    if (dict_) {
      PyObject *value = PyDict_GetItemWithError(dict_.ptr(), name.ptr());
      if (value) return py::reinterpret_borrow<py::object>(value);
      if (PyErr_Occurred()) throw py::error_already_set();
    }
    return field(column_, name);
  }

 private:
  py::handle column_;
  py::object dict_;
};

void register_record_type(size_t slot, const py::object &type) {
  Py_INCREF(type.ptr());  // kept for the life of the process, like the interned names
  record_types[slot] = reinterpret_cast<PyTypeObject *>(type.ptr());
}

// The message texts are joined from str() of every piece, as an f-string would.
py::str cat(std::initializer_list<py::object> parts) {
  py::list texts;
  for (const py::object &part : parts) texts.append(py::str(part));
  return py::str("").attr("join")(texts);
}
py::object txt(const char *text) {
  return py::str(text);
}

[[noreturn]] void missing_table(py::handle name) {
  support::raise(PyExc_ValueError,
                 cat({txt("Table '"), support::borrow(name.ptr()), txt("' does not exist")}));
}

// A row id as a C integer; ids beyond the C range are out of range anyway.
std::optional<Py_ssize_t> row_position(const py::int_ &row_id, Py_ssize_t row_count) {
  int overflow = 0;
  long long id = PyLong_AsLongLongAndOverflow(row_id.ptr(), &overflow);
  if (id == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || id < 0 || id >= row_count) return std::nullopt;
  return static_cast<Py_ssize_t>(id);
}

// ---------------------------------------------------------------------------------------
// Rows and tables

// A row is deleted when none of its values is other than None (an empty row included).
bool row_is_deleted(py::handle row) {
  PyObject *object = row.ptr();
  if (PyList_Check(object)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(object); ++i) {
      if (PyList_GET_ITEM(object, i) != Py_None) return false;
    }
    return true;
  }
  if (PyTuple_Check(object)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(object); ++i) {
      if (PyTuple_GET_ITEM(object, i) != Py_None) return false;
    }
    return true;
  }
  for (py::handle item : py::iter(row)) {
    if (!item.is_none()) return false;
  }
  return true;
}

py::object cell(py::handle row, Py_ssize_t position) {
  PyObject *object = row.ptr();
  if (PyList_Check(object)) {
    if (position >= PyList_GET_SIZE(object)) {
      support::raise(PyExc_IndexError, "list index out of range");
    }
    return support::borrow(PyList_GET_ITEM(object, position));
  }
  return support::steal(PySequence_GetItem(object, position));
}

Py_ssize_t length(py::handle object) {
  Py_ssize_t size = PyObject_Length(object.ptr());
  if (size < 0) throw py::error_already_set();
  return size;
}

py::object none_row(Py_ssize_t column_count) {
  py::list row(column_count);
  for (Py_ssize_t i = 0; i < column_count; ++i) {
    Py_INCREF(Py_None);
    PyList_SET_ITEM(row.ptr(), i, Py_None);
  }
  return row;
}

// `tables[name]`, or a null object when the name is not a key.
py::object find_table(py::handle self, py::handle name) {
  py::object tables = field(self, kAttr().tables);
  if (PyDict_CheckExact(tables.ptr())) {
    PyObject *table = PyDict_GetItemWithError(tables.ptr(), name.ptr());
    if (!table && PyErr_Occurred()) throw py::error_already_set();
    return table ? support::borrow(table) : py::object();
  }
  if (!support::contains(tables, name)) return py::object();
  return tables[name];
}

py::object table_or_raise(py::handle self, py::handle name) {
  py::object table = find_table(self, name);
  if (!table) missing_table(name);
  return table;
}

// The columns as they are now, each held (a callback run later cannot take one away).
void append_columns(py::handle table, std::vector<py::object> &columns) {
  py::object listed = field(table, kAttr().columns);
  if (PyList_CheckExact(listed.ptr())) {
    const Py_ssize_t count = PyList_GET_SIZE(listed.ptr());
    columns.reserve(columns.size() + static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i)
      columns.push_back(support::borrow(PyList_GET_ITEM(listed.ptr(), i)));
    return;
  }
  for (py::handle column : listed) columns.push_back(support::borrow(column.ptr()));
}

std::vector<py::object> column_list(py::handle table) {
  std::vector<py::object> columns;
  append_columns(table, columns);
  return columns;
}

std::vector<py::object> column_names(const std::vector<py::object> &columns) {
  std::vector<py::object> names;
  names.reserve(columns.size());
  for (const py::object &column : columns) names.push_back(field(column, kAttr().name));
  return names;
}

// Column name -> position, the last column of a name winning, as in a row dictionary.
py::dict name_positions(const py::object *names, size_t count) {
  py::dict positions;
  for (size_t i = 0; i < count; ++i) positions[names[i]] = py::int_(i);
  return positions;
}
py::dict name_positions(const std::vector<py::object> &names) {
  return name_positions(names.data(), names.size());
}

// The first column of that name: the one an index of the name is built from.
std::optional<Py_ssize_t> first_position(const std::vector<py::object> &names, py::handle name) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (support::compare(names[i], name, Py_EQ)) return static_cast<Py_ssize_t>(i);
  }
  return std::nullopt;
}

std::optional<Py_ssize_t> lookup_position(const py::dict &positions, py::handle name) {
  PyObject *found = PyDict_GetItemWithError(positions.ptr(), name.ptr());
  if (!found) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return std::nullopt;
  }
  return PyLong_AsSsize_t(found);
}

// ---------------------------------------------------------------------------------------
// Index keys

// Whether the value can be a dictionary key; errors other than "unhashable" propagate.
bool hashable(py::handle value) {
  if (PyObject_Hash(value.ptr()) != -1) return true;
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
  PyErr_Clear();
  return false;
}

// The key a value is filed under. A value that cannot be hashed (a list read back from a
// file where a tuple was saved) is filed under its str(), the form `save` writes for it.
py::object index_key(py::handle value) {
  return hashable(value) ? support::borrow(value.ptr()) : py::object(py::str(value));
}

// Values bound for an index are refused before anything changes when they cannot be keys.
void require_hashable(py::handle value) {
  if (PyObject_Hash(value.ptr()) == -1) throw py::error_already_set();
}

// Looking a value up in an index. A cell that cannot be hashed is filed under its str(),
// beside any text of the same spelling (the list [1, 2] and the text "[1, 2]" share a
// key), so a row found under such a key is the value's only when its cell equals it.
class IndexLookup {
 public:
  explicit IndexLookup(py::handle value)
      : value_(value),
        value_hashable_(hashable(value)),
        key_(value_hashable_ ? support::borrow(value.ptr()) : py::object(py::str(value))) {}

  const py::object &key() const { return key_; }

  // Whether the ids under the key need their cells compared; only a text key can hold ids
  // filed by their cell's str().
  bool needs_check() const { return !value_hashable_ || PyUnicode_Check(key_.ptr()); }

  bool holds(py::handle cell) const {
    if (value_hashable_ && hashable(cell)) return true;  // the index itself decided
    return support::compare(cell, value_, Py_EQ);
  }

 private:
  py::handle value_;
  bool value_hashable_;
  py::object key_;
};

void add_id(py::handle index, py::handle key, py::handle row_id) {
  if (PyDict_Check(index.ptr())) {
    PyObject *ids = PyDict_GetItemWithError(index.ptr(), key.ptr());
    if (!ids) {
      if (PyErr_Occurred()) throw py::error_already_set();
      py::list fresh;
      if (PyDict_SetItem(index.ptr(), key.ptr(), fresh.ptr()) != 0) throw py::error_already_set();
      ids = fresh.ptr();
    }
    if (PyList_CheckExact(ids)) {
      if (PyList_Append(ids, row_id.ptr()) != 0) throw py::error_already_set();
    } else {
      support::borrow(ids).attr("append")(row_id);
    }
    return;
  }
  if (!support::contains(index, key)) index[key] = py::list();
  index[key].attr("append")(row_id);
}

void remove_id(py::handle index, py::handle key, py::handle row_id) {
  if (!support::contains(index, key)) return;
  py::object ids = index[key];
  if (!support::contains(ids, row_id)) return;
  ids.attr("remove")(row_id);
  if (!support::truth(ids)) index.attr("__delitem__")(key);
}

// Positions of the columns whose name is a key of `indexes`, with that name.
struct IndexedColumn {
  Py_ssize_t position;
  py::object name;
};

std::vector<IndexedColumn> indexed_columns(py::handle indexes, const py::object *names,
                                           size_t count) {
  std::vector<IndexedColumn> indexed;
  if (PyDict_CheckExact(indexes.ptr()) && PyDict_GET_SIZE(indexes.ptr()) == 0) return indexed;
  for (size_t i = 0; i < count; ++i) {
    if (support::contains(indexes, names[i]))
      indexed.push_back({static_cast<Py_ssize_t>(i), names[i]});
  }
  return indexed;
}

// ---------------------------------------------------------------------------------------
// Row validation

// Kind names as written in source are interned, so the identity test usually decides; the
// length test settles most other texts without comparing characters.
bool is_kind(py::handle data_type, py::handle kind) {
  PyObject *object = data_type.ptr();
  if (object == kind.ptr()) return true;
  if (PyUnicode_CheckExact(object)) {
    return PyUnicode_GET_LENGTH(object) == PyUnicode_GET_LENGTH(kind.ptr()) &&
           PyUnicode_Compare(object, kind.ptr()) == 0;
  }
  return support::compare(data_type, kind, Py_EQ);
}

struct KindNames {
  py::handle number = support::intern("number");
  py::handle boolean = support::intern("boolean");
  py::handle date = support::intern("date");
};

const KindNames &kKinds() {
  static const KindNames *kinds = new KindNames();
  return *kinds;
}

bool has_point(py::handle text) {
  Py_ssize_t found = PyUnicode_FindChar(text.ptr(), '.', 0, PyUnicode_GET_LENGTH(text.ptr()), 1);
  if (found == -2) throw py::error_already_set();
  return found >= 0;
}

// int() or float() of the value, chosen by its text form: a point makes a float. A finite
// float without a point in its text (1e-05, 1e+16) stays that float: int() would drop its
// value to 0 or change it.
py::object to_number(py::handle value) {
  PyObject *object = value.ptr();
  if (PyLong_CheckExact(object)) return support::borrow(object);
  if (PyFloat_CheckExact(object) && std::isfinite(PyFloat_AS_DOUBLE(object)))
    return support::borrow(object);
  py::str text = PyUnicode_Check(object) ? py::reinterpret_borrow<py::str>(value) : py::str(value);
  if (has_point(text)) return support::steal(PyNumber_Float(object));
  if (PyFloat_Check(object) && std::isfinite(PyFloat_AS_DOUBLE(object))) {
    return support::steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(object)));
  }
  return support::steal(PyNumber_Long(object));
}

py::object to_date(py::handle value) {
  if (!PyUnicode_Check(value.ptr())) return support::borrow(value.ptr());
  py::object datetime_type = support::module_attr("datetime", "datetime");
  return datetime_type.attr("strptime")(value, "%Y-%m-%d").attr("date")();
}

py::object convert(py::handle data_type, py::handle value) {
  if (is_kind(data_type, kKinds().number)) return to_number(value);
  if (is_kind(data_type, kKinds().boolean)) return py::bool_(support::truth(value));
  if (is_kind(data_type, kKinds().date)) return to_date(value);
  return support::borrow(value.ptr());
}

// Two column names the same key of a dict, for names that are both exact str (no Python
// code runs).
bool same_text(PyObject *a, PyObject *b) {
  if (a == b) return true;
  if (PyUnicode_GET_LENGTH(a) != PyUnicode_GET_LENGTH(b)) return false;
  return PyUnicode_Compare(a, b) == 0;
}

// Up to this many columns of exact str names, validation keeps no name -> value dict: which
// value each column gets is found from the names themselves (a pairwise comparison).
constexpr size_t kPlainNameLimit = 16;

// The columns, their names as read for this validation and the value validated for each, in
// column order, in one buffer: columns at [0, count), names at [count, 2 count), values at
// [2 count, 3 count).
struct ValidatedRow {
  std::vector<py::object> slots;
  size_t count = 0;
  bool plain_names = false;  // exact str names, few enough: `values` is made on demand
  bool distinct = true;      // with plain names: no name listed twice
  py::dict values;           // column name -> validated value, in column order (not plain)

  const py::object *columns() const { return slots.data(); }
  const py::object *names() const { return slots.data() + count; }
  const py::object *stored() const { return slots.data() + 2 * count; }

  // The value a row gets in column i: a name listed twice gives every one of its columns
  // the value validated last, as a lookup by name does.
  PyObject *row_value(size_t i) const {
    if (!plain_names) {
      PyObject *value = PyDict_GetItemWithError(values.ptr(), names()[i].ptr());
      if (!value) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, names()[i].ptr());
        throw py::error_already_set();
      }
      return value;
    }
    if (distinct) return stored()[i].ptr();
    size_t last = i;
    for (size_t j = i + 1; j < count; ++j)
      if (same_text(names()[i].ptr(), names()[j].ptr())) last = j;
    return stored()[last].ptr();
  }

  // {name: value} as the validation fills it, name by name in column order.
  py::dict value_dict() const {
    if (!plain_names) return values;
    py::dict made;
    for (size_t i = 0; i < count; ++i) {
      if (PyDict_SetItem(made.ptr(), names()[i].ptr(), stored()[i].ptr()) != 0)
        throw py::error_already_set();
    }
    return made;
  }
};

void require_unique(py::handle table, const py::dict &positions, Py_ssize_t column_count,
                    py::handle name, py::handle value, std::optional<Py_ssize_t> skip_row) {
  py::object rows = field(table, kAttr().rows);
  std::optional<Py_ssize_t> position = lookup_position(positions, name);
  Py_ssize_t row_id = 0;
  for (py::handle row : rows) {
    const Py_ssize_t id = row_id++;
    if (row_is_deleted(row) || (skip_row && *skip_row == id)) continue;
    // The stored row must hold a value per column (a row dictionary would need them all).
    if (length(row) < column_count) cell(row, column_count - 1);
    py::object held = position ? cell(row, *position) : py::none();
    if (support::compare(held, value, Py_EQ)) {
      support::raise(PyExc_ValueError, cat({txt("Duplicate value for unique column '"),
                                            support::borrow(name.ptr()), txt("'")}));
    }
  }
}

ValidatedRow validate_row(py::handle table, py::handle data, bool update,
                          std::optional<Py_ssize_t> skip_row) {
  ValidatedRow result;
  std::vector<py::object> &slots = result.slots;
  append_columns(table, slots);
  const size_t count = slots.size();
  result.count = count;
  slots.reserve(3 * count);
  for (size_t i = 0; i < count; ++i) slots.push_back(field(slots[i], kAttr().name));
  result.plain_names = count <= kPlainNameLimit;
  for (size_t i = 0; i < count && result.plain_names; ++i)
    result.plain_names = PyUnicode_CheckExact(slots[count + i].ptr());
  for (size_t i = 0; i < count && result.plain_names && result.distinct; ++i)
    for (size_t j = i + 1; j < count && result.distinct; ++j)
      result.distinct = !same_text(slots[count + i].ptr(), slots[count + j].ptr());
  std::optional<py::dict> positions;
  for (size_t i = 0; i < count; ++i) {
    const py::object column = slots[i];
    const py::object name = slots[count + i];
    PyObject *given = PyDict_GetItemWithError(data.ptr(), name.ptr());
    if (!given && PyErr_Occurred()) throw py::error_already_set();
    ColumnFields fields(column);
    py::object value = given ? support::borrow(given) : fields.get(kAttr().default_value);
    if (support::truth(fields.get(kAttr().required)) && value.is_none() && !update) {
      support::raise(PyExc_ValueError, cat({txt("Column '"), name, txt("' is required")}));
    }
    if (!value.is_none()) {
      py::object data_type = fields.get(kAttr().data_type);
      try {
        value = convert(data_type, value);
      } catch (py::error_already_set &caught) {
        if (!support::matches(caught, PyExc_ValueError) &&
            !support::matches(caught, PyExc_TypeError)) {
          throw;
        }
        support::raise_in_handler(
            PyExc_ValueError,
            cat({txt("Invalid "), data_type, txt(" value for column '"), name, txt("'")}), caught);
      }
      py::object pattern = fields.get(kAttr().validation_pattern);
      if (support::truth(pattern) && PyUnicode_Check(value.ptr())) {
        py::object match = support::module_attr("re", "match")(pattern, value);
        if (match.is_none()) {
          support::raise(PyExc_ValueError, cat({txt("Value for column '"), name,
                                                txt("' doesn't match validation pattern")}));
        }
      }
    }
    if (!result.plain_names && PyDict_SetItem(result.values.ptr(), name.ptr(), value.ptr()) != 0) {
      throw py::error_already_set();
    }
    slots.push_back(value);
    if (!value.is_none() && support::truth(fields.get(kAttr().unique))) {
      if (!positions) positions = name_positions(result.names(), count);
      require_unique(table, *positions, static_cast<Py_ssize_t>(count), name, value, skip_row);
    }
  }
  return result;
}

py::list row_from(const ValidatedRow &validated) {
  const size_t count = validated.count;
  py::list row(count);
  // With distinct names each column keeps its own value; a name listed twice gives every
  // one of its columns the value validated last, as a lookup by name does.
  const bool distinct = validated.plain_names
                            ? validated.distinct
                            : static_cast<size_t>(PyDict_GET_SIZE(validated.values.ptr())) == count;
  for (size_t i = 0; i < count; ++i) {
    PyObject *value = distinct ? validated.stored()[i].ptr() : validated.row_value(i);
    Py_INCREF(value);
    PyList_SET_ITEM(row.ptr(), static_cast<Py_ssize_t>(i), value);
  }
  return row;
}

// ---------------------------------------------------------------------------------------
// Row dictionaries

// {name: row[i]} for every column, or for the columns whose name is in `wanted`.
py::dict row_to_dict(const std::vector<py::object> &names, py::handle row, py::handle wanted) {
  py::dict result;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!wanted.is_none() && !support::contains(wanted, names[i])) continue;
    result[names[i]] = cell(row, static_cast<Py_ssize_t>(i));
  }
  return result;
}

void require_column_entry(py::handle entry) {
  if (entry.is_none() || PyUnicode_Check(entry.ptr())) return;
  PyErr_Format(PyExc_TypeError,
               "Argument 'columns' has incorrect type (expected a list of str, got an item of "
               "type %.200s)",
               Py_TYPE(entry.ptr())->tp_name);
  throw py::error_already_set();
}

py::dict project_row(py::handle row_dict, py::handle columns) {
  if (columns.is_none()) return support::steal(PyDict_Copy(row_dict.ptr()));
  py::dict result;
  for (py::handle entry : columns) {
    require_column_entry(entry);
    if (entry.is_none() || support::contains(result, entry)) continue;
    PyObject *value = PyDict_GetItemWithError(row_dict.ptr(), entry.ptr());
    if (!value) {
      if (PyErr_Occurred()) throw py::error_already_set();
      continue;
    }
    result[entry] = support::borrow(value);
  }
  return result;
}

// ---------------------------------------------------------------------------------------
// JSONDatatable operations

void save_through(py::handle self) {
  PyObject *result = PyObject_CallMethodNoArgs(self.ptr(), kAttr().save.ptr());
  if (!result) throw py::error_already_set();
  Py_DECREF(result);
}

bool create_table(py::object self, py::object table_name, py::object columns) {
  support::require_exact(table_name, &PyUnicode_Type, "table_name");
  support::require_exact(columns, &PyList_Type, "columns");
  if (find_table(self, table_name)) {
    support::raise(PyExc_ValueError, cat({txt("Table '"), table_name, txt("' already exists")}));
  }
  py::object table = support::module_attr(kModule, "Table")(table_name, columns);
  field(self, kAttr().tables)[table_name] = table;
  field(self, kAttr().build_indexes)(table_name);
  save_through(self);
  return true;
}

py::int_ insert(py::object self, py::object table_name, py::object data) {
  support::require_exact(table_name, &PyUnicode_Type, "table_name");
  support::require_exact(data, &PyDict_Type, "data");
  py::object table = table_or_raise(self, table_name);
  ValidatedRow validated = validate_row(table, data, false, std::nullopt);
  py::list row = row_from(validated);
  py::object indexes = field(table, kAttr().indexes);
  std::vector<IndexedColumn> indexed = indexed_columns(indexes, validated.names(), validated.count);
  for (const IndexedColumn &column : indexed) require_hashable(py::object(row[column.position]));

  py::object rows = field(table, kAttr().rows);
  py::int_ row_id(length(rows));
  if (PyList_CheckExact(rows.ptr())) {
    if (PyList_Append(rows.ptr(), row.ptr()) != 0) throw py::error_already_set();
  } else {
    rows.attr("append")(row);
  }
  for (const IndexedColumn &column : indexed) {
    add_id(indexes[column.name], row[column.position], row_id);
  }
  save_through(self);
  return row_id;
}

bool update(py::object self, py::object table_name, py::object row_id, py::object new_data) {
  support::require_exact(table_name, &PyUnicode_Type, "table_name");
  py::int_ id = support::number_as_int(row_id, "row_id");
  support::require_exact(new_data, &PyDict_Type, "new_data");
  py::object table = table_or_raise(self, table_name);
  py::object rows = field(table, kAttr().rows);
  std::optional<Py_ssize_t> position = row_position(id, length(rows));
  if (!position) {
    support::raise(PyExc_IndexError, cat({txt("Row index "), id, txt(" out of range")}));
  }
  // Everything that can fail runs before the first change, so a refused update leaves the
  // row, its index entries (and their order) and the file as they were.
  ValidatedRow validated = validate_row(table, new_data, true, position);
  py::list new_row = row_from(validated);
  py::object indexes = field(table, kAttr().indexes);
  std::vector<IndexedColumn> indexed = indexed_columns(indexes, validated.names(), validated.count);
  for (const IndexedColumn &column : indexed)
    require_hashable(py::object(new_row[column.position]));
  py::object old_row = rows[id];
  std::vector<py::object> old_keys;
  for (const IndexedColumn &column : indexed) {
    old_keys.push_back(index_key(cell(old_row, column.position)));
  }

  for (size_t i = 0; i < indexed.size(); ++i) remove_id(indexes[indexed[i].name], old_keys[i], id);
  rows[id] = new_row;
  for (const IndexedColumn &column : indexed) {
    add_id(indexes[column.name], new_row[column.position], id);
  }
  save_through(self);
  return true;
}

bool delete_row(py::object self, py::object table_name, py::object row_id) {
  support::require_exact(table_name, &PyUnicode_Type, "table_name");
  py::int_ id = support::number_as_int(row_id, "row_id");
  py::object table = table_or_raise(self, table_name);
  py::object rows = field(table, kAttr().rows);
  if (!row_position(id, length(rows))) support::raise(PyExc_IndexError, "Row index out of range");
  std::vector<py::object> names = column_names(column_list(table));
  py::object indexes = field(table, kAttr().indexes);
  std::vector<IndexedColumn> indexed = indexed_columns(indexes, names.data(), names.size());
  py::object old_row = rows[id];
  std::vector<py::object> old_keys;
  for (const IndexedColumn &column : indexed) {
    old_keys.push_back(index_key(cell(old_row, column.position)));
  }
  for (size_t i = 0; i < indexed.size(); ++i) remove_id(indexes[indexed[i].name], old_keys[i], id);
  rows[id] = none_row(static_cast<Py_ssize_t>(names.size()));
  save_through(self);
  return true;
}

bool clear_table(py::object self, py::object table_name) {
  support::require_exact(table_name, &PyUnicode_Type, "table_name");
  py::object table = table_or_raise(self, table_name);
  py::object rows = field(table, kAttr().rows);
  const Py_ssize_t row_count = length(rows);
  std::vector<py::object> names = column_names(column_list(table));
  py::object indexes = field(table, kAttr().indexes);
  for (Py_ssize_t i = 0; i < row_count; ++i) {
    py::int_ id(i);
    py::object row = rows[id];
    for (size_t p = 0; p < names.size(); ++p) {
      if (!support::contains(indexes, names[p])) continue;
      remove_id(indexes[names[p]], index_key(cell(row, static_cast<Py_ssize_t>(p))), id);
    }
    rows[id] = none_row(static_cast<Py_ssize_t>(names.size()));
  }
  save_through(self);
  return true;
}

py::object table_by_key(py::handle self, py::handle table_name) {
  return field(self, kAttr().tables)[table_name];  // KeyError carrying the name
}

void build_index(py::object self, py::object table_name, py::object column_name) {
  support::require_exact(table_name, &PyUnicode_Type, "table_name");
  support::require_exact(column_name, &PyUnicode_Type, "column_name");
  py::object table = table_by_key(self, table_name);
  py::dict index;
  field(table, kAttr().indexes)[column_name] = index;
  std::optional<Py_ssize_t> position =
      first_position(column_names(column_list(table)), column_name);
  Py_ssize_t row_id = 0;
  for (py::handle row : field(table, kAttr().rows)) {
    const Py_ssize_t id = row_id++;
    if (row_is_deleted(row)) continue;
    py::object value = position ? cell(row, *position) : py::none();
    add_id(index, index_key(value), py::int_(id));
  }
}

void build_indexes(py::object self, py::object table_name) {
  support::require_exact(table_name, &PyUnicode_Type, "table_name");
  py::object table = table_by_key(self, table_name);
  table.attr(kAttr().indexes) = py::dict();
  for (const py::object &column : column_list(table)) {
    if (support::truth(field(column, kAttr().unique)))
      build_index(self, table_name, field(column, kAttr().name));
  }
}

std::optional<Py_ssize_t> positive_limit(py::handle limit) {
  if (limit.is_none()) return std::nullopt;
  py::int_ value = support::number_as_int(limit, "limit");
  long long count = PyLong_AsLongLong(value.ptr());
  if (count == -1 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    PyErr_Clear();
    count = value > py::int_(0) ? PY_SSIZE_T_MAX : 0;
  }
  // 0, and (our choice) a negative limit, mean no limit on both paths.
  if (count <= 0) return std::nullopt;
  return static_cast<Py_ssize_t>(std::min<long long>(count, PY_SSIZE_T_MAX));
}

py::list select_by_index(py::handle table, const std::vector<py::object> &names, py::handle column,
                         py::handle index, py::handle value, py::handle columns,
                         std::optional<Py_ssize_t> limit) {
  py::list results;
  IndexLookup lookup(value);
  if (!support::contains(index, lookup.key())) return results;
  py::object rows = field(table, kAttr().rows);
  std::optional<Py_ssize_t> position = first_position(names, column);
  for (py::handle row_id : index[lookup.key()]) {
    py::object row = rows[row_id];
    if (row_is_deleted(row)) continue;
    if (lookup.needs_check() && !lookup.holds(position ? cell(row, *position) : py::none())) {
      continue;
    }
    results.append(row_to_dict(names, row, columns));
  }
  if (limit && py::len(results) > static_cast<size_t>(*limit)) {
    return py::reinterpret_steal<py::list>(
        support::steal(PyList_GetSlice(results.ptr(), 0, *limit)).release());
  }
  return results;
}

struct Condition {
  std::optional<Py_ssize_t> position;  // none: not a column, the row's value reads as None
  py::object value;
};

py::list select_by_scan(py::handle table, const std::vector<py::object> &names,
                        py::handle conditions, py::handle columns,
                        std::optional<Py_ssize_t> limit) {
  py::dict positions = name_positions(names);
  std::vector<Condition> tests;
  if (!conditions.is_none()) {
    for (auto item : py::reinterpret_borrow<py::dict>(conditions)) {
      tests.push_back({lookup_position(positions, item.first), support::borrow(item.second.ptr())});
    }
  }
  const Py_ssize_t column_count = static_cast<Py_ssize_t>(names.size());
  py::list results;
  py::object rows = field(table, kAttr().rows);
  for (py::handle row : rows) {
    if (row_is_deleted(row)) continue;
    // A row dictionary needs every column's value: a short row fails here.
    if (column_count > 0 && length(row) < column_count) cell(row, column_count - 1);
    bool match = true;
    for (const Condition &test : tests) {
      py::object held = test.position ? cell(row, *test.position) : py::none();
      if (support::compare(held, test.value, Py_NE)) {
        match = false;
        break;
      }
    }
    if (!match) continue;
    py::dict full = row_to_dict(names, row, py::none());
    results.append(columns.is_none() ? full : project_row(full, columns));
    if (limit && static_cast<Py_ssize_t>(py::len(results)) >= *limit) break;
  }
  return results;
}

py::list select(py::object self, py::object table_name, py::object conditions, py::object columns,
                py::object limit) {
  support::require_exact(table_name, &PyUnicode_Type, "table_name");
  support::require_exact_or_none(conditions, &PyDict_Type, "conditions");
  support::require_exact_or_none(columns, &PyList_Type, "columns");
  std::optional<Py_ssize_t> count = positive_limit(limit);
  py::object table = table_or_raise(self, table_name);
  std::vector<py::object> names = column_names(column_list(table));
  if (!conditions.is_none() && PyDict_GET_SIZE(conditions.ptr()) == 1) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    PyDict_Next(conditions.ptr(), &pos, &key, &value);
    py::object indexes = field(table, kAttr().indexes);
    py::object column = support::borrow(key);
    if (support::contains(indexes, column)) {
      py::object held_value = support::borrow(value);
      return select_by_index(table, names, column, indexes[column], held_value, columns, count);
    }
  }
  return select_by_scan(table, names, conditions, columns, count);
}

py::dict get_row(py::object self, py::object table_name, py::object row_id) {
  support::require_exact(table_name, &PyUnicode_Type, "table_name");
  py::int_ id = support::number_as_int(row_id, "row_id");
  py::object table = table_or_raise(self, table_name);
  py::object rows = field(table, kAttr().rows);
  if (!row_position(id, length(rows))) {
    support::raise(PyExc_IndexError, cat({txt("Row index ("), id, txt(") out of range")}));
  }
  py::object row = rows[id];
  if (row_is_deleted(row)) support::raise(PyExc_ValueError, "Row has been deleted");
  return row_to_dict(column_names(column_list(table)), row, py::none());
}

py::object dict_to_row_id(py::object, py::object table, py::object data) {
  support::require_exact(data, &PyDict_Type, "data");
  py::object rows = field(table, kAttr().rows);
  if (length(rows) == 0) return py::none();
  std::vector<py::object> columns = column_list(table);
  std::vector<py::object> names = column_names(columns);
  py::object indexes = field(table, kAttr().indexes);
  for (size_t i = 0; i < columns.size(); ++i) {
    if (!support::truth(field(columns[i], kAttr().unique)) || !support::contains(data, names[i]))
      continue;
    if (!support::contains(indexes, names[i])) continue;
    py::object index = indexes[names[i]];
    py::object value = data[names[i]];
    IndexLookup lookup(value);
    if (!support::contains(index, lookup.key())) continue;
    py::object ids = index[lookup.key()];
    if (!lookup.needs_check()) return ids[py::int_(0)];
    std::optional<Py_ssize_t> position = first_position(names, names[i]);
    for (py::handle id : ids) {
      if (lookup.holds(cell(rows[id], *position))) return support::borrow(id.ptr());
    }
  }
  // Each key's column is the first column of that name.
  std::vector<std::pair<std::optional<Py_ssize_t>, py::object>> wanted;
  for (auto item : py::reinterpret_borrow<py::dict>(data)) {
    std::optional<Py_ssize_t> position;
    for (size_t i = 0; i < names.size() && !position; ++i) {
      if (support::compare(names[i], item.first, Py_EQ)) position = static_cast<Py_ssize_t>(i);
    }
    wanted.emplace_back(position, support::borrow(item.second.ptr()));
  }
  Py_ssize_t row_id = 0;
  for (py::handle row : rows) {
    const Py_ssize_t id = row_id++;
    if (row_is_deleted(row)) continue;
    bool match = true;
    for (const auto &[position, value] : wanted) {
      if (!position || support::compare(cell(row, *position), value, Py_NE)) {
        match = false;
        break;
      }
    }
    if (match) return py::int_(id);
  }
  return py::none();
}

// ---------------------------------------------------------------------------------------
// A fast entry point for insert, the call that fills whole tables one row at a time: a
// vectorcall method binding its own arguments by Python's rules, without pybind11's
// dispatcher.

py::object insert_function() {
  return support::make_fast_function(
      {"insert", "JSONDatatable.insert", kModule},
      support::FastSignature{"JSONDatatable.insert", {"self", "table_name", "data"}, 3},
      [](const py::handle *bound) {
        return insert(support::borrow(bound[0].ptr()), support::borrow(bound[1].ptr()),
                      support::borrow(bound[2].ptr()));
      },
      py::str("Insert a row and return its row id"));
}

// ---------------------------------------------------------------------------------------
// The file

// JSON object keys can be text, numbers, booleans and None; any other index key (a date of a
// unique "date" column, a tuple) is written as its str(), as json writes such cells.
bool json_key(py::handle key) {
  PyObject *object = key.ptr();
  return key.is_none() || PyUnicode_Check(object) || PyLong_Check(object) || PyFloat_Check(object);
}

py::object json_ready_index(py::handle index) {
  if (!PyDict_Check(index.ptr())) return support::borrow(index.ptr());
  bool ready = true;
  for (auto item : py::reinterpret_borrow<py::dict>(index)) ready = ready && json_key(item.first);
  if (ready) return support::borrow(index.ptr());
  py::dict copy;
  for (auto item : py::reinterpret_borrow<py::dict>(index)) {
    copy[json_key(item.first) ? support::borrow(item.first.ptr()) : py::str(item.first)] =
        item.second;
  }
  return copy;
}

py::object json_ready_indexes(py::handle indexes) {
  if (!PyDict_Check(indexes.ptr())) return support::borrow(indexes.ptr());
  py::dict copy;
  for (auto item : py::reinterpret_borrow<py::dict>(indexes)) {
    py::object name =
        json_key(item.first) ? support::borrow(item.first.ptr()) : py::str(item.first);
    copy[name] = json_ready_index(item.second);
  }
  return copy;
}

py::dict column_document(py::handle column) {
  py::dict document;
  for (const char *field :
       {"name", "data_type", "required", "unique", "default", "validation_pattern"}) {
    document[field] = column.attr(field);
  }
  return document;
}

py::list live_rows(py::handle rows) {
  py::list live;
  for (py::handle row : rows) {
    if (!row_is_deleted(row)) live.append(row);
  }
  return live;
}

py::dict table_document(py::handle table) {
  py::list columns;
  for (py::handle column : field(table, kAttr().columns)) columns.append(column_document(column));
  py::dict document;
  document["name"] = field(table, kAttr().name);
  document["columns"] = columns;
  document["rows"] = live_rows(field(table, kAttr().rows));
  document["indexes"] = json_ready_indexes(field(table, kAttr().indexes));
  return document;
}

// The mode a plain rewrite would leave: the file's own, else what a new file gets.
std::optional<mode_t> existing_mode(const std::string &path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<mode_t>(info.st_mode & 07777);
}

void save(py::object self) {
  py::dict tables_document;
  for (py::handle item : field(self, kAttr().tables).attr("items")()) {
    tables_document[item[py::int_(0)]] = table_document(item[py::int_(1)]);
  }
  py::dict document;
  document["tables"] = tables_document;
  py::object text = support::module_attr("json", "dumps")(
      document, "ensure_ascii"_a = false,
      "default"_a = py::module_::import("builtins").attr("str"));
  Py_ssize_t size = 0;
  const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!utf8) throw py::error_already_set();
  std::string path = support::fspath(field(self, kAttr().filename));
  // Written beside the target and renamed over it: a failure keeps the previous content.
  support::atomic_write_file(path, std::string_view(utf8, static_cast<size_t>(size)),
                             existing_mode(path));
}

py::object read_document(py::handle filename) {
  py::object file = support::module_attr("builtins", "open")(filename, "r", "encoding"_a = "utf-8");
  py::object document;
  try {
    document = support::module_attr("json", "load")(file);
  } catch (py::error_already_set &) {
    file.attr("close")();
    throw;
  }
  file.attr("close")();
  return document;
}

py::object column_from(py::handle column_object) {
  py::object name = column_object[py::str("name")];
  py::object data_type = column_object[py::str("data_type")];
  py::object get = column_object.attr("get");
  return support::module_attr(kModule, "Column")(name, data_type, get("required", true),
                                                 get("unique", false), get("default", py::none()),
                                                 get("validation_pattern", py::none()));
}

void load_tables(py::object self, py::handle filename) {
  py::object document = read_document(filename);
  py::object tables = py::dict();
  self.attr(kAttr().tables) = tables;
  py::object members = document.attr("get")("tables", py::dict());
  py::object table_type = support::module_attr(kModule, "Table");
  for (py::handle item : members.attr("items")()) {
    py::object key = item[py::int_(0)];
    py::object table_object = item[py::int_(1)];
    py::list columns;
    for (py::handle column_object : table_object[py::str("columns")]) {
      columns.append(column_from(column_object));
    }
    py::object table =
        table_type(table_object[py::str("name")], columns, table_object[py::str("rows")]);
    tables[key] = table;
    // The stored indexes count soft-deleted rows that the file leaves out and hold their
    // keys as text: they are rebuilt from the rows as loaded.
    field(self, kAttr().build_indexes)(key);
  }
}

void load(py::object self) {
  py::object filename = field(self, kAttr().filename);
  if (!support::truth(support::module_attr("os.path", "exists")(filename))) return;
  try {
    load_tables(self, filename);
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception)) throw;
    support::print(py::str("Error loading database: ") + py::str(support::exception_value(caught)));
    throw;
  }
}

// ---------------------------------------------------------------------------------------
// display_table

py::str display_text(py::handle value) {
  if (PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::str>(value);
  return py::str(value);
}

py::str joined_line(const std::vector<py::str> &texts, const std::vector<Py_ssize_t> &widths) {
  py::list parts;
  for (size_t i = 0; i < texts.size(); ++i) parts.append(texts[i].attr("ljust")(widths[i]));
  return py::str(" | ").attr("join")(parts);
}

void display_table(py::object self, py::object table_name, py::object limit) {
  support::require_exact(table_name, &PyUnicode_Type, "table_name");
  py::int_ count = support::number_as_int(limit, "limit");
  py::object table = find_table(self, table_name);
  if (!table) {
    support::print(cat({txt("Table '"), table_name, txt("' does not exist")}));
    return;
  }
  std::vector<py::object> names = column_names(column_list(table));
  py::list shown = field(self, kAttr().select)(table_name, "limit"_a = count);
  if (names.empty()) {
    support::print("Table has no columns");
    return;
  }
  std::vector<py::str> headers;
  std::vector<Py_ssize_t> widths;
  for (const py::object &name : names) {
    headers.push_back(display_text(name));
    widths.push_back(PyUnicode_GET_LENGTH(headers.back().ptr()));
  }
  py::dict positions = name_positions(names);
  for (py::handle row : shown) {
    for (py::handle item : row.attr("items")()) {
      std::optional<Py_ssize_t> position = lookup_position(positions, item[py::int_(0)]);
      if (!position) continue;
      Py_ssize_t width = PyUnicode_GET_LENGTH(display_text(item[py::int_(1)]).ptr());
      widths[*position] = std::max(widths[*position], width);
    }
  }
  py::str header = joined_line(headers, widths);
  support::print(py::str("\n") + header);
  support::print(
      py::str(std::string(static_cast<size_t>(PyUnicode_GET_LENGTH(header.ptr())), '-')));
  for (py::handle row : shown) {
    std::vector<py::str> texts;
    for (const py::object &name : names) {
      texts.push_back(support::contains(row, name) ? display_text(row[name]) : py::str(""));
    }
    support::print(joined_line(texts, widths));
  }
  Py_ssize_t live = 0;
  for (py::handle row : field(table, kAttr().rows)) live += row_is_deleted(row) ? 0 : 1;
  support::print(cat(
      {txt("\nShowing "), py::int_(py::len(shown)), txt(" of "), py::int_(live), txt(" rows\n")}));
}

// ---------------------------------------------------------------------------------------
// The records

constexpr const char *kColumnFields[] = {"name",   "data_type", "required",
                                         "unique", "default",   "validation_pattern"};
constexpr const char *kTableFields[] = {"name", "columns", "rows", "indexes"};

template <size_t N>
py::object record_repr(py::handle self, const char *const (&fields)[N]) {
  py::list parts;
  for (const char *field : fields) {
    parts.append(py::str("{}={!r}").format(field, self.attr(field)));
  }
  return py::str("{}({})").format(self.get_type().attr("__qualname__"),
                                  py::str(", ").attr("join")(parts));
}

// Equal field by field, to a record of the very same class only (NotImplemented otherwise).
template <size_t N>
py::object record_eq(py::handle self, py::handle other, const char *const (&fields)[N]) {
  if (!self.get_type().is(other.get_type())) return support::borrow(Py_NotImplemented);
  py::list mine, theirs;
  for (const char *field : fields) {
    mine.append(self.attr(field));
    theirs.append(other.attr(field));
  }
  return py::bool_(support::compare(py::tuple(mine), py::tuple(theirs), Py_EQ));
}

template <size_t N>
py::tuple field_names(const char *const (&fields)[N]) {
  py::list names;
  for (const char *field : fields) names.append(field);
  return py::tuple(names);
}

void bind_column(py::module_ &m) {
  py::object type =
      support::ClassBuilder(m, "Column")
          .doc("One column of a table: name, kind of value and the rules its values follow.")
          .def(
              "__init__",
              [](py::object self, py::object name, py::object data_type, py::object required,
                 py::object unique, py::object default_value, py::object validation_pattern) {
                self.attr(kAttr().name) = name;
                self.attr(kAttr().data_type) = data_type;
                self.attr(kAttr().required) = required;
                self.attr(kAttr().unique) = unique;
                self.attr(kAttr().default_value) = default_value;
                self.attr(kAttr().validation_pattern) = validation_pattern;
              },
              py::arg("name"), py::arg("data_type"), py::arg("required") = true,
              py::arg("unique") = false, py::arg("default") = py::none(),
              py::arg("validation_pattern") = py::none())
          .def("__repr__", [](py::object self) { return record_repr(self, kColumnFields); })
          .def(
              "__eq__",
              [](py::object self, py::object other) {
                return record_eq(self, other, kColumnFields);
              },
              py::arg("other"))
          .attr("__hash__", py::none())
          .attr("__match_args__", field_names(kColumnFields))
          .finish();
  register_record_type(0, type);
}

void bind_table(py::module_ &m) {
  // Distinguishes "not given" from an explicit None: only a missing argument gets a fresh
  // empty list or dictionary.
  py::object missing = support::module_attr("builtins", "object")();
  py::object type =
      support::ClassBuilder(m, "Table")
          .doc(
              "One table: its name, its columns, its rows (lists in column order) and the value "
              "indexes of its unique columns.")
          .def(
              "__init__",
              [missing](py::object self, py::object name, py::object columns, py::object rows,
                        py::object indexes) {
                self.attr(kAttr().name) = name;
                self.attr(kAttr().columns) = columns;
                self.attr(kAttr().rows) = rows.is(missing) ? py::list() : rows;
                self.attr(kAttr().indexes) = indexes.is(missing) ? py::dict() : indexes;
              },
              py::arg("name"), py::arg("columns"), py::arg("rows") = missing,
              py::arg("indexes") = missing)
          .def("__repr__", [](py::object self) { return record_repr(self, kTableFields); })
          .def(
              "__eq__",
              [](py::object self, py::object other) {
                return record_eq(self, other, kTableFields);
              },
              py::arg("other"))
          .attr("__hash__", py::none())
          .attr("__match_args__", field_names(kTableFields))
          .finish();
  register_record_type(1, type);
}

void bind_datatable(py::module_ &m) {
  support::ClassBuilder cls(m, "JSONDatatable");
  cls.doc(
         "Named tables of typed columns, held in memory and written whole to one JSON file on "
         "every change.")
      .def(
          "__init__",
          [](py::object self, py::object filename) {
            self.attr(kAttr().filename) = filename;
            self.attr(kAttr().tables) = py::dict();
            field(self, kAttr().load)();
          },
          py::arg("filename") = "database.json")
      .def("create_table", &create_table,
           "Create a new table with the given columns and save the file", py::arg("table_name"),
           py::arg("columns"))
      .attr("insert", insert_function())
      .def("update", &update, "Replace the content of a row by new values", py::arg("table_name"),
           py::arg("row_id"), py::arg("new_data"))
      .def("clear_table", &clear_table, "Soft-delete every row of a table", py::arg("table_name"))
      .def("delete", &delete_row, "Soft-delete a row (its place and id are kept)",
           py::arg("table_name"), py::arg("row_id"))
      .def("select", &select, "Query rows from the table with optional filtering (returns dicts)",
           py::arg("table_name"), py::arg("conditions") = py::none(),
           py::arg("columns") = py::none(), py::arg("limit") = py::none())
      .def("get_row", &get_row, "Get a single row as a dictionary", py::arg("table_name"),
           py::arg("row_id"))
      .def("_build_indexes", &build_indexes, "Rebuild the indexes of a table's unique columns",
           py::arg("table_name"))
      .def("_build_index", &build_index, "Rebuild the index of one column", py::arg("table_name"),
           py::arg("column_name"))
      .def(
          "_row_to_dict",
          [](py::object, py::object table, py::object row, py::object columns) {
            support::require_exact(row, &PyList_Type, "row");
            support::require_exact_or_none(columns, &PyList_Type, "columns");
            return row_to_dict(column_names(column_list(table)), row, columns);
          },
          "Convert list-based row to dictionary", py::arg("table"), py::arg("row"),
          py::arg("columns") = py::none())
      .def(
          "_validate_row",
          [](py::object, py::object table, py::object data, py::object update, py::object row_id) {
            support::require_exact(data, &PyDict_Type, "data");
            std::optional<Py_ssize_t> skip;
            if (!row_id.is_none()) {
              skip = row_position(support::number_as_int(row_id, "row_id"), PY_SSIZE_T_MAX);
            }
            return validate_row(table, data, support::truth(update), skip).value_dict();
          },
          "Validate a row against the table's columns and return the values to store "
          "(row_id: the row being updated, which the uniqueness test leaves out)",
          py::arg("table"), py::arg("data"), py::arg("update") = false,
          py::arg("row_id") = py::none())
      .def("_dict_to_row_id", &dict_to_row_id,
           "Try to find the row ID for a dictionary representation", py::arg("table"),
           py::arg("data"))
      .def(
          "_project_row",
          [](py::object, py::object row_dict, py::object columns) {
            support::require_exact(row_dict, &PyDict_Type, "row_dict");
            support::require_exact_or_none(columns, &PyList_Type, "columns");
            return project_row(row_dict, columns);
          },
          "Select specific columns from a row dictionary", py::arg("row_dict"), py::arg("columns"))
      .def("save", &save, "Write all tables to the file")
      .def("load", &load, "Replace the tables by the content of the file, when it exists")
      .def("display_table", &display_table, "Display table contents in a readable format",
           py::arg("table_name"), py::arg("limit") = 10);
  register_record_type(2, cls.finish());
}

}  // namespace

SOLVARIN_MODULE(json_tablestore, m) {
  if (!attr_names) attr_names = new AttrNames();
  bind_column(m);
  bind_table(m);
  bind_datatable(m);
}
