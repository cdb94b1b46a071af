#include "solvarin/support/pickle.hpp"
#include "solvarin/support/text_cache.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "pickle_opcodes.hpp"

namespace solvarin::support {

namespace {

using namespace pickle_opcodes;

constexpr int kHighestProtocol = 5;

// A growable array that starts on the stack: the few dozen entries of a record never
// allocate. (The reader's hot pushes stay inline, as std::vector's do not here.)
template <class T, size_t Inline>
class Slots {
 public:
  Slots() = default;
  Slots(const Slots &) = delete;
  Slots &operator=(const Slots &) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T &operator[](size_t i) { return data_[i]; }
  T &back() { return data_[size_ - 1]; }
  T *begin() { return data_; }
  T *end() { return data_ + size_; }
  void pop_back() { --size_; }
  void shrink_to(size_t size) { size_ = size; }

  [[gnu::always_inline]] void push_back(T value) {
    if (size_ == capacity_) grow(size_ + 1);
    data_[size_++] = value;
  }
  // Grows to `size` entries, the new ones `fill`.
  void grow_to(size_t size, T fill) {
    if (size > capacity_) grow(size);
    while (size_ < size) data_[size_++] = fill;
  }

 private:
  [[gnu::noinline]] void grow(size_t wanted) {  // std::bad_alloc when out of memory
    size_t capacity = capacity_ * 2;
    while (capacity < wanted) capacity *= 2;
    auto bigger = std::make_unique<T[]>(capacity);
    std::copy(data_, data_ + size_, bigger.get());
    heap_ = std::move(bigger);
    data_ = heap_.get();
    capacity_ = capacity;
  }

  T inline_[Inline];
  T *data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = Inline;
  std::unique_ptr<T[]> heap_;
};

// The unpickler's stack, marks and memo; every reference they hold is released at the end.
class Reader {
 public:
  Reader(const unsigned char *data, size_t size) : at_(data), end_(data + size), size_(size) {
  }
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;
  ~Reader() {
    for (PyObject *item : stack_) Py_DECREF(item);
    for (PyObject *item : memo_) Py_XDECREF(item);
  }

  // The decoded value; null for anything the library call is left to.
  PyObject *run() {
    while (at_ < end_) {
      const unsigned char op = *at_++;
      if (op == kStop) {
        // A well-formed pickle ends with its one value on the stack and no open mark.
        if (!marks_.empty() || stack_.size() != 1) return nullptr;
        PyObject *value = stack_.back();
        stack_.pop_back();
        return value;
      }
      if (!step(op)) return nullptr;
    }
    return nullptr;  // no STOP
  }

 private:
  bool take(size_t count, const unsigned char *&bytes) {
    if (static_cast<size_t>(end_ - at_) < count) return false;
    bytes = at_;
    at_ += count;
    return true;
  }

  // An unsigned little-endian number of `count` bytes.
  bool number(size_t count, std::uint64_t &value) {
    const unsigned char *bytes;
    if (!take(count, bytes)) return false;
    value = 0;
    for (size_t i = count; i-- > 0;) value = (value << 8) | bytes[i];
    return true;
  }
  template <size_t Count>
  bool number(std::uint64_t &value) {
    if (static_cast<size_t>(end_ - at_) < Count) return false;
    value = 0;
    for (size_t i = Count; i-- > 0;) value = (value << 8) | at_[i];
    at_ += Count;
    return true;
  }

  // Items above the innermost mark (the library's stack fence).
  size_t above_fence() { return stack_.size() - (marks_.empty() ? 0 : marks_.back()); }

  bool push(PyObject *value) {
    if (!value) return false;
    stack_.push_back(value);
    return true;
  }

  // The start of the items above the innermost mark, the mark taken away; the object below
  // them must lie above the mark before it.
  bool pop_mark(size_t &start, bool needs_target) {
    if (marks_.empty()) return false;
    start = marks_.back();
    marks_.pop_back();
    if (!needs_target) return true;
    const size_t fence = marks_.empty() ? 0 : marks_.back();
    return start > fence;
  }

