// The native store behind one experiment result: one numeric column per data field, all
// columns as long as the result, rows appended in step order.
//
// Column rows live in memory that no numpy array owns: a capsule holds it, and every array
// handed out is a read-only view with that capsule as its base, so numpy refuses to make
// any of them writeable again. Rows below the current length are never written again, and
// growth moves to fresh memory whenever anything besides the store holds the capsule, so
// every view handed out (a field, a serialised array, a snapshot taken by another result)
// stays valid and unchanging for as long as it lives, without any lock. Rows that nothing
// else holds may grow in place (grow_in_place). Only rows at or past the length are written,
// and only while the store's mutex is held.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <solvarin/support/checked_size.hpp>
#include <solvarin/support/threads.hpp>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace solvarin::result {

namespace py = pybind11;

using Dims = std::optional<std::vector<long long>>;

// What a column holds per step: one number (width 0) or a row of `width` numbers (shots),
// real (float64) or complex (complex128).
struct ColumnShape {
  bool complex = false;
  py::ssize_t width = 0;

  py::ssize_t values_per_row() const { return width == 0 ? 1 : width; }
  py::ssize_t doubles_per_row() const { return values_per_row() * (complex ? 2 : 1); }
  py::ssize_t bytes_per_row() const {
    return doubles_per_row() * static_cast<py::ssize_t>(sizeof(double));
  }
};

struct Column {
  py::str key;
  std::string name;  // the key as UTF-8, for look-ups
  ColumnShape shape;
  py::object memory;  // the capsule that keeps the rows alive
  // Rows that may be written. Rows shared with another result (a shallow copy's) have
  // capacity == the length: the next append moves to fresh memory.
  py::ssize_t capacity = 0;
  char *data = nullptr;
};

// A read-only picture of a result at one moment. Rows below `length` never change, so it
// stays true after the lock is let go. `attachment` is a shallow copy taken under the
// same lock (when the result's attachment is a dict; otherwise the object itself).
struct Snapshot {
  long long start = 0;
  py::ssize_t length = 0;
  bool complete = false;
  bool final = false;
  long long chunk_id = 0;
  Dims dims;
  std::vector<Column> columns;
  py::object attachment;

  long long end() const { return start + static_cast<long long>(length) - 1; }
};

struct Store {
  std::recursive_mutex mutex;
  unsigned long mutex_forks = support::fork_generation();  // the fork the mutex was made in
  bool complete = false;
  bool final = false;
  long long chunk_id = 0;
  long long start = 0;
  py::ssize_t length = 0;
  Dims dims;
  std::vector<Column> columns;
  std::unordered_map<std::string, size_t> index;
  // Field objects handed out since the last change; readers asking again get the same
  // object (and its cached sweep array) until the result changes.
  std::unordered_map<std::string, py::object> field_cache;

  long long end() const { return start + static_cast<long long>(length) - 1; }

  const Column *find(const std::string &name) const {
    auto it = index.find(name);
    return it == index.end() ? nullptr : &columns[it->second];
  }

  void changed() { field_cache.clear(); }

  void reset() {
    complete = final = false;
    chunk_id = start = 0;
    length = 0;
    dims.reset();
    columns.clear();
    index.clear();
    changed();
  }
};

// Holds a store's mutex. The wait for it happens with the GIL released, so a thread that
// holds the mutex and needs the GIL can always get it. The mutex is recursive: code run
// under it (a message look-up, a finaliser, an attachment's property) may come back to the
// same result. A forked child makes it afresh at its first use there (with the GIL held, so
// no other thread of the child meets it meanwhile): a thread of the parent may have held it
// at the fork, and the child has none of them.
class Guard {
 public:
  explicit Guard(Store &store) : lock_(afresh_in_child(store).mutex, std::try_to_lock) {
    if (!lock_.owns_lock()) {
      py::gil_scoped_release release;
      lock_.lock();
    }
  }

 private:
  static Store &afresh_in_child(Store &store) {
    if (const unsigned long forks = support::fork_generation(); store.mutex_forks != forks)
        [[unlikely]] {
      new (&store.mutex) std::recursive_mutex;
      store.mutex_forks = forks;
    }
    return store;
  }

  std::unique_lock<std::recursive_mutex> lock_;
};

