// Short texts that decoders of per-step messages make over and over (map keys above all:
// "exp_id", "pos", ...), made once and shared.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace solvarin::support {

// The longest text the cache holds, in bytes.
inline constexpr size_t kCachedTextLongest = 32;

// A new reference to a str of the `n` ASCII bytes at `s` (n <= kCachedTextLongest), taken
// from a small direct-mapped table while the same bytes were made last on that slot (a
// str is immutable, so one object serves every message), with its hash made; null when
// out of memory. Needs the GIL.
PyObject *cached_ascii_text(const unsigned char *s, size_t n);

// True when the `length` bytes at `bytes` are all ASCII (read eight at a time).
inline bool is_ascii(const unsigned char *bytes, size_t length) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    if (word & kHighBits) return false;
  }
  for (; i < length; ++i) {
    if (bytes[i] & 0x80) return false;
  }
  return true;
}

}  // namespace solvarin::support
