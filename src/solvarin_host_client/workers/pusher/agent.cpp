// The experiment agent: accumulates the step results of one experiment, uploads them in
// pieces (to the service's result-chunk cache or to the host's direct-line server), reports
// a cancellation, and at the end has the preview submitted.
#include "pusher.hpp"

#include <cmath>
#include <string>
#include <utility>

namespace solvarin::pusher {

namespace {

constexpr double kShareOfSteps = 0.2;
constexpr int kUploadAttempts = 20;

py::object now() { return support::call_method(global("time"_n), "time"_n); }

py::object required(py::handle record, const char *key) {
  return support::borrow(record)[interned(key)];
}

// --- construction and printing ---------------------------------------------------------------

void require_text(py::handle value, const char *name) {
  support::require_exact(value, &PyUnicode_Type, name);
}

py::object integer_argument(py::handle value, const char *name) {
  if (PyLong_Check(value.ptr())) return support::borrow(value);
  if (PyFloat_Check(value.ptr())) return support::steal(PyNumber_Long(value.ptr()));
  support::require_exact(value, &PyLong_Type, name);
  return support::borrow(value);
}

void init(py::object self, py::object worker_name, py::object group_name,
          py::object organization_id, py::object cache_dir, py::object direct_line_client,
          py::object minio_client, py::object received) {
  require_text(worker_name, "worker_name");
  require_text(group_name, "group_name");
  py::object org = integer_argument(organization_id, "organization_id");
  require_text(cache_dir, "cache_dir");
  support::require_exact(received, &PyDict_Type, "received");

  self.attr("worker_name"_n) = worker_name;
  self.attr("group_name"_n) = group_name;
  for (const char *key : {"exp_id", "direct_exp_id", "direct_line", "space_name"}) {
    self.attr(interned(key)) = required(received, key);
  }
  self.attr("organization_id"_n) = org;
  self.attr("priority"_n) = required(received, "priority");
  self.attr("last_touch_time"_n) = now();
  // The take that holds the run (None: a direct line's, or a record that names none): every
  // report of the run names it.
  self.attr("attempt"_n) = received.attr("get"_n)("attempt");
  // Set once the run's final status was reported, or a report was refused because another
  // attempt holds the run: the host's puller then stops holding it.
  self.attr("run_ended"_n) = false;
  self.attr("last_step_time"_n) = self.attr("last_touch_time"_n);
  for (const char *attr : {"group", "pos", "steps", "total_steps"}) self.attr(attr) = py::none();
  self.attr("exp_json"_n) = received.attr("get"_n)("exp_json");
  self.attr("exp_options"_n) = py::none();
  self.attr("exp_obj"_n) = py::none();
  self.attr("minio"_n) = minio_client;
  for (const char *attr : {"result", "result_cache", "result_obj", "accumulated_result_obj"}) {
    self.attr(attr) = py::none();
  }
  self.attr("cache_dir"_n) = cache_dir;
  self.attr("direct_line_client"_n) = direct_line_client;
  self.attr("compiled_sweep_len"_n) = required(received, "compiled_sweep_len");
  self.attr("last_upload_time"_n) = py::int_(-1);
  self.attr("_rate_since"_n) = py::none();
  self.attr("last_upload_step"_n) = py::int_(0);
  self.attr("chunk_id"_n) = py::int_(0);
  self.attr("result_obj"_n) = new_result(self, py::int_(0), self.attr("last_upload_step"_n));
  self.attr("accumulated_result_obj"_n) = new_result(self, py::int_(0), py::int_(0));
  self.attr("image_uploaded"_n) = false;
}

// print(*values, sep=" ", end="\n", file=None) behind the pusher's prefix and the time.
void agent_print(py::object, py::args values, py::kwargs options) {
  py::dict passed;
  passed["sep"] = " ";
  passed["end"] = "\n";
  passed["file"] = py::none();
  for (auto item : options) {
    py::str key = py::reinterpret_borrow<py::str>(item.first);
    if (!support::contains(passed, key)) {
      support::raise(PyExc_TypeError,
                     concat("print() got an unexpected keyword argument '", key, "'"));
    }
    passed[key] = item.second;
  }
  py::str prefix = concat("[Worker pusher]@[",
                          global("datetime"_n).attr("datetime"_n).attr("now"_n)(), "]");
  py::list all;
  all.append(prefix);
  for (auto value : values) all.append(value);
  // As support::print: through the output gate, the line written whole.
  support::print_call(py::tuple(all), passed);
}

// --- save_data ---------------------------------------------------------------------------------

// The preview copy of the accumulated result (procedure P): the latest step is caught up when
// accumulating it failed, then the copy is made by serialising and deserialising.
py::object preview_copy(py::handle self, bool final_form) {
  auto catch_up = [&] {
    py::object piece = self.attr("result_obj"_n);
    py::object accumulated = self.attr("accumulated_result_obj"_n);
    if (!support::compare(piece.attr("length"_n), py::int_(0), Py_GT)) return;
    py::object wanted = py::object(piece.attr("item_id_end"_n)) + py::int_(1);
    if (!support::compare(accumulated.attr("length"_n), wanted, Py_LT)) return;
    guarded([&] { accumulated.attr("put_data"_n)(self.attr("result"_n)); },
            [&](const py::error_already_set &caught) {
              say(self, concat("Warning: Failed to update accumulated result: ",
                               message_of(caught)));
            });
  };
  if (final_form) {
    guarded(catch_up, [&](const py::error_already_set &caught) {
      say(self, concat("Warning: Failed to update accumulated result: ", message_of(caught)));
    });
  } else {
    catch_up();
  }
  py::object accumulated = self.attr("accumulated_result_obj"_n);
  return global("Result"_n).attr("deserialize"_n)(accumulated.attr("serialize"_n)());
}

// Draws and submits the preview from `copy` while it stands in `result_obj` (procedure S).
// The piece is put back on every path; `image_uploaded` is set after a success.
void submit_preview(py::handle self, py::handle copy) {
  py::object original = self.attr("result_obj"_n);
  self.attr("original_result_obj"_n) = original;
  try {
    self.attr("result_obj"_n) = copy;
    self.attr("generate_and_upload_plot_image"_n)();
  } catch (py::error_already_set &) {
    self.attr("result_obj"_n) = original;
    throw;
  }
  self.attr("result_obj"_n) = original;
  self.attr("image_uploaded"_n) = true;
}

struct StepFlags {
  bool final = false;
  bool complete = false;
  bool if_upload = false;
};

// An exact int that a double holds exactly (|v| < 2^53): the upload rule's counters, for
// which the rule's arithmetic in doubles gives the results Python's gives.
bool exact_small_int(py::handle value, double &out) {
  if (!PyLong_CheckExact(value.ptr())) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  constexpr long long kLimit = 1LL << 53;
  if (overflow || v >= kLimit || v <= -kLimit) return false;
  out = static_cast<double>(v);
  return true;
}

StepFlags upload_decision(py::handle self) {
  StepFlags flags;
  py::object steps = support::get_attr(self, "steps"_n);
  py::object total = support::get_attr(self, "total_steps"_n);
  if (support::compare(total, py::int_(1), Py_EQ)) {
    flags.final = flags.complete = flags.if_upload = true;
    return flags;
  }
  py::object last_step = support::get_attr(self, "last_upload_step"_n);
  py::object max_steps = global("__MAX_UPLOAD_STEPS__"_n);
  double s = 0, t = 0, l = 0, m = 0;
  bool a = false, b = false;
  const bool native = exact_small_int(steps, s) && exact_small_int(total, t) &&
                      exact_small_int(last_step, l) && exact_small_int(max_steps, m) && t != 0 &&
                      std::abs(s - l) < 9007199254740992.0;
  if (native) {
    // Counters as the service sends them: the same comparisons without Python objects.
    flags.final = s == t - 1;
    flags.complete = flags.final && l == 0;
    a = s - l > m;
    b = (s - l) / t > kShareOfSteps;
  } else {
    flags.final = support::compare(steps, total - py::int_(1), Py_EQ);
    flags.complete = flags.final && support::compare(last_step, py::int_(0), Py_EQ);
    py::object gap = steps - last_step;
    a = support::compare(gap, max_steps, Py_GT);
    py::object share = support::steal(PyNumber_TrueDivide(gap.ptr(), total.ptr()));
    b = support::compare(share, py::float_(kShareOfSteps), Py_GT);
  }
  py::object at = now();
  py::object last_time = support::get_attr(self, "last_upload_time"_n);
  py::object max_duration = global("__MAX_UPLOAD_DURATION__"_n);
  double last = 0, limit = 0;
  bool c;
  if (PyFloat_CheckExact(at.ptr()) && exact_small_int(last_time, last) &&
      exact_small_int(max_duration, limit)) {
    c = PyFloat_AS_DOUBLE(at.ptr()) - last > limit;
  } else {
    c = support::compare(at - last_time, max_duration, Py_GT);
  }
  flags.if_upload =
      flags.final || (native ? s == 0 : support::compare(steps, py::int_(0), Py_EQ)) || a || b || c;
  return flags;
}

}  // namespace

// A cancelled experiment of the service: the status is reported, the last piece goes out as
// "CANCELED" (when it holds steps) and the preview is submitted once.
// The run's status `word` reported, naming the attempt that holds it where the record gave one.
// A refusal because the attempt no longer holds the run is no failure: said once for the run,
// whose later pieces are not sent either.
// Every report this is called for is a final one: once it is made, answered or not, the run
// is no longer this host's to hold.
void report_status(py::handle self, py::handle word) {
  py::object attempt = support::getattr_or(self, "attempt"_n, py::none());
  try {
    if (attempt.is_none()) {
      global("upload_job_run_status"_n)(self.attr("exp_id"_n), word);
    } else {
      global("upload_job_run_status"_n)(self.attr("exp_id"_n), word, "attempt"_a = attempt);
    }
    self.attr("run_ended"_n) = true;
  } catch (py::error_already_set &caught) {
    self.attr("run_ended"_n) = true;
    if (!host_workers::is_holder_refusal(caught)) throw;
    if (support::truth(support::getattr_or(self, "holder_refused"_n, py::bool_(false)))) return;
    self.attr("holder_refused"_n) = true;
    say(self, concat(message_of(caught), "; this host sends no more of the run."));
  }
}

void cancel_service_experiment(py::handle self) {
  report_status(self, global("CANCELED"_n));
  if (support::truth(self.attr("direct_line"_n)) || support::truth(self.attr("image_uploaded"_n)) ||
      support::truth(support::getattr_or(self, "holder_refused"_n, py::bool_(false)))) {
    return;
  }
  guarded(
      [&] {
        py::object copy = py::none();
        guarded([&] { copy = preview_copy(self, false); },
                [&](const py::error_already_set &caught) {
                  say(self, concat("Failed to get accumulated result: ", message_of(caught)));
                });
        if (support::compare(self.attr("result_obj"_n).attr("length"_n), py::int_(0), Py_GT)) {
          self.attr("upload_to_cloud"_n)(true, global("CANCELED"_n));
        }
        if (!copy.is_none()) {
          submit_preview(self, copy);
        } else {
          say(self, concat("Skipping image upload for canceled exp_id ", self.attr("exp_id"_n),
                           ": failed to save result_obj copy"));
        }
      },
      [&](const py::error_already_set &caught) {
        say(self, concat("Failed to upload image after cancel: ", message_of(caught), "\n",
                         trace_of(caught)));
      });
}

bool waits_on_service_signal(py::handle self) {
  return !support::truth(self.attr("direct_line"_n)) && self.attr("direct_exp_id"_n).is_none() &&
         support::truth(global("check_terminate_signal"_n)(self.attr("exp_id"_n), py::none()));
}

namespace {

// Tells the service or the direct-line server that the experiment's last piece could not
// be uploaded, so that the run does not stay "RUNNING".
void report_failed_final_upload(py::handle self, const py::error_already_set &failure) {
  guarded(
      [&] {
        if (support::truth(self.attr("direct_line"_n))) {
          self.attr("direct_line_client"_n)
              .attr("upload_result"_n)(self.attr("direct_exp_id"_n), py::none(),
                                     "status"_a = global("ERROR"_n),
                                     "message"_a = message_of(failure),
                                     "group_name"_a = self.attr("group_name"_n));
        } else {
          report_status(self, global("ERROR"_n));
        }
      },
      [&](const py::error_already_set &caught) {
        say(self, concat("Exception: ", message_of(caught), "\n", trace_of(caught)));
      });
}

// `record.get(key)`, an exact dict read directly.
py::object record_get(py::handle record, py::handle key) {
  if (PyDict_CheckExact(record.ptr())) {
    PyObject *value = PyDict_GetItemWithError(record.ptr(), key.ptr());
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return support::borrow(value ? value : Py_None);
  }
  return support::call_method(record, "get"_n, key);
}

// Steps 3 to 14 of save_data; `final_upload` is set while the upload of an experiment's
// last step (not of a cancellation) runs.
bool save_step(py::handle self, py::handle received, bool &final_upload) {
  static const py::handle keys[] = {"pos"_n,         "steps"_n,      "total_steps"_n, "result"_n,
                                    "exp_options"_n, "space_name"_n, "direct_line"_n};
  for (py::handle key : keys) support::set_attr(self, key, support::get_item(received, key));
  support::set_attr(self, "direct_exp_id"_n, record_get(received, "direct_exp_id"_n));
  if (support::contains(received, "exp_json"_n)) {
    support::set_attr(self, "exp_json"_n, support::get_item(received, "exp_json"_n));
    support::set_attr(self, "exp_obj"_n, Py_None);
  }
  py::object piece = support::get_attr(self, "result_obj"_n);
  support::call_method(piece, "put_data"_n, support::get_attr(self, "result"_n));
  guarded(
      [&] {
        py::object accumulated = support::get_attr(self, "accumulated_result_obj"_n);
        if (support::compare(support::get_attr(accumulated, "length"_n), py::int_(0), Py_EQ)) {
          support::set_attr(self, "accumulated_result_obj"_n,
                            new_result(self, py::int_(0), py::int_(0)));
        }
        support::call_method(support::get_attr(self, "accumulated_result_obj"_n), "put_data"_n,
                             support::get_attr(self, "result"_n));
      },
      [&](const py::error_already_set &caught) {
        say(self, concat("Warning: Failed to accumulate result data: ", message_of(caught)));
      });

  StepFlags flags = upload_decision(self);
  bool cancelled_direct = false;
  py::object direct_exp_id = support::get_attr(self, "direct_exp_id"_n);
  if (!direct_exp_id.is_none()) {
    const py::handle kwnames = support::keywords<"upload_status", "direct_client", "group_name">();
    py::object check = global("check_terminate_signal"_n);
    if (support::truth(support::call_kw(check, kwnames, Py_None, direct_exp_id, Py_True,
                               support::get_attr(self, "direct_line_client"_n),
                               support::get_attr(self, "group_name"_n)))) {
      flags.final = true;
      cancelled_direct = true;
    }
  } else {
    const py::handle kwnames = support::keywords<"upload_status">();
    py::object check = global("check_terminate_signal"_n);
    if (support::truth(
            support::call_kw(check, kwnames, support::get_attr(self, "exp_id"_n), Py_None, Py_True))) {
      cancel_service_experiment(self);
      return true;
    }
  }

  piece = support::get_attr(self, "result_obj"_n);
  support::set_attr(piece, "final"_n, flags.final ? Py_True : Py_False);
  support::set_attr(piece, "complete"_n, flags.complete ? Py_True : Py_False);

  if (support::truth(support::get_attr(self, "direct_line"_n))) {
    if (cancelled_direct) {
      support::call_method(self, "upload_to_direct"_n, Py_True, global("CANCELED"_n));
    } else {
      final_upload = flags.final;
      support::call_method(self, "upload_to_direct"_n, flags.final ? Py_True : Py_False);
      final_upload = false;
    }
    return flags.final;
  }

  py::object copy = py::none();
  if (flags.final && !support::truth(support::get_attr(self, "image_uploaded"_n))) {
    guarded(
        [&] {
          copy = preview_copy(self, true);
          guarded(
              [&] {
                py::object status = self.attr("_get_experiment_status"_n)();
                say(self, concat("Server status for exp_id ", self.attr("exp_id"_n), ": ", status));
              },
              [&](const py::error_already_set &caught) {
                say(self, concat("Could not get server status (will still upload image): ",
                                 message_of(caught)));
              });
        },
        [&](const py::error_already_set &caught) {
          say(self, concat("Failed to save result copy: ", message_of(caught), "\n",
                           trace_of(caught)));
        });
  }

  if (!(flags.if_upload || flags.final)) return false;
  if (cancelled_direct) {
    support::call_method(self, "upload_to_cloud"_n, Py_True, global("CANCELED"_n));
  } else {
    final_upload = flags.final;
    support::call_method(self, "upload_to_cloud"_n, flags.final ? Py_True : Py_False);
    final_upload = false;
  }

  if (!copy.is_none()) {
    guarded([&] { submit_preview(self, copy); },
            [&](const py::error_already_set &caught) {
              self.attr("result_obj"_n) = self.attr("original_result_obj"_n);
              say(self, concat("Failed to generate and upload plot image: ", message_of(caught),
                               "\n", trace_of(caught)));
            });
  } else if (flags.final && !support::truth(self.attr("image_uploaded"_n))) {
    say(self, concat("Skipping image upload for exp_id ", self.attr("exp_id"_n),
                     ": result_obj_for_plot is None"));
  }
  return flags.final;
}

}  // namespace

bool save_data(py::handle self, py::handle received) {
  py::object touched = now();
  support::set_attr(self, "last_touch_time"_n, touched);
  // The rates are taken from when the steps were measured, where the record says it: steps
  // that waited in the pipeline (behind another run's last upload) come in together.
  py::object measured =
      PyDict_Check(received.ptr()) ? record_get(received, "step_time"_n) : py::object(py::none());
  support::set_attr(self, "last_step_time"_n,
                    PyFloat_CheckExact(measured.ptr()) ? measured : touched);
  bool final_upload = false;
  bool done = false;
  guarded([&] { done = save_step(self, received, final_upload); },
          [&](const py::error_already_set &caught) {
            if (final_upload) report_failed_final_upload(self, caught);
            say(self, concat("Exception: ", message_of(caught), "\n", trace_of(caught)));
            done = false;
          });
  return done;
}

namespace {

// --- uploads -----------------------------------------------------------------------------------

py::object status_word(py::handle final, py::handle status) {
  if (!status.is_none()) return support::borrow(status);
  return support::truth(final) ? global("COMPLETE"_n) : global("RUNNING"_n);
}

// Closes the piece just uploaded and opens the next one.
void advance(py::handle self) {
  py::object chunk_id = support::get_attr(self, "chunk_id"_n) + py::int_(1);
  py::object next_step = support::get_attr(self, "steps"_n) + py::int_(1);
  support::set_attr(self, "chunk_id"_n, chunk_id);
  support::set_attr(self, "last_upload_step"_n, next_step);
  py::object uploaded = support::steal(PyNumber_Long(now().ptr()));
  support::set_attr(self, "last_upload_time"_n, uploaded);
  // The next piece's rate is taken from the moment this piece's last step came in, to the
  // fraction of a second (`last_upload_time` keeps whole seconds, which the upload rule
  // reads): the next piece's steps are those that came after it, also those measured while
  // this upload ran and taken from the queue at once after it. Kept with the upload time it
  // belongs to.
  support::set_attr(self, "_rate_since"_n,
                    py::make_tuple(uploaded, support::get_attr(self, "last_step_time"_n)));
  support::set_attr(self, "result_obj"_n, new_result(self, chunk_id, next_step));
}

// --- the piece's file ------------------------------------------------------------------------

// `fd, name = value`: the two items of the pair tempfile.mkstemp gave, unpacked as Python
// unpacks them.
std::pair<py::object, py::object> unpack_pair(py::handle value) {
  py::object items = support::steal(PySequence_Tuple(value.ptr()));
  const Py_ssize_t size = PyTuple_GET_SIZE(items.ptr());
  if (size > 2) support::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  if (size < 2) {
    support::raise(PyExc_ValueError,
                   concat("not enough values to unpack (expected 2, got ", size, ")"));
  }
  return {support::borrow(PyTuple_GET_ITEM(items.ptr(), 0)),
          support::borrow(PyTuple_GET_ITEM(items.ptr(), 1))};
}

// The piece written to a private temporary file beside the shared piece file, read, and
// moved onto it: pushers sharing the cache directory never send each other's pieces. Each
// step is the library call (tempfile.mkstemp, os.close, open and read, os.replace), looked
// up at the call.
py::bytes write_piece(py::handle self, const py::str &path) {
  py::object os = global("os"_n);
  py::object tempfile = global("tempfile"_n);
  py::object cache_dir = support::get_attr(self, "cache_dir"_n);
  const py::handle kwnames = support::keywords<"dir", "suffix">();
  auto [fd, temporary] =
      unpack_pair(support::call_method_kw(tempfile, "mkstemp"_n, kwnames, cache_dir, ".tmp"_n));
  support::call_method(os, "close"_n, fd);
  try {
    support::call_method(support::get_attr(self, "result_obj"_n), "save_to_file"_n, temporary);
    py::object file = support::call(builtin("open"_n), temporary, "rb"_n);
    py::object data;
    try {
      data = support::call_method(file, "read"_n);
    } catch (py::error_already_set &) {
      support::call_method(file, "close"_n);
      throw;
    }
    support::call_method(file, "close"_n);
    support::call_method(os, "replace"_n, temporary, path);
    return py::bytes(data);
  } catch (py::error_already_set &) {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyObject *removed = PyObject_CallMethod(os.ptr(), "remove", "O", temporary.ptr());
    Py_XDECREF(removed);
    PyErr_Clear();
    PyErr_Restore(type, value, trace);
    throw;
  }
}

py::str progress_record(py::handle self, double it_per_second, double eta) {
  py::object round = builtin("round"_n);
  py::str progress = concat(support::get_attr(self, "steps"_n) + py::int_(1), "/",
                            support::get_attr(self, "total_steps"_n));
  py::object rate = support::call(round, py::float_(it_per_second), py::int_(2));
  py::object finish = support::call(round, py::float_(eta), py::int_(2));
  py::dict record;
  record["progress"_n] = progress;
  record["it_per_second"_n] = rate;
  record["eta"_n] = finish;
  return py::str(support::call_method(global("json"_n), "dumps"_n, record));
}

// The moment the rate of the piece being uploaded is taken from: when the previous piece's
// last step came in, as long as `last_upload_time` still holds that piece's upload (something
// that set `last_upload_time` itself set the time the rate is taken from).
double rate_since(py::handle self, py::handle last_time) {
  py::object since = support::getattr_or(self, "_rate_since"_n, py::none());
  if (PyTuple_Check(since.ptr()) && PyTuple_GET_SIZE(since.ptr()) == 2 &&
      support::compare(support::borrow(PyTuple_GET_ITEM(since.ptr(), 0)), last_time, Py_EQ)) {
    return support::borrow(PyTuple_GET_ITEM(since.ptr(), 1)).cast<double>();
  }
  return last_time.cast<double>();
}

// One attempt's progress record: the piece's steps over the time they took, from the moment
// the previous piece's last step came in to the moment this piece's last step came in
// (`last_touch_time`), so that steps queued while an upload ran, and taken at once after
// it, count over the time in which they came; and the estimated finish from now at that
// rate.
py::str attempt_progress(py::handle self, bool final) {
  double it_per_second = 0.0;
  double eta = 0.0;
  py::object last_time = support::get_attr(self, "last_upload_time"_n);
  if (support::compare(last_time, py::int_(0), Py_GT)) {
    py::object done = support::get_attr(self, "steps"_n) -
                      support::get_attr(self, "last_upload_step"_n) + py::int_(1);
    const double elapsed = support::get_attr(self, "last_step_time"_n).cast<double>() -
                           rate_since(self, last_time);
    if (elapsed > 0) {
      it_per_second = done.cast<double>() / elapsed;
      py::object remaining = support::get_attr(self, "total_steps"_n) -
                             support::get_attr(self, "steps"_n) - py::int_(1);
      if (final || !support::compare(remaining, py::int_(0), Py_GT)) {
        eta = 0.0;
      } else if (it_per_second > 0) {
        eta = now().cast<double>() + remaining.cast<double>() / it_per_second;
      }
    }
  }
  return progress_record(self, it_per_second, eta);
}

// Whether the service refused a piece of this run because this host no longer holds it:
// the run's later pieces are not sent either.
bool holder_refused(py::handle self) {
  return support::truth(support::getattr_or(self, "holder_refused"_n, py::bool_(false)));
}

void upload_to_cloud(py::handle self, py::handle final, py::handle status) {
  if (holder_refused(self)) return;
  py::object word = status_word(final, status);
  py::object text = support::steal(PyObject_Str(support::get_attr(self, "cache_dir"_n).ptr()));
  py::str path =
      support::steal(PyUnicode_Concat(text.ptr(), "/result_chunk_obj.vqres_chunk"_n.ptr()));
  py::bytes data = write_piece(self, path);
  const bool is_final = support::truth(final);
  py::str progress;
  for (int left = kUploadAttempts; left > 0;) {
    try {
      progress = attempt_progress(self, is_final);
      py::object upload = global("upload_result_chunk_to_cache"_n);
      py::object attempt = support::getattr_or(self, "attempt"_n, py::none());
      if (attempt.is_none()) {
        const py::handle kwnames =
            support::keywords<"job_run_id", "piece_id", "data", "progress", "piece_start",
                              "piece_end", "piece_status", "final_piece">();
        support::call_kw(upload, kwnames, support::get_attr(self, "exp_id"_n),
                support::get_attr(self, "chunk_id"_n), data, progress,
                support::get_attr(self, "last_upload_step"_n), support::get_attr(self, "steps"_n),
                word, final);
      } else {
        const py::handle kwnames =
            support::keywords<"job_run_id", "piece_id", "data", "progress", "piece_start",
                              "piece_end", "piece_status", "final_piece", "attempt">();
        support::call_kw(upload, kwnames, support::get_attr(self, "exp_id"_n),
                support::get_attr(self, "chunk_id"_n), data, progress,
                support::get_attr(self, "last_upload_step"_n), support::get_attr(self, "steps"_n),
                word, final, attempt);
      }
      if (is_final) self.attr("run_ended"_n) = true;
      break;
    } catch (py::error_already_set &caught) {
      if (!is_exception(caught)) throw;
      if (host_workers::is_holder_refusal(caught)) {
        // Said once: no retry, and no later piece of the run is sent.
        self.attr("holder_refused"_n) = true;
        self.attr("run_ended"_n) = true;
        say(self, concat(message_of(caught), "; this host sends no more of the run."));
        return;
      }
      --left;
      if (left == 0) {
        support::raise_in_handler(
            PyExc_RuntimeError,
            concat("Upload result chunk to cache failed: ", message_of(caught)), caught);
      }
      say(self, concat("Update experiment result failed: ", message_of(caught),
                       "\nLeft retry times: ", left, "."));
      global("time"_n).attr("sleep"_n)(1.0);
    }
  }
  say(self, concat("Upload step ", progress, " of experiment ", support::get_attr(self, "exp_id"_n),
                   "."));
  advance(self);
}

void upload_to_direct(py::handle self, py::handle final, py::handle status) {
  py::object result = support::call_method(support::get_attr(self, "result_obj"_n), "serialize"_n);
  py::object word = status_word(final, status);
  const py::handle kwnames = support::keywords<"status", "message", "group_name">();
  py::object client = support::get_attr(self, "direct_line_client"_n);
  support::call_method_kw(client, "upload_result"_n, kwnames,
                          support::get_attr(self, "direct_exp_id"_n), result, word, ""_n,
                          support::get_attr(self, "group_name"_n));
  advance(self);
  say(self, concat("Upload step ", support::get_attr(self, "steps"_n) + py::int_(1), "/",
                   support::get_attr(self, "total_steps"_n), " of direct line experiment ",
                   support::get_attr(self, "direct_exp_id"_n), "."));
}

// --- status ------------------------------------------------------------------------------------

py::object experiment_status(py::object self) {
  try {
    py::object detail = global("get_job_run_detail"_n)(self.attr("exp_id"_n));
    py::object status = detail.attr("get"_n)("status", "UNKNOWN");
    if (!status.is_none() && !PyUnicode_Check(status.ptr())) {
      support::raise(PyExc_TypeError, concat("status must be a text, not ",
                                             py::type::handle_of(status).attr("__name__"_n)));
    }
    return status;
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
    say(self, concat("Failed to get experiment status: ", message_of(caught)));
    return py::str("UNKNOWN");
  }
}

}  // namespace

void add_agent_core(support::ClassBuilder &builder) {
  builder.def("__init__", &init, py::arg("worker_name"), py::arg("group_name"),
              py::arg("organization_id"), py::arg("cache_dir"), py::arg("direct_line_client"),
              py::arg("minio_client"), py::arg("received"));
  builder.def("print", &agent_print,
              "print(*values, sep=' ', end='\\n', file=None) behind \"[Worker pusher]@[<now>]\".");
  def_fast_method(
      builder, "save_data", {"self", "received"}, 1,
      [](const py::handle *bound) { return py::bool_(save_data(bound[0], given(bound[1]))); },
      "Adds one step's result record; uploads the piece when it is due; True once the "
      "experiment is done (its last step, or cancelled).");
}

void add_agent_uploads(support::ClassBuilder &builder) {
  def_fast_method(
      builder, "upload_to_direct", {"self", "final", "status"}, 2,
      [](const py::handle *bound) {
        upload_to_direct(bound[0], bound[1], given(bound[2]));
        return py::object(py::none());
      },
      "Sends the current piece to the host's direct-line server and opens the next.");
  def_fast_method(
      builder, "upload_to_cloud", {"self", "final", "status"}, 2,
      [](const py::handle *bound) {
        upload_to_cloud(bound[0], bound[1], given(bound[2]));
        return py::object(py::none());
      },
      "Uploads the current piece to the service's result-chunk cache (up to 20 "
      "attempts, 1 s apart) and opens the next.");
}

void add_agent_status(support::ClassBuilder &builder) {
  builder.def("_get_experiment_status", &experiment_status,
              "The experiment's status at the service, or \"UNKNOWN\".");
}

}  // namespace solvarin::pusher
