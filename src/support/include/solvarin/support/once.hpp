// Values made once per process on first use, under the GIL's own protection.
//
// A function-local static whose initialiser imports, looks up or calls into Python can hang
// the process: the first thread holds the static's guard while the initialiser runs, the
// initialiser lets the GIL go (an import, any Python code, a collection that runs a
// finaliser), and a second thread that reaches the static waits on the guard with the GIL
// held, so the first never gets the GIL back. `Once` holds no C++ lock while its maker runs:
//
//   static support::Once<py::object> numpy;
//   const py::object &np = numpy.get([] { return py::module_::import("numpy"); });
//
// Every thread that finds no value yet runs the maker itself; the first value to be complete
// is kept for the life of the process and the others are dropped, with the GIL held, so each
// caller gets the kept one. A maker that throws keeps nothing, and the next use tries again.
// Once a value is kept, `get` is one acquire load, about what a static's guard check costs.
// `T` is a `py::object`, a small struct of them, or a `PyObject *` (a new reference from the
// maker; `get` gives it borrowed). A `Once` is constant-initialised and never destroyed, so a
// `static` one has no guard and nothing runs at exit. Call `get` with the GIL held; a maker
// must not need its own value.
//
// A static whose initialiser makes a Python object without running Python code and without
// letting the GIL go (`"name"_n`: an interned str, which allocates and runs no Python code)
// needs none of this: no other thread can reach its guard while it is made.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <utility>

namespace solvarin::support {

namespace py = pybind11;

template <class T>
class Once {
 public:
  constexpr Once() = default;
  Once(const Once &) = delete;
  Once &operator=(const Once &) = delete;

  template <class Make>
  const T &get(Make &&make) {
    if (const T *kept = value_.load(std::memory_order_acquire)) [[likely]] return *kept;
    return keep(std::forward<Make>(make));
  }

 private:
  template <class Make>
  [[gnu::noinline]] const T &keep(Make &&make) {
    const T *made = new T(std::forward<Make>(make)());
    const T *kept = nullptr;
    if (value_.compare_exchange_strong(kept, made, std::memory_order_acq_rel)) return *made;
    delete made;  // another thread's value came first
    return *kept;
  }

  std::atomic<const T *> value_{nullptr};
};

template <>
class Once<PyObject *> {
 public:
  constexpr Once() = default;
  Once(const Once &) = delete;
  Once &operator=(const Once &) = delete;

  template <class Make>
  PyObject *get(Make &&make) {
    if (PyObject *kept = value_.load(std::memory_order_acquire)) [[likely]] return kept;
    return keep(std::forward<Make>(make));
  }

 private:
  template <class Make>
  [[gnu::noinline]] PyObject *keep(Make &&make) {
    PyObject *made = std::forward<Make>(make)();
    if (!made) throw py::error_already_set();
    PyObject *kept = nullptr;
    if (value_.compare_exchange_strong(kept, made, std::memory_order_acq_rel)) return made;
    Py_DECREF(made);  // another thread's value came first
    return kept;
  }

  std::atomic<PyObject *> value_{nullptr};
};

}  // namespace solvarin::support
