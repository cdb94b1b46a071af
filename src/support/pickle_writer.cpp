#include "solvarin/support/pickle_writer.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "pickle_opcodes.hpp"

namespace solvarin::support {

namespace {

using namespace pickle_opcodes;

constexpr unsigned char kProtocol = 4;          // the library's default protocol
constexpr size_t kFrameTarget = 64 * 1024;      // a frame is closed once it holds this much
constexpr size_t kFrameSmallest = 4;            // a shorter frame is written without its header
constexpr size_t kFrameHeader = 9;              // FRAME and its 8-byte length
constexpr size_t kBatch = 1000;                 // items per APPENDS or SETITEMS
constexpr const char *kWhere = " while pickling an object";

// Where the writer gives up, for the library call to do the work.
struct Unsupported {};

// The output: starts on the stack, so a record's few hundred bytes never allocate.
class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer &) = delete;
  Buffer &operator=(const Buffer &) = delete;

  size_t size() const { return size_; }
  unsigned char *data() { return data_; }

  [[gnu::always_inline]] unsigned char *reserve(size_t count) {
    if (capacity_ - size_ < count) grow(count);
    return data_ + size_;
  }
  void commit(size_t count) { size_ += count; }
  void append(const void *bytes, size_t count) {
    std::memcpy(reserve(count), bytes, count);
    size_ += count;
  }
  // Takes `count` bytes out at `at`, moving the rest down.
  void erase(size_t at, size_t count) {
    std::memmove(data_ + at, data_ + at + count, size_ - at - count);
    size_ -= count;
  }

 private:
  [[gnu::noinline]] void grow(size_t count) {  // std::bad_alloc when out of memory
    size_t capacity = capacity_ * 2;
    while (capacity - size_ < count) capacity *= 2;
    auto bigger = std::make_unique<unsigned char[]>(capacity);
    std::memcpy(bigger.get(), data_, size_);
    heap_ = std::move(bigger);
    data_ = heap_.get();
    capacity_ = capacity;
  }

  unsigned char inline_[2048];
  unsigned char *data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = sizeof inline_;
  std::unique_ptr<unsigned char[]> heap_;
};

// The memo: the objects written so far (by identity) and their indices, in an open-addressed
// table that starts on the stack (only its keys are cleared: a record's table is made per call).
class Memo {
 public:
  Memo() { std::memset(inline_keys_, 0, sizeof inline_keys_); }
  Memo(const Memo &) = delete;
  Memo &operator=(const Memo &) = delete;

  // The index of `object`, or -1.
  [[gnu::always_inline]] std::int64_t find(const void *object) const {
    for (size_t i = slot_of(object, mask_);; i = (i + 1) & mask_) {
      if (keys_[i] == object) return indices_[i];
      if (!keys_[i]) return -1;
    }
  }
  // Stores `object` (not in the memo yet) under the next index.
  void add(const void *object) {
    if ((count_ + 1) * 2 > mask_ + 1) grow();
    place(keys_, indices_, mask_, object, static_cast<std::uint32_t>(count_));
    ++count_;
  }

 private:
  static constexpr size_t kInline = 128;

  static size_t slot_of(const void *object, size_t mask) {
    return static_cast<size_t>((reinterpret_cast<std::uintptr_t>(object) >> 4) *
                               0x9E3779B97F4A7C15ull >> 32) & mask;
  }
  static void place(const void **keys, std::uint32_t *indices, size_t mask, const void *object,
                    std::uint32_t index) {
    size_t i = slot_of(object, mask);
    while (keys[i]) i = (i + 1) & mask;
    keys[i] = object;
    indices[i] = index;
  }
  [[gnu::noinline]] void grow() {  // std::bad_alloc when out of memory
    const size_t capacity = (mask_ + 1) * 2;
    auto keys = std::make_unique<const void *[]>(capacity);  // value-initialised: null
    auto indices = std::make_unique<std::uint32_t[]>(capacity);
    for (size_t i = 0; i <= mask_; ++i) {
      if (keys_[i]) place(keys.get(), indices.get(), capacity - 1, keys_[i], indices_[i]);
    }
    heap_keys_ = std::move(keys);
    heap_indices_ = std::move(indices);
    keys_ = heap_keys_.get();
    indices_ = heap_indices_.get();
    mask_ = capacity - 1;
  }

  const void *inline_keys_[kInline];
  std::uint32_t inline_indices_[kInline];
  const void **keys_ = inline_keys_;
  std::uint32_t *indices_ = inline_indices_;
  size_t mask_ = kInline - 1;
  size_t count_ = 0;
  std::unique_ptr<const void *[]> heap_keys_;
  std::unique_ptr<std::uint32_t[]> heap_indices_;
};

