// Result pulling: the entry and its first dispatch, the real-time loop that follows a
// running experiment chunk by chunk, and the fallback that ends a pull with the result
// gathered so far.
#include "fleet.hpp"

using namespace pybind11::literals;

namespace solvarin::cloud_fleet {

namespace {

constexpr int kDetailEvery = 5;        // passes with records between two detail reads
constexpr int kWaitingLogEvery = 10;   // idle passes between two waiting lines
constexpr double kCompleteGrace = 2.0; // seconds a COMPLETE without records must last

// None, a value that is not a str and an empty str all give false, so a pull without a usable path
// simply skips its saving steps.
bool non_empty_text(py::handle value) {
  return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0;
}

py::object list_or_empty(py::object records) {
  return records.is_none() ? py::list() : records;
}

// Reads the last record in the order given, without sorting, and hands its value on as it stands.
// An empty list gives False.
py::object last_final_piece(py::handle results) {
  if (py::len(results) == 0) return py::bool_(false);
  return results[py::int_(py::len(results) - 1)]["final_piece"];
}

py::object now() {
  return global("time").attr("time")();
}

// The records of `chunk_list` whose piece is not yet appended, in piece order.
py::list still_pending(py::handle chunk_list, py::handle processed) {
  // A new list is built and the one passed in stays untouched. The order is kept as found, so the
  // callers do the sorting, before or after this call.
  py::list pending;
  for (py::handle record : chunk_list) {
    if (!support::contains(processed, record["piece_id"])) pending.append(record);
  }
  return pending;
}

}  // namespace

// Each entry becomes one line: timestamp 12, level E and message "x" give "[12] E: x" and a line
// break after the prefix. A detail without "exp_msg" gives the prefix alone.
py::str runtime_error_text(py::handle detail) {
  py::str text("");
  py::object messages = detail.attr("get")("exp_msg", py::list());
  for (py::handle entry : messages) {
    py::object message = entry["message"];
    // The message is joined as it is, while the timestamp and the level go through str(), so only
    // the message has its type checked first.
    support::require_exact(message, &PyUnicode_Type, "message");
    text = py::str(text + py::str("[") + py::str(entry["timestamp"]) + py::str("] ") +
                   py::str(entry["message_level"]) + py::str(": ") + message + py::str("\n"));
  }
  return py::str("Experiment runtime error: ") + text;
}

// Arguments: exp_id, waiting_for_finished (a bool by now), update_callback.
py::object pull_result(py::handle self, py::object *a) {
  py::object exp_id = a[0];
  // This record serves twice: its "create_time" selects the cache directory, and the dispatch
  // below takes it as the experiment's detail.
  py::object record = global("get_job_run_detail")("job_run_id"_a = exp_id);
  py::object cache_dir = self.attr("create_result_cache_dir")(record["create_time"], exp_id);
  py::object complete = cache_dir + py::str("/complete_") + py::str(exp_id) + py::str(".vqres");
  // A pull killed on the way left its temporary beside the file: every pull clears those of
  // writers that no longer run, the file found complete or not.
  clear_dead_temporaries(cache_dir);
  // A complete file answers the pull without asking for any results. The detail is read only when
  // a callback needs it.
  if (path_exists(complete)) {
    py::object result = global("Result").attr("load_from_file")(complete);
    if (!a[2].is_none()) {
      py::tuple triple = self.attr("get_experiment_detail")(exp_id, false);
      notify(a[2], result, py::bool_(true), triple[1]);
    }
    return result;
  }
  // The dispatch receives this same list and result object, and appends the first records to the
  // list in place.
  py::list chunk_list;
  py::object result = global("Result")(false, false);
  // No records at all is an answer too: the service may give null for none.
  py::object results = list_or_empty(self.attr("_get_results_with_retry")(exp_id, -1));
  py::object settled = self.attr("_pull_result_dispatch_initial")(
      exp_id, record, results, complete, cache_dir, a[2], chunk_list, result, a[1]);
  // None means that nothing is settled yet, and the real-time loop then starts from piece -1, that
  // is, before the first piece.
  if (!settled.is_none()) return settled;
  return self.attr("_pull_result_realtime")(exp_id, cache_dir, complete, result, chunk_list, -1,
                                            a[1], a[2]);
}

// Arguments: exp_id, exp_detail, results, complete_filename, cache_dir, update_callback,
// chunk_list, result_obj, waiting_for_finished.
py::object pull_result_dispatch_initial(py::handle self, py::object *a) {
  py::tuple status = self.attr("_check_result_status")(a[2], a[1]);
  const bool terminal = support::truth(status[0]);
  // No records and no terminal status leaves the decision to pull_result. An experiment that ended
  // without records must still go through the resolver below.
  if (py::len(a[2]) == 0 && !terminal) return py::none();
  if (terminal) {
    // The resolver's answer is returned even when it is None. The chunk list is still empty then,
    // and pull_result goes on with the real-time loop.
    return self.attr("_try_resolve_terminal_from_results")(a[0], a[2], a[1], a[3], a[4], a[5]);
  }
  for (py::handle record : a[2]) {
    if (!record.is_none() && !PyDict_Check(record.ptr())) {
      support::check_declared_result(support::Declared::Dict, record);
    }
    a[6].attr("append")(record);
  }
  // The loop asks for results from the last record's piece: after pieces 0, 1 and 2 it starts with
  // 2. These records are only listed here, and the loop appends them to the result on its first
  // pass.
  py::object last = py::len(a[6]) > 0 ? py::object(a[6][py::int_(py::len(a[6]) - 1)]["piece_id"])
                                       : py::object(py::int_(-1));
  return self.attr("_pull_result_realtime")(a[0], a[4], a[3], a[7], a[6], last, a[8], a[5]);
}

// Arguments: exp_id, result_obj, results, update_callback, waiting_for_finished,
// complete_filename, cache_dir.
py::object return_incomplete_result(py::handle self, py::object *a) {
  py::object exp_id = a[0];
  py::object result = a[1];
  // An empty detail is accepted. It then rules out the callback, the ERROR check and the save, and
  // the result is returned as it is.
  py::object detail = self.attr("_get_experiment_detail_with_retry")(exp_id, "allow_empty"_a = true);
  py::object finished = last_final_piece(a[2]);
  const bool have_detail = support::truth(detail);
  // The callback runs before the ERROR check, so it still receives the gathered result when the
  // pull is about to raise.
  if (!a[3].is_none() && have_detail) notify(a[3], result, finished, detail);
  if (have_detail && py::object(detail.attr("get")("status")).equal(global("ERROR"))) {
    // A caller that does not wait gets an empty result back for a failed experiment. With data in
    // the result, or when waiting, the error is raised.
    if (!support::truth(a[4]) && !holds_data(result)) return result;
    support::raise(PyExc_RuntimeError, runtime_error_text(detail));
  }
  if (non_empty_text(a[5]) && have_detail) {
    py::tuple status = self.attr("_check_result_status")(a[2], detail);
    py::object word = detail.attr("get")("status", "");
    const bool over = word.equal(global("CANCELED")) || word.equal(global("TIMEOUT")) ||
                      support::truth(finished);
    // The file counts as complete for later pulls, so it is written only for an ended experiment
    // whose result holds data, and a file already there is not replaced.
    if (support::truth(status[0]) && over && holds_data(result) && !path_exists(a[5])) {
      try {
        result.attr("save_to_file")(a[5]);
        // The chunk files go only after the save has returned. If the save throws, they stay on
        // disk.
        if (non_empty_text(a[6])) self.attr("_remove_chunk_files")(a[6]);
        support::print(py::str("Defensive fallback: Saved result to {} for exp_id {} (status={}, "
                               "finished={})")
                           .format(a[5], exp_id, word, finished));
      } catch (py::error_already_set &caught) {
        // A failed save costs only the file: the result is still returned. Exceptions outside
        // Exception, such as KeyboardInterrupt, pass through.
        if (!support::matches(caught, PyExc_Exception)) throw;
        support::print(py::str("Warning: Failed to save result to {} for exp_id {}: {}")
                           .format(a[5], exp_id, py::str(support::exception_value(caught))));
      }
    }
  }
  return result;
}

namespace {

// The state of one real-time pull.
struct Pull {
  py::handle self;
  py::object exp_id, cache_dir, complete, result, chunk_list, last_chunk_id, callback;
  bool waiting;
  // The piece ids already appended to the result. The consuming method receives this set, and
  // still_pending drops the records whose piece is in it.
  py::object processed = py::set();
  // The last detail read successfully by a pass with records, or an empty dict before that.
  py::object detail = py::dict();
  long long status_checks = 0;
  long long idle_passes = 0;
  // The time at which an idle status check first saw COMPLETE. Records arriving or a different
  // status set it back to None.
  py::object complete_since = py::none();

