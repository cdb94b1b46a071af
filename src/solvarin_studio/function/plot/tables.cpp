// The time-limited tables, the group and detail look-ups, the empty results, the grace
// period, and the start and status checks of pull tasks.
#include "plot.hpp"

#include <algorithm>
#include <vector>

namespace solvarin::plot_module {

namespace {

// A stamp later than `now_value` gives a negative age, which the lifetime tests below count as
// fresh. A stamp of 0, the callers' default for a missing "timestamp", gives the whole clock
// reading as the age.
double age_of(double now_value, py::handle stamp) {
  return now_value - support::as_double(stamp);
}

// ---- terminal statuses, failures, expiry ------------------------------------------------

bool is_terminal_status(py::object status) {
  // Called for its check alone; the result is dropped.
  text_arg(status, "status");
  // The four names are looked up through `G` on each call and compared with Python's `==`, so what
  // counts is the value each one holds, not its spelling here.
  for (const char *name : {"COMPLETE", "ERROR", "CANCELED", "TIMEOUT"}) {
    if (support::compare(status, G(name), Py_EQ)) return true;
  }
  return false;
}

// Writing an id that is already present replaces its entry, so the lifetime starts again from this
// moment.
void set_terminal_status_cache(py::object exp_id, py::object status) {
  py::object id = exp_id_of(exp_id);
  text_arg(status, "status");
  // Both arguments are checked before the lock is taken, so a refused one leaves the table
  // untouched.
  support::HeldLock held(G("_lock"));
  py::dict entry;
  entry["status"] = status;
  entry["timestamp"] = now();
  G("terminal_status_cache")[id] = entry;
}

// Expiry is lazy: an entry past its lifetime stays in the table until this look-up or
// `cleanup_expired_caches` meets it. None stands for both "not stored" and "expired".
py::object get_cached_terminal_status(py::object exp_id) {
  py::object id = exp_id_of(exp_id);
  support::HeldLock held(G("_lock"));
  py::object table = G("terminal_status_cache");
  py::object entry = table.attr("get")(id);
  if (entry.is_none()) return py::none();
  // The bound is strict: with a lifetime of 60, an age of 59.9 still answers and an age of 60 does
  // not. `drop_expired` uses `>=`, the exact complement, so the two agree on the edge.
  if (age_of(now(), entry.attr("get")("timestamp", 0)) < support::as_double(G("STATUS_CACHE_TTL"))) {
    return entry["status"];
  }
  // The lock is still held from the `get` above, so no other holder of `_lock` can have removed
  // the key in between, which would make this deletion raise a KeyError.
  table.attr("__delitem__")(id);
  return py::none();
}

// Marking an id twice keeps only the later reason and restarts the failure period.
void mark_task_failed(py::object exp_id, py::object reason) {
  py::object id = exp_id_of(exp_id);
  text_arg(reason, "reason");
  support::HeldLock held(G("_lock"));
  py::dict entry;
  entry["timestamp"] = now();
  entry["reason"] = reason;
  G("failed_tasks")[id] = entry;
  log(Level::warning, "Marked task ", id, " as failed: ", reason);
}

// Works like `get_cached_terminal_status`, with a yes or no as the answer: a failure mark lapses
// after FAILED_TASK_TTL, and the id then counts as not failed.
bool is_task_failed(py::object exp_id) {
  py::object id = exp_id_of(exp_id);
  support::HeldLock held(G("_lock"));
  py::object table = G("failed_tasks");
  py::object entry = table.attr("get")(id);
  if (entry.is_none()) return false;
  if (age_of(now(), entry.attr("get")("timestamp", 0)) < support::as_double(G("FAILED_TASK_TTL"))) {
    return true;
  }
  // Deleting the lapsed mark here keeps a queried id from lingering until the next cleanup.
  table.attr("__delitem__")(id);
  return false;
}

// The caller must hold `_lock`. With `plain_values` the table maps an id straight to its time
// stamp; otherwise each value is a dict with a "timestamp", and a missing one reads as 0.
void drop_expired(py::object table, double now_value, double lifetime, bool plain_values) {
  // Keys are collected first and deleted afterwards, because a Python dict that changes size while
  // it is iterated raises a RuntimeError. The vector owns its references, so each key outlives the
  // removal of its entry.
  std::vector<py::object> expired;
  for (auto item : table.attr("items")()) {
    auto pair = py::reinterpret_borrow<py::tuple>(item);
    py::object stamp = plain_values ? py::object(pair[1]) : pair[1].attr("get")("timestamp", 0);
    if (age_of(now_value, stamp) >= lifetime) expired.push_back(pair[0]);
  }
  for (auto &id : expired) table.attr("__delitem__")(id);
}

// The clock is read once, so all three tables are measured against the same moment. It is read
// before waiting for the lock; a long wait can only make entries look younger, leaving them for a
// later cleanup.
void cleanup_expired_caches() {
  const double now_value = now();
  support::HeldLock held(G("_lock"));
  drop_expired(G("terminal_status_cache"), now_value, support::as_double(G("STATUS_CACHE_TTL")), false);
  drop_expired(G("failed_tasks"), now_value, support::as_double(G("FAILED_TASK_TTL")), false);
  // This table alone stores the bare time stamp as its value, hence the final `true`.
  drop_expired(G("_empty_result_repull_at"), now_value,
               support::as_double(G("EMPTY_RESULT_REPULL_COOLDOWN")), true);
}

// ---- fleets and details -----------------------------------------------------------------

py::object get_or_create_group(py::object device_group_name, py::object space_id) {
  py::str name = text_arg(device_group_name, "device_group_name");
  py::object sid = exp_id_of(space_id, "space_id");
  // The lock belongs to the group name and is held until the return, so two callers asking for the
  // same new group cannot both build a fleet or set its space at the same time.
  support::HeldLock serialised(group_lock(name));
  py::object pool = G("group_pool");
  py::object fleet = pool.attr("get")(name);
  if (fleet.is_none()) {
    fleet = G("CloudFleet")("group_name"_a = name);
    // The fleet is pooled before its space is set. If `set_space` fails, the next call finds this
    // same fleet and tries the space again instead of building another.
    pool[name] = fleet;
    log(Level::debug, "Created new CloudFleet for ", name);
  }
  // The attribute test comes first, since a fleet may have no `space_id` yet and reading it would
  // raise. A pooled fleet on space 5 asked for space 5 is returned untouched; asked for space 7 it
  // is switched.
  if (!support::has_attr(fleet, "space_id") || support::compare(fleet.attr("space_id"), sid, Py_NE)) {
    if (auto failed = attempt([&] { fleet.attr("set_space")(sid); })) {
      const std::string text = error_text(*failed);
      log(Level::warning, "Failed to set space_id ", sid, " for group ", name, ": ", text);
      // The new error carries the original as its context, and the caller sees a RuntimeError
      // whatever `set_space` raised.
      support::raise_in_handler(PyExc_RuntimeError,
                                join("Failed to set space for group ", name, ": ", text), *failed);
    }
    log(Level::debug, "Set space_id ", sid, " for group ", name);
  }
  return fleet;
}

// A failed fetch is logged and answered with (None, {}, None), so callers can take item 1 and test
// it for emptiness without handling an exception. Bad arguments still raise, because they are
// checked before the guarded part.
py::object get_experiment_detail_safe(py::object device_group_name, py::object space_id,
                                      py::object exp_id, py::object include_obj) {
  text_arg(device_group_name, "device_group_name");
  py::object sid = exp_id_of(space_id, "space_id");
  py::object id = exp_id_of(exp_id);
  py::object triple;
  if (auto failed = attempt([&] {
        // Inside the guarded part, so a RuntimeError from setting the group's space is also turned
        // into the empty triple.
        py::object group = G("_get_or_create_group")(device_group_name, sid);
        triple = group.attr("get_experiment_detail")(id, include_obj);
      })) {
    log(Level::warning, "Failed to get experiment detail for exp_id ", id, ": ",
        error_text(*failed));
    return py::make_tuple(py::none(), py::dict(), py::none());
  }
  return triple;
}

// A missing key, None and an empty "resource_id" all count as no result.
bool exp_has_result_resource(py::object exp_detail) {
  if (exp_detail.is_none()) return false;
  return support::truth(exp_detail.attr("get")("resource_id"));
}

// Order of preference: the given detail if it names a result resource, then a non-empty dict from
// the cache, then the given detail after all. Given {"status": "x"} and a cached {"resource_id":
// "r"}, the cached one wins. The cached detail need not name a resource itself.
py::object resolve_plot_exp_detail(py::object exp_id, py::object exp_detail) {
  py::object id = exp_id_of(exp_id);
  if (support::truth(G("_exp_has_result_resource")(exp_detail))) return exp_detail;
  py::tuple cached = G("cache").attr("get")(id);
  // Item 2 of the cached tuple is the detail, matching the "exp_detail" that the grace-period
  // handler stores.
  py::object detail = cached[2];
  if (is_dict(detail) && support::truth(detail)) return detail;
  return exp_detail;
}

bool result_has_fields(py::object res_obj) {
  if (res_obj.is_none()) return false;
  bool answer = false;
  // An error while asking for the keys is swallowed, and `answer` keeps its initial false.
  attempt([&] { answer = support::has_attr(res_obj, "keys") && support::truth(res_obj.attr("keys")()); });
  return answer;
}

// The two unnamed parameters are accepted but have no influence; the id is only checked.
py::object create_empty_result(py::object exp_id, py::object, py::object) {
  exp_id_of(exp_id);
  return G("Result")();
}

// Builds a reply of normal shape without data. For fields ["a"] the parts are plot_type {"a":
// "unknown"}, data_range {"a": [0, 0]} and result {"a": []}.
py::dict create_empty_result_response(py::object exp_id, py::object fields, py::object exp_detail,
                                      py::object message) {
  py::object id = exp_id_of(exp_id);
  support::require_exact(fields, &PyList_Type, "fields");
  if (!exp_detail.is_none() && !is_dict(exp_detail)) {
    support::require_exact(exp_detail, &PyDict_Type, "exp_detail");
  }
  text_arg(message, "message");
  PlotParts parts{py::list(), py::list(), py::dict(), false, {}, {}, {}};
  for (auto field : fields) {
    parts.plot_type[field] = "unknown";
    // A fresh list for each field, so changing one field's range cannot alter another's.
    parts.data_range[field] = py::list(py::make_tuple(0, 0));
    parts.result[field] = py::list();
  }
  return plot_reply(id, message, exp_detail, fields, parts);
}

// ---- pull-task checks -------------------------------------------------------------------

void require_task_info(py::handle task_info) {
  if (!task_info.is_none() && !is_dict(task_info)) {
    support::require_exact(task_info, &PyDict_Type, "task_info");
  }
}

// None, an empty record and a record without a "future" all answer false. That includes the short
// time in which `start_pulling_task` has stored the record but not yet attached the future.
bool is_pull_future_running(py::object task_info) {
  require_task_info(task_info);
  if (task_info.is_none() || !support::truth(task_info)) return false;
  py::object future = task_info.attr("get")("future");
  if (future.is_none()) return false;
  return !support::truth(future.attr("done")());
}

// True only when the resolved detail names a result resource and the pull is still running.
// Without a `task_info` argument the record comes from `pull_tasks`.
bool should_keep_terminal_pull(py::object exp_id, py::object exp_detail, py::object task_info) {
  py::object id = exp_id_of(exp_id);
  require_task_info(task_info);
  // Resolved before `_lock` is taken, so the lock covers nothing but the reading of the record.
  py::object resolved = G("_resolve_plot_exp_detail")(id, exp_detail);
  if (!support::truth(G("_exp_has_result_resource")(resolved))) return false;
  py::object record = task_info;
  if (record.is_none()) {
    support::HeldLock held(G("_lock"));
    py::object entry = G("pull_tasks").attr("get")(id);
    // A snapshot (the future handle is asked after the lock is released) of a record that is
    // a dict: anything else is refused as the future test refuses it.
    require_task_info(entry);
    record = entry.is_none() ? entry : py::object(support::copy_dict(entry));
  }
  return support::truth(G("_is_pull_future_running")(record));
}

// Ends the wait for a finished experiment: forgets its pull record, notes its terminal status if
// one can be fetched, then caches and returns an empty result.
py::object handle_terminal_grace_period_expired(py::object device_group_name, py::object space_id,
                                                py::object exp_id, py::object fields) {
  text_arg(device_group_name, "device_group_name");
  py::object sid = exp_id_of(space_id, "space_id");
  py::object id = exp_id_of(exp_id);
  support::require_exact(fields, &PyList_Type, "fields");
  {
    // The inner block releases the lock before the detail is fetched, so other users of the tables
    // do not wait for that fetch.
    support::HeldLock held(G("_lock"));
    drop_key(G("pull_tasks"), id);
  }
  // If the fetch fails, the detail is an empty dict: no status is cached, but the empty result
  // still is.
  py::tuple triple = G("_get_experiment_detail_safe")(device_group_name, sid, id, false);
  py::object detail = triple[1];
  if (is_dict(detail) && support::truth(detail)) {
    py::str status = status_text(detail);
    if (is_terminal(status)) G("_set_terminal_status_cache")(id, status);
  }
  py::object empty = G("_create_empty_result")(id);
  G("cache").attr("set")(id, "res_obj"_a = empty, "exp_obj"_a = py::none(), "exp_detail"_a = detail);
  return G("_create_empty_result_response")(
      id, fields, detail, "No data available for completed experiment (grace period expired)");
}

// ---- status checks ----------------------------------------------------------------------

struct Target {
  // A Target owns its three values, so a copy captured by a background job stays valid after the
  // scheduling call has returned.
  py::str name;
  py::object space_id;
  py::object exp_id;
};

// Braced initialisers run left to right, so with several bad arguments the error names the group
// first, then the space, then the experiment.
Target target_of(py::handle name, py::handle space_id, py::handle exp_id) {
  return {text_arg(name, "device_group_name"), exp_id_of(space_id, "space_id"), exp_id_of(exp_id)};
}

// The job `schedule_status_check` submits. Whatever happens in the guarded part, it must end by
// clearing "status_check_inflight".
void check_status_while_pulling(const Target &t) {
  auto failed = attempt([&] {
    py::object group = G("_get_or_create_group")(t.name, t.space_id);
    // Asks the group directly rather than through `_get_experiment_detail_safe`, so a failure
    // reaches the debug message below instead of looking like an empty detail.
    py::tuple triple = group.attr("get_experiment_detail")(t.exp_id, false);
    py::object detail = triple[1];
    // This return and those below leave only the lambda; the flag is still cleared afterwards.
    if (!support::truth(detail)) return;
    py::str status = status_text(detail);
    if (!is_terminal(status)) return;
    // Called before this function takes `_lock`, because the cache setter takes it itself.
    G("_set_terminal_status_cache")(t.exp_id, status);
    log(Level::info, "Experiment ", t.exp_id, " status changed to terminal state ", status,
        " while pulling, updating task");
    support::HeldLock held(G("_lock"));
    // Read again under the lock, since the record may have been dropped while the detail was being
    // fetched.
    py::object entry = G("pull_tasks").attr("get")(t.exp_id);
    if (entry.is_none()) return;
    entry["is_terminal"] = true;
    // The first terminal time stands; overwriting it on a later check would keep moving the
    // recorded end forward.
    if (!has_key(entry, py::str("terminal_time"))) {
      entry["terminal_time"] = now();
      log(Level::debug, "Recorded terminal_time for exp_id ", t.exp_id, " during status check");
    }
  });
  if (failed) {
    log(Level::debug, "Error in async status check for exp_id ", t.exp_id, ": ",
        error_text(*failed));
  }
  support::HeldLock held(G("_lock"));
  py::object entry = G("pull_tasks").attr("get")(t.exp_id);
  // Left true, the flag would make `schedule_status_check` turn away every later request for this
  // record.
  if (!entry.is_none()) entry["status_check_inflight"] = false;
}

// Submits at most one check at a time for a pull record, no more often than STATUS_CHECK_INTERVAL.
// An id without a record is ignored.
void schedule_status_check(py::object device_group_name, py::object space_id, py::object exp_id) {
  Target t = target_of(device_group_name, space_id, exp_id);
  const double now_value = now();
  {
    // The tests and the setting of the flag share one hold of the lock, so two callers cannot both
    // pass and submit.
    support::HeldLock held(G("_lock"));
    py::object entry = G("pull_tasks").attr("get")(t.exp_id);
    if (entry.is_none()) return;
    if (support::truth(entry.attr("get")("status_check_inflight", false))) return;
    // With an interval of 10 and a last check at 100, a call at 105 returns and one at 110 goes
    // on.
    if (now_value - support::as_double(entry.attr("get")("last_status_check_time", 0)) <
        support::as_double(G("STATUS_CHECK_INTERVAL"))) {
      return;
    }
    entry["status_check_inflight"] = true;
    // Stamped when scheduled, not when finished, so a check that fails or cannot be submitted also
    // waits out the interval.
    entry["last_status_check_time"] = now_value;
  }
  auto failed = attempt([&] {
    py::object job = support::make_function(
        {"check_status_while_pulling", "_schedule_status_check.<locals>.check_status_while_pulling",
         kModuleName},
        [t]() { check_status_while_pulling(t); });
    G("status_executor").attr("submit")(job);
  });
  if (failed) {
    log(Level::debug, "Failed to submit async status check for exp_id ", t.exp_id, ": ",
        error_text(*failed));
    // No job was accepted, so nobody else would clear the flag.
    support::HeldLock held(G("_lock"));
    py::object entry = G("pull_tasks").attr("get")(t.exp_id);
    if (!entry.is_none()) entry["status_check_inflight"] = false;
  }
}

// Blocks the caller for up to STATUS_CHECK_TIMEOUT unless the cache already has an answer. None
// means not terminal, not known, or failed.
py::object check_and_update_terminal_status(py::object device_group_name, py::object space_id,
                                            py::object exp_id) {
  Target t = target_of(device_group_name, space_id, exp_id);
  py::object cached = G("_get_cached_terminal_status")(t.exp_id);
  if (support::truth(cached)) return cached;
  py::object answer = py::none();
  auto failed = attempt([&] {
    // The fetch runs on the executor so that the wait for it can be bounded.
    py::object job = support::make_function(
        {"check_status", "_check_and_update_terminal_status.<locals>.check_status", kModuleName},
        [t]() -> py::object {
          py::tuple triple = G("_get_experiment_detail_safe")(t.name, t.space_id, t.exp_id, false);
          py::object detail = triple[1];
          // Keeps the job's answer a text, as `_is_terminal_status` expects, when no detail could
          // be fetched.
          if (!support::truth(detail)) return py::str("");
          return detail.attr("get")("status", "");
        });
    py::object future = G("status_executor").attr("submit")(job);
    // Running out of time raises here and ends in the None below; nothing here cancels the job,
    // which may still finish.
    py::object status = future.attr("result")("timeout"_a = G("STATUS_CHECK_TIMEOUT"));
    if (support::truth(G("_is_terminal_status")(status))) {
      G("_set_terminal_status_cache")(t.exp_id, status);
      answer = status;
    }
  });
  if (failed) {
    log(Level::debug, "Error checking terminal status for exp_id ", t.exp_id, ": ",
        error_text(*failed));
    return py::none();
  }
  return answer;
}

// ---- pull-task start --------------------------------------------------------------------

py::dict start_pull_task_if_needed(py::object device_group_name, py::object space_id,
                                   py::object exp_id) {
  // Only the status cache is consulted, with no fetch. If a record for the id already exists,
  // `_start_pulling_task` does nothing and the caller gets the same loading reply.
  Target t = target_of(device_group_name, space_id, exp_id);
  py::object cached = G("_get_cached_terminal_status")(t.exp_id);
  if (support::truth(cached)) {
    log(Level::info, "Experiment ", t.exp_id, " has cached terminal state ", cached,
        ", will pull data once");
    G("_start_pulling_task")(t.name, t.space_id, t.exp_id, "is_terminal"_a = true);
    return loading_reply("Results not yet available, pulling in background (experiment completed)",
                         t.exp_id);
  }
  G("_start_pulling_task")(t.name, t.space_id, t.exp_id);
  return loading_reply("Results not yet available, pulling in background", t.exp_id);
}

// Drops stale entries and, with a full table, the oldest ones (stable by "start_time").
void make_room(py::dict tasks, double now_value) {
  // The caller must hold `_lock`; the count below would otherwise not describe the table the new
  // record goes into.
  const double timeout = support::as_double(G("PULL_TASK_TIMEOUT"));
  std::vector<py::object> stale;
  for (auto [id, entry] : tasks) {
    if (now_value - support::as_double(entry.attr("get")("start_time", 0)) > timeout) {
      stale.push_back(py::reinterpret_borrow<py::object>(id));
    }
  }
  for (auto &id : stale) drop_key(tasks, id);
  const long max_workers = G("MAX_WORKERS").cast<long>();
  // Counted after the stale records are gone, so younger ones are sacrificed only if that did not
  // free a place.
  const long count = static_cast<long>(py::len(tasks));
  if (count < max_workers) return;
  std::vector<std::pair<py::object, py::object>> order;
  for (auto [id, entry] : tasks) {
    order.emplace_back(py::reinterpret_borrow<py::object>(id), entry.attr("get")("start_time", 0));
  }
  std::stable_sort(order.begin(), order.end(), [](const auto &a, const auto &b) {
    return support::compare(a.second, b.second, Py_LT);
  });
  // One more than the surplus, to leave a place for the record about to be added. With 4 workers
  // and 6 records, 3 go, 3 stay, and the new one makes 4.
  const long excess = count - max_workers + 1;
  // This removes only the record; the pull itself stays known through `live_pulls()`.
  for (long i = 0; i < excess; ++i) drop_key(tasks, order[i].first);
}

// Reserves a record under the lock, submits outside it, then attaches the future. If submission
// fails, the record is taken back and the caller gets a RuntimeError.
void start_pulling_task(py::object device_group_name, py::object space_id, py::object exp_id,
                        py::object is_terminal_arg) {
  Target t = target_of(device_group_name, space_id, exp_id);
  const bool terminal = support::truth(is_terminal_arg);
  {
    support::HeldLock held(G("_lock"));
    py::dict tasks = G("pull_tasks");
    // One record per id: an existing one wins, even if this call says the experiment is terminal
    // and the record does not.
    if (has_key(tasks, t.exp_id)) return;
    make_room(tasks, now());
    const double start = now();
    py::dict entry;
    entry["start_time"] = start;
    entry["is_terminal"] = terminal;
    entry["restart_count"] = 0;
    // Already finished, so the terminal time is the start; a later status check finds it set and
    // leaves it.
    if (terminal) entry["terminal_time"] = start;
    tasks[t.exp_id] = entry;
  }
  auto failed = attempt([&] {
    // Called without the lock, which `submit_pull` takes itself.
    py::object future = submit_pull(t.name, t.space_id, t.exp_id, terminal);
    {
      support::HeldLock held(G("_lock"));
      py::object entry = G("pull_tasks").attr("get")(t.exp_id);
      // The record may have been evicted by another start in the meantime; the future is then not
      // attached anywhere here.
      if (!entry.is_none()) entry["future"] = future;
    }
    log(Level::debug, "Submitted pull task for exp_id ", t.exp_id, " (is_terminal=", terminal, ")");
  });
  if (!failed) return;
  // A RuntimeError goes on unchanged; other failures are logged and wrapped in one that names the
  // experiment.
  if (support::matches(*failed, PyExc_RuntimeError)) {
    {
      support::HeldLock held(G("_lock"));
      // Without this removal the record would stop the next attempt at the `has_key` test.
      drop_key(G("pull_tasks"), t.exp_id);
    }
    support::reraise(support::exception_value(*failed));
  }
  const std::string text = error_text(*failed);
  log(Level::error, "Error submitting pulling task for experiment ", t.exp_id, ": ", text);
  {
    support::HeldLock held(G("_lock"));
    drop_key(G("pull_tasks"), t.exp_id);
  }
  support::raise_in_handler(PyExc_RuntimeError,
                            join("Error in pulling task for experiment ", t.exp_id, ": ", text),
                            *failed);
}

}  // namespace

// ---- shared with the other parts --------------------------------------------------------

py::object submit_pull(py::handle name, py::handle space_id, py::handle exp_id, bool terminal) {
  // Futures are kept by id apart from `pull_tasks`. If a record was evicted while its pull still
  // runs, a new start for that id gets the running future back instead of a second pull.
  py::object live;
  {
    support::HeldLock held(G("_lock"));
    live = dict_get(live_pulls(), exp_id);
  }
  // A finished future is not reused; the submission below replaces it.
  if (!live.is_none() && !support::truth(live.attr("done")())) return live;
  py::object future =
      G("executor").attr("submit")(G("_pull_result_sync"), name, space_id, exp_id, terminal);
  {
    support::HeldLock held(G("_lock"));
    live_pulls()[exp_id] = future;
  }
  // `exp_id` is a borrowed handle, so the callback needs a reference of its own to outlive this
  // call.
  py::object id = py::reinterpret_borrow<py::object>(exp_id);
  // Added after the future is in the table and with the lock released: a future that is already
  // done runs its callback at once, and that callback takes the lock and must find the entry to
  // remove it.
  future.attr("add_done_callback")(support::make_function(
      {"_forget_pull", "_forget_pull", kModuleName},
      [id](py::object done) {
        support::HeldLock held(G("_lock"));
        py::dict live_table = live_pulls();
        // The identity test keeps a late callback from removing a newer future stored under the
        // same id.
        if (dict_get(live_table, id).is(done)) drop_key(live_table, id);
      },
      py::arg("future")));
  return future;
}

// The names bound in these functions are the ones the code above looks up through `G`, so a
// renamed binding must be renamed there too.
void define_status_tables(py::module_ &m) {
  support::def(m, "_is_terminal_status", &is_terminal_status, py::arg("status"));
  support::def(m, "_get_cached_terminal_status", &get_cached_terminal_status, py::arg("exp_id"));
  support::def(m, "_set_terminal_status_cache", &set_terminal_status_cache, py::arg("exp_id"),
               py::arg("status"));
}

void define_group_functions(py::module_ &m) {
  support::def(m, "_get_or_create_group", &get_or_create_group, py::arg("device_group_name"),
               py::arg("space_id"));
}

void define_task_checks(py::module_ &m) {
  support::def(m, "_schedule_status_check", &schedule_status_check, py::arg("device_group_name"),
               py::arg("space_id"), py::arg("exp_id"));
  support::def(m, "_is_pull_future_running", &is_pull_future_running, py::arg("task_info"));
}

void define_failure_tables(py::module_ &m) {
  support::def(m, "_is_task_failed", &is_task_failed, py::arg("exp_id"));
  support::def(m, "_mark_task_failed", &mark_task_failed, py::arg("exp_id"), py::arg("reason"));
  support::def(m, "_cleanup_expired_caches", &cleanup_expired_caches);
}

void define_detail_functions(py::module_ &m) {
  // The None defaults let the grace-period handler call this with the id alone.
  support::def(m, "_create_empty_result", &create_empty_result, py::arg("exp_id"),
               py::arg("exp_obj") = py::none(), py::arg("exp_detail") = py::none());
  support::def(m, "_result_has_fields", &result_has_fields, py::arg("res_obj"));
  support::def(m, "_exp_has_result_resource", &exp_has_result_resource, py::arg("exp_detail"));
  support::def(m, "_resolve_plot_exp_detail", &resolve_plot_exp_detail, py::arg("exp_id"),
               py::arg("exp_detail"));
}

void define_grace_period(py::module_ &m) {
  // Leaving out `task_info` selects the look-up in `pull_tasks`.
  support::def(m, "_should_keep_terminal_pull", &should_keep_terminal_pull, py::arg("exp_id"),
               py::arg("exp_detail"), py::arg("task_info") = py::none());
  // `include_obj` defaults to true here, whereas the callers above pass false because they use
  // only the detail.
  support::def(m, "_get_experiment_detail_safe", &get_experiment_detail_safe,
               py::arg("device_group_name"), py::arg("space_id"), py::arg("exp_id"),
               py::arg("include_obj") = true);
  support::def(m, "_create_empty_result_response", &create_empty_result_response,
               py::arg("exp_id"), py::arg("fields"), py::arg("exp_detail") = py::none(),
               py::arg("message") = "No data available for completed experiment");
  support::def(m, "_handle_terminal_grace_period_expired", &handle_terminal_grace_period_expired,
               py::arg("device_group_name"), py::arg("space_id"), py::arg("exp_id"),
               py::arg("fields"));
  support::def(m, "_check_and_update_terminal_status", &check_and_update_terminal_status,
               py::arg("device_group_name"), py::arg("space_id"), py::arg("exp_id"));
  support::def(m, "_start_pull_task_if_needed", &start_pull_task_if_needed,
               py::arg("device_group_name"), py::arg("space_id"), py::arg("exp_id"));
}

void define_pull_start(py::module_ &m) {
  // The false default is what `start_pull_task_if_needed` relies on when no terminal status is
  // cached.
  support::def(m, "_start_pulling_task", &start_pulling_task, py::arg("device_group_name"),
               py::arg("space_id"), py::arg("exp_id"), py::arg("is_terminal") = false);
}

}  // namespace solvarin::plot_module
