// The result object: result files written, whole or as a growing result's rows ahead of
// its save.
#include "result.hpp"

#include <solvarin/support/checked_size.hpp>
#include <solvarin/support/msgpack.hpp>
#include <solvarin/support/once.hpp>

#include <limits.h>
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

}  // namespace


namespace {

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

  // Packs the arrays in `arrays` as if they held `rows` rows (their data left out): the
  // layout of the file such a payload would give.
  void predict(py::ssize_t rows, std::vector<PyObject *> arrays) {
    predicted_rows_ = rows;
    predicted_ = std::move(arrays);
  }

  struct Part {
    const char *data;  // nullptr for a predicted array's rows
    size_t size;
    PyObject *array;  // the array whose rows these are; nullptr for the small parts
  };

  // The parts in order, each array's rows on its own, with the array they belong to.
  std::vector<Part> detailed_parts() const {
    std::vector<Part> out;
    size_t taken = 0;
    for (const Block &block : blocks_) {
      out.push_back({head_.data() + taken, block.at - taken, nullptr});
      out.push_back({block.data, block.size, block.owner.ptr()});
      taken = block.at;
    }
    out.push_back({head_.data() + taken, head_.size() - taken, nullptr});
    return out;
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
    const bool predicted = array.ndim() >= 1 &&
                           std::find(predicted_.begin(), predicted_.end(), array.ptr()) !=
                               predicted_.end();
    if (predicted) return pack_predicted(array);
    if (!(array.flags() & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_)) {
      array = numpy().attr("ascontiguousarray")(array);
    }
    pack_array_head(array);
    for (py::ssize_t i = 0; i < array.ndim(); ++i) pack_int(py::int_(array.shape(i)));
    pack_bin_key("data");
    const size_t size = static_cast<size_t>(array.nbytes());
    bin_header(size);
    blocks_.push_back({head_.size(), static_cast<const char *>(array.data()), size, array});
  }
  // An array map's entries up to its shape's items: the marker, dtype, kind and the shape's
  // length, as msgpack-numpy writes them.
  void pack_array_head(const py::array &array) {
    byte(0x85);
    pack_bin_key("nd"), byte(0xc3);
    pack_bin_key("type"), pack_str(array.dtype().attr("str"));
    pack_bin_key("kind"), pack_bin("", 0);
    pack_bin_key("shape");
    header(static_cast<size_t>(array.ndim()), 0x90, 0xdc, 0xdd);
  }
  // An array of predicted_rows_ rows, as pack_array writes it. The rows expected come from
  // the service's listing, so their size is checked.
  void pack_predicted(py::array array) {
    std::optional<py::ssize_t> size = array.itemsize();
    for (py::ssize_t i = 1; i < array.ndim() && size; ++i)
      size = support::checked_mul(*size, array.shape(i));
    if (size) size = support::checked_mul(*size, predicted_rows_);
    if (!size) support::raise(PyExc_ValueError, "Bin is too large");
    pack_array_head(array);
    pack_int(py::int_(predicted_rows_));
    for (py::ssize_t i = 1; i < array.ndim(); ++i) pack_int(py::int_(array.shape(i)));
    pack_bin_key("data");
    bin_header(static_cast<size_t>(*size));
    blocks_.push_back({head_.size(), nullptr, static_cast<size_t>(*size), array});
  }