  // The fixed false stands for waiting_for_finished: run and pass_with_records come here only when
  // the caller does not wait.
  py::object incomplete(py::handle results) {
    return self.attr("_return_incomplete_result")(exp_id, result, results, callback, false,
                                                  complete, cache_dir);
  }

  // The complete result file, written while the chunks of `result` arrive (file_bytes.hpp):
  // kept for one result object of the result module's own class.
  std::unique_ptr<result_file_bytes::RowsWriter> writer;
  // The result object that the writer belongs to. Holding a reference keeps it alive, so the
  // identity test cannot match a new object at a reused address.
  py::object written;

  // The writer for the current result, when the pull may save it.
  result_file_bytes::RowsWriter *writer_for_result() {
    // The writer is kept as long as the result is the same object. Once a reset or a consumption
    // has put another object in its place, the old writer is dropped and a new one made.
    if (writer && written.is(result)) return writer.get();
    writer.reset();
    written = py::object();
    if (!non_empty_text(complete)) return nullptr;
    const result_file_bytes::Loader *loader = result_file_bytes::own_loader(global("Result"));
    // Without a writer the pull still works: the rows are not written ahead, and save_result falls
    // back to save_to_file.
    if (!loader || !result_file_bytes::joinable(*loader, result)) return nullptr;
    writer = loader->make_writer(complete);
    written = result;
    return writer.get();
  }

