#include "solvarin/support/library_own.hpp"

#include "solvarin/support/names.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string_view>

namespace solvarin::support {

namespace {

bool same_text(PyObject *a, PyObject *b) {
  if (a == b) return true;
  if (!a || !b || !PyUnicode_CheckExact(a) || !PyUnicode_CheckExact(b)) return false;
  return PyUnicode_Compare(a, b) == 0;  // two str: cannot fail
}

// Whether `definition` names the module `module` ("msgpack._cmsgpack"): its name is the
// dotted name, or the last part of it (as Cython names its definitions).
bool names_module(const PyModuleDef *definition, const std::string &module) {
  if (!definition || !definition->m_name) return false;
  const std::string_view name(definition->m_name);
  if (name == module) return true;
  const size_t dot = module.rfind('.');
  return dot != std::string::npos && name == std::string_view(module).substr(dot + 1);
}

// The base address of the loaded image (the interpreter or a shared object) that holds
// `address`, or null.
const void *image_of(const void *address) {
  Dl_info info{};
  if (!address || dladdr(address, &info) == 0) return nullptr;
  return info.dli_fbase;
}

// The definition of the C module sys.modules holds under `name`, or null (nothing raised).
const PyModuleDef *definition_of_loaded(PyObject *name) {
  PyObject *module = PyImport_GetModule(name);
  if (!module) {
    PyErr_Clear();
    return nullptr;
  }
  const PyModuleDef *definition = PyModule_Check(module) ? PyModule_GetDef(module) : nullptr;
  Py_DECREF(module);  // sys.modules holds it; a definition lives as long as its image
  return definition;
}

// The code object named `qualname` among the constants of `code`, at any depth, or null.
PyObject *nested_code(PyObject *code, PyObject *qualname, int depth) {
  if (depth > 64) return nullptr;
  PyObject *consts = reinterpret_cast<PyCodeObject *>(code)->co_consts;
  if (!consts || !PyTuple_Check(consts)) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); ++i) {
    PyObject *item = PyTuple_GET_ITEM(consts, i);
    if (!PyCode_Check(item)) continue;
    if (same_text(reinterpret_cast<PyCodeObject *>(item)->co_qualname, qualname)) return item;
    if (PyObject *found = nested_code(item, qualname, depth + 1)) return found;
  }
  return nullptr;
}

// The text of the file at `path` (a str), or false (nothing raised).
bool read_file(PyObject *path, std::string &text) {
  PyObject *encoded = PyUnicode_EncodeFSDefault(path);
  if (!encoded) {
    PyErr_Clear();
    return false;
  }
  std::FILE *file = std::fopen(PyBytes_AS_STRING(encoded), "rb");
  Py_DECREF(encoded);
  if (!file) return false;
  char buffer[1 << 16];
  size_t count;
  while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, count);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  return !failed;
}

}  // namespace

bool thread_traced() {
  PyThreadState *state = PyThreadState_Get();
  return state->c_tracefunc != nullptr || state->c_profilefunc != nullptr;
}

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
    : module_(module), name_(name), module_name_(intern(module)) {}

bool LibraryCFunction::is(py::handle value) const {
  PyObject *function = value.ptr();
  if (!function || !PyCFunction_CheckExact(function)) return false;
  const PyMethodDef *method = reinterpret_cast<PyCFunctionObject *>(function)->m_ml;
  if (!method || !method->ml_name || name_ != method->ml_name) return false;
  PyObject *self = PyCFunction_GET_SELF(function);
  const PyModuleDef *definition = nullptr;
  if (self) {
    // A module made by C code from its definition; one made in Python has none.
    if (!PyModule_Check(self)) return false;
    definition = PyModule_GetDef(self);
  } else {
    // A function Cython made without a module as its `self`: the module of that name.
    definition = definition_of_loaded(module_name_);
  }
  if (!names_module(definition, module_)) return false;
  if (method == known_method_ && definition == known_definition_) return true;
  const void *image = image_of(method);
  if (!image || image != image_of(definition)) return false;
  known_method_ = method;
  known_definition_ = definition;
  return true;
}

LibraryCType::LibraryCType(const char *module, const char *name) : module_(module), name_(name) {}

bool LibraryCType::is(py::handle value) const {
  PyObject *object = value.ptr();
  if (!object || !PyType_Check(object)) return false;
  auto *type = reinterpret_cast<PyTypeObject *>(object);
  // Only a type made from a module's definition knows its module; a static type does not,
  // and counts as no library's.
  if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) return false;
  PyObject *module = PyType_GetModule(type);  // borrowed
  if (!module) {
    PyErr_Clear();
    return false;
  }
  if (!names_module(PyModule_GetDef(module), module_)) return false;
  const std::string_view full(type->tp_name ? type->tp_name : "");
  const size_t dot = full.rfind('.');
  return (dot == std::string_view::npos ? full : full.substr(dot + 1)) == name_;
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
  if (thread_traced()) return py::handle();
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
  if (!code || !PyCode_Check(code) ||
      !same_text(reinterpret_cast<PyCodeObject *>(code)->co_qualname, qualname_) ||
      !own_code(globals, code)) {
    return py::handle();
  }
  return found;
}

bool LibraryFunction::own_code(PyObject *globals, PyObject *code) const {
  for (const Verdict &verdict : verdicts_) {
    if (verdict.code == code) return verdict.own;
  }
  const bool own = compare_code(globals, code);
  Verdict &slot = verdicts_[next_verdict_];
  next_verdict_ = (next_verdict_ + 1) % verdicts_.size();
  Py_XDECREF(slot.code);
  slot = {Py_NewRef(code), own};
  return own;
}

// Whether `code` equals the code object of the same qualified name in the module's code as
// its loader makes it: the interpreter's frozen object for a module compiled frozen, else
// the module's file compiled as the source loader compiles it.
bool LibraryFunction::compare_code(PyObject *globals, PyObject *code) const {
  using namespace literals;
  PyObject *module_code = nullptr;
  if (same_text(reinterpret_cast<PyCodeObject *>(code)->co_filename, frozen_)) {
    static const LibraryCFunction *frozen_object =
        new LibraryCFunction("_imp", "get_frozen_object");
    PyObject *imp = PyImport_GetModule("_imp"_n.ptr());
    if (!imp) {
      PyErr_Clear();
      return false;
    }
    PyObject *get = plain_module_entry(imp, "get_frozen_object"_n.ptr());
    if (get && frozen_object->is(get)) {
      module_code = PyObject_CallOneArg(get, module_->name().ptr());
    }
    Py_DECREF(imp);
  } else {
    PyObject *file = dict_entry(globals, "__file__"_n.ptr());
    std::string source;
    if (!file || !PyUnicode_CheckExact(file) || !read_file(file, source) ||
        std::strlen(source.c_str()) != source.size()) {
      return false;
    }
    module_code = Py_CompileStringObject(source.c_str(), file, Py_file_input, nullptr, -1);
  }
  if (!module_code || !PyCode_Check(module_code)) {
    Py_XDECREF(module_code);
    PyErr_Clear();
    return false;
  }
  PyObject *made = nested_code(module_code, qualname_, 0);
  int equal = made ? PyObject_RichCompareBool(code, made, Py_EQ) : 0;
  Py_DECREF(module_code);
  if (equal < 0) PyErr_Clear();
  return equal == 1;
}

bool LibraryFunction::is(py::handle value) const {
  return value && value.ptr() == current().ptr();
}

}  // namespace solvarin::support
