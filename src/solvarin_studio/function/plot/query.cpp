// The studio's plot query: answers from the cache, supervision and restarts of pulls, the plot
// data itself, and the debug view.
#include "plot.hpp"

namespace solvarin::plot_module {

namespace {

constexpr const char *kBeingPulled = "Results are being pulled, please wait";
constexpr const char *kPullingCompleted =
    "Results not yet available, pulling in background (experiment completed)";

// One request's arguments after checking, passed by const reference through the supervision and
// restart helpers. The Python members are owning references, so the copy captured by a background
// job stays valid after the query itself has returned.
struct Query {
  py::str name;
  py::object space_id;
  py::object exp_id;
  py::object fields;
  py::object latest_step;
};

// Nothing is kept between calls: the named setting is fetched and converted again at each use.
double constant(const char *name) { return support::as_double(G(name)); }

// A shallow copy of the experiment's pull-task entry, or None.
py::object task_snapshot(py::handle exp_id) {
  // The copy is made under the lock, so a thread that edits the entry under the same lock cannot
  // change it halfway through. Being shallow, it still shares the objects inside, such as the
  // future.
  support::HeldLock held(G("_lock"));
  py::object entry = G("pull_tasks").attr("get")(exp_id);
  return entry.is_none() ? entry : py::object(entry.attr("copy")());
}

// Takes the lock itself, so the callers here reach it after their own HeldLock has ended. Where
// the lock is already held, the code calls drop_key directly instead.
void drop_task(py::handle exp_id) {
  support::HeldLock held(G("_lock"));
  drop_key(G("pull_tasks"), exp_id);
}

// Caches an empty result with a freshly fetched detail and gives the empty plot reply.
py::object give_up_with_empty_result(const Query &q) {
  py::tuple triple = G("_get_experiment_detail_safe")(q.name, q.space_id, q.exp_id, false);
  py::object detail = triple[1];
  // The detail can be None or empty here. The terminal status is then left unrecorded, but the
  // empty result is cached all the same.
  if (is_dict(detail) && support::truth(detail)) {
    py::str status = status_text(detail);
    if (is_terminal(status)) G("_set_terminal_status_cache")(q.exp_id, status);
  }
  py::object empty = G("_create_empty_result")(q.exp_id);
  // Once a non-None result is in the cache, later queries for this id take the cached path in
  // api_exp_query_plot and no longer enter supervise on a miss.
  G("cache").attr("set")(q.exp_id, "res_obj"_a = empty, "exp_obj"_a = py::none(),
                         "exp_detail"_a = detail);
  return G("_create_empty_result_response")(q.exp_id, q.fields, detail);
}

// ---- status refresh of a cached experiment ----------------------------------------------

void update_status_async(const Query &q, py::object captured) {
  // Runs on the status executor, where no caller waits for the outcome. attempt hands a Python
  // error back as a value, which ends as a debug line instead of leaving the job.
  auto failed = attempt([&] {
    py::object group = G("_get_or_create_group")(q.name, q.space_id);
    py::tuple triple = group.attr("get_experiment_detail")(q.exp_id, false);
    py::object latest = triple[1];
    // A detail that is not a dict, or has no status, changes nothing: both the terminal record and
    // the cached detail stay as they are.
    if (!is_dict(latest) || !has_key(latest, py::str("status"))) return;
    py::object status = latest["status"];
    py::str tested = status_text(latest);
    // The decision is made on the text form of the status, while the value stored is the one found
    // in the detail.
    if (is_terminal(tested)) G("_set_terminal_status_cache")(q.exp_id, status);
    refresh_cached_status(G("cache"), q.exp_id, captured, status);
    log(Level::debug, "Updated status for exp_id ", q.exp_id, " to ", status);
  });
  if (failed) {
    log(Level::debug, "Failed to get latest experiment status for ", q.exp_id, ": ",
        error_text(*failed));
  }
}

// At most one refresh per experiment queued or running.
void queue_status_refresh(const Query &q, py::object captured) {
  {
    // The test and the insertion share one hold of the lock. Split in two, a pair of simultaneous
    // queries could both find the id absent and submit two jobs. The lock is released before the
    // submit below.
    support::HeldLock held(G("_lock"));
    py::set pending = pending_refreshes();
    if (support::contains(pending, q.exp_id)) return;
    pending.add(q.exp_id);
  }
  // Clears the pending mark. It has to run however the refresh ends, because an id left in the set
  // would make the check above return early for that experiment from then on. It captures the id
  // by value, since it runs later on a worker thread.
  auto forget = [id = q.exp_id] {
    support::HeldLock held(G("_lock"));
    pending_refreshes().attr("discard")(id);
  };
  auto failed = attempt([&] {
    // The job owns copies of the query, the captured detail and the cleanup, as it outlives this
    // call. The catch branch covers whatever update_status_async lets through, so the mark goes on
    // that path too.
    py::object job = support::make_function(
        {"update_status_async", "api_exp_query_plot.<locals>.update_status_async", kModuleName},
        [q, captured, forget]() {
          try {
            update_status_async(q, captured);
          } catch (...) {
            forget();
            throw;
          }
          forget();
        });
    G("status_executor").attr("submit")(job);
  });
  // If the submit itself failed, the job will not run and cannot clear the mark, so it is cleared
  // here.
  if (failed) forget();
}

// ---- restart of a stalled pull ----------------------------------------------------------

py::object resubmit(const Query &q, bool terminal, const char *what) {
  // Expects install_entry to have run first. The pull is submitted without holding the lock, and
  // the lock is then taken just to attach the new future.
  auto failed = attempt([&] {
    py::object future = submit_pull(q.name, q.space_id, q.exp_id, terminal);
    {
      support::HeldLock held(G("_lock"));
      py::object entry = G("pull_tasks").attr("get")(q.exp_id);
      // The entry is looked up again because it may have been removed between the submit and this
      // point. In that case the future is not stored and no entry is recreated for it.
      if (!entry.is_none()) entry["future"] = future;
    }
    log(Level::debug, "Restarted pull task for ", what, q.exp_id);
  });
  if (failed) {
    const std::string text =
        join("Error restarting pulling task for ", terminal ? "terminal experiment " : "experiment ",
             q.exp_id, ": ", error_text(*failed));
    log(Level::error, text);
    // The entry installed for this restart has no future behind it when the submit fails. Removing
    // it before the error is raised lets the next query start a pull afresh instead of supervising
    // an entry with no work behind it.
    drop_task(q.exp_id);
    support::raise_in_handler(PyExc_RuntimeError, text, *failed);
  }
  return loading_reply(kBeingPulled, q.exp_id);
}

// Replaces the whole entry, so the old future is dropped and start_time begins again: the restart
// threshold and the timeout are measured from the latest restart, not from the first pull. A None
// terminal_time is left out, which readers using get see as None again.
void install_entry(const Query &q, bool terminal, py::object count, py::object terminal_time) {
  support::HeldLock held(G("_lock"));
  py::dict entry;
  entry["start_time"] = now();
  entry["is_terminal"] = terminal;
  entry["restart_count"] = count;
  if (!terminal_time.is_none()) entry["terminal_time"] = terminal_time;
  G("pull_tasks")[q.exp_id] = entry;
}

// Restarts the pull of an experiment that has already ended, up to three times, and then settles
// for an empty result. Counts 0, 1 and 2 lead to a restart and are stored as 1, 2 and 3; a count
// of 3 gives up. Unlike restart_running, running out of restarts raises no error here.
py::object restart_terminal(const Query &q, double time_spend) {
  py::object restart_count, saved_terminal_time = py::none();
  {
    support::HeldLock held(G("_lock"));
    py::dict tasks = G("pull_tasks");
    py::object entry = dict_get(tasks, q.exp_id);
    // Lookup, future check and removal happen under one hold of the lock. A second query that
    // arrives after the removal but before the new entry is installed finds nothing and gets the
    // loading reply, so it does not submit a pull of its own.
    if (entry.is_none()) {
      log(Level::warning, "exp_id ", q.exp_id,
          " not in pull_tasks during terminal restart check, returning loading status");
      return loading_reply(kBeingPulled, q.exp_id);
    }
    if (support::truth(G("_is_pull_future_running")(entry))) {
      log(Level::debug, "Pull task for terminal exp_id ", q.exp_id,
          " exceeded restart threshold, but existing future is still running; skip duplicate "
          "submit");
      return loading_reply(kBeingPulled, q.exp_id);
    }
    restart_count = entry.attr("get")("restart_count", 0);
    if (support::compare(restart_count, py::int_(3), Py_LT)) {
      // The time at which the experiment ended is carried into the new entry. Without it a restart
      // would lose the grace period, because supervise tests terminal_time before applying any
      // grace rule.
      saved_terminal_time = entry.attr("get")("terminal_time");
      drop_key(tasks, q.exp_id);
    }
  }
  if (!support::compare(restart_count, py::int_(3), Py_LT)) {
    log(Level::info, "Pull task for terminal exp_id ", q.exp_id,
        " exceeded restart threshold after ", fixed(time_spend, 2), "s, creating empty result");
    // With the restarts used up, the block above leaves the entry in place, so it is removed here,
    // outside the lock, before the empty result is fetched and cached.
    drop_task(q.exp_id);
    return give_up_with_empty_result(q);
  }
  py::object next = restart_count + py::int_(1);
  log(Level::info, "Restarting pull task for terminal exp_id ", q.exp_id, " after ",
      fixed(time_spend, 2), "s (restart ", next, ")");
  install_entry(q, true, next, saved_terminal_time);
  return resubmit(q, true, "terminal exp_id ");
}

// Counterpart of restart_terminal for an experiment not known to have ended. It allows the same
// three restarts, but then marks the task as failed and raises, after which a query is answered
// with the ERROR reply for as long as _is_task_failed holds.
py::object restart_running(const Query &q, double time_spend, bool task_is_terminal) {
  py::object restart_count;
  {
    support::HeldLock held(G("_lock"));
    py::dict tasks = G("pull_tasks");
    py::object entry = dict_get(tasks, q.exp_id);
    if (entry.is_none()) {
      log(Level::warning, "exp_id ", q.exp_id,
          " not in pull_tasks during restart check, returning loading status");
      return loading_reply(kBeingPulled, q.exp_id);
    }
    restart_count = entry.attr("get")("restart_count", 0);
    // A slow pull is not a stalled one: while its future still runs, the entry and its restart
    // count stay untouched and the client is told to keep waiting.
    if (support::truth(G("_is_pull_future_running")(entry))) {
      log(Level::debug, "Pull task for exp_id ", q.exp_id,
          " exceeded restart threshold, but existing future is still running; skip duplicate "
          "submit");
      return loading_reply(kBeingPulled, q.exp_id);
    }
    if (support::compare(restart_count, py::int_(3), Py_GE)) {
      // The failure is recorded and the entry removed before the raise, which leaves the function
      // at once. The lock is released as the exception unwinds the block.
      G("_mark_task_failed")(q.exp_id, join("Task exceeded restart threshold ", restart_count, " times"));
      drop_key(tasks, q.exp_id);
      support::raise(PyExc_RuntimeError, join("Pulling task failed after ", restart_count,
                                              " restarts, task marked as failed."));
    }
    drop_key(tasks, q.exp_id);
  }
  py::object next = restart_count + py::int_(1);
  log(Level::info, "Restarting pull task for exp_id ", q.exp_id, " after ", fixed(time_spend, 2),
      "s (restart ", next, ")");
  install_entry(q, task_is_terminal, next, py::none());
  return resubmit(q, task_is_terminal, "exp_id ");
}

// ---- supervision of the pull task -------------------------------------------------------

py::object supervise(const Query &q, py::object exp_detail) {
  // Decides what a query without a usable result does: start a pull, wait, restart, time out or
  // give up. The order of the checks matters: grace expiry first, then promotion to terminal, a
  // negative elapsed time, the timeout, and last the restart threshold.
  py::object task_info;
  double task_start_time = 0;
  bool task_is_terminal = false;
  {
    support::HeldLock held(G("_lock"));
    task_info = G("pull_tasks").attr("get")(q.exp_id);
    if (!task_info.is_none()) {
      // These values are copied out under the lock because task_info is the live entry, which
      // other threads can change once the lock is released. Afterwards it is tested just for None.
      task_start_time = support::as_double(task_info.attr("get")("start_time", 0));
      task_is_terminal = support::truth(task_info.attr("get")("is_terminal", false));
    }
  }
  if (task_info.is_none()) return G("_start_pull_task_if_needed")(q.name, q.space_id, q.exp_id);
  const double time_spend = now() - task_start_time;
  py::object terminal_time = py::none();
  py::object grace = G("TERMINAL_GRACE_PERIOD");
  const double grace_period = support::as_double(grace);
  const double threshold = constant("PULL_TASK_RESTART_THRESHOLD");

  if (task_is_terminal) {
    {
      support::HeldLock held(G("_lock"));
      py::object entry = G("pull_tasks").attr("get")(q.exp_id);
      if (!entry.is_none()) terminal_time = entry.attr("get")("terminal_time");
    }
    if (support::truth(terminal_time)) {
      const double since = now() - support::as_double(terminal_time);
      // Grace runs from the end of the experiment, not from the start of the pull. With a grace of
      // 30, an experiment that ended at 160 expires at 190. Even then the pull goes on if
      // _should_keep_terminal_pull agrees, and the timeout and restart checks below still apply to
      // it.
      if (since >= grace_period) {
        py::object current = task_snapshot(q.exp_id);
        if (support::truth(G("_should_keep_terminal_pull")(q.exp_id, exp_detail, current))) {
          log(Level::info, "Terminal exp_id ", q.exp_id, " grace period expired (", fixed(since, 2),
              "s >= ", grace, "s), but pull is still running with resource_id, continuing");
        } else {
          log(Level::info, "Terminal exp_id ", q.exp_id, " grace period expired (", fixed(since, 2),
              "s >= ", grace, "s), stopping pull task");
          drop_task(q.exp_id);
          return G("_handle_terminal_grace_period_expired")(q.name, q.space_id, q.exp_id, q.fields);
        }
      } else {
        log(Level::debug, "Terminal exp_id ", q.exp_id, " is still in grace period (",
            fixed(since, 2), "s < ", grace, "s), continuing pull");
      }
    }
  }
  if (!task_is_terminal) {
    // The experiment may have ended since the pull began. A recorded terminal status promotes the
    // entry without a new request; otherwise a status check is scheduled, but just while the pull
    // is younger than the restart threshold.
    py::object cached = G("_get_cached_terminal_status")(q.exp_id);
    if (support::truth(cached)) {
      log(Level::info, "Experiment ", q.exp_id, " has cached terminal state ", cached,
          " while pulling, updating task");
      support::HeldLock held(G("_lock"));
      py::object entry = G("pull_tasks").attr("get")(q.exp_id);
      if (!entry.is_none()) {
        entry["is_terminal"] = true;
        // The local flag follows the entry, so the rest of this call takes the terminal branches.
        // The local terminal_time stays None, so the grace rules begin with a later query,
        // provided the entry holds a time by then.
        task_is_terminal = true;
      }
    } else if (time_spend < threshold) {
      G("_schedule_status_check")(q.name, q.space_id, q.exp_id);
    }
  }
  // A start time later than now, for instance after the clock was set back, would keep the pull
  // below both limits until the clock caught up. The entry is replaced by a fresh one that keeps
  // the terminal flag.
  if (time_spend < 0) {
    log(Level::warning, "Negative time_spend for exp_id ", q.exp_id, ", resetting task");
    drop_task(q.exp_id);
    G("_start_pulling_task")(q.name, q.space_id, q.exp_id, "is_terminal"_a = task_is_terminal);
    return loading_reply(kBeingPulled, q.exp_id);
  }
  const bool timed_terminal = task_is_terminal && support::truth(terminal_time);
  double effective_timeout = constant("PULL_TASK_TIMEOUT");
  if (timed_terminal) {
    const double tt = support::as_double(terminal_time);
    if (now() - tt < grace_period) {
      // Stretches the limit to the end of the grace period, counted from the start of this pull.
      // Start 100, end 160 and grace 30 give 60 + 30 = 90, which is reached at 190. After a
      // restart at 180 the sum is -20 + 30 = 10, again 190. So a pull inside its grace period does
      // not time out below.
      effective_timeout = (tt - task_start_time) + grace_period;
      log(Level::debug, "Terminal exp_id ", q.exp_id, " in grace period, effective_timeout=",
          fixed(effective_timeout, 2), "s");
    }
  }
  if (time_spend > effective_timeout) {
    G("_mark_task_failed")(q.exp_id, join("Pull task timeout after ", fixed(time_spend, 2), "s"));
    // Both outcomes remove the entry. An ended experiment gets an empty plot, as no further data
    // is expected to be waited for, while one not known to have ended raises an error to the
    // caller.
    if (task_is_terminal) {
      log(Level::warning, "Pull task timeout for terminal exp_id ", q.exp_id, " after ",
          fixed(time_spend, 2), "s, creating empty result");
      drop_task(q.exp_id);
      return give_up_with_empty_result(q);
    }
    log(Level::warning, "Pull task timeout for exp_id ", q.exp_id, " after ", fixed(time_spend, 2),
        "s, marking as failed");
    drop_task(q.exp_id);
    support::raise(PyExc_RuntimeError, join("Pulling task result timeout after ",
                                            G("PULL_TASK_TIMEOUT"), "s, task marked as failed."));
  }
  if (timed_terminal && now() - support::as_double(terminal_time) < grace_period) {
    // Inside the grace period a young pull is left alone, and the reply says that the experiment
    // has completed. One older than the threshold falls through to the restart check, so a stalled
    // pull need not wait for the grace period to end.
    if (time_spend <= threshold) {
      log(Level::debug, "Terminal exp_id ", q.exp_id,
          " in grace period, skipping restart check (time_spend=", fixed(time_spend, 1), "s)");
      return loading_reply(kPullingCompleted, q.exp_id);
    }
    log(Level::info, "Terminal exp_id ", q.exp_id, " in grace period but pull ran ",
        fixed(time_spend, 1), "s > ", G("PULL_TASK_RESTART_THRESHOLD"),
        "s, continuing restart path");
  }
  if (time_spend > threshold) {
    return task_is_terminal ? restart_terminal(q, time_spend)
                            : restart_running(q, time_spend, task_is_terminal);
  }
  return loading_reply(kBeingPulled, q.exp_id);
}

// ---- the query --------------------------------------------------------------------------

py::object api_exp_query_plot(py::object device_group_name, py::object space_id,
                              py::object exp_id, py::object fields, py::object latest_step) {
  // Braced initialisers are evaluated from left to right, so with several bad arguments the first
  // in this order is the one reported. The two list arguments are checked after that, before any
  // cache or task state is touched.
  Query q{text_arg(device_group_name, "device_group_name"), exp_id_of(space_id, "space_id"),
          exp_id_of(exp_id), fields, latest_step};
  support::require_exact(fields, &PyList_Type, "fields");
  support::require_exact(latest_step, &PyList_Type, "latest_step");

  G("_cleanup_expired_caches")();
  // Comes before the cache lookup, so a task marked as failed gives the ERROR reply even if a
  // result for it is cached.
  if (support::truth(G("_is_task_failed")(q.exp_id))) {
    log(Level::debug, "Task ", q.exp_id, " is marked as failed, skipping");
    return short_reply("ERROR", "Task has been marked as failed due to timeout or error", q.exp_id);
  }
  py::object cache = G("cache");
  py::tuple cached = cache.attr("get")(q.exp_id);
  py::object res_obj = cached[0], exp_obj = cached[1], exp_detail = cached[2];
  // A None result is what counts as a cache miss. The detail can still be present and is passed
  // on, because supervise needs it to judge whether a terminal pull should be kept.
  if (res_obj.is_none()) return supervise(q, exp_detail);

  if (!exp_detail.is_none()) {
    py::str cached_status = status_text(exp_detail);
    if (is_terminal(cached_status)) {
      py::object recorded = G("_get_cached_terminal_status")(q.exp_id);
      if (support::compare(recorded, cached_status, Py_EQ)) {
        log(Level::debug, "Using cached terminal status for exp_id ", q.exp_id,
            ", skipping status check");
      } else {
        G("_set_terminal_status_cache")(q.exp_id, cached_status);
      }
    }
  }
  // A cached result without fields, for an experiment whose detail points to a result resource, is
  // taken as a pull that came too early. It is pulled again, at most once per cooldown; an
  // experiment without such a resource is shown as empty.
  if (!support::truth(G("_result_has_fields")(res_obj)) &&
      support::truth(G("_exp_has_result_resource")(exp_detail))) {
    py::object task;
    double last_repull = 0;
    {
      support::HeldLock held(G("_lock"));
      task = G("pull_tasks").attr("get")(q.exp_id);
      if (!task.is_none()) task = task.attr("copy")();
      // The time of the last re-pull is read under the same hold of the lock as the task. An id
      // with none recorded reads as 0.
      last_repull = support::as_double(G("_empty_result_repull_at").attr("get")(q.exp_id, 0));
    }
    const bool in_cooldown = now() - last_repull < constant("EMPTY_RESULT_REPULL_COOLDOWN");
    py::object resource = exp_detail.attr("get")("resource_id");
    // Tested before the cooldown, so that a running pull is waited for even right after a re-pull.
    // Otherwise the empty plot would be shown while data is still on its way.
    if (support::truth(G("_is_pull_future_running")(task))) {
      log(Level::info, "Cached result for exp_id ", q.exp_id,
          " is empty but pull is still running (resource_id=", resource, "), waiting for pull");
      return supervise(q, exp_detail);
    }
    if (in_cooldown) {
      log(Level::info, "Cached result for exp_id ", q.exp_id,
          " is empty and within repull cooldown, returning empty plot data");
    } else {
      log(Level::info, "Cached result for exp_id ", q.exp_id, " is empty but resource_id=",
          resource, ", treating as cache miss and re-pulling");
      {
        support::HeldLock held(G("_lock"));
        // The time is noted before the new pull begins, so if that pull also comes back empty,
        // queries within the cooldown show the empty plot instead of looping through further
        // pulls. Removing the cached result makes the following queries miss until a new one is
        // stored.
        G("_empty_result_repull_at")[q.exp_id] = now();
      }
      cache.attr("remove")(q.exp_id);
      return supervise(q, exp_detail);
    }
  }
  const bool has_detail = is_dict(exp_detail) && support::truth(exp_detail);
  py::str cached_status = has_detail ? status_text(exp_detail) : py::str("");
  // The reply below is built from the cached detail without waiting for this refresh, so a changed
  // status shows up in a later query at the earliest.
  if (!is_terminal(cached_status)) queue_status_refresh(q, exp_detail);
  // _format_plot_data requires a dict for the detail, so None becomes an empty one.
  py::object shown = exp_detail.is_none() ? py::object(py::dict()) : exp_detail;
  return G("_format_plot_data")(res_obj, exp_obj, shown, q.fields, q.latest_step, q.exp_id);
}

// ---- plot data --------------------------------------------------------------------------

bool is_list_or_tuple(py::handle v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); }

// Reports whether the level 1 sweep is dynamical: the table has more than one level, level 1 is
// not empty, and its first variable is a dict whose "dim" is a list or tuple. As a side effect it
// turns the level 1 values into plain lists inside the experiment object itself.
bool dynamical_sweep_of(py::handle exp_obj, py::handle id) {
  bool dynamical = false;
  auto failed = attempt([&] {
    if (!support::truth(exp_obj) || !support::has_attr(exp_obj, "compiled_sweep_dict")) return;
    py::object sweep_dict = exp_obj.attr("compiled_sweep_dict");
    if (!is_dict(sweep_dict) || py::len(sweep_dict) <= 1) return;
    py::object sweep_1 = sweep_dict.attr("get")(1, py::list());
    if (!support::truth(sweep_1)) return;
    py::object first = sweep_1[py::int_(0)];
    if (!is_dict(first)) return;
    py::object y_dims = first.attr("get")("dim");
    if (!is_list_or_tuple(y_dims)) return;
    // Set before the conversion, so trouble in the loop below does not take the answer back.
    dynamical = true;
    // No lock: each value is put in its place whole by one item assignment, and two queries
    // that format one cached experiment at once put equal lists there. A lock held while
    // numpy converts (which lets the GIL go on a large array) would be left held in a child
    // forked meanwhile.
    py::object numpy = G("numpy");
    for (auto sweep_var : sweep_1) {
      if (!is_dict(sweep_var) || !has_key(sweep_var, py::str("value"))) continue;
      // The outcome is dropped on purpose of the loop: a value that cannot be converted stays as
      // it was and the next variable is still tried.
      attempt([&] {
        sweep_var["value"] = numpy.attr("array")(sweep_var["value"]).attr("tolist")();
      });
    }
  });
  if (failed) {
    log(Level::debug, "Error processing dynamical_sweep for exp_id ", id, ": ", error_text(*failed));
  }
  return dynamical;
}

// Turns the data of one field into something that fits a JSON reply. A single number is wrapped,
// so 2.5 goes on as a list of one; a bool counts as a number here, being a subclass of int. Other
// kinds, None and strings included, give an empty list.
py::object field_values(py::handle data) {
  if (py::isinstance<py::array>(data)) return G("_ndarray_to_jsonable")(data);
  if (PyList_Check(data.ptr())) return G("convert_nan_to_none_numpy")(data);
  if (PyLong_Check(data.ptr()) || PyFloat_Check(data.ptr()) || PyComplex_Check(data.ptr())) {
    py::list one;
    one.append(data);
    return G("convert_nan_to_none_numpy")(one);
  }
  return py::list();
}

// Fills the three output dicts for one field. step is the index from which the client still needs
// data: with step 4 and 10 points, the last 6 are sent and the range is [4, 10]. None means 0, and
// a negative step sends the data unsliced.
void format_field(py::handle res_obj, py::handle exp_obj, py::handle field, py::object step,
                  py::handle id, py::dict &result, py::dict &plot_types, py::dict &data_range) {
  if (step.is_none()) step = py::int_(0);
  // Overwrites all three outputs, so a field that failed halfway does not keep a range or type
  // from before the failure.
  auto neutral = [&] {
    result[field] = py::list();
    data_range[field] = py::list(py::make_tuple(0, 0));
    plot_types[field] = "unknown";
  };
  auto failed = attempt([&] {
    if (!support::has_attr(res_obj, "__getitem__")) {
      // Raised as a KeyError to share the path of a missing field, which ends in the neutral
      // values without a log line.
      support::raise(PyExc_KeyError, "Result object does not support indexing");
    }
    py::object field_data = res_obj[field];
    py::object length = py::int_(0);
    if (support::has_attr(field_data, "__len__")) {
      if (auto bad = attempt([&] { length = py::int_(py::len(field_data)); }, PyExc_Exception)) {
        // A zero-dimensional numpy array has __len__ but raises TypeError when asked. The length
        // then stays 0, and the slice further down, which raises IndexError for such an array,
        // leaves the data whole. Errors of other kinds go to the outer handler.
        if (!matches_any(*bad, {PyExc_TypeError, PyExc_ValueError})) throw std::move(*bad);
      }
    }
    py::object data = field_data;
    if (support::has_attr(field_data, "__getitem__")) {
      if (auto bad = attempt([&] {
            if (support::compare(step, py::int_(0), Py_GE)) {
              data = field_data[py::slice(step, py::none(), py::none())];
            }
          })) {
        if (!matches_any(*bad, {PyExc_IndexError, PyExc_TypeError, PyExc_ValueError})) {
          throw std::move(*bad);
        }
      }
    }
    data_range[field] = py::list(py::make_tuple(step, length));
    py::object plot_type = G("_get_data_type")(res_obj, exp_obj, field);
    plot_types[field] = plot_type;
    // Scatter data is split into separate real and imaginary lists, since JSON has no complex
    // numbers.
    const bool scatter = support::truth(plot_type.attr("endswith")("_complex_scatter"));
    auto converted = attempt([&] {
      if (scatter) {
        py::object numpy = G("numpy");
        py::object real = numpy.attr("asarray")(numpy.attr("real")(data));
        py::object imag = numpy.attr("asarray")(numpy.attr("imag")(data));
        py::dict parts;
        parts["real"] = G("_ndarray_to_jsonable")(real);
        parts["imag"] = G("_ndarray_to_jsonable")(imag);
        result[field] = parts;
      } else {
        result[field] = field_values(data);
      }
    });
    // A failed conversion of an expected kind empties just the values; the range and plot type
    // already set are kept. Other errors are thrown on and end in the neutral values.
    if (!converted) return;
    if (!matches_any(*converted, {PyExc_AttributeError, PyExc_TypeError, PyExc_ValueError})) {
      throw std::move(*converted);
    }
    if (scatter) {
      log(Level::debug, "Error converting complex scatter data for field ", field, ": ",
          error_text(*converted));
      py::dict parts;
      parts["real"] = py::list();
      parts["imag"] = py::list();
      result[field] = parts;
    } else {
      log(Level::debug, "Error converting data for field ", field, ": ", error_text(*converted));
      result[field] = py::list();
    }
  });
  if (!failed) return;
  if (!support::matches(*failed, PyExc_KeyError)) {
    log(Level::debug, "Error processing field ", field, " for exp_id ", id, ": ",
        error_text(*failed));
  }
  neutral();
}

// Asks for the field names grouped by hierarchy first. The keys method of a plain dict takes no
// keyword and raises TypeError, so the flat names are used instead. If that fails too, the list is
// empty and the plot is still returned.
py::object all_fields_of(py::handle res_obj, py::handle id) {
  py::object all_fields = py::list();
  auto failed = attempt([&] {
    if (!support::has_attr(res_obj, "keys")) return;
    auto grouped = attempt([&] { all_fields = res_obj.attr("keys")("hierarchy"_a = true); });
    if (!grouped) return;
    if (!matches_any(*grouped, {PyExc_TypeError, PyExc_AttributeError})) throw std::move(*grouped);
    if (attempt([&] { all_fields = support::copy_list(res_obj.attr("keys")()); })) all_fields = py::list();
  });
  if (failed) {
    log(Level::debug, "Error getting all_fields for exp_id ", id, ": ", error_text(*failed));
    all_fields = py::list();
  }
  return all_fields;
}

py::object sweep_dims_of(py::handle res_obj, py::handle id) {
  py::object dims = py::list();
  auto failed = attempt([&] {
    if (!support::has_attr(res_obj, "dims")) return;
    py::object value = res_obj.attr("dims");
    if (is_list_or_tuple(value)) dims = value;
  });
  if (failed) {
    log(Level::debug, "Error getting sweep_dims for exp_id ", id, ": ", error_text(*failed));
    dims = py::list();
  }
  return dims;
}

// Returns the experiment's own table, not a copy, so it shows the level 1 values that
// dynamical_sweep_of has already turned into lists.
py::object sweep_variables_of(py::handle exp_obj, py::handle id) {
  py::object variables = py::dict();
  auto failed = attempt([&] {
    if (!support::truth(exp_obj) || !support::has_attr(exp_obj, "compiled_sweep_dict")) return;
    py::object table = exp_obj.attr("compiled_sweep_dict");
    if (is_dict(table)) variables = table;
  });
  if (failed) {
    log(Level::debug, "Error getting sweep_variables for exp_id ", id, ": ", error_text(*failed));
    variables = py::dict();
  }
  return variables;
}

py::dict format_plot_data(py::object res_obj, py::object exp_obj, py::object exp_detail,
                          py::object fields, py::object latest_step, py::object exp_id) {
  support::require_exact(exp_detail, &PyDict_Type, "exp_detail");
  support::require_exact(fields, &PyList_Type, "fields");
  support::require_exact(latest_step, &PyList_Type, "latest_step");
  py::object id = exp_id_of(exp_id);

  PlotParts parts;
  parts.dynamical_sweep = dynamical_sweep_of(exp_obj, id);
  // reinterpret_borrow does no type check of its own; it relies on the require_exact calls above.
  auto field_list = py::reinterpret_borrow<py::list>(fields);
  auto step_list = py::reinterpret_borrow<py::list>(latest_step);
  // Fields and steps are paired by position up to the shorter list. With three fields and two
  // steps, the third field gets no entry in the result, plot type or range.
  for (size_t i = 0; i < field_list.size() && i < step_list.size(); ++i) {
    format_field(res_obj, exp_obj, field_list[i], step_list[i], id, parts.result, parts.plot_type,
                 parts.data_range);
  }
  parts.all_fields = all_fields_of(res_obj, id);
  parts.sweep_dims = sweep_dims_of(res_obj, id);
  parts.sweep_variables = sweep_variables_of(exp_obj, id);
  return plot_reply(id, py::str("Results retrieved from cache"), exp_detail, fields, parts);
}

// ---- plot types -------------------------------------------------------------------------

const char *kTypes[4][3] = {{"", "", ""},
                            {"1d_complex", "1d_normal", "1d_complex_scatter"},
                            {"2d_complex", "2d_normal", "2d_complex_scatter"},
                            {"3d_complex", "3d_normal", "3d_complex_scatter"}};

// Names the plot type from the number of sweep levels in use and the shape of the data. With two
// levels, complex data of two dimensions is "2d_complex" and of three dimensions
// "2d_complex_scatter", while real data of three dimensions is "unknown".
py::str get_data_type(py::object res_obj, py::object exp_obj, py::object key) {
  text_arg(key, "key");
  py::object data;
  if (auto failed = attempt([&] {
        if (support::contains(res_obj, key)) data = res_obj[key].attr("reshape")();
      })) {
    if (!matches_any(*failed, {PyExc_KeyError, PyExc_AttributeError, PyExc_TypeError})) {
      throw std::move(*failed);
    }
    // Also reached by a stored value without a reshape method, such as a list, which raises
    // AttributeError.
    return py::str("unknown");
  }
  if (!data) return py::str("unknown");
  const char *answer = "unknown";
  auto failed = attempt([&] {
    py::object sweeps = support::truth(exp_obj) ? py::object(exp_obj.attr("compiled_sweep_dict"))
                                                : py::object(py::dict());
    if (!is_dict(sweeps)) return;
    py::object l2 = sweeps.attr("get")(2, py::list());
    py::object l1 = sweeps.attr("get")(1, py::list());
    py::object l0 = sweeps.attr("get")(0, py::list());
    int d = 0;
    // Levels count from 0 upwards without gaps: level 2 counts just when 1 and 0 are filled, so
    // levels 0 and 2 alone give d = 1. An empty level 0 gives d = 0, the scalar case, which is
    // handled before kTypes is indexed.
    if (py::len(l2) > 0 && py::len(l1) > 0 && py::len(l0) > 0) {
      d = 3;
    } else if (py::len(l1) > 0 && py::len(l0) > 0) {
      d = 2;
    } else if (py::len(l1) == 0 && py::len(l0) > 0) {
      d = 1;
    }
    // numpy's iscomplex looks at values, not at the dtype: 1+0j is not complex to it. An array of
    // complex dtype whose imaginary parts are all zero is therefore named as normal data.
    const bool complex = support::truth(G("numpy").attr("iscomplex")(data).attr("any")());
    py::object ndim = data.attr("ndim");
    auto ndim_is = [&](int n) { return support::compare(ndim, py::int_(n), Py_EQ); };
    if (d == 0) {
      answer = complex && ndim_is(2) ? "scalar_complex_scatter" : "scalar_normal";
    } else if (complex && ndim_is(d)) {
      answer = kTypes[d][0];
    } else if (!complex && ndim_is(d)) {
      answer = kTypes[d][1];
    } else if (complex && ndim_is(d + 1)) {
      answer = kTypes[d][2];
    }
  });
  if (failed) {
    log(Level::debug, "Error determining data type for key ", key, ": ", error_text(*failed));
    return py::str("unknown");
  }
  return py::str(answer);
}

// ---- debug view -------------------------------------------------------------------------

py::dict queue_info(py::list queue, py::list with_exp, py::list with_detail, py::object size) {
  py::dict info;
  info["size"] = size;
  info["queue"] = queue;
  info["exp_obj"] = with_exp;
  info["exp_detail"] = with_detail;
  return info;
}

// Builds a snapshot of the task table, cache and executor. The sections are guarded separately, so
// trouble in one leaves its defaults and the others are still reported.
py::dict api_exp_plot_debug() {
  py::dict reply;
  auto failed = attempt([&] {
    py::object threads = py::int_(0);
    if (auto bad = attempt([&] {
          py::object executor = G("executor");
          if (support::has_attr(executor, "_threads")) {
            threads = py::int_(py::len(support::copy_list(executor.attr("_threads"))));
          } else if (support::has_attr(executor, "_max_workers")) {
            threads = executor.attr("_max_workers");
          }
        })) {
      log(Level::debug, "Error getting thread count: ", error_text(*bad));
    }
    py::dict tasks;
    if (auto bad = attempt([&] {
          support::HeldLock held(G("_lock"));
          py::dict copy;
          for (auto item : G("pull_tasks").attr("items")()) {
            auto pair = py::reinterpret_borrow<py::tuple>(item);
            py::dict task;
            for (auto kv : pair[1].attr("items")()) {
              auto entry = py::reinterpret_borrow<py::tuple>(kv);
              // The future object is left out of the copy and stands in the reply as two flags,
              // done and cancelled.
              if (support::compare(entry[0], py::str("future"), Py_EQ)) continue;
              task[entry[0]] = entry[1];
            }
            py::object future = pair[1].attr("get")("future");
            if (!future.is_none()) {
              task["future_done"] = future.attr("done")();
              task["future_cancelled"] = future.attr("cancelled")();
            }
            copy[pair[0]] = task;
          }
          // Assigned after the loop has finished, so a failure in the middle does not leave a
          // half-filled table.
          tasks = copy;
        })) {
      log(Level::warning, "Error copying pull_tasks: ", error_text(*bad));
      tasks = py::dict();
    }
    py::list queue, with_exp, with_detail;
    py::object size = py::int_(0);
    if (auto bad = attempt([&] {
          py::object cache = G("cache");
          size = cache.attr("size")();
          for (auto item : cache_items(cache)) {
            auto pair = py::reinterpret_borrow<py::tuple>(item);
            queue.append(pair[0]);
            if (!pair[1]["exp_obj"].is_none()) with_exp.append(pair[0]);
            if (!pair[1]["exp_detail"].is_none()) with_detail.append(pair[0]);
          }
        })) {
      log(Level::warning, "Error getting queue info: ", error_text(*bad));
      // The lists may be partly filled when the error comes, so all four values are reset together
      // to stay consistent.
      size = py::int_(0);
      queue = py::list();
      with_exp = py::list();
      with_detail = py::list();
    }
    reply["result_queue"] = queue_info(queue, with_exp, with_detail, size);
    reply["pull_tasks"] = tasks;
    reply["active_exp_ids"] = py::list(tasks.attr("keys")());
    reply["executor_threads"] = threads;
  });
  if (!failed) return reply;
  const std::string text = error_text(*failed);
  log(Level::error, "Error in api_exp_plot_debug: ", text, "\n", trace_text(*failed));
  py::dict failure;
  failure["error"] = text;
  failure["result_queue"] = queue_info(py::list(), py::list(), py::list(), py::int_(0));
  failure["pull_tasks"] = py::dict();
  failure["executor_threads"] = 0;
  return failure;
}

}  // namespace

// The query code reaches _format_plot_data and _get_data_type through G by these same names, so a
// name changed here has to change there as well.
void define_query(py::module_ &m) {
  support::def(m, "_format_plot_data", &format_plot_data, py::arg("res_obj"), py::arg("exp_obj"),
               py::arg("exp_detail"), py::arg("fields"), py::arg("latest_step"), py::arg("exp_id"));
  support::def(m, "_get_data_type", &get_data_type, "获取数据类型，增加错误处理", py::arg("res_obj"),
               py::arg("exp_obj"), py::arg("key"));
  support::def(m, "api_exp_query_plot", &api_exp_query_plot, py::arg("device_group_name"),
               py::arg("space_id"), py::arg("exp_id"), py::arg("fields"), py::arg("latest_step"));
  support::def(m, "api_exp_plot_debug", &api_exp_plot_debug, "调试接口，返回当前状态信息");
}

}  // namespace solvarin::plot_module
