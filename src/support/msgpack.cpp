#include "solvarin/support/msgpack.hpp"

#include "solvarin/support/objects.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace solvarin::support {

namespace {

// Far above anything a step holds; deeper data is left to the library, which has its own
// limit.
constexpr int kMaxDepth = 512;

// Map keys repeat from message to message ("exp_id", "pos", ...): short ASCII keys are
// made once, interned, and shared. A small
// direct-mapped table; an entry is replaced when another key lands on its slot.
class KeyCache {
 public:
  static constexpr size_t kSlots = 1024;
  static constexpr size_t kLongest = 32;

  // The str of the `n` ASCII bytes at `s` (n <= kLongest), or null when out of memory.
  PyObject *get(const uint8_t *s, size_t n) {
    // The slot from the length and the first and last bytes; the compare below decides.
    uint64_t head = 0, tail = 0;
    std::memcpy(&head, s, std::min<size_t>(n, 8));
    if (n > 8) std::memcpy(&tail, s + n - 8, 8);
    const uint64_t h = (head * 0x9E3779B97F4A7C15ull) ^ (tail * 0xC2B2AE3D27D4EB4Full) ^ n;
    Slot &slot = slots_[(h >> 32) & (kSlots - 1)];
    if (slot.text && slot.length == n && std::memcmp(slot.bytes, s, n) == 0) {
      return Py_NewRef(slot.text);
    }
    PyObject *text = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
    if (!text) return nullptr;
    std::memcpy(PyUnicode_DATA(text), s, n);
    // Interned, as the library interns its keys: a key then is the very object that code
    // looking it up by an interned name holds, and its hash is kept.
    PyUnicode_InternInPlace(&text);
    if (!text) return nullptr;
    Py_XSETREF(slot.text, Py_NewRef(text));
    slot.length = n;
    std::memcpy(slot.bytes, s, n);
    return text;
  }

