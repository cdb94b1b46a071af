#include "solvarin/support/text_cache.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace solvarin::support {

namespace {

// A direct-mapped table; an entry is replaced when another text lands on its slot.
class TextCache {
 public:
  static constexpr size_t kSlots = 1024;

  PyObject *get(const unsigned char *s, size_t n) {
    // The slot from the length and the first and last bytes; the compare below decides.
    std::uint64_t head = 0, tail = 0;
    std::memcpy(&head, s, std::min<size_t>(n, 8));
    if (n > 8) std::memcpy(&tail, s + n - 8, 8);
    const std::uint64_t h = (head * 0x9E3779B97F4A7C15ull) ^ (tail * 0xC2B2AE3D27D4EB4Full) ^ n;
    Slot &slot = slots_[(h >> 32) & (kSlots - 1)];
    if (slot.text && slot.length == n && std::memcmp(slot.bytes, s, n) == 0) {
      return Py_NewRef(slot.text);
    }
    PyObject *text = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
    if (!text) return nullptr;
    std::memcpy(PyUnicode_DATA(text), s, n);
    // Not interned: a decoded value may be any text, and an interned one may be kept for
    // the life of the interpreter (3.12 makes them immortal). Its hash is made once here.
    if (PyObject_Hash(text) == -1) {
      Py_DECREF(text);
      return nullptr;
    }
    Py_XSETREF(slot.text, Py_NewRef(text));
    slot.length = n;
    std::memcpy(slot.bytes, s, n);
    return text;
  }

 private:
  struct Slot {
    PyObject *text = nullptr;  // held until another text takes the slot
    size_t length = 0;
    unsigned char bytes[kCachedTextLongest];
  };
  Slot slots_[kSlots];
};

}  // namespace

PyObject *cached_ascii_text(const unsigned char *s, size_t n) {
  static TextCache *cache = new TextCache();  // never destroyed: it outlives the interpreter
  return cache->get(s, n);
}

}  // namespace solvarin::support