  // result.save_to_file(path), through the writer when it wrote the rows of this result
  // ahead and the save is the class's own.
  void save_result(py::handle path) {
    if (writer && written.is(result)) {
      const result_file_bytes::Loader *loader = result_file_bytes::own_loader(global("Result"));
      if (loader && result_file_bytes::joinable(*loader, result) && !shadows_saving(result)) {
        // The writer is moved out before it saves, so it is used at most once. Even if the save
        // throws, a later call takes the save_to_file path.
        std::unique_ptr<result_file_bytes::RowsWriter> used = std::move(writer);
        written = py::object();
        used->save(result, path);
        return;
      }
    }
    result.attr("save_to_file")(path);
  }

  // Whether the instance's own attributes stand in for the class's saving methods.
  static bool shadows_saving(py::handle value) {
    using namespace support::literals;
    // The pointer is null for a type without an instance dict, and what it points to can be null
    // while no dict has been created. Neither case can shadow a method.
    PyObject **dict = _PyObject_GetDictPtr(value.ptr());
    if (!dict || !*dict) return false;
    for (py::handle name : {"save_to_file"_n, "serialize"_n}) {
      PyObject *found = PyDict_GetItemWithError(*dict, name.ptr());
      if (found) return true;
      // A null from the lookup means either a missing name or an error, and only the error
      // indicator tells them apart.
      if (PyErr_Occurred()) throw py::error_already_set();
    }
    return false;
  }

  void consume() {
    PullWriting writing{result, writer_for_result()};
    // The earlier pointer is put back afterwards, so a pull nested inside another on the same
    // thread leaves the outer one's writer in place.
    PullWriting *outer = t_pull_writing;
    t_pull_writing = writing.writer ? &writing : nullptr;
    py::tuple consumed;
    try {
      consumed = self.attr("_consume_chunk_list_incremental")(exp_id, chunk_list, result, processed);
    } catch (...) {
      // The thread-local points at a local of this function, so it must be restored before the
      // exception leaves, or it would dangle.
      t_pull_writing = outer;
      throw;
    }
    t_pull_writing = outer;
    // The method may hand back a different result object, so both the result and the piece to
    // continue from are taken from its answer.
    result = consumed[0];
    last_chunk_id = consumed[2];
  }

  // A detail read every few passes with records; a failed read keeps what was had.
  py::object fresh_status() {
    py::object status = py::none();
    // With a period of 5, checks 0, 5, 10 and so on read the detail. The counter also advances
    // after a failed read, so the next attempt comes five passes later.
    if (status_checks % kDetailEvery == 0) {
      try {
        py::tuple triple = self.attr("get_experiment_detail")(exp_id, false);
        py::object read = triple[1];
        support::check_declared_result(support::Declared::Dict, read);
        // Raised inside the try on purpose of control flow: a None detail is handled like any
        // failed read, and the earlier detail stays.
        if (read.is_none()) support::raise(PyExc_TypeError, "Expected dict, got NoneType");
        status = read.attr("get")("status", "");
        detail = read;
      } catch (py::error_already_set &caught) {
        if (!support::matches(caught, PyExc_Exception)) throw;
      }
    }
    ++status_checks;
    return status;
  }

