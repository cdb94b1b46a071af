// The payload reader's pass over the stream: the pickle machine of protocols 0 to 5 for plain
// data, each object made here and charged as charges.hpp says; its stack is stack.hpp's, its
// memo memo.hpp's, the plain globals globals.cpp's, numpy's forms numpy_forms.cpp's.
#include "fresh.hpp"
#include "globals.hpp"
#include "keys.hpp"
#include "memo.hpp"
#include "reading.hpp"
#include "stack.hpp"

#include "../pickle_opcodes.hpp"
#include "solvarin/support/text_cache.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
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

py::object unpickling_error() { return py::module_::import("pickle").attr("UnpicklingError"); }

void refuse(py::handle text) {
  PyErr_SetObject(unpickling_error().ptr(), text.ptr());
  throw py::error_already_set();
}

void refuse(const std::string &text) { refuse(py::str(text)); }

namespace {

// What numpy raises while it makes a value of the payload's forms is refused in its words:
// pickle.loads refuses the same stream, though numpy's class may differ with the order in
// which the two check what they are given.
template <class Make>
py::object numpy_made(Make &&make) {
  try {
    return make();
  } catch (py::error_already_set &caught) {
    if (!caught.matches(PyExc_Exception) || caught.matches(PyExc_MemoryError) ||
        caught.matches(PyExc_RecursionError) ||
        caught.matches(unpickling_error())) {
      throw;
    }
    refuse(py::str(caught.value()));
  }
}

}  // namespace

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

class Reader {
 public:
  Reader(const unsigned char *data, size_t size, Budget &budget)
      : at_(data), read_(data), end_(data + size), size_(size), budget_(budget), keys_(budget) {}
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;
  ~Reader() {
    for (PyObject *item : stack_) Py_DECREF(item);
    for (PyObject *container : renamed_) Py_DECREF(container);
  }

  // After a refusal: each container the stream named again emptied, so that no cycle of
  // references through numpy's objects, which the collector cannot free, outlives the reading
  // (every cycle the payload makes runs through one of them).
  void break_cycles() {
    py::error_scope kept;  // the refusal, while the objects are freed
    for (PyObject *container : renamed_) {
      const int failed = PyList_CheckExact(container)
                             ? PyList_SetSlice(container, 0, PyList_GET_SIZE(container), nullptr)
                         : PyDict_CheckExact(container) ? (PyDict_Clear(container), 0)
                                                        : PySet_Clear(container);
      if (failed) PyErr_Clear();
    }
  }

  py::object run() {
    while (true) {
      const unsigned char op = *take(1);
      if (op == kStop) {
        if (above_fence() < 1) underflow();
        fresh_.check_all_built();
        PyObject *value = stack_.back();
        stack_.pop_back();
        py::object held = py::reinterpret_steal<py::object>(value);
        // A container filled after it was named again may nest deeper than the depth kept
        // for what holds it; and only then can numpy's objects be in a cycle, whether the
        // value still holds it or the stream dropped it.
        if (!renamed_.empty()) walk_nesting(budget_, held.ptr(), renamed_);
        return held;
      }
      step(op);
    }
  }

 private:
  [[noreturn]] void truncated() { refuse(std::string("pickle data was truncated")); }
  [[noreturn]] void underflow() {
    refuse(std::string(marks_.empty() ? "unpickling stack underflow" : "unexpected MARK found"));
  }

  // --- the bytes of the stream ---
  //
  // They are read as the unpickler reads a file: a FRAME reads its bytes at once, and a read
  // that needs more than what is left of them drops that rest and reads on after them. Outside
  // frames every read takes exactly what it needs, so `read_` is `at_`.

  // Whether `count` bytes can be taken next.
  bool can_take(std::uint64_t count) const {
    return count <= static_cast<std::uint64_t>(read_ - at_) ||
           count <= static_cast<std::uint64_t>(end_ - read_);
  }

