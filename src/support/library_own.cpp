#include "solvarin/support/library_own.hpp"

#include "solvarin/support/names.hpp"

#include <cstring>

namespace solvarin::support {

namespace {

bool same_text(PyObject *a, PyObject *b) {
  if (a == b) return true;
  if (!a || !b || !PyUnicode_CheckExact(a) || !PyUnicode_CheckExact(b)) return false;
  return PyUnicode_Compare(a, b) == 0;  // two str: cannot fail
}

}  // namespace

PyObject *dict_entry(PyObject *dict, PyObject *name) {
  if (!dict || !PyDict_CheckExact(dict)) return nullptr;
  PyObject *value = PyDict_GetItemWithError(dict, name);
  if (!value) PyErr_Clear();
  return value;
}

PyObject *plain_module_entry(PyObject *module, PyObject *name) {
  if (!module || !PyModule_CheckExact(module)) return nullptr;
  return dict_entry(PyModule_GetDict(module), name);
}

LibraryCFunction::LibraryCFunction(const char *module, const char *name)
    : module_(intern(module)), name_(name) {}

bool LibraryCFunction::is(py::handle value) const {
  PyObject *function = value.ptr();
  if (!function || !PyCFunction_CheckExact(function)) return false;
  PyObject *self = PyCFunction_GET_SELF(function);
  bool same_module = false;
  if (self) {
    // A module made by C code from its definition; one made in Python has none.
    if (!PyModule_Check(self) || !PyModule_GetDef(self)) return false;
    PyObject *name = PyModule_GetNameObject(self);
    if (!name) {
      PyErr_Clear();
      return false;
    }
    same_module = same_text(name, module_);
    Py_DECREF(name);
  } else {
    // A function Cython made without a module as its `self`: the module it names.
    same_module = same_text(reinterpret_cast<PyCFunctionObject *>(function)->m_module, module_);
  }
  const PyMethodDef *method = reinterpret_cast<PyCFunctionObject *>(function)->m_ml;
  return same_module && method && method->ml_name && name_ == method->ml_name;
}

LibraryFunction::LibraryFunction(const char *module, const char *qualname)
    : module_(new SysModule(module)),
      qualname_(intern(qualname)),
      frozen_(intern(("<frozen " + std::string(module) + ">").c_str())) {
  const std::string text(qualname);
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    path_.push_back(intern(text.substr(start, dot - start).c_str()));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
}

py::handle LibraryFunction::current() const {
  py::handle module = module_->current();
  if (!module) {
    PyObject *loaded = PyImport_GetModule(module_->name().ptr());
    if (!loaded) {
      PyErr_Clear();
      return py::handle();
    }
    module_->keep(loaded);
    Py_DECREF(loaded);  // sys.modules and the keeper hold it
    module = module_->current();
    if (!module) return py::handle();
  }
  if (!PyModule_CheckExact(module.ptr())) return py::handle();
  PyObject *globals = PyModule_GetDict(module.ptr());
  // The qualified name walked in the namespace: a module entry, then class members.
  PyObject *found = dict_entry(globals, path_[0]);
  for (size_t i = 1; found && i < path_.size(); ++i) {
    if (!PyType_Check(found)) return py::handle();
    found = dict_entry(reinterpret_cast<PyTypeObject *>(found)->tp_dict, path_[i]);
  }
  if (!found || !Py_IS_TYPE(found, &PyFunction_Type)) return py::handle();
  if (PyFunction_GET_GLOBALS(found) != globals) return py::handle();
  PyObject *code = PyFunction_GET_CODE(found);
  if (!code || !PyCode_Check(code)) return py::handle();
  auto *compiled = reinterpret_cast<PyCodeObject *>(code);
  using namespace literals;
  PyObject *file = dict_entry(globals, "__file__"_n.ptr());
  // A module of the standard library that the interpreter keeps frozen was compiled under
  // the name "<frozen module>".
  if (!(same_text(compiled->co_filename, file) || same_text(compiled->co_filename, frozen_)) ||
      !same_text(compiled->co_qualname, qualname_)) {
    return py::handle();
  }
  return found;
}

bool LibraryFunction::is(py::handle value) const {
  return value && value.ptr() == current().ptr();
}

}  // namespace solvarin::support