// With `owner` (the Result the store belongs to), the snapshot also takes its attachment,
// under the same lock, so rows and attachment come from one moment.
inline Snapshot snapshot_of(Store &store, py::handle owner = py::handle()) {
  Guard guard(store);
  Snapshot snap;
  if (owner) {
    py::object attachment = owner.attr("attachment");
    if (PyDict_Check(attachment.ptr())) {
      attachment = py::reinterpret_steal<py::object>(PyDict_Copy(attachment.ptr()));
      if (!attachment) throw py::error_already_set();
    }
    snap.attachment = std::move(attachment);
  }
  snap.start = store.start;
  snap.length = store.length;
  snap.complete = store.complete;
  snap.final = store.final;
  snap.chunk_id = store.chunk_id;
  snap.dims = store.dims;
  snap.columns = store.columns;
  return snap;
}

// ---- Sweep geometry --------------------------------------------------------------------

// Step ids stay within +-kStepIdLimit, and a sweep holds at most kStepIdLimit steps, so
// no sum or product of them can overflow.
constexpr long long kStepIdLimit = 1LL << 62;

inline bool step_id_in_range(long long id) {
  return id >= -kStepIdLimit && id <= kStepIdLimit;
}

// The number of steps of a sweep of these dims, or nullopt past kStepIdLimit.
inline std::optional<long long> sweep_size(const std::vector<long long> &dims) {
  long long total = 1;
  for (long long d : dims) {
    const std::optional<long long> next = support::checked_mul(total, std::max(1LL, d));
    if (!next || *next > kStepIdLimit) return std::nullopt;
    total = *next;
  }
  return total;
}

// Dims are checked with sweep_size when they are set, so the product fits here.
inline long long total_sweep_steps(const Dims &dims, long long end) {
  if (!dims) return std::max(1LL, end + 1);
  return sweep_size(*dims).value_or(kStepIdLimit);
}

// Axes of the sweep array: the dims without trailing entries <= 1, each at least 1, and
// at least one axis.
inline std::vector<py::ssize_t> sweep_axes(const Dims &dims, long long end) {
  std::vector<py::ssize_t> axes;
  if (!dims) {
    axes.push_back(static_cast<py::ssize_t>(total_sweep_steps(dims, end)));
    return axes;
  }
  size_t used = dims->size();
  while (used > 0 && (*dims)[used - 1] <= 1) --used;
  for (size_t i = 0; i < used; ++i)
    axes.push_back(static_cast<py::ssize_t>(std::max(1LL, (*dims)[i])));
  if (axes.empty()) axes.push_back(1);
  return axes;
}

// ---- Native row operations (no Python, run without the GIL) ----------------------------

inline void fill_nan(char *dest, const ColumnShape &shape, py::ssize_t rows) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto *out = reinterpret_cast<double *>(dest);
  std::fill(out, out + rows * shape.doubles_per_row(), nan);
}

// Copies `rows` rows from a column of shape `from` into one of shape `to` (same width;
// `to` complex whenever `from` is). Sources may be unaligned (decoded file buffers).
inline void copy_rows(char *dest, const ColumnShape &to, const char *src, const ColumnShape &from,
                      py::ssize_t rows) {
  if (to.complex == from.complex) {
    std::memcpy(dest, src, static_cast<size_t>(rows * to.bytes_per_row()));
    return;
  }
  const py::ssize_t values = rows * from.values_per_row();
  auto *out = reinterpret_cast<double *>(dest);
  for (py::ssize_t i = 0; i < values; ++i) {
    double re;
    std::memcpy(&re, src + i * static_cast<py::ssize_t>(sizeof(double)), sizeof(double));
    out[2 * i] = re;
    out[2 * i + 1] = 0.0;
  }
}

inline bool same_value(double a, double b) {
  return a == b || (std::isnan(a) && std::isnan(b));
}

// Compares `rows` rows of two columns of the same shape, NaN equal to NaN.
inline bool rows_equal(const char *a, const char *b, const ColumnShape &shape, py::ssize_t rows) {
  const py::ssize_t count = rows * shape.doubles_per_row();
  for (py::ssize_t i = 0; i < count; ++i) {
    double x, y;
    std::memcpy(&x, a + i * 8, 8);
    std::memcpy(&y, b + i * 8, 8);
    if (!same_value(x, y)) return false;
  }
  return true;
}

// One step of work of an append, planned with the GIL and run without it.
struct RowTask {
  char *dest = nullptr;
  ColumnShape to;
  const char *src = nullptr;  // nullptr: fill with NaN
  ColumnShape from;
  py::ssize_t rows = 0;
};

inline void run_tasks(const std::vector<RowTask> &tasks) {
  for (const RowTask &task : tasks) {
    if (task.rows <= 0) continue;
    if (task.src) {
      copy_rows(task.dest, task.to, task.src, task.from, task.rows);
    } else {
      fill_nan(task.dest, task.to, task.rows);
    }
  }
}

// ---- Memory ----------------------------------------------------------------------------

