// The background pull: the progress callback that fills the cache, and the pull worker.
#include "plot.hpp"

namespace solvarin::plot_module {

namespace {

// ---- progress callback ------------------------------------------------------------------

void update_callback(py::object result, py::object finished, py::object exp_detail) {
  const char *R = result.is_none() ? "None" : "present";
  const bool done = support::truth(finished);
  // An empty dict is turned away here as well as None. Both this exit and the next leave the cache
  // and the task record as they were.
  if (!support::truth(exp_detail)) {
    log(Level::error, "Update callback called with None exp_detail, finished=", done,
        ", result=", R);
    return;
  }
  if (!is_dict(exp_detail)) {
    log(Level::error, "Update callback received invalid exp_detail type: ",
        py::str(py::type::handle_of(exp_detail)), ", finished=", done, ", result=", R);
    return;
  }
  std::string shown = "unknown";
  // Errors of class Exception are logged at the end and not thrown back into the pull that made
  // the call; others, such as KeyboardInterrupt, pass through. `shown` lives outside the body so
  // that the log line can name the experiment, or "unknown" if the failure came before the id was
  // read.
  auto failed = attempt([&] {
    py::object id = dict_get(exp_detail, "job_run_id");
    if (id.is_none()) {
      log(Level::error,
          "Update callback called with exp_detail missing exp_id fields (job_run_id/id/exp_id), "
          "exp_detail_keys=",
          py::repr(py::list(exp_detail.attr("keys")())), ", finished=", done, ", result=", R);
      return;
    }
    shown = py::str(id).cast<std::string>();
    py::str status = status_text(exp_detail);
    // Recorded before the result is looked at, so a terminal status is remembered even when the
    // call returns early below.
    if (is_terminal(status)) G("_set_terminal_status_cache")(id, status);
    py::object cache = G("cache");
    py::tuple cached = cache.attr("get")(id);
    // The callback is not given the experiment object, so it takes the cached one and writes it
    // back with each update. PullJob stores that object before it starts a pull.
    py::object cached_result = cached[0], cached_exp = cached[1];
    // A missing result has three outcomes: an unfinished pull changes nothing, a finished one with
    // a cached result keeps that result and renews the detail, and a finished one without gets an
    // empty result.
    if (result.is_none()) {
      if (!done) {
        log(Level::debug, "Update callback received None result for unfinished exp_id ", id,
            ", skipping cache update");
        return;
      }
      log(Level::warning, "Update callback received None result for finished exp_id ", id,
          ", result may be empty. Will ensure cache has at least an empty result to prevent "
          "infinite loading.");
      if (cached_result.is_none()) {
        py::object empty = G("_create_empty_result")(id);
        cache.attr("set")(id, "res_obj"_a = empty, "exp_obj"_a = cached_exp,
                          "exp_detail"_a = exp_detail);
        log(Level::info, "Created empty result in callback for finished exp_id ", id,
            " to prevent infinite loading");
      } else {
        cache.attr("set")(id, "res_obj"_a = cached_result, "exp_obj"_a = cached_exp,
                          "exp_detail"_a = exp_detail);
      }
    } else {
      cache.attr("set")(id, "res_obj"_a = result, "exp_obj"_a = cached_exp,
                        "exp_detail"_a = exp_detail);
      // Used for the log line only. It stays -1 when the result has no keys(), and an exception
      // while counting is dropped so that it cannot undo a successful update.
      long long count = -1;
      attempt([&] {
        if (support::has_attr(result, "keys")) count = static_cast<long long>(py::len(result.attr("keys")()));
      });
      log(Level::debug, "[exp_query_plot] cache updated: exp_id=", id, ", finished=", done,
          ", result_keys=", count);
      // An unfinished pull keeps its task record, since more calls are to come.
      if (!done) return;
    }
    // The record goes only after the cache has been written. In the other order there would be a
    // moment with neither a task nor a result for the experiment.
    support::HeldLock held(G("_lock"));
    py::dict tasks = G("pull_tasks");
    if (has_key(tasks, id)) {
      drop_key(tasks, id);
      log(Level::debug, "Removed finished pull task for exp_id ", id, " from callback");
    }
  });
  if (failed) {
    log(Level::error, "Error in update callback for exp_id ", shown, ": ", error_text(*failed),
        "\n", trace_text(*failed));
  }
}

// ---- pull worker ------------------------------------------------------------------------

class PullJob {
 public:
  PullJob(py::str name, py::object space_id, py::object exp_id, bool terminal)
      : name_(std::move(name)), space_id_(std::move(space_id)), id_(std::move(exp_id)),
        terminal_(terminal) {}

