// The payload reader's pass over the stream: the pickle machine of protocols 0 to 5 for plain
// data, each object made and charged here; numpy's forms are numpy_forms.cpp's.
#include "keys.hpp"
#include "reading.hpp"

#include "../pickle_opcodes.hpp"
#include "solvarin/support/guards.hpp"
#include "solvarin/support/once.hpp"
#include "solvarin/support/text_cache.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace solvarin::support {

std::uint64_t PayloadLimits::budget(std::uint64_t decoded) const {
  const std::uint64_t wanted = payload::plus(payload::times(decoded, budget_factor), budget_constant);
  return wanted < ceiling ? wanted : ceiling;
}

std::uint64_t PayloadLimits::work(std::uint64_t decoded) const {
  return payload::plus(payload::times(decoded, work_factor), work_constant);
}

void refuse_payload_budget(const PayloadLimits &limits, std::uint64_t decoded) {
  const std::uint64_t limit = limits.budget(decoded);
  const std::uint64_t mib = limits.budget_constant >> 20;
  if (limit >= limits.ceiling) {
    payload::refuse(py::str("the payload would allocate more than {} bytes (the ceiling of every "
                            "payload's budget; {} times its {} bytes and {} MiB would be more)")
                        .format(limit, limits.budget_factor, decoded, mib));
  }
  payload::refuse(py::str("the payload would allocate more than {} bytes ({} times its {} bytes "
                          "and {} MiB)")
                      .format(limit, limits.budget_factor, decoded, mib));
}

namespace payload {

void refuse(py::handle text) {
  py::object error = py::module_::import("pickle").attr("UnpicklingError");
  PyErr_SetObject(error.ptr(), text.ptr());
  throw py::error_already_set();
}

void refuse(const std::string &text) { refuse(py::str(text)); }

void Budget::refuse_work() const {
  refuse(py::str("the payload's keys would take more than {} steps to hash and compare in all")
             .format(work_limit));
}

void Budget::refuse_nesting() {
  refuse(py::str("the payload nests its containers more than {} levels deep (as pickle counts "
                 "them)").format(kMostNesting));
}

namespace {

using namespace pickle_opcodes;

constexpr int kHighestProtocol = 5;
constexpr size_t kMostFresh = 16;

PyObject *checked(PyObject *made) {
  if (!made) throw py::error_already_set();
  return made;
}

std::string type_name(PyObject *value) {
  py::object name = py::handle(reinterpret_cast<PyObject *>(Py_TYPE(value))).attr("__name__");
  return py::str(name);
}

// The plain globals of the allow-list.
enum class Plain { none, complex, bytearray, set, frozenset, bytes, encode };

// An array or dtype the payload made that a BUILD may still give its state: held here, and
// the memo slots it was stored in.
struct Fresh {
  PyObject *object;
  bool dtype;
  bool unbuilt;  // an array of _reconstruct, which numpy always gives its BUILD
  std::vector<size_t> memo;
};

// A memo entry: the object and its nesting when it was stored.
struct Stored {
  PyObject *object;
  std::uint32_t depth;
};

// The reader's stack: references it owns, grown by doubling (the growth charged by the
// reader); its pushes stay inline.
class Stack {
 public:
  static constexpr size_t kEntryBytes = sizeof(PyObject *) + sizeof(std::uint32_t);
  Stack() = default;
  Stack(const Stack &) = delete;
  Stack &operator=(const Stack &) = delete;
  ~Stack() {
    std::free(data_);
    std::free(depths_);
  }

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  PyObject *&back() { return data_[size_ - 1]; }
  PyObject *&operator[](size_t i) { return data_[i]; }
  // How many levels pickle's writer recurses over the entry (charges.hpp).
  std::uint32_t &depth(size_t i) { return depths_[i]; }
  std::uint32_t &back_depth() { return depths_[size_ - 1]; }
  // The most levels of the entries from `start` on.
  std::uint32_t deepest_from(size_t start) const {
    std::uint32_t most = 0;
    for (size_t i = start; i < size_; ++i) most = depths_[i] > most ? depths_[i] : most;
    return most;
  }
  PyObject **data() { return data_; }
  PyObject **begin() { return data_; }
  PyObject **end() { return data_ + size_; }
  void pop_back() { --size_; }
  void resize(size_t size) { size_ = size; }  // only ever to fewer
  [[gnu::always_inline]] void push_back(PyObject *value, std::uint32_t depth) {
    depths_[size_] = depth;
    data_[size_++] = value;
  }
  void reserve(size_t capacity) {
    auto *bigger = static_cast<PyObject **>(std::realloc(data_, capacity * sizeof(PyObject *)));
    if (!bigger) throw std::bad_alloc();
    data_ = bigger;
    auto *deeper = static_cast<std::uint32_t *>(std::realloc(depths_, capacity * sizeof(std::uint32_t)));
    if (!deeper) throw std::bad_alloc();
    depths_ = deeper;
    capacity_ = capacity;
  }

 private:
  PyObject **data_ = nullptr;
  std::uint32_t *depths_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

class Reader {
 public:
  Reader(const unsigned char *data, size_t size, Budget &budget)
      : at_(data), end_(data + size), size_(size), budget_(budget), keys_(budget) {}
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;
  ~Reader() {
    for (PyObject *item : stack_) Py_DECREF(item);
    for (Stored &item : memo_) Py_XDECREF(item.object);
    for (auto &entry : far_memo_) Py_DECREF(entry.second.object);
    for (Fresh &fresh : fresh_) Py_DECREF(fresh.object);
  }

  py::object run() {
    while (true) {
      if (at_ >= end_) truncated();
      const unsigned char op = *at_++;
      if (op == kStop) {
        if (above_fence() < 1) underflow();
        for (const Fresh &fresh : fresh_) {
          if (fresh.unbuilt) refuse_unbuilt();
        }
        PyObject *value = stack_.back();
        stack_.pop_back();
        py::object held = py::reinterpret_steal<py::object>(value);
        // A container filled after it was named again may nest deeper than the depth kept
        // for what holds it; and only then can an array of objects be in a cycle.
        if (renamed_) walk_nesting(budget_, held.ptr());
        return held;
      }
      step(op);
    }
  }

 private:
  [[noreturn]] void truncated() { refuse(std::string("pickle data was truncated")); }
  [[noreturn]] static void refuse_unbuilt() {
    refuse(std::string("the payload makes an array whose state never comes, a form numpy does "
                       "not write (it gives every array of _reconstruct its BUILD)"));
  }
  [[noreturn]] void underflow() {
    refuse(std::string(marks_.empty() ? "unpickling stack underflow" : "unexpected MARK found"));
  }