  std::string head_;
  std::vector<Block> blocks_;
  py::ssize_t predicted_rows_ = 0;
  std::vector<PyObject *> predicted_;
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

// The directory of a target path, as the temporary sibling is made in it.
std::string directory_of(const std::string &target) {
  std::string dir = ".";
  if (auto slash = target.rfind('/'); slash != std::string::npos)
    dir = slash == 0 ? "/" : target.substr(0, slash);
  return dir;
}

// ---- The writer's temporary files ------------------------------------------------------
//
// A result file is written as a hidden sibling that carries its owner in its name (the
// toolkit's create_owned_temporary), renamed over the file once whole. A writer killed on the
// way (a pull ended with SIGKILL, a machine that lost power) leaves its temporary behind;
// the first save of a process into a folder removes the folder's temporaries of writers that
// no longer run, and never one of a writer that lives, which may be writing it still.

// A new owner-only temporary sibling of `target`, open for writing; -1 (errno set) on failure.
int make_temporary(const std::string &target, std::string &tmp) {
  return support::create_owned_temporary(target, tmp, 0600);
}

// Writes `part` at `offset` of `fd`; false with errno set on failure.
bool write_at(int fd, std::string_view part, off_t offset) {
  while (!part.empty()) {
    ssize_t n = ::pwrite(fd, part.data(), part.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    part.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return true;
}

// The temporary file's last steps, without the GIL: given the target's mode, flushed to
// disk, closed, renamed over the target, the rename itself made durable. On failure the
// temporary file is removed and `error` / `failed_path` say what failed.
void finish_temporary(int fd, const std::string &tmp, const std::string &target,
                      const std::string &dir, mode_t mode, int &error, std::string &failed_path) {
  auto fail = [&](const std::string &where) {
    error = errno;
    failed_path = where;
  };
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

[[noreturn]] void raise_write_error(int error, const std::string &failed_path) {
  errno = error;
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, failed_path.c_str());
  throw py::error_already_set();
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
    const std::string dir = directory_of(target);
    std::string tmp;
    int fd = make_temporary(target, tmp);
    if (fd < 0) {
      error = errno;
      failed_path = target;
    } else {
      // The parts go out together, as many in one call as the system takes (a file of small
      // parts in one write), the rest of a part written short sent again.
      std::vector<struct iovec> pending;
      pending.reserve(parts.size());
      for (std::string_view part : parts) {
        if (!part.empty()) pending.push_back({const_cast<char *>(part.data()), part.size()});
      }
      size_t first = 0;
      while (error == 0 && first < pending.size()) {
        const int count = static_cast<int>(std::min<size_t>(pending.size() - first, IOV_MAX));
        ssize_t n = ::writev(fd, pending.data() + first, count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          error = errno;
          failed_path = tmp;
          break;
        }
        size_t written = static_cast<size_t>(n);
        while (first < pending.size() && written >= pending[first].iov_len) {
          written -= pending[first].iov_len;
          ++first;
        }
        if (written > 0) {
          pending[first].iov_base = static_cast<char *>(pending[first].iov_base) + written;
          pending[first].iov_len -= written;
        }
      }
      finish_temporary(fd, tmp, target, dir, mode, error, failed_path);
    }
  }
  if (error != 0) raise_write_error(error, failed_path);
}

// The msgpack library's bytes of a payload FilePacker does not write.
py::object packed_by_library(py::handle payload) {
  static support::Once<PyObject *> made;
  const py::handle encode =
      made.get([] { return py::cpp_function(&encode_for_file).release().ptr(); });
  py::object packed =
      support::module_attr("msgpack", "packb")(payload, py::arg("default") = encode);
  if (!PyBytes_Check(packed.ptr())) support::raise(PyExc_TypeError, "msgpack gave no bytes");
  return packed;
}

std::string_view bytes_view(const py::object &bytes) {
  return {PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr()))};
}

std::vector<std::string_view> views_of(const std::vector<FilePacker::Part> &parts) {
  std::vector<std::string_view> out;
  out.reserve(parts.size());
  for (const FilePacker::Part &part : parts) out.emplace_back(part.data, part.size);
  return out;
}

// ---- Writing a growing result's rows ahead of its save -----------------------------------
//
// The rows of the result fed are written, by a thread of the writer's own that never
// touches Python, at the places they will have in the result file once the result holds
// `expected` rows: the file's layout is predicted from the first feed (its fields, their
// shapes, its other entries, the expected length). The writer holds the memory of every
// column it writes from, so none of it is freed or moved meanwhile (a column that must
// grow moves to a new block instead, which ends the writing ahead). The save reuses the
// file when the result saved has exactly the predicted parts, and its columns are the
// very blocks the rows were written from, at the expected length: the file then holds,
// byte for byte, what save_to_file writes.
class WriteBehind final : public solvarin::result_file_bytes::RowsWriter {
 public:
  explicit WriteBehind(py::handle path) {
    try {
      target_ = support::fspath(path);
    } catch (py::error_already_set &caught) {
      if (!support::matches(caught, PyExc_Exception)) throw;
      usable_ = false;
    }
  }

