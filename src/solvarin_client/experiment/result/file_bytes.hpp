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

#include <memory>

namespace solvarin::result_file_bytes {

namespace py = pybind11;

// The module and the attribute are named again, as interned names, in own_loader.
inline constexpr const char *kCapsuleAttr = "_file_bytes_loader";
inline constexpr const char *kCapsuleName = "solvarin_client.experiment.result._file_bytes_loader";

// The rows of one growing result written into its future result file while they arrive,
// so that saving the result at the end writes only what is left: the file's small parts,
// then the flush to disk and the rename. Where the result saved is not what was fed (other
// rows, other fields, another length than expected, a file of other parts) the save writes
// the whole file, as save_to_file always does. Used with the GIL held; destroyed with the
// GIL held, which removes the file begun when nothing saved it.
class RowsWriter {
 public:
  virtual ~RowsWriter() = default;
  // The rows `result` (of the module's own Result class) holds beyond those fed before,
  // written behind the caller's back; `expected_rows` is the length the result is
  // expected to end with (read at the first feed). Nothing here raises: a result that
  // cannot be written ahead only leaves the save to write everything.
  virtual void feed(py::handle result, py::ssize_t expected_rows) = 0;
  // result.save_to_file(path) of the module's own save_to_file, rows already written used
  // where they are the result's: the same file, errors and flushes.
  virtual void save(py::handle result, py::handle path) = 0;
};

// Made once per import of the result module and kept for the life of the process, as the
// classes of every import are.
struct Loader {
  PyObject *result_class;    // the Result class of that import
  PyObject *load_from_file;  // that class's own `load_from_file` entry, as made
  PyObject *load;            // load(cls, data): cls.load_from_file of a file holding `data`
  // The class's own entries of the methods a joining caller stands in for.
  PyObject *init, *concatenate, *save_to_file, *serialize;
  // A new empty result of the class, as Result(False, False) gives, made without calling
  // the class.
  py::object (*new_result)();
  // acc.concatenate(chunk) for two results of the class, the first append of an empty
  // `acc` sized for `expected_chunks` chunks like this one; returns the rows `acc` is then
  // expected to end with, or -1 (nothing changed) for a chunk that does not continue `acc`.
  py::ssize_t (*join)(py::handle acc, py::handle chunk, py::ssize_t expected_chunks);
  // Gives `merged` (a new empty result of the class) what concatenating, one after the
  // other, the chunks joined into `acc` would have given it; `acc` is left empty.
  void (*adopt)(py::handle merged, py::handle acc);
  // A writer for a result to be saved as `path` (the directory of its temporary file).
  std::unique_ptr<RowsWriter> (*make_writer)(py::handle path);
};

// Whether `value` is a new result of the loader's class whose joining methods are the
// class's own: a caller may then join and save it through the loader.
inline bool joinable(const Loader &loader, py::handle value) {
  using namespace support::literals;
  if (reinterpret_cast<PyObject *>(Py_TYPE(value.ptr())) != loader.result_class) return false;
  auto *type = reinterpret_cast<PyTypeObject *>(loader.result_class);
  return _PyType_Lookup(type, "__init__"_n.ptr()) == loader.init &&
         _PyType_Lookup(type, "concatenate"_n.ptr()) == loader.concatenate &&
         _PyType_Lookup(type, "save_to_file"_n.ptr()) == loader.save_to_file &&
         _PyType_Lookup(type, "serialize"_n.ptr()) == loader.serialize;
}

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
