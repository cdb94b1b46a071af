// Guards that keep caller data from crashing the interpreter: the recursion guard of native
// walks over nested values, and checked reads of native state kept in Python attributes.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

namespace solvarin::support {

namespace py = pybind11;

// One level of a native walk over caller data (canonical forms, JSON-like conversions,
// encoders and decoders of nested values, tree searches), counted by the interpreter's own
// recursion guard: nesting deeper than the recursion limit, or a value that contains itself,
// raises RecursionError("maximum recursion depth exceeded" + where) as Python code would,
// instead of overflowing the C stack. `where` is a literal such as " while encoding a JSON
// object". Needs the GIL for its whole life.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char *where) {
    if (Py_EnterRecursiveCall(where) != 0) throw py::error_already_set();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard &) = delete;
  RecursionGuard &operator=(const RecursionGuard &) = delete;
};

// For a walk that runs with the GIL released, where the interpreter's guard cannot be used:
// the same limit as a plain depth (read with the GIL held, before releasing it) ...
inline int recursion_limit() { return Py_GetRecursionLimit(); }
// ... and, with the GIL taken back, the interpreter's error for a walk that went deeper.
[[noreturn]] void raise_recursion_error(const char *where);

// Native state of type T (a py::class_) read back from attribute `attr` of `obj`. Anything
// else in the attribute (None, another object) raises TypeError naming the attribute, so a
// replaced or deleted attribute can never hand an empty pointer to native code. The owner
// keeps the object alive while the pointer is used, even if the attribute is rebound meanwhile.
template <class T>
class Native {
 public:
  Native(py::object owner, T *pointer) : owner_(std::move(owner)), pointer_(pointer) {}
  T *operator->() const { return pointer_; }
  T &operator*() const { return *pointer_; }
  T *get() const { return pointer_; }
  const py::object &object() const { return owner_; }

 private:
  py::object owner_;
  T *pointer_;
};

[[noreturn]] void raise_not_native(py::handle value, const char *attr, py::handle expected);

// `value` checked as the native T that `attr` should hold.
template <class T>
Native<T> native_value(py::handle value, const char *attr) {
  if (!py::isinstance<T>(value)) raise_not_native(value, attr, py::type::of<T>());
  T *pointer = value.cast<T *>();
  if (!pointer) raise_not_native(value, attr, py::type::of<T>());
  return Native<T>(py::reinterpret_borrow<py::object>(value), pointer);
}

template <class T>
Native<T> native_attr(py::handle obj, const char *attr) {
  return native_value<T>(obj.attr(attr), attr);
}

// The same for a class held by std::shared_ptr, giving the shared holder itself.
template <class T>
std::shared_ptr<T> native_shared(py::handle value, const char *attr) {
  if (!py::isinstance<T>(value)) raise_not_native(value, attr, py::type::of<T>());
  auto holder = value.cast<std::shared_ptr<T>>();
  if (!holder) raise_not_native(value, attr, py::type::of<T>());
  return holder;
}

template <class T>
std::shared_ptr<T> native_shared_attr(py::handle obj, const char *attr) {
  return native_shared<T>(obj.attr(attr), attr);
}

// The pointer of a capsule named `name` (nullptr for an unnamed one) that `attr` should hold;
// TypeError naming the attribute for anything else.
void *capsule_pointer(py::handle value, const char *name, const char *attr);

}  // namespace solvarin::support