  // Sorts failures by class. A RuntimeError, which is also what the job raises itself for a
  // missing detail or experiment, goes on to the caller without a fallback. Other Exceptions get
  // the fallback and end here, so the call returns normally. Anything outside Exception passes
  // untouched.
  void run() {
    try {
      steps();
    } catch (py::error_already_set &caught) {
      if (!support::matches(caught, PyExc_Exception)) throw;
      if (support::matches(caught, PyExc_RuntimeError)) {
        // Has an effect only if the running pull itself failed; errors from the earlier steps
        // leave pull_failed_ false.
        end_failed_pull(caught);
        throw;
      }
      fallback(caught);
      end_failed_pull(caught);
    }
  }

 private:
  py::object cache() const { return G("cache"); }
  void store(py::handle res, py::handle exp, py::handle detail) const {
    cache().attr("set")(id_, "res_obj"_a = res, "exp_obj"_a = exp, "exp_detail"_a = detail);
  }
  void store_empty(py::handle exp, py::handle detail) const {
    store(G("_create_empty_result")(id_), exp, detail);
  }
  void store_empty() const { store_empty(exp_obj_, exp_detail_); }
  py::tuple look() const { return cache().attr("get")(id_); }
  // With a callback the results arrive through update_callback(). With None the caller has to
  // store the returned value itself. group_ must be set before this is called.
  py::object pull(bool wait, py::handle callback) const {
    return group_.attr("pull_result")("exp_id"_a = id_, "waiting_for_finished"_a = wait,
                                      "update_callback"_a = callback);
  }

  void steps() {
    // Runs first because it can change terminal_, on which the steps that follow branch.
    follow_record();
    {
      // Covers the work that depends on the group's current space. It is released before
      // pull_all(), because a pull that waits for the job to finish would otherwise block every
      // other user of the same group for that long.
      support::HeldLock serialised(group_lock(name_));
      group_ = G("_get_or_create_group")(name_, space_id_);
      fetch_detail();
      if (exp_obj_.is_none()) {
        missing_experiment();
        return;
      }
      prepare();
    }
    pull_all();
  }

  // A2: the record's flag rules.
  void follow_record() {
    support::HeldLock held(G("_lock"));
    py::object entry = G("pull_tasks").attr("get")(id_);
    // Kept so that end_failed_pull() can later tell this job's record from one put in its place by
    // a restart.
    record_ = entry;
    if (entry.is_none()) return;
    // The record wins over the argument, since it may have been changed after the job was
    // submitted. A record without the key falls back to terminal_ and so counts as unchanged.
    py::object recorded = entry.attr("get")("is_terminal", terminal_);
    if (support::compare(recorded, py::bool_(terminal_), Py_EQ)) return;
    log(Level::info, "Detected is_terminal flag change for exp_id ", id_, " from ", terminal_,
        " to ", recorded);
    terminal_ = support::truth(recorded);
    // An existing time is left alone: the grace period runs from the first sighting of the
    // terminal state, and a new stamp would start it again.
    if (terminal_ && !has_key(entry, py::str("terminal_time"))) {
      entry["terminal_time"] = now();
      log(Level::debug, "Recorded terminal_time for exp_id ", id_);
    }
  }

  // B2-B4.
  void fetch_detail() {
    auto failed = attempt([&] {
      py::object triple = group_.attr("get_experiment_detail")(id_);
      py::tuple parts = py::tuple(triple);
      // Applies Python's unpacking rule to whatever iterable came back. The ValueError is caught
      // by the surrounding attempt and handled like a failed fetch. The third value is not used.
      if (parts.size() != 3) {
        support::raise(PyExc_ValueError,
                       join("expected 3 values to unpack (got ", static_cast<long long>(parts.size()), ")"));
      }
      exp_obj_ = parts[0];
      exp_detail_ = parts[1];
      if (!support::truth(exp_detail_) || !is_dict(exp_detail_)) return;
      py::str status = status_text(exp_detail_);
      if (!is_terminal(status)) return;
      G("_set_terminal_status_cache")(id_, status);
      // _lock is taken here while steps() holds the group's lock. Code that takes both must keep
      // this order, group lock first, or two threads could block each other.
      support::HeldLock held(G("_lock"));
      py::object entry = G("pull_tasks").attr("get")(id_);
      // terminal_ is switched only together with the record, so a job without a record keeps the
      // flag it has.
      if (entry.is_none() || has_key(entry, py::str("terminal_time"))) return;
      entry["terminal_time"] = now();
      entry["is_terminal"] = true;
      terminal_ = true;
      log(Level::debug, "Detected terminal status ", status, " for exp_id ", id_,
          ", recorded terminal_time");
    });
    if (!failed) return;
    const std::string text = error_text(*failed);
    log(Level::error, "Failed to get experiment detail for exp_id ", id_, ": ", text);
    // For a terminal experiment the failure is not raised. If exp_obj_ is still None, steps() goes
    // on to missing_experiment(), which stores an empty result.
    if (terminal_) {
      log(Level::warning, "Failed to get experiment detail for terminal exp_id ", id_,
          ", will try to pull anyway");
      return;
    }
    support::raise_in_handler(PyExc_RuntimeError,
                              join("Failed to get experiment detail for exp_id ", id_, ": ", text),
                              *failed);
  }