  // A pass with records. Returns the pull's result when the pass ends the pull.
  py::object pass_with_records(py::object results, bool &finished) {
    complete_since = py::none();
    py::object status = fresh_status();
    if (status.is_none()) {
      // Without a fresh status the last known one is used, and an empty text if there is none.
      status = py::str("");
      if (PyDict_Check(detail.ptr())) {
        py::object known = detail.attr("get")("status");
        if (!known.is_none() && support::truth(known)) status = known;
      }
    }
    py::dict status_detail;
    status_detail["status"] = status;
    py::tuple checked = self.attr("_check_result_status")(results, status_detail);
    py::object merge_detail = py::none();
    if (support::truth(checked[0]) && support::truth(checked[2])) {
      merge_detail = self.attr("_get_experiment_detail_with_retry")(exp_id, "allow_empty"_a = true);
    }
    // This first attempt comes before the new chunks are appended. If it settles the pull, they
    // are not consumed at all.
    py::object settled = self.attr("_try_resolve_terminal_from_results")(
        exp_id, results, status_detail, complete, cache_dir, callback, "merge_max_wait"_a = 30,
        "merge_interval"_a = 1, "fresh_detail_for_empty_terminal_callback"_a = true,
        "wait_merge_detail"_a = merge_detail);
    if (!settled.is_none()) return settled;

    // Sorting a copy leaves the order of `results` alone, which last_final_piece relies on further
    // down.
    py::list ordered(results);
    sort_by_piece(ordered);
    // Overlapping answers add each piece once. With 3 and 4 listed and 4 and 5 arriving, only 5 is
    // added; if 3 is already processed, 4 and 5 remain to be consumed.
    py::set pending_ids;
    for (py::handle record : chunk_list) pending_ids.add(record["piece_id"]);
    for (py::handle record : ordered) {
      py::object piece_id = record["piece_id"];
      if (!support::contains(pending_ids, piece_id)) {
        chunk_list.attr("append")(record);
        pending_ids.add(piece_id);
      }
    }
    chunk_list = still_pending(chunk_list, processed);
    sort_by_piece(chunk_list);
    if (py::len(chunk_list) > 0) {
      // The reset comes before consume, which picks its writer by the identity of the result it
      // finds.
      result = self.attr("_maybe_reset_result_on_new_chunk_batch")(exp_id, chunk_list, result,
                                                                   processed);
      consume();
    }
    if (!waiting) return incomplete(results);
    py::object final_piece = last_final_piece(results);
    // Setting this ends the loop in run after the current pass, unless the pass itself returns a
    // result or throws.
    finished = support::truth(final_piece);
    if (!callback.is_none()) {
      if (!support::truth(detail)) {
        detail = self.attr("_get_experiment_detail_with_retry")(exp_id, "allow_empty"_a = true);
      }
      notify(callback, result, final_piece, detail);
    }
    if (py::object(detail.attr("get")("status")).equal(global("ERROR"))) {
      support::raise(PyExc_RuntimeError, runtime_error_text(detail));
    }
    // The second attempt comes after the chunks are appended, so it can hand over the current
    // result as the incomplete one.
    settled = self.attr("_try_resolve_terminal_from_results")(
        exp_id, results, status_detail, complete, cache_dir, callback,
        "wait_merge_detail"_a = detail, "empty_resource_return_incomplete"_a = true,
        "result_obj_for_incomplete"_a = result, "update_callback_for_incomplete"_a = callback);
    if (!settled.is_none()) return settled;
    if (!finished) pause(py::int_(2));
    return py::none();
  }

  // The end of a waiting pull that has seen the experiment end without further records.
  py::object idle_ending(py::handle callback_detail, bool after_complete) {
    give_job_run_id(callback_detail, exp_id);
    // A failed save is only reported, and the callback and the caller still get the result.
    if (holds_data(result) && non_empty_text(complete) && !path_exists(complete)) {
      try {
        save_result(complete);
      } catch (py::error_already_set &caught) {
        if (!support::matches(caught, PyExc_Exception)) throw;
        support::print(py::str(after_complete
                                   ? "Warning: Failed to save complete partial result for exp_id "
                                   : "Warning: Failed to save terminal partial result for exp_id ") +
                       py::str(exp_id) + py::str(": ") +
                       py::str(support::exception_value(caught)));
      }
    }
    if (!callback.is_none()) notify(callback, result, py::bool_(true), callback_detail);
    return result;
  }

