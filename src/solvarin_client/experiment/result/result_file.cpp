// The result object: result files, read and written as msgpack maps.
#include "result.hpp"

namespace solvarin::result_module {

namespace {

// ---- Result files ----------------------------------------------------------------------
//
// A result file is the msgpack form of the serialised map, each array written as the map
// msgpack-numpy uses ({b"nd": True, b"type", b"kind", b"shape", b"data"}), so files pass
// between this class and tools built on msgpack-numpy. Reading never unpickles anything:
// files come from the service and the local cache, and msgpack-numpy's own decoder would
// run a pickle stream stored as an object array.

py::object encode_for_file(py::object value) {
  support::park_thread_at_exit();  // also msgpack's `default` hook (save_to_file)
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

}  // namespace

py::object load_from_bytes(py::object cls, py::bytes data) {
  return deserialize(cls, unpack_file_bytes(std::move(data)));
}

py::object load_from_file(py::object cls, py::object path) {
  return load_from_bytes(cls, read_whole_file(path));
}

namespace {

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

}  // namespace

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

}  // namespace solvarin::result_module