  ~WriteBehind() override {
    stop(/*drain=*/false);
    discard_file();
  }

  void feed(py::handle result, py::ssize_t expected) override {
    if (!usable_) return;
    try {
      if (!feed_rows(result, expected)) give_up();
    } catch (py::error_already_set &caught) {
      if (!support::matches(caught, PyExc_Exception)) throw;
      give_up();
    } catch (std::bad_alloc &) {
      give_up();
    }
  }

  void save(py::handle result, py::handle path) override {
    py::object payload = py::reinterpret_borrow<py::object>(result).attr("serialize")();
    if (!natively_packable(payload)) {
      give_up();
      py::object packed = packed_by_library(payload);
      write_parts_atomically(py::reinterpret_borrow<py::object>(path), {bytes_view(packed)});
      return;
    }
    FilePacker packer;
    packer.pack(payload);
    std::vector<FilePacker::Part> parts = packer.detailed_parts();
    const std::string target = support::fspath(path);
    if (usable_ && fd_ >= 0) stop(/*drain=*/true);
    if (!usable_ || fd_ < 0 || write_error_ != 0 || target != target_ ||
        !same_layout(result, parts)) {
      give_up();
      write_parts_atomically(py::reinterpret_borrow<py::object>(path), views_of(parts));
      return;
    }
    // Only the parts that are no column's rows are left to write.
    std::string failed_path;
    int error = 0;
    {
      py::gil_scoped_release release;
      const mode_t mode = target_mode(target);
      off_t at = 0;
      for (size_t i = 0; i < parts.size() && error == 0; ++i) {
        if (predicted_column_[i] < 0 &&
            !write_at(fd_, std::string_view(parts[i].data, parts[i].size), at)) {
          error = errno;
          failed_path = tmp_;
        }
        at += static_cast<off_t>(parts[i].size);
      }
      if (error == 0 && ::ftruncate(fd_, at) != 0) {
        error = errno;
        failed_path = tmp_;
      }
      const int fd = fd_;
      fd_ = -1;  // closed and renamed (or removed) below
      finish_temporary(fd, tmp_, target, directory_of(target), mode, error, failed_path);
    }
    release_columns();
    if (error != 0) raise_write_error(error, failed_path);
  }

 private:
  struct Slot {
    py::object memory;
    std::string name;
    ColumnShape shape;
    off_t offset = 0;  // of the column's rows in the file
  };
  struct Task {
    const char *data;
    size_t size;
    off_t at;
  };

