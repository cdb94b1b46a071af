// What the modules of the host's stage workers share: their module globals read at every
// call, interned names for text keys, the constructor binding of a worker class, and the
// pickle calls of their records.
#pragma once

#include <solvarin/support.hpp>
#include <solvarin/support/calls.hpp>
#include <solvarin/support/library_own.hpp>
#include <solvarin/support/pickle.hpp>
#include <solvarin/support/pickle_writer.hpp>

#include <memory>
#include <unordered_map>

namespace solvarin::host_workers {

namespace py = pybind11;
namespace support = solvarin::support;
using namespace solvarin::support::literals;

// The interned str of a text literal, made once per literal (looked up by its address).
inline py::handle interned(const char *text) {
  static std::unordered_map<const char *, py::handle> names;
  auto found = names.find(text);
  if (found != names.end()) return found->second;
  py::handle name = support::intern(text);
  names.emplace(text, name);
  return name;
}

// The global `name` (an interned name) of `module`, read at every call; then the builtins.
inline py::object global_in(PyObject *module, py::handle name) {
  PyObject *value = PyDict_GetItemWithError(PyModule_GetDict(module), name.ptr());
  if (!value && !PyErr_Occurred()) {
    value = PyDict_GetItemWithError(PyEval_GetBuiltins(), name.ptr());
  }
  if (!value) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    throw py::error_already_set();
  }
  return support::borrow(value);
}

// Whether a failed report to the service is its refusal of a host that no longer holds the
// run (a RuntimeError whose text begins "Not the holder of job run "): the report changed
// nothing, and it is no failure of the run.
inline bool is_holder_refusal(const py::error_already_set &caught) {
  if (!support::matches(caught, PyExc_RuntimeError)) return false;
  py::str text(caught.value());
  return support::truth(text.attr("startswith")("Not the holder of job run "));
}

// The worker constructor's body: the class being made, the instance and the six arguments.
using InitBody = void (*)(const py::object &, py::object, py::object, py::object, py::object,
                          py::object, py::object, py::object);

// Defines `__init__(name, group_name, in_chl=None, out_chl=None, dl_server="0.0.0.0",
// dl_port=6887)` running `body`; `cls` is filled with the class once it is made.
inline void def_worker_init(support::ClassBuilder &builder,
                            const std::shared_ptr<py::object> &cls, InitBody body) {
  builder.def(
      "__init__",
      [cls, body](py::object self, py::object name, py::object group_name, py::object in_chl,
                  py::object out_chl, py::object dl_server, py::object dl_port) {
        body(*cls, self, name, group_name, in_chl, out_chl, dl_server, dl_port);
      },
      py::arg("name"), py::arg("group_name"), py::arg("in_chl") = py::none(),
      py::arg("out_chl") = py::none(), py::arg("dl_server") = "0.0.0.0",
      py::arg("dl_port") = 6887);
}

// `pickle.loads(data)`, `pickle` the module's global as read at this step. While its `loads`
// is the library's own (the function of the C module `_pickle`, whatever the public names
// hold), a record of plain data is read natively (the library's result, without building an
// unpickler per record); anything else, and any replaced or wrapped function, goes through
// the call.
inline py::object pickle_loads(py::handle pickle, py::handle data) {
  static const support::LibraryCFunction *own = new support::LibraryCFunction("_pickle", "loads");
  py::object loads = support::get_attr(pickle, "loads"_n);
  if (own->is(loads)) {
    if (std::optional<py::object> record = support::decode_plain_pickle(data)) {
      return std::move(*record);
    }
  }
  return support::call(loads, data);
}

// `pickle.dumps(record)` of a new record dict holding `count` items (distinct interned str
// keys, in order), under the same rule: while its `dumps` is the library's own (`_pickle.dumps`),
// plain data is written natively (the library's very bytes); anything else
// goes through the call. The dict is made (a copy of `shape`, those keys in
// that order) only for the library call.
inline py::object pickle_dumps_items(py::handle pickle, const py::handle *keys,
                                     const py::handle *values, size_t count, py::handle shape) {
  static const support::LibraryCFunction *own = new support::LibraryCFunction("_pickle", "dumps");
  py::object dumps = support::get_attr(pickle, "dumps"_n);
  if (own->is(dumps)) {
    if (std::optional<py::object> data = support::encode_plain_pickle_items(keys, values, count)) {
      return std::move(*data);
    }
  }
  py::object record = support::steal(PyDict_Copy(shape.ptr()));
  for (size_t i = 0; i < count; ++i) {
    if (PyDict_SetItem(record.ptr(), keys[i].ptr(), values[i].ptr()) != 0) {
      throw py::error_already_set();
    }
  }
  return support::call(dumps, record);
}

}  // namespace solvarin::host_workers
