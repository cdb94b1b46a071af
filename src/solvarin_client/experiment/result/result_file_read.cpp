// The result object: result files read, natively where they are in the form this class
// writes, else through msgpack.
#include "result.hpp"

#include <solvarin/support/checked_size.hpp>
#include <solvarin/support/msgpack.hpp>
#include <solvarin/support/once.hpp>

#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_set>

namespace solvarin::result_module {

namespace {

// ---- Result files ----------------------------------------------------------------------
//
// A result file is the msgpack form of the serialised map, each array written as the map
// msgpack-numpy uses ({b"nd": True, b"type", b"kind", b"shape", b"data"}), so files pass
// between this class and tools built on msgpack-numpy. Reading never unpickles anything:
// files come from the service and the local cache, and msgpack-numpy's own decoder would
// run a pickle stream stored as an object array.

[[noreturn]] void refuse_map(const std::string &why) {
  support::raise(PyExc_ValueError, "Result file holds " + why + ".");
}

// The numpy dtype of an array map's type text, when it is a plain numeric one. Files use a
// handful of type texts, so the answers are kept (a bounded number of them).
py::dtype accepted_dtype(py::handle type) {
  static support::Once<PyObject *> made;
  const py::handle cache = made.get([] { return PyDict_New(); });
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

}  // namespace

PyObject *entry(py::dict map, py::handle key) {
  PyObject *value = PyDict_GetItemWithError(map.ptr(), key.ptr());
  if (!value && PyErr_Occurred()) throw py::error_already_set();
  return value;  // borrowed; nullptr when absent
}

namespace {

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
  // The item count and the byte count, each step checked (numpy then checks the shape's
  // own product of the sizes that are not zero when it reshapes).
  py::ssize_t count = 1;
  py::list dims;
  for (py::object d : py::reinterpret_borrow<py::sequence>(shape)) {
    if (!PyLong_Check(d.ptr()) || PyBool_Check(d.ptr()))
      refuse_map("an array shape that is not a list of sizes");
    const long long n = as_index(d);
    const std::optional<py::ssize_t> next =
        support::checked_mul(count, static_cast<py::ssize_t>(n));
    if (!next || !support::checked_mul(*next, itemsize))
      refuse_map("an array shape that does not fit its data");
    count = *next;
    dims.append(n);
  }
  if (*support::checked_mul(count, itemsize) != size)
    refuse_map("an array shape that does not fit its data");
  py::object array = numpy().attr("frombuffer")(data_obj, dtype);
  if (dims.size() != 1) array = array.attr("reshape")(py::tuple(dims));
  const char order = dtype.byteorder();
  if (order != '=' && order != '|') array = array.attr("astype")(dtype.attr("newbyteorder")("="));
  return array;
}

// object_hook of the reader: builds numeric arrays and numbers, refuses every other kind.
// The hooks are bare functions handed to msgpack (read from the module at call time, so a
// replacement may keep them and call them from a thread of its own): each marks its thread
// for the interpreter's exit first, as toolkit callables do.
py::object decode_map(py::dict map) {
  support::park_thread_at_exit();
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
  support::park_thread_at_exit();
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

py::handle map_hook() {
  static support::Once<PyObject *> object_hook;
  return object_hook.get([] { return py::cpp_function(&decode_map).release().ptr(); });
}

py::object unpack_file_bytes(py::bytes raw, py::handle unpackb) {
  try {
    static support::Once<PyObject *> made;
    const py::handle ext_hook =
        made.get([] { return py::cpp_function(&refuse_ext).release().ptr(); });
    return unpackb(raw, py::arg("raw") = false, py::arg("strict_map_key") = false,
                   py::arg("object_hook") = map_hook(), py::arg("ext_hook") = ext_hook);
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception)) throw;
    support::raise_from(PyExc_ValueError, support::msg("exp_res_data_wrong"), caught);
  }
}

// ---- Result files in the plain form, read natively ---------------------------------------
//
// The files this class writes (and the service's chunks, written the same way) hold one
// map of the ten entries serialize() gives, each array as msgpack-numpy's map of a
// little-endian float64 or complex128 array. Such bytes are read here in one pass, without
// building the decoded map: the rows of each field are read in place from the bytes object
// (copied where they are not aligned for numpy), the attachment decoded as the library
// decodes it. Whatever lies outside that form, or anything fill_from_map would refuse, is
// left to the library's reading, which gives its own result or error; nothing here runs
// code of the caller's.

// msgpack's library function as this module found it at import, to tell it from a
// replacement.
py::handle g_library_unpackb;

// A cursor over msgpack bytes; every read fails (false) past the end.
struct MsgpackCursor {
  const unsigned char *at, *end;

