// The waveform model's native sampling kernels: plain C++ over buffers of doubles, no
// Python objects. Callers release the GIL around loops longer than kReleaseAbove;
// linspace_from_zero, called with the GIL held, releases it itself.
#pragma once

#include <Python.h>

#include <cstddef>

namespace solvarin::waveform_module {

// Loops this long run with the GIL released; shorter ones are cheaper than the hand-over.
constexpr Py_ssize_t kReleaseAbove = 4096;

// The per-sample loops, optimised harder than the rest of the module (vectorised where the
// instruction set allows). Plain C++ over raw buffers: callers hold the buffers alive.
#if defined(__GNUC__) && !defined(__clang__)
#define SOLVARIN_HOT_LOOP __attribute__((optimize("O3")))
#else
#define SOLVARIN_HOT_LOOP
#endif
SOLVARIN_HOT_LOOP void fill_ramp(double *out, Py_ssize_t first, Py_ssize_t n, double start,
                                 double delta);
SOLVARIN_HOT_LOOP void fill_stretched(double *out, Py_ssize_t count, const double *stored,
                                      Py_ssize_t n, double step, double ratio);
SOLVARIN_HOT_LOOP void add_strided(double *dst, const char *src, Py_ssize_t stride,
                                   Py_ssize_t count);
void prefault(void *data, size_t bytes);
void linspace_from_zero(double stop, Py_ssize_t count, double *out);

// Index stretching: `count` positions spread from 0 to n (both ends, as linspace spreads
// them), rounded down, the end clamped to the last sample. Positions are never negative,
// so rounding down is the integer conversion.
template <typename Emit>
void for_each_stretched_index(Py_ssize_t n, Py_ssize_t count, Emit &&emit) {
  if (count <= 0) return;
  if (count == 1) {
    emit(0, n > 0 ? 0 : n - 1);
    return;
  }
  const double size = static_cast<double>(n);
  const double step = size / static_cast<double>(count - 1);
  double kd = 0.0;
  for (Py_ssize_t k = 0; k < count - 1; ++k, kd += 1.0) {
    auto index = static_cast<Py_ssize_t>(kd * step + 0.0);
    emit(k, index >= n ? n - 1 : index);
  }
  emit(count - 1, n - 1);
}

}  // namespace solvarin::waveform_module
