// What the hardware and post-processing stages share: the constructor's argument rules, the
// `group` property, and bringing the group up to date for a step (space, parameters from the
// local cache, temporary parameters).
//
// Each stage module keeps its own module object in `g_module`; the collaborators are that
// module's globals, read at every call, so a test or a host program can rebind them.
#pragma once

#include <solvarin/support.hpp>
#include <solvarin/support/calls.hpp>
#include <solvarin/support/keyword_calls.hpp>
#include <solvarin/support/once.hpp>

#include "worker_module.hpp"

#include <array>
#include <memory>

namespace solvarin::host_stage {

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

inline PyObject *g_module = nullptr;  // the including module, kept for the life of the process

using namespace solvarin::support::literals;
using host_workers::interned;
using host_workers::pickle_loads;

// The module's global `name` (an interned name), read at every call; then the builtins.
inline py::object global(py::handle name) {
  return host_workers::global_in(g_module, name);
}

// A text argument: exactly a str, else the runtime's argument type error naming it.
inline void require_text(py::handle value, const char *name) {
  support::require_exact(value, &PyUnicode_Type, name);
}

// The port: an int stays, another real number is truncated, anything else is refused.
inline py::object port_argument(py::handle value) {
  if (PyLong_Check(value.ptr())) return support::borrow(value);
  if (PyFloat_Check(value.ptr())) return support::steal(PyNumber_Long(value.ptr()));
  support::require_exact(value, &PyLong_Type, "dl_port");
  return support::borrow(value);
}

// Checks the six arguments and calls the base constructor with them by position; returns
// the port as it is kept.
inline py::object init_base(const py::object &cls, py::handle self, py::handle name,
                            py::handle group_name, py::handle in_chl, py::handle out_chl,
                            py::handle dl_server, py::handle dl_port) {
  require_text(name, "name");
  require_text(group_name, "group_name");
  require_text(dl_server, "dl_server");
  py::object port = port_argument(dl_port);
  support::module_attr("builtins", "super")(cls, self)
      .attr("__init__"_n)(name, group_name, in_chl, out_chl, dl_server, port);
  return port;
}

inline py::object get_group(py::object self) { return self.attr("_group"_n); }
inline void set_group(py::object self, py::object group) { self.attr("_group"_n) = group; }

// The stage class's own `group` property, kept after the class is made.
inline PyObject *g_group_property = nullptr;

// True while `name` of the instance resolves to `own`, the class's own member: not
// replaced in a subclass or in the instance's dict. The stages then run its body in place
// instead of calling it through Python.
inline bool is_own_member(py::handle self, py::handle name, PyObject *own) {
  if (!own || _PyType_Lookup(Py_TYPE(self.ptr()), name.ptr()) != own) return false;
  PyObject **dict = _PyObject_GetDictPtr(self.ptr());
  if (!dict || !*dict) return true;
  PyObject *found = PyDict_GetItemWithError(*dict, name.ptr());
  if (!found && PyErr_Occurred()) throw py::error_already_set();
  return !found;
}

// `self.group`.
inline py::object group_of(py::handle self) {
  if (is_own_member(self, "group"_n, g_group_property)) {
    PyObject **dict = _PyObject_GetDictPtr(self.ptr());
    PyObject *group = dict && *dict ? PyDict_GetItemWithError(*dict, "_group"_n.ptr()) : nullptr;
    if (group) return support::borrow(group);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  return self.attr("group"_n);
}

// The constructor and the `group` property of a stage class.
inline void def_stage_basics(support::ClassBuilder &builder,
                             const std::shared_ptr<py::object> &cls, host_workers::InitBody init,
                             const char *group_doc) {
  host_workers::def_worker_init(builder, cls, init);
  builder.def_property("group", &get_group, &set_group, group_doc);
}

// A stage's per-step method `name(self, data=None)` as a fast function: its arguments bound
// as the interpreter binds a `def`'s, without pybind11's dispatcher.
inline py::object step_method(support::ClassBuilder &builder, const char *name,
                              py::object (*body)(py::object, py::object), const char *doc) {
  const std::string qualname = builder.qualname() + "." + name;
  py::object module = support::module_attr("builtins", "getattr")(
      py::reinterpret_borrow<py::object>(g_module), "__name__");
  return support::make_fast_function(
      {name, qualname, py::str(module)}, support::FastSignature{qualname, {"self", "data"}, 1},
      [body](const py::handle *bound) {
        return body(support::borrow(bound[0]),
                    bound[1] ? support::borrow(bound[1]) : py::object(py::none()));
      },
      py::str(doc));
}

// Remembers the class's own members once the class is made.
inline void keep_group_property(py::handle cls) {
  g_group_property = Py_NewRef(py::dict(cls.attr("__dict__"))["group"].ptr());
}

// Selects the record's space on the step's group when it differs from the one selected last.
// The name is recorded only once the selection succeeded, so a failed selection is tried
// again by the next record of that space.
inline void select_space(py::handle self, py::handle group, py::handle record) {
  py::object wanted = support::get_item(record, "space_name"_n);
  if (support::compare(support::instance_get(self, "space_name"_n), wanted, Py_EQ)) return;
  const py::handle kwnames = support::keywords<"update_parameters">();
  support::call_method_kw(group, "set_space"_n, kwnames, wanted, Py_False);
  support::instance_set(self, "space_name"_n, wanted);
}

// Reloads the group's parameters from the local cache when the step's time stamp differs
// from the one loaded last (attribute `loaded`), and records it after the reload succeeded.
inline void reload_parameters(py::handle self, py::handle group, py::handle loaded) {
  py::object stamp = support::instance_get(self, "local_space_timestamp"_n);
  if (support::compare(stamp, support::instance_get(self, loaded), Py_EQ)) return;
  support::call_method(group, "load_parameters_from_local_cache"_n);
  support::instance_set(self, loaded, stamp);
}

// The step's temporary parameters replace those of the previous step.
inline void replace_temporary_parameters(py::handle self, py::handle group) {
  support::call_method(group, "clear_temporary_parameters"_n);
  support::call_method(group, "set_serialized_temporary_parameters"_n,
                       support::instance_get(self, "temporary_parameters"_n));
}

// Copies `keys` (interned names) of the record into the attributes of the same names, in
// order, each a required key; then `direct_exp_id`, the run's `attempt` (the take that holds
// it, which the pusher's reports name) and `step_time` (when the step was measured, which the
// pusher's rates are taken from), each None when absent.
template <size_t N>
void copy_record(py::handle self, py::handle record, const std::array<py::handle, N> &keys) {
  for (py::handle key : keys) support::instance_set(self, key, support::get_item(record, key));
  for (py::handle key : {"direct_exp_id"_n, "attempt"_n, "step_time"_n}) {
    support::instance_set(self, key, support::get_item_or(record, key, Py_None));
  }
}

// The stage's cancel check: the two ids by position, no status upload.
inline bool cancelled(py::handle self) {
  return support::truth(support::call(global("check_terminate_signal"_n),
                                      support::instance_get(self, "exp_id"_n),
                                      support::instance_get(self, "direct_exp_id"_n)));
}

// `pickle.dumps(record)` of the record of the stage's attributes `keys` (interned names), in
// order, with `value` under `extra_key` (a name that is no attribute) at its place among
// them: the attributes are read in order first, then `pickle_of()` gives the module's
// `pickle` for the call. The record dict itself is made (a copy of `shape`, the keys made once
// by `record_shape`) only where the library call needs it.
template <size_t N, class PickleOf>
py::object pickled_record(py::handle self, const std::array<py::handle, N> &keys,
                          py::handle shape, py::handle extra_key, py::handle value,
                          PickleOf pickle_of) {
  std::array<py::object, N> owned;
  std::array<py::handle, N> values;
  for (size_t i = 0; i < N; ++i) {
    owned[i] = keys[i].ptr() == extra_key.ptr() ? support::borrow(value)
                                                : support::instance_get(self, keys[i]);
    values[i] = owned[i];
  }
  py::object pickle = pickle_of();
  return host_workers::pickle_dumps_items(pickle, keys.data(), values.data(), N, shape);
}

// The keys of a record in order, each None: the shape pickled_record copies.
template <size_t N>
py::handle record_shape(const std::array<py::handle, N> &keys) {
  py::dict shape;
  for (py::handle key : keys) shape[key] = py::none();
  return shape.release();
}

// Binds the names a stage module imports and remembers the module.
inline void import_stage_names(py::module_ &m) {
  g_module = Py_NewRef(m.ptr());
  for (const char *name : {"time", "pickle"}) m.attr(name) = py::module_::import(name);
  support::import_names(m, "solvarin_host_client.base.worker", {"Worker"});
  support::import_names(m, "solvarin_host_client.base.channel", {"Channel"});
  support::import_names(m, "solvarin_host_client.utils.terminate", {"check_terminate_signal"});
  support::import_names(m, "solvarin_client.group.cloud_fleet", {"CloudFleet"});
}

}  // namespace solvarin::host_stage
