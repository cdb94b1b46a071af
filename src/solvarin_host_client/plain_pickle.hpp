// The result codec of the direct line: a result object as the Base64 text of its pickle.
//
// Encoding is pickle.dumps (default protocol) and Base64. Decoding reads the pickle with a
// reader whose find_class allows plain data and numpy arrays only: complex numbers, byte
// arrays and the few numpy globals that rebuild arrays, dtypes and scalars. Any other
// global fails with pickle.UnpicklingError naming it, before anything is built from it, so
// a result can never make the reader call a function of its choice.
#pragma once

#include <solvarin/support.hpp>

#include <string>
#include <string_view>

namespace solvarin::host::plain_pickle {

namespace py = pybind11;
namespace support = solvarin::support;

// True for the globals that a pickle of plain data and numpy arrays names.
inline bool allowed_global(std::string_view module, std::string_view name) {
  if (module == "builtins") return name == "complex" || name == "bytearray";
  if (module == "numpy") return name == "ndarray" || name == "dtype";
  for (std::string_view core :
       {std::string_view("numpy.core."), std::string_view("numpy._core.")}) {
    if (module.substr(0, core.size()) != core) continue;
    const std::string_view rest = module.substr(core.size());
    return (rest == "multiarray" && (name == "_reconstruct" || name == "scalar")) ||
           (rest == "numeric" && name == "_frombuffer");
  }
  return false;
}

inline py::object find_class(py::object self, py::object module, py::object name) {
  if (!py::isinstance<py::str>(module) || !py::isinstance<py::str>(name) ||
      !allowed_global(module.cast<std::string>(), name.cast<std::string>())) {
    support::raise(support::module_attr("pickle", "UnpicklingError"),
                   py::str("global '{}.{}' is forbidden").format(module, name));
  }
  return support::module_attr("pickle", "Unpickler").attr("find_class")(self, module, name);
}

// The reader class, made once per module that includes this header and kept off every
// module namespace.
inline py::handle reader_class() {
  static py::handle cls = [] {
    py::dict ns;
    ns["find_class"] = support::make_function(
        {"find_class", "PlainDataUnpickler.find_class", "solvarin_host_client.plain_pickle"},
        &find_class, py::arg("self"), py::arg("module"), py::arg("name"));
    ns["__module__"] = "solvarin_host_client.plain_pickle";
    ns["__doc__"] = "A pickle reader that rebuilds plain data and numpy arrays only.";
    py::object made = py::reinterpret_borrow<py::object>((PyObject *)&PyType_Type)(
        "PlainDataUnpickler", py::make_tuple(support::module_attr("pickle", "Unpickler")), ns);
    return made.release();
  }();
  return cls;
}

// The Base64 text of pickle.dumps(obj).
inline py::str encode(py::handle obj) {
  return support::base64_text(support::module_attr("pickle", "dumps")(obj));
}

// The object of an encoded result: Base64 (characters outside the alphabet skipped, bad
// padding an error), then the plain-data reader.
inline py::object decode(py::handle text) {
  py::object data = support::decode_base64(text);
  py::object stream = support::module_attr("io", "BytesIO")(data);
  return reader_class()(stream).attr("load")();
}

}  // namespace solvarin::host::plain_pickle
