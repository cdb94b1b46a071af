// The group base: numeric arrays to and from JSON text, natively over the buffer.
#include "group.hpp"

namespace solvarin::group_module {

namespace {

// ---------------------------------------------------------------------------------------
// Numeric arrays as JSON text (native route over the buffer)
// ---------------------------------------------------------------------------------------

enum class ElementKind { kFloat64, kFloat32, kInt, kUInt, kBool };

struct ArrayView {
  const char *data = nullptr;
  std::vector<Py_ssize_t> shape;
  std::vector<Py_ssize_t> strides;
  ElementKind kind = ElementKind::kFloat64;
  Py_ssize_t itemsize = 8;
};

template <typename T>
T load(const char *at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

char *write_element(char *out, const ArrayView &view, const char *at) {
  switch (view.kind) {
    case ElementKind::kFloat64:
      return write_double(out, load<double>(at));
    case ElementKind::kFloat32:
      return write_double(out, static_cast<double>(load<float>(at)));
    case ElementKind::kBool:
      return load<unsigned char>(at) ? std::copy_n("true", 4, out) : std::copy_n("false", 5, out);
    case ElementKind::kInt:
      switch (view.itemsize) {
        case 1:
          return write_integer(out, load<int8_t>(at));
        case 2:
          return write_integer(out, load<int16_t>(at));
        case 4:
          return write_integer(out, load<int32_t>(at));
        default:
          return write_integer(out, load<int64_t>(at));
      }
    case ElementKind::kUInt:
      switch (view.itemsize) {
        case 1:
          return write_integer(out, load<uint8_t>(at));
        case 2:
          return write_integer(out, load<uint16_t>(at));
        case 4:
          return write_integer(out, load<uint32_t>(at));
        default:
          return write_integer(out, load<uint64_t>(at));
      }
  }
  return out;
}

char *write_newline(char *out, size_t level) {
  *out++ = '\n';
  return std::fill_n(out, level * 2, ' ');
}

// The nested-list form of the array (outermost axis first), laid out as json.dumps lays
// out the list that ndarray.tolist() gives.
char *write_axis(char *out, const ArrayView &view, const char *at, size_t axis, bool compact) {
  if (axis == view.shape.size()) return write_element(out, view, at);
  const Py_ssize_t size = view.shape[axis];
  if (size == 0) {
    *out++ = '[';
    *out++ = ']';
    return out;
  }
  const Py_ssize_t stride = view.strides[axis];
  const bool innermost = axis + 1 == view.shape.size();
  *out++ = '[';
  for (Py_ssize_t i = 0; i < size; ++i, at += stride) {
    if (i) *out++ = ',';
    if (!compact) out = write_newline(out, axis + 1);
    out = innermost ? write_element(out, view, at) : write_axis(out, view, at, axis + 1, compact);
  }
  if (!compact) out = write_newline(out, axis);
  *out++ = ']';
  return out;
}

// An upper bound of the text's length: every item (element or sub-array) of every level
// takes at most a number, a separator, a line break with its indent and a bracket pair.
size_t text_bound(const ArrayView &view) {
  size_t items = 1;
  size_t level_items = 1;
  for (Py_ssize_t size : view.shape) {
    level_items *= static_cast<size_t>(size);
    items += level_items;
  }
  return items * (kMaxNumberText + 2 * view.shape.size() + 8);
}

// The element kinds whose tolist() values the native route writes exactly; the rest
// (complex, half floats, objects, texts, other byte orders, subclasses) go the Python way.
std::optional<ArrayView> native_view(py::handle value) {
  py::object ndarray = support::module_attr("numpy", "ndarray");
  if (!Py_IS_TYPE(value.ptr(), reinterpret_cast<PyTypeObject *>(ndarray.ptr()))) return {};
  auto array = py::reinterpret_borrow<py::array>(value);
  py::dtype dtype = array.dtype();
  if (!support::truth(dtype.attr("isnative"))) return {};
  ArrayView view;
  view.itemsize = dtype.itemsize();
  switch (dtype.kind()) {
    case 'f':
      if (view.itemsize == 8) {
        view.kind = ElementKind::kFloat64;
      } else if (view.itemsize == 4) {
        view.kind = ElementKind::kFloat32;
      } else {
        return {};
      }
      break;
    case 'i':
      view.kind = ElementKind::kInt;
      break;
    case 'u':
      view.kind = ElementKind::kUInt;
      break;
    case 'b':
      view.kind = ElementKind::kBool;
      break;
    default:
      return {};
  }
  if (view.kind == ElementKind::kInt || view.kind == ElementKind::kUInt) {
    if (view.itemsize != 1 && view.itemsize != 2 && view.itemsize != 4 && view.itemsize != 8) {
      return {};
    }
  }
  view.data = static_cast<const char *>(array.data());
  for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
    view.shape.push_back(array.shape(axis));
    view.strides.push_back(array.strides(axis));
  }
  return view;
}

constexpr size_t kReleaseGilAbove = 2048;  // bytes of text; below it the switch costs more

}  // namespace

py::object array_json(py::handle value, bool compact) {
  auto view = native_view(value);
  if (!view) return json_dumps(value.attr("tolist")(), compact);
  // The text is written straight into a new str of the bound's size, then cut to length;
  // nobody else sees the object before that, so it can be filled without the GIL.
  const size_t bound = text_bound(*view);
  PyObject *text = PyUnicode_New(static_cast<Py_ssize_t>(bound), 127);
  if (!text) throw py::error_already_set();
  char *begin = reinterpret_cast<char *>(PyUnicode_1BYTE_DATA(text));
  char *end = nullptr;
  if (bound > kReleaseGilAbove) {
    py::gil_scoped_release release;
    end = write_axis(begin, *view, view->data, 0, compact);
  } else {
    end = write_axis(begin, *view, view->data, 0, compact);
  }
  if (PyUnicode_Resize(&text, end - begin) < 0) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(text);
}

namespace {

// ---------------------------------------------------------------------------------------
// Numeric arrays from JSON text (native route)
// ---------------------------------------------------------------------------------------

// Decimal to double, correctly rounded, for the digits a JSON number gives: the exact cases
// first (Clinger: at most 2^53 with a power of ten up to 1e22), then the Eisel-Lemire
// algorithm over a table of 128-bit powers of five; whatever these cannot decide (more
// than 19 digits, subnormal or overflowing results, the rare ambiguous product) is left
// to std::from_chars by the caller.
constexpr int kSmallestPowerOfFive = -342;
constexpr int kLargestPowerOfFive = 308;

// The truncated 128-bit significand of 5^q for every q of the range, high word first (for
// negative q the rounded-up reciprocal), computed once with the runtime's integers.
const uint64_t *power_of_five_table() {
  static std::vector<uint64_t> table;
  if (!table.empty()) return table.data();
  auto big = [](long long v) { return support::steal(PyLong_FromLongLong(v)); };
  auto op = [](PyObject *(*f)(PyObject *, PyObject *), py::handle a, py::handle b) {
    return support::steal(f(a.ptr(), b.ptr()));
  };
  auto bits = [](py::handle v) { return static_cast<long long>(_PyLong_NumBits(v.ptr())); };
  const py::object one = big(1);
  const py::object five = big(5);
  const py::object mask64 = op(PyNumber_Subtract, op(PyNumber_Lshift, one, big(64)), one);
  std::vector<uint64_t> built;
  built.reserve(2 * (kLargestPowerOfFive - kSmallestPowerOfFive + 1));
  for (int q = kSmallestPowerOfFive; q <= kLargestPowerOfFive; ++q) {
    py::object value;
    if (q < 0) {
      const py::object power = support::steal(PyNumber_Power(five.ptr(), big(-q).ptr(), Py_None));
      const long long z = bits(power);  // 2^z is the first power of two above 5^-q
      const long long b = q >= -27 ? z + 127 : 2 * z + 128;
      value =
          op(PyNumber_Add, op(PyNumber_FloorDivide, op(PyNumber_Lshift, one, big(b)), power), one);
      if (bits(value) > 128) value = op(PyNumber_Rshift, value, big(bits(value) - 128));
    } else {
      value = support::steal(PyNumber_Power(five.ptr(), big(q).ptr(), Py_None));
      const long long n = bits(value);
      value = n < 128 ? op(PyNumber_Lshift, value, big(128 - n))
                      : op(PyNumber_Rshift, value, big(n - 128));
    }
    built.push_back(PyLong_AsUnsignedLongLong(op(PyNumber_Rshift, value, big(64)).ptr()));
    built.push_back(PyLong_AsUnsignedLongLong(op(PyNumber_And, value, mask64).ptr()));
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  table = std::move(built);
  return table.data();
}

struct DecimalDigits {
  uint64_t significand = 0;  // the digits, without the decimal point
  int64_t exponent = 0;      // value = significand * 10^exponent
  int count = 0;             // significant digits taken
  bool exact = true;         // false once a 20th significant digit was seen

  void push(int digit) {
    if (count == 19) {
      exact = false;
      return;
    }
    significand = significand * 10 + static_cast<uint64_t>(digit);
    if (significand) ++count;
  }
};

bool eisel_lemire(const uint64_t *table, int64_t q, uint64_t w, bool negative, double &out) {
  if (q < kSmallestPowerOfFive || q > kLargestPowerOfFive) return false;
  const int leading_zeros = __builtin_clzll(w);
  w <<= leading_zeros;
  const uint64_t *entry = table + 2 * (q - kSmallestPowerOfFive);
  const unsigned __int128 first = static_cast<unsigned __int128>(w) * entry[0];
  uint64_t high = static_cast<uint64_t>(first >> 64);
  uint64_t low = static_cast<uint64_t>(first);
  constexpr uint64_t kPrecisionMask = ~uint64_t(0) >> 55;  // 52 bits + 3 kept
  if ((high & kPrecisionMask) == kPrecisionMask) {
    const unsigned __int128 second = static_cast<unsigned __int128>(w) * entry[1];
    const uint64_t carry_in = static_cast<uint64_t>(second >> 64);
    low += carry_in;
    if (carry_in > low) ++high;
    if (low == ~uint64_t(0) && (q < -27 || q > 55)) return false;
  }
  const int upper_bit = static_cast<int>(high >> 63);
  uint64_t mantissa = high >> (upper_bit + 9);
  int64_t power2 = ((217706 * q) >> 16) + 63 + upper_bit - leading_zeros + 1023;
  if (power2 <= 0) return false;  // subnormal results
  if (low <= 1 && q >= -4 && q <= 23 && (mantissa & 3) == 1 &&
      (mantissa << (upper_bit + 9)) == high) {
    mantissa &= ~uint64_t(1);  // exactly halfway: round to even
  }
  mantissa += mantissa & 1;
  mantissa >>= 1;
  if (mantissa >= (uint64_t(2) << 52)) {
    mantissa = uint64_t(1) << 52;
    ++power2;
  }
  mantissa &= ~(uint64_t(1) << 52);
  if (power2 >= 0x7FF) return false;  // overflow
  const uint64_t word =
      mantissa | (static_cast<uint64_t>(power2) << 52) | (static_cast<uint64_t>(negative) << 63);
  std::memcpy(&out, &word, sizeof out);
  return true;
}

bool fast_double(const uint64_t *table, const DecimalDigits &d, bool negative, double &out) {
  static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (!d.exact) return false;
  if (d.significand == 0) {
    out = negative ? -0.0 : 0.0;
    return true;
  }
  if (d.exponent >= -22 && d.exponent <= 22 && d.significand <= (uint64_t(1) << 53)) {
    double value = static_cast<double>(d.significand);
    value = d.exponent < 0 ? value / kPowersOfTen[-d.exponent] : value * kPowersOfTen[d.exponent];
    out = negative ? -value : value;
    return true;
  }
  return eisel_lemire(table, d.exponent, d.significand, negative, out);
}

// One element of a parsed array text, before the array's element kind is known.
struct ParsedElement {
  enum Kind : unsigned char { kBool, kInt, kReal } kind;
  union {
    int64_t integer;
    double real;
  };
};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Eight ASCII digits at once (the SWAR tests of fast number parsers).
bool eight_digits_at(const char *p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return ((v & 0xF0F0F0F0F0F0F0F0) | (((v + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4)) ==
         0x3333333333333333;
}

uint32_t eight_digits_value(const char *p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  v -= 0x3030303030303030;
  v = (v * 10) + (v >> 8);
  constexpr uint64_t kMask = 0x000000FF000000FF;
  constexpr uint64_t kMul1 = 0x000F424000000064;  // 100 + (1000000 << 32)
  constexpr uint64_t kMul2 = 0x0000271000000001;  // 1 + (10000 << 32)
  return static_cast<uint32_t>((((v & kMask) * kMul1) + (((v >> 16) & kMask) * kMul2)) >> 32);
}

// The commas of a text, eight bytes at a time (exact: a byte counts only when it is zero
// after the XOR, with no borrow between bytes).
size_t count_commas(const char *p, const char *end) {
  constexpr uint64_t kCommas = 0x2C2C2C2C2C2C2C2C;
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7F;
  size_t count = 0;
  for (; end - p >= 8; p += 8) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    const uint64_t x = v ^ kCommas;
    const uint64_t nonzero = ((x & kLow7) + kLow7) | x;
    // One high bit per comma byte; the multiply adds the eight bytes' bits into the top one.
    count += static_cast<size_t>((((~nonzero & ~kLow7) >> 7) * 0x0101010101010101) >> 56);
  }
  for (; p < end; ++p) count += *p == ',';
  return count;
}

// Parses the texts that numpy.array(json.loads(text)) turns into a rectangular boolean,
// int64 or float64 array of at least one dimension and one element. Gives up on anything
// else (empty or ragged arrays, texts, nulls, integers beyond int64, numbers that
// overflow or underflow a double, malformed JSON): the Python route decides those.
class ArrayTextParser {
 public:
  ArrayTextParser(const char *text, size_t size, const uint64_t *powers)
      : p_(text), end_(text + size), powers_(powers) {}

  bool parse() {
    // Every element but the last is followed by a comma, and an element with its comma
    // takes two bytes at least: room for all in one allocation, never more than the text
    // can hold (commas inside strings make the parse fail anyway).
    const size_t size = static_cast<size_t>(end_ - p_);
    elements_.resize(std::min(count_commas(p_, end_) + 1, size / 2 + 1));
    next_ = elements_.data();
    skip_space();
    if (p_ >= end_ || *p_ != '[' || !array(0)) return false;
    skip_space();
    if (p_ != end_ || leaf_depth_ != static_cast<int>(shape_.size())) return false;
    elements_.resize(static_cast<size_t>(next_ - elements_.data()));
    return true;
  }

  const std::vector<Py_ssize_t> &shape() const { return shape_; }
  const std::vector<ParsedElement> &elements() const { return elements_; }
  bool has_real() const { return has_real_; }
  bool has_int() const { return has_int_; }

 private:
  static constexpr int kMaxDepth = 32;  // numpy's own limit is 64; deeper texts go the Python way

  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool word(const char *text, size_t size) {
    if (static_cast<size_t>(end_ - p_) < size || std::memcmp(p_, text, size) != 0) return false;
    p_ += size;
    return true;
  }

  // At the opening bracket of an array at `depth`. Its items are either all arrays or all
  // scalars, and all arrays at one depth have the same length.
  bool array(int depth) {
    if (depth >= kMaxDepth || (leaf_depth_ != -1 && depth >= leaf_depth_)) return false;
    ++p_;
    skip_space();
    if (p_ >= end_ || *p_ == ']') return false;
    const bool of_arrays = *p_ == '[';
    if (!of_arrays) {
      if (leaf_depth_ == -1) leaf_depth_ = depth + 1;
      if (leaf_depth_ != depth + 1) return false;
    }
    Py_ssize_t count = 0;
    for (;;) {
      if (of_arrays) {
        if (p_ >= end_ || *p_ != '[' || !array(depth + 1)) return false;
      } else if (!scalar()) {
        return false;
      }
      ++count;
      skip_space();
      if (p_ >= end_) return false;
      if (*p_ == ']') break;
      if (*p_ != ',') return false;
      ++p_;
      skip_space();
    }
    ++p_;
    if (shape_.size() <= static_cast<size_t>(depth)) shape_.resize(depth + 1, -1);
    if (shape_[depth] == -1) {
      shape_[depth] = count;
    } else if (shape_[depth] != count) {
      return false;
    }
    return true;
  }

  bool push(ParsedElement element) {
    if (next_ == elements_.data() + elements_.size()) return false;
    *next_++ = element;
    return true;
  }

  bool push_real(double value) {
    has_real_ = true;
    ParsedElement element{ParsedElement::kReal, {}};
    element.real = value;
    return push(element);
  }

  bool push_bool(bool value) {
    ParsedElement element{ParsedElement::kBool, {}};
    element.integer = value ? 1 : 0;
    return push(element);
  }

  bool scalar() {
    if (p_ >= end_) return false;
    switch (*p_) {
      case 't':
        return word("true", 4) && push_bool(true);
      case 'f':
        return word("false", 5) && push_bool(false);
      case 'N':
        return word("NaN", 3) && push_real(std::nan(""));
      case 'I':
        return word("Infinity", 8) && push_real(HUGE_VAL);
      default:
        break;
    }
    if (*p_ == '-' && end_ - p_ > 1 && p_[1] == 'I') {
      return word("-Infinity", 9) && push_real(-HUGE_VAL);
    }
    return number();
  }

  // Digits into `decimal`, eight at a time where it can; the count of digits read.
  ptrdiff_t digits(DecimalDigits &decimal) {
    const char *first = p_;
    while (end_ - p_ >= 8 && decimal.count <= 11 && eight_digits_at(p_)) {
      const uint64_t before = decimal.significand;
      decimal.significand = before * 100000000 + eight_digits_value(p_);
      if (before) {
        decimal.count += 8;
      } else if (const uint64_t v = decimal.significand) {
        // The digits of a value below 10^8, counted without a loop.
        decimal.count = 1 + (v >= 10) + (v >= 100) + (v >= 1000) + (v >= 10000) + (v >= 100000) +
                        (v >= 1000000) + (v >= 10000000);
      }
      p_ += 8;
    }
    for (; p_ < end_ && is_digit(*p_); ++p_) decimal.push(*p_ - '0');
    return p_ - first;
  }

  // JSON's number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number() {
    const char *start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ >= end_ || !is_digit(*p_)) return false;
    DecimalDigits decimal;
    ptrdiff_t integer_length = 1;
    if (*p_ == '0') {
      ++p_;
    } else {
      integer_length = digits(decimal);
    }
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ >= end_ || !is_digit(*p_)) return false;
      decimal.exponent -= digits(decimal);
      integral = false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      bool negative_exponent = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) negative_exponent = *p_++ == '-';
      if (p_ >= end_ || !is_digit(*p_)) return false;
      int64_t exponent = 0;
      for (; p_ < end_ && is_digit(*p_); ++p_) {
        if (exponent < 100000) exponent = exponent * 10 + (*p_ - '0');  // far out of range already
      }
      decimal.exponent += negative_exponent ? -exponent : exponent;
      integral = false;
    }
    if (integral) {
      // Up to 18 digits the value fits; longer ones take the checked parse.
      ParsedElement element{ParsedElement::kInt, {}};
      if (integer_length <= 18) {
        const auto magnitude = static_cast<int64_t>(decimal.significand);
        element.integer = negative ? -magnitude : magnitude;
      } else {
        const auto result = std::from_chars(start, p_, element.integer);
        if (result.ec != std::errc() || result.ptr != p_) return false;
      }
      has_int_ = true;
      return push(element);
    }
    double real = 0.0;
    if (!fast_double(powers_, decimal, negative, real)) {
      const auto result = std::from_chars(start, p_, real);
      if (result.ec != std::errc() || result.ptr != p_) return false;
    }
    return push_real(real);
  }

  const char *p_;
  const char *end_;
  const uint64_t *powers_;
  int leaf_depth_ = -1;
  bool has_real_ = false;
  bool has_int_ = false;
  std::vector<Py_ssize_t> shape_;
  std::vector<ParsedElement> elements_;
  ParsedElement *next_ = nullptr;
};

