// What the parts of the studio's plot module share: the module namespace through which every
// collaborator is read at call time, argument rules, log lines, guards and locks.
#pragma once

#include <solvarin/support.hpp>

#include <optional>
#include <string>
#include <utility>

namespace solvarin::plot_module {

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

inline constexpr const char *kModuleName = "solvarin_studio.function.plot";

// The module's own namespace, bound once at load.
py::dict module_ns();
void bind_module_ns(py::dict ns);

// Module-private bookkeeping, guarded by `_lock`: the newest pull future of each experiment
// while its job runs, and the experiments whose status refresh is queued or running.
py::dict live_pulls();
py::set pending_refreshes();

// `name` as the module's functions see it: its globals, then the builtins.
inline py::object G(const char *name) { return support::global(module_ns(), name); }

// The wall clock through the module's `time`.
inline double now() { return support::as_double(G("time").attr("time")()); }

inline py::object exp_id_of(py::handle value, const char *name = "exp_id") {
  return support::real_as_int(value, name);
}
inline py::str text_arg(py::handle value, const char *name) {
  support::require_exact(value, &PyUnicode_Type, name);
  return py::reinterpret_borrow<py::str>(value);
}

// The text of several pieces, each by str().
inline void append_piece(std::string &out, py::handle piece) {
  out += py::str(piece).cast<std::string>();
}
inline void append_piece(std::string &out, const char *piece) { out += piece; }
inline void append_piece(std::string &out, const std::string &piece) { out += piece; }
inline void append_piece(std::string &out, long long piece) { out += std::to_string(piece); }
inline void append_piece(std::string &out, int piece) { out += std::to_string(piece); }
inline void append_piece(std::string &out, bool piece) { out += piece ? "True" : "False"; }

template <typename... Pieces>
std::string join(const Pieces &...pieces) {
  std::string out;
  (append_piece(out, pieces), ...);
  return out;
}

// `format(x, ".Nf")`.
std::string fixed(double value, int decimals);

enum class Level : int { debug = 10, info = 20, warning = 30, error = 40 };

// One line on the module's logger; the text is built only when the level is on.
template <typename... Pieces>
void log(Level level, const Pieces &...pieces) {
  py::object logger = G("logger");
  if (!support::truth(logger.attr("isEnabledFor")(static_cast<int>(level)))) return;
  const char *method = level == Level::debug  ? "debug"
                       : level == Level::info ? "info"
                       : level == Level::warning ? "warning"
                                                 : "error";
  logger.attr(method)(join(pieces...));
}

// Runs `body`; an exception of class `kind` is handed back, any other passes through.
template <typename Body>
std::optional<py::error_already_set> attempt(Body &&body, py::handle kind = PyExc_Exception) {
  try {
    body();
    return std::nullopt;
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, kind)) throw;
    return std::move(caught);
  } catch (py::builtin_exception &caught) {
    caught.set_error();
    py::error_already_set translated;
    if (!support::matches(translated, kind)) throw translated;
    return translated;
  }
}

inline bool matches_any(const py::error_already_set &caught,
                        std::initializer_list<PyObject *> kinds) {
  for (PyObject *kind : kinds) {
    if (support::matches(caught, kind)) return true;
  }
  return false;
}

// str() of a caught exception, and its standard multi-line trace.
std::string error_text(const py::error_already_set &caught);
std::string trace_text(const py::error_already_set &caught);

// The "status" of a detail as the terminal tests read it: the empty text when absent or
// not a text (a null from the service).
py::str status_text(py::handle detail);
bool is_terminal(py::handle status);

// A lock per device-group name, held around fleet builds, space switches and the pull
// worker's preparation, so that no thread switches a fleet's space under another.
py::object group_lock(py::handle name);

// `d.get(key)` for a dict (None when absent).
inline py::object dict_get(py::handle d, const char *key, py::handle fallback = py::none()) {
  PyObject *value = PyDict_GetItemString(d.ptr(), key);
  return py::reinterpret_borrow<py::object>(value ? value : fallback.ptr());
}
inline py::object dict_get(py::handle d, py::handle key, py::handle fallback = py::none()) {
  PyObject *value = PyDict_GetItemWithError(d.ptr(), key.ptr());
  if (!value && PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(value ? value : fallback.ptr());
}
inline bool has_key(py::handle d, py::handle key) { return support::contains(d, key); }
inline void drop_key(py::handle d, py::handle key) {
  if (PyDict_DelItem(d.ptr(), key.ptr()) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
  }
}
inline bool is_exact_dict(py::handle v) { return PyDict_CheckExact(v.ptr()); }
inline bool is_dict(py::handle v) { return PyDict_Check(v.ptr()); }

// The replies of the plot query.
py::dict short_reply(const char *status, const char *message, py::handle exp_id);
inline py::dict loading_reply(const char *message, py::handle exp_id) {
  return short_reply("LOADING_DATA", message, exp_id);
}

// The nine keys of the plot reply around the per-field tables. "status" and "exp_detail"
// come from the detail when it is a non-empty dict ("UNKNOWN" and {} otherwise).
struct PlotParts {
  py::object all_fields, sweep_dims, sweep_variables;
  bool dynamical_sweep;
  py::dict plot_type, data_range, result;
};
py::dict plot_reply(py::handle exp_id, py::handle message, py::handle exp_detail,
                    py::handle fields, const PlotParts &parts);

// Submits `_pull_result_sync` for one experiment unless its newest pull still runs; gives the
// future of the pull that serves the experiment.
py::object submit_pull(py::handle name, py::handle space_id, py::handle exp_id, bool terminal);

// Cache steps that need the cache's own lock (see cache.cpp).
void refresh_cached_status(py::handle cache, py::handle exp_id, py::handle captured,
                           py::handle status);
py::list cache_items(py::handle cache);

// The parts of the module, each binding its names in the order of its section.
void define_conversion(py::module_ &m);
void define_cache(py::module_ &m);
void define_callback(py::module_ &m);
void define_group_functions(py::module_ &m);
void define_status_tables(py::module_ &m);
void define_task_checks(py::module_ &m);
void define_failure_tables(py::module_ &m);
void define_detail_functions(py::module_ &m);
void define_grace_period(py::module_ &m);
void define_pull_worker(py::module_ &m);
void define_pull_start(py::module_ &m);
void define_query(py::module_ &m);

}  // namespace solvarin::plot_module
