// What the hardware and post-processing stages share: the constructor's argument rules, the
// `group` property, and bringing the group up to date for a step (space, parameters from the
// local cache, temporary parameters).
//
// Each stage module keeps its own module object in `g_module`; the collaborators are that
// module's globals, read at every call, so a test or a host program can rebind them.
#pragma once

#include <solvarin/support.hpp>

#include "worker_module.hpp"

#include <memory>

namespace solvarin::host_stage {

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

inline PyObject *g_module = nullptr;  // the including module, kept for the life of the process

using namespace solvarin::support::literals;
using host_workers::interned;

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

// Remembers the class's own members once the class is made.
inline void keep_group_property(py::handle cls) {
  g_group_property = Py_NewRef(py::dict(cls.attr("__dict__"))["group"].ptr());
}

// The record's required key, as `record[key]`.
inline py::object required(py::handle record, const char *key) {
  return support::borrow(record)[interned(key)];
}

// `record.get(key)`.
inline py::object optional(py::handle record, const char *key) {
  return support::borrow(record).attr("get"_n)(interned(key));
}

// Selects the record's space on the group when it differs from the one selected last. The
// name is recorded only once the selection succeeded, so a failed selection is tried again
// by the next record of that space.
inline void select_space(py::handle self, py::handle record) {
  py::object wanted = required(record, "space_name");
  if (support::compare(self.attr("space_name"_n), wanted, Py_EQ)) return;
  group_of(self).attr("set_space"_n)(wanted, "update_parameters"_a = false);
  self.attr("space_name"_n) = wanted;
}

// Reloads the group's parameters from the local cache when the step's time stamp differs
// from the one loaded last (`loaded_attr`), and records it after the reload succeeded.
inline void reload_parameters(py::handle self, const char *loaded_attr) {
  py::object stamp = self.attr("local_space_timestamp"_n);
  if (support::compare(stamp, self.attr(interned(loaded_attr)), Py_EQ)) return;
  group_of(self).attr("load_parameters_from_local_cache"_n)();
  self.attr(interned(loaded_attr)) = stamp;
}

// The step's temporary parameters replace those of the previous step.
inline void replace_temporary_parameters(py::handle self) {
  py::object group = group_of(self);
  group.attr("clear_temporary_parameters"_n)();
  group.attr("set_serialized_temporary_parameters"_n)(self.attr("temporary_parameters"_n));
}

// Copies `keys` of the record into the attributes of the same names, in order, each a
// required key; then `direct_exp_id`, None when absent.
template <size_t N>
void copy_record(py::handle self, py::handle record, const char *const (&keys)[N]) {
  for (const char *key : keys) self.attr(interned(key)) = required(record, key);
  self.attr("direct_exp_id"_n) = optional(record, "direct_exp_id");
}

// The stage's cancel check: the two ids by position, no status upload.
inline bool cancelled(py::handle self) {
  return support::truth(
      global("check_terminate_signal"_n)(self.attr("exp_id"_n), self.attr("direct_exp_id"_n)));
}

// A record built from the stage's attributes in the order of `keys`, with `extra` values
// under the names that are not attributes.
inline py::dict record_of(py::handle self, std::initializer_list<const char *> keys,
                          std::initializer_list<std::pair<const char *, py::object>> extra) {
  py::dict out;
  for (const char *key : keys) {
    bool placed = false;
    for (const auto &[name, value] : extra) {
      if (std::string_view(name) == key) {
        out[interned(key)] = value;
        placed = true;
      }
    }
    if (!placed) out[interned(key)] = self.attr(interned(key));
  }
  return out;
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