  bool number(int bytes, uint64_t &value) {
    if (end - at < bytes) return false;
    value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | at[i];
    at += bytes;
    return true;
  }
  bool skip_bytes(uint64_t n) {
    if (static_cast<uint64_t>(end - at) < n) return false;
    at += n;
    return true;
  }
  bool lead(unsigned &byte) {
    if (at >= end) return false;
    byte = *at++;
    return true;
  }
  bool text(std::string_view &out) {
    unsigned b = 0;
    uint64_t n = 0;
    if (!lead(b)) return false;
    if (b >= 0xa0 && b <= 0xbf) {
      n = b - 0xa0;
    } else if (!(b == 0xd9 && number(1, n)) && !(b == 0xda && number(2, n)) &&
               !(b == 0xdb && number(4, n))) {
      return false;
    }
    const unsigned char *begin = at;
    if (!skip_bytes(n)) return false;
    out = std::string_view(reinterpret_cast<const char *>(begin), static_cast<size_t>(n));
    return true;
  }
  bool bin(const unsigned char *&data, size_t &size) {
    unsigned b = 0;
    uint64_t n = 0;
    if (!lead(b)) return false;
    if (!(b == 0xc4 && number(1, n)) && !(b == 0xc5 && number(2, n)) &&
        !(b == 0xc6 && number(4, n))) {
      return false;
    }
    data = at;
    size = static_cast<size_t>(n);
    return skip_bytes(n);
  }
  bool integer(long long &value) {
    unsigned b = 0;
    uint64_t n = 0;
    if (!lead(b)) return false;
    if (b <= 0x7f) return value = b, true;
    if (b >= 0xe0) return value = static_cast<long long>(b) - 0x100, true;
    if (b >= 0xcc && b <= 0xcf) {
      if (!number(1 << (b - 0xcc), n) || n > static_cast<uint64_t>(LLONG_MAX)) return false;
      return value = static_cast<long long>(n), true;
    }
    if (b >= 0xd0 && b <= 0xd3) {
      const int bytes = 1 << (b - 0xd0);
      if (!number(bytes, n)) return false;
      const int shift = 64 - 8 * bytes;  // sign-extended from its width
      value = static_cast<long long>(n << shift) >> shift;
      return true;
    }
    return false;
  }
  bool flag(bool &value) {
    unsigned b = 0;
    if (!lead(b) || (b != 0xc2 && b != 0xc3)) return false;
    value = b == 0xc3;
    return true;
  }
  bool container(unsigned fix_low, unsigned fix_high, unsigned h16, uint64_t &n) {
    unsigned b = 0;
    if (!lead(b)) return false;
    if (b >= fix_low && b <= fix_high) return n = b - fix_low, true;
    return (b == h16 && number(2, n)) || (b == h16 + 1 && number(4, n));
  }
  bool map(uint64_t &n) { return container(0x80, 0x8f, 0xde, n); }
  bool array(uint64_t &n) { return container(0x90, 0x9f, 0xdc, n); }
  bool nil() {
    if (at >= end || *at != 0xc0) return false;
    ++at;
    return true;
  }
  // Steps over one value of any kind, nested at most `depth` deep.
  bool skip(int depth) {
    unsigned b = 0;
    uint64_t n = 0;
    if (depth < 0 || !lead(b)) return false;
    if (b <= 0x7f || b >= 0xe0 || b == 0xc0 || b == 0xc2 || b == 0xc3) return true;
    if (b >= 0xa0 && b <= 0xbf) return skip_bytes(b - 0xa0);
    auto items = [&](uint64_t count) {
      for (uint64_t i = 0; i < count; ++i) {
        if (!skip(depth - 1)) return false;
      }
      return true;
    };
    if (b >= 0x90 && b <= 0x9f) return items(b - 0x90);
    if (b >= 0x80 && b <= 0x8f) return items(2 * uint64_t{b - 0x80});
    switch (b) {
      case 0xcc: case 0xd0: return skip_bytes(1);
      case 0xcd: case 0xd1: return skip_bytes(2);
      case 0xce: case 0xd2: case 0xca: return skip_bytes(4);
      case 0xcf: case 0xd3: case 0xcb: return skip_bytes(8);
      case 0xc4: case 0xd9: return number(1, n) && skip_bytes(n);
      case 0xc5: case 0xda: return number(2, n) && skip_bytes(n);
      case 0xc6: case 0xdb: return number(4, n) && skip_bytes(n);
      case 0xdc: return number(2, n) && items(n);
      case 0xdd: return number(4, n) && items(n);
      case 0xde: return number(2, n) && items(2 * n);
      case 0xdf: return number(4, n) && items(2 * n);
      default: return false;  // extension types: the library's reading refuses them
    }
  }
};

// One field of a plain file: its key's UTF-8 and its rows in the bytes.
struct PlainField {
  std::string_view key;
  ColumnShape shape;
  py::ssize_t rows = 0;
  const unsigned char *data = nullptr;
};

// An array map of a float64 or complex128 array of one or two axes, as msgpack-numpy
// writes it.
bool read_plain_array(MsgpackCursor &in, PlainField &field) {
  uint64_t entries = 0;
  if (!in.map(entries) || entries < 4 || entries > 5) return false;
  unsigned seen = 0;
  size_t itemsize = 0, size = 0;
  std::vector<long long> shape;  // each axis read as a non-negative long long
  for (uint64_t i = 0; i < entries; ++i) {
    const unsigned char *key = nullptr;
    size_t key_size = 0;
    if (!in.bin(key, key_size)) return false;
    const std::string_view name(reinterpret_cast<const char *>(key), key_size);
    unsigned bit = 0;
    if (name == "nd") {
      bool nd = false;
      if (!in.flag(nd) || !nd) return false;
      bit = 1;
    } else if (name == "type") {
      std::string_view type;
      if (!in.text(type)) return false;
      if (type == "<f8") {
        field.shape.complex = false, itemsize = 8;
      } else if (type == "<c16") {
        field.shape.complex = true, itemsize = 16;
      } else {
        return false;
      }
      bit = 2;
    } else if (name == "kind") {
      const unsigned char *kind = nullptr;
      size_t kind_size = 0;
      if (!in.bin(kind, kind_size) || kind_size != 0) return false;
      bit = 4;
    } else if (name == "shape") {
      uint64_t axes = 0;
      if (!in.array(axes) || axes < 1 || axes > 2) return false;
      for (uint64_t a = 0; a < axes; ++a) {
        long long d = 0;
        if (!in.integer(d) || d < 0) return false;
        shape.push_back(d);
      }
      bit = 8;
    } else if (name == "data") {
      if (!in.bin(field.data, size)) return false;
      bit = 16;
    } else {
      return false;
    }
    if (seen & bit) return false;
    seen |= bit;
  }
  if ((seen | 4) != 31) return false;
  if (shape.size() == 2 && shape[1] < 1) return false;
  // Each size checked on its own: a row's bytes (width times item size) may wrap even
  // where rows times that wrapped figure would not. The column's shape is set only from
  // sizes that fit, so every later rows-times-row-bytes of it is within what was checked.
  const py::ssize_t rows = static_cast<py::ssize_t>(shape[0]);
  const py::ssize_t width = shape.size() == 2 ? static_cast<py::ssize_t>(shape[1]) : 0;
  const std::optional<py::ssize_t> row_bytes =
      support::checked_mul(std::max<py::ssize_t>(width, 1), static_cast<py::ssize_t>(itemsize));
  const std::optional<py::ssize_t> total =
      row_bytes ? support::checked_mul(rows, *row_bytes) : std::nullopt;
  if (!total || static_cast<size_t>(*total) != size) return false;  // the library's reading says why
  field.rows = rows;
  field.shape.width = width;
  return field.shape.bytes_per_row() == *row_bytes;
}

// What fill_from_map reads from a plain file's map, every check made.
struct PlainFile {
  bool complete = false, final = false;
  long long chunk_id = 0, start = 0, end = 0;
  Dims dims;
  const unsigned char *attachment = nullptr, *attachment_end = nullptr;
  std::vector<PlainField> fields;
};

bool read_plain_file(const unsigned char *begin, const unsigned char *end, PlainFile &file) {
  MsgpackCursor in{begin, end};
  uint64_t entries = 0;
  if (!in.map(entries) || entries != 10) return false;
  static constexpr std::string_view kNames[] = {"format",        "version",     "complete",
                                                "final",         "chunk_id",    "item_id_start",
                                                "item_id_end",   "dims",        "attachment",
                                                "data"};
  unsigned seen = 0;
  for (uint64_t i = 0; i < entries; ++i) {
    std::string_view name;
    if (!in.text(name)) return false;
    int which = -1;
    for (int k = 0; k < 10; ++k) {
      if (name == kNames[k]) which = k;
    }
    if (which < 0 || (seen & (1u << which))) return false;
    seen |= 1u << which;
    long long version = 0;
    switch (which) {
      case 0: {
        std::string_view format;
        if (!in.text(format) || format != "vqres") return false;
        break;
      }
      case 1:
        if (!in.integer(version) || version != 1) return false;
        break;
      case 2:
        if (!in.flag(file.complete)) return false;
        break;
      case 3:
        if (!in.flag(file.final)) return false;
        break;
      case 4:
        if (!in.integer(file.chunk_id)) return false;
        break;
      case 5:
        if (!in.integer(file.start)) return false;
        break;
      case 6:
        if (!in.integer(file.end)) return false;
        break;
      case 7: {
        if (in.nil()) break;
        uint64_t count = 0;
        if (!in.array(count)) return false;
        std::vector<long long> dims;
        for (uint64_t d = 0; d < count; ++d) {
          long long value = 0;
          if (!in.integer(value) || value < 0) return false;
          dims.push_back(value);
        }
        if (!sweep_size(dims)) return false;
        file.dims = std::move(dims);
        break;
      }
      case 8:
        if (in.at >= in.end || !((*in.at >= 0x80 && *in.at <= 0x8f) || *in.at == 0xde ||
                                 *in.at == 0xdf)) {
          return false;
        }
        file.attachment = in.at;
        if (!in.skip(kPackNestLimit)) return false;
        file.attachment_end = in.at;
        break;
      case 9: {
        uint64_t count = 0;
        if (!in.map(count)) return false;
        std::unordered_set<std::string_view> keys;
        for (uint64_t f = 0; f < count; ++f) {
          PlainField field;
          if (!in.text(field.key) || !read_plain_array(in, field)) return false;
          if (!keys.insert(field.key).second) return false;  // the library keeps the last
          file.fields.push_back(field);
        }
        break;
      }
    }
  }
  if (in.at != in.end) return false;  // trailing bytes
  if (!step_id_in_range(file.start) || !step_id_in_range(file.end) || file.end < file.start - 1)
    return false;
  const py::ssize_t length = static_cast<py::ssize_t>(file.end - file.start + 1);
  for (const PlainField &field : file.fields) {
    if (field.rows != length) return false;
  }
  return length == 0 || !file.fields.empty();
}

// The plain file's attachment as the library decodes it and fill_from_map copies it.
std::optional<py::object> plain_attachment(const PlainFile &file) {
  if (file.attachment_end - file.attachment == 1 && *file.attachment == 0x80) return py::dict();
  py::object view = support::steal(PyMemoryView_FromMemory(
      reinterpret_cast<char *>(const_cast<unsigned char *>(file.attachment)),
      file.attachment_end - file.attachment, PyBUF_READ));
  static const std::vector<py::object> markers = {py::bytes("nd"), py::bytes("complex")};
  std::optional<py::object> decoded = support::decode_msgpack(view, map_hook(), markers);
  if (!decoded || !PyDict_Check(decoded->ptr())) return std::nullopt;
  bool refused = false;
  auto bad = [&refused](py::handle) {
    refused = true;
    throw std::runtime_error("refused");
  };
  try {
    return plain_copy(*decoded, bad);
  } catch (std::runtime_error &) {
    if (!refused) throw;
    return std::nullopt;
  }
}

// What load_from_bytes gives for plain-form bytes, or nothing for the library to read.
std::optional<py::object> load_plain_bytes(py::object cls, const py::bytes &data) {
  if (!PyBytes_CheckExact(data.ptr())) return std::nullopt;
  const auto *begin = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(data.ptr()));
  PlainFile file;
  if (!read_plain_file(begin, begin + PyBytes_GET_SIZE(data.ptr()), file)) return std::nullopt;
  std::optional<py::object> attachment;
  try {
    attachment = plain_attachment(file);
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception)) throw;
    return std::nullopt;  // the library's reading meets the same and reports it
  }
  if (!attachment) return std::nullopt;
  auto store = std::make_shared<Store>();
  store->complete = file.complete;
  store->final = file.final;
  store->chunk_id = file.chunk_id;
  store->start = file.start;
  store->length = static_cast<py::ssize_t>(file.end - file.start + 1);
  store->dims = std::move(file.dims);
  for (const PlainField &field : file.fields) {
    PyObject *key = PyUnicode_DecodeUTF8(field.key.data(), static_cast<Py_ssize_t>(field.key.size()),
                                         "strict");
    if (!key) {
      PyErr_Clear();
      return std::nullopt;
    }
    PyUnicode_InternInPlace(&key);  // as the library makes map keys
    py::str text = py::reinterpret_steal<py::str>(key);
    Column column{text, std::string(field.key), field.shape, py::object(), field.rows, nullptr};
    const auto *rows = reinterpret_cast<const char *>(field.data);
    if (field.rows > 0 && reinterpret_cast<uintptr_t>(rows) % alignof(double) == 0) {
      column.memory = borrowed_rows(data, rows);  // the bytes never change
      column.data = const_cast<char *>(rows);
    } else {
      Rows fresh = allocate_rows(field.shape, field.rows);
      copy_bytes(fresh.data, rows, static_cast<size_t>(field.rows * field.shape.bytes_per_row()));
      column.memory = std::move(fresh.memory);
      column.data = fresh.data;
    }
    store->index[column.name] = store->columns.size();
    store->columns.push_back(std::move(column));
  }
  return deserialize_parts(std::move(cls), std::move(store), std::move(*attachment));
}

}  // namespace