  // C.
  void missing_experiment() {
    // A running experiment may still get its object later, so this is an error and no empty result
    // is stored.
    if (!terminal_) {
      support::raise(PyExc_RuntimeError, join("Experiment object is None for exp_id ", id_));
    }
    log(Level::warning, "Experiment object is None for terminal exp_id ", id_,
        ", creating empty result");
    try {
      // Only the detail is wanted from this second request. If it fails, an empty dict takes its
      // place and the empty result is still stored.
      py::tuple triple = group_.attr("get_experiment_detail")(id_, false);
      exp_detail_ = triple[1];
    } catch (...) {
      exp_detail_ = py::dict();
    }
    store(G("_create_empty_result")(id_), py::none(), exp_detail_);
    log(Level::info, "Created empty result for terminal exp_id ", id_, " with no data");
  }

  // D.
  void prepare() {
    // Preparation is best effort: a failure is logged and the pull goes ahead. Scripts already
    // compiled are not compiled again.
    auto failed = attempt([&] {
      if (!support::has_attr(exp_obj_, "is_compiled") || !support::truth(exp_obj_.attr("is_compiled"))) {
        exp_obj_.attr("compile_scripts")();
      }
      py::object group = exp_obj_.attr("group");
      if (!group.is_none()) group.attr("clear_temporary_parameters")();
    });
    if (failed) {
      log(Level::warning, "Failed to compile scripts for exp_id ", id_, ": ", error_text(*failed));
    }
  }

  // E.
  void pull_all() {
    auto failed = attempt([&] {
      if (!terminal_) {
        // Puts the experiment into the cache before the pull starts, because update_callback()
        // reads the object from there and would otherwise store None for it.
        store(py::none(), exp_obj_, exp_detail_);
        pull(true, G("_update_callback"));
        log(Level::debug, "Successfully pulled result for exp_id ", id_);
        return;
      }
      terminal_pull();
    });
    if (!failed) return;
    const std::string text = error_text(*failed);
    // terminal_pull() deals with its own pull errors, so what arrives here comes from the grace
    // check or from storing its empty result. The job then ends without raising.
    if (terminal_) {
      log(Level::warning, "Error in pull_result for terminal exp_id ", id_, ": ", text,
          ", creating empty result");
      store_empty();
      log(Level::info, "Created empty result for terminal exp_id ", id_, " after error");
      return;
    }
    log(Level::error, "Error in pull_result for exp_id ", id_, ": ", text);
    // Set before the rethrow, because run() calls end_failed_pull() with nothing else to show that
    // the error came from the running pull. The original exception is raised again, so its class
    // still decides between fallback and direct exit.
    pull_failed_ = true;
    support::reraise(support::exception_value(*failed));
  }

  // A running pull that failed ends its task when the cache holds a result of the
  // experiment, which the query answers from without looking at the task again: the task's
  // record goes (unless a restart has replaced it) and the failure is marked, so that the
  // query reports it before it shows the result the pull got. Without a cached result the
  // query's supervision restarts the pull as before.
  void end_failed_pull(const py::error_already_set &caught) {
    if (!pull_failed_ || delivered_ || record_.is_none()) return;
    auto failed = attempt([&] {
      py::tuple cached = look();
      if (cached[0].is_none()) return;
      {
        support::HeldLock held(G("_lock"));
        py::dict tasks = G("pull_tasks");
        // Compares identity, not content: a restarted task may have an equal-looking record, but
        // it is another dict and must stay. A record already removed reads as None and also ends
        // here.
        if (!dict_get(tasks, id_).is(record_)) return;
        drop_key(tasks, id_);
      }
      G("_mark_task_failed")(id_, py::str(join("Pull failed: ", error_text(caught))));
    });
    if (failed) {
      log(Level::error, "Error ending the failed pull task for exp_id ", id_, ": ",
          error_text(*failed));
    }
  }

