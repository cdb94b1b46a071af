/*
 * Finds a Python module through sys.modules and remembers it, so that repeated look-ups are short.
 * The remembered object is used only while sys.modules still holds it under the name; a replaced
 * or removed entry sends the look-up back to the import system. A module still running its own
 * import is handed out but not remembered.
 */
#include "solvarin/support/sys_module.hpp"

#include "solvarin/support/names.hpp"
#include "solvarin/support/objects.hpp"

namespace solvarin::support {

bool module_initialising(py::handle module) {
  using namespace literals;
  py::object spec = getattr_or(module, "__spec__"_n, Py_None);
  if (spec.is_none()) return false;
  py::object flag = getattr_or(spec, "_initializing"_n, Py_False);
  const int truth = PyObject_IsTrue(flag.ptr());
  if (truth < 0) throw py::error_already_set();
  return truth == 1;
}

SysModule::SysModule(const char *dotted_name) : name_(intern(dotted_name)) {}

// Returns a borrowed handle, null when nothing is kept or the entry has changed; module() takes
// its own reference at once.
py::handle SysModule::current() const {
  if (!kept_) return py::handle();
  PyObject *modules = PyImport_GetModuleDict();
  if (!PyDict_CheckExact(modules)) return py::handle();
  // The name is a str: its hash is cached and the look-up cannot raise.
  PyObject *entry = PyDict_GetItemWithError(modules, key_ ? key_ : name_);
  if (!entry) {
    PyErr_Clear();
    return py::handle();
  }
  return entry == kept_ ? py::handle(entry) : py::handle();
}

void SysModule::keep(py::handle module) {
  if (module.ptr() == kept_ || !PyModule_Check(module.ptr())) return;
  try {
    if (module_initialising(module)) return;
  } catch (py::error_already_set &) {
    return;  // a spec that cannot be read: the module is simply not kept
  }
  PyObject *old = kept_;
  // The new reference is stored before the old one is dropped, since dropping it may run Python
  // code that comes back here.
  kept_ = Py_NewRef(module.ptr());
  Py_XDECREF(old);
  PyObject *modules = PyImport_GetModuleDict();
  if (!PyDict_CheckExact(modules)) return;
  PyObject *key = nullptr;
  PyObject *value = nullptr;
  Py_ssize_t position = 0;
  // Looks for the dictionary's own key object: a later look-up with that object matches by
  // identity, without comparing characters.
  while (PyDict_Next(modules, &position, &key, &value)) {
    if (value == kept_ && PyUnicode_CheckExact(key) && PyUnicode_Compare(key, name_) == 0) {
      PyObject *old_key = key_;
      key_ = Py_NewRef(key);
      Py_XDECREF(old_key);
      return;
    }
  }
  PyErr_Clear();  // PyUnicode_Compare of two str cannot fail; nothing is left pending
}

py::object SysModule::module() {
  if (py::handle module = current()) return py::reinterpret_borrow<py::object>(module);
  PyObject *loaded = PyImport_GetModule(name_);
  if (!loaded && PyErr_Occurred()) throw py::error_already_set();
  if (loaded && loaded != Py_None) {
    py::object module = py::reinterpret_steal<py::object>(loaded);
    keep(module);
    return module;
  }
  Py_XDECREF(loaded);
  // This result is not kept here; the next call finds it in sys.modules and keeps it then.
  PyObject *imported = PyImport_Import(name_);  // None in sys.modules: the import refuses it
  if (!imported) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(imported);
}

py::object SysModule::attr(py::handle attr_name) { return module_get(module(), attr_name); }

}  // namespace solvarin::support