 private:
  struct Slot {
    PyObject *text = nullptr;  // held for the life of the process, as interned names are
    size_t length = 0;
    uint8_t bytes[kLongest];
  };
  Slot slots_[kSlots];
};

KeyCache &key_cache() {
  static KeyCache *cache = new KeyCache();  // never destroyed: it outlives the interpreter
  return *cache;
}

// The kinds of value the subset holds, by their first byte.
enum class Kind { Int, Nil, False, True, Float32, Float64, Str, Bin, Array, Map, Outside };

struct Head {
  Kind kind = Kind::Outside;
  size_t header = 1;  // bytes before the payload or the first item
  uint64_t count = 0; // length of a str or bin, items of an array, pairs of a map
};

uint64_t big_endian(const uint8_t *p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// The head of the value at p (at least one byte there); `count` read only when present.
Head head_at(const uint8_t *p, size_t available) {
  const uint8_t tag = p[0];
  auto sized = [&](Kind kind, size_t n) {
    if (available < 1 + n) return Head{};
    return Head{kind, 1 + n, big_endian(p + 1, n)};
  };
  if (tag <= 0x7f || tag >= 0xe0) return {Kind::Int, 1, 0};
  if (tag >= 0xa0 && tag <= 0xbf) return {Kind::Str, 1, static_cast<uint64_t>(tag & 0x1f)};
  if (tag >= 0x90 && tag <= 0x9f) return {Kind::Array, 1, static_cast<uint64_t>(tag & 0x0f)};
  if (tag >= 0x80 && tag <= 0x8f) return {Kind::Map, 1, static_cast<uint64_t>(tag & 0x0f)};
  switch (tag) {
    case 0xc0: return {Kind::Nil, 1, 0};
    case 0xc2: return {Kind::False, 1, 0};
    case 0xc3: return {Kind::True, 1, 0};
    case 0xc4: return sized(Kind::Bin, 1);
    case 0xc5: return sized(Kind::Bin, 2);
    case 0xc6: return sized(Kind::Bin, 4);
    case 0xca: return {Kind::Float32, 5, 0};
    case 0xcb: return {Kind::Float64, 9, 0};
    case 0xcc: return {Kind::Int, 2, 0};
    case 0xcd: return {Kind::Int, 3, 0};
    case 0xce: return {Kind::Int, 5, 0};
    case 0xcf: return {Kind::Int, 9, 0};
    case 0xd0: return {Kind::Int, 2, 0};
    case 0xd1: return {Kind::Int, 3, 0};
    case 0xd2: return {Kind::Int, 5, 0};
    case 0xd3: return {Kind::Int, 9, 0};
    case 0xd9: return sized(Kind::Str, 1);
    case 0xda: return sized(Kind::Str, 2);
    case 0xdb: return sized(Kind::Str, 4);
    case 0xdc: return sized(Kind::Array, 2);
    case 0xdd: return sized(Kind::Array, 4);
    case 0xde: return sized(Kind::Map, 2);
    case 0xdf: return sized(Kind::Map, 4);
    default: return {};  // ext types, time stamps, the unused 0xc1
  }
}

// Strict UTF-8 as Python's decoder takes it: no overlong forms, no surrogates, nothing
// above U+10FFFF.
bool valid_utf8(const uint8_t *p, size_t n) {
  size_t i = 0;
  while (i < n) {
    const uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t extra;
    uint8_t low = 0x80, high = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      extra = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2;
      if (c == 0xe0) low = 0xa0;
      if (c == 0xed) high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3;
      if (c == 0xf0) low = 0x90;
      if (c == 0xf4) high = 0x8f;
    } else {
      return false;
    }
    if (n - i <= extra) return false;
    if (p[i + 1] < low || p[i + 1] > high) return false;
    for (size_t k = 2; k <= extra; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

// First pass: is the whole message inside the subset? Builds nothing, calls nothing.
class Checker {
 public:
  Checker(const uint8_t *p, const uint8_t *end) : p_(p), end_(end) {}

  bool whole() { return value(0, false) && p_ == end_; }

 private:
  bool value(int depth, bool is_key) {
    if (depth > kMaxDepth || p_ >= end_) return false;
    const size_t available = static_cast<size_t>(end_ - p_);
    const Head h = head_at(p_, available);
    if (h.kind == Kind::Outside || available < h.header) return false;
    p_ += h.header;
    switch (h.kind) {
      case Kind::Str:
      case Kind::Bin:
        if (static_cast<uint64_t>(end_ - p_) < h.count) return false;
        if (h.kind == Kind::Str && !valid_utf8(p_, h.count)) return false;
        p_ += h.count;
        return true;
      case Kind::Array:
        if (is_key) return false;  // the library makes such keys its own way
        for (uint64_t i = 0; i < h.count; ++i) {
          if (!value(depth + 1, false)) return false;
        }
        return true;
      case Kind::Map:
        if (is_key) return false;
        for (uint64_t i = 0; i < h.count; ++i) {
          if (!value(depth + 1, true) || !value(depth + 1, false)) return false;
        }
        return true;
      default:
        return true;
    }
  }

  const uint8_t *p_;
  const uint8_t *end_;
};

// Builds the value of a message. Unchecked (`checked` false), it checks each step itself
// and stops (`stopped`) at anything outside the subset or at the first map that needs the
// hook, having called nothing: most messages hold no such map and are decoded in this one
// pass. Over a message the Checker passed, it calls the hook for each marked map as soon
// as the map is complete, as the library calls it.
class Builder {
 public:
  Builder(const uint8_t *p, const uint8_t *end, py::handle hook,
          const std::vector<py::object> &markers, bool checked)
      : p_(p), end_(end), hook_(hook), markers_(markers), checked_(checked) {}

  bool stopped = false;

  py::object value(int depth, bool is_key = false) {
    if (stopped) return {};
    if (!checked_ && (depth > kMaxDepth || p_ >= end_)) return stop();
    // The common one-byte heads first: short texts and keys, small ints, small maps.
    const uint8_t first = *p_;
    if (first >= 0xa0 && first <= 0xbf) {
      ++p_;
      return text(first & 0x1f, is_key);
    }
    if (first <= 0x7f) {
      ++p_;
      return made(PyLong_FromLong(first));
    }
    if (first >= 0x80 && first <= 0x8f) {
      ++p_;
      return map(first & 0x0f, depth);
    }
    const size_t available = static_cast<size_t>(end_ - p_);
    const Head h = head_at(p_, available);
    if (!checked_ && (h.kind == Kind::Outside || available < h.header)) return stop();
    const uint8_t tag = *p_;
    p_ += h.header;
    switch (h.kind) {
      case Kind::Nil: return py::none();
      case Kind::False: return py::bool_(false);
      case Kind::True: return py::bool_(true);
      case Kind::Int: return integer(tag);
      case Kind::Float32: {
        const uint32_t bits = static_cast<uint32_t>(big_endian(p_ - 4, 4));
        float f;
        std::memcpy(&f, &bits, 4);
        return made(PyFloat_FromDouble(f));
      }
      case Kind::Float64: {
        const uint64_t bits = big_endian(p_ - 8, 8);
        double d;
        std::memcpy(&d, &bits, 8);
        return made(PyFloat_FromDouble(d));
      }
      case Kind::Str: return text(h.count, is_key);
      case Kind::Bin: {
        if (!checked_ && static_cast<uint64_t>(end_ - p_) < h.count) return stop();
        const char *s = reinterpret_cast<const char *>(p_);
        p_ += h.count;
        return made(PyBytes_FromStringAndSize(s, static_cast<Py_ssize_t>(h.count)));
      }
      case Kind::Array: {
        // Each item takes at least a byte: a count beyond the rest is malformed.
        if (!checked_ && h.count > static_cast<uint64_t>(end_ - p_)) return stop();
        py::object list = made(PyList_New(static_cast<Py_ssize_t>(h.count)));
        for (uint64_t i = 0; i < h.count; ++i) {
          py::object item = value(depth + 1);
          if (stopped) return {};
          PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), item.release().ptr());
        }
        return list;
      }
      case Kind::Map: return map(h.count, depth);
      case Kind::Outside: break;
    }
    return stop();
  }

  bool at_end() const { return p_ == end_; }

 private:
  py::object stop() {
    stopped = true;
    return {};
  }

  static py::object made(PyObject *object) {
    if (!object) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(object);
  }

  py::object integer(uint8_t tag) {
    if (tag <= 0x7f) return made(PyLong_FromLong(tag));
    if (tag >= 0xe0) return made(PyLong_FromLong(static_cast<int8_t>(tag)));
    const size_t n = tag <= 0xcf ? size_t{1} << (tag - 0xcc) : size_t{1} << (tag - 0xd0);
    const uint64_t raw = big_endian(p_ - n, n);
    if (tag <= 0xcf) return made(PyLong_FromUnsignedLongLong(raw));
    const int shift = static_cast<int>(64 - 8 * n);
    return made(PyLong_FromLongLong(static_cast<int64_t>(raw << shift) >> shift));
  }

  py::object text(uint64_t n, bool is_key) {
    if (!checked_ && static_cast<uint64_t>(end_ - p_) < n) return stop();
    const auto *s = p_;
    bool ascii = true;
    for (uint64_t i = 0; i < n && ascii; ++i) ascii = s[i] < 0x80;
    p_ += n;
    if (ascii && is_key && n <= KeyCache::kLongest) return made(key_cache().get(s, n));
    if (ascii) {  // most texts: copied as they are
      py::object text = made(PyUnicode_New(static_cast<Py_ssize_t>(n), 127));
      std::memcpy(PyUnicode_DATA(text.ptr()), s, n);
      return text;
    }
    if (!checked_ && !valid_utf8(s, n)) return stop();
    return made(PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(s),
                                     static_cast<Py_ssize_t>(n), nullptr));
  }

  bool is_marker(PyObject *key) const {
    if (!PyBytes_CheckExact(key)) return false;
    for (const py::object &marker : markers_) {
      if (PyBytes_GET_SIZE(key) == PyBytes_GET_SIZE(marker.ptr()) &&
          std::memcmp(PyBytes_AS_STRING(key), PyBytes_AS_STRING(marker.ptr()),
                      static_cast<size_t>(PyBytes_GET_SIZE(key))) == 0) {
        return true;
      }
    }
    return false;
  }

  py::object map(uint64_t pairs, int depth) {
    if (!checked_ && pairs > static_cast<uint64_t>(end_ - p_) / 2) return stop();
    const bool hooked = hook_ && !hook_.is_none();
    if (!checked_ && hooked && markers_.empty()) return stop();  // every map needs the hook
    py::object dict = made(_PyDict_NewPresized(static_cast<Py_ssize_t>(std::min<uint64_t>(pairs, 1024))));
    bool marked = markers_.empty();
    for (uint64_t i = 0; i < pairs; ++i) {
      if (!checked_ && p_ < end_ && ((*p_ >= 0x80 && *p_ <= 0x9f) || *p_ == 0xdc || *p_ == 0xdd ||
                                     *p_ == 0xde || *p_ == 0xdf)) {
        return stop();  // a container as a key: the library makes such keys its own way
      }
      py::object key = value(depth + 1, /*is_key=*/true);
      if (stopped) return {};
      py::object item = value(depth + 1);
      if (stopped) return {};
      if (!marked && is_marker(key.ptr())) {
        if (!checked_ && hooked) return stop();
        marked = true;
      }
      if (PyDict_SetItem(dict.ptr(), key.ptr(), item.ptr()) != 0) throw py::error_already_set();
    }
    if (marked && hooked) return borrow(hook_)(dict);
    return dict;
  }

  const uint8_t *p_;
  const uint8_t *end_;
  py::handle hook_;
  const std::vector<py::object> &markers_;
  bool checked_;
};

}  // namespace

