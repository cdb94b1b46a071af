// The group base: JSON text of plain containers, natively where json.dumps would give the
// same text, through json otherwise.
#include "group.hpp"

namespace solvarin::group_module {

namespace {

// ---------------------------------------------------------------------------------------
// JSON text as written (native route for plain containers)
// ---------------------------------------------------------------------------------------

void append_indent(std::string &out, int level) {
  out += '\n';
  out.append(static_cast<size_t>(level) * 2, ' ');
}

// Escapes as json.dumps(ensure_ascii=False) does: the quotation mark, the backslash and
// the control characters below U+0020; everything else is written as it is.
bool append_json_string(std::string &out, PyObject *text) {
  Py_ssize_t size = 0;
  const char *utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  if (!utf8) {
    PyErr_Clear();  // lone surrogates: the Python route writes them
    return false;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  const char *run = utf8;
  const char *end = utf8 + size;
  for (const char *p = utf8; p < end; ++p) {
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
  PyObject *text = PyLong_Type.tp_repr(value);
  if (!text) {
    PyErr_Clear();  // beyond the digit limit: the Python route raises the runtime's error
    return false;
  }
  Py_ssize_t size = 0;
  const char *utf8 = PyUnicode_AsUTF8AndSize(text, &size);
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

  std::string &text() { return out_; }

 private:
  static constexpr int kMaxDepth = 200;

  bool write_sequence(PyObject *sequence, int level) {
    if (level >= kMaxDepth) return false;
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(sequence);
    if (size == 0) {
      out_ += "[]";
      return true;
    }
    PyObject **items = PySequence_Fast_ITEMS(sequence);
    out_ += '[';
    for (Py_ssize_t i = 0; i < size; ++i) {
      if (i) out_ += ',';
      if (!compact_) append_indent(out_, level + 1);
      if (!write(items[i], level + 1)) return false;
    }
    if (!compact_) append_indent(out_, level);
    out_ += ']';
    return true;
  }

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
    Py_ssize_t position = 0;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    bool first = true;
    while (PyDict_Next(dict, &position, &key, &value)) {
      if (!first) out_ += ',';
      first = false;
      if (!compact_) append_indent(out_, level + 1);
      if (!write_key(key)) return false;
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

}  // namespace

py::object json_dumps(py::handle value, bool compact) {
  JsonWriter writer(compact);
  if (writer.write(value.ptr(), 0)) return text_from_utf8(writer.text());
  return json_dumps_python(value, compact);
}

py::object json_loads(py::handle text) {
  return support::module_attr("json", "loads")(text);
}

}  // namespace solvarin::group_module