  [[gnu::always_inline]] const unsigned char *take(size_t count) {
    if (static_cast<size_t>(read_ - at_) < count) [[unlikely]] {
      if (static_cast<size_t>(end_ - read_) < count) truncated();
      at_ = read_;
      read_ += count;
    }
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

  // The data of a bytes object or byte array: the unpickler reads it into the object made for
  // it, the rest of a frame first and then on after it.
  const unsigned char *take_through(size_t count) {
    if (static_cast<size_t>(end_ - at_) < count) truncated();
    const unsigned char *bytes = at_;
    at_ += count;
    if (at_ > read_) read_ = at_;
    return bytes;
  }

  // A line of the text opcodes, without its newline; NUL-terminated in `line_`.
  const std::string &line() {
    const void *found = std::memchr(at_, '\n', static_cast<size_t>(read_ - at_));
    if (!found) {
      found = std::memchr(read_, '\n', static_cast<size_t>(end_ - read_));
      if (!found) truncated();
      at_ = read_;
      read_ = static_cast<const unsigned char *>(found) + 1;
    }
    const auto *newline = static_cast<const unsigned char *>(found);
    line_.assign(reinterpret_cast<const char *>(at_), static_cast<size_t>(newline - at_));
    at_ = newline + 1;
    return line_;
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
    grow(budget_, stack_);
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
    if (int_is_charged(value)) budget_.charge(charge_of_int());
    push(PyLong_FromLongLong(value));
  }

  void push_text(const unsigned char *bytes, size_t length) {
    // pickle's writer names a text again through the memo, so a text of the stream is seldom
    // one made before: no cache, and no hash made for a text that may never be a key.
    if (is_ascii(bytes, length)) {
      budget_.charge(charge_of_ascii_text(length));
      PyObject *text = checked(PyUnicode_New(static_cast<Py_ssize_t>(length), 127));
      std::memcpy(PyUnicode_DATA(text), bytes, length);
      push(text);
      return;
    }
    budget_.charge(charge_of_text(length));
    // As the library decodes it: UTF-8, lone surrogates let through.
    push(PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(bytes),
                              static_cast<Py_ssize_t>(length), "surrogatepass"));
  }