std::optional<py::object> decode_msgpack(py::handle data, py::handle hook,
                                         const std::vector<py::object> &hook_markers) {
  // Bytes cannot change while they are read; any other buffer is copied first, since a
  // hook could write into it between the check and the build.
  std::string copied;
  const uint8_t *begin;
  size_t size;
  if (PyBytes_CheckExact(data.ptr())) {
    begin = reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(data.ptr()));
    size = static_cast<size_t>(PyBytes_GET_SIZE(data.ptr()));
  } else {
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) {
      PyErr_Clear();  // not bytes-like: the library says what it makes of it
      return std::nullopt;
    }
    copied.assign(static_cast<const char *>(view.buf), static_cast<size_t>(view.len));
    PyBuffer_Release(&view);
    begin = reinterpret_cast<const uint8_t *>(copied.data());
    size = copied.size();
  }
  // One pass for a message without a map for the hook; else check it whole before the
  // hook sees any map.
  Builder direct(begin, begin + size, hook, hook_markers, /*checked=*/false);
  py::object decoded = direct.value(0);
  if (!direct.stopped) {
    if (direct.at_end()) return decoded;
    return std::nullopt;
  }
  if (!Checker(begin, begin + size).whole()) return std::nullopt;
  return Builder(begin, begin + size, hook, hook_markers, /*checked=*/true).value(0);
}

}  // namespace solvarin::support
