// The reader of payloads from outside: a pickle of plain data and numpy arrays, built by the
// reader itself within a budget of memory and of work.
//
// It reads the forms pickle writes in protocols 0 to 5 for None, booleans, integers of any
// size, floats, complex numbers, str, bytes, bytearray, tuples, lists, dicts, sets and
// frozensets (the byte strings of protocols 0 to 2 included: `_codecs.encode(text,
// "latin1")` and `bytes()`), with the memo's sharing, and numpy's arrays, dtypes and scalars
// in the forms numpy writes only (`_reconstruct` and its BUILD state, `_frombuffer` over a
// protocol-5 buffer, `scalar`, `dtype(code, False, True)` and its BUILD state). Every object is
// made by the reader: containers, numbers and texts through the C API, numpy's objects through
// its C API and constructors with arguments it checked first. No Python code a payload names
// ever runs: a global outside the allow-list fails with pickle.UnpicklingError naming it
// before anything is built from it.
//
// Memory: each object is charged as it is made (its size as the interpreter allocates it, a
// container by its slots as it grows, an array by its bytes, a dtype by its fields), and so is
// the reader's own working memory (stack, marks, memo, its tables); what it holds never passes
// the budget, whatever other threads, profilers or the collector do, since nothing outside
// the reader is watched (payload_reader/charges.hpp).
//
// Nesting: counted as pickle's writer recurses over the value; past one bound (charges.hpp)
// the payload is refused before the object is made. An array of objects in a reference cycle
// is refused.
//
// Work: the reader inserts dict keys and set items itself; a key's hashing is charged by the
// size of the tree the hash visits (a tuple named twice through the memo counts twice, an
// integer by its length), and each comparison with a key of the same container that shares its
// full hash by the keys' sizes (payload_reader/keys.hpp).
//
// What it needs of CPython is the public C API only, and of that, beyond making and filling
// objects: PyObject_Hash and PyDict_Contains / PySet_Contains (keys), Py_REFCNT (an array or
// dtype that nothing else holds may get a BUILD state), PyLong_FromString and strtol (the
// text integers of protocol 0, as the C unpickler reads them), PyOS_string_to_double,
// PyBytes_DecodeEscape and PyUnicode_DecodeRawUnicodeEscape (the text forms of protocol 0),
// int.from_bytes (integers past 64 bits). Of numpy, each kind of object made in one place
// (payload_reader/numpy_makers.cpp), with arguments the reader checked: pybind11's array
// (PyArray_NewFromDescr), numpy.dtype, numpy's scalar, the __setstate__ of a dtype or array
// it made, a dtype's newbyteorder, and an array's byteswap, flat, ravel, tolist and setflags.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace solvarin::support {

namespace py = pybind11;

// What a payload of `decoded` bytes may take: held memory `budget_factor` times its length
// and `budget_constant` more, never past `ceiling`; key work `work_factor` steps a byte and
// `work_constant` more.
struct PayloadLimits {
  std::uint64_t budget_factor;
  std::uint64_t budget_constant;
  std::uint64_t ceiling;
  std::uint64_t work_factor;
  std::uint64_t work_constant;

  std::uint64_t budget(std::uint64_t decoded) const;
  std::uint64_t work(std::uint64_t decoded) const;
};

// What one reading took: the most it held at once and the steps its keys took.
struct PayloadFigures {
  std::uint64_t budget = 0;
  std::uint64_t held = 0;
  std::uint64_t peak = 0;
  std::uint64_t work = 0;
};

// The value of the pickle `data` (exact bytes), read within `limits`; refusals raise
// pickle.UnpicklingError (or the error the library's own reader gives, ValueError for a
// malformed number). `figures`, when given, receives what the reading took. Needs the GIL.
py::object read_payload(py::handle data, const PayloadLimits &limits,
                        PayloadFigures *figures = nullptr);

// The refusal of a payload past its budget, in the reader's words.
[[noreturn]] void refuse_payload_budget(const PayloadLimits &limits, std::uint64_t decoded);

}  // namespace solvarin::support
