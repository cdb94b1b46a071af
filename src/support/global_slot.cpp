#include <solvarin/support/global_slot.hpp>

#include <solvarin/support/sys_module.hpp>

namespace solvarin::support {

namespace {

#if PY_VERSION_HEX < 0x030C0000
std::uint64_t version_of(PyObject *dict) {
  return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
}
#endif

}  // namespace

py::object GlobalSlot::get(py::handle module) {
  if (!name_) {
    PyObject *text = PyUnicode_InternFromString(text_);
    if (!text) throw py::error_already_set();
    name_ = text;
  }
  // The version tag is the dict's own field up to 3.11; later interpreters read it only
  // through dict watchers, so there every read is a plain look-up.
#if PY_VERSION_HEX < 0x030C0000
  if (PyModule_CheckExact(module.ptr())) {
    PyObject *dict = PyModule_GetDict(module.ptr());
    if (dict && PyDict_CheckExact(dict)) {
      const std::uint64_t version = version_of(dict);
      if (value_ && dict == dict_ && version == version_) {
        return py::reinterpret_borrow<py::object>(value_);
      }
      PyObject *value = PyDict_GetItemWithError(dict, name_);
      if (value) {
        // Kept only when the look-up left the dict as it was (a key's own comparison may
        // run code).
        if (version_of(dict) == version) {
          dict_ = dict;
          version_ = version;
          value_ = value;
        }
        return py::reinterpret_borrow<py::object>(value);
      }
      if (PyErr_Occurred()) throw py::error_already_set();
    }
  }
#endif
  return module_get(module, name_);
}

}  // namespace solvarin::support
