// The result pusher: the pusher worker (pusher.cpp), its experiment agents (agent.cpp) and
// the agents' preview figure and table (preview.cpp, panels.cpp).
//
// Collaborators are the module's globals, read at every call, so that a test or a host
// program can rebind them; the agents' own operations are called through `self.attr`, so a
// subclass or a test can replace them.
#pragma once

#include <solvarin/support.hpp>

#include "../worker_module.hpp"

#include <functional>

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

inline void say(py::handle agent, const py::str &text) { agent.attr("print"_n)(text); }

// A new empty result piece of the agent, built with the agent's counters given.
inline py::object new_result(py::handle agent, py::handle chunk_id, py::handle item_id_start) {
  return global("Result"_n)("complete"_a = false, "final"_a = false, "chunk_id"_a = chunk_id,
                          "data"_a = py::none(), "item_id_start"_a = item_id_start,
                          "dims"_a = agent.attr("compiled_sweep_len"_n));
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

// The panel stage of the preview: draws the figure of `fields` on pyplot's current figure.
void draw_panels(py::handle agent, py::handle fields, py::handle exp_obj, py::handle result);

}  // namespace solvarin::pusher