template <typename T>
py::object fill_array(const ArrayTextParser &parser, T (*convert)(const ParsedElement &)) {
  py::array_t<T> array(parser.shape());
  T *out = array.mutable_data();
  const auto &elements = parser.elements();
  for (size_t i = 0; i < elements.size(); ++i) out[i] = convert(elements[i]);
  return array;
}

double element_as_real(const ParsedElement &e) {
  return e.kind == ParsedElement::kReal ? e.real : static_cast<double>(e.integer);
}
int64_t element_as_int(const ParsedElement &e) {
  return e.integer;
}
bool element_as_bool(const ParsedElement &e) {
  return e.integer != 0;
}

}  // namespace

// numpy.array(json.loads(text)): one real makes a real array, else one integer an integer
// array (booleans counting as integers), else a boolean array.
py::object array_from_json(py::handle text) {
  if (PyUnicode_Check(text.ptr())) {
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!utf8) {
      PyErr_Clear();
    } else {
      ArrayTextParser parser(utf8, static_cast<size_t>(size), power_of_five_table());
      bool parsed = false;
      try {
        if (static_cast<size_t>(size) > kReleaseGilAbove) {
          py::gil_scoped_release release;
          parsed = parser.parse();
        } else {
          parsed = parser.parse();
        }
      } catch (const std::bad_alloc &) {
        parsed = false;  // the Python route reports what memory it cannot get
      }
      if (parsed) {
        if (parser.has_real()) return fill_array<double>(parser, &element_as_real);
        if (parser.has_int()) return fill_array<int64_t>(parser, &element_as_int);
        return fill_array<bool>(parser, &element_as_bool);
      }
    }
  }
  return support::module_attr("numpy", "array")(json_loads(text));
}

}  // namespace solvarin::group_module
