// pybind11's table of numpy's C API, made before the reader's first use of numpy. Private to
// the toolkit.
#pragma once

namespace solvarin::support::payload {

// pybind11's table of numpy's C API made, if it is not yet. Call with the GIL held.
void make_numpy_api();

}  // namespace solvarin::support::payload