  bool feed_rows(py::handle result, py::ssize_t expected) {
    std::shared_ptr<Store> store = store_of(result);
    if (slots_.empty()) {
      // Room for every row expected, made before the writer holds the columns' memory (a
      // column held elsewhere too moves to a new block when it must grow).
      Guard guard(*store);
      if (expected > store->length) reserve_rows(*store, expected);
    }
    Snapshot snap = snapshot_of(*store);
    if (slots_.empty()) {
      if (!begin(result, snap, expected)) return false;
    }
    if (snap.start != start_ || snap.columns.size() != slots_.size() || snap.length < written_ ||
        snap.length > expected_) {
      return false;
    }
    for (size_t i = 0; i < slots_.size(); ++i) {
      const Column &column = snap.columns[i];
      if (!column.memory.is(slots_[i].memory) || column.name != slots_[i].name ||
          column.shape.complex != slots_[i].shape.complex ||
          column.shape.width != slots_[i].shape.width) {
        return false;
      }
    }
    std::vector<Task> batch;
    const py::ssize_t added = snap.length - written_;
    for (size_t i = 0; i < slots_.size(); ++i) {
      const Column &column = snap.columns[i];
      const py::ssize_t row_bytes = column.shape.bytes_per_row();
      if (added > 0) {
        batch.push_back({column.data + written_ * row_bytes, static_cast<size_t>(added * row_bytes),
                         slots_[i].offset + static_cast<off_t>(written_ * row_bytes)});
      }
    }
    written_ = snap.length;
    // The writing thread is woken once a megabyte or so waits, and for the last rows: waking
    // it for every chunk's few rows costs the pulling thread a system call and a
    // cross-CPU wake-up each time, while the rows are no sooner on disk for it.
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const Task &task : batch) {
        tasks_.push_back(task);
        unwoken_bytes_ += task.size;
      }
      if (unwoken_bytes_ >= kWakeEvery || written_ == expected_) {
        unwoken_bytes_ = 0;
        wake = true;
      }
    }
    if (wake) ready_.notify_one();
    return true;
  }

  // The predicted layout, the temporary file and the thread, at the first feed.
  bool begin(py::handle result, const Snapshot &snap, py::ssize_t expected) {
    if (snap.columns.empty() || snap.length <= 0 || expected < snap.length) return false;
    py::dict payload = serialize(py::reinterpret_borrow<py::object>(result));
    payload["item_id_end"] = py::int_(snap.start + static_cast<long long>(expected) - 1);
    if (!natively_packable(payload)) return false;
    py::object data = payload["data"];
    if (!PyDict_Check(data.ptr())) return false;
    std::vector<PyObject *> arrays;
    for (const Column &column : snap.columns) {
      PyObject *array = entry(py::reinterpret_borrow<py::dict>(data), column.key);
      if (!array) return false;
      arrays.push_back(array);
    }
    FilePacker packer;
    packer.predict(expected, arrays);
    packer.pack(payload);
    std::vector<FilePacker::Part> parts = packer.detailed_parts();
    std::vector<Slot> slots(snap.columns.size());
    std::vector<int> found(snap.columns.size(), 0);
    off_t at = 0;
    for (const FilePacker::Part &part : parts) {
      int column = -1;
      for (size_t i = 0; part.array && i < arrays.size(); ++i) {
        if (arrays[i] == part.array) column = static_cast<int>(i);
      }
      if (column >= 0) {
        slots[column].offset = at;
        ++found[column];
      }
      predicted_size_.push_back(part.size);
      predicted_column_.push_back(column);
      at += static_cast<off_t>(part.size);
    }
    std::vector<std::pair<char *, size_t>> room;
    for (size_t i = 0; i < slots.size(); ++i) {
      if (found[i] != 1) return false;
      const Column &column = snap.columns[i];
      slots[i].memory = column.memory;
      slots[i].name = column.name;
      slots[i].shape = column.shape;
      const py::ssize_t row_bytes = column.shape.bytes_per_row();
      const py::ssize_t rows_left = std::min(column.capacity, expected) - snap.length;
      if (own_rows(column.memory) && rows_left > 0) {
        room.emplace_back(column.data + snap.length * row_bytes,
                          static_cast<size_t>(rows_left * row_bytes));
      }
    }
    room_ = std::move(room);
    // Each column's rows fit (the packer checked them); so must their sum.
    std::optional<py::ssize_t> rows_bytes = 0;
    for (const Slot &slot : slots) {
      if (rows_bytes)
        rows_bytes = support::checked_add(*rows_bytes, expected * slot.shape.bytes_per_row());
    }
    if (!rows_bytes) return false;
    rows_bytes_left_ = static_cast<size_t>(*rows_bytes);
    int fd = -1;
    {
      py::gil_scoped_release release;  // the folder is read for dead writers' leftovers
      fd = make_temporary(target_, tmp_);
    }
    if (fd < 0) return false;
    fd_ = fd;
    slots_ = std::move(slots);
    start_ = snap.start;
    expected_ = expected;
    thread_ = std::thread([this] { run(); });
    return true;
  }

  // The result saved has the predicted parts, its columns are the blocks fed, every row of
  // them written.
  bool same_layout(py::handle result, const std::vector<FilePacker::Part> &parts) {
    Snapshot snap = snapshot_of(*store_of(result));
    if (snap.start != start_ || snap.length != expected_ || written_ != expected_ ||
        snap.columns.size() != slots_.size() || parts.size() != predicted_size_.size()) {
      return false;
    }
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (!snap.columns[i].memory.is(slots_[i].memory) || snap.columns[i].name != slots_[i].name)
        return false;
    }
    for (size_t i = 0; i < parts.size(); ++i) {
      if (parts[i].size != predicted_size_[i]) return false;
      const int column = predicted_column_[i];
      if (column >= 0 && parts[i].data != snap.columns[column].data) return false;
    }
    return true;
  }

  // The pages of the room the rows will take, mapped ahead of them, so that the appends
  // of the pulling thread meet no page faults. Populating leaves the memory's content as
  // it is, whatever the appends write meanwhile; a kernel that cannot do it changes nothing.
  void map_room() {
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    for (const auto &[data, size] : room_) {
      const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
      const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
      if (end > begin) ::madvise(reinterpret_cast<void *>(begin), end - begin, kPopulateWrite);
    }
    room_.clear();
  }

  void run() {
    map_room();
    size_t unflushed = 0, unstarted = 0;  // bytes written since the last flush / writing back
    while (true) {
      Task task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return closing_ || !tasks_.empty(); });
        if (tasks_.empty() || (closing_ && !drain_)) return;
        task = tasks_.front();
        tasks_.pop_front();
      }
      if (write_error_ != 0) continue;
      if (!write_at(fd_, std::string_view(task.data, task.size), task.at)) {
        write_error_ = errno;
        continue;
      }
      // The rows flushed to disk while they arrive, a few megabytes at a time whenever
      // this thread has nothing else to write, so that the save's flush finds little left
      // to do: only beginning the writing back leaves the save's fsync waiting for the
      // disk to take every byte (tens of milliseconds for a large result on a busy
      // machine). While rows queue up (a fast network), the writing back is only begun,
      // which costs the disk no flush of its own, and the next idle moment flushes it all.
      // The last rows are flushed at once: the save may come a while later (a live pull
      // still asks the service whether the run has ended).
      unflushed += task.size;
      unstarted += task.size;
      rows_bytes_left_ -= std::min(rows_bytes_left_, task.size);
      bool idle = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        idle = tasks_.empty();
      }
      if (rows_bytes_left_ == 0 || (idle && unflushed >= kFlushEvery)) {
        // An error is told to one flush only: the save then writes the whole file anew,
        // whose own flush reports what fails.
        if (::fdatasync(fd_) != 0) write_error_ = errno;
        unflushed = unstarted = 0;
      } else if (unstarted >= 2 * kFlushEvery) {
        ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
        unstarted = 0;
      }
    }
  }

  // Ends the thread: with `drain`, once every row queued is written.
  void stop(bool drain) {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
      drain_ = drain;
    }
    ready_.notify_one();
    if (PyGILState_Check()) {
      py::gil_scoped_release release;
      thread_.join();
    } else {
      thread_.join();
    }
  }

  void discard_file() {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(tmp_.c_str());
      fd_ = -1;
    }
  }

  void release_columns() { slots_.clear(); }

  void give_up() {
    usable_ = false;
    stop(/*drain=*/false);
    discard_file();
    release_columns();
  }

  static constexpr size_t kFlushEvery = size_t{4} << 20;
  static constexpr size_t kWakeEvery = size_t{1} << 20;