// Fresh memory for `rows` rows, owned by a capsule. Sizes that do not fit, or memory the
// system refuses, raise MemoryError (pybind11 turns std::bad_alloc into it).
struct Rows {
  py::object memory;
  char *data = nullptr;
};

inline size_t block_bytes(const ColumnShape &shape, py::ssize_t rows) {
  const std::optional<py::ssize_t> bytes = support::checked_mul(rows, shape.bytes_per_row());
  if (!bytes) throw std::bad_alloc();
  // One byte at least, so an empty column still has an address of its own.
  return static_cast<size_t>(std::max<py::ssize_t>(*bytes, 1));
}

inline Rows allocate_rows(const ColumnShape &shape, py::ssize_t rows) {
  // malloc's alignment suits complex128.
  void *memory = std::malloc(block_bytes(shape, rows));
  if (!memory) throw std::bad_alloc();
  PyObject *capsule = PyCapsule_New(
      memory, nullptr, [](PyObject *self) { std::free(PyCapsule_GetPointer(self, nullptr)); });
  if (!capsule) {
    std::free(memory);
    throw py::error_already_set();
  }
  return {py::reinterpret_steal<py::object>(capsule), static_cast<char *>(memory)};
}

// Rows read in place from memory that never changes: a read-only array over a bytes
// object (the arrays of a decoded result file are). A named capsule keeps the array alive;
// such rows are never grown in place, only copied to fresh memory (own_rows tells them
// apart from allocate_rows's).
inline constexpr const char *kBorrowedRows = "solvarin.result.borrowed_rows";

inline bool own_rows(const py::object &memory) {
  return PyCapsule_IsValid(memory.ptr(), nullptr) != 0;
}

inline py::object borrowed_rows(py::handle owner, const char *data) {
  PyObject *capsule =
      PyCapsule_New(const_cast<char *>(data), kBorrowedRows, [](PyObject *self) {
        Py_XDECREF(static_cast<PyObject *>(PyCapsule_GetContext(self)));
      });
  if (!capsule) throw py::error_already_set();
  Py_INCREF(owner.ptr());
  if (PyCapsule_SetContext(capsule, owner.ptr()) != 0) {
    Py_DECREF(owner.ptr());
    Py_DECREF(capsule);
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(capsule);
}

// Whether the C-order rows of `array` lie in a bytes object, reached only through
// read-only arrays: no one can ever write them.
inline bool immutable_rows(const py::array &array) {
  namespace npy = py::detail;
  auto *proxy = npy::array_proxy(array.ptr());
  if (proxy->flags & npy::npy_api::NPY_ARRAY_WRITEABLE_) return false;
  if (!(proxy->flags & npy::npy_api::NPY_ARRAY_C_CONTIGUOUS_)) return false;
  PyObject *base = proxy->base;
  for (int depth = 0; base && depth < 8; ++depth) {
    if (PyBytes_CheckExact(base)) {
      const char *begin = PyBytes_AS_STRING(base);
      const char *end = begin + PyBytes_GET_SIZE(base);
      const char *data = static_cast<const char *>(array.data());
      return data >= begin && data + array.nbytes() <= end;
    }
    if (!npy::npy_api::get().PyArray_Check_(base)) return false;
    auto *inner = npy::array_proxy(base);
    if (inner->flags & npy::npy_api::NPY_ARRAY_WRITEABLE_) return false;
    base = inner->base;
  }
  return false;
}

inline py::dtype dtype_of(const ColumnShape &shape) {
  return shape.complex ? py::dtype::of<std::complex<double>>() : py::dtype::of<double>();
}

inline void make_read_only(py::array &array) {
  py::detail::array_proxy(array.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
}

// A read-only C-order array of shape `dims` over `data`, kept alive by `memory`. Its base
// is not an array and offers no writeable buffer, so numpy refuses setflags(write=True).
inline py::array read_only_array(const py::object &memory, const char *data,
                                 const ColumnShape &shape, const std::vector<py::ssize_t> &dims) {
  py::array view(dtype_of(shape), dims, data, memory);
  make_read_only(view);
  return view;
}

// A read-only array of `rows` rows at `data`.
inline py::array rows_array(const py::object &memory, const char *data, const ColumnShape &shape,
                            py::ssize_t rows) {
  std::vector<py::ssize_t> dims{rows};
  if (shape.width > 0) dims.push_back(shape.width);
  return read_only_array(memory, data, shape, dims);
}

// A read-only view of a column's first `rows` rows: never of its spare rows.
inline py::array rows_view(const Column &column, py::ssize_t rows) {
  return rows_array(column.memory, column.data, column.shape, rows);
}

}  // namespace solvarin::result
