// Sizes read from a payload, and the limits of its walk, shared by the parts of the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace solvarin::host::plain_pickle {

// How deep the containers of a payload may nest (see walk_stream).
inline constexpr std::uint32_t kMaxNesting = 10000;
// A stream longer than this is walked with the GIL released.
inline constexpr size_t kWalkWithoutGil = size_t(1) << 20;
inline constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

// Products and sums of sizes read from a payload saturate at kUnbounded, which no budget
// admits: a size that would wrap around is taken as too large, never as a small one.
inline std::uint64_t times(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? kUnbounded : product;
}

inline std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? kUnbounded : sum;
}

}  // namespace solvarin::host::plain_pickle