  void drop_from(size_t start) {
    for (size_t i = start; i < stack_.size(); ++i) Py_DECREF(stack_[i]);
    stack_.shrink_to(start);
  }

  bool text(size_t length) {
    const unsigned char *bytes;
    if (!take(length, bytes)) return false;
    // Short ASCII texts (the record's keys above all) repeat from record to record.
    const bool ascii = is_ascii(bytes, length);
    if (ascii && length <= kCachedTextLongest) return push(cached_ascii_text(bytes, length));
    if (ascii) {
      PyObject *text = PyUnicode_New(static_cast<Py_ssize_t>(length), 127);
      if (text) std::memcpy(PyUnicode_DATA(text), bytes, length);
      return push(text);
    }
    // As the library decodes it: UTF-8, lone surrogates let through.
    return push(PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(bytes),
                                     static_cast<Py_ssize_t>(length), "surrogatepass"));
  }

  bool bytes(size_t length) {
    const unsigned char *data;
    if (!take(length, data)) return false;
    return push(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(data),
                                          static_cast<Py_ssize_t>(length)));
  }

  // A two's complement little-endian integer of `length` bytes; longer than 64 bits is
  // left to the library.
  bool long_integer(size_t length) {
    if (length > 8) return false;
    std::uint64_t raw;
    if (!number(length, raw)) return false;
    std::int64_t value = static_cast<std::int64_t>(raw);
    if (length > 0 && length < 8 && (raw >> (8 * length - 1)) & 1) {
      value = static_cast<std::int64_t>(raw | (~std::uint64_t(0) << (8 * length)));
    }
    return push(PyLong_FromLongLong(value));
  }