  // T1-T2: false when the grace period is over and no result file will come.
  bool grace_period_allows_pull() {
    // The time is copied under the lock and judged outside it, so the logging and the resource
    // check do not hold up other users of the table.
    py::object terminal_time = py::none();
    {
      support::HeldLock held(G("_lock"));
      py::object entry = G("pull_tasks").attr("get")(id_);
      if (!entry.is_none()) terminal_time = entry.attr("get")("terminal_time");
    }
    // Without a recorded time there is no period to measure, so the pull is allowed.
    if (!support::truth(terminal_time)) return true;
    const double since = now() - support::as_double(terminal_time);
    py::object grace = G("TERMINAL_GRACE_PERIOD");
    // With the period at 10, a job 4 seconds past its terminal time is pulled in any case. At 12
    // seconds it is pulled only if the detail shows a result resource; otherwise an empty result
    // is stored at once.
    if (since >= support::as_double(grace)) {
      if (!support::truth(G("_exp_has_result_resource")(exp_detail_))) {
        log(Level::info, "Terminal exp_id ", id_, " grace period expired (", fixed(since, 2),
            "s >= ", grace, "s) and no resource_id, creating empty result without pulling");
        store_empty();
        return false;
      }
      log(Level::info, "Terminal exp_id ", id_, " grace period expired (", fixed(since, 2),
          "s >= ", grace, "s) but resource_id=", exp_detail_.attr("get")("resource_id"),
          ", still pulling");
      return true;
    }
    log(Level::debug, "Terminal exp_id ", id_, " still in grace period (", fixed(since, 2),
        "s < ", grace, "s), will pull");
    return true;
  }

  void terminal_pull() {
    if (!grace_period_allows_pull()) return;
    auto failed = attempt([&] {
      store(py::none(), exp_obj_, exp_detail_);
      // Does not wait for the job to finish, so the result may reach the cache through the
      // callback only after this returns. The loop below looks for it there.
      pull(false, G("_update_callback"));
      log(Level::debug, "Successfully pulled result for terminal exp_id ", id_);
      const double max_wait = 2.0, interval = 0.1;
      double waited = 0.0;
      // Looks up to 20 times, 0.1 seconds apart. `waited` adds up the sleeps alone, so slow
      // lookups make the real time longer than 2 seconds. A result found on the first look costs
      // no sleep.
      while (waited < max_wait) {
        py::tuple cached = look();
        if (!cached[0].is_none()) {
          log(Level::debug, "Result cached for terminal exp_id ", id_, " after ", fixed(waited, 2),
              "s wait");
          return;
        }
        G("time").attr("sleep")(interval);
        waited += interval;
      }
      log(Level::warning, "Result not cached after pull_result for terminal exp_id ", id_,
          " after waiting ", fixed(waited, 2),
          "s. Callback may not have been called. Trying synchronous pull as fallback.");
      synchronous_pull();
    });
    // A failed pull of a terminal experiment still leaves a result in the cache, if an empty one,
    // and is not passed on to pull_all().
    if (!failed) return;
    log(Level::warning, "Failed to pull result for terminal exp_id ", id_,
        ", creating empty result: ", error_text(*failed));
    store_empty();
    log(Level::info, "Created empty result for terminal exp_id ", id_, " after pull failure");
  }

  // T5.
  void synchronous_pull() {
    auto failed = attempt([&] {
      // No callback is given, so the result comes back directly and is stored below. This way does
      // not depend on update_callback() having been called.
      py::object result = pull(true, py::none());
      if (!result.is_none()) {
        store(result, exp_obj_, exp_detail_);
        log(Level::info, "Successfully cached result for terminal exp_id ", id_,
            " from synchronous pull_result fallback");
        return;
      }
      log(Level::warning, "Synchronous pull_result returned None for terminal exp_id ", id_);
      store_empty();
      log(Level::info, "Created empty result for terminal exp_id ", id_,
          " after sync pull returned None");
    });
    if (!failed) return;
    log(Level::error, "Failed to pull result synchronously for terminal exp_id ", id_, ": ",
        error_text(*failed));
    store_empty();
    log(Level::info, "Created empty result for terminal exp_id ", id_,
        " after sync pull failed to prevent infinite loading");
  }

