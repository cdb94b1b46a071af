// A native reader of pickles of plain data, for hot paths that decode a small record per step
// through the pickle library.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

namespace solvarin::support {

namespace py = pybind11;

// What `pickle.loads(data)` gives for `data` (exact bytes) that pickle.dumps wrote in a binary
// protocol (1 to 5; the default is 4) from plain data: None, booleans, integers of up to 64
// bits, floats, str, bytes, tuples, lists and dicts, built natively in one pass, with the
// library's sharing (an object stored once and fetched again is the same object, a list may
// hold itself). Short ASCII texts (a record's keys above all) are made once and shared.
// Anything else (a global or class instance of any kind, numpy arrays among them, a longer
// integer, sets, the text opcodes of protocol 0, a malformed or truncated pickle, a dict key
// that cannot be hashed) gives std::nullopt, for the caller to make the library call and
// get its exact result or error; the reader never runs Python code. Needs the GIL.
std::optional<py::object> decode_plain_pickle(py::handle data);

}  // namespace solvarin::support
