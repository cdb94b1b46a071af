#include "solvarin/support/type_method.hpp"

namespace solvarin::support {

namespace {

// No attribute of `type` or of a class in its MRO can change, and its instances carry no
// dict: what the default attribute access finds on an instance is fixed for the process.
bool fixed_attributes(PyTypeObject *type) {
  if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_dictoffset != 0 ||
      PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT)) {
    return false;
  }
  PyObject *mro = type->tp_mro;
  if (!mro || !PyTuple_Check(mro)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    PyObject *base = PyTuple_GET_ITEM(mro, i);
    if (!PyType_Check(base) ||
        !PyType_HasFeature(reinterpret_cast<PyTypeObject *>(base), Py_TPFLAGS_IMMUTABLETYPE)) {
      return false;
    }
  }
  return true;
}

}  // namespace

PyObject *TypeMethod::name() {
  if (!name_) {
    PyObject *text = PyUnicode_InternFromString(text_);
    if (!text) throw py::error_already_set();
    name_ = text;
  }
  return name_;
}

PyObject *TypeMethod::find(PyTypeObject *type) {
  PyObject *method = nullptr;
  if (fixed_attributes(type)) {
    PyObject *found = _PyType_Lookup(type, name());  // borrowed; sets no error
    // A method descriptor is what the interpreter's own method call takes unbound.
    if (found && PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR)) method = found;
  }
  PyTypeObject *old = type_;
  type_ = reinterpret_cast<PyTypeObject *>(Py_NewRef(reinterpret_cast<PyObject *>(type)));
  method_ = method;
  Py_XDECREF(reinterpret_cast<PyObject *>(old));
  return method;
}

}  // namespace solvarin::support
