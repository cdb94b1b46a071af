// Sizes computed from outside bytes (a file's declared shape, a payload's counts and
// lengths): every product and sum is checked before the size is used, so that a size that
// wraps around never reaches an allocation, a copy or a comparison with the bytes present.
// Checking only the last product is not enough when a factor is itself a product that
// wrapped: build a size from its factors here, one checked step at a time.
#pragma once

#include <optional>
#include <type_traits>

namespace solvarin::support {

namespace checked_detail {

// a `op` b for sizes: nullopt when one is negative or `overflows` says the result does not fit.
template <typename T, typename Overflows>
constexpr std::optional<T> step(T a, T b, Overflows overflows) {
  static_assert(std::is_integral_v<T>);
  T out{};
  if constexpr (std::is_signed_v<T>) {
    if (a < 0 || b < 0) return std::nullopt;
  }
  if (overflows(a, b, &out)) return std::nullopt;
  return out;
}

}  // namespace checked_detail

// a * b for sizes (neither negative); nullopt when one is negative or the product does not
// fit in T.
template <typename T>
constexpr std::optional<T> checked_mul(T a, T b) {
  return checked_detail::step(a, b, [](T x, T y, T *out) { return __builtin_mul_overflow(x, y, out); });
}

// a + b for sizes (neither negative); nullopt when one is negative or the sum does not fit.
template <typename T>
constexpr std::optional<T> checked_add(T a, T b) {
  return checked_detail::step(a, b, [](T x, T y, T *out) { return __builtin_add_overflow(x, y, out); });
}

}  // namespace solvarin::support
