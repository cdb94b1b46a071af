// Base64 (standard alphabet, padded) between bytes and the text that goes into JSON bodies,
// done natively without the GIL for the payload sizes the object store moves.
#pragma once

#include <pybind11/pybind11.h>

namespace solvarin::support {

namespace py = pybind11;

// The Base64 text of `data` (exactly bytes), as base64.b64encode(data).decode() gives it,
// written straight into a new ASCII str.
py::str base64_text(py::handle data);

// base64.b64decode(text), lenient as Python is (characters outside the alphabet skipped,
// wrong padding fails with binascii.Error). Canonical text of an exact str or bytes is
// decoded natively; everything else goes to binascii / base64, which define the rules.
py::object decode_base64(py::handle text);

}  // namespace solvarin::support
