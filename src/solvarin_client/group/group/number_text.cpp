// The group base: number texts as repr(float) and int() write them (plain C++).
#include "number_text.hpp"

#include <algorithm>
#include <cmath>

namespace solvarin::group_module {

// Writes the text of repr(float) for a double, with JSON's words for the non-finite values,
// and returns the end; `out` needs kMaxNumberText bytes of room. std::to_chars gives the
// shortest round-trip digits (the nearest of several, as Python's dtoa does) in the form
// d[.ddd]e±XX, which is already float.__repr__'s text outside the decimal exponents -4..15;
// inside them the digits are laid out positionally, with ".0" when no fraction is left.
char *write_double(char *out, double x) {
  if (std::isnan(x)) return std::copy_n("NaN", 3, out);
  if (std::isinf(x))
    return x > 0 ? std::copy_n("Infinity", 8, out) : std::copy_n("-Infinity", 9, out);
  char *end = std::to_chars(out, out + kMaxNumberText, x, std::chars_format::scientific).ptr;
  char *mark = end - 4;  // "e+XX" or, with three exponent digits, one further left
  if (*mark != 'e') --mark;
  int exponent = 0;
  for (const char *p = mark + 2; p < end; ++p) exponent = exponent * 10 + (*p - '0');
  if (mark[1] == '-') exponent = -exponent;
  if (exponent < -4 || exponent >= 16) return end;

  char *first = out + (*out == '-');  // the first digit
  const int fraction = mark - first > 1 ? static_cast<int>(mark - first - 2) : 0;
  if (exponent < 0) {
    // d.ddd -> 0.000dddd: the digits move right by 1 - exponent places.
    const int shift = 1 - exponent;
    char *digits_end = mark;
    if (fraction) {
      std::memmove(first + 1, first + 2, static_cast<size_t>(fraction));
      --digits_end;
    }
    std::memmove(first + shift, first, static_cast<size_t>(digits_end - first));
    first[0] = '0';
    first[1] = '.';
    std::fill_n(first + 2, shift - 2, '0');
    return digits_end + shift;
  }
  if (fraction > exponent) {
    // d.dddddd -> ddd.dddd: the point moves right by `exponent` places.
    std::memmove(first + 1, first + 2, static_cast<size_t>(exponent));
    first[1 + exponent] = '.';
    return mark;
  }
  // Every digit is before the point: zeros up to it, then ".0".
  if (fraction) std::memmove(first + 1, first + 2, static_cast<size_t>(fraction));
  char *p = first + 1 + fraction;
  p = std::fill_n(p, exponent - fraction, '0');
  *p++ = '.';
  *p++ = '0';
  return p;
}

void append_double(std::string &out, double x) {
  char buffer[kMaxNumberText];
  out.append(buffer, write_double(buffer, x));
}

}  // namespace solvarin::group_module
