// The hashes CPython gives integers, floats and tuples of them, worked out from a pickle's
// bytes without making the objects: the walk over a payload counts how many keys of one
// dictionary or set share a hash before either unpickler builds it (see key_work.hpp).
//
// These are CPython 3's numeric hashes (an integer's value modulo 2**61 - 1 with its sign, a
// float's the same of its exact value, a tuple's the xxHash-style combination of its items')
// on a 64-bit build. hashes_match_interpreter() checks them against the running interpreter
// once; where they differ, the walk knows no hash and leaves every key to the counting reader.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>

namespace solvarin::host::plain_pickle::python_hashes {

inline constexpr std::uint64_t kModulus = (std::uint64_t(1) << 61) - 1;
inline constexpr int kBits = 61;
inline constexpr std::uint64_t kInfinity = 314159;

// Python's hash of the integer of `magnitude` (already reduced modulo kModulus) and sign.
inline std::int64_t int_hash(std::uint64_t magnitude_mod, bool negative) {
  std::int64_t h = static_cast<std::int64_t>(magnitude_mod);
  if (negative) h = -h;
  return h == -1 ? -2 : h;
}

inline std::int64_t int_hash(std::int64_t value) {
  const bool negative = value < 0;
  const std::uint64_t magnitude =
      negative ? std::uint64_t(0) - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  return int_hash(magnitude % kModulus, negative);
}

// Python's hash of the integer written as `size` bytes of little-endian two's complement
// (pickle's LONG1 and LONG4).
inline std::int64_t long_bytes_hash(const unsigned char *bytes, size_t size) {
  if (size == 0) return 0;
  const bool negative = (bytes[size - 1] & 0x80) != 0;
  // The magnitude, reduced from its most significant byte: of a negative number ~x + 1, whose
  // carry runs through the low bytes where x is zero (~x is 0xff there: 0, carry on).
  size_t low_zeros = 0;
  if (negative) {
    while (low_zeros < size && bytes[low_zeros] == 0) ++low_zeros;
  }
  std::uint64_t acc = 0;
  for (size_t i = size; i-- > 0;) {
    unsigned byte = bytes[i];
    if (negative) byte = i < low_zeros ? 0 : i == low_zeros ? ((~byte + 1) & 0xff) : (~byte & 0xff);
    acc = static_cast<std::uint64_t>((static_cast<unsigned __int128>(acc) * 256 + byte) % kModulus);
  }
  return int_hash(acc, negative);
}

// Python's hash of a finite float or an infinity; false for a NaN, whose hash is its object's
// address.
inline bool float_hash(double v, std::int64_t &out) {
  if (std::isnan(v)) return false;
  if (std::isinf(v)) {
    out = v > 0 ? static_cast<std::int64_t>(kInfinity) : -static_cast<std::int64_t>(kInfinity);
    return true;
  }
  int e = 0;
  double m = std::frexp(v, &e);
  int sign = 1;
  if (m < 0) {
    sign = -1;
    m = -m;
  }
  std::uint64_t x = 0;
  while (m != 0.0) {
    x = ((x << 28) & kModulus) | x >> (kBits - 28);
    m *= 268435456.0;  // 2**28
    e -= 28;
    const auto y = static_cast<std::uint64_t>(m);
    m -= static_cast<double>(y);
    x += y;
    if (x >= kModulus) x -= kModulus;
  }
  e = e >= 0 ? e % kBits : kBits - 1 - ((-1 - e) % kBits);
  x = ((x << e) & kModulus) | x >> (kBits - e);
  x = x * static_cast<std::uint64_t>(static_cast<std::int64_t>(sign));
  if (x == ~std::uint64_t(0)) x = ~std::uint64_t(0) - 1;
  out = static_cast<std::int64_t>(x);
  return true;
}

// A tuple's hash, item by item: start, add each item's hash, finish with the length.
inline constexpr std::uint64_t kPrime1 = 11400714785074694791ULL;
inline constexpr std::uint64_t kPrime2 = 14029467366897019727ULL;
inline constexpr std::uint64_t kPrime5 = 2870177450012600261ULL;

inline std::uint64_t tuple_hash_start() { return kPrime5; }

inline std::uint64_t tuple_hash_add(std::uint64_t acc, std::int64_t item) {
  acc += static_cast<std::uint64_t>(item) * kPrime2;
  acc = (acc << 31) | (acc >> 33);
  return acc * kPrime1;
}

inline std::int64_t tuple_hash_finish(std::uint64_t acc, std::uint64_t length) {
  acc += length ^ (kPrime5 ^ 3527539UL);
  if (acc == ~std::uint64_t(0)) return 1546275796;
  return static_cast<std::int64_t>(acc);
}

// True when the hashes above are the running interpreter's (checked once, GIL held).
inline bool hashes_match_interpreter() {
  static const bool match = [] {
    namespace py = pybind11;
    if (sizeof(Py_hash_t) != 8) return false;
    auto same = [](py::handle value, std::int64_t ours) {
      const Py_hash_t theirs = PyObject_Hash(value.ptr());
      if (theirs == -1) {
        PyErr_Clear();
        return false;
      }
      return static_cast<std::int64_t>(theirs) == ours;
    };
    // A negative integer past 64 bits, as LONG1 writes it.
    const unsigned char big[] = {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x80, 0xf5};
    // Made through the public int.from_bytes: this runs once, and a failure raises.
    py::object big_value = py::module_::import("builtins").attr("int").attr("from_bytes")(
        py::bytes(reinterpret_cast<const char *>(big), sizeof big), "little",
        py::arg("signed") = true);
    std::int64_t half = 0, third = 0;
    if (!float_hash(0.5, half) || !float_hash(-1e300 / 3, third)) return false;
    const std::uint64_t pair = tuple_hash_add(tuple_hash_add(tuple_hash_start(), int_hash(1)),
                                              half);
    return same(py::int_(-1), int_hash(-1)) && same(big_value, long_bytes_hash(big, sizeof big)) &&
           same(py::float_(0.5), half) && same(py::float_(-1e300 / 3), third) &&
           same(py::make_tuple(1, 0.5), tuple_hash_finish(pair, 2)) &&
           same(py::tuple(), tuple_hash_finish(tuple_hash_start(), 0));
  }();
  return match;
}

}  // namespace solvarin::host::plain_pickle::python_hashes
