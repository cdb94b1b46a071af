// The group base's number texts: doubles as repr(float) writes them and integers, into
// plain buffers and strings (no Python objects).
#pragma once

#include <charconv>
#include <cstddef>
#include <string>

namespace solvarin::group_module {

// The longest text write_double gives ("-2.2250738585072014e-308") and a margin.
constexpr size_t kMaxNumberText = 32;
char *write_double(char *out, double x);

template <typename Int>
char *write_integer(char *out, Int value) {
  return std::to_chars(out, out + kMaxNumberText, value).ptr;
}
void append_double(std::string &out, double x);

template <typename Int>
void append_integer(std::string &out, Int value) {
  char buffer[kMaxNumberText];
  out.append(buffer, write_integer(buffer, value));
}

}  // namespace solvarin::group_module
