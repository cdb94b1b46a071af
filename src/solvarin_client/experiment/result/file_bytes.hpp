// The result module's loader of a result file's bytes held in memory, for the modules that
// receive result chunks as bytes (the result pull). A chunk arrives as the bytes of a result
// file; loading them from memory gives exactly what `Result.load_from_file` gives for a
// file holding them, without writing the file and reading it back.
//
// The result module offers the loader in a capsule, module attribute `kCapsuleAttr`. A
// caller uses it only while the class it would call `load_from_file` on is the module's own
// Result class and that class's `load_from_file` is still its own; for anything else (a
// subclass, a replaced method) the caller writes the file and calls `load_from_file`.
#pragma once

#include <solvarin/support.hpp>

namespace solvarin::result_file_bytes {

namespace py = pybind11;

// The module and the attribute are named again, as interned names, in own_loader.
inline constexpr const char *kCapsuleAttr = "_file_bytes_loader";
inline constexpr const char *kCapsuleName = "solvarin_client.experiment.result._file_bytes_loader";

// Made once per import of the result module and kept for the life of the process, as the
// classes of every import are.
struct Loader {
  PyObject *result_class;    // the Result class of that import
  PyObject *load_from_file;  // that class's own `load_from_file` entry, as made
  PyObject *load;            // load(cls, data): cls.load_from_file of a file holding `data`
};

// The loader while `cls` is the result module's own Result class and its `load_from_file`
// is the class's own; nullptr for anything else: another class, a replaced method, the
// module gone from sys.modules or imported again since `cls` was made, a replaced capsule.
inline const Loader *own_loader(py::handle cls) {
  using namespace support::literals;
  PyObject *module = PyImport_GetModule("solvarin_client.experiment.result"_n.ptr());
  if (!module) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return nullptr;
  }
  py::object held = py::reinterpret_steal<py::object>(module);
  if (module == Py_None) return nullptr;
  py::object capsule = support::getattr_or(held, "_file_bytes_loader"_n, py::none());
  if (!PyCapsule_IsValid(capsule.ptr(), kCapsuleName)) return nullptr;
  auto *loader = static_cast<const Loader *>(PyCapsule_GetPointer(capsule.ptr(), kCapsuleName));
  if (!loader || cls.ptr() != loader->result_class) return nullptr;
  PyObject *entry =
      _PyType_Lookup(reinterpret_cast<PyTypeObject *>(cls.ptr()), "load_from_file"_n.ptr());
  return entry == loader->load_from_file ? loader : nullptr;
}

}  // namespace solvarin::result_file_bytes