py::object load_from_bytes(py::object cls, py::bytes data) {
  py::object unpackb = support::module_attr("msgpack", "unpackb");
  if (unpackb.ptr() == g_library_unpackb.ptr()) {
    if (std::optional<py::object> loaded = load_plain_bytes(cls, data)) return std::move(*loaded);
  }
  return deserialize(cls, unpack_file_bytes(std::move(data), unpackb));
}

// msgpack.unpackb, kept while it is the function of the library's own implementation (its
// C extension, or the pure-Python one): a function put there before this import (say, by
// msgpack-numpy's patch) is no library reading, and then every file is read through
// msgpack.unpackb.
void keep_library_unpackb() {
  if (g_library_unpackb) return;
  py::object unpackb = support::module_attr("msgpack", "unpackb");
  for (const char *name : {"msgpack._cmsgpack", "msgpack.fallback"}) {
    PyObject *loaded = PyImport_GetModule(py::str(name).ptr());
    if (!loaded) {
      if (PyErr_Occurred()) throw py::error_already_set();
      continue;
    }
    py::object implementation = py::reinterpret_steal<py::object>(loaded);
    py::object own = support::getattr_or(implementation, "unpackb", py::none());
    if (own.is(unpackb)) {
      g_library_unpackb = unpackb.release();
      return;
    }
  }
}

py::object load_from_file(py::object cls, py::object path) {
  return load_from_bytes(cls, read_whole_file(path));
}

}  // namespace solvarin::result_module
