// Group: the base of every device group. It holds the parameter space of one group in
// memory (flat keys, temporary overrides, a submission queue, a two-second freshness rule
// and time-stamped history reads), defines the typed text encoding in which parameter
// values travel, reads the group's extension settings, and declares the service
// operations that the fleets implement.
//
// State lives in the instance __dict__ under the names `self.__x` takes in a class body
// (`_Group__x`), and members reach each other through the object, so subclasses written in
// Python or in other modules override any of them. The encoding has a native route for
// the bulk cases (numeric arrays, plain JSON containers) and falls back to the Python
// library that defines the format (json, int(), float(), complex(), numpy.array) for
// everything it does not fully recognise, so both routes give the same texts and values.
#include <solvarin/support.hpp>

#include <charconv>
#include <cmath>
#include <cstring>

namespace py = pybind11;
namespace support = solvarin::support;

namespace {

// Functions below look the class and the helper functions up under this import path when they run,
// so a replacement set on the Python module takes effect. The text has to equal the path under
// which the module is imported.
constexpr const char *kModuleName = "solvarin_client.group.group";

// ---------------------------------------------------------------------------------------
// Python protocol helpers
// ---------------------------------------------------------------------------------------

// `mapping.get(key)`, through the mapping's own method (dict subclasses included).
py::object get_or_none(py::handle mapping, py::handle key) {
  // A missing key and a key that holds None both come back as None, and the readers further down
  // treat the two alike.
  return mapping.attr("get")(key);
}

// The text of a type tag, or an empty view for anything that is not a text or has no
// UTF-8 form (no tag is empty, so such a tag matches none).
std::string_view tag_text(py::handle tag) {
  // The returned view points into the UTF-8 form kept inside the str object, so it is valid only
  // while the tag itself is alive. Callers hold the tag for as long as they compare the view.
  if (!PyUnicode_Check(tag.ptr())) return {};
  Py_ssize_t size = 0;
  const char *utf8 = PyUnicode_AsUTF8AndSize(tag.ptr(), &size);
  if (!utf8) {
    // The failure is answered with an empty view, so the pending Python error has to go; left set,
    // it would surface at some later, unrelated call.
    PyErr_Clear();
    return {};
  }
  return {utf8, static_cast<size_t>(size)};
}

// ---------------------------------------------------------------------------------------
// Declared argument types
// ---------------------------------------------------------------------------------------

void require_text(py::handle value, const char *name) {
  support::require_exact(value, &PyUnicode_Type, name);
}
void require_text_or_none(py::handle value, const char *name) {
  support::require_exact_or_none(value, &PyUnicode_Type, name);
}
void require_dict(py::handle value, const char *name) {
  support::require_exact(value, &PyDict_Type, name);
}
void require_dict_or_none(py::handle value, const char *name) {
  support::require_exact_or_none(value, &PyDict_Type, name);
}
void require_list(py::handle value, const char *name) {
  support::require_exact(value, &PyList_Type, name);
}
void require_list_or_none(py::handle value, const char *name) {
  support::require_exact_or_none(value, &PyList_Type, name);
}

// ---------------------------------------------------------------------------------------
// Number texts (native)
// ---------------------------------------------------------------------------------------

// The longest text write_double gives ("-2.2250738585072014e-308") and a margin.
constexpr size_t kMaxNumberText = 32;

// Writes the text of repr(float) for a double, with JSON's words for the non-finite values,
// and returns the end; `out` needs kMaxNumberText bytes of room. std::to_chars gives the
// shortest round-trip digits (the nearest of several, as Python's dtoa does) in the form
// d[.ddd]e±XX, which is already float.__repr__'s text outside the decimal exponents -4..15;
// inside them the digits are laid out positionally, with ".0" when no fraction is left.
char *write_double(char *out, double x) {
  // The non-finite values leave first because the layout code below searches for an exponent mark,
  // which their texts do not have.
  if (std::isnan(x)) return std::copy_n("NaN", 3, out);
  if (std::isinf(x))
    return x > 0 ? std::copy_n("Infinity", 8, out) : std::copy_n("-Infinity", 9, out);
  // The scientific form has at least two exponent digits, which the search for the mark relies on:
  // 1234.5 gives "1.2345e+03" and 1e-300 gives "1e-300".
  char *end = std::to_chars(out, out + kMaxNumberText, x, std::chars_format::scientific).ptr;
  char *mark = end - 4;  // "e+XX" or, with three exponent digits, one further left
  if (*mark != 'e') --mark;
  // The digits start two characters after the mark, behind the 'e' and the sign. The sign is
  // applied afterwards, so "e-03" is read as 3 and becomes -3.
  int exponent = 0;
  for (const char *p = mark + 2; p < end; ++p) exponent = exponent * 10 + (*p - '0');
  if (mark[1] == '-') exponent = -exponent;
  // repr uses the exponent form from 1e16 upwards and below 1e-4, so those texts are already
  // finished: 1e16 stays "1e+16", while 0.0001 goes on to the positional layout.
  if (exponent < -4 || exponent >= 16) return end;

  // The layout works on digits only, so a minus sign is stepped over and stays where it is.
  // Negative zero arrives as "-0e+00" and leaves as "-0.0".
  char *first = out + (*out == '-');  // the first digit
  // Counts the digits after the point. A single digit has no point, so the distance to the mark is
  // 1 and the count 0; "1.2345" has distance 6, less the first digit and the point, which gives 4.
  const int fraction = mark - first > 1 ? static_cast<int>(mark - first - 2) : 0;
  if (exponent < 0) {
    // d.ddd -> 0.000dddd: the digits move right by 1 - exponent places.
    const int shift = 1 - exponent;
    // Traced for 0.00123, written as "1.23e-03": shift is 4, the point is squeezed out to leave
    // "123", those three digits move to offset 4, and "0." with shift - 2 = 2 zeros fills the gap.
    // The end is 3 + 4 = 7 characters from the first digit.
    char *digits_end = mark;
    if (fraction) {
      std::memmove(first + 1, first + 2, static_cast<size_t>(fraction));
      --digits_end;
    }
    // Source and target overlap whenever there are more digits than places to move, so this has to
    // be memmove and not memcpy.
    std::memmove(first + shift, first, static_cast<size_t>(digits_end - first));
    first[0] = '0';
    first[1] = '.';
    std::fill_n(first + 2, shift - 2, '0');
    return digits_end + shift;
  }
  // Some digits stay behind the point. For "1.2345e+03" the fraction is 4 and the exponent 3:
  // "234" moves one place left over the point, a new point goes in at offset 4, and the "5"
  // already stands where it belongs, giving "1234.5".
  if (fraction > exponent) {
    // d.dddddd -> ddd.dddd: the point moves right by `exponent` places.
    std::memmove(first + 1, first + 2, static_cast<size_t>(exponent));
    first[1 + exponent] = '.';
    // Moving the point leaves the number of characters before the mark unchanged, so the old mark
    // is the new end.
    return mark;
  }
  // Every digit is before the point: zeros up to it, then ".0".
  if (fraction) std::memmove(first + 1, first + 2, static_cast<size_t>(fraction));
  // For 1200.0 the text is "1.2e+03": closing up gives "12", exponent - fraction = 2 zeros make
  // "1200", and ".0" follows so that the text still reads back as a float and not as an integer.
  char *p = first + 1 + fraction;
  p = std::fill_n(p, exponent - fraction, '0');
  *p++ = '.';
  *p++ = '0';
  return p;
}

// The longest 64-bit integer text has 20 characters, which is inside the limit, so the conversion
// cannot run out of room. One-byte types are written as numbers too, not as characters.
template <typename Int>
char *write_integer(char *out, Int value) {
  return std::to_chars(out, out + kMaxNumberText, value).ptr;
}

void append_double(std::string &out, double x) {
  char buffer[kMaxNumberText];
  out.append(buffer, write_double(buffer, x));
}

template <typename Int>
void append_integer(std::string &out, Int value) {
  char buffer[kMaxNumberText];
  out.append(buffer, write_integer(buffer, value));
}

// ---------------------------------------------------------------------------------------
// JSON text as written (native route for plain containers)
// ---------------------------------------------------------------------------------------

void append_indent(std::string &out, int level) {
  // Two spaces per level, the layout json.dumps gives for indent=2; level 0 gives a bare line
  // break, as before the outermost closing bracket.
  out += '\n';
  out.append(static_cast<size_t>(level) * 2, ' ');
}

// Escapes as json.dumps(ensure_ascii=False) does: the quotation mark, the backslash and
// the control characters below U+0020; everything else is written as it is.
bool append_json_string(std::string &out, PyObject *text) {
  // False means that the text could not be written, and the caller then gives up the whole native
  // attempt, so nothing has to be undone in the output here.
  Py_ssize_t size = 0;
  const char *utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  if (!utf8) {
    PyErr_Clear();  // lone surrogates: the Python route writes them
    return false;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Characters that need no escape are gathered into runs and copied in one append. For a"b the
  // run "a" is copied at the quotation mark, the escape follows, and "b" is copied after the loop.
  const char *run = utf8;
  const char *end = utf8 + size;
  for (const char *p = utf8; p < end; ++p) {
    // The byte is compared as unsigned because the bytes of a multi-byte UTF-8 character are 0x80
    // and above; as a signed char they would be negative and be taken for control characters.
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, p);
    run = p + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(run, end);
  out += '"';
  return true;
}

// int.__repr__, through the runtime so that its digit limit applies.
bool append_python_int(std::string &out, PyObject *value) {
  // Values inside 64 bits take the short way without a Python text. The overflow flag tells an
  // integer that is too large from a real failure, which is reported as -1 with an error set; a
  // plain -1 has no error and is written normally.
  int overflow = 0;
  const long long small = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (!overflow) {
    if (small == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    append_integer(out, small);
    return true;
  }
  // The slot of int itself is called, not the value's own repr, so an integer subclass such as an
  // IntEnum member is written as its digits.
  PyObject *text = PyLong_Type.tp_repr(value);
  if (!text) {
    PyErr_Clear();  // beyond the digit limit: the Python route raises the runtime's error
    return false;
  }
  Py_ssize_t size = 0;
  const char *utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  // The characters are copied into the output before the temporary text is released, because the
  // pointer belongs to that object.
  if (utf8) out.append(utf8, static_cast<size_t>(size));
  Py_DECREF(text);
  return utf8 != nullptr;
}

// Writes the plain JSON kinds the way json.dumps does. Anything it does not fully
// recognise (subclasses of the containers, other kinds, cycles, deep nesting) makes it
// give up, and the caller takes the Python route, which also gives the runtime's errors.
class JsonWriter {
 public:
  explicit JsonWriter(bool compact) : compact_(compact) {}

  // Recursive entry point; level is the nesting depth of the value. True and False are tested by
  // identity before the integer test, because bool is a subclass of int and would otherwise be
  // written as 1 or 0. After a false result the output holds a partial text.
  bool write(PyObject *value, int level) {
    if (value == Py_None) {
      out_ += "null";
    } else if (value == Py_True) {
      out_ += "true";
    } else if (value == Py_False) {
      out_ += "false";
    } else if (PyUnicode_Check(value)) {
      return append_json_string(out_, value);
    } else if (PyLong_Check(value)) {
      return append_python_int(out_, value);
    } else if (PyFloat_Check(value)) {
      append_double(out_, PyFloat_AS_DOUBLE(value));
    } else if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) {
      return write_sequence(value, level);
    } else if (PyDict_CheckExact(value)) {
      return write_dict(value, level);
    } else {
      return false;
    }
    return true;
  }

  // Meaningful only after write() has returned true.
  std::string &text() { return out_; }

 private:
  // Bounds the recursion, and with it the stack. A list that contains itself also ends here: it
  // reaches level 200, the attempt is dropped, and json deals with the cycle.
  static constexpr int kMaxDepth = 200;

  bool write_sequence(PyObject *sequence, int level) {
    if (level >= kMaxDepth) return false;
    // These macros read the storage of a list or tuple directly, which is allowed because write()
    // passes on only those exact types. The items are borrowed; nothing on this route runs user
    // code that could change the container meanwhile.
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(sequence);
    // An empty sequence stays "[]" in the indented layout as well, without a line break between
    // the brackets, as json.dumps writes it.
    if (size == 0) {
      out_ += "[]";
      return true;
    }
    PyObject **items = PySequence_Fast_ITEMS(sequence);
    out_ += '[';
    for (Py_ssize_t i = 0; i < size; ++i) {
      if (i) out_ += ',';
      // Items are indented one level deeper than the bracket that holds them, and the closing
      // bracket returns to the level of the container. In the compact form [1,2] has no white
      // space at all.
      if (!compact_) append_indent(out_, level + 1);
      if (!write(items[i], level + 1)) return false;
    }
    if (!compact_) append_indent(out_, level);
    out_ += ']';
    return true;
  }

  // JSON allows only texts as keys, so numbers, booleans and None are written in quotation marks,
  // as json.dumps does: {1.5: 2} gives {"1.5":2}. The identity tests come before the integer test
  // for the same reason as in write(). A key of another kind, such as a tuple, ends the native
  // attempt.
  bool write_key(PyObject *key) {
    if (PyUnicode_Check(key)) return append_json_string(out_, key);
    out_ += '"';
    if (PyFloat_Check(key)) {
      append_double(out_, PyFloat_AS_DOUBLE(key));
    } else if (key == Py_True) {
      out_ += "true";
    } else if (key == Py_False) {
      out_ += "false";
    } else if (key == Py_None) {
      out_ += "null";
    } else if (PyLong_Check(key)) {
      if (!append_python_int(out_, key)) return false;
    } else {
      return false;
    }
    out_ += '"';
    return true;
  }

  bool write_dict(PyObject *dict, int level) {
    if (level >= kMaxDepth) return false;
    if (PyDict_GET_SIZE(dict) == 0) {
      out_ += "{}";
      return true;
    }
    out_ += '{';
    // The walk follows insertion order, and its cursor is valid only while the dict is not
    // changed. Two keys with the same text, such as 1 and "1", are both written.
    Py_ssize_t position = 0;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    bool first = true;
    while (PyDict_Next(dict, &position, &key, &value)) {
      if (!first) out_ += ',';
      first = false;
      if (!compact_) append_indent(out_, level + 1);
      if (!write_key(key)) return false;
      // Only the separator after a key differs between the layouts. The comma has no space after
      // it in either, which is also what json.dumps does once an indent is given.
      out_ += compact_ ? ":" : ": ";
      if (!write(value, level + 1)) return false;
    }
    if (!compact_) append_indent(out_, level);
    out_ += '}';
    return true;
  }

  bool compact_;
  std::string out_;
};

// Decodes strictly and hands over the new reference; a failed decode leaves as the Python error it
// set.
py::str text_from_utf8(const std::string &text) {
  PyObject *decoded =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
  if (!decoded) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

// The reference layout: json.dumps with compact separators, or indented by two spaces;
// characters outside ASCII as they are.
py::object json_dumps_python(py::handle value, bool compact) {
  py::object dumps = support::module_attr("json", "dumps");
  if (compact) {
    return dumps(value, py::arg("ensure_ascii") = false,
                 py::arg("separators") = py::make_tuple(",", ":"));
  }
  return dumps(value, py::arg("ensure_ascii") = false, py::arg("indent") = 2);
}

// A native attempt that gives up may have written half a text. That text is discarded with the
// writer, and the Python route starts again from the value itself.
py::object json_dumps(py::handle value, bool compact) {
  JsonWriter writer(compact);
  if (writer.write(value.ptr(), 0)) return text_from_utf8(writer.text());
  return json_dumps_python(value, compact);
}

py::object json_loads(py::handle text) {
  return support::module_attr("json", "loads")(text);
}

// ---------------------------------------------------------------------------------------
// Numeric arrays as JSON text (native route over the buffer)
// ---------------------------------------------------------------------------------------

enum class ElementKind { kFloat64, kFloat32, kInt, kUInt, kBool };

// A borrowed description of an array's memory: it owns no data, so the array has to outlive it.
// Strides are in bytes and may be negative; data points at the element with index zero on every
// axis, so a reversed float64 array has stride -8 and starts at its last stored item.
struct ArrayView {
  const char *data = nullptr;
  std::vector<Py_ssize_t> shape;
  std::vector<Py_ssize_t> strides;
  ElementKind kind = ElementKind::kFloat64;
  Py_ssize_t itemsize = 8;
};

// Copies the bytes instead of casting the pointer, since an element of a strided view need not be
// aligned for its type.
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
    // The value is widened first because tolist() gives Python floats: a float32 of 0.1 is written
    // as 0.10000000149011612 and not as 0.1.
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
        // native_view() admits widths of 1, 2, 4 and 8 bytes only, so the default case here and in
        // the unsigned branch is the 8-byte one.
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

// The counterpart of append_indent() for a raw buffer. It checks no limit; the room was reserved
// by text_bound().
char *write_newline(char *out, size_t level) {
  *out++ = '\n';
  return std::fill_n(out, level * 2, ' ');
}

// The nested-list form of the array (outermost axis first), laid out as json.dumps lays
// out the list that ndarray.tolist() gives.
char *write_axis(char *out, const ArrayView &view, const char *at, size_t axis, bool compact) {
  // True only for a zero-dimensional array, whose tolist() is a bare scalar and so has no
  // brackets. Otherwise the recursion ends one axis earlier, where elements are written directly
  // without a further call for each.
  if (axis == view.shape.size()) return write_element(out, view, at);
  const Py_ssize_t size = view.shape[axis];
  // An axis of length zero closes at once, in both layouts: shape (2, 0) gives [[],[]] in compact
  // form, and shape (0, 3) gives [] because the inner axis is not reached.
  if (size == 0) {
    *out++ = '[';
    *out++ = ']';
    return out;
  }
  // The step is in bytes, so transposed, sliced and reversed views are written in index order
  // without being copied first.
  const Py_ssize_t stride = view.strides[axis];
  const bool innermost = axis + 1 == view.shape.size();
  *out++ = '[';
  for (Py_ssize_t i = 0; i < size; ++i, at += stride) {
    if (i) *out++ = ',';
    // The axis number is also the nesting level of the bracket, so items are indented by axis + 1
    // and the closing bracket by axis.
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
  // The count starts at 1 for the outermost value and adds the items of each level. Shape (2, 3)
  // gives 1 + 2 + 6 = 9 items of 32 + 4 + 8 = 44 bytes, a bound of 396. The writers above check no
  // limit, so any longer form of output needs a larger bound here.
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
  // The type has to be ndarray itself. A subclass can bring its own tolist(), and the fallback in
  // array_json() calls that method.
  if (!Py_IS_TYPE(value.ptr(), reinterpret_cast<PyTypeObject *>(ndarray.ptr()))) return {};
  auto array = py::reinterpret_borrow<py::array>(value);
  py::dtype dtype = array.dtype();
  // load() reads the bytes in the machine's own order, so an array stored in the other order
  // cannot be read by it.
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
        // Half precision (2 bytes) and extended precision have no loader here, so they end the
        // native attempt.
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
  // write_element() picks the loader by width and takes every width it does not name as 8 bytes,
  // so other widths have to be turned away here.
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

// When an array is written, this is compared with the upper bound of the text; when one is read,
// with the length of the text given.
constexpr size_t kReleaseGilAbove = 2048;  // bytes of text; below it the switch costs more

py::object array_json(py::handle value, bool compact) {
  auto view = native_view(value);
  if (!view) return json_dumps(value.attr("tolist")(), compact);
  // The text is written straight into a new str of the bound's size, then cut to length;
  // nobody else sees the object before that, so it can be filled without the GIL.
  const size_t bound = text_bound(*view);
  // A maximum character of 127 asks for an ASCII str with one byte per character, so the buffer
  // can be filled through a char pointer. This holds because numbers, the words for booleans and
  // non-finite values, brackets, commas and white space are all ASCII.
  PyObject *text = PyUnicode_New(static_cast<Py_ssize_t>(bound), 127);
  if (!text) throw py::error_already_set();
  char *begin = reinterpret_cast<char *>(PyUnicode_1BYTE_DATA(text));
  char *end = nullptr;
  // write_axis() and what it calls touch only raw memory and the view, with no Python API call;
  // that has to stay so for the lock to be given up here.
  if (bound > kReleaseGilAbove) {
    py::gil_scoped_release release;
    end = write_axis(begin, *view, view->data, 0, compact);
  } else {
    end = write_axis(begin, *view, view->data, 0, compact);
  }
  // The call takes the address of the pointer because shrinking may move the object; the old
  // pointer and begin must not be used afterwards. It also requires that no other reference to the
  // str exists.
  if (PyUnicode_Resize(&text, end - begin) < 0) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(text);
}

// ---------------------------------------------------------------------------------------
// Numeric arrays from JSON text (native route)
// ---------------------------------------------------------------------------------------

// Decimal to double, correctly rounded, for the digits a JSON number gives: the exact cases
// first (Clinger: at most 2^53 with a power of ten up to 1e22), then the Eisel-Lemire
// algorithm over a table of 128-bit powers of five; whatever these cannot decide (more
// than 19 digits, subnormal or overflowing results, the rare ambiguous product) is left
// to std::from_chars by the caller.
constexpr int kSmallestPowerOfFive = -342;
// Beyond these limits eisel_lemire() declines. At the upper end nothing is lost: even a
// significand of 1 times 10^309 is above the largest double, about 1.8e308.
constexpr int kLargestPowerOfFive = 308;

// The truncated 128-bit significand of 5^q for every q of the range, high word first (for
// negative q the rounded-up reciprocal), computed once with the runtime's integers.
const uint64_t *power_of_five_table() {
  // Filled on the first call with two words for each of the 651 exponents and then reused. The
  // first call works with Python integers, and the static vector has no lock of its own, so the
  // function must be called with the GIL held.
  static std::vector<uint64_t> table;
  if (!table.empty()) return table.data();
  auto big = [](long long v) { return support::steal(PyLong_FromLongLong(v)); };
  auto op = [](PyObject *(*f)(PyObject *, PyObject *), py::handle a, py::handle b) {
    return support::steal(f(a.ptr(), b.ptr()));
  };
  auto bits = [](py::handle v) { return static_cast<long long>(_PyLong_NumBits(v.ptr())); };
  const py::object one = big(1);
  const py::object five = big(5);
  // The low 64 bits of a 128-bit value, used below to split each entry into two words.
  const py::object mask64 = op(PyNumber_Subtract, op(PyNumber_Lshift, one, big(64)), one);
  std::vector<uint64_t> built;
  built.reserve(2 * (kLargestPowerOfFive - kSmallestPowerOfFive + 1));
  for (int q = kSmallestPowerOfFive; q <= kLargestPowerOfFive; ++q) {
    py::object value;
    if (q < 0) {
      // For q = -1 the power is 5, which has z = 3 bits, so b is 130. 2^130 / 5 rounded down, plus
      // 1, has exactly 128 bits: the high word is 0xCCCCCCCCCCCCCCCC and the low word ends in CD
      // instead of CC.
      const py::object power = support::steal(PyNumber_Power(five.ptr(), big(-q).ptr(), Py_None));
      const long long z = bits(power);  // 2^z is the first power of two above 5^-q
      const long long b = q >= -27 ? z + 127 : 2 * z + 128;
      value =
          op(PyNumber_Add, op(PyNumber_FloorDivide, op(PyNumber_Lshift, one, big(b)), power), one);
      // For q below -27 the larger b gives more than 128 bits; the surplus low bits are cut off
      // after the rounding up, which keeps the top 128.
      if (bits(value) > 128) value = op(PyNumber_Rshift, value, big(bits(value) - 128));
    } else {
      // Positive powers are shifted until their top bit is bit 127: 5 has 3 bits, moves up by 125
      // and gives the high word 0xA000000000000000. Up to 5^55 the power fits into 128 bits and is
      // exact; larger ones lose their low bits, which eisel_lemire() takes into account.
      value = support::steal(PyNumber_Power(five.ptr(), big(q).ptr(), Py_None));
      const long long n = bits(value);
      value = n < 128 ? op(PyNumber_Lshift, value, big(128 - n))
                      : op(PyNumber_Rshift, value, big(n - 128));
    }
    // High word first: eisel_lemire() reads it as entry[0] and the low word as entry[1].
    built.push_back(PyLong_AsUnsignedLongLong(op(PyNumber_Rshift, value, big(64)).ptr()));
    built.push_back(PyLong_AsUnsignedLongLong(op(PyNumber_And, value, mask64).ptr()));
  }
  // The check comes before the table is taken over, so after a failure the static vector is still
  // empty and the next call builds it again.
  if (PyErr_Occurred()) throw py::error_already_set();
  table = std::move(built);
  return table.data();
}

struct DecimalDigits {
  uint64_t significand = 0;  // the digits, without the decimal point
  int64_t exponent = 0;      // value = significand * 10^exponent
  int count = 0;             // significant digits taken
  bool exact = true;         // false once a 20th significant digit was seen

  // Leading zeros leave the significand at 0 and are not counted, so the fraction digits of
  // 0.00012 use up only 2 of the 19 places. Nineteen digits fit into 64 bits; a further one is
  // dropped and clears exact, after which fast_double() refuses the value.
  void push(int digit) {
    if (count == 19) {
      exact = false;
      return;
    }
    significand = significand * 10 + static_cast<uint64_t>(digit);
    if (significand) ++count;
  }
};

// Computes w * 10^q by multiplying w with the stored significand of 5^q and keeping the power of
// two apart. False means undecided, not malformed. w must not be 0, because the count of leading
// zeros is undefined for it; fast_double() deals with zero before calling.
bool eisel_lemire(const uint64_t *table, int64_t q, uint64_t w, bool negative, double &out) {
  if (q < kSmallestPowerOfFive || q > kLargestPowerOfFive) return false;
  const int leading_zeros = __builtin_clzll(w);
  // Moving the top bit of w to bit 63 makes the product of the two normalised factors at least
  // 2^126, so its leading bit is bit 127 or bit 126.
  w <<= leading_zeros;
  const uint64_t *entry = table + 2 * (q - kSmallestPowerOfFive);
  const unsigned __int128 first = static_cast<unsigned __int128>(w) * entry[0];
  uint64_t high = static_cast<uint64_t>(first >> 64);
  uint64_t low = static_cast<uint64_t>(first);
  constexpr uint64_t kPrecisionMask = ~uint64_t(0) >> 55;  // 52 bits + 3 kept
  // Only when the nine low bits of the high word are all ones could the part left out so far carry
  // into the bits that are kept. The second multiplication is therefore needed for few inputs.
  if ((high & kPrecisionMask) == kPrecisionMask) {
    const unsigned __int128 second = static_cast<unsigned __int128>(w) * entry[1];
    const uint64_t carry_in = static_cast<uint64_t>(second >> 64);
    low += carry_in;
    // After an unsigned addition a sum smaller than one of its terms means that it wrapped, so the
    // carry goes into the high word.
    if (carry_in > low) ++high;
    // Still undecided: the low word is all ones, and outside -27..55 the table entry is itself
    // only an approximation, so one more carry cannot be ruled out.
    if (low == ~uint64_t(0) && (q < -27 || q > 55)) return false;
  }
  const int upper_bit = static_cast<int>(high >> 63);
  // Keeps 54 bits whichever of the two places the leading bit has: the 53 bits of a double and one
  // more for rounding.
  uint64_t mantissa = high >> (upper_bit + 9);
  // 217706 / 65536 is close to log2(10), so the shifted product is the binary exponent of 10^q
  // rounded down. For w = 1 and q = 0 there are 63 leading zeros and the result is 0 + 63 + 0 - 63
  // + 1023 = 1023, the biased exponent of 1.0.
  int64_t power2 = ((217706 * q) >> 16) + 63 + upper_bit - leading_zeros + 1023;
  if (power2 <= 0) return false;  // subnormal results
  // Recognises an exact tie: the rounding bit is set, the bit above it is clear, and shifting back
  // shows that no set bit was lost. Clearing the rounding bit keeps the even neighbour; the step
  // below would otherwise round up.
  if (low <= 1 && q >= -4 && q <= 23 && (mantissa & 3) == 1 &&
      (mantissa << (upper_bit + 9)) == high) {
    mantissa &= ~uint64_t(1);  // exactly halfway: round to even
  }
  mantissa += mantissa & 1;
  mantissa >>= 1;
  // Rounding up can carry through all 53 bits. The mantissa is then a power of two, so it is reset
  // to its leading bit and the exponent grows by one.
  if (mantissa >= (uint64_t(2) << 52)) {
    mantissa = uint64_t(1) << 52;
    ++power2;
  }
  // A normal double does not store its leading bit, so it is removed before the word is put
  // together: sign in bit 63, exponent from bit 52, fraction below.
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
  // Digits were dropped, so the significand is only a prefix of the number and no exact result can
  // be built from it.
  if (!d.exact) return false;
  // Zero is settled here, whatever its exponent, because eisel_lemire() cannot take it. The sign
  // is kept, so "-0.0" gives negative zero.
  if (d.significand == 0) {
    out = negative ? -0.0 : 0.0;
    return true;
  }
  // Both operands are exact doubles in this range, so the single multiplication or division rounds
  // once and is correct. "12.5" arrives as 125 with exponent -1 and becomes 125 / 10.
  if (d.exponent >= -22 && d.exponent <= 22 && d.significand <= (uint64_t(1) << 53)) {
    double value = static_cast<double>(d.significand);
    // Negative exponents divide by the positive power, since 0.1 and its like have no exact double
    // and multiplying by them would round twice.
    value = d.exponent < 0 ? value / kPowersOfTen[-d.exponent] : value * kPowersOfTen[d.exponent];
    out = negative ? -value : value;
    return true;
  }
  return eisel_lemire(table, d.exponent, d.significand, negative, out);
}

// One element of a parsed array text, before the array's element kind is known.
struct ParsedElement {
  // The kind tells which union member is set: real for kReal, integer for the other two, where a
  // boolean is stored as 0 or 1.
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
  // A digit byte has high nibble 3 and keeps it when 6 is added: '5' is 0x35 and then 0x3B, which
  // combine to 0x33. ':' is 0x3A and becomes 0x40, giving 0x34, so it fails. A byte large enough
  // to carry into its neighbour already fails by its own high nibble.
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return ((v & 0xF0F0F0F0F0F0F0F0) | (((v + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4)) ==
         0x3333333333333333;
}

// Needs eight digits already confirmed by eight_digits_at() and a little-endian machine, so that
// the first character is the lowest byte. "12345678" becomes the pairs 12, 34, 56 and 78 in every
// second byte; the two multiplications then add 12000000 + 5600 and 340000 + 78 in the upper half
// of the word.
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
    // Turns each comma byte into zero and any other byte into something else.
    const uint64_t x = v ^ kCommas;
    // Sets the high bit of each byte that is not zero. The sum of two 7-bit values is at most
    // 0xFE, so no byte carries into the next; the OR covers a byte whose only set bit is the high
    // one.
    const uint64_t nonzero = ((x & kLow7) + kLow7) | x;
    // One high bit per comma byte; the multiply adds the eight bytes' bits into the top one.
    count += static_cast<size_t>((((~nonzero & ~kLow7) >> 7) * 0x0101010101010101) >> 56);
  }
  // The last bytes, fewer than eight, are counted singly. "[1,2,3]" has seven characters, so this
  // loop alone counts its 2 commas.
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
    // push() writes through this pointer, so the vector must not be resized until the parse is
    // over.
    next_ = elements_.data();
    skip_space();
    // The outermost value has to be an array; a bare number is left to the Python route, which
    // makes a zero-dimensional array of it.
    if (p_ >= end_ || *p_ != '[' || !array(0)) return false;
    skip_space();
    // Rejects text after the closing bracket and asks for as many axes as there are brackets
    // around a scalar.
    if (p_ != end_ || leaf_depth_ != static_cast<int>(shape_.size())) return false;
    elements_.resize(static_cast<size_t>(next_ - elements_.data()));
    return true;
  }

  // The results below are meaningful only after parse() has returned true; a failed attempt can
  // leave partly filled vectors and flags.
  const std::vector<Py_ssize_t> &shape() const { return shape_; }
  const std::vector<ParsedElement> &elements() const { return elements_; }
  bool has_real() const { return has_real_; }
  bool has_int() const { return has_int_; }

 private:
  static constexpr int kMaxDepth = 32;  // numpy's own limit is 64; deeper texts go the Python way

  // These four characters are the white space JSON allows; any other blank makes the parse fail.
  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // Moves on only after a full match. What follows the word is judged by array(): in "[truex]" the
  // x is neither a comma nor a bracket, so the text is refused.
  bool word(const char *text, size_t size) {
    if (static_cast<size_t>(end_ - p_) < size || std::memcmp(p_, text, size) != 0) return false;
    p_ += size;
    return true;
  }

  // At the opening bracket of an array at `depth`. Its items are either all arrays or all
  // scalars, and all arrays at one depth have the same length.
  bool array(int depth) {
    // leaf_depth_ is the number of brackets around a scalar, fixed by the first one found. In
    // [[1],[[2]]] the 1 sets it to 2, and the third bracket then opens at depth 2, which is
    // refused as ragged.
    if (depth >= kMaxDepth || (leaf_depth_ != -1 && depth >= leaf_depth_)) return false;
    ++p_;
    skip_space();
    // An empty array has no element from which the type of the result could be told, so it is left
    // to numpy.
    if (p_ >= end_ || *p_ == ']') return false;
    // The first item decides for the whole array. [[1],2] fails at the 2, which does not open a
    // bracket, and [1,[2]] fails at the inner bracket, which is not a scalar.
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
      // After a comma another item is required, so the closing bracket in "[1,]" is handed to
      // scalar() or to the bracket test and fails there.
      skip_space();
    }
    ++p_;
    // Inner arrays close before outer ones, so the vector is first sized by the innermost axis,
    // with -1 for the outer lengths still open. [[1,2],[3,4]] gives {-1, 2} after the first row,
    // compares the second row with 2, and ends as {2, 2}.
    if (shape_.size() <= static_cast<size_t>(depth)) shape_.resize(depth + 1, -1);
    if (shape_[depth] == -1) {
      shape_[depth] = count;
    } else if (shape_[depth] != count) {
      return false;
    }
    return true;
  }

  bool push(ParsedElement element) {
    // The room was fixed by parse(); a further element makes the parse fail instead of growing the
    // vector, which would leave next_ pointing at old memory.
    if (next_ == elements_.data() + elements_.size()) return false;
    *next_++ = element;
    return true;
  }

  bool push_real(double value) {
    // A single real is enough to make the whole result a float64 array, so the flag is set as soon
    // as one is read.
    has_real_ = true;
    ParsedElement element{ParsedElement::kReal, {}};
    element.real = value;
    return push(element);
  }

  // Sets neither type flag, so an array holding only booleans leaves both false and becomes a
  // boolean array.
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
        // NaN and the two infinities are not in the JSON standard, but json.loads accepts them and
        // the writer above produces them, so they have to be read back.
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
    // Eight digits are taken only while at most 11 are counted, because 11 + 8 = 19 is the most
    // that fits. From there push() takes over and notices a 20th digit.
    while (end_ - p_ >= 8 && decimal.count <= 11 && eight_digits_at(p_)) {
      const uint64_t before = decimal.significand;
      decimal.significand = before * 100000000 + eight_digits_value(p_);
      // With something already in front, all eight digits are significant, zeros included. With
      // nothing in front, leading zeros must not be counted: "00001234" adds 4, and eight zeros
      // leave the count at 0.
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
    // Counts every character read, including leading zeros, because number() needs the places
    // behind the point and not the significant digits.
    return p_ - first;
  }

  // JSON's number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number() {
    // Kept so that std::from_chars can read the number again from its first character, the minus
    // sign included.
    const char *start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ >= end_ || !is_digit(*p_)) return false;
    DecimalDigits decimal;
    ptrdiff_t integer_length = 1;
    // A leading zero stands alone in JSON. "012" ends here after the 0, and array() then refuses
    // the 1 that follows.
    if (*p_ == '0') {
      ++p_;
    } else {
      integer_length = digits(decimal);
    }
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ >= end_ || !is_digit(*p_)) return false;
      // Each digit behind the point lowers the exponent by one: "1.25" gives significand 125 and
      // exponent -2. The integer digits are already in the same significand, so the order of the
      // two calls matters.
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
      // json.loads gives a float for any number with a point or an exponent, so 1e3 counts as a
      // real even though its value is whole.
      integral = false;
    }
    if (integral) {
      // Up to 18 digits the value fits; longer ones take the checked parse.
      ParsedElement element{ParsedElement::kInt, {}};
      if (integer_length <= 18) {
        const auto magnitude = static_cast<int64_t>(decimal.significand);
        element.integer = negative ? -magnitude : magnitude;
      } else {
        // Takes the value up to the limits of int64: 9223372036854775807 passes, while
        // 9223372036854775808 is out of range and sends the whole text to the Python route.
        const auto result = std::from_chars(start, p_, element.integer);
        if (result.ec != std::errc() || result.ptr != p_) return false;
      }
      has_int_ = true;
      return push(element);
    }
    double real = 0.0;
    if (!fast_double(powers_, decimal, negative, real)) {
      // Decides what fast_double() left open, from the full text and not from the shortened
      // significand. A result out of range is an error here, and the Python route then settles the
      // value.
      const auto result = std::from_chars(start, p_, real);
      if (result.ec != std::errc() || result.ptr != p_) return false;
    }
    return push_real(real);
  }

  const char *p_;
  const char *end_;
  // Not owned: it points into the static table, which the caller fetches beforehand because
  // building it needs Python.
  const uint64_t *powers_;
  // -1 until the first scalar is met; afterwards the one depth at which scalars are allowed.
  int leaf_depth_ = -1;
  bool has_real_ = false;
  bool has_int_ = false;
  std::vector<Py_ssize_t> shape_;
  std::vector<ParsedElement> elements_;
  // The next free slot of elements_.
  ParsedElement *next_ = nullptr;
};

