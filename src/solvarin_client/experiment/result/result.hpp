// The result object's parts share these: the classes made at module init, the argument
// checks, the store of an instance, field objects, plain values, the serialised form and
// result files.
#pragma once

#include "file_bytes.hpp"
#include "result_store.hpp"

#include <solvarin/support.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace solvarin::result;

namespace solvarin::result_module {

// msgpack-python's own nesting limit.
constexpr int kPackNestLimit = 511;
constexpr const char *kStoreAttr = "_Result__store";
constexpr const char *kLayoutAttr = "_ResultField__layout";
constexpr const char *kSweepAttr = "_ResultField__sweep";
constexpr const char *kDefaultCategory = "Default";
constexpr const char *kCopyingAttachment = " while copying a result attachment";
// Copies below this size are not worth dropping the GIL for.
constexpr py::ssize_t kReleaseGilBytes = 1 << 20;
extern py::handle g_result_class;
extern py::handle g_result_classes;
extern py::handle g_field_class;
extern py::handle g_numpy;
extern py::handle g_store_class;
py::module_ numpy();
[[noreturn]] void raise_data_wrong();
std::string utf8_of(py::handle text);
std::string type_name(py::handle value);
long long as_index(py::handle value);
py::object dims_to_python(const Dims &dims);
bool is_int_like(py::handle value);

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
long long step_id_arg(py::handle value, const char *name);
Dims parse_constructor_dims(py::handle dims);
std::shared_ptr<Store> store_of(py::handle self);
bool is_result(py::handle value);
void copy_bytes(char *dest, const void *src, size_t bytes);
std::shared_ptr<Store> clone_store(Store &source, bool deep);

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
// `reserve`: the least number of rows a column that moves to a new block gets room for.
void append_spans(Store &store, py::ssize_t added, const std::vector<Span> &spans, Growth growth,
                  py::ssize_t reserve = 0);
Span span_of(const Snapshot &snap, py::ssize_t offset);
void reserve_rows(Store &store, py::ssize_t rows);
bool is_numeric_kind(char kind);
char dtype_kind(py::handle value);

// One field's converted entries: (N,) or (N, width) rows of float64 or complex128, C order,
// at `data`, kept alive by `owner`.
struct Incoming {
  py::str key;
  ColumnShape shape;
  py::object owner;
  const char *data = nullptr;
};
std::vector<Incoming> convert_put_data(py::handle data, py::ssize_t &steps);
const Column *resolve(const Store &store, py::handle key, std::string &name);
py::object field_of(Store &store, py::handle key);
py::object field_reshape(py::object self, py::args args, py::kwargs kwargs);
py::list dict_items(py::handle dict);
py::tuple sequence_items(py::handle sequence);

// A copy of `value` made of plain values only: numbers, text, bytes, None, lists, dicts
// and numeric arrays. numpy scalars become numbers; tuples become lists. Anything else
// calls `bad`. Each container is one level of the interpreter's recursion guard: a
// container holding itself, or nesting beyond the recursion limit, raises RecursionError.
template <typename OnBad>
py::object plain_copy(py::handle value, OnBad &bad) {
  PyObject *o = value.ptr();
  PyTypeObject *type = Py_TYPE(o);
  if (o == Py_None || type == &PyBool_Type || type == &PyLong_Type || type == &PyFloat_Type ||
      type == &PyComplex_Type || type == &PyUnicode_Type || type == &PyBytes_Type) {
    return py::reinterpret_borrow<py::object>(value);
  }
  if (PyDict_Check(o)) {
    support::RecursionGuard guard(kCopyingAttachment);
    py::dict out;
    for (py::handle item : dict_items(value)) {
      out[plain_copy(PyTuple_GET_ITEM(item.ptr(), 0), bad)] =
          plain_copy(PyTuple_GET_ITEM(item.ptr(), 1), bad);
    }
    return out;
  }
  if (PyList_Check(o) || PyTuple_Check(o)) {
    support::RecursionGuard guard(kCopyingAttachment);
    py::list out;
    for (py::handle item : sequence_items(value)) out.append(plain_copy(item, bad));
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
bool plain_equal(py::handle a, py::handle b);
py::dict serialize(py::object self);
void fill_from_map(py::object target, py::handle value);
py::object deserialize(py::object cls, py::object map);
// What deserialize gives for a map that fill_from_map would have read as `store` and
// `attachment` (a new plain dict); for readers that check every part themselves.
py::object deserialize_parts(py::object cls, std::shared_ptr<Store> store, py::object attachment);
PyObject *entry(py::dict map, py::handle key);
// What load_from_file gives for a file holding `data`; load_from_file reads the file, then
// this.
py::object load_from_bytes(py::object cls, py::bytes data);
py::object load_from_file(py::object cls, py::object path);
void save_to_file(py::object self, py::object path);
// Keeps msgpack's own unpackb, once, at the module's first import.
void keep_library_unpackb();
// The writer behind Loader::make_writer (file_bytes.hpp).
std::unique_ptr<solvarin::result_file_bytes::RowsWriter> make_rows_writer(py::handle path);
py::object keys(py::object self, py::object hierarchy);
py::list items(py::object self);

}  // namespace solvarin::result_module