  // --- the bytes of the stream ---

  [[gnu::always_inline]] const unsigned char *take(size_t count) {
    if (static_cast<size_t>(end_ - at_) < count) truncated();
    const unsigned char *bytes = at_;
    at_ += count;
    return bytes;
  }

  [[gnu::always_inline]] std::uint64_t number(size_t count) {
    const unsigned char *bytes = take(count);
    std::uint64_t value = 0;
    for (size_t i = count; i-- > 0;) value = (value << 8) | bytes[i];
    return value;
  }

  // A line of the text opcodes, without its newline; NUL-terminated in `line_`.
  const std::string &line() {
    const void *found = std::memchr(at_, '\n', static_cast<size_t>(end_ - at_));
    if (!found) truncated();
    const auto *newline = static_cast<const unsigned char *>(found);
    line_.assign(reinterpret_cast<const char *>(at_), static_cast<size_t>(newline - at_));
    at_ = newline + 1;
    return line_;
  }

  // --- the reader's own memory ---

  // Room for `least` items (one more than it holds when not given), the capacity doubled.
  template <class Items>
  static constexpr size_t entry_bytes() {
    if constexpr (std::is_same_v<Items, Stack>) {
      return Stack::kEntryBytes;
    } else {
      return sizeof(typename Items::value_type);
    }
  }

  template <class Items>
  void grow(Items &items, size_t least = 0) {
    constexpr size_t kItem = entry_bytes<Items>();
    if (least == 0) least = items.size() + 1;
    if (least <= items.capacity()) return;
    const std::uint64_t before = items.capacity() * kItem;
    size_t wanted = items.capacity() < 16 ? 16 : items.capacity() * 2;
    if (wanted < least) wanted = least;
    budget_.charge(times(wanted, kItem));  // both held while the items move
    items.reserve(wanted);
    budget_.release(before);
  }

  size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
  size_t above_fence() const { return stack_.size() - fence(); }

  // `value` (a new reference) on the stack, pickle's writer recursing `depth` levels over it.
  [[gnu::always_inline]] void push(PyObject *value, std::uint32_t depth = 0) {
    if (!value || stack_.size() == stack_.capacity()) [[unlikely]] {
      push_slowly(value, depth);
      return;
    }
    stack_.push_back(value, depth);
  }

  [[gnu::noinline]] void push_slowly(PyObject *value, std::uint32_t depth) {
    if (!value) throw py::error_already_set();
    py::object held = py::reinterpret_steal<py::object>(value);  // freed if growing fails
    grow(stack_);
    stack_.push_back(held.release().ptr(), depth);
  }

  // The levels of a container of `levels` over the entries from `start` on, refused past
  // kMostNesting before it is made.
  std::uint32_t over(size_t start, std::uint32_t levels) const {
    return Budget::nesting(std::uint64_t(stack_.deepest_from(start)) + levels);
  }

  // The container at `at` on the stack, now holding the entries from `start` on.
  void deepen(size_t at, size_t start, std::uint32_t levels) {
    const std::uint32_t depth = over(start, levels);
    if (depth > stack_.depth(at)) stack_.depth(at) = depth;
  }

  // The start of the items above the innermost mark, the mark taken away.
  size_t pop_mark() {
    if (marks_.empty()) refuse(std::string("could not find MARK"));
    const size_t start = marks_.back();
    marks_.pop_back();
    return start;
  }

  void drop_from(size_t start) {
    for (size_t i = start; i < stack_.size(); ++i) Py_DECREF(stack_[i]);
    stack_.resize(start);
  }

  PyObject *pop() {
    if (above_fence() < 1) underflow();
    PyObject *value = stack_.back();
    stack_.pop_back();
    return value;
  }

  // --- objects ---

  [[gnu::always_inline]] void push_int(long long value) {
    if (value < -5 || value > 256) budget_.charge(kIntCharge);
    push(PyLong_FromLongLong(value));
  }

  void push_text(const unsigned char *bytes, size_t length) {
    // pickle's writer names a text again through the memo, so a text of the stream is seldom
    // one made before: no cache, and no hash made for a text that may never be a key.
    if (is_ascii(bytes, length)) {
      budget_.charge(kTextBase + length);
      PyObject *text = checked(PyUnicode_New(static_cast<Py_ssize_t>(length), 127));
      std::memcpy(PyUnicode_DATA(text), bytes, length);
      push(text);
      return;
    }
    budget_.charge(plus(kTextBase, times(length, 4)));
    // As the library decodes it: UTF-8, lone surrogates let through.
    push(PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(bytes),
                              static_cast<Py_ssize_t>(length), "surrogatepass"));
  }

  void push_bytes(const unsigned char *data, size_t length) {
    budget_.charge(plus(kBytesBase, length));
    push(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(data),
                                   static_cast<Py_ssize_t>(length)));
  }

  size_t counted_length(std::uint64_t length) {
    if (length > static_cast<std::uint64_t>(end_ - at_)) truncated();
    return static_cast<size_t>(length);
  }

