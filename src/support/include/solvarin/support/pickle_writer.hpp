// A native writer of pickles of plain data, for hot paths that pickle a small record per step
// through the pickle library: the counterpart of decode_plain_pickle (pickle.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

namespace solvarin::support {

namespace py = pybind11;

// Exactly the bytes `pickle.dumps(value)` gives (the library's default protocol, 4: framing,
// the memo with MEMOIZE and BINGET for an object met again, the library's opcodes and
// batches), written natively in one pass, for plain data: exact None, bool, int, float, str,
// bytes, tuple, list and dict, nested, shared and self-containing as the library writes
// them. Anything else inside (a subclass of these, numpy arrays and every other object the
// library reduces, sets, a text holding a lone surrogate, nesting the library's recursion
// limit would refuse) gives std::nullopt, for the caller to make the library call and get its
// exact result or error; the writer never runs Python code. Needs the GIL.
std::optional<py::object> encode_plain_pickle(py::handle value);

// The same for a new dict of `count` items: exactly the bytes of
// `pickle.dumps({keys[0]: values[0], ...})`, without making the dict. The keys are distinct
// interned str (each text once); the values may be anything, handed over to the library call
// as encode_plain_pickle does.
std::optional<py::object> encode_plain_pickle_items(const py::handle *keys,
                                                    const py::handle *values, size_t count);

}  // namespace solvarin::support