// One level of the interpreter's recursion count. The library takes one for its call, one
// per object saved and one more around the items of a list or dict; the writer takes the
// same for every container and, in place of one per item that holds no other, tries the
// level its items would take once per container. So nesting the library would refuse is
// left to it, to raise its own RecursionError.
class Level {
 public:
  Level() {
    if (Py_EnterRecursiveCall(kWhere) != 0) throw Unsupported{};
  }
  ~Level() { Py_LeaveRecursiveCall(); }
  Level(const Level &) = delete;
  Level &operator=(const Level &) = delete;
};

// The level the items of a container would take: tried, then given back.
void try_level() { Level items; }

void put_le(unsigned char *at, std::uint64_t value, size_t count) {
  for (size_t i = 0; i < count; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The library's pickler, for the plain types only: the same opcodes in the same order, and
// the same frames (opened by the first write after the last one closed, closed at the start
// of an object once they hold 64 KiB, and left out around a text or bytes of 64 KiB or more).
class Writer {
 public:
  PyObject *run(PyObject *value) {
    Level call;
    try_level();
    start();
    save(value);
    return finish();
  }

  // A new dict of the items (distinct interned str keys, in order), as save_dict writes it.
  PyObject *run_items(const py::handle *keys, const py::handle *values, size_t count) {
    Level call;
    start();
    opcode_boundary();
    Level dict;
    put(kEmptyDict);
    memo_put(this);  // the new dict's entry: nothing inside can refer to it
    if (count > 0) {
      Level items;
      try_level();
      if (count == 1) {
        save(keys[0].ptr());
        save(values[0].ptr());
        put(kSetItem);
      } else {
        size_t done = 0;
        size_t batch;
        do {
          batch = 0;
          put(kMark);
          for (; done < count && batch < kBatch; ++done, ++batch) {
            save(keys[done].ptr());
            save(values[done].ptr());
          }
          put(kSetItems);
        } while (batch == kBatch);
      }
    }
    return finish();
  }

 private:
  void start() {
    const unsigned char header[] = {kProto, kProtocol};
    write(header, sizeof header);
    opens_frame_ = true;
  }
  PyObject *finish() {
    put(kStop);
    commit_frame();
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(out_.data()),
                                     static_cast<Py_ssize_t>(out_.size()));
  }

  // Room for `count` more bytes, after a new frame's header where one opens.
  [[gnu::always_inline]] unsigned char *room(size_t count) {
    if (opens_frame_) {
      opens_frame_ = false;
      frame_start_ = static_cast<std::ptrdiff_t>(out_.size());
      frame_full_at_ = out_.size() + kFrameHeader + kFrameTarget;
      out_.reserve(kFrameHeader + count);
      out_.commit(kFrameHeader);  // filled in when the frame is closed
    }
    return out_.reserve(count);
  }
  void write(const void *bytes, size_t count) {
    std::memcpy(room(count), bytes, count);
    out_.commit(count);
  }
  [[gnu::always_inline]] void put(unsigned char op) {
    *room(1) = op;
    out_.commit(1);
  }
  void put2(unsigned char op, unsigned char arg) {
    unsigned char *at = room(2);
    at[0] = op;
    at[1] = arg;
    out_.commit(2);
  }

  void commit_frame() {
    if (frame_start_ < 0) return;
    const size_t start = static_cast<size_t>(frame_start_);
    const size_t length = out_.size() - start - kFrameHeader;
    if (length >= kFrameSmallest) {
      out_.data()[start] = kFrame;
      put_le(out_.data() + start + 1, length, 8);
    } else {
      out_.erase(start, kFrameHeader);
    }
    frame_start_ = -1;
    frame_full_at_ = SIZE_MAX;
    opens_frame_ = true;
  }

  void opcode_boundary() {
    if (out_.size() >= frame_full_at_) commit_frame();
  }

  // A header and its payload; a payload of a frame's size or more goes outside any frame.
  void write_payload(const unsigned char *header, size_t header_size, const void *data,
                     size_t size) {
    if (size >= kFrameTarget) {
      commit_frame();
      opens_frame_ = false;
      write(header, header_size);
      write(data, size);
      opens_frame_ = true;
      return;
    }
    unsigned char *at = room(header_size + size);
    std::memcpy(at, header, header_size);
    std::memcpy(at + header_size, data, size);
    out_.commit(header_size + size);
  }

  void memo_put(const void *object) {
    memo_.add(object);
    put(kMemoize);
  }

  void memo_get(std::int64_t index) {
    if (index < 256) {
      put2(kBinGet, static_cast<unsigned char>(index));
      return;
    }
    unsigned char op[5] = {kLongBinGet};
    put_le(op + 1, static_cast<std::uint64_t>(index), 4);
    write(op, sizeof op);
  }

  void save_long(PyObject *object) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (overflow) {
      save_long_digits(object);
      return;
    }
    if (value >= INT32_MIN && value <= INT32_MAX) {
      const std::uint32_t bits = static_cast<std::uint32_t>(value);
      if (bits > 0xffff) {
        unsigned char op[5] = {kBinInt};
        put_le(op + 1, bits, 4);
        write(op, sizeof op);
      } else if (bits > 0xff) {
        const unsigned char op[3] = {kBinInt2, static_cast<unsigned char>(bits),
                                     static_cast<unsigned char>(bits >> 8)};
        write(op, sizeof op);
      } else {
        put2(kBinInt1, static_cast<unsigned char>(bits));
      }
      return;
    }
    // LONG1: the shortest two's complement little-endian form, as the library counts it (one
    // byte past the magnitude's bits, dropped again where it only repeats the sign).
    const std::uint64_t raw = static_cast<std::uint64_t>(value);
    const std::uint64_t magnitude = value < 0 ? ~raw + 1 : raw;
    size_t count = static_cast<size_t>(64 - __builtin_clzll(magnitude)) / 8 + 1;
    unsigned char op[11] = {kLong1, 0};
    for (size_t i = 0; i < count; ++i) {
      op[2 + i] = i < 8 ? static_cast<unsigned char>(raw >> (8 * i)) : (value < 0 ? 0xff : 0);
    }
    if (value < 0 && count > 1 && op[2 + count - 1] == 0xff && (op[2 + count - 2] & 0x80)) {
      --count;
    }
    op[1] = static_cast<unsigned char>(count);
    write(op, 2 + count);
  }

  // An integer beyond 64 bits.
  void save_long_digits(PyObject *object) {
#if PY_VERSION_HEX < 0x030D0000
    const int sign = _PyLong_Sign(object);
    const size_t bits = _PyLong_NumBits(object);
    if (bits == static_cast<size_t>(-1)) throw Unsupported{};
    size_t count = (bits >> 3) + 1;
    if (count >= 256) throw Unsupported{};  // LONG4: left to the library
    unsigned char op[2 + 256];
    if (_PyLong_AsByteArray(reinterpret_cast<PyLongObject *>(object), op + 2, count, 1, 1) < 0) {
      throw Unsupported{};
    }
    if (sign < 0 && count > 1 && op[2 + count - 1] == 0xff && (op[2 + count - 2] & 0x80)) {
      --count;
    }
    op[0] = kLong1;
    op[1] = static_cast<unsigned char>(count);
    write(op, 2 + count);
#else
    (void)object;
    throw Unsupported{};
#endif
  }

  // BINFLOAT: the IEEE 754 bits, big-endian (PyFloat_Pack8's bytes on every platform whose
  // doubles are IEEE 754, which the library then copies as they are).
  void save_float(PyObject *object) {
    static_assert(sizeof(double) == 8 && std::numeric_limits<double>::is_iec559);
    std::uint64_t bits;
    const double value = PyFloat_AS_DOUBLE(object);
    std::memcpy(&bits, &value, sizeof bits);
    if constexpr (std::endian::native == std::endian::little) bits = __builtin_bswap64(bits);
    unsigned char *at = room(9);
    at[0] = kBinFloat;
    std::memcpy(at + 1, &bits, sizeof bits);
    out_.commit(9);
  }

  // A text's or bytes' opcode by its size (one length byte, four, eight), then the payload.
  void write_sized(unsigned char short_op, unsigned char op4, unsigned char op8, const char *data,
                   size_t size) {
    unsigned char header[9];
    size_t header_size = 9;
    if (size <= 0xff) {
      header[0] = short_op;
      header[1] = static_cast<unsigned char>(size);
      header_size = 2;
    } else if (size <= 0xffffffffu) {
      header[0] = op4;
      put_le(header + 1, size, 4);
      header_size = 5;
    } else {
      header[0] = op8;
      put_le(header + 1, size, 8);
    }
    write_payload(header, header_size, data, size);
  }

  void save_bytes(PyObject *object) {
    const size_t size = static_cast<size_t>(PyBytes_GET_SIZE(object));
    write_sized(kShortBinBytes, kBinBytes, kBinBytes8, PyBytes_AS_STRING(object), size);
    memo_put(object);
  }

  void save_text(PyObject *object) {
    Py_ssize_t length = 0;
    const char *data;
    if (PyUnicode_IS_COMPACT_ASCII(object)) {  // its characters are its UTF-8
      data = static_cast<const char *>(PyUnicode_DATA(object));
      length = PyUnicode_GET_LENGTH(object);
    } else if (!(data = PyUnicode_AsUTF8AndSize(object, &length))) {
      throw Unsupported{};  // a lone surrogate: the library's own encoding
    }
    const size_t size = static_cast<size_t>(length);
    write_sized(kShortBinUnicode, kBinUnicode, kBinUnicode8, data, size);
    memo_put(object);
  }

  void save_list(PyObject *list) {
    put(kEmptyList);
    memo_put(list);
    const size_t size = static_cast<size_t>(PyList_GET_SIZE(list));
    if (size == 0) return;
    Level items;
    try_level();
    if (size == 1) {
      save(PyList_GET_ITEM(list, 0));
      put(kAppend);
      return;
    }
    size_t done = 0;
    do {
      put(kMark);
      for (size_t batch = 0; done < size && batch < kBatch; ++batch, ++done) {
        save(PyList_GET_ITEM(list, static_cast<Py_ssize_t>(done)));
      }
      put(kAppends);
    } while (done < size);
  }

  void save_dict(PyObject *dict) {
    put(kEmptyDict);
    memo_put(dict);
    const Py_ssize_t size = PyDict_GET_SIZE(dict);
    if (size == 0) return;
    Level items;
    try_level();
    Py_ssize_t position = 0;
    PyObject *key, *value;
    if (size == 1) {
      PyDict_Next(dict, &position, &key, &value);
      save(key);
      save(value);
      put(kSetItem);
      return;
    }
    // The library closes each batch of 1,000 and then opens another, empty when the items
    // ran out exactly at the batch's end.
    size_t batch;
    do {
      batch = 0;
      put(kMark);
      while (PyDict_Next(dict, &position, &key, &value)) {
        save(key);
        save(value);
        if (++batch == kBatch) break;
      }
      put(kSetItems);
    } while (batch == kBatch);
  }

  void save_tuple(PyObject *tuple) {
    const Py_ssize_t size = PyTuple_GET_SIZE(tuple);
    if (size == 0) {
      put(kEmptyTuple);
      return;
    }
    try_level();
    if (size > 3) put(kMark);
    for (Py_ssize_t i = 0; i < size; ++i) save(PyTuple_GET_ITEM(tuple, i));
    // A tuple met again while its items were written holds itself: the items are dropped
    // and the memo's copy fetched.
    const std::int64_t again = memo_.find(tuple);
    if (again >= 0) {
      if (size > 3) {
        put(kPopMark);
      } else {
        for (Py_ssize_t i = 0; i < size; ++i) put(kPop);
      }
      memo_get(again);
      return;
    }
    put(size > 3 ? static_cast<unsigned char>(kTuple) : static_cast<unsigned char>(kTuple1 + size - 1));
    memo_put(tuple);
  }

  void save(PyObject *object) {
    opcode_boundary();
    PyTypeObject *type = Py_TYPE(object);
    if (object == Py_None) {
      put(kNone);
    } else if (object == Py_True || object == Py_False) {
      put(object == Py_True ? kNewTrue : kNewFalse);
    } else if (type == &PyLong_Type) {
      save_long(object);
    } else if (type == &PyFloat_Type) {
      save_float(object);
    } else if (const std::int64_t index = memo_.find(object); index >= 0) {
      memo_get(index);
    } else if (type == &PyUnicode_Type) {
      save_text(object);
    } else if (type == &PyBytes_Type) {
      save_bytes(object);
    } else {
      Level level;
      if (type == &PyDict_Type) {
        save_dict(object);
      } else if (type == &PyList_Type) {
        save_list(object);
      } else if (type == &PyTuple_Type) {
        save_tuple(object);
      } else {
        throw Unsupported{};  // anything the library reduces, or writes in its own way
      }
    }
  }

  Buffer out_;
  Memo memo_;
  std::ptrdiff_t frame_start_ = -1;   // where the open frame's header is, or -1
  size_t frame_full_at_ = SIZE_MAX;  // the output's size at which the open frame is full
  bool opens_frame_ = false;         // the next write opens a frame

};

template <class Run>
std::optional<py::object> encoded(Run run) {
  PyObject *bytes = nullptr;
  try {
    Writer writer;
    bytes = run(writer);
  } catch (const Unsupported &) {
    bytes = nullptr;
  } catch (const std::bad_alloc &) {
    bytes = nullptr;
  }
  if (!bytes) {
    PyErr_Clear();  // a refused level or a failed allocation: the library call gives its own
    return std::nullopt;
  }
  return py::reinterpret_steal<py::object>(bytes);
}

}  // namespace

std::optional<py::object> encode_plain_pickle(py::handle value) {
  return encoded([&](Writer &writer) { return writer.run(value.ptr()); });
}

std::optional<py::object> encode_plain_pickle_items(const py::handle *keys,
                                                    const py::handle *values, size_t count) {
  return encoded([&](Writer &writer) { return writer.run_items(keys, values, count); });
}

}  // namespace solvarin::support
