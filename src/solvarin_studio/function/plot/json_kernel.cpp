/*
 * Flattens a strided array into one vector of doubles. gather() picks the element type once and
 * gives walk() a lambda that reads, widens and appends each element, so the loop over axes is
 * written once for the four types. walk() only computes addresses, and load() does the reading. No
 * state is kept between calls.
 */
#include "json_kernel.hpp"

#include <cmath>
#include <complex>
#include <cstring>

namespace solvarin::plot_module::kernel {

namespace {

template <typename T>
T load(const char *at) {
  // memcpy keeps the read valid where the strides leave an element unaligned for T; dereferencing
  // a cast pointer would not.
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

double narrowed(double value, bool single) {
  return single ? static_cast<double>(static_cast<float>(value)) : value;
}

// Walks the view in C order, handing each element's address to `emit`.
template <typename Emit>
void walk(const StridedView &view, Emit &&emit) {
  const std::size_t ndim = view.shape.size();
  // The loop below visits a row before it tests an outer index, so an empty array has to leave
  // here.
  for (std::ptrdiff_t extent : view.shape) {
    if (extent == 0) return;
  }
  if (ndim == 0) {
    emit(view.data);
    return;
  }
  std::vector<std::ptrdiff_t> index(ndim, 0);
  const std::ptrdiff_t inner = view.shape[ndim - 1];
  const std::ptrdiff_t inner_stride = view.strides[ndim - 1];
  const char *row = view.data;
  while (true) {
    const char *at = row;
    for (std::ptrdiff_t i = 0; i < inner; ++i, at += inner_stride) emit(at);
    std::size_t axis = ndim - 1;
    // Steps the outer axes like an odometer: an axis that overflows is rewound and the next one
    // outward moves. With shape (2, 3) and strides (24, 8), row goes to byte 24, then 48, is
    // rewound to 0, and the walk ends because axis 0 overflowed.
    while (axis > 0) {
      --axis;
      row += view.strides[axis];
      if (++index[axis] < view.shape[axis]) break;
      row -= view.strides[axis] * view.shape[axis];
      index[axis] = 0;
      if (axis == 0) return;
    }
    if (ndim == 1) return;
  }
}

}  // namespace

bool gather(const StridedView &view, bool single, std::vector<double> &out) {
  bool has_nan = false;
  std::size_t count = 1;
  for (std::ptrdiff_t extent : view.shape) count *= static_cast<std::size_t>(extent);
  switch (view.element) {
    case Element::float32:
      out.reserve(count);
      walk(view, [&](const char *at) {
        const double value = load<float>(at);
        has_nan |= std::isnan(value);
        out.push_back(value);
      });
      break;
    case Element::float64:
      out.reserve(count);
      walk(view, [&](const char *at) {
        const double value = narrowed(load<double>(at), single);
        has_nan |= std::isnan(value);
        out.push_back(value);
      });
      break;
    case Element::complex64:
      out.reserve(2 * count);
      walk(view, [&](const char *at) {
        const auto value = load<std::complex<float>>(at);
        out.push_back(value.real());
        out.push_back(value.imag());
      });
      break;
    case Element::complex128:
      out.reserve(2 * count);
      walk(view, [&](const char *at) {
        const auto value = load<std::complex<double>>(at);
        out.push_back(narrowed(value.real(), single));
        out.push_back(narrowed(value.imag(), single));
      });
      break;
  }
  return has_nan;
}

}  // namespace solvarin::plot_module::kernel
