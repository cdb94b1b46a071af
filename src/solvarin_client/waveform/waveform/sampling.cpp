// The waveform model: the native sampling kernels, plain C++ over buffers.
#include "sampling.hpp"

#include <pybind11/pybind11.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace solvarin::waveform_module {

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

// numpy's linspace(0, stop, count) (end included): k * (stop / (count - 1)), last = stop.
void linspace_from_zero(double stop, Py_ssize_t count, double *out) {
  if (count <= 0) return;
  if (count == 1) {
    out[0] = 0.0;
    return;
  }
  const double step = stop / static_cast<double>(count - 1);
  std::optional<pybind11::gil_scoped_release> unlocked;
  if (count > kReleaseAbove) unlocked.emplace();
  if (step == 0.0) {
    for (Py_ssize_t k = 0; k < count; ++k) out[k] = (static_cast<double>(k) / (count - 1)) * stop;
  } else {
    double kd = 0.0;
    for (Py_ssize_t k = 0; k < count; ++k, kd += 1.0) out[k] = kd * step + 0.0;
  }
  out[count - 1] = stop;
}

}  // namespace solvarin::waveform_module
