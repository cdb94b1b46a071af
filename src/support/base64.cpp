#include "solvarin/support/base64.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "solvarin/support/lookup.hpp"

namespace solvarin::support {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit group: one table look-up per half of a triple.
struct PairTable {
  std::array<std::array<char, 2>, 4096> pairs{};
  constexpr PairTable() {
    for (unsigned i = 0; i < 4096; ++i) pairs[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  }
};
constexpr PairTable kPairs;

void encode(const unsigned char *in, size_t size, char *out) {
  size_t i = 0;
  for (; i + 3 <= size; i += 3, out += 4) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(out, kPairs.pairs[v >> 12].data(), 2);
    std::memcpy(out + 2, kPairs.pairs[v & 0xfff].data(), 2);
  }
  const size_t rest = size - i;
  if (rest == 0) return;
  const uint32_t v = (uint32_t{in[i]} << 16) | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
  out[0] = kAlphabet[v >> 18];
  out[1] = kAlphabet[(v >> 12) & 63];
  out[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  out[3] = '=';
}

constexpr uint8_t kInvalid = 0xff;

struct DecodeTable {
  std::array<uint8_t, 256> value{};
  constexpr DecodeTable() {
    for (auto &v : value) v = kInvalid;
    for (unsigned i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = i;
  }
};
constexpr DecodeTable kDecode;

// Decodes `size` (a multiple of 4) characters ending in `pads` (0 to 2) "=" into `out`;
// false when a character lies outside the alphabet.
bool decode_canonical(const unsigned char *in, size_t size, size_t pads, unsigned char *out) {
  const size_t full = size / 4 - (pads > 0 ? 1 : 0);
  for (size_t q = 0; q < full; ++q, in += 4, out += 3) {
    const uint32_t a = kDecode.value[in[0]], b = kDecode.value[in[1]];
    const uint32_t c = kDecode.value[in[2]], d = kDecode.value[in[3]];
    if ((a | b | c | d) & 0x80) return false;
    const uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    out[0] = static_cast<unsigned char>(v >> 16);
    out[1] = static_cast<unsigned char>(v >> 8);
    out[2] = static_cast<unsigned char>(v);
  }
  if (pads == 0) return true;
  const uint32_t a = kDecode.value[in[0]], b = kDecode.value[in[1]];
  const uint32_t c = pads == 1 ? kDecode.value[in[2]] : 0;
  if ((a | b | c) & 0x80) return false;
  const uint32_t v = (a << 18) | (b << 12) | (c << 6);
  out[0] = static_cast<unsigned char>(v >> 16);
  if (pads == 1) out[1] = static_cast<unsigned char>(v >> 8);
  return true;
}

// The canonical form (whole quads of the alphabet, padding only at the end) is what the
// service sends; anything else is left to binascii, which defines the lenient rules and
// their errors.
std::optional<py::object> decode_fast(py::handle text) {
  const unsigned char *in = nullptr;
  Py_ssize_t size = 0;
  if (PyUnicode_CheckExact(text.ptr()) && PyUnicode_IS_ASCII(text.ptr())) {
    in = PyUnicode_1BYTE_DATA(text.ptr());
    size = PyUnicode_GET_LENGTH(text.ptr());
  } else if (PyBytes_CheckExact(text.ptr())) {
    in = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(text.ptr()));
    size = PyBytes_GET_SIZE(text.ptr());
  } else {
    return std::nullopt;
  }
  if (size == 0 || size % 4 != 0) return std::nullopt;
  const size_t pads = in[size - 1] != '=' ? 0 : in[size - 2] != '=' ? 1 : 2;
  const Py_ssize_t length = size / 4 * 3 - static_cast<Py_ssize_t>(pads);
  PyObject *result = PyBytes_FromStringAndSize(nullptr, length);
  if (!result) throw py::error_already_set();
  py::object bytes = py::reinterpret_steal<py::object>(result);
  bool decoded = false;
  {
    // Both buffers are held here: the text is immutable and the bytes not yet shared.
    py::gil_scoped_release release;
    decoded = decode_canonical(in, static_cast<size_t>(size), pads,
                               reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(result)));
  }
  if (!decoded) return std::nullopt;
  return bytes;
}

}  // namespace

py::str base64_text(py::handle data) {
  char *bytes = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &size) < 0) throw py::error_already_set();
  PyObject *text = PyUnicode_New(4 * ((size + 2) / 3), 127);
  if (!text) throw py::error_already_set();
  // The text object is ours alone until it is returned, and bytes are immutable.
  char *out = reinterpret_cast<char *>(PyUnicode_1BYTE_DATA(text));
  {
    py::gil_scoped_release release;
    encode(reinterpret_cast<const unsigned char *>(bytes), static_cast<size_t>(size), out);
  }
  return py::reinterpret_steal<py::str>(text);
}

py::object decode_base64(py::handle text) {
  if (auto decoded = decode_fast(text)) return *decoded;
  // binascii reads an ASCII text in place, where b64decode would first copy it into bytes.
  if (PyUnicode_CheckExact(text.ptr()) || PyBytes_CheckExact(text.ptr())) {
    return module_attr("binascii", "a2b_base64")(text);
  }
  return module_attr("base64", "b64decode")(text);
}

}  // namespace solvarin::support