#ifdef MADV_POPULATE_WRITE
  static constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
  static constexpr int kPopulateWrite = 23;  // Linux 5.14; older kernels refuse it
#endif

  bool usable_ = true;
  std::string target_, tmp_;
  int fd_ = -1;
  long long start_ = 0;
  py::ssize_t expected_ = 0, written_ = 0;
  std::vector<Slot> slots_;
  std::vector<size_t> predicted_size_;
  std::vector<int> predicted_column_;
  std::vector<std::pair<char *, size_t>> room_;  // rows not yet there, in memory the slots hold
  size_t rows_bytes_left_ = 0;  // of the rows expected, those not yet written (writer's thread)
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> tasks_;
  size_t unwoken_bytes_ = 0;  // queued since the thread was last woken (under the mutex)
  bool closing_ = false, drain_ = false;
  std::atomic<int> write_error_{0};
};

}  // namespace

void save_to_file(py::object self, py::object path) {
  py::object payload = self.attr("serialize")();
  if (natively_packable(payload)) {
    FilePacker packer;
    packer.pack(payload);
    write_parts_atomically(path, packer.parts());
    return;
  }
  py::object packed = packed_by_library(payload);
  write_parts_atomically(path, {bytes_view(packed)});
}

std::unique_ptr<solvarin::result_file_bytes::RowsWriter> make_rows_writer(py::handle path) {
  return std::make_unique<WriteBehind>(path);
}

}  // namespace solvarin::result_module