  bool tuple_of(size_t start) {
    const size_t count = stack_.size() - start;
    PyObject *tuple = PyTuple_New(static_cast<Py_ssize_t>(count));
    if (!tuple) return false;
    for (size_t i = 0; i < count; ++i) {
      PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), stack_[start + i]);
    }
    stack_.shrink_to(start);  // the tuple owns the items now
    return push(tuple);
  }

  // Appends the items from `start` on to the list just below them.
  bool append_from(size_t start) {
    PyObject *list = stack_[start - 1];
    if (!PyList_CheckExact(list)) return false;
    for (size_t i = start; i < stack_.size(); ++i) {
      if (PyList_Append(list, stack_[i]) != 0) return false;
    }
    drop_from(start);
    return true;
  }

  // Sets the key and value pairs from `start` on into the dict just below them.
  bool set_from(size_t start) {
    if ((stack_.size() - start) % 2 != 0) return false;
    PyObject *dict = stack_[start - 1];
    if (!PyDict_CheckExact(dict)) return false;
    for (size_t i = start; i < stack_.size(); i += 2) {
      if (PyDict_SetItem(dict, stack_[i], stack_[i + 1]) != 0) return false;
    }
    drop_from(start);
    return true;
  }

  bool memo_put(std::uint64_t index) {
    // pickle.dumps numbers the stored objects from 0, so an index is below the payload's
    // length; a larger one (a sparse memo) is left to the library.
    if (above_fence() == 0 || index >= size_) return false;
    if (index == memo_.size()) {
      memo_.push_back(Py_NewRef(stack_.back()));
      return true;
    }
    if (index > memo_.size()) memo_.grow_to(static_cast<size_t>(index) + 1, nullptr);
    Py_XSETREF(memo_[index], Py_NewRef(stack_.back()));
    return true;
  }

  bool memo_get(std::uint64_t index) {
    if (index >= memo_.size() || !memo_[index]) return false;
    return push(Py_NewRef(memo_[index]));
  }

  bool step(unsigned char op) {
    std::uint64_t n;
    size_t start;
    switch (op) {
      case kProto:
        return number<1>(n) && n <= kHighestProtocol;
      case kFrame:
        // A frame only announces how many bytes follow; they must be there.
        return number<8>(n) && n <= static_cast<std::uint64_t>(end_ - at_);
      case kMark:
        marks_.push_back(stack_.size());
        return true;
      case kEmptyDict:
        return push(PyDict_New());
      case kEmptyList:
        return push(PyList_New(0));
      case kEmptyTuple:
        return push(PyTuple_New(0));
      case kNone:
        return push(Py_NewRef(Py_None));
      case kNewTrue:
        return push(Py_NewRef(Py_True));
      case kNewFalse:
        return push(Py_NewRef(Py_False));
      case kBinInt1:
        return number<1>(n) && push(PyLong_FromUnsignedLongLong(n));
      case kBinInt2:
        return number<2>(n) && push(PyLong_FromUnsignedLongLong(n));
      case kBinInt:
        return number<4>(n) && push(PyLong_FromLong(static_cast<std::int32_t>(n)));
      case kLong1:
        return number<1>(n) && long_integer(static_cast<size_t>(n));
      case kLong4:
        return number<4>(n) && long_integer(static_cast<size_t>(n));
      case kBinFloat: {
        const unsigned char *bytes;
        if (!take(8, bytes)) return false;
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = (bits << 8) | bytes[i];  // big-endian
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return push(PyFloat_FromDouble(value));
      }
      case kShortBinUnicode:
        return number<1>(n) && text(static_cast<size_t>(n));
      case kBinUnicode:
        return number<4>(n) && text(static_cast<size_t>(n));
      case kBinUnicode8:
        return number<8>(n) && n <= static_cast<std::uint64_t>(end_ - at_) &&
               text(static_cast<size_t>(n));
      case kShortBinBytes:
        return number<1>(n) && bytes(static_cast<size_t>(n));
      case kBinBytes:
        return number<4>(n) && bytes(static_cast<size_t>(n));
      case kBinBytes8:
        return number<8>(n) && n <= static_cast<std::uint64_t>(end_ - at_) &&
               bytes(static_cast<size_t>(n));
      case kMemoize:
        return memo_put(memo_.size());
      case kBinPut:
        return number<1>(n) && memo_put(n);
      case kLongBinPut:
        return number<4>(n) && memo_put(n);
      case kBinGet:
        return number<1>(n) && memo_get(n);
      case kLongBinGet:
        return number<4>(n) && memo_get(n);
      case kAppend:
        return above_fence() >= 2 && append_from(stack_.size() - 1);
      case kAppends:
        return pop_mark(start, true) && append_from(start);
      case kSetItem:
        return above_fence() >= 3 && set_from(stack_.size() - 2);
      case kSetItems:
        return pop_mark(start, true) && set_from(start);
      case kTuple:
        return pop_mark(start, false) && tuple_of(start);
      case kTuple1:
      case kTuple2:
      case kTuple3: {
        const size_t count = static_cast<size_t>(op - kTuple1) + 1;
        return above_fence() >= count && tuple_of(stack_.size() - count);
      }
      default:
        return false;  // globals, instances, protocol 0 and 1 forms, out-of-band buffers, ...
    }
  }

  const unsigned char *at_;
  const unsigned char *end_;
  size_t size_;
  Slots<PyObject *, 64> stack_;
  Slots<size_t, 16> marks_;
  Slots<PyObject *, 128> memo_;
};

}  // namespace

std::optional<py::object> decode_plain_pickle(py::handle data) {
  if (!PyBytes_CheckExact(data.ptr())) return std::nullopt;
  PyObject *value = nullptr;
  {
    Reader reader(reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(data.ptr())),
                  static_cast<size_t>(PyBytes_GET_SIZE(data.ptr())));
    try {
      value = reader.run();
    } catch (const std::bad_alloc &) {
      value = nullptr;
    }
  }
  if (!value) {
    PyErr_Clear();  // a failed allocation or key: the library call gives its own error
    return std::nullopt;
  }
  return py::reinterpret_steal<py::object>(value);
}

}  // namespace solvarin::support
