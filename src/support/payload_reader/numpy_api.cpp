// pybind11's table of numpy's C API, made by the reader before its first use of numpy.
#include "numpy_api.hpp"

#include <pybind11/numpy.h>

#include <mutex>

namespace solvarin::support::payload {

namespace py = pybind11;

namespace {

// pybind11's table of numpy's C API is a function-local static of its own whose maker imports
// numpy.core.multiarray; it is made here, by one thread at a time, and a thread waiting for
// its turn holds no GIL, so none can wait on that static's guard while the maker waits for
// the GIL.
std::mutex numpy_api_turn;

}  // namespace

void make_numpy_api() {
  std::unique_lock<std::mutex> turn(numpy_api_turn, std::defer_lock);
  {
    py::gil_scoped_release unlocked;
    turn.lock();
  }
  py::detail::npy_api::get();
}

}  // namespace solvarin::support::payload