  // A two's complement little-endian integer of `length` bytes.
  void push_long(size_t length) {
    const unsigned char *bytes = take(length);
    if (length <= 8) {
      std::uint64_t raw = 0;
      for (size_t i = length; i-- > 0;) raw = (raw << 8) | bytes[i];
      std::int64_t value = static_cast<std::int64_t>(raw);
      if (length > 0 && length < 8 && (raw >> (8 * length - 1)) & 1) {
        value = static_cast<std::int64_t>(raw | (~std::uint64_t(0) << (8 * length)));
      }
      push_int(value);
      return;
    }
    budget_.charge(plus(kIntCharge, times(length, 2)));
    if (!from_bytes_) {
      const py::object int_type =
          py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyLong_Type));
      from_bytes_ = int_type.attr("from_bytes");
    }
    py::bytes raw(reinterpret_cast<const char *>(bytes), length);
    py::object made = from_bytes_(raw, "little", py::arg("signed") = true);
    push(made.release().ptr());
  }

  // INT of protocol 0: what the C unpickler makes of the line (C's strtol with base 0, so
  // "010" is eight; "00" and "01" the booleans; a longer number through int()'s parser).
  void push_text_int() {
    const std::string &text = line();
    if (text.empty()) refuse(std::string("pickle exhausted before end of frame"));
    errno = 0;
    char *end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 0);
    if (errno || *end != '\0') {
      budget_.charge(plus(kIntCharge, text.size()));
      PyObject *made = PyLong_FromString(text.c_str(), nullptr, 0);
      if (!made) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "could not convert string to int");
        throw py::error_already_set();
      }
      push(made);
      return;
    }
    if (text.size() == 2 && (value == 0 || value == 1)) {
      push(PyBool_FromLong(value));
      return;
    }
    push_int(value);
  }

  void push_text_long() {
    std::string text = line();
    if (!text.empty() && text.back() == 'L') text.pop_back();
    budget_.charge(plus(kIntCharge, text.size()));
    push(PyLong_FromString(text.c_str(), nullptr, 0));
  }

  void push_text_float() {
    const std::string &text = line();
    char *end = nullptr;
    const double value = PyOS_string_to_double(text.c_str(), &end, PyExc_OverflowError);
    if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (*end != '\0') {
      PyErr_SetString(PyExc_ValueError, "could not convert string to float");
      throw py::error_already_set();
    }
    budget_.charge(kFloatCharge);
    push(PyFloat_FromDouble(value));
  }

  // STRING, BINSTRING, SHORT_BINSTRING: a byte string of Python 2, read as ASCII text.
  void push_ascii(const char *data, size_t length) {
    budget_.charge(kTextBase + length);
    push(PyUnicode_DecodeASCII(data, static_cast<Py_ssize_t>(length), "strict"));
  }

  void push_quoted_string() {
    const std::string &text = line();
    const size_t length = text.size();
    if (length < 2 || text[0] != text[length - 1] || (text[0] != '\'' && text[0] != '"')) {
      refuse(std::string("the STRING opcode argument must be quoted"));
    }
    budget_.charge(plus(kBytesBase, length));
    py::object raw = py::reinterpret_steal<py::object>(
        checked(PyBytes_DecodeEscape(text.c_str() + 1, static_cast<Py_ssize_t>(length - 2),
                                     nullptr, 0, nullptr)));
    push_ascii(PyBytes_AS_STRING(raw.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr())));
  }

  void push_raw_unicode() {
    const std::string &text = line();
    budget_.charge(plus(kTextBase, times(text.size(), 4)));
    push(PyUnicode_DecodeRawUnicodeEscape(text.c_str(), static_cast<Py_ssize_t>(text.size()),
                                          nullptr));
  }

  void push_float(const unsigned char *bytes) {
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = (bits << 8) | bytes[i];  // big-endian
    double value;
    std::memcpy(&value, &bits, sizeof value);
    budget_.charge(kFloatCharge);
    push(PyFloat_FromDouble(value));
  }

  void push_tuple(size_t start) {
    const size_t count = stack_.size() - start;
    const std::uint32_t depth = over(start, kTupleLevels);
    budget_.charge(kTupleBase + kSlot * count);
    PyObject *tuple = checked(PyTuple_New(static_cast<Py_ssize_t>(count)));
    for (size_t i = 0; i < count; ++i) {
      PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), stack_[start + i]);
    }
    stack_.resize(start);  // the tuple owns the items now
    push(tuple, depth);
  }

  void push_list(size_t start) {
    const size_t count = stack_.size() - start;
    const std::uint32_t depth = over(start, kListLevels);
    budget_.charge(kListBase + kSlot * count);
    PyObject *list = checked(PyList_New(static_cast<Py_ssize_t>(count)));
    for (size_t i = 0; i < count; ++i) {
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), stack_[start + i]);
    }
    stack_.resize(start);
    push(list, depth);
  }

  void push_empty_dict() {
    budget_.charge(kDictBase);
    push(PyDict_New());
  }

  void push_empty_set() {
    budget_.charge(kSetBase);
    push(PySet_New(nullptr));
  }

  // --- keys ---

  void set_items(PyObject *dict, size_t start) {
    if ((stack_.size() - start) % 2 != 0) {
      refuse(std::string("odd number of items for SETITEMS"));
    }
    budget_.charge(times((stack_.size() - start) / 2, kDictItemCharge));
    for (size_t i = start; i < stack_.size(); i += 2) {
      keys_.admit(dict, stack_[i], true);
      if (PyDict_SetItem(dict, stack_[i], stack_[i + 1]) != 0) throw py::error_already_set();
    }
    drop_from(start);
  }

  void add_items(PyObject *set, PyObject *const *items, size_t count) {
    budget_.charge(times(count, kSetItemCharge));
    for (size_t i = 0; i < count; ++i) {
      keys_.admit(set, items[i], false);
      if (PySet_Add(set, items[i]) != 0) throw py::error_already_set();
    }
  }

  // --- the opcodes that fill containers ---

  void append_from(size_t start) {
    if (start > stack_.size() || start <= fence()) underflow();
    if (start == stack_.size()) return;
    PyObject *list = stack_[start - 1];
    if (!PyList_CheckExact(list)) {
      refuse("the payload appends to " + type_name(list) + ", which is no list");
    }
    const size_t count = stack_.size() - start;
    deepen(start - 1, start, kListLevels);
    budget_.charge(times(count, kSlot * 2));  // the list's slots, and the batch's while it moves
    if (count == 1) {
      if (PyList_Append(list, stack_[start]) != 0) throw py::error_already_set();
      drop_from(start);
      return;
    }
    // One growth of the list for the batch, as the library's reader makes it.
    PyObject *batch = checked(PyList_New(static_cast<Py_ssize_t>(count)));
    for (size_t i = 0; i < count; ++i) {
      PyList_SET_ITEM(batch, static_cast<Py_ssize_t>(i), stack_[start + i]);
    }
    stack_.resize(start);  // the batch owns the items now
    const Py_ssize_t end = PyList_GET_SIZE(list);
    const int failed = PyList_SetSlice(list, end, end, batch);
    Py_DECREF(batch);
    if (failed) throw py::error_already_set();
  }

  void set_from(size_t start) {
    if (start > stack_.size() || start <= fence()) underflow();
    if (start == stack_.size()) return;
    PyObject *dict = stack_[start - 1];
    if (!PyDict_CheckExact(dict)) {
      refuse("the payload sets items of " + type_name(dict) + ", which is no dict");
    }
    deepen(start - 1, start, kDictLevels);
    set_items(dict, start);
  }

  void add_from(size_t start) {
    if (start > stack_.size() || start <= fence()) underflow();
    if (start == stack_.size()) return;
    PyObject *set = stack_[start - 1];
    if (!PySet_CheckExact(set)) {
      refuse("the payload adds items to " + type_name(set) + ", which is no set");
    }
    deepen(start - 1, start, kSetLevels);
    add_items(set, stack_.data() + start, stack_.size() - start);
    drop_from(start);
  }

  void push_dict_of(size_t start) {
    if ((stack_.size() - start) % 2 != 0) refuse(std::string("odd number of items for DICT"));
    const std::uint32_t depth = over(start, kDictLevels);
    budget_.charge(kDictBase);
    py::object dict = py::reinterpret_steal<py::object>(checked(PyDict_New()));
    set_items(dict.ptr(), start);
    push(dict.release().ptr(), depth);
  }

  void push_frozenset_of(size_t start) {
    const std::uint32_t depth = over(start, kFrozenSetLevels);
    budget_.charge(kSetBase);
    py::object set = py::reinterpret_steal<py::object>(checked(PyFrozenSet_New(nullptr)));
    add_items(set.ptr(), stack_.data() + start, stack_.size() - start);
    keys_.filled(set.ptr());
    drop_from(start);
    push(set.release().ptr(), depth);
  }

  // --- the memo ---

  // pickle numbers the stored objects from 0 and counts each index once: an index within
  // reach of the near memo's end extends it; a far one (a sparse memo) takes an entry of its
  // own until the near memo reaches it, when it moves there.
  void memo_put(std::uint64_t index) {
    if (above_fence() < 1) underflow();
    PyObject *value = stack_.back();
    const std::uint32_t depth = stack_.back_depth();
    note_fresh_memo(value, index);
    if (index < memo_.size() || index <= memo_.size() + 1024) {
      if (index >= memo_.size()) {
        grow(memo_, static_cast<size_t>(index) + 1);
        memo_.resize(static_cast<size_t>(index) + 1, Stored{nullptr, 0});
      }
      Stored &slot = memo_[static_cast<size_t>(index)];
      if (!slot.object && !(!far_memo_.empty() && take_far(index, slot))) ++memo_count_;
      Py_XSETREF(slot.object, Py_NewRef(value));
      slot.depth = depth;
      return;
    }
    auto found = far_memo_.find(index);
    if (found != far_memo_.end()) {
      Py_SETREF(found->second.object, Py_NewRef(value));
      found->second.depth = depth;
      return;
    }
    budget_.charge(kTableEntry);
    far_memo_.emplace(index, Stored{Py_NewRef(value), depth});
    ++memo_count_;
  }

  // Moves the far entry of `index`, if there is one, into the near slot (counted already).
  bool take_far(std::uint64_t index, Stored &slot) {
    auto found = far_memo_.find(index);
    if (found == far_memo_.end()) return false;
    slot = found->second;
    far_memo_.erase(found);
    return true;
  }

  Stored *memo_entry(std::uint64_t index) {
    if (index < memo_.size() && memo_[static_cast<size_t>(index)].object) {
      return &memo_[static_cast<size_t>(index)];
    }
    if (far_memo_.empty()) return nullptr;
    auto found = far_memo_.find(index);
    return found == far_memo_.end() ? nullptr : &found->second;
  }

  void memo_get(std::uint64_t index) {
    Stored *entry = memo_entry(index);
    if (!entry) refuse(py::str("Memo value not found at index {}").format(index));
    PyObject *value = entry->object;
    used(value);
    named_again(value);
    push(Py_NewRef(value), entry->depth);
  }

  // A container named again may be filled while something else holds it, past the depth
  // kept for that holder: the value then gets the nesting walk at its end.
  void named_again(PyObject *value) {
    if (PyList_CheckExact(value) || PyDict_CheckExact(value) || PySet_CheckExact(value)) {
      renamed_ = true;
    }
  }

  // A memo index in a line (PUT, GET): int() of the line, as the C unpickler reads it.
  std::uint64_t text_index(const char *opcode) {
    const std::string &text = line();
    if (text.find('\0') != std::string::npos) {
      refuse(py::str("invalid literal for int() with base 10: {}")
                 .format(py::repr(py::bytes(text))));
    }
    py::object index =
        py::reinterpret_steal<py::object>(checked(PyLong_FromString(text.c_str(), nullptr, 10)));
    const long long value = PyLong_AsLongLong(index.ptr());
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (value < 0) {
      PyErr_SetString(PyExc_ValueError, (std::string("negative ") + opcode + " argument").c_str());
      throw py::error_already_set();
    }
    return static_cast<std::uint64_t>(value);
  }

  // --- arrays and dtypes a BUILD may give a state ---

  void note_fresh(PyObject *made, bool dtype, bool unbuilt) {
    // numpy's pickles give each array and dtype its state at once; the oldest of more waiting
    // may no longer get one (every item the stack hands on is looked up among them). An array
    // of _reconstruct waits for its BUILD, one for each array that holds the next.
    if (fresh_.size() >= kMostFresh) {
      auto oldest = std::find_if(fresh_.begin(), fresh_.end(),
                                 [](const Fresh &fresh) { return !fresh.unbuilt; });
      if (oldest != fresh_.end()) {
        Py_DECREF(oldest->object);
        fresh_.erase(oldest);
      } else if (fresh_.size() > kMostNesting / 4) {
        Budget::refuse_nesting();
      }
    }
    Fresh fresh{Py_NewRef(made), dtype, unbuilt, {}};
    fresh_.push_back(std::move(fresh));
    budget_.charge(kTableEntry);
  }

  void note_fresh_memo(PyObject *value, std::uint64_t index) {
    for (Fresh &fresh : fresh_) {
      if (fresh.object == value) fresh.memo.push_back(static_cast<size_t>(index));
    }
  }

  // `value` is taken by something else (a call, a container, a second reference on the
  // stack): no BUILD may give it a state any more.
  void used(PyObject *value) {
    if (fresh_.empty()) return;
    for (size_t i = 0; i < fresh_.size(); ++i) {
      if (fresh_[i].object == value) {
        if (fresh_[i].unbuilt) refuse_unbuilt();
        Py_DECREF(fresh_[i].object);
        fresh_.erase(fresh_.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
    }
  }

  void used_from(size_t start) {
    if (fresh_.empty()) return;
    for (size_t i = start; i < stack_.size(); ++i) used(stack_[i]);
  }

  // BUILD: only an array or dtype the payload has just made, held by nothing but the stack
  // and the memo, gets a state, once; the object made from the state takes its place there.
  void build() {
    if (above_fence() < 2) underflow();
    std::uint32_t state_depth = stack_.back_depth();
    py::object state = py::reinterpret_steal<py::object>(pop());
    PyObject *target = stack_.back();
    const bool array = is_exact_ndarray(target);
    const bool dtype = is_dtype(target);
    if (!array && !dtype) {
      refuse("the payload builds " + type_name(target) + ", which the reader does not build");
    }
    size_t at = fresh_.size();
    for (size_t i = 0; i < fresh_.size(); ++i) {
      if (fresh_[i].object == target) at = i;
    }
    // Held by the stack, the fresh entry and the memo slots that still name it, and nothing
    // else.
    bool alone = at < fresh_.size();
    Py_ssize_t holders = 2;
    if (alone) {
      for (size_t slot : fresh_[at].memo) {
        Stored *entry = memo_entry(slot);
        if (entry && entry->object == target) ++holders;
      }
      alone = Py_REFCNT(target) == holders;
    }
    if (!alone) {
      refuse(std::string("the payload builds ") + (array ? "an array" : "a dtype") +
             " that it has built or used before");
    }
    Fresh fresh = std::move(fresh_[at]);
    fresh_.erase(fresh_.begin() + static_cast<std::ptrdiff_t>(at));
    py::object old = py::reinterpret_steal<py::object>(fresh.object);
    used_in(state.ptr());
    // What the state holds, measured before anything is made of it: a container in it that
    // was named again may nest deeper than its kept depth says.
    if (renamed_) state_depth = std::max(state_depth, walk_nesting(budget_, state.ptr()));
    const std::uint32_t depth =
        std::max(stack_.back_depth(), Budget::nesting(std::uint64_t(state_depth) + kCallLevels));
    py::object made = array ? build_array(budget_, state) : build_dtype(budget_, target, state);
    for (size_t slot : fresh.memo) {
      Stored *entry = memo_entry(slot);
      if (entry && entry->object == target) {
        Py_SETREF(entry->object, Py_NewRef(made.ptr()));
        entry->depth = depth;
      }
    }
    Py_SETREF(stack_.back(), made.release().ptr());
    stack_.back_depth() = depth;
  }

  // A state or argument tuple: what it holds is used.
  void used_in(PyObject *value) {
    if (fresh_.empty()) return;
    used(value);
    if (PyTuple_CheckExact(value)) {
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); ++i) used(PyTuple_GET_ITEM(value, i));
    }
  }

  // --- globals and calls ---

  void push_global(const std::string &module, const std::string &name) {
    if (!allowed(module, name)) {
      refuse(py::str("global '{}.{}' is forbidden").format(py::str(module), py::str(name)));
    }
    if (module == "builtins" || module == "__builtin__") {
      PyObject *type = name == "complex"     ? reinterpret_cast<PyObject *>(&PyComplex_Type)
                       : name == "bytearray" ? reinterpret_cast<PyObject *>(&PyByteArray_Type)
                       : name == "set"       ? reinterpret_cast<PyObject *>(&PySet_Type)
                       : name == "frozenset" ? reinterpret_cast<PyObject *>(&PyFrozenSet_Type)
                                             : reinterpret_cast<PyObject *>(&PyBytes_Type);
      push(Py_NewRef(type));
      return;
    }
    if (module == "_codecs") {
      push(Py_NewRef(codecs_encode()));
      return;
    }
    push(numpy_global(module, name).release().ptr());
  }

  static bool allowed(std::string_view module, std::string_view name) {
    if (module == "builtins" || module == "__builtin__") {
      return name == "complex" || name == "bytearray" || name == "set" || name == "frozenset" ||
             name == "bytes";
    }
    if (module == "_codecs") return name == "encode";
    if (module == "numpy") return name == "ndarray" || name == "dtype";
    for (std::string_view core :
         {std::string_view("numpy.core."), std::string_view("numpy._core.")}) {
      if (module.substr(0, core.size()) != core) continue;
      const std::string_view rest = module.substr(core.size());
      return (rest == "multiarray" && (name == "_reconstruct" || name == "scalar")) ||
             (rest == "numeric" && name == "_frombuffer");
    }
    return false;
  }

  void push_text_global() {
    const std::string module = line();
    const std::string name = line();
    py::str module_text = py::reinterpret_steal<py::str>(checked(
        PyUnicode_DecodeUTF8(module.data(), static_cast<Py_ssize_t>(module.size()), "strict")));
    py::str name_text = py::reinterpret_steal<py::str>(checked(
        PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "strict")));
    push_global(module, name);
  }

  void push_stack_global() {
    if (above_fence() < 2) underflow();
    py::object name = py::reinterpret_steal<py::object>(pop());
    py::object module = py::reinterpret_steal<py::object>(pop());
    if (!PyUnicode_CheckExact(name.ptr()) || !PyUnicode_CheckExact(module.ptr())) {
      refuse(std::string("STACK_GLOBAL requires str"));
    }
    // Names the interpreter cannot encode (a lone surrogate) name no global of the list.
    Py_ssize_t module_length = 0, name_length = 0;
    const char *module_text = PyUnicode_AsUTF8AndSize(module.ptr(), &module_length);
    const char *name_text = module_text ? PyUnicode_AsUTF8AndSize(name.ptr(), &name_length) : nullptr;
    if (!module_text || !name_text) {
      PyErr_Clear();
      refuse(py::str("global '{}.{}' is forbidden").format(escaped(module), escaped(name)));
    }
    push_global(std::string(module_text, static_cast<size_t>(module_length)),
                std::string(name_text, static_cast<size_t>(name_length)));
  }

  // A text with its lone surrogates as backslash escapes, which any answer can carry.
  static py::str escaped(py::handle text) {
    py::object bytes = py::reinterpret_steal<py::object>(
        checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace")));
    return py::reinterpret_steal<py::str>(
        checked(PyUnicode_FromEncodedObject(bytes.ptr(), "utf-8", "strict")));
  }

  Plain plain_of(PyObject *callee) {
    if (callee == reinterpret_cast<PyObject *>(&PyComplex_Type)) return Plain::complex;
    if (callee == reinterpret_cast<PyObject *>(&PyByteArray_Type)) return Plain::bytearray;
    if (callee == reinterpret_cast<PyObject *>(&PySet_Type)) return Plain::set;
    if (callee == reinterpret_cast<PyObject *>(&PyFrozenSet_Type)) return Plain::frozenset;
    if (callee == reinterpret_cast<PyObject *>(&PyBytes_Type)) return Plain::bytes;
    if (PyCFunction_Check(callee) && callee == codecs_encode()) return Plain::encode;
    return Plain::none;
  }

  // _codecs.encode, looked up once per process.
  static PyObject *codecs_encode() {
    static support::Once<py::object> encode;
    return encode.get([] { return py::module_::import("_codecs").attr("encode"); }).ptr();
  }

  // REDUCE: `callee(*args)` for the allowed globals, each made by the reader.
  void reduce() {
    if (above_fence() < 2) underflow();
    const std::uint32_t depth = Budget::nesting(std::uint64_t(stack_.back_depth()) + kCallLevels);
    py::object args = py::reinterpret_steal<py::object>(pop());
    py::object callee = py::reinterpret_steal<py::object>(pop());
    if (!PyTuple_CheckExact(args.ptr())) {
      refuse("REDUCE args argument must be a tuple, not " + type_name(args.ptr()));
    }
    used_in(args.ptr());
    push(call(callee.ptr(), args.ptr()).release().ptr(), depth);
  }

  py::object call(PyObject *callee, PyObject *args) {
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    switch (plain_of(callee)) {
      case Plain::complex:
        return make_complex(args);
      case Plain::bytearray:
        return make_bytearray(args);
      case Plain::set:
      case Plain::frozenset: {
        const bool frozen = callee == reinterpret_cast<PyObject *>(&PyFrozenSet_Type);
        if (count > 1) {
          refuse(std::string(frozen ? "frozenset" : "set") + " expected at most 1 argument");
        }
        py::object made = make_set(count ? PyTuple_GET_ITEM(args, 0) : nullptr, frozen);
        if (frozen) keys_.filled(made.ptr());
        return made;
      }
      case Plain::bytes:
        if (count != 0) refuse(std::string("global 'builtins.bytes' is allowed without arguments only"));
        budget_.charge(kBytesBase);
        return py::reinterpret_steal<py::object>(checked(PyBytes_FromStringAndSize(nullptr, 0)));
      case Plain::encode: {
        if (count != 2 || !PyUnicode_CheckExact(PyTuple_GET_ITEM(args, 0)) ||
            !PyUnicode_CheckExact(PyTuple_GET_ITEM(args, 1)) ||
            PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(args, 1), "latin1") != 0) {
          refuse(std::string(
              "global '_codecs.encode' is allowed for the byte strings pickle writes only"));
        }
        PyObject *text = PyTuple_GET_ITEM(args, 0);
        budget_.charge(plus(kBytesBase, static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(text))));
        return py::reinterpret_steal<py::object>(checked(PyUnicode_AsLatin1String(text)));
      }
      case Plain::none:
        break;
    }
    const NumpyCall kind = numpy_call_of(callee);
    if (kind == NumpyCall::none) {
      refuse("the payload calls " + type_name(callee) + ", which is none of the allowed globals");
    }
    py::object made = numpy_call(budget_, kind, args);
    if (kind == NumpyCall::reconstruct || kind == NumpyCall::frombuffer) {
      if (is_exact_ndarray(made)) note_fresh(made.ptr(), false, kind == NumpyCall::reconstruct);
    } else if (kind == NumpyCall::dtype) {
      note_fresh(made.ptr(), true, false);
    }
    return made;
  }

  py::object make_complex(PyObject *args) {
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject *part = PyTuple_GET_ITEM(args, i);
      if (!PyFloat_CheckExact(part) && !PyLong_CheckExact(part) && !PyBool_Check(part) &&
          !PyComplex_CheckExact(part) && !(i == 0 && count == 1 && PyUnicode_CheckExact(part))) {
        refuse("the payload makes a complex number of " + type_name(part));
      }
    }
    budget_.charge(kComplexCharge);
    return py::reinterpret_steal<py::object>(
        checked(PyObject_Call(reinterpret_cast<PyObject *>(&PyComplex_Type), args, nullptr)));
  }

  // bytearray(), bytearray(count), bytearray(bytes), bytearray(text, "latin-1"): the forms
  // pickle writes, and a length.
  py::object make_bytearray(PyObject *args) {
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    PyObject *source = count ? PyTuple_GET_ITEM(args, 0) : nullptr;
    if (count == 0) {
      budget_.charge(kByteArrayBase);
      return py::reinterpret_steal<py::object>(checked(PyByteArray_FromStringAndSize(nullptr, 0)));
    }
    if (count == 1 && PyLong_CheckExact(source)) {
      const Py_ssize_t length = PyLong_AsSsize_t(source);
      if (length == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        refuse_payload_budget(*budget_.limits, budget_.decoded);
      }
      if (length < 0) {
        PyErr_SetString(PyExc_ValueError, "negative count");
        throw py::error_already_set();
      }
      budget_.charge(plus(kByteArrayBase, static_cast<std::uint64_t>(length)));
      py::object made =
          py::reinterpret_steal<py::object>(checked(PyByteArray_FromStringAndSize(nullptr, length)));
      std::memset(PyByteArray_AS_STRING(made.ptr()), 0, static_cast<size_t>(length));
      return made;
    }
    if (count == 1 && (PyBytes_CheckExact(source) || PyByteArray_CheckExact(source))) {
      budget_.charge(plus(kByteArrayBase, static_cast<std::uint64_t>(Py_SIZE(source))));
      return py::reinterpret_steal<py::object>(checked(PyByteArray_FromObject(source)));
    }
    if (count == 2 && PyUnicode_CheckExact(source) && PyUnicode_CheckExact(PyTuple_GET_ITEM(args, 1))) {
      PyObject *encoding = PyTuple_GET_ITEM(args, 1);
      if (PyUnicode_CompareWithASCIIString(encoding, "latin-1") == 0 ||
          PyUnicode_CompareWithASCIIString(encoding, "latin1") == 0) {
        budget_.charge(plus(times(kByteArrayBase, 2),
                            times(static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(source)), 2)));
        py::object raw = py::reinterpret_steal<py::object>(checked(PyUnicode_AsLatin1String(source)));
        return py::reinterpret_steal<py::object>(checked(PyByteArray_FromObject(raw.ptr())));
      }
    }
    refuse(std::string("global 'builtins.bytearray' is allowed for the byte arrays pickle writes "
                       "only"));
  }

  // set(items), frozenset(items): the reader inserts the items, each an admitted key. The
  // items of a list, tuple, set or frozenset of the payload are there already; those of an
  // array, text or byte string are made one by one, each charged.
  py::object make_set(PyObject *source, bool frozen) {
    budget_.charge(kSetBase);
    py::object set = py::reinterpret_steal<py::object>(
        checked(frozen ? PyFrozenSet_New(nullptr) : PySet_New(nullptr)));
    if (!source) return set;
    if (PyList_CheckExact(source) || PyTuple_CheckExact(source)) {
      py::object items = py::reinterpret_steal<py::object>(
          checked(PySequence_Tuple(source)));  // a list may not change under the insertion
      add_items(set.ptr(), &PyTuple_GET_ITEM(items.ptr(), 0),
                static_cast<size_t>(PyTuple_GET_SIZE(items.ptr())));
      return set;
    }
    if (!PySet_CheckExact(source) && !PyFrozenSet_CheckExact(source) &&
        !PyUnicode_CheckExact(source) && !PyBytes_CheckExact(source) &&
        !PyByteArray_CheckExact(source) && !PyDict_CheckExact(source) &&
        !is_exact_ndarray(source)) {
      refuse("the payload makes a set of " + type_name(source));
    }
    py::object iterator = py::reinterpret_steal<py::object>(checked(PyObject_GetIter(source)));
    while (true) {
      budget_.charge(kSetItemCharge + kIntCharge * 2);  // an item made by the iteration
      PyObject *item = PyIter_Next(iterator.ptr());
      if (!item) {
        if (PyErr_Occurred()) throw py::error_already_set();
        break;
      }
      py::object held = py::reinterpret_steal<py::object>(item);
      keys_.admit(set.ptr(), item, false);
      if (PySet_Add(set.ptr(), item) != 0) throw py::error_already_set();
    }
    return set;
  }

  // NEWOBJ, NEWOBJ_EX: `cls.__new__(cls, *args)` of a class of the allow-list, as pickle
  // writes them (complex from protocol 2 on).
  void new_object(bool keywords) {
    const char *opcode = keywords ? "NEWOBJ_EX" : "NEWOBJ";
    if (above_fence() < (keywords ? 3u : 2u)) underflow();
    const std::uint32_t depth =
        Budget::nesting(std::uint64_t(stack_.deepest_from(stack_.size() - (keywords ? 2 : 1))) +
                        kCallLevels);
    py::object kwargs = keywords ? py::reinterpret_steal<py::object>(pop()) : py::object();
    py::object args = py::reinterpret_steal<py::object>(pop());
    py::object cls = py::reinterpret_steal<py::object>(pop());
    if (!PyType_Check(cls.ptr())) {
      refuse(std::string(opcode) + " class argument must be a type, not " + type_name(cls.ptr()));
    }
    if (!PyTuple_CheckExact(args.ptr())) {
      refuse(std::string(opcode) + " args argument must be a tuple, not " + type_name(args.ptr()));
    }
    if (keywords && !PyDict_CheckExact(kwargs.ptr())) {
      refuse(std::string(opcode) + " kwargs argument must be a dict, not " +
             type_name(kwargs.ptr()));
    }
    used_in(args.ptr());
    if (keywords && PyDict_GET_SIZE(kwargs.ptr()) != 0) {
      refuse(std::string("the payload makes an object with keyword arguments"));
    }
    PyObject *type = cls.ptr();
    if (type == reinterpret_cast<PyObject *>(&PyComplex_Type)) {
      push(make_complex(args.ptr()).release().ptr(), depth);
      return;
    }
    if (type == reinterpret_cast<PyObject *>(&PySet_Type) ||
        type == reinterpret_cast<PyObject *>(&PyByteArray_Type)) {
      // Their __new__ makes an empty one whatever it is given.
      py::object empty = py::reinterpret_steal<py::object>(PyTuple_New(0));
      push(call(type, empty.ptr()).release().ptr(), depth);
      return;
    }
    if (type == reinterpret_cast<PyObject *>(&PyFrozenSet_Type)) {
      push(call(type, args.ptr()).release().ptr(), depth);
      return;
    }
    refuse("the payload makes " + std::string(reinterpret_cast<PyTypeObject *>(type)->tp_name) +
           " through " + opcode + ", a form pickle does not write for it");
  }

  // --- the machine ---

  void step(unsigned char op) {
    switch (op) {
      case kProto: {
        const std::uint64_t protocol = number(1);
        if (protocol > kHighestProtocol) {
          PyErr_Format(PyExc_ValueError, "unsupported pickle protocol: %d",
                       static_cast<int>(protocol));
          throw py::error_already_set();
        }
        return;
      }
      case kFrame:
        // A frame only announces how many bytes follow; they must be there.
        if (number(8) > static_cast<std::uint64_t>(end_ - at_)) truncated();
        return;
      case kMark:
        if (marks_.size() == marks_.capacity()) grow(marks_);
        marks_.push_back(stack_.size());
        return;
      case kStop:
        return;  // handled by run()
      case kPop:
        if (above_fence() > 0) {
          Py_DECREF(pop());
        } else if (!marks_.empty()) {
          marks_.pop_back();
        } else {
          underflow();
        }
        return;
      case kPopMark:
        drop_from(pop_mark());
        return;
      case kDup:
        if (above_fence() < 1) underflow();
        used(stack_.back());
        named_again(stack_.back());
        push(Py_NewRef(stack_.back()), stack_.back_depth());
        return;
      case kNone:
        push(Py_NewRef(Py_None));
        return;
      case kNewTrue:
        push(Py_NewRef(Py_True));
        return;
      case kNewFalse:
        push(Py_NewRef(Py_False));
        return;
      case kBinInt1:
        push_int(static_cast<long long>(number(1)));
        return;
      case kBinInt2:
        push_int(static_cast<long long>(number(2)));
        return;
      case kBinInt:
        push_int(static_cast<std::int32_t>(number(4)));
        return;
      case kLong1:
        push_long(counted_length(number(1)));
        return;
      case kLong4: {
        const std::int32_t length = static_cast<std::int32_t>(number(4));
        if (length < 0) refuse(std::string("LONG pickle has negative byte count"));
        push_long(counted_length(static_cast<std::uint64_t>(length)));
        return;
      }
      case kInt:
        push_text_int();
        return;
      case kLong:
        push_text_long();
        return;
      case kFloat:
        push_text_float();
        return;
      case kBinFloat:
        push_float(take(8));
        return;
      case kString:
        push_quoted_string();
        return;
      case kBinString: {
        const std::int32_t length = static_cast<std::int32_t>(number(4));
        if (length < 0) refuse(std::string("BINSTRING pickle has negative byte count"));
        const size_t n = counted_length(static_cast<std::uint64_t>(length));
        push_ascii(reinterpret_cast<const char *>(take(n)), n);
        return;
      }
      case kShortBinString: {
        const size_t n = counted_length(number(1));
        push_ascii(reinterpret_cast<const char *>(take(n)), n);
        return;
      }
      case kUnicode:
        push_raw_unicode();
        return;
      case kShortBinUnicode:
      case kBinUnicode:
      case kBinUnicode8: {
        const size_t n = counted_length(number(op == kShortBinUnicode ? 1 : op == kBinUnicode ? 4 : 8));
        push_text(take(n), n);
        return;
      }
      case kShortBinBytes:
      case kBinBytes:
      case kBinBytes8: {
        const size_t n = counted_length(number(op == kShortBinBytes ? 1 : op == kBinBytes ? 4 : 8));
        push_bytes(take(n), n);
        return;
      }
      case kByteArray8: {
        const size_t n = counted_length(number(8));
        const unsigned char *data = take(n);
        budget_.charge(plus(kByteArrayBase, n));
        push(PyByteArray_FromStringAndSize(reinterpret_cast<const char *>(data),
                                           static_cast<Py_ssize_t>(n)));
        return;
      }
      case kEmptyTuple:
        push(PyTuple_New(0));
        return;
      case kEmptyList:
        budget_.charge(kListBase);
        push(PyList_New(0));
        return;
      case kEmptyDict:
        push_empty_dict();
        return;
      case kEmptySet:
        push_empty_set();
        return;
      case kTuple: {
        const size_t start = pop_mark();
        used_from(start);
        push_tuple(start);
        return;
      }
      case kTuple1:
      case kTuple2:
      case kTuple3: {
        const size_t count = static_cast<size_t>(op - kTuple1) + 1;
        if (above_fence() < count) underflow();
        used_from(stack_.size() - count);
        push_tuple(stack_.size() - count);
        return;
      }
      case kList: {
        const size_t start = pop_mark();
        used_from(start);
        push_list(start);
        return;
      }
      case kDict: {
        const size_t start = pop_mark();
        used_from(start);
        push_dict_of(start);
        return;
      }
      case kFrozenSet: {
        const size_t start = pop_mark();
        used_from(start);
        push_frozenset_of(start);
        return;
      }
      case kAppend:
        if (above_fence() < 1) underflow();
        used(stack_.back());
        append_from(stack_.size() - 1);
        return;
      case kAppends: {
        const size_t start = pop_mark();
        used_from(start);
        append_from(start);
        return;
      }
      case kSetItem:
        if (above_fence() < 3) underflow();
        used_from(stack_.size() - 2);
        set_from(stack_.size() - 2);
        return;
      case kSetItems: {
        const size_t start = pop_mark();
        used_from(start);
        set_from(start);
        return;
      }
      case kAddItems: {
        const size_t start = pop_mark();
        used_from(start);
        add_from(start);
        return;
      }
      case kMemoize:
        memo_put(memo_count_);
        return;
      case kBinPut:
        memo_put(number(1));
        return;
      case kLongBinPut:
        memo_put(number(4));
        return;
      case kPut:
        memo_put(text_index("PUT"));
        return;
      case kBinGet:
        memo_get(number(1));
        return;
      case kLongBinGet:
        memo_get(number(4));
        return;
      case kGet:
        memo_get(text_index("GET"));
        return;
      case kGlobal:
        push_text_global();
        return;
      case kStackGlobal:
        push_stack_global();
        return;
      case kReduce:
        reduce();
        return;
      case kNewObj:
        new_object(false);
        return;
      case kNewObjEx:
        new_object(true);
        return;
      case kBuild:
        build();
        return;
      case kInst:
      case kObj: {
        if (op == kInst) {
          const std::string module = line();
          const std::string name = line();
          if (!allowed(module, name)) {
            refuse(py::str("global '{}.{}' is forbidden").format(py::str(module), py::str(name)));
          }
        }
        refuse(std::string("the payload makes an object through ") +
               (op == kInst ? "INST" : "OBJ") + ", a form pickle does not write for plain data");
      }
      case kPersId:
      case kBinPersId:
        refuse(std::string("A load persistent id instruction was encountered, but no "
                           "persistent_load function was specified."));
      case kExt1:
      case kExt2:
      case kExt4:
        refuse(std::string("the payload names an extension code, which the reader does not "
                           "know"));
      case kNextBuffer:
        refuse(std::string("pickle stream refers to out-of-band data but no *buffers* "
                           "argument was given"));
      case kReadOnlyBuffer:
        refuse(std::string("the payload makes a read-only buffer, which pickle writes for "
                           "out-of-band data only"));
      default:
        // As the library words it: a printable byte as itself, another in hex.
        if (op >= 0x20 && op <= 0x7e) {
          refuse(std::string("invalid load key, '") + static_cast<char>(op) + "'.");
        }
        refuse(py::str("invalid load key, '\\x{:02x}'.").format(static_cast<int>(op)));
    }
  }

  const unsigned char *at_;
  const unsigned char *end_;
  size_t size_;
  Budget &budget_;
  Stack stack_;
  std::vector<size_t> marks_;
  std::vector<Stored> memo_;
  std::uint64_t memo_count_ = 0;
  std::unordered_map<std::uint64_t, Stored> far_memo_;
  Keys keys_;
  // A list, dict or set was named again (memo, DUP).
  bool renamed_ = false;
  std::vector<Fresh> fresh_;
  std::string line_;
  py::object from_bytes_;
};

}  // namespace
}  // namespace payload

py::object read_payload(py::handle data, const PayloadLimits &limits, PayloadFigures *figures) {
  if (!PyBytes_CheckExact(data.ptr())) {
    throw py::type_error("a payload is read from bytes");
  }
  payload::Budget budget;
  budget.limits = &limits;
  budget.decoded = static_cast<std::uint64_t>(PyBytes_GET_SIZE(data.ptr()));
  budget.limit = limits.budget(budget.decoded);
  budget.work_limit = limits.work(budget.decoded);
  if (figures) figures->budget = budget.limit;
  py::object value;
  {
    // The bytes object is held by the caller and never changes while it is read.
    payload::Reader reader(reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(data.ptr())),
                           static_cast<size_t>(budget.decoded), budget);
    try {
      value = reader.run();
    } catch (...) {
      if (figures) {
        figures->held = budget.held;
        figures->peak = budget.peak;
        figures->work = budget.work;
      }
      throw;
    }
  }
  if (figures) {
    figures->held = budget.held;
    figures->peak = budget.peak;
    figures->work = budget.work;
  }
  return value;
}

}  // namespace solvarin::support