  // F1-F5.
  void fallback(const py::error_already_set &caught) {
    log(Level::error, "Error pulling result for experiment ", id_, ": ", error_text(caught), "\n",
        trace_text(caught));
    auto failed = attempt([&] {
      py::tuple cached = look();
      // A result already cached is left as it is, and no second pull is made.
      if (cached[0].is_none()) {
        // Prefers what the cache holds over the job's own values, which may still be None if the
        // job failed early. An empty cached detail counts as missing, so the job's own is used.
        py::object exp = support::truth(cached[1]) ? py::object(cached[1]) : exp_obj_;
        py::object detail = support::truth(cached[2]) ? py::object(cached[2]) : exp_detail_;
        defensive_pull(exp, detail);
      }
      support::HeldLock held(G("_lock"));
      // The record is gone if the defensive pull delivered or another thread ended the task; the
      // cache entry is then no longer this job's to clear.
      if (!has_key(G("pull_tasks"), id_)) return;
      py::tuple again = look();
      // An experiment without a result is the state pull_all() stores before pulling. The entry is
      // removed so that it does not outlive the failed pull. The cache is read again because the
      // defensive pull may have filled it.
      if (again[0].is_none() && !again[1].is_none()) {
        log(Level::warning, "Cleaning up incomplete cache for exp_id ", id_,
            " after exception and fallback failure");
        cache().attr("remove")(id_);
      }
    });
    if (failed) {
      log(Level::error, "Error in defensive fallback/cleanup for exp_id ", id_, ": ",
          error_text(*failed));
    }
  }

  void defensive_pull(py::handle exp, py::handle detail) {
    // group_ is still None if the job failed before or while getting the group. One more attempt
    // is made, and without a group there is nothing to pull from.
    if (group_.is_none()) {
      if (auto failed = attempt([&] { group_ = G("_get_or_create_group")(name_, space_id_); })) {
        log(Level::warning, "Failed to create group for defensive fallback: ", error_text(*failed));
        group_ = py::none();
      }
    }
    if (group_.is_none()) return;
    auto failed = attempt([&] {
      py::object result = pull(true, py::none());
      if (!result.is_none()) {
        store(result, exp, detail);
        // Tells end_failed_pull() that the experiment has its result after all, so the failure is
        // not marked. It is set before the steps that follow, which could still throw.
        delivered_ = true;
        log(Level::info, "Defensive fallback: Loaded result from local file for exp_id ", id_,
            " after exception, preventing infinite loading");
        support::HeldLock held(G("_lock"));
        py::dict tasks = G("pull_tasks");
        if (has_key(tasks, id_)) {
          drop_key(tasks, id_);
          log(Level::debug, "Removed pull_tasks entry for exp_id ", id_, " after defensive fallback");
        }
      } else if (terminal_) {
        store_empty(exp, detail);
        log(Level::info, "Defensive fallback: Created empty result for terminal exp_id ", id_,
            " after exception, preventing infinite loading");
      }
    });
    if (!failed) return;
    log(Level::warning, "Defensive fallback failed for exp_id ", id_, ": ", error_text(*failed),
        ". Will proceed with normal cleanup.");
    if (terminal_) {
      store_empty(exp, detail);
      log(Level::info, "Defensive fallback: Created empty result for terminal exp_id ", id_,
          " after fallback error, preventing infinite loading");
    }
  }

  py::str name_;
  py::object space_id_;
  py::object id_;
  // Starts as the caller's argument; follow_record() and fetch_detail() may change it, and the
  // later steps go by the current value.
  bool terminal_;
  py::object group_ = py::none();
  py::object exp_obj_ = py::none();
  py::object exp_detail_ = py::none();
  py::object record_ = py::none();  // the task's record when the job began
  bool pull_failed_ = false;        // the running pull (E1) failed
  bool delivered_ = false;          // the defensive fallback cached a pulled result
};

void pull_result_sync(py::object device_group_name, py::object space_id, py::object exp_id,
                      py::object is_terminal) {
  // The arguments are checked before the job exists, so a wrong type raises straight to the
  // caller, with no fallback and no change to the cache or the task table.
  py::str name = text_arg(device_group_name, "device_group_name");
  py::object sid = exp_id_of(space_id, "space_id");
  py::object id = exp_id_of(exp_id);
  PullJob(name, sid, id, support::truth(is_terminal)).run();
}

}  // namespace

void define_callback(py::module_ &m) {
  // PullJob fetches the callback by this name through G(), so the name here and the one used there
  // must stay the same.
  support::def(m, "_update_callback", &update_callback, py::arg("result"), py::arg("finished"),
               py::arg("exp_detail"));
}

void define_pull_worker(py::module_ &m) {
  support::def(m, "_pull_result_sync", &pull_result_sync,
               "Synchronous pulling operation with error handling", py::arg("device_group_name"),
               py::arg("space_id"), py::arg("exp_id"), py::arg("is_terminal") = false);
}

}  // namespace solvarin::plot_module
