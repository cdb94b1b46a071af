// solvarin_studio.function.plot: the studio's plot query and the background result puller
// behind it. This part binds the module's state and its parts in the order of definition.
#include "plot.hpp"

namespace solvarin::plot_module {

namespace {

// Plain handles, each owning one reference that is never given back. A static py::object would
// drop its reference in a destructor at process exit, when the interpreter may already be gone.
py::handle g_ns;
py::handle g_live_pulls;
py::handle g_pending_refreshes;
py::handle g_group_locks;

}  // namespace

py::dict module_ns() { return py::reinterpret_borrow<py::dict>(g_ns); }
void bind_module_ns(py::dict ns) { g_ns = ns.release(); }
py::dict live_pulls() { return py::reinterpret_borrow<py::dict>(g_live_pulls); }
py::set pending_refreshes() { return py::reinterpret_borrow<py::set>(g_pending_refreshes); }

std::string fixed(double value, int decimals) {
  // The buffer belongs to Python's allocator, hence PyMem_Free after the copy. A null return means
  // a Python exception is already set. For example, 0.5 with two decimals gives "0.50".
  char *text = PyOS_double_to_string(value, 'f', decimals, 0, nullptr);
  if (!text) throw py::error_already_set();
  std::string out(text);
  PyMem_Free(text);
  return out;
}

std::string error_text(const py::error_already_set &caught) {
  return py::str(support::exception_value(caught)).cast<std::string>();
}

std::string trace_text(const py::error_already_set &caught) {
  py::object value = support::exception_value(caught);
  py::object lines = support::module_attr("traceback", "format_exception")(
      py::type::handle_of(value), value, value.attr("__traceback__"));
  // The lines from format_exception carry their own newlines, so they are joined with nothing
  // between them.
  return py::str("").attr("join")(lines).cast<std::string>();
}

py::str status_text(py::handle detail) {
  if (!is_dict(detail)) return py::str("");
  // The default covers a missing key only. A detail of {"status": None} gets past it and is turned
  // into the empty text by the type check below.
  py::object status = dict_get(detail, "status", py::str(""));
  if (!PyUnicode_Check(status.ptr())) return py::str("");
  return py::reinterpret_borrow<py::str>(status);
}

bool is_terminal(py::handle status) { return support::truth(G("_is_terminal_status")(status)); }

py::object group_lock(py::handle name) {
  auto locks = py::reinterpret_borrow<py::dict>(g_group_locks);
  py::object lock = dict_get(locks, name);
  if (!lock.is_none()) return lock;
  py::object made = support::module_attr("threading", "RLock")();
  // Two threads can both miss the lookup and both make a lock. setdefault keeps the first one
  // stored and gives it to both, so a name never has two locks in use; the loser's lock is
  // dropped, and only the kept one is registered with fresh_in_child.
  py::object kept = locks.attr("setdefault")(name, made);
  if (kept.is(made)) support::fresh_in_child(made);  // held across the service's calls
  return kept;
}

py::dict short_reply(const char *status, const char *message, py::handle exp_id) {
  py::dict reply;
  reply["status"] = status;
  reply["message"] = message;
  reply["exp_id"] = exp_id;
  return reply;
}

py::dict plot_reply(py::handle exp_id, py::handle message, py::handle exp_detail,
                    py::handle fields, const PlotParts &parts) {
  // An empty dict counts as no detail, just as None does. The test comes first because the status
  // and the "exp_detail" entry both depend on it.
  const bool has_detail = !exp_detail.is_none() && support::truth(exp_detail);
  py::dict reply;
  // "UNKNOWN" stands in for a missing key only: a status present as None is passed on as None,
  // unlike in status_text().
  reply["status"] = has_detail ? py::object(exp_detail.attr("get")("status", "UNKNOWN"))
                               : py::object(py::str("UNKNOWN"));
  reply["message"] = message;
  reply["exp_id"] = exp_id;
  reply["all_fields"] = parts.all_fields;
  reply["sweep_dims"] = parts.sweep_dims;
  reply["sweep_variables"] = parts.sweep_variables;
  reply["exp_detail"] = has_detail ? py::reinterpret_borrow<py::object>(exp_detail) : py::dict();
  reply["dynamical_sweep"] = parts.dynamical_sweep;
  py::dict data;
  data["fields"] = fields;
  data["plot_type"] = parts.plot_type;
  data["data_range"] = parts.data_range;
  data["result"] = parts.result;
  reply["data"] = data;
  return reply;
}

namespace {

void define_request_model(py::module_ &m) {
  py::object typing_list = support::module_attr("typing", "List");
  py::object str_type = py::reinterpret_borrow<py::object>((PyObject *)&PyUnicode_Type);
  py::object int_type = py::reinterpret_borrow<py::object>((PyObject *)&PyLong_Type);
  // In pydantic a field given as (type, ...) has no default, so a request that leaves out one of
  // these five is rejected.
  auto required = [](py::object type) { return py::make_tuple(type, py::ellipsis()); };
  m.attr("PlotQuery") = support::module_attr("pydantic", "create_model")(
      "PlotQuery", "__base__"_a = m.attr("BaseModel"), "__module__"_a = kModuleName,
      "device_group_name"_a = required(str_type), "space_id"_a = required(int_type),
      "exp_id"_a = required(int_type), "fields"_a = required(typing_list[str_type]),
      "latest_step"_a = required(typing_list[int_type]));
}

void define_state(py::module_ &m) {
  const std::pair<const char *, int> constants[] = {
      {"MAX_WORKERS", 20},
      {"EXPERIMENT_CACHE_MAX_SIZE", 64},
      {"STATUS_CHECK_WORKERS", 4},
      {"PULL_TASK_TIMEOUT", 3600},
      {"PULL_TASK_RESTART_THRESHOLD", 60},
      {"STATUS_CHECK_TIMEOUT", 5},
      {"STATUS_CHECK_INTERVAL", 2},
      {"STATUS_CACHE_TTL", 300},
      {"FAILED_TASK_TTL", 10},
      {"TERMINAL_GRACE_PERIOD", 10},
      {"EMPTY_RESULT_REPULL_COOLDOWN", 300},
  };
  for (auto [name, value] : constants) m.attr(name) = value;
  // Reads ExperimentCache from the module, so that class must be bound before this function runs.
  // The sizes are read back from the constants just set, which keeps the published numbers and the
  // real limits the same.
  m.attr("cache") = m.attr("ExperimentCache")("max_size"_a = m.attr("EXPERIMENT_CACHE_MAX_SIZE"));
  py::object pool = support::module_attr("concurrent.futures", "ThreadPoolExecutor");
  m.attr("executor") = pool("max_workers"_a = m.attr("MAX_WORKERS"));
  // Status checks get a pool of their own, so pulls that occupy all 20 workers of the other pool
  // cannot keep them waiting.
  m.attr("status_executor") = pool("max_workers"_a = m.attr("STATUS_CHECK_WORKERS"));
  for (const char *table : {"pull_tasks", "terminal_status_cache", "failed_tasks",
                            "_empty_result_repull_at"}) {
    // Each name gets a fresh dict; one dict made outside the loop would be shared by all four
    // tables.
    m.attr(table) = py::dict();
  }
  m.attr("_lock") = support::process_lock("RLock");
}

}  // namespace

}  // namespace solvarin::plot_module

