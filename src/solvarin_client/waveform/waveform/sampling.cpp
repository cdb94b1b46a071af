#include "waveform.hpp"

#include <sys/mman.h>
#include <unistd.h>

namespace solvarin::waveform_module {

namespace {

// value k = start + k * delta for k in [first, n); an int counter converts in vector form.
SOLVARIN_HOT_LOOP void fill_ramp(double *out, Py_ssize_t first, Py_ssize_t n, double start,
                                 double delta) {
  if (n <= std::numeric_limits<int>::max()) {
    const int last = static_cast<int>(n);
    for (int k = static_cast<int>(first); k < last; ++k) out[k] = start + k * delta;
    return;
  }
  for (Py_ssize_t k = first; k < n; ++k) out[k] = start + static_cast<double>(k) * delta;
}

}  // namespace

// out[k] = stored[min(floor(k * step), n - 1)] * ratio for k < count; positions are never
// negative, so the integer conversion rounds down.
SOLVARIN_HOT_LOOP void fill_stretched(double *out, Py_ssize_t count, const double *stored,
                                      Py_ssize_t n, double step, double ratio) {
  if (count <= std::numeric_limits<int>::max() && n <= std::numeric_limits<int>::max()) {
    // 32-bit counters and indices convert in vector form.
    const int last = static_cast<int>(n) - 1;
    const int total = static_cast<int>(count);
    for (int k = 0; k < total; ++k) {
      const int index = static_cast<int>(k * step + 0.0);
      out[k] = stored[index > last ? last : index] * ratio;
    }
    return;
  }
  const Py_ssize_t last = n - 1;
  for (Py_ssize_t k = 0; k < count; ++k) {
    auto index = static_cast<Py_ssize_t>(static_cast<double>(k) * step + 0.0);
    out[k] = stored[index > last ? last : index] * ratio;
  }
}

SOLVARIN_HOT_LOOP void add_strided(double *dst, const char *src, Py_ssize_t stride,
                                   Py_ssize_t count) {
  if (stride == sizeof(double)) {
    const auto *values = reinterpret_cast<const double *>(src);
    for (Py_ssize_t k = 0; k < count; ++k) dst[k] += values[k];
    return;
  }
  for (Py_ssize_t k = 0; k < count; ++k)
    dst[k] += *reinterpret_cast<const double *>(src + k * stride);
}

// Asks the kernel to map the pages of a large new buffer in one call: a fresh buffer
// otherwise takes one page fault per page on its first write, which costs more than the
// sampling itself for long channel arrays. Only a hint: kernels without it refuse, and the
// pages then fault in as usual.
void prefault(void *data, size_t bytes) {
  constexpr size_t kWorthIt = 64 * 1024;
  if (bytes < kWorthIt) return;
#ifdef MADV_POPULATE_WRITE
  static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(page - 1);
  if (end > begin) {
    (void)madvise(reinterpret_cast<void *>(begin), end - begin, MADV_POPULATE_WRITE);
  }
#else
  (void)data;
#endif
}

// numpy's arange(start, start + duration, step) for doubles: ceil of the span over the
// step values; the second value is start + step and the rest start + k * (second - start).
py::array_t<double> arange_grid(double start, double duration, double step) {
  const double stop = start + duration;
  if (step == 0.0) {
    PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
    throw py::error_already_set();
  }
  const double span = (stop - start) / step;
  if (!std::isfinite(span)) {
    PyErr_SetString(PyExc_ValueError, "arange: cannot compute length");
    throw py::error_already_set();
  }
  const double count = std::ceil(span);
  if (count <= 0) return py::array_t<double>(0);
  if (count > static_cast<double>(std::numeric_limits<Py_ssize_t>::max() / 8)) {
    PyErr_SetString(PyExc_ValueError, "Maximum allowed size exceeded");
    throw py::error_already_set();
  }
  const auto n = static_cast<Py_ssize_t>(count);
  py::array_t<double> grid(n);
  double *out = grid.mutable_data();
  out[0] = start;
  if (n > 1) out[1] = start + step;
  const double delta = (start + step) - start;
  {
    std::optional<py::gil_scoped_release> unlocked;
    if (n > kReleaseAbove) unlocked.emplace();
    fill_ramp(out, 2, n, start, delta);
  }
  return grid;
}

// numpy's linspace(0, stop, count) (end included): k * (stop / (count - 1)), last = stop.
void linspace_from_zero(double stop, Py_ssize_t count, double *out) {
  if (count <= 0) return;
  if (count == 1) {
    out[0] = 0.0;
    return;
  }
  const double step = stop / static_cast<double>(count - 1);
  std::optional<py::gil_scoped_release> unlocked;
  if (count > kReleaseAbove) unlocked.emplace();
  if (step == 0.0) {
    for (Py_ssize_t k = 0; k < count; ++k) out[k] = (static_cast<double>(k) / (count - 1)) * stop;
  } else {
    double kd = 0.0;
    for (Py_ssize_t k = 0; k < count; ++k, kd += 1.0) out[k] = kd * step + 0.0;
  }
  out[count - 1] = stop;
}

// The stored samples as doubles when numpy would hold them as float64, an integer kind or
// bool (all of which times a double give float64); false for anything else.
bool samples_as_doubles(py::handle seq, std::vector<double> &out) {
  PyObject *s = seq.ptr();
  if (PyList_CheckExact(s)) {
    const Py_ssize_t n = PyList_GET_SIZE(s);
    out.resize(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject *item = PyList_GET_ITEM(s, i);
      if (PyFloat_CheckExact(item)) {
        out[i] = PyFloat_AS_DOUBLE(item);
      } else if (PyBool_Check(item)) {
        out[i] = item == Py_True ? 1.0 : 0.0;
      } else if (PyLong_CheckExact(item)) {
        int overflow = 0;
        const long long whole = PyLong_AsLongLongAndOverflow(item, &overflow);
        if (overflow != 0 || (whole == -1 && PyErr_Occurred())) {
          PyErr_Clear();
          return false;
        }
        out[i] = static_cast<double>(whole);
      } else {
        return false;
      }
    }
    return true;
  }
  if (!py::isinstance<py::array>(seq)) return false;
  py::array array = py::reinterpret_borrow<py::array>(seq);
  if (array.ndim() != 1) return false;
  const char kind = array.dtype().kind();
  const auto item_size = array.dtype().itemsize();
  if (!py::bool_(array.dtype().attr("isnative"))) return false;
  const Py_ssize_t n = array.shape(0);
  const Py_ssize_t stride = array.strides(0);
  const char *base = static_cast<const char *>(array.data());
  out.resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const char *p = base + i * stride;
    if (kind == 'f' && item_size == 8) {
      out[i] = *reinterpret_cast<const double *>(p);
    } else if (kind == 'b' && item_size == 1) {
      out[i] = *reinterpret_cast<const bool *>(p) ? 1.0 : 0.0;
    } else if (kind == 'i' && item_size == 8) {
      out[i] = static_cast<double>(*reinterpret_cast<const std::int64_t *>(p));
    } else if (kind == 'i' && item_size == 4) {
      out[i] = static_cast<double>(*reinterpret_cast<const std::int32_t *>(p));
    } else if (kind == 'i' && item_size == 2) {
      out[i] = static_cast<double>(*reinterpret_cast<const std::int16_t *>(p));
    } else if (kind == 'i' && item_size == 1) {
      out[i] = static_cast<double>(*reinterpret_cast<const std::int8_t *>(p));
    } else if (kind == 'u' && item_size == 8) {
      out[i] = static_cast<double>(*reinterpret_cast<const std::uint64_t *>(p));
    } else if (kind == 'u' && item_size == 4) {
      out[i] = static_cast<double>(*reinterpret_cast<const std::uint32_t *>(p));
    } else if (kind == 'u' && item_size == 2) {
      out[i] = static_cast<double>(*reinterpret_cast<const std::uint16_t *>(p));
    } else if (kind == 'u' && item_size == 1) {
      out[i] = static_cast<double>(*reinterpret_cast<const std::uint8_t *>(p));
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace solvarin::waveform_module