  void push_bytes(const unsigned char *data, size_t length) {
    budget_.charge(charge_of_bytes(length));
    push(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(data),
                                   static_cast<Py_ssize_t>(length)));
  }

  size_t counted_length(std::uint64_t length) {
    if (!can_take(length)) truncated();
    return static_cast<size_t>(length);
  }

  // The length of a bytes object's data, which is read through a frame's end (see take_through).
  size_t counted_bytes(std::uint64_t length) {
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
    budget_.charge(charge_of_long(length));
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
      budget_.charge(charge_of_int_text(text.size()));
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

  // LONG and FLOAT of protocol 0: an empty line is a truncation, as the C unpickler has it.
  void push_text_long() {
    std::string text = line();
    if (text.empty()) truncated();
    if (text.back() == 'L') text.pop_back();
    budget_.charge(charge_of_int_text(text.size()));
    push(PyLong_FromString(text.c_str(), nullptr, 0));
  }

  void push_text_float() {
    const std::string &text = line();
    if (text.empty()) truncated();
    char *end = nullptr;
    const double value = PyOS_string_to_double(text.c_str(), &end, PyExc_OverflowError);
    if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (*end != '\0') {
      PyErr_SetString(PyExc_ValueError, "could not convert string to float");
      throw py::error_already_set();
    }
    budget_.charge(charge_of_float());
    push(PyFloat_FromDouble(value));
  }

  // STRING, BINSTRING, SHORT_BINSTRING: a byte string of Python 2, read as ASCII text.
  void push_ascii(const char *data, size_t length) {
    budget_.charge(charge_of_ascii_text(length));
    push(PyUnicode_DecodeASCII(data, static_cast<Py_ssize_t>(length), "strict"));
  }

  void push_quoted_string() {
    const std::string &text = line();
    const size_t length = text.size();
    if (length < 2 || text[0] != text[length - 1] || (text[0] != '\'' && text[0] != '"')) {
      refuse(std::string("the STRING opcode argument must be quoted"));
    }
    budget_.charge(charge_of_bytes(length));
    py::object raw = py::reinterpret_steal<py::object>(
        checked(PyBytes_DecodeEscape(text.c_str() + 1, static_cast<Py_ssize_t>(length - 2),
                                     nullptr, 0, nullptr)));
    push_ascii(PyBytes_AS_STRING(raw.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr())));
  }

  void push_raw_unicode() {
    const std::string &text = line();
    budget_.charge(charge_of_text(text.size()));
    push(PyUnicode_DecodeRawUnicodeEscape(text.c_str(), static_cast<Py_ssize_t>(text.size()),
                                          nullptr));
  }

  void push_float(const unsigned char *bytes) {
    std::uint64_t bits = 0;  // big-endian in the stream
    std::memcpy(&bits, bytes, sizeof bits);
    if constexpr (std::endian::native == std::endian::little) bits = __builtin_bswap64(bits);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    budget_.charge(charge_of_float());
    push(PyFloat_FromDouble(value));
  }

  void push_tuple(size_t start) {
    const size_t count = stack_.size() - start;
    const std::uint32_t depth = over(start, kTupleLevels);
    budget_.charge(charge_of_tuple(count));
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
    budget_.charge(charge_of_list(count));
    PyObject *list = checked(PyList_New(static_cast<Py_ssize_t>(count)));
    for (size_t i = 0; i < count; ++i) {
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), stack_[start + i]);
    }
    stack_.resize(start);
    push(list, depth);
  }

  void push_empty_dict() {
    budget_.charge(charge_of_dict());
    push(PyDict_New());
  }

  void push_empty_set() {
    budget_.charge(charge_of_set());
    push(PySet_New(nullptr));
  }

  // --- keys ---

  void set_items(PyObject *dict, size_t start) {
    if ((stack_.size() - start) % 2 != 0) {
      refuse(std::string("odd number of items for SETITEMS"));
    }
    budget_.charge(charge_of_dict_items((stack_.size() - start) / 2));
    for (size_t i = start; i < stack_.size(); i += 2) {
      keys_.admit(dict, stack_[i], true);
      if (PyDict_SetItem(dict, stack_[i], stack_[i + 1]) != 0) throw py::error_already_set();
    }
    drop_from(start);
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
    budget_.charge(charge_of_appended(count));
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
    keys_.add_items(set, stack_.data() + start, stack_.size() - start);
    drop_from(start);
  }

  void push_dict_of(size_t start) {
    if ((stack_.size() - start) % 2 != 0) refuse(std::string("odd number of items for DICT"));
    const std::uint32_t depth = over(start, kDictLevels);
    budget_.charge(charge_of_dict());
    py::object dict = py::reinterpret_steal<py::object>(checked(PyDict_New()));
    set_items(dict.ptr(), start);
    push(dict.release().ptr(), depth);
  }

  void push_frozenset_of(size_t start) {
    const std::uint32_t depth = over(start, kFrozenSetLevels);
    budget_.charge(charge_of_set());
    py::object set = py::reinterpret_steal<py::object>(checked(PyFrozenSet_New(nullptr)));
    keys_.add_items(set.ptr(), stack_.data() + start, stack_.size() - start);
    keys_.filled(set.ptr());
    drop_from(start);
    push(set.release().ptr(), depth);
  }

  // --- the memo ---

  void memo_put(std::uint64_t index) {
    if (above_fence() < 1) underflow();
    PyObject *value = stack_.back();
    fresh_.note_memo(value, index);
    memo_.put(budget_, index, value, stack_.back_depth());
  }

  void memo_get(std::uint64_t index) {
    Stored *entry = memo_.entry(index);
    if (!entry) refuse(py::str("Memo value not found at index {}").format(index));
    PyObject *value = entry->object;
    fresh_.named_again(value);
    if (!entry->named && is_filled_later(value)) {
      entry->named = true;
      named_again(value);
    }
    push(Py_NewRef(value), entry->depth);
  }

  // A list, dict or set, which the stream may fill after something else holds it.
  static bool is_filled_later(PyObject *value) {
    return PyList_CheckExact(value) || PyDict_CheckExact(value) || PySet_CheckExact(value);
  }

  // A container named again may be filled while something else holds it, past the depth
  // kept for that holder, and so close a cycle: it gets the nesting walk at the end, held
  // until then.
  void named_again(PyObject *container) {
    if (!renamed_.empty() && renamed_.back() == container) return;
    if (renamed_.size() == renamed_.capacity()) grow(budget_, renamed_);
    renamed_.push_back(Py_NewRef(container));
  }

  // A memo index in a line (PUT, GET), as the C unpickler reads it: an empty line is a
  // truncation; PUT names its value before its index is read; the index is int() of the
  // line's text up to a NUL (a C string's end); a negative one is refused by PUT as
  // ValueError and is not found by GET.
  std::uint64_t text_index(unsigned char op) {
    const std::string &text = line();
    if (text.empty()) truncated();
    if (op == kPut && above_fence() < 1) underflow();
    py::object index =
        py::reinterpret_steal<py::object>(checked(PyLong_FromString(text.c_str(), nullptr, 10)));
    const long long value = PyLong_AsLongLong(index.ptr());
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (value < 0) {
      if (op == kGet) refuse(py::str("Memo value not found at index {}").format(value));
      PyErr_SetString(PyExc_ValueError, "negative PUT argument");
      throw py::error_already_set();
    }
    return static_cast<std::uint64_t>(value);
  }

  // --- arrays and dtypes a BUILD may give a state ---

  // The entries from `start` on are taken by what is made of them.
  void used_from(size_t start) {
    if (fresh_.empty()) return;
    for (size_t i = start; i < stack_.size(); ++i) fresh_.used(stack_[i]);
  }

  // Whether `value` is of a plain type, which has no __setstate__.
  static bool is_plain_value(PyObject *value) {
    return value == Py_None || PyBool_Check(value) || PyLong_CheckExact(value) ||
           PyFloat_CheckExact(value) || PyComplex_CheckExact(value) ||
           PyUnicode_CheckExact(value) || PyBytes_CheckExact(value) ||
           PyByteArray_CheckExact(value) || PyTuple_CheckExact(value) ||
           PyList_CheckExact(value) || PyDict_CheckExact(value) || PyAnySet_CheckExact(value);
  }

  // Whether pickle's BUILD of `state` on `target` leaves it as it is: `target` has no
  // __setstate__ (a plain value, or a global of the allow-list other than numpy's ndarray and
  // dtype, whose unbound __setstate__ pickle calls) and `state` sets nothing: None, an
  // empty dict where `target` has a __dict__ (a class, a function), or a pair of those, the
  // second one the slots'.
  static bool sets_nothing(PyObject *target, PyObject *state) {
    const bool has_dict = PyType_Check(target) || PyFunction_Check(target);
    if (!is_plain_value(target) && !has_dict && !PyCFunction_Check(target)) return false;
    // The allow-list's classes and functions: no look-up of theirs runs Python code.
    if (!is_plain_value(target) && PyObject_HasAttrString(target, "__setstate__")) return false;
    auto empty = [&](PyObject *part, bool slots) {
      if (part == Py_None) return true;
      return PyDict_CheckExact(part) && PyDict_GET_SIZE(part) == 0 && (slots || has_dict);
    };
    if (PyTuple_CheckExact(state) && PyTuple_GET_SIZE(state) == 2) {
      return empty(PyTuple_GET_ITEM(state, 0), false) && empty(PyTuple_GET_ITEM(state, 1), true);
    }
    return empty(state, false);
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
    if (sets_nothing(target, state.ptr())) return;
    if (!array && !dtype) {
      // numpy's scalars take any state and keep none; numpy writes a scalar without one.
      if (is_numpy_scalar(target)) {
        refuse(std::string("the payload gives a numpy scalar a state, a form numpy does not write"));
      }
      refuse("the payload builds " + type_name(target) + ", which the reader does not build");
    }
    Fresh *found = fresh_.find(target);
    // Held by the stack, the fresh entry and the memo slots that still name it, and nothing
    // else.
    bool alone = found != nullptr;
    Py_ssize_t holders = 2;
    if (alone) {
      for (size_t slot : found->memo) {
        Stored *entry = memo_.entry(slot);
        if (entry && entry->object == target) ++holders;
      }
      alone = Py_REFCNT(target) == holders;
    }
    if (!alone) {
      refuse(std::string("the payload builds ") + (array ? "an array" : "a dtype") +
             " that it has built or used before");
    }
    Fresh fresh = fresh_.take(found);
    py::object old = py::reinterpret_steal<py::object>(fresh.object);
    fresh_.used_in(state.ptr());
    // What the state holds, measured before anything is made of it: a container in it that
    // was named again may nest deeper than its kept depth says.
    if (!renamed_.empty()) state_depth = std::max(state_depth, walk_nesting(budget_, state.ptr()));
    const std::uint32_t depth =
        std::max(stack_.back_depth(), Budget::nesting(std::uint64_t(state_depth) + kCallLevels));
    py::object made = numpy_made([&] {
      return array ? build_array(budget_, state) : build_dtype(budget_, target, state);
    });
    for (size_t slot : fresh.memo) {
      Stored *entry = memo_.entry(slot);
      if (entry && entry->object == target) {
        Py_SETREF(entry->object, Py_NewRef(made.ptr()));
        entry->depth = depth;
      }
    }
    Py_SETREF(stack_.back(), made.release().ptr());
    stack_.back_depth() = depth;
  }

  // --- globals and calls ---

  void push_global(const std::string &module, const std::string &name) {
    if (!allowed(module, name)) {
      refuse(py::str("global '{}.{}' is forbidden").format(py::str(module), py::str(name)));
    }
    // The unpickler maps Python 2's names to their own only in streams of protocols 0 to 2
    // (as their last PROTO says); from protocol 3 on, __builtin__ is a module it cannot find.
    if (protocol_ >= 3 && module == "__builtin__") {
      PyErr_SetString(PyExc_ModuleNotFoundError, "No module named '__builtin__'");
      throw py::error_already_set();
    }
    push(global_object(module, name).release().ptr());
  }

  // A module's or global's name on a line of its own (GLOBAL, INST), checked as the C
  // unpickler checks it before it reads the next line: not empty, and UTF-8 (ASCII for INST).
  std::string name_line(bool ascii) {
    std::string text = line();
    if (text.empty()) truncated();
    const auto size = static_cast<Py_ssize_t>(text.size());
    py::reinterpret_steal<py::object>(checked(ascii ? PyUnicode_DecodeASCII(text.data(), size, "strict")
                                                    : PyUnicode_DecodeUTF8(text.data(), size, "strict")));
    return text;
  }

  void push_text_global() {
    const std::string module = name_line(false);
    const std::string name = name_line(false);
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

  // REDUCE: `callee(*args)` for the allowed globals, each made by the reader.
  void reduce() {
    if (above_fence() < 2) underflow();
    const std::uint32_t depth = Budget::nesting(std::uint64_t(stack_.back_depth()) + kCallLevels);
    py::object args = py::reinterpret_steal<py::object>(pop());
    py::object callee = py::reinterpret_steal<py::object>(pop());
    if (!PyTuple_CheckExact(args.ptr())) {
      refuse("REDUCE args argument must be a tuple, not " + type_name(args.ptr()));
    }
    fresh_.used_in(args.ptr());
    push(call(callee.ptr(), args.ptr()).release().ptr(), depth);
  }

  py::object call(PyObject *callee, PyObject *args) {
    if (py::object made = call_plain(budget_, keys_, callee, args)) return made;
    const NumpyCall kind = numpy_call_of(callee);
    if (kind == NumpyCall::none) {
      refuse("the payload calls " + type_name(callee) + ", which is none of the allowed globals");
    }
    py::object made = numpy_made([&] { return numpy_call(budget_, kind, args); });
    if (kind == NumpyCall::reconstruct || kind == NumpyCall::frombuffer) {
      if (is_exact_ndarray(made)) fresh_.note(budget_, made.ptr(), false, kind == NumpyCall::reconstruct);
    } else if (kind == NumpyCall::dtype) {
      fresh_.note(budget_, made.ptr(), true, false);
    }
    return made;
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
    fresh_.used_in(args.ptr());
    if (keywords && PyDict_GET_SIZE(kwargs.ptr()) != 0) {
      refuse(std::string("the payload makes an object with keyword arguments"));
    }
    PyObject *type = cls.ptr();
    if (type == reinterpret_cast<PyObject *>(&PyComplex_Type)) {
      push(make_complex(budget_, args.ptr()).release().ptr(), depth);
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
    // numpy writes an array through _reconstruct and a dtype through a call of its class.
    const std::string name = reinterpret_cast<PyTypeObject *>(type)->tp_name;
    const bool numpy = name.rfind("numpy.", 0) == 0;
    refuse("the payload makes " + name + " through " + opcode + ", a form " +
           (numpy ? "numpy" : "pickle") + " does not write for it");
  }

  // --- the machine: each opcode family in a function of its own, dispatched by step ---
  // (the opcode a template argument, so that each of step's cases is its opcode's own code)

  // PROTO, FRAME.
  template <unsigned char op>
  [[gnu::always_inline]] void frame_op() {
    if constexpr (op == kProto) {
      const std::uint64_t protocol = number(1);
      if (protocol > kHighestProtocol) {
        PyErr_Format(PyExc_ValueError, "unsupported pickle protocol: %d", static_cast<int>(protocol));
        throw py::error_already_set();
      }
      protocol_ = static_cast<int>(protocol);
      return;
    }
    // A frame's bytes are read at once (unless they lie within those read already).
    const std::uint64_t length = number(8);
    if (length > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
      PyErr_Format(PyExc_OverflowError, "FRAME length exceeds system's maximum of %zd bytes",
                   PY_SSIZE_T_MAX);
      throw py::error_already_set();
    }
    if (length <= static_cast<std::uint64_t>(read_ - at_)) return;
    if (length > static_cast<std::uint64_t>(end_ - read_)) truncated();
    at_ = read_;
    read_ += length;
  }

  // MARK, POP, POP_MARK, DUP.
  template <unsigned char op>
  [[gnu::always_inline]] void stack_op() {
    switch (op) {
      case kMark:
        if (marks_.size() == marks_.capacity()) grow(budget_, marks_);
        marks_.push_back(stack_.size());
        return;
      case kPop:
        if (above_fence() > 0) {
          fresh_.dropped(stack_.back());
          Py_DECREF(pop());
        } else if (!marks_.empty()) {
          marks_.pop_back();
        } else {
          underflow();
        }
        return;
      case kPopMark: {
        const size_t start = pop_mark();
        for (size_t i = start; i < stack_.size(); ++i) fresh_.dropped(stack_[i]);
        drop_from(start);
        return;
      }
      default:  // kDup
        if (above_fence() < 1) underflow();
        fresh_.used(stack_.back());
        if (is_filled_later(stack_.back())) named_again(stack_.back());
        push(Py_NewRef(stack_.back()), stack_.back_depth());
        return;
    }
  }

  // None, the booleans, integers and floats.
  template <unsigned char op>
  [[gnu::always_inline]] void number_op() {
    switch (op) {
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
      default:  // kBinFloat
        push_float(take(8));
        return;
    }
  }

  // Texts, byte strings (Python 2's read as texts) and byte arrays.
  template <unsigned char op>
  [[gnu::always_inline]] void text_op() {
    switch (op) {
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
        const size_t n = counted_bytes(number(op == kShortBinBytes ? 1 : op == kBinBytes ? 4 : 8));
        push_bytes(take_through(n), n);
        return;
      }
      default: {  // kByteArray8
        const size_t n = counted_bytes(number(8));
        const unsigned char *data = take_through(n);
        budget_.charge(charge_of_bytearray(n));
        push(PyByteArray_FromStringAndSize(reinterpret_cast<const char *>(data),
                                           static_cast<Py_ssize_t>(n)));
        return;
      }
    }
  }

  // Tuples, lists, dicts, sets and frozensets: made empty, made of the items above a mark or
  // the top of the stack, or filled.
  template <unsigned char op>
  [[gnu::always_inline]] void container_op() {
    switch (op) {
      case kEmptyTuple:
        push(PyTuple_New(0));
        return;
      case kEmptyList:
        budget_.charge(charge_of_list(0));
        push(PyList_New(0));
        return;
      case kEmptyDict:
        push_empty_dict();
        return;
      case kEmptySet:
        push_empty_set();
        return;
      case kTuple1:
      case kTuple2:
      case kTuple3: {
        const size_t count = static_cast<size_t>(op - kTuple1) + 1;
        if (above_fence() < count) underflow();
        used_from(stack_.size() - count);
        push_tuple(stack_.size() - count);
        return;
      }
      case kAppend:
        if (above_fence() < 1) underflow();
        fresh_.used(stack_.back());
        append_from(stack_.size() - 1);
        return;
      case kSetItem:
        if (above_fence() < 3) underflow();
        used_from(stack_.size() - 2);
        set_from(stack_.size() - 2);
        return;
      default:
        break;
    }
    // The opcodes of the items above the innermost mark.
    const size_t start = pop_mark();
    used_from(start);
    switch (op) {
      case kTuple:
        push_tuple(start);
        return;
      case kList:
        push_list(start);
        return;
      case kDict:
        push_dict_of(start);
        return;
      case kFrozenSet:
        push_frozenset_of(start);
        return;
      case kAppends:
        append_from(start);
        return;
      case kSetItems:
        set_from(start);
        return;
      default:  // kAddItems
        add_from(start);
        return;
    }
  }

  // MEMOIZE, the PUTs and the GETs.
  template <unsigned char op>
  [[gnu::always_inline]] void memo_op() {
    switch (op) {
      case kMemoize:
        memo_put(memo_.count());
        return;
      case kBinPut:
        memo_put(number(1));
        return;
      case kLongBinPut:
        memo_put(number(4));
        return;
      case kPut:
        memo_put(text_index(kPut));
        return;
      case kBinGet:
        memo_get(number(1));
        return;
      case kLongBinGet:
        memo_get(number(4));
        return;
      default:  // kGet
        memo_get(text_index(kGet));
        return;
    }
  }

  // GLOBAL, STACK_GLOBAL, REDUCE, NEWOBJ, NEWOBJ_EX; INST and OBJ are refused.
  template <unsigned char op>
  void call_op() {
    switch (op) {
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
      default:  // kInst, kObj
        if (op == kInst) {
          if (marks_.empty()) refuse(std::string("could not find MARK"));
          const std::string module = name_line(true);
          const std::string name = name_line(true);
          if (!allowed(module, name)) {
            refuse(py::str("global '{}.{}' is forbidden").format(py::str(module), py::str(name)));
          }
        }
        refuse(std::string("the payload makes an object through ") +
               (op == kInst ? "INST" : "OBJ") + ", a form pickle does not write for plain data");
    }
  }

  // The opcodes the reader does not take: persistent ids, extension codes, out-of-band
  // buffers, and bytes that are no opcode.
  [[noreturn, gnu::noinline]] static void refused_op(unsigned char op) {
    switch (op) {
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

  void step(unsigned char op) {
    switch (op) {
      case kProto:
        return frame_op<kProto>();
      case kFrame:
        return frame_op<kFrame>();
      case kStop:
        return;  // handled by run()
      case kMark:
        return stack_op<kMark>();
      case kPop:
        return stack_op<kPop>();
      case kPopMark:
        return stack_op<kPopMark>();
      case kDup:
        return stack_op<kDup>();
      case kNone:
        return number_op<kNone>();
      case kNewTrue:
        return number_op<kNewTrue>();
      case kNewFalse:
        return number_op<kNewFalse>();
      case kBinInt1:
        return number_op<kBinInt1>();
      case kBinInt2:
        return number_op<kBinInt2>();
      case kBinInt:
        return number_op<kBinInt>();
      case kLong1:
        return number_op<kLong1>();
      case kLong4:
        return number_op<kLong4>();
      case kInt:
        return number_op<kInt>();
      case kLong:
        return number_op<kLong>();
      case kFloat:
        return number_op<kFloat>();
      case kBinFloat:
        return number_op<kBinFloat>();
      case kString:
        return text_op<kString>();
      case kBinString:
        return text_op<kBinString>();
      case kShortBinString:
        return text_op<kShortBinString>();
      case kUnicode:
        return text_op<kUnicode>();
      case kShortBinUnicode:
        return text_op<kShortBinUnicode>();
      case kBinUnicode:
        return text_op<kBinUnicode>();
      case kBinUnicode8:
        return text_op<kBinUnicode8>();
      case kShortBinBytes:
        return text_op<kShortBinBytes>();
      case kBinBytes:
        return text_op<kBinBytes>();
      case kBinBytes8:
        return text_op<kBinBytes8>();
      case kByteArray8:
        return text_op<kByteArray8>();
      case kEmptyTuple:
        return container_op<kEmptyTuple>();
      case kEmptyList:
        return container_op<kEmptyList>();
      case kEmptyDict:
        return container_op<kEmptyDict>();
      case kEmptySet:
        return container_op<kEmptySet>();
      case kTuple:
        return container_op<kTuple>();
      case kTuple1:
        return container_op<kTuple1>();
      case kTuple2:
        return container_op<kTuple2>();
      case kTuple3:
        return container_op<kTuple3>();
      case kList:
        return container_op<kList>();
      case kDict:
        return container_op<kDict>();
      case kFrozenSet:
        return container_op<kFrozenSet>();
      case kAppend:
        return container_op<kAppend>();
      case kAppends:
        return container_op<kAppends>();
      case kSetItem:
        return container_op<kSetItem>();
      case kSetItems:
        return container_op<kSetItems>();
      case kAddItems:
        return container_op<kAddItems>();
      case kMemoize:
        return memo_op<kMemoize>();
      case kBinPut:
        return memo_op<kBinPut>();
      case kLongBinPut:
        return memo_op<kLongBinPut>();
      case kPut:
        return memo_op<kPut>();
      case kBinGet:
        return memo_op<kBinGet>();
      case kLongBinGet:
        return memo_op<kLongBinGet>();
      case kGet:
        return memo_op<kGet>();
      case kGlobal:
        return call_op<kGlobal>();
      case kStackGlobal:
        return call_op<kStackGlobal>();
      case kReduce:
        return call_op<kReduce>();
      case kNewObj:
        return call_op<kNewObj>();
      case kNewObjEx:
        return call_op<kNewObjEx>();
      case kInst:
        return call_op<kInst>();
      case kObj:
        return call_op<kObj>();
      case kBuild:
        return build();
      default:
        refused_op(op);
    }
  }

  const unsigned char *at_;
  const unsigned char *read_;  // the end of the bytes read so far
  int protocol_ = 0;  // as the last PROTO gave it
  const unsigned char *end_;
  size_t size_;
  Budget &budget_;
  Stack stack_;
  std::vector<size_t> marks_;
  Memo memo_;
  Keys keys_;
  // The lists, dicts and sets the stream named again (memo, DUP), each held.
  std::vector<PyObject *> renamed_;
  FreshObjects fresh_;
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
      reader.break_cycles();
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