SOLVARIN_MODULE(plot, m) {
  using namespace solvarin::plot_module;
  // Must come first: G() resolves names through this namespace, and so do now() and log().
  bind_module_ns(m.attr("__dict__"));
  g_live_pulls = py::dict().release();
  g_pending_refreshes = py::set().release();
  g_group_locks = py::dict().release();

  // These are bound as module attributes because the C++ code looks them up there by name: now()
  // goes through "time" and log() through "logger". Replacing the attribute therefore changes what
  // later calls use.
  for (const char *name : {"logging", "threading", "time", "traceback"}) {
    m.attr(name) = py::module_::import(name);
  }
  m.attr("OrderedDict") = support::module_attr("collections", "OrderedDict");
  m.attr("ThreadPoolExecutor") = support::module_attr("concurrent.futures", "ThreadPoolExecutor");
  m.attr("numpy") = py::module_::import("numpy");
  support::import_names(m, "pydantic", {"BaseModel"});
  m.attr("logger") = m.attr("logging").attr("getLogger")(kModuleName);
  support::import_names(m, "solvarin_client.experiment.experiment", {"Experiment"});
  support::import_names(m, "solvarin_client.experiment.result", {"Result"});
  support::import_names(m, "solvarin_client.group.cloud_fleet", {"CloudFleet"});
  support::import_names(m, "solvarin_client.utils.run_status",
                        {"COMPLETE", "ERROR", "CANCELED", "TIMEOUT"});
  support::import_names(m, "solvarin_studio.function.group_pool", {"group_pool"});

  // The order matters where a part reads the module while binding: define_request_model needs
  // BaseModel from the imports above, and define_state needs ExperimentCache. Names fetched
  // through G() inside a function body are resolved when it is called, so they may be bound later.
  define_conversion(m);
  define_request_model(m);
  define_cache(m);
  define_state(m);
  define_callback(m);
  define_group_functions(m);
  define_status_tables(m);
  define_task_checks(m);
  define_failure_tables(m);
  define_detail_functions(m);
  define_grace_period(m);
  define_pull_worker(m);
  define_pull_start(m);
  define_query(m);
}
