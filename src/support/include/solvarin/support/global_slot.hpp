// A module global that a hot path reads at every call.
//
// `GlobalSlot` reads `module.name` as `module_get` does and keeps what it found together with
// the version tag of the module's dict, which the interpreter moves on at every change of a
// dict (any entry set, replaced or removed) and which is unique to one dict in one state.
// While the module's dict still carries that tag the entry kept is the dict's own entry, so
// the next read uses it without a look-up; a rebinding of any global changes the tag, and
// the next read looks the name up again. A module of another type (a subclass, a module
// object replaced in between) always takes `module_get`.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace solvarin::support {

namespace py = pybind11;

class GlobalSlot {
 public:
  // `name`: the global's name (a literal), no dunder name. An instance lives as long as the
  // process (a static of the module that reads it); it keeps no reference but its name's.
  constexpr explicit GlobalSlot(const char *name) : text_(name) {}

  // `module.name`, exactly as `module_get(module, name)` gives it.
  py::object get(py::handle module);

 private:
  const char *text_;
  PyObject *name_ = nullptr;     // interned at the first read, kept for the process
  PyObject *dict_ = nullptr;     // the dict the entry was read from (compared, never used)
  std::uint64_t version_ = 0;    // its version tag then
  PyObject *value_ = nullptr;    // its entry then, alive while the dict keeps that tag
};

}  // namespace solvarin::support