  // The idle status step, with or without a callback: an experiment that has ended ends
  // the pull here. Returns the ending's kind: 0 none, 1 after COMPLETE, 2 after another end.
  int idle_status(py::object &callback_detail) {
    try {
      py::object read = self.attr("_get_experiment_detail_with_retry")(exp_id, "allow_empty"_a = true);
      // Anything but a dict becomes an empty one, so the ending can always add the experiment id
      // to it.
      callback_detail = PyDict_Check(read.ptr()) ? read : py::object(py::dict());
      py::object status =
          global("normalize_job_run_status")(callback_detail.attr("get")("status", ""));
      if (status.equal(global("COMPLETE"))) {
        // COMPLETE must hold for the grace period, as records may still arrive. First seen at
        // 100.0, a check at 101.5 goes on waiting and one at 102.1 ends the pull.
        if (complete_since.is_none()) {
          complete_since = now();
        } else {
          py::object elapsed = now() - complete_since;
          const int done = PyObject_RichCompareBool(elapsed.ptr(), py::float_(kCompleteGrace).ptr(),
                                                    Py_GE);
          if (done < 0) throw py::error_already_set();
          if (done) return 1;
        }
      } else {
        complete_since = py::none();
      }
      for (const char *name : {"CANCELED", "ERROR", "TIMEOUT"}) {
        if (status.equal(global(name))) return 2;
      }
      if (!callback.is_none()) notify(callback, result, py::bool_(false), callback_detail);
    } catch (py::error_already_set &caught) {
      // An ordinary exception in this step, one from the callback included, counts as no ending,
      // and the loop keeps polling.
      if (!support::matches(caught, PyExc_Exception)) throw;
    }
    return 0;
  }

  // The status printed comes from the detail kept by passes with records, which the idle checks do
  // not update.
  void waiting_line() {
    py::object status = py::str("");
    try {
      if (PyDict_Check(detail.ptr())) status = detail.attr("get")("status", "");
    } catch (py::error_already_set &caught) {
      if (!support::matches(caught, PyExc_Exception)) throw;
      status = py::str("");
    }
    support::print(py::str("[pull_result_realtime] waiting for results: exp_id={}, "
                           "last_chunk_id={}, status={}, chunk_list_size={}, idle_loops={}")
                       .format(exp_id, last_chunk_id, py::repr(status), py::len(chunk_list),
                               idle_passes));
  }

  py::object run() {
    bool finished = false;
    while (!finished) {
      py::object results = list_or_empty(self.attr("_get_results_with_retry")(exp_id, last_chunk_id));
      if (py::len(results) > 0) {
        py::object ended = pass_with_records(results, finished);
        if (!ended.is_none()) return ended;
        continue;
      }
      // Records listed by the first dispatch are consumed here when the service has nothing newer
      // to give.
      if (py::len(chunk_list) > 0) {
        sort_by_piece(chunk_list);
        chunk_list = still_pending(chunk_list, processed);
        if (py::len(chunk_list) > 0) {
          consume();
          if (!waiting) return incomplete(results);
        }
      }
      if (waiting) {
        ++idle_passes;
        // Idle passes 1, 2, 4, 6 and so on check the status. With the half-second pause below,
        // that is about once a second.
        if (idle_passes == 1 || idle_passes % 2 == 0) {
          py::object callback_detail = py::dict();
          const int ending = idle_status(callback_detail);
          if (ending) return idle_ending(callback_detail, ending == 1);
        }
        if (idle_passes % kWaitingLogEvery == 0) waiting_line();
        pause(py::float_(0.5));
        continue;
      }
      // A caller that does not wait gets one more request from the start before an empty result is
      // returned. Records found go into the chunk list, and the next pass consumes them.
      if (last_chunk_id.equal(py::int_(-1)) && !holds_data(result)) {
        py::object again = list_or_empty(self.attr("_get_results_with_retry")(exp_id, -1));
        if (py::len(again) > 0) {
          for (py::handle record : again) {
            if (!support::contains(processed, record["piece_id"])) chunk_list.attr("append")(record);
          }
          sort_by_piece(chunk_list);
          continue;
        }
      }
      return incomplete(results);
    }
    return result;
  }
};

}  // namespace

// Arguments: exp_id, cache_dir, complete_filename, result_obj, chunk_list, last_chunk_id,
// waiting_for_finished, update_callback.
py::object pull_result_realtime(py::handle self, py::object *a) {
  // The values follow the order of the fields in Pull, where the callback stands before the
  // waiting flag, hence a[7] before a[6].
  Pull pull{self, a[0], a[1], a[2], a[3], a[4], a[5], a[7], support::truth(a[6])};
  return pull.run();
}

}  // namespace solvarin::cloud_fleet
