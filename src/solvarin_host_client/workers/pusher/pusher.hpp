// The result pusher: the pusher worker (pusher.cpp), its experiment agents (agent.cpp) and
// the agents' preview figure and table (preview.cpp, panels.cpp).
//
// Collaborators are the module's globals, read at every call, so that a test or a host
// program can rebind them; the agents' own operations are called through `self.attr`, so a
// subclass or a test can replace them.
#pragma once

#include <solvarin/support.hpp>
#include <solvarin/support/calls.hpp>
#include <solvarin/support/in_place.hpp>
#include <solvarin/support/keyword_calls.hpp>
#include <solvarin/support/library_own.hpp>

#include "../worker_module.hpp"

#include <functional>
#include <new>
#include <string>
#include <vector>

namespace solvarin::pusher {

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

inline PyObject *g_module = nullptr;  // this module, kept for the life of the process

using namespace solvarin::support::literals;
using host_workers::interned;

// The module's global `name` (an interned name), read at every call; then the builtins.
inline py::object global(py::handle name) {
  return host_workers::global_in(g_module, name);
}

using support::concat;

inline bool is_exception(const py::error_already_set &caught) {
  return support::matches(caught, PyExc_Exception);
}

// str() of the caught error.
inline py::str message_of(const py::error_already_set &caught) {
  return py::str(support::exception_value(caught));
}

// traceback.format_exc() while `caught` is the exception being handled.
inline py::str trace_of(const py::error_already_set &caught) {
  support::HandlingScope scope(caught);
  return py::str(global("traceback"_n).attr("format_exc"_n)());
}

// Runs `body`; an Exception it raises goes to `handler` (anything else passes through).
inline void guarded(const std::function<void()> &body,
                    const std::function<void(const py::error_already_set &)> &handler) {
  try {
    body();
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
    handler(caught);
  }
}

inline void say(py::handle agent, const py::str &text) {
  support::call_method(agent, "print"_n, text);
}

// `name` of the builtins module (builtins.open, say), read at the call.
inline py::object builtin(py::handle name) {
  PyObject *module = PyDict_GetItemWithError(PyImport_GetModuleDict(), "builtins"_n.ptr());
  if (!module && PyErr_Occurred()) throw py::error_already_set();
  if (!module || module == Py_None) {
    return support::module_attr("builtins", py::str(name).cast<std::string>().c_str());
  }
  return support::get_attr(module, name);
}

// A new empty result piece of the agent, built with the agent's counters given.
inline py::object new_result(py::handle agent, py::handle chunk_id, py::handle item_id_start) {
  const py::handle kwnames =
      support::keywords<"complete", "final", "chunk_id", "data", "item_id_start", "dims">();
  py::object result_class = global("Result"_n);
  return support::call_kw(result_class, kwnames, Py_False, Py_False, chunk_id, Py_None, item_id_start,
                 support::get_attr(agent, "compiled_sweep_len"_n));
}

// A method `name(self, ...)` of the class being built, its arguments bound as the
// interpreter binds a `def` of `parameters` (the first `required` without a default, the
// others defaulting to None; `body` sees those as null) without pybind11's dispatcher: for
// the methods that every record goes through.
inline void def_fast_method(support::ClassBuilder &builder, const char *name,
                            std::vector<std::string> parameters, size_t required,
                            support::FastBody body, const char *doc) {
  const std::string qualname = builder.qualname() + "." + name;
  const std::string module = support::steal(PyModule_GetNameObject(g_module)).cast<std::string>();
  builder.attr(name, support::make_fast_function(
                         {name, qualname, module},
                         support::FastSignature{qualname, std::move(parameters), required},
                         std::move(body), py::str(doc)));
}

// The classes' own per-record methods, kept once the classes are made: while a call finds
// them (nothing replaced or hid them), their C++ body runs in place of the Python call.
inline PyObject *g_own_save_data = nullptr;
inline PyObject *g_own_start_cleanup_thread = nullptr;

// Remembers `cls.__dict__[name]` as the class's own member.
inline PyObject *keep_own_member(py::handle cls, const char *name) {
  return Py_NewRef(support::instance_dict(cls)[name].ptr());
}

// Whether `obj.name` finds `own`: the type keeps the default attribute access, its class
// attribute under `name` is `own` (a function, so an instance attribute of that name would
// hide it) and the instance has none.
inline bool finds_own_method(py::handle obj, py::handle name, PyObject *own) {
  PyTypeObject *type = Py_TYPE(obj.ptr());
  if (!own || type->tp_getattro != PyObject_GenericGetAttr) return false;
  if (_PyType_Lookup(type, name.ptr()) != own) return false;
  PyObject **dict = _PyObject_GetDictPtr(obj.ptr());
  // No dict: none possible, unless the interpreter keeps the attributes itself and could
  // not make the dict just now.
  if (!dict || !*dict) return !(type->tp_flags & Py_TPFLAGS_MANAGED_DICT);
  if (PyDict_GetItemWithError(*dict, name.ptr())) return false;
  if (PyErr_Occurred()) throw py::error_already_set();
  return true;
}

// ExpAgent.save_data and PusherWorker.start_cleanup_thread (agent.cpp, pusher.cpp).
bool save_data(py::handle self, py::handle received);
void start_cleanup_thread(py::handle self);

// A bound argument, None when it was left out.
inline py::object given(py::handle argument) {
  return support::borrow(argument ? argument : py::handle(Py_None));
}

// The agent class's parts, each adding its methods in the order of definition.
void add_agent_core(support::ClassBuilder &builder);     // __init__, print, save_data
void add_agent_uploads(support::ClassBuilder &builder);  // upload_to_direct, upload_to_cloud
void add_agent_status(support::ClassBuilder &builder);   // _get_experiment_status
void add_agent_preview(support::ClassBuilder &builder);  // field selection ... preview

// The cancellation of an experiment of the service (the agent's status report, its last
// piece and its preview), and whether an agent's experiment is one of the service with a
// cancel signal.
void cancel_service_experiment(py::handle agent);
bool waits_on_service_signal(py::handle agent);

// The size of the preview's texts that no call sizes itself, and the unit of its layout.
constexpr double kPreviewTextSize = 8;

// The panel stage of the preview: a new figure of its own (no pyplot) with the panels of
// `fields`, returned to be titled, laid out and saved.
py::object draw_panels(py::handle agent, py::handle fields, py::handle exp_obj,
                       py::handle result);

}  // namespace solvarin::pusher
