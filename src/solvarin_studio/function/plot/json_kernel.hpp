// The native pass behind the plot module's JSON conversion: plain C++ over strided buffers.
#pragma once

#include <cstddef>
#include <vector>

namespace solvarin::plot_module::kernel {

enum class Element { float32, float64, complex64, complex128 };

// A view of an array's memory: element type, shape and byte strides, as numpy gives them.
struct StridedView {
  const char *data;
  Element element;
  std::vector<std::ptrdiff_t> shape;
  std::vector<std::ptrdiff_t> strides;
};

// The elements in C order as doubles (two per complex element: real, imaginary). With
// `single` true a double-precision value is first rounded to single precision (out of
// range: an infinity), as numpy's astype(float32) does. Returns whether any real element
// is NaN (complex elements are not examined).
bool gather(const StridedView &view, bool single, std::vector<double> &out);

}  // namespace solvarin::plot_module::kernel