// Needs the GIL, as it creates a numpy array. Elements were stored in reading order, with the last
// axis running fastest, which is the order of a C-contiguous array, so one flat loop fills any
// number of axes.
template <typename T>
py::object fill_array(const ArrayTextParser &parser, T (*convert)(const ParsedElement &)) {
  py::array_t<T> array(parser.shape());
  T *out = array.mutable_data();
  const auto &elements = parser.elements();
  for (size_t i = 0; i < elements.size(); ++i) out[i] = convert(elements[i]);
  return array;
}

// Used when the text holds at least one real, so integers and booleans mixed in are converted: [1,
// 2.5, true] gives 1.0, 2.5 and 1.0.
double element_as_real(const ParsedElement &e) {
  return e.kind == ParsedElement::kReal ? e.real : static_cast<double>(e.integer);
}
// Called only when no real was seen, so the integer member is the one in use. Booleans count as 0
// or 1: [true, 5] gives 1 and 5.
int64_t element_as_int(const ParsedElement &e) {
  return e.integer;
}
bool element_as_bool(const ParsedElement &e) {
  return e.integer != 0;
}

// numpy.array(json.loads(text)): one real makes a real array, else one integer an integer
// array (booleans counting as integers), else a boolean array.
py::object array_from_json(py::handle text) {
  if (PyUnicode_Check(text.ptr())) {
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!utf8) {
      // A str without a UTF-8 form goes to json below; its error is cleared because that route
      // decides what to report.
      PyErr_Clear();
    } else {
      // The table is fetched here, with the GIL still held, since the parse itself may run without
      // it.
      ArrayTextParser parser(utf8, static_cast<size_t>(size), power_of_five_table());
      bool parsed = false;
      try {
        if (static_cast<size_t>(size) > kReleaseGilAbove) {
          // The parser reads only the bytes of the str, which the caller keeps alive, and its own
          // vectors, so no Python object is touched while the lock is released.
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
  // Starts over from the text, so a refused native attempt costs time but leaves no trace in the
  // result. Text that is not valid JSON raises json's own error here.
  return support::module_attr("numpy", "array")(json_loads(text));
}

// ---------------------------------------------------------------------------------------
// Typed parameter encoding
// ---------------------------------------------------------------------------------------

py::object wave_package_class() {
  return support::module_attr("solvarin_client.waveform.waveform", "WavePackage");
}

// Calls the repr of the given base type, not the value's own. A numpy.float64 is a subclass of
// float and is written as 1.5, without the type name its own repr may add.
py::object base_repr(PyTypeObject *type, py::handle value) {
  return support::steal(type->tp_repr(value.ptr()));
}

// str() of a value for an error text. A value whose str() itself fails (an integer beyond
// the runtime's digit limit) is shown by its type, so the error being reported survives.
py::object display_text(py::handle value) {
  PyObject *text = PyObject_Str(value.ptr());
  if (text) return support::steal(text);
  // KeyboardInterrupt and the like are not Exceptions and must reach the caller; only ordinary
  // failures are replaced by the type name.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  PyErr_Clear();
  return py::str("<{} object>").format(py::str(Py_TYPE(value.ptr())->tp_name));
}

py::tuple pair(py::handle text, const char *tag) {
  return py::make_tuple(text, tag);
}

// The order of the tests decides the tag. bool comes before int, being a subclass of it, and the
// tests that have to look up a class come after the simple built-in kinds. Subclasses of the
// built-in kinds get the base tag. A numpy.int64 is neither an int nor an ndarray, so it ends in
// the error below.
py::tuple serialize_unguarded(py::handle key, py::handle value, bool compact) {
  PyObject *raw = value.ptr();
  // None is told from an empty str by the tag alone, since both have an empty text.
  if (value.is_none()) return pair(py::str(""), "none");
  if (PyUnicode_Check(raw)) return pair(value, "str");
  if (PyBool_Check(raw)) return pair(py::str(raw == Py_True ? "True" : "False"), "bool");
  if (PyLong_Check(raw)) return pair(base_repr(&PyLong_Type, value), "int");
  if (PyFloat_Check(raw)) return pair(base_repr(&PyFloat_Type, value), "float");
  if (PyList_Check(raw)) return pair(json_dumps(value, compact), "list");
  // JSON has one kind of array, so the tag restores only the outermost type: (1, (2, 3)) is
  // written as [1,[2,3]] and comes back as (1, [2, 3]).
  if (PyTuple_Check(raw)) return pair(json_dumps(value, compact), "tuple");
  // Keys become texts in JSON, so {1: "a"} comes back as {"1": "a"}.
  if (PyDict_Check(raw)) return pair(json_dumps(value, compact), "dict");
  if (support::is_instance(value, wave_package_class())) {
    return pair(json_dumps(value.attr("serialize")(), compact), "wave_package");
  }
  if (PyComplex_Check(raw)) return pair(base_repr(&PyComplex_Type, value), "complex");
  if (support::is_instance(value, support::module_attr("numpy", "ndarray"))) {
    // The text carries no element type. An array of float32 or int8 is read back as float64 or
    // int64 by array_from_json().
    return pair(array_json(value, compact), "ndarray");
  }
  support::raise(PyExc_RuntimeError,
                 support::msg("group_unknown_parameter_type", support::borrow(key.ptr())));
}

py::tuple serialize_parameter(py::object key, py::object value, py::object json_compact) {
  try {
    return serialize_unguarded(key, value, support::truth(json_compact));
  } catch (py::error_already_set &caught) {
    // Only ordinary exceptions are wrapped with the key and the value; an interrupt or a system
    // exit passes through unchanged.
    if (!support::matches(caught, PyExc_Exception)) throw;
    support::raise_from(
        PyExc_RuntimeError,
        support::msg("group_wrong_space_param_dump_failed", key, display_text(value)), caught);
  }
}

// Calls the type as Python code would, so it accepts what the constructor accepts and raises what
// it raises.
py::object call_type(PyTypeObject *type, py::handle value) {
  return support::steal(PyObject_CallOneArg(reinterpret_cast<PyObject *>(type), value.ptr()));
}

// "true" in any mix of cases is true, and every other text is false, including "1", "yes" and "
// true" with a blank. The base str method is used, so a subclass cannot change the rule.
bool text_means_true(py::handle text) {
  py::object lowered =
      support::borrow(reinterpret_cast<PyObject *>(&PyUnicode_Type)).attr("lower")(text);
  return PyUnicode_CompareWithASCIIString(lowered.ptr(), "true") == 0;
}

// The tags whose reading is the same for a single text and inside the parallel lists.
std::optional<py::object> decode_common(py::handle value, std::string_view tag) {
  // An empty optional means that the tag is unknown, which is not the same as an optional holding
  // None, the proper value of the tag "none". Callers have to test the optional and not its
  // content.
  if (tag == "none") return py::none();
  if (tag == "str") return support::borrow(value.ptr());
  // The conversion is Python's int(), so inside the parallel lists a number is accepted as well as
  // a text; the same holds for the float line below.
  if (tag == "int") return support::steal(PyNumber_Long(value.ptr()));
  if (tag == "float") return support::steal(PyNumber_Float(value.ptr()));
  // The constructors run over the parsed JSON, so the tag decides the outer type even when the
  // text holds another kind: a JSON object under "list" gives its keys, and an array of pairs
  // under "dict" gives a dict. A bare number raises.
  if (tag == "list") return call_type(&PyList_Type, json_loads(value));
  if (tag == "tuple") return call_type(&PyTuple_Type, json_loads(value));
  if (tag == "dict") return call_type(&PyDict_Type, json_loads(value));
  if (tag == "wave_package") {
    return wave_package_class().attr("deserialize")(json_loads(value));
  }
  if (tag == "complex") return call_type(&PyComplex_Type, value);
  if (tag == "ndarray") return array_from_json(value);
  return std::nullopt;
}

py::object deserialize_single_parameter(py::object text, py::object tag) {
  require_text(text, "_v");
  require_text(tag, "_t");
  const std::string_view name = tag_text(tag);
  // bool is handled before the shared tags because the parallel lists also accept integers under
  // it, while this form takes only texts.
  if (name == "bool") return py::bool_(text_means_true(text));
  if (auto decoded = decode_common(text, name)) return *decoded;
  // An unknown tag is answered with None here, whereas the parallel lists raise for it.
  return py::none();
}

// One position of the parallel lists. A value under "bool" that is neither a text nor an
// integer is refused rather than dropped, so a caller never gets a map that silently
// lacks a key it sent.
py::object decode_position(py::handle key, py::handle value, py::handle tag) {
  const std::string_view name = tag_text(tag);
  if (name == "bool") {
    if (PyUnicode_Check(value.ptr())) return py::bool_(text_means_true(value));
    // Only an integer equal to 1 is true: 0 and also 2 give False. A Python bool is an int and
    // passes this way with its own value.
    if (PyLong_Check(value.ptr())) return py::bool_(support::compare(value, py::int_(1), Py_EQ));
    PyErr_Format(PyExc_TypeError, "a bool parameter must be a text or an integer, not %.200s",
                 Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
  }
  if (auto decoded = decode_common(value, name)) return *decoded;
  support::raise(PyExc_RuntimeError,
                 support::msg("group_unknown_parameter_type", support::borrow(key.ptr())));
}

std::vector<py::object> items_of(py::handle list) {
  std::vector<py::object> items;
  const Py_ssize_t size = PyList_GET_SIZE(list.ptr());
  // Each item gets its own reference, so the vector stays valid even if the list is changed or
  // emptied afterwards.
  items.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i)
    items.push_back(support::borrow(PyList_GET_ITEM(list.ptr(), i)));
  return items;
}

py::dict deserialize_parameter(py::object keys, py::object values, py::object tags) {
  require_list(keys, "_keys");
  require_list(values, "_values");
  require_list(tags, "_types");
  // Held references: a decoder that runs Python code cannot pull items out from under us.
  const auto key_items = items_of(keys);
  const auto value_items = items_of(values);
  const auto tag_items = items_of(tags);
  // Surplus items are ignored: three keys with two values and three tags give two entries, and an
  // empty list gives an empty dict.
  const size_t count = std::min({key_items.size(), value_items.size(), tag_items.size()});
  py::dict result;
  for (size_t i = 0; i < count; ++i) {
    const py::object &key = key_items[i];
    const py::object &value = value_items[i];
    const py::object &tag = tag_items[i];
    py::object decoded;
    try {
      decoded = decode_position(key, value, tag);
    } catch (py::error_already_set &caught) {
      // Ordinary failures are reported with the key, tag and value of their position and the first
      // error as the cause; other exceptions, such as an interrupt, pass unchanged.
      if (!support::matches(caught, PyExc_Exception)) throw;
      support::raise_from(
          PyExc_RuntimeError,
          support::msg("group_wrong_space_param_parse_failed", key, tag, display_text(value)),
          caught);
    }
    // A key that occurs twice keeps its last value. The dict reaches the caller only after the
    // whole loop, so no partly decoded result is seen.
    result[key] = decoded;
  }
  return result;
}

// ---------------------------------------------------------------------------------------
// Group state
// ---------------------------------------------------------------------------------------

py::object group_class() {
  return support::module_attr(kModuleName, "Group");
}

// Gives the group's own dict, not a copy. Changes made through it are seen by the next read.
py::object temporaries(py::handle self) {
  return self.attr("_Group__temporary_parameters");
}
py::object queue_of(py::handle self) {
  return self.attr("_Group__space_parameter_waiting_for_submit");
}
// Maps each space id to its parameter dict; the selected space is one of the entries.
py::object space_maps(py::handle self) {
  return self.attr("_Group__space_parameters");
}

[[noreturn]] void space_not_set() {
  support::raise(PyExc_RuntimeError, support::msg("group_space_id_not_set"));
}

void group_init(py::object self, py::object group_name, py::object space_id,
                py::object space_version, py::object space_parameters,
                py::object temporary_parameters) {
  // All arguments are checked before the first attribute is set, so a refused call leaves no
  // half-built state behind.
  require_text(group_name, "group_name");
  space_id = support::real_as_int_or_none(space_id, "space_id");
  space_version = support::real_as_int_or_none(space_version, "space_version");
  require_dict_or_none(space_parameters, "space_parameters");
  require_dict_or_none(temporary_parameters, "temporary_parameters");

  py::setattr(self, "_Group__group_name", group_name);
  py::setattr(self, "_Group__space_id", space_id);
  py::setattr(self, "_Group__space_version", space_version);
  // A dict passed in is kept as it is, so the caller and the group share it; without one each
  // group gets its own new dict.
  py::setattr(self, "_Group__temporary_parameters",
              temporary_parameters.is_none() ? py::dict() : temporary_parameters);
  py::setattr(self, "_Group__parameter_description", py::dict());
  py::setattr(self, "_Group__space_parameter_waiting_for_submit", py::dict());
  // Zero makes the age as large as the current time, so the first current read finds the data
  // stale and refreshes it.
  py::setattr(self, "last_download_space_parameter_time", py::float_(0.0));
  py::dict maps;
  // Parameters can only be stored under a space id; without one the map starts empty and
  // space_parameters has no place to go.
  if (!space_id.is_none()) {
    maps[space_id] = space_parameters.is_none() ? py::dict() : space_parameters;
  }
  py::setattr(self, "_Group__space_parameters", maps);
}

// An id seen before keeps its dict, so going back to a space finds its parameters again; a new id
// starts with an empty one. The entry made here is what lets space_parameters_of() look up the
// selected id.
void set_space_id(py::object self, py::object space_id) {
  py::setattr(self, "_Group__space_id", space_id);
  py::object maps = space_maps(self);
  if (!support::contains(maps, space_id)) maps[space_id] = py::dict();
}

py::object space_parameters_of(py::object self) {
  // Read through the object's property and not the private attribute, so a subclass that overrides
  // space_id is respected.
  py::object space_id = self.attr("space_id");
  if (space_id.is_none()) space_not_set();
  return space_maps(self)[space_id];
}

// A new list, so spaces added later do not appear in it.
py::list parent_space_ids(py::object self) {
  return py::list(space_maps(self).attr("keys")());
}

// The parameter-key syntax "^/([^/]+)(/[^/]+)*$" as a full match: a leading slash, no empty
// segment and no trailing slash.
bool key_format_ok(py::handle key) {
  // Expects a str. The shortest valid key is "/a", so anything under two characters fails. "/a//b"
  // fails at the second of the paired slashes, and "/a/" fails at the end because its last
  // character is a slash.
  const Py_ssize_t size = PyUnicode_GET_LENGTH(key.ptr());
  if (size < 2 || PyUnicode_READ_CHAR(key.ptr(), 0) != '/') return false;
  Py_UCS4 previous = '/';
  for (Py_ssize_t i = 1; i < size; ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(key.ptr(), i);
    if (c == '/' && previous == '/') return false;
    previous = c;
  }
  return previous != '/';
}

bool check_key_format(py::object, py::object key) {
  require_text(key, "key");
  return key_format_ok(key);
}

// ---------------------------------------------------------------------------------------
// Reading parameters
// ---------------------------------------------------------------------------------------

// The temporary value of `key`, or None when it has none (or holds None).
py::object temporary_value(py::handle temps, py::handle key) {
  return get_or_none(temps, key);
}

py::object history_read(py::object self, py::object key, py::object fallback,
                        py::object timestamp) {
  // Values above 1e12 are taken as milliseconds and divided down to whole seconds: 1700000000000
  // becomes 1700000000. The comparison is strict, so 1e12 itself still counts as seconds.
  if (support::compare(timestamp, py::float_(1e12), Py_GT)) {
    timestamp = support::steal(PyNumber_FloorDivide(timestamp.ptr(), py::int_(1000).ptr()));
  }
  py::object history = self.attr("get_history_space_parameter")(timestamp);
  // The base class's get_history_space_parameter() returns None, so a group that does not override
  // it ends in this error.
  if (!PyDict_Check(history.ptr())) {
    support::raise(PyExc_RuntimeError, "Historical space parameter query requires CloudFleet");
  }
  py::object temps = temporaries(self);
  // The order for one key is the temporary value, the historical value, then the fallback. None
  // counts as absent at each step, while 0, False and an empty text are real values.
  auto one = [&](py::handle element) -> py::object {
    py::object temporary = temporary_value(temps, element);
    if (!temporary.is_none()) return temporary;
    py::object stored = get_or_none(history, element);
    return stored.is_none() ? fallback : stored;
  };
  if (key.is_none()) {
    // The overrides are written into a copy, so the history dict is not changed. The copy is
    // shallow: nested values are still shared with the history.
    py::dict result =
        py::reinterpret_steal<py::dict>(support::steal(PyDict_Copy(history.ptr())).release());
    for (auto item : temps.attr("items")()) {
      py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
      // A temporary that holds None does not hide the historical value.
      if (!entry[1].is_none()) result[entry[0]] = entry[1];
    }
    return result;
  }
  if (PyList_Check(key.ptr())) {
    py::dict result;
    // A key listed twice gives one entry, and a key found nowhere appears with the fallback.
    for (auto element : key) result[element] = one(element);
    return result;
  }
  return one(key);
}

void refresh_if_stale(py::object self, bool refresh_cache) {
  py::object clock = support::module_attr("time", "time");
  if (!refresh_cache) {
    py::object age = support::steal(
        PyNumber_Subtract(clock().ptr(), self.attr("last_download_space_parameter_time").ptr()));
    // Strictly more than two seconds: data exactly 2.0 s old is still used.
    if (!support::compare(age, py::float_(2.0), Py_GT)) return;
  }
  // Called through the object, so a fleet's own download runs. On the base class this does
  // nothing, and reads are answered from memory.
  self.attr("download_space_parameter")();
  // The clock is read again after the download, so the time the download took is not counted as
  // age. If the download raises, the old time stays and the next read tries again.
  py::setattr(self, "last_download_space_parameter_time", clock());
}

py::object get_space_parameter(py::object self, py::object key, py::object fallback,
                               py::object refresh_cache, py::object timestamp) {
  timestamp = support::real_as_int_or_none(timestamp, "timestamp");
  const bool refresh = support::truth(refresh_cache);
  // History reads leave before the freshness rule, so they start no refresh of the current
  // parameters, whatever refresh_cache says.
  if (!timestamp.is_none()) return history_read(self, key, fallback, timestamp);

  refresh_if_stale(self, refresh);
  if (key.is_none()) {
    // The deep copy lets the caller change the result, nested values included, without touching
    // the group's own parameters. The temporaries are laid over the copy.
    py::object view = support::module_attr("copy", "deepcopy")(self.attr("space_parameters"));
    for (auto item : temporaries(self).attr("items")()) {
      py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
      view[entry[0]] = entry[1];
    }
    return view;
  }
  if (PyList_Check(key.ptr())) {
    py::dict result;
    // Goes through the object's method for each key, so an override in a subclass applies to list
    // reads too. refresh_cache is passed on, and each key follows the freshness rule by itself.
    py::object read = self.attr("get_space_parameter");
    for (auto element : key) result[element] = read(element, fallback, refresh_cache);
    return result;
  }
  // The stored value is fetched before the temporary one is looked at, so with the base property a
  // read without a selected space raises even when a temporary value exists.
  py::object stored = get_or_none(self.attr("space_parameters"), key);
  py::object temporary = temporary_value(temporaries(self), key);
  if (!temporary.is_none()) return temporary;
  // Only None gives way to the fallback; a stored 0, False or empty text is returned as it is.
  return stored.is_none() ? fallback : stored;
}

// ---------------------------------------------------------------------------------------
// Writing parameters
// ---------------------------------------------------------------------------------------

void set_space_parameter(py::object self, py::object parameter_dict) {
  require_dict(parameter_dict, "parameter_dict");
  // The queue does not record a space id, so there has to be a selected space before anything is
  // queued.
  if (self.attr("space_id").is_none()) space_not_set();
  py::object queue = queue_of(self);
  py::object check = self.attr("check_key_format");
  for (auto item : parameter_dict.attr("items")()) {
    py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
    // Keys are checked and queued one after the other. For {"/a": 1, "b": 2} the error comes at
    // "b", with "/a" already queued.
    if (!support::truth(check(entry[0]))) {
      support::raise(PyExc_RuntimeError, support::msg("group_wrong_space_param_key", entry[0]));
    }
    // Queueing a key again replaces its earlier value. Reads do not look at the queue, so the
    // value becomes visible only once it is submitted.
    queue[entry[0]] = entry[1];
  }
}

void submit_space_parameter(py::object self) {
  if (self.attr("space_id").is_none()) space_not_set();
  py::object queue = queue_of(self);
  for (auto item : queue.attr("items")()) {
    py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
    // Works in memory only. The cloud fleet calls this after the service has taken the values and
    // the download has run, so the queued values are written over the downloaded ones.
    self.attr("space_parameters")[entry[0]] = entry[1];
  }
  // Cleared after the loop, so the queue is still complete if a write fails. It is emptied in
  // place, and whoever holds the dict sees that.
  queue.attr("clear")();
}

void set_temporary_parameter(py::object self, py::object key, py::object value) {
  // Only the type is checked here, not the slash syntax. A temporary set to None has no effect on
  // single-key reads, which treat None as absent.
  require_text(key, "key");
  temporaries(self)[key] = value;
}

void clear_temporary_parameters(py::object self) {
  // A dict handed to the constructor is this same object, so its owner sees it emptied as well.
  temporaries(self).attr("clear")();
}

py::dict get_serialized_temporary_parameters(py::object self) {
  py::dict packed;
  py::object encode = self.attr("serialize_parameter");
  for (auto item : temporaries(self).attr("items")()) {
    py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
    // Each value is packed with its tag in compact JSON: {"/a": 3} becomes {"/a": {"v": "3", "t":
    // "int"}}, the form set_serialized_temporary_parameters() reads.
    py::tuple typed = encode(entry[0], entry[1], true);
    py::dict record;
    record["v"] = typed[0];
    record["t"] = typed[1];
    packed[entry[0]] = record;
  }
  return packed;
}

void set_serialized_temporary_parameters(py::object self, py::object parameters) {
  require_dict(parameters, "parameters");
  // The packed form is turned into the three parallel lists that deserialize_parameter() takes. A
  // record without "v" or "t" raises here, before anything is set.
  py::list keys;
  py::list values;
  py::list tags;
  for (auto item : parameters.attr("items")()) {
    py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
    keys.append(entry[0]);
    values.append(entry[1][py::str("v")]);
    tags.append(entry[1][py::str("t")]);
  }
  // The whole batch is decoded before the first value is set. Temporaries whose keys are not in
  // the batch keep their values.
  py::object decoded = self.attr("deserialize_parameter")(keys, values, tags);
  py::object set = self.attr("set_temporary_parameter");
  for (auto item : decoded.attr("items")()) {
    py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
    set(entry[0], entry[1]);
  }
}

void input_space_parameter_from_cache(py::object self, py::object space_id, py::object parameters) {
  space_id = support::real_as_int(space_id, "space_id");
  require_dict(parameters, "parameters");
  py::object keys = parameters[py::str("keys")];
  py::object values = parameters[py::str("values")];
  py::object tags = parameters[py::str("types")];
  // Called on the Group class itself, so a subclass's own decoder is not used, and by keyword, so
  // the underscored names in bind_codec() have to stay the same.
  py::object decoded = group_class().attr("deserialize_parameter")(
      py::arg("_keys") = keys, py::arg("_values") = values, py::arg("_types") = tags);
  // Replaces the whole dict of that space and merges nothing. The space need not be the selected
  // one, and the time of the last refresh is not changed.
  space_maps(self)[space_id] = decoded;
}

void update_space_parameter_from_cache(py::object self, py::object space_id,
                                       py::object parameters) {
  space_id = support::real_as_int(space_id, "space_id");
  require_dict(parameters, "parameters");
  // Expects values that are already decoded. The dict itself is stored, so later changes by the
  // caller show up in the group's parameters.
  space_maps(self)[space_id] = parameters;
}

// ---------------------------------------------------------------------------------------
// Group extension settings
// ---------------------------------------------------------------------------------------

py::object strip_text(py::handle text) {
  return support::borrow(reinterpret_cast<PyObject *>(&PyUnicode_Type)).attr("strip")(text);
}

// JSON text, or nothing when the text does not parse.
std::optional<py::object> try_json(py::handle text) {
  // An empty optional means that the text did not parse; the JSON text "null" does parse and gives
  // None inside the optional.
  try {
    return json_loads(text);
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception)) throw;
    return std::nullopt;
  }
}

py::object coerce_root_value_to_dict(py::object raw) {
  if (raw.is_none()) return py::none();
  if (PyUnicode_Check(raw.ptr())) {
    py::object text = strip_text(raw);
    // Empty or blank text counts as no setting at all.
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return py::none();
    auto parsed = try_json(text);
    // Only a JSON object can serve as the root; an array, a number or text that does not parse
    // gives None like a missing setting, without an error.
    if (!parsed || !PyDict_Check(parsed->ptr())) return py::none();
    return call_type(&PyDict_Type, *parsed);
  }
  // Any mapping is accepted and copied into a plain dict, so the result can be changed without
  // touching the stored value.
  if (support::is_instance(raw, support::module_attr("collections.abc", "Mapping"))) {
    return call_type(&PyDict_Type, raw);
  }
  return py::none();
}

py::object coerce_json_if_str(py::object value) {
  if (!PyUnicode_Check(value.ptr())) return value;
  py::object text = strip_text(value);
  // The shortest texts of interest are "{}" and "[]", so anything shorter cannot qualify.
  if (PyUnicode_GET_LENGTH(text.ptr()) < 2) return value;
  const Py_UCS4 first = PyUnicode_READ_CHAR(text.ptr(), 0);
  // Texts such as "123" or "true" are valid JSON but stay texts; only an object or an array is
  // parsed.
  if (first != '{' && first != '[') return value;
  auto parsed = try_json(text);
  // When parsing fails the value is returned as it was given, with its surrounding blanks: " [1,2]
  // " becomes a list, while " [x " stays the same text.
  return parsed ? *parsed : value;
}

py::object read_group_extension_setting(py::object group) {
  // The two helpers are fetched from the module by name, so a replacement made on the Python side
  // is used here too.
  py::object module = py::module_::import(kModuleName);
  // Each read asks for a refresh, so the settings do not depend on the two-second rule. The
  // default is passed explicitly because None is what the tests below take as missing.
  auto read = [&](const char *key) {
    return group.attr("get_space_parameter")(key, py::arg("default") = py::none(),
                                             py::arg("refresh_cache") = true);
  };
  py::object raw = read("/basic/group_extension");
  // The key without the leading slash is tried only when the usual one gives None; a value that is
  // present but cannot be used does not lead to this second read.
  if (raw.is_none()) raw = read("basic/group_extension");
  py::object root = module.attr("_coerce_root_value_to_dict")(raw);
  py::object gate = module.attr("_coerce_json_if_str")(read("/basic/group_extension/gate_lowerer"));
  py::object wave = module.attr("_coerce_json_if_str")(read("/basic/group_extension/waveform"));
  py::dict leaves;
  // The separate keys are collected first, and only those that are set, so an empty dict here
  // means that neither exists.
  if (!gate.is_none()) leaves["gate_lowerer"] = gate;
  if (!wave.is_none()) leaves["waveform"] = wave;
  if (root.is_none()) return leaves.empty() ? py::object(py::none()) : py::object(leaves);
  // Works on a copy, so filling in entries does not change the dict the helper returned.
  py::dict merged = py::reinterpret_steal<py::dict>(call_type(&PyDict_Type, root).release());
  for (auto entry : leaves) {
    // The root object has priority, and a separate key fills only a gap. With root
    // {"gate_lowerer": "a", "waveform": None}, a separate gate_lowerer is ignored and a separate
    // waveform is taken.
    if (!merged.contains(entry.first) || merged[entry.first].is_none()) {
      merged[entry.first] = entry.second;
    }
  }
  return merged;
}

// ---------------------------------------------------------------------------------------
// Binding
// ---------------------------------------------------------------------------------------

constexpr const char *kSerializeDoc =
    "Encodes one parameter value as (value text, type tag). `_key` only names the value in "
    "errors; `json_compact` chooses compact or two-space indented JSON for the structured "
    "kinds.";
constexpr const char *kDeserializeSingleDoc =
    "Decodes one value text under its type tag; an unknown tag gives None.";
constexpr const char *kDeserializeDoc =
    "Decodes parallel lists of keys, value texts and type tags into a new dict; the walk "
    "ends at the shortest list and any failure fails the whole call.";
constexpr const char *kGetSpaceParameterDoc =
    "The value of one key, a dict for a list of keys, or a deep copy of the whole space "
    "(key None); temporary parameters come first. Refreshes through "
    "download_space_parameter when asked or when the last refresh is over 2 s old; a "
    "timestamp (seconds, or milliseconds above 1e12) reads the history instead.";

void bind_state(support::ClassBuilder &cls) {
  // The names given as arguments are the keywords Python callers use, so renaming one changes the
  // interface. The properties read instance attributes through the object, and only space_id has a
  // setter, which also creates the dict of a new space.
  cls.def("__init__", &group_init, "Sets up the group's parameter state.", py::arg("group_name"),
          py::arg("space_id") = py::none(), py::arg("space_version") = py::none(),
          py::arg("space_parameters") = py::none(), py::arg("temporary_parameters") = py::none())
      .def_property_readonly(
          "group_name", [](py::object self) { return self.attr("_Group__group_name"); },
          "Name of the device group.")
      .def_property(
          "space_id", [](py::object self) { return self.attr("_Group__space_id"); }, &set_space_id,
          "Id of the selected space, None when none is selected.")
      .def_property_readonly(
          "space_version", [](py::object self) { return self.attr("_Group__space_version"); },
          "Version of the selected space.")
      .def_property_readonly("space_parameters", &space_parameters_of,
                             "The parameter dict of the selected space (the group's own).")
      .def_property_readonly("parent_space_ids", &parent_space_ids,
                             "Ids of every space whose parameters the group holds.")
      .def_property_readonly("temporary_parameters", &temporaries,
                             "Values that override space values when reading.")
      .def_property_readonly(
          "parameter_description",
          [](py::object self) { return self.attr("_Group__parameter_description"); },
          "Descriptions of parameters.")
      .def_property_readonly("waiting_for_submit", &queue_of,
                             "Values queued by set_space_parameter and not yet submitted.");
}

// The service operations: the base only checks the declared argument types.
void bind_group_service(support::ClassBuilder &cls) {
  // On the base class these operations return None once the checks pass; they reach no service by
  // themselves.
  cls.def_static(
         "list_groups", []() {}, "Lists the device groups (service operation).")
      .def_static(
          "create_group",
          [](py::object name, py::object description, py::object organization_id) {
            require_text(name, "device_group_name");
            require_text(description, "description");
            // The converted number is not used; the call is made only for the check, as in the
            // other declarations below.
            support::real_as_int(organization_id, "organization_id");
          },
          "Creates a device group (service operation).", py::arg("device_group_name"),
          py::arg("description"), py::arg("organization_id"));
}

void bind_codec(support::ClassBuilder &cls) {
  // Static, so values can be encoded and decoded without a group. The underscored keywords are
  // used by input_space_parameter_from_cache().
  cls.def_static("serialize_parameter", &serialize_parameter, kSerializeDoc, py::arg("_key"),
                 py::arg("_value"), py::arg("json_compact") = true)
      .def_static("deserialize_single_parameter", &deserialize_single_parameter,
                  kDeserializeSingleDoc, py::arg("_v"), py::arg("_t"))
      .def_static("deserialize_parameter", &deserialize_parameter, kDeserializeDoc,
                  py::arg("_keys"), py::arg("_values"), py::arg("_types"));
}

void bind_parameters(support::ClassBuilder &cls) {
  // Two declarations below matter to the native code when they are not overridden:
  // download_space_parameter() does nothing, so a refresh only moves the clock, and
  // get_history_space_parameter() returns None, which history_read() turns into its error.
  cls.def("check_key_format", &check_key_format,
          "True when `key` is a well-formed parameter key (\"/a\", \"/a/b\").", py::arg("key"))
      .def(
          "get_device_parameter", [](py::object, py::object) {},
          "Reads a device parameter (no device group provides one).", py::arg("key"))
      .def("get_space_parameter", &get_space_parameter, kGetSpaceParameterDoc,
           py::arg("key") = py::none(), py::arg("default") = py::none(),
           py::arg("refresh_cache") = false, py::arg("timestamp") = py::none())
      .def("set_space_parameter", &set_space_parameter,
           "Checks the keys and queues the values for submission.", py::arg("parameter_dict"))
      .def("submit_space_parameter", &submit_space_parameter,
           "Moves the queued values into the selected space.")
      .def(
          "remove_space_parameter", [](py::object, py::object) {},
          "Removes parameters from the space (service operation).", py::arg("keys"))
      .def("set_temporary_parameter", &set_temporary_parameter,
           "Sets a temporary value that overrides the space value when reading.", py::arg("key"),
           py::arg("value"))
      .def(
          "get_history_space_parameter",
          [](py::object, py::object timestamp) { support::real_as_int(timestamp, "timestamp"); },
          "The whole space as it stood at `timestamp` (service operation).", py::arg("timestamp"))
      .def(
          "get_local_space_info", [](py::object) {},
          "Information on the local copy of the space (service operation).")
      .def(
          "load_parameters_from_local_cache", [](py::object) {},
          "Loads the space from its local cache (service operation).")
      .def(
          "download_space_parameter", [](py::object) {},
          "Brings the selected space up to date (service operation); gives the changed keys.")
      .def_static(
          "list_exps",
          [](py::object space_id, py::object page, py::object per_page) {
            // page and per_page default to 1 and 10 and go through the same check as values passed
            // by the caller.
            support::real_as_int(space_id, "space_id");
            support::real_as_int(page, "page");
            support::real_as_int(per_page, "per_page");
          },
          "Lists the experiments of a space (service operation).", py::arg("space_id"),
          py::arg("page") = 1, py::arg("per_page") = 10)
      .def("clear_temporary_parameters", &clear_temporary_parameters,
           "Empties the temporary parameters in place.")
      .def("get_serialized_temporary_parameters", &get_serialized_temporary_parameters,
           "The temporary parameters packed as {key: {\"v\": text, \"t\": tag}}.")
      .def("set_serialized_temporary_parameters", &set_serialized_temporary_parameters,
           "Decodes packed temporary parameters and sets them; nothing is set when one "
           "fails.",
           py::arg("parameters"))
      .def("input_space_parameter_from_cache", &input_space_parameter_from_cache,
           "Decodes the cached \"keys\", \"values\" and \"types\" lists into the map of "
           "`space_id`.",
           py::arg("space_id"), py::arg("parameters"))
      .def("update_space_parameter_from_cache", &update_space_parameter_from_cache,
           "Makes `parameters` the map of `space_id`.", py::arg("space_id"), py::arg("parameters"));
}

void bind_space_service(support::ClassBuilder &cls) {
  cls.def(
         "get_history_parameter_by_tree",
         [](py::object, py::object space_id, py::object parent_tree, py::object) {
           // The version argument has no name in the signature and is accepted unchecked.
           support::real_as_int_or_none(space_id, "space_id");
           require_list_or_none(parent_tree, "parent_tree");
         },
         "History of a parameter tree (no device group provides it).",
         py::arg("space_id") = py::none(), py::arg("parent_tree") = py::none(),
         py::arg("version") = py::none())
      .def(
          "get_space_parameter_by_tree",
          [](py::object, py::object space_id, py::object parent_tree) {
            support::real_as_int_or_none(space_id, "space_id");
            require_list_or_none(parent_tree, "parent_tree");
          },
          "A parameter tree of a space (service operation).", py::arg("space_id") = py::none(),
          py::arg("parent_tree") = py::none())
      .def_static(
          "get_parameter_history",
          [](py::object space_id, py::object key, py::object page, py::object per_page) {
            support::real_as_int(space_id, "space_id");
            require_text_or_none(key, "key");
            support::real_as_int(page, "page");
            support::real_as_int(per_page, "per_page");
          },
          "The change history of a space's parameters (service operation).", py::arg("space_id"),
          py::arg("key") = py::none(), py::arg("page") = 1, py::arg("per_page") = 10)
      .def(
          "create_space",
          [](py::object, py::object name, py::object desc) {
            require_text(name, "name");
            require_text(desc, "desc");
          },
          "Creates a space (service operation).", py::arg("name"), py::arg("desc"))
      .def(
          "get_group_detail", [](py::object) {}, "The device-group record (service operation).")
      .def(
          "list_spaces",
          [](py::object, py::object page, py::object per_page, py::object show_hidden) {
            support::real_as_int(page, "page");
            support::real_as_int(per_page, "per_page");
            // Only the truth test is run, so any object that has a truth value is accepted as the
            // flag.
            support::truth(show_hidden);
          },
          "Lists the group's spaces (service operation).", py::arg("page") = 1,
          py::arg("per_page") = 10, py::arg("show_hidden") = false)
      .def(
          "hide_space",
          [](py::object, py::object id) { support::real_as_int_or_none(id, "space_id"); },
          "Hides a space (service operation).", py::arg("space_id") = py::none())
      .def(
          "show_space",
          [](py::object, py::object id) { support::real_as_int_or_none(id, "space_id"); },
          "Shows a hidden space (service operation).", py::arg("space_id") = py::none());
}

void bind_experiment_service(support::ClassBuilder &cls) {
  cls.def(
         "create_exp",
         [](py::object, py::object title, py::object desc) {
           // Title and description are both required texts; neither has a default.
           require_text(title, "title");
           require_text(desc, "desc");
         },
         "Creates an experiment bound to the group (service operation).", py::arg("title"),
         py::arg("desc"))
      .def(
          "terminate_exp",
          [](py::object, py::object exp_id) { support::real_as_int(exp_id, "exp_id"); },
          "Stops an experiment (service operation).", py::arg("exp_id"))
      .def(
          "submit_exp",
          [](py::object, py::object, py::object space_id, py::object space_timestamp,
             py::object template_name, py::object source, py::object attachment) {
            // The exp argument before it is taken without a check, so an object of any type passes
            // this far.
            support::real_as_int_or_none(space_id, "space_id");
            support::real_as_int_or_none(space_timestamp, "space_timestamp");
            require_text_or_none(template_name, "template_name");
            require_text(source, "source");
            require_dict_or_none(attachment, "attachment");
          },
          "Submits an experiment (service operation).", py::arg("exp"),
          py::arg("space_id") = py::none(), py::arg("space_timestamp") = py::none(),
          py::arg("template_name") = py::none(), py::arg("source") = "SDK",
          py::arg("attachment") = py::none())
      .def(
          "download_result",
          [](py::object, py::object exp_id, py::object uri_list) {
            support::real_as_int(exp_id, "exp_id");
            require_list(uri_list, "uri_list");
          },
          "Downloads result chunks (service operation).", py::arg("exp_id"), py::arg("uri_list"))
      .def(
          "get_experiment_detail",
          [](py::object, py::object exp_id, py::object set_space) {
            support::real_as_int(exp_id, "exp_id");
            support::truth(set_space);
          },
          "The experiment, its detail and its space's detail (service operation).",
          py::arg("exp_id"), py::arg("set_space") = true)
      .def_static(
          "get_experiment_msg", [](py::object exp_id) { support::real_as_int(exp_id, "exp_id"); },
          "The messages of an experiment (service operation).", py::arg("exp_id"))
      .def(
          "pull_result",
          [](py::object, py::object exp_id, py::object waiting_for_finished, py::object) {
            // The callback that follows is not checked or called here, so the base accepts any
            // object for it.
            support::real_as_int(exp_id, "exp_id");
            support::truth(waiting_for_finished);
          },
          "The result of an experiment (service operation).", py::arg("exp_id"),
          py::arg("waiting_for_finished") = true, py::arg("update_callback") = py::none())
      .def(
          "submit_fitting_result",
          [](py::object, py::object space_id, py::object exp_id, py::object img_file,
             py::object table_file, py::object update_space) {
            support::real_as_int(space_id, "space_id");
            support::real_as_int(exp_id, "exp_id");
            require_text(img_file, "img_file");
            require_text(table_file, "table_file");
            support::truth(update_space);
          },
          "Submits a fitting result (service operation).", py::arg("space_id"), py::arg("exp_id"),
          py::arg("img_file"), py::arg("table_file"), py::arg("update_space") = true);
}

}  // namespace

SOLVARIN_MODULE(group, m) {
  // One builder passes through all the bind functions, each adding its part of the same class;
  // finish() comes after the last of them. The class name has to stay the one group_class() looks
  // up.
  support::ClassBuilder cls(m, "Group");
  cls.doc("Group class");
  bind_state(cls);
  bind_group_service(cls);
  bind_codec(cls);
  bind_parameters(cls);
  bind_space_service(cls);
  bind_experiment_service(cls);
  cls.finish();

  // read_group_extension_setting() fetches this function and the next from the module by these
  // exact names, so the names must change together with that code.
  support::def(m, "_coerce_json_if_str", &coerce_json_if_str,
               "A text holding a JSON object or array, parsed; anything else unchanged.",
               py::arg("val"));
  support::def(m, "_coerce_root_value_to_dict", &coerce_root_value_to_dict,
               "The root extension setting as a new dict, or None.", py::arg("raw"));
  support::def(m, "read_group_extension_setting", &read_group_extension_setting,
               "The group's extension settings: the \"/basic/group_extension\" object, with "
               "\"gate_lowerer\" and \"waveform\" filled from their own keys where it lacks "
               "them; None when nothing is set.",
               py::arg("group"));
}
