// The allow-list's plain globals: which globals a payload may name, the objects they name,
// and the calls of the plain ones (complex, bytearray, set, frozenset, bytes,
// _codecs.encode), each made and charged by the reader.
#include "globals.hpp"

#include "solvarin/support/once.hpp"

#include <cstring>
#include <string>

namespace solvarin::support::payload {

// Matches module and name exactly, after taking off one of two numpy prefixes; any other pair is
// false. global_object relies on this answer, because its own branches don't check every name
// again.
bool allowed(std::string_view module, std::string_view name) {
  if (module == "builtins" || module == "__builtin__") {
    return name == "complex" || name == "bytearray" || name == "set" || name == "frozenset" ||
           name == "bytes";
  }
  if (module == "_codecs") return name == "encode";
  if (module == "numpy") return name == "ndarray" || name == "dtype";
  for (std::string_view core :
       {std::string_view("numpy.core."), std::string_view("numpy._core.")}) {
    // Stripping "numpy.core." (11 characters) from "numpy.core.multiarray" leaves "multiarray".
    // This test must come before the substr below, which throws when its start lies past the end
    // of the module's name; a matched prefix rules that out.
    if (module.substr(0, core.size()) != core) continue;
    const std::string_view rest = module.substr(core.size());
    return (rest == "multiarray" && (name == "_reconstruct" || name == "scalar")) ||
           (rest == "numeric" && name == "_frombuffer");
  }
  return false;
}

namespace {

// _codecs.encode, looked up once per process.
PyObject *codecs_encode() {
  static support::Once<py::object> encode;
  return encode.get([] { return py::module_::import("_codecs").attr("encode"); }).ptr();
}

}  // namespace

// Expects a pair that allowed() has passed: the last arm of the builtins chain takes whatever name
// is left as bytes, and the _codecs branch doesn't look at the name at all.
py::object global_object(const std::string &module, const std::string &name) {
  if (module == "builtins" || module == "__builtin__") {
    PyObject *type = name == "complex"     ? reinterpret_cast<PyObject *>(&PyComplex_Type)
                     : name == "bytearray" ? reinterpret_cast<PyObject *>(&PyByteArray_Type)
                     : name == "set"       ? reinterpret_cast<PyObject *>(&PySet_Type)
                     : name == "frozenset" ? reinterpret_cast<PyObject *>(&PyFrozenSet_Type)
                                           : reinterpret_cast<PyObject *>(&PyBytes_Type);
    // The type pointers are borrowed, so a reference is added here for the caller's object to
    // release.
    return py::reinterpret_borrow<py::object>(type);
  }
  if (module == "_codecs") return py::reinterpret_borrow<py::object>(codecs_encode());
  return numpy_global(module, name);
}

// A text with its lone surrogates as backslash escapes, which any answer can carry.
py::str escaped(py::handle text) {
  py::object bytes = py::reinterpret_steal<py::object>(
      checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace")));
  return py::reinterpret_steal<py::str>(
      checked(PyUnicode_FromEncodedObject(bytes.ptr(), "utf-8", "strict")));
}

namespace {

// The plain globals of the allow-list.
enum class Plain { none, complex, bytearray, set, frozenset, bytes, encode };

// Compares by identity, so a subclass of one of these types, or another callable with the same
// name, comes out as none.
Plain plain_of(PyObject *callee) {
  if (callee == reinterpret_cast<PyObject *>(&PyComplex_Type)) return Plain::complex;
  if (callee == reinterpret_cast<PyObject *>(&PyByteArray_Type)) return Plain::bytearray;
  if (callee == reinterpret_cast<PyObject *>(&PySet_Type)) return Plain::set;
  if (callee == reinterpret_cast<PyObject *>(&PyFrozenSet_Type)) return Plain::frozenset;
  if (callee == reinterpret_cast<PyObject *>(&PyBytes_Type)) return Plain::bytes;
  // The function check comes first so that a callee of another kind doesn't cause the lookup of
  // _codecs.
  if (PyCFunction_Check(callee) && callee == codecs_encode()) return Plain::encode;
  return Plain::none;
}

// bytearray(), bytearray(count), bytearray(bytes), bytearray(text, "latin-1"): the forms
// pickle writes, and a length.
py::object make_bytearray(Budget &budget, PyObject *args) {
  const Py_ssize_t count = PyTuple_GET_SIZE(args);
  PyObject *source = count ? PyTuple_GET_ITEM(args, 0) : nullptr;
  if (count == 0) {
    budget.charge(charge_of_bytearray(0));
    return py::reinterpret_steal<py::object>(checked(PyByteArray_FromStringAndSize(nullptr, 0)));
  }
  // The exact check leaves out bool, so bytearray(True) falls through to the refusal at the end.
  if (count == 1 && PyLong_CheckExact(source)) {
    const Py_ssize_t length = PyLong_AsSsize_t(source);
    // -1 is both a possible value and the error mark; only a pending exception tells them apart.
    // An integer too large for Py_ssize_t, such as 2**70, is refused as over the budget, with
    // Python's OverflowError cleared first.
    if (length == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      refuse_payload_budget(*budget.limits, budget.decoded);
    }
    if (length < 0) {
      PyErr_SetString(PyExc_ValueError, "negative count");
      throw py::error_already_set();
    }
    // Charged before the allocation, so a huge count meets the budget before any memory is taken.
    // A length of 1000 costs 57 + 16 + 1000 = 1073.
    budget.charge(charge_of_bytearray(static_cast<std::uint64_t>(length)));
    py::object made =
        py::reinterpret_steal<py::object>(checked(PyByteArray_FromStringAndSize(nullptr, length)));
    // Given a null source, the call above leaves the bytes uninitialised, while bytearray(count)
    // means zeros.
    std::memset(PyByteArray_AS_STRING(made.ptr()), 0, static_cast<size_t>(length));
    return made;
  }
  if (count == 1 && (PyBytes_CheckExact(source) || PyByteArray_CheckExact(source))) {
    budget.charge(charge_of_bytearray(static_cast<std::uint64_t>(Py_SIZE(source))));
    return py::reinterpret_steal<py::object>(checked(PyByteArray_FromObject(source)));
  }
  if (count == 2 && PyUnicode_CheckExact(source) && PyUnicode_CheckExact(PyTuple_GET_ITEM(args, 1))) {
    PyObject *encoding = PyTuple_GET_ITEM(args, 1);
    if (PyUnicode_CompareWithASCIIString(encoding, "latin-1") == 0 ||
        PyUnicode_CompareWithASCIIString(encoding, "latin1") == 0) {
      // Ten characters cost 2 * 73 + 2 * 10 = 166, since the encoded byte string and the array
      // made from it exist at the same time.
      budget.charge(charge_of_bytearray_of_text(static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(source))));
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
py::object make_set(Budget &budget, Keys &keys, PyObject *source, bool frozen) {
  budget.charge(charge_of_set());
  py::object set = py::reinterpret_steal<py::object>(
      checked(frozen ? PyFrozenSet_New(nullptr) : PySet_New(nullptr)));
  if (!source) return set;
  // An exact tuple comes back from PySequence_Tuple as itself, with a new reference; a list is
  // copied.
  if (PyList_CheckExact(source) || PyTuple_CheckExact(source)) {
    py::object items = py::reinterpret_steal<py::object>(
        checked(PySequence_Tuple(source)));  // a list may not change under the insertion
    keys.add_items(set.ptr(), &PyTuple_GET_ITEM(items.ptr(), 0),
              static_cast<size_t>(PyTuple_GET_SIZE(items.ptr())));
    return set;
  }
  // What passes here is iterated by the interpreter's or numpy's own code. A dict yields its keys.
  if (!PySet_CheckExact(source) && !PyFrozenSet_CheckExact(source) &&
      !PyUnicode_CheckExact(source) && !PyBytes_CheckExact(source) &&
      !PyByteArray_CheckExact(source) && !PyDict_CheckExact(source) &&
      !is_exact_ndarray(source)) {
    refuse("the payload makes a set of " + type_name(source));
  }
  py::object iterator = py::reinterpret_steal<py::object>(checked(PyObject_GetIter(source)));
  while (true) {
    // Charged before the item exists, so the pass that finds the end is charged too: three items
    // cost 4 * 224 = 896.
    budget.charge(charge_of_iterated_item());
    PyObject *item = PyIter_Next(iterator.ptr());
    // Null means either the end or a failure, and the pending exception decides which.
    if (!item) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    py::object held = py::reinterpret_steal<py::object>(item);
    // Must precede the insertion: admit charges the comparisons PySet_Add is about to make, and it
    // counts a key that shares a hash only if the set doesn't hold it yet.
    keys.admit(set.ptr(), item, false);
    // PySet_Add fills a frozenset only while it has a single reference, which is why Keys::id_of
    // takes none on a frozenset. A duplicate leaves the set unchanged.
    if (PySet_Add(set.ptr(), item) != 0) throw py::error_already_set();
  }
  return set;
}

}  // namespace

py::object make_complex(Budget &budget, PyObject *args) {
  const Py_ssize_t count = PyTuple_GET_SIZE(args);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject *part = PyTuple_GET_ITEM(args, i);
    // Exact types keep a subclass's own conversion methods from running. A text is accepted only
    // as the sole argument, as in complex("1+2j").
    if (!PyFloat_CheckExact(part) && !PyLong_CheckExact(part) && !PyBool_Check(part) &&
        !PyComplex_CheckExact(part) && !(i == 0 && count == 1 && PyUnicode_CheckExact(part))) {
      refuse("the payload makes a complex number of " + type_name(part));
    }
  }
  budget.charge(charge_of_complex());
  // No arguments give 0j; more than two pass the loop above and are rejected by the type's own
  // call.
  return py::reinterpret_steal<py::object>(
      checked(PyObject_Call(reinterpret_cast<PyObject *>(&PyComplex_Type), args, nullptr)));
}

py::object call_plain(Budget &budget, Keys &keys, PyObject *callee, PyObject *args) {
  const Py_ssize_t count = PyTuple_GET_SIZE(args);
  switch (plain_of(callee)) {
    case Plain::complex:
      return make_complex(budget, args);
    case Plain::bytearray:
      return make_bytearray(budget, args);
    case Plain::set:
    case Plain::frozenset: {
      const bool frozen = callee == reinterpret_cast<PyObject *>(&PyFrozenSet_Type);
      if (count > 1) {
        refuse(std::string(frozen ? "frozenset" : "set") + " expected at most 1 argument");
      }
      py::object made = make_set(budget, keys, count ? PyTuple_GET_ITEM(args, 0) : nullptr, frozen);
      // Keys holds no reference to a frozenset, so its entry must go once filling ends. Otherwise
      // a later container at the same address could take over its id and its hash counts.
      if (frozen) keys.filled(made.ptr());
      return made;
    }
    case Plain::bytes:
      // Pickle writes an empty byte string this way for protocols 0-2.
      if (count != 0) refuse(std::string("global 'builtins.bytes' is allowed without arguments only"));
      budget.charge(charge_of_bytes(0));
      return py::reinterpret_steal<py::object>(checked(PyBytes_FromStringAndSize(nullptr, 0)));
    case Plain::encode: {
      // pickle writes a byte string for protocols 0-2 as encode(its Latin-1 text, "latin1").
      if (count != 2 || !PyUnicode_CheckExact(PyTuple_GET_ITEM(args, 0)) ||
          !PyUnicode_CheckExact(PyTuple_GET_ITEM(args, 1)) ||
          PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(args, 1), "latin1") != 0) {
        refuse(std::string(
            "global '_codecs.encode' is allowed for the byte strings pickle writes only"));
      }
      PyObject *text = PyTuple_GET_ITEM(args, 0);
      // Latin-1 takes one byte a character, so the text's length is the exact size: five
      // characters cost 33 + 5 = 38. A character above U+00FF makes the encoding fail.
      budget.charge(charge_of_bytes(static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(text))));
      return py::reinterpret_steal<py::object>(checked(PyUnicode_AsLatin1String(text)));
    }
    case Plain::none:
      break;
  }
  // A null object isn't an error: it tells the caller that the callee is none of the plain
  // globals, and nothing has been charged.
  return py::object();
}

}  // namespace solvarin::support::payload
