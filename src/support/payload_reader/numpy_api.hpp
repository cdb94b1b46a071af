// pybind11's table of numpy's C API, made before the reader's first use of numpy. Private to
// the toolkit.
#pragma once

namespace solvarin::support::payload {

// pybind11's table of numpy's C API made, if it is not yet: by one thread at a time, the others
// waiting without the GIL, and never while a fork is taken (numpy_api.cpp says why). Call with
// the GIL held; a RuntimeError if another thread's making has not ended within 10 s.
void make_numpy_api();

}  // namespace solvarin::support::payload
