// The first stage of the host's pipeline: takes experiments from the host's direct-line
// queue and from the service's experiment queue, prepares each into a transfer record and
// hands the records on, the most recent first.
//
// Three daemon threads share a task queue and a stop event: the direct-line source, the
// service source and one consumer that prepares the tasks one at a time and, between them,
// reports fresh cancel signals. The transfer list is shared between the consumer and the
// caller of `process_data` under one lock.
//
// Collaborators are the module's globals, read at every call. The threads' waits (sleeps,
// the task queue, the polls) run through `support::call_parking_at_exit`: the threads may
// still be in them when the interpreter exits.
#include <solvarin/support.hpp>

#include "worker_module.hpp"

#include <optional>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

constexpr double kSignalWindowSeconds = 10;
constexpr double kErrorPause = 5;
constexpr double kIdlePause = 0.5;
constexpr const char *kUserCancelled = "User cancelled.";

PyObject *g_module = nullptr;  // this module, kept for the life of the process

py::object global(const char *name) {
  return support::global(PyModule_GetDict(g_module), name);
}

// A call that may block in a daemon thread (see the header comment).
template <typename... Args>
py::object blocking(py::handle fn, Args &&...args) {
  py::tuple arguments = py::make_tuple(std::forward<Args>(args)...);
  return support::call_parking_at_exit(fn, arguments);
}

void pause(double seconds) {
  blocking(global("time").attr("sleep"), seconds);
}

bool is_exception(const py::error_already_set &caught) {
  return support::matches(caught, PyExc_Exception);
}

// Prints the trace of `caught` to standard error, as traceback.print_exc() in its handler.
void print_trace(const py::error_already_set &caught) {
  support::HandlingScope scope(caught);
  support::print_exc(global("traceback"));
}

void log(py::handle self, const py::str &text) {
  self.attr("print")(text);
}

// `dictionary.get(key, default)` on whatever the task or record is (a dict normally; other
// kinds fail with their own error).
py::object get(py::handle container, const char *key, py::object fallback = py::none()) {
  return container.attr("get")(key, fallback);
}

py::str base_url(py::handle self) {
  return support::concat("http://", self.attr("direct_line_server"), ":",
                         self.attr("direct_line_port"));
}

// --- construction, start, stop, hand-off ----------------------------------------------------

void init(const py::object &cls, py::object self, py::object name, py::object group_name,
          py::object in_chl, py::object out_chl, py::object dl_server, py::object dl_port) {
  support::module_attr("builtins", "super")(cls, self).attr("__init__")(
      name, group_name, in_chl, out_chl, dl_server, dl_port);
  self.attr("connection_status") = py::none();
  self.attr("sent_signal_exp_id_list") = py::list();
  self.attr("dl_worker") = py::none();
  self.attr("task_queue") = py::none();
  self.attr("stop_event") = py::none();
  self.attr("producer_thread1") = py::none();
  self.attr("producer_thread2") = py::none();
  self.attr("consumer_thread") = py::none();
  self.attr("_threads_started") = false;
  self.attr("transfer_queue") = py::list();
  self.attr("direct_line_server") = dl_server;
  self.attr("direct_line_port") = dl_port;
  // The guard of transfer_queue, and the handled signals as (kind, id) beside the id list.
  self.attr("_transfer_queue_lock") = global("threading").attr("Lock")();
  self.attr("_sent_signal_keys") = py::set();
  self.attr("unwritten_cancels") = py::dict();
  // The service's runs taken, as (job run id, attempt: the hand-out's, None when it gives
  // none), and whether the stop has handed back the unfinished ones; both under their lock,
  // so that a run taken while the stop hands back is handed back too.
  self.attr("_taken_runs") = py::list();
  self.attr("_runs_handed_back") = false;
  self.attr("_taken_runs_lock") = global("threading").attr("Lock")();
}

void start(py::object self) {
  self.attr("producer_thread1").attr("start")();
  self.attr("producer_thread2").attr("start")();
  self.attr("consumer_thread").attr("start")();
  log(self, py::str("All threads started."));
}

// A run this host took and did not finish goes back to the service's queue, where another
// host, or a later one, takes it; a run that ended or is being cancelled is left as it is.
// The report names the attempt of the take, so that the store refuses it once another host
// holds the run.
void hand_back_if_unfinished(py::handle self, py::handle job_run_id, py::handle attempt) {
  try {
    py::object status = get(blocking(global("get_job_run_detail"), job_run_id), "status");
    bool held = false;
    for (const char *name : {"HOST_DOWNLOADED", "RUNNING"}) {
      held = held || support::compare(status, global(name), Py_EQ);
    }
    if (!held) return;
    if (attempt.is_none()) {
      blocking(global("upload_job_run_status"), job_run_id, global("SERVICE_PENDING"));
    } else {
      blocking(global("upload_job_run_status"), job_run_id, global("SERVICE_PENDING"), attempt);
    }
    log(self, support::concat("Handed back job run ", job_run_id, " (", status,
                              "): the host stopped before it ended; another host takes it."));
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
    if (solvarin::host_workers::is_holder_refusal(caught)) {
      log(self, support::concat("Job run ", job_run_id, " not handed back: ", caught.value()));
      return;
    }
    log(self, support::concat("ERROR: Failed to hand back job run ", job_run_id, ": ",
                              caught.value()));
  }
}

// Keeps a run the service source took, for the stop to hand back; false when the stop has
// already handed back the runs taken, and this one too is handed back here and now.
bool keep_taken_run(py::handle self, py::handle job_run_id, py::handle attempt) {
  {
    support::HeldLock held(self.attr("_taken_runs_lock"));
    if (!support::truth(self.attr("_runs_handed_back"))) {
      self.attr("_taken_runs").attr("append")(py::make_tuple(job_run_id, attempt));
      return true;
    }
  }
  hand_back_if_unfinished(self, job_run_id, attempt);
  return false;
}

// A run that is no longer this host's (its pusher reported its final status, or was told
// another attempt holds it): the polls stop renewing it and the stop does not hand it back.
void forget_run(py::object self, py::object job_run_id, py::object attempt) {
  support::HeldLock held(self.attr("_taken_runs_lock"));
  py::list kept;
  for (py::handle entry : self.attr("_taken_runs")) {
    const bool same = support::compare(entry[py::int_(0)], job_run_id, Py_EQ) &&
                      support::compare(entry[py::int_(1)], attempt, Py_EQ);
    if (!same) kept.append(entry);
  }
  self.attr("_taken_runs") = kept;
}

void hand_back_taken_runs(py::handle self) {
  py::list taken;
  {
    support::HeldLock held(self.attr("_taken_runs_lock"));
    self.attr("_runs_handed_back") = true;
    taken = support::copy_list(self.attr("_taken_runs"));
    self.attr("_taken_runs").attr("clear")();
  }
  for (py::handle entry : taken) {
    hand_back_if_unfinished(self, entry[py::int_(0)], entry[py::int_(1)]);
  }
}

void stop(py::object self) {
  py::object event = self.attr("stop_event");
  if (event.is_none()) {
    // Nothing was started: the event is made set, so that threads made later end at once.
    event = global("threading").attr("Event")();
    self.attr("stop_event") = event;
  }
  event.attr("set")();
  for (const char *name : {"producer_thread1", "producer_thread2", "consumer_thread"}) {
    py::object thread = self.attr(name);
    if (!thread.is_none()) thread.attr("join")("timeout"_a = 1.0);
  }
  hand_back_taken_runs(self);
  log(self, py::str("All threads stopped."));
}

py::object new_thread(py::handle self, const char *body) {
  return global("threading").attr("Thread")("target"_a = support::thread_target(self.attr(body)),
                                            "daemon"_a = true);
}

py::object process_data(py::object self, py::object /*data*/) {
  if (self.attr("task_queue").is_none()) self.attr("task_queue") = global("queue").attr("Queue")();
  if (self.attr("stop_event").is_none()) {
    self.attr("stop_event") = global("threading").attr("Event")();
  }
  if (self.attr("producer_thread1").is_none()) {
    self.attr("producer_thread1") = new_thread(self, "producer1");
  }
  if (self.attr("producer_thread2").is_none()) {
    self.attr("producer_thread2") = new_thread(self, "producer2");
  }
  if (self.attr("consumer_thread").is_none()) {
    self.attr("consumer_thread") = new_thread(self, "consumer");
  }
  if (!support::truth(self.attr("_threads_started"))) {
    self.attr("start")();
    self.attr("_threads_started") = true;
  }
  support::HeldLock held(self.attr("_transfer_queue_lock"));
  py::object records = self.attr("transfer_queue");
  if (!support::truth(records)) return py::none();
  return records.attr("pop")();
}

bool stopping(py::handle self) {
  return support::truth(self.attr("stop_event").attr("is_set")());
}

// --- the sources ----------------------------------------------------------------------------

// Writes a "USER" signal for each id; a failed write does not stop the others. A write that
// answers its error (printed by the write) leaves it in `unwritten_cancels` under the
// signal's (kind, id), until a later write of that id goes through.
void write_user_signals(py::handle self, py::handle ids, bool direct) {
  for (py::handle id : ids) {
    try {
      py::object failure =
          direct ? global("write_terminate_signal")(py::none(), id, "USER", kUserCancelled)
                 : global("write_terminate_signal")(id, py::none(), "USER", kUserCancelled);
      py::object unwritten = self.attr("unwritten_cancels");
      py::tuple key = py::make_tuple(direct ? "direct" : "exp", id);
      if (support::is_exception(failure)) {
        unwritten[key] = failure;
      } else {
        unwritten.attr("pop")(key, py::none());
      }
    } catch (py::error_already_set &caught) {
      if (!is_exception(caught)) throw;
    }
  }
}

// The direct-line queue entry becomes a task: eight keys from its "config", in place.
void make_direct_task(py::handle entry) {
  py::object config = entry[py::str("config")];
  entry[py::str("direct_line")] = true;
  entry[py::str("job_run_id")] = get(config, "exp_id");
  entry[py::str("title")] = get(config, "title", py::str("NO TITLE"));
  entry[py::str("description")] = get(config, "description", py::str("NO DESCRIPTION"));
  entry[py::str("organization_id")] = get(config, "organization_id");
  entry[py::str("exp_json")] = get(config, "exp_obj", py::dict());
  entry[py::str("status")] = py::none();
  entry[py::str("resource_id")] = py::none();
}

void direct_cycle(py::handle self) {
  auto [entry, terminated] = support::unpack_pair(
      blocking(self.attr("dl_worker").attr("get_next_exp"), self.attr("group_name")));
  global("cleanup_old_ts_files")();
  write_user_signals(self, terminated, true);
  if (entry.is_none() || !support::truth(entry)) {
    pause(kIdlePause);
    return;
  }
  make_direct_task(entry);
  self.attr("task_queue").attr("put")(entry);
  log(self,
      support::concat("Got direct line task: ", get(entry, "direct_exp_id", py::str("unknown"))));
}

void producer1(py::object self) {
  if (self.attr("dl_worker").is_none()) {
    self.attr("dl_worker") = global("DirectLineWorkerClient")(base_url(self));
  }
  while (!stopping(self)) {
    try {
      direct_cycle(self);
    } catch (py::error_already_set &caught) {
      if (!is_exception(caught)) throw;
      if (support::matches(caught, global("DirectLineNetworkError"))) {
        log(self, support::concat("Direct Line 不可用 (", self.attr("direct_line_server"), ":",
                                  self.attr("direct_line_port"),
                                  ")，请确认 Host Client 已启动。5 秒后重试。"));
      } else {
        log(self, support::concat("ERROR: Producer1 error: ", caught.value()));
        print_trace(caught);
      }
      pause(kErrorPause);
    }
  }
}

// The [job run id, attempt] pairs of the runs this host took, for the poll to renew their
// lease: a host that polls keeps its runs, however long a step of theirs takes.
py::list held_runs(py::handle self) {
  py::list held;
  support::HeldLock locked(self.attr("_taken_runs_lock"));
  for (py::handle entry : self.attr("_taken_runs")) {
    py::object attempt = entry[py::int_(1)];
    if (attempt.is_none()) continue;
    py::list pair;
    pair.append(entry[py::int_(0)]);
    pair.append(attempt);
    held.append(pair);
  }
  return held;
}

// The service source's pull: the next job run and the ids being cancelled.
std::pair<py::object, py::object> pull(py::handle self) {
  py::dict kwargs;
  kwargs["device_group_name"] = self.attr("group_name");
  py::list held = held_runs(self);
  if (py::len(held) != 0) kwargs["held"] = held;
  return support::unpack_pair(
      support::call_parking_at_exit(global("pull_job_run"), py::tuple(), kwargs));
}

void service_cycle(py::handle self) {
  auto [record, cancelling] = pull(self);
  try {
    global("cleanup_old_ts_files")();
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
  }
  write_user_signals(self, cancelling, false);
  if (self.attr("connection_status").ptr() == Py_False) {
    log(self, py::str("Connected to the cloud service!"));
  }
  self.attr("connection_status") = true;
  if (record.is_none() || !support::truth(record)) {
    // Nothing queued: a short pause keeps the poll from holding the service (in local mode
    // the database's writer lock) and the GIL in a tight loop.
    pause(kIdlePause);
    return;
  }
  if (support::compare(get(record, "source", py::str("")), py::str("Direct"), Py_EQ)) return;
  py::object job_run_id = record[py::str("job_run_id")];
  py::object attempt = get(record, "attempt");
  py::object handed_back = get(record, "handed_back");
  py::object gone_pid = get(record, "gone_holder_pid");
  if (!handed_back.is_none()) {
    log(self, support::concat("Took job run ", job_run_id, " (attempt ", attempt, "): ",
                              handed_back, "; the run starts afresh here."));
  } else if (!gone_pid.is_none()) {
    log(self, support::concat("Took job run ", job_run_id, " (attempt ", attempt,
                              "): the host that held it, process ", gone_pid,
                              " of this machine, is gone; the run starts afresh here."));
  }
  py::dict kwargs;
  kwargs["job_run_id"] = job_run_id;
  if (!attempt.is_none()) kwargs["attempt"] = attempt;
  try {
    support::call_parking_at_exit(global("upload_pull_status"), py::tuple(), kwargs);
  } catch (py::error_already_set &) {
    keep_taken_run(self, job_run_id, attempt);  // taken all the same: the stop hands it back
    throw;
  }
  if (!keep_taken_run(self, job_run_id, attempt)) return;
  self.attr("task_queue").attr("put")(record);
  log(self, support::concat("Got cloud task: ", get(record, "job_run_id", py::str("unknown"))));
}

void producer2(py::object self) {
  while (!stopping(self)) {
    try {
      service_cycle(self);
    } catch (py::error_already_set &caught) {
      if (!is_exception(caught)) throw;
      py::str text =
          support::concat("Producer2 cannot connect to the cloud service: ", caught.value());
      support::print(text);
      if (self.attr("connection_status").ptr() != Py_False) log(self, text);
      self.attr("connection_status") = false;
      pause(kErrorPause);
    }
  }
}

// --- the consumer and the signal report -----------------------------------------------------

// The next task, or an empty object when none came within 1 s.
py::object next_task(py::handle self) {
  try {
    return blocking(self.attr("task_queue").attr("get"), true, 1.0);
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, global("queue").attr("Empty"))) throw;
    return py::object();
  }
}

// Prepares one task; the queue hears of its end (task_done) however it ends.
void run_task(py::handle self, py::handle task) {
  py::object queue = self.attr("task_queue");
  try {
    try {
      self.attr("process_task")(task);
    } catch (py::error_already_set &caught) {
      if (!is_exception(caught)) throw;
      log(self, support::concat("ERROR: Error processing task: ", caught.value()));
      print_trace(caught);
    }
  } catch (py::error_already_set &) {
    queue.attr("task_done")();
    throw;
  }
  queue.attr("task_done")();
}

// The signals are looked at once more after the stop is set: a cancel written since the last
// look (the run it ends is often what stops the host) is reported by this host, not left to
// a later one.
void consumer(py::object self) {
  for (;;) {
    bool stopping = false;
    try {
      py::object event = self.attr("stop_event");
      stopping = !event.is_none() && support::truth(event.attr("is_set")());
      self.attr("check_terminate_signal")();
      if (stopping) return;
      py::object task = next_task(self);
      if (!task) continue;
      run_task(self, task);
    } catch (py::error_already_set &caught) {
      if (!is_exception(caught)) throw;
      log(self, support::concat("ERROR: Consumer error: ", caught.value()));
      print_trace(caught);
      if (stopping) return;
      pause(1.0);
    }
  }
}

// Reports each fresh signal once, to the side that issued its experiment. Handled signals
// are kept as (kind, id), so a direct-line id never hides a job run of the same number. The
// check marks a signal it reported in its file, so the clean-up deletes it without
// reporting it again, and neither the experiment's own stages nor the puller of a later
// host on the same cache folder (its record of handled signals starts empty) report it
// again: an ended run hears of its cancel once.
void report_signals(py::object self) {
  py::object listing = global("list_terminate_signal")();
  py::object handled = self.attr("_sent_signal_keys");
  for (py::handle entry : listing.attr("items")()) {
    try {
      // A record that lacks a member (or is no object) is passed by like any other bad one:
      // it must not stop the reports of the signals after it, nor the consumer.
      py::object content = entry[py::int_(1)];
      py::object cancel_id = content[py::str("cancel_id")];
      py::object now = global("time").attr("time")();
      py::object age = now - content[py::str("time")];
      const bool direct = support::compare(get(content, "exp_type"), py::str("direct"), Py_EQ);
      py::tuple key = py::make_tuple(direct ? "direct" : "exp", cancel_id);
      if (support::contains(handled, key)) continue;
      if (support::compare(age, py::int_(10), Py_LT)) {
        py::object client = self.attr("dl_worker");
        // A direct signal needs the client to reach its server; it waits for a later pass.
        if (direct && client.is_none()) continue;
        global("check_terminate_signal")("exp_id"_a = direct ? py::none() : cancel_id,
                                         "direct_exp_id"_a = direct ? cancel_id : py::none(),
                                         "upload_status"_a = true, "direct_client"_a = client,
                                         "group_name"_a = self.attr("group_name"));
      }
      self.attr("sent_signal_exp_id_list").attr("append")(cancel_id);
      handled.attr("add")(key);
    } catch (py::error_already_set &caught) {
      if (!is_exception(caught)) throw;
    }
  }
}

// --- task preparation -----------------------------------------------------------------------

// The log of one preparation: remembers the last "ERROR: " line, for the error signal of a
// task that ends without a record.
struct TaskLog {
  py::handle self;
  std::optional<py::str> last_error;

  void line(const py::str &text) const { log(self, text); }
  void error(const py::str &text) {
    last_error = text;
    log(self, py::str(py::str("ERROR: ") + text));
  }
  // Writes the "ERROR: " line and raises RuntimeError with the same text.
  [[noreturn]] void fail(const py::str &text) {
    error(text);
    support::raise(PyExc_RuntimeError, text);
  }
};

py::object priority_of(py::handle exp_json) {
  py::object priority = get(get(exp_json, "options", py::dict()), "priority", py::str("P2"));
  return PyUnicode_Check(priority.ptr()) ? priority : py::str("P2");
}

py::dict prepare_direct(py::handle task, TaskLog &log) {
  py::object direct_exp_id = get(task, "direct_exp_id");
  log.line(support::concat("Processing direct line task: direct_exp_id=", direct_exp_id));
  py::object exp_json = get(task, "exp_json");
  if (exp_json.is_none()) exp_json = get(get(task, "config", py::dict()), "exp_obj");
  if (exp_json.is_none())
    log.fail(support::concat("exp_json not found (direct_exp_id=", direct_exp_id, ")"));
  if (!PyDict_Check(exp_json.ptr())) {
    log.fail(support::concat("exp_json is not a dict (direct_exp_id=", direct_exp_id,
                             ", type=", py::type::handle_of(exp_json).attr("__name__"), ")"));
  }
  py::object priority = priority_of(exp_json);
  py::object space_name = get(get(task, "config", py::dict()), "space_name");
  if (space_name.is_none()) {
    space_name = get(task, "space_name", py::str("origin"));
    log.line(
        support::concat("WARNING: space_name not found in config, using default: ", space_name));
  }
  py::dict record;
  record["exp_json"] = exp_json;
  record["priority"] = priority;
  record["exp_id"] = get(task, "job_run_id");
  record["direct_exp_id"] = direct_exp_id;
  record["space_name"] = space_name;
  record["direct_line"] = true;
  record["space_timestamp"] = global("_resolve_space_timestamp")(task, exp_json);
  log.line(support::concat("Built transfer data: direct_exp_id=", direct_exp_id, ", exp_id=",
                           record["exp_id"], ", space_name=", space_name, ", priority=", priority));
  return record;
}

// The service task's record, or None when its resource was not found.
py::object prepare_service(py::handle task, TaskLog &log) {
  py::object exp_id = get(task, "job_run_id");
  py::object space_name = get(task, "space_name", py::str("origin"));
  if (exp_id.is_none()) log.fail(support::concat("Task missing required field: exp_id=", exp_id));
  py::object resource_id = get(task, "resource_id");
  if (resource_id.is_none()) log.fail(support::concat("Task missing resource_id: exp_id=", exp_id));
  py::list ids;
  ids.append(resource_id);
  py::object info = blocking(global("get_resource_info"), ids);
  py::object total = info[py::str("total")];
  if (!support::compare(total, py::int_(1), Py_EQ)) {
    log.error(support::concat("Failed to get resource info: resource_id=", resource_id,
                              ", total=", total));
    return py::none();
  }
  py::object uri = info[py::str("list")][py::int_(0)][py::str("uri")];
  py::object organization_id = get(task, "organization_id");
  if (organization_id.is_none()) {
    log.fail(support::concat("Task missing organization_id: exp_id=", exp_id));
  }
  py::dict by_name;
  by_name["organization_id"] = organization_id;
  py::object client =
      support::call_parking_at_exit(global("get_minio_client"), py::tuple(), by_name);
  py::object exp_json = global("msgpack_loads")(blocking(client.attr("download"), uri));
  py::object priority = priority_of(exp_json);
  py::dict record;
  record["exp_json"] = exp_json;
  record["priority"] = priority;
  record["exp_id"] = exp_id;
  record["space_name"] = space_name;
  record["direct_line"] = false;
  record["direct_exp_id"] = py::none();
  record["space_timestamp"] = global("_resolve_space_timestamp")(task, exp_json);
  // The take that holds the run: every report of the run names it.
  py::object attempt = get(task, "attempt");
  if (!attempt.is_none()) record["attempt"] = attempt;
  log.line(support::concat("Download ", priority, " (experiment ", exp_id, ")."));
  return record;
}

void queue_record(py::handle self, py::handle record, TaskLog &log) {
  try {
    py::object packed = global("msgpack").attr("packb")(record);
    py::object size;
    {
      support::HeldLock held(self.attr("_transfer_queue_lock"));
      py::object records = self.attr("transfer_queue");
      records.attr("append")(packed);
      size = py::int_(py::len(records));
    }
    log.line(support::concat(
        "Added task to transfer_queue: direct_exp_id=", record[py::str("direct_exp_id")],
        ", exp_id=", record[py::str("exp_id")], ", queue_size=", size));
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
    log.error(support::concat("Failed to serialize task data: ", caught.value()));
    print_trace(caught);
    throw;
  }
}

// A task that ended without a record after an error line: its experiment is marked failed,
// so the service or the direct-line server hears of it instead of waiting for ever.
void signal_failed_task(py::handle task, const TaskLog &log) {
  if (!log.last_error || !PyDict_Check(task.ptr())) return;
  try {
    const bool direct = support::truth(get(task, "direct_line"));
    py::object id = get(task, direct ? "direct_exp_id" : "job_run_id");
    if (!support::is_instance(id, support::module_attr("numbers", "Real"))) return;
    if (direct) {
      global("write_terminate_signal")(py::none(), id, "ERROR", *log.last_error);
    } else {
      global("write_terminate_signal")(id, py::none(), "ERROR", *log.last_error);
    }
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
  }
}

void process_task(py::object self, py::object task) {
  TaskLog log{self, std::nullopt};
  bool queued = false;
  try {
    if (task.is_none()) {
      log.error(py::str("process_task received None task"));
      return;
    }
    py::object record = support::truth(get(task, "direct_line"))
                            ? py::object(prepare_direct(task, log))
                            : prepare_service(task, log);
    if (!record.is_none()) {
      try {
        self.attr("_send_experiment_info")(record);
        log.line(support::concat("Sent experiment info to DirectLineServer: direct_exp_id=",
                                 record[py::str("direct_exp_id")],
                                 ", exp_id=", record[py::str("exp_id")]));
      } catch (py::error_already_set &caught) {
        if (!is_exception(caught)) throw;
        log.line(support::concat("Failed to send experiment info: ", caught.value()));
        print_trace(caught);
      }
      queue_record(self, record, log);
      queued = true;
    }
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
    log.error(support::concat("Error processing task: ", caught.value()));
    print_trace(caught);
  }
  if (!queued) signal_failed_task(task, log);
}

void send_experiment_info(py::object self, py::object transfer) {
  try {
    py::object exp_json = get(transfer, "exp_json", py::dict());
    py::object steps = get(exp_json, "steps", py::list());
    py::int_ total_steps = PyList_Check(steps.ptr()) ? py::int_(py::len(steps)) : py::int_(1);
    py::object title = get(exp_json, "title", py::str("NO TITLE"));
    py::dict info;
    info["group_name"] = self.attr("group_name");
    info["exp_id"] = get(transfer, "exp_id");
    info["direct_exp_id"] = get(transfer, "direct_exp_id");
    info["title"] = title;
    info["total_steps"] = total_steps;
    info["priority"] = get(transfer, "priority", py::str("P2"));
    info["space_name"] = get(transfer, "space_name");
    info["direct_line"] = get(transfer, "direct_line", py::bool_(false));
    py::str url = support::concat(base_url(self), "/experiment/info");
    py::dict kwargs;
    kwargs["json"] = info;
    kwargs["timeout"] = 2;
    py::object response = support::call_parking_at_exit(global("request")().attr("post"),
                                                        py::make_tuple(url), kwargs);
    py::object status = response.attr("status_code");
    if (support::compare(status, py::int_(200), Py_EQ)) {
      log(self, support::concat("Experiment info sent for ", info["exp_id"], ": ", title, " (",
                                total_steps, " steps)"));
    } else {
      log(self, support::concat("Failed to send experiment info: ", status));
    }
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
    log(self, support::concat("Error sending experiment info: ", caught.value()));
  }
}

py::object as_int(py::handle value) {
  return support::steal(PyNumber_Long(value.ptr()));
}

py::object resolve_space_timestamp(py::object task, py::object exp_json) {
  py::object value = get(task, "space_timestamp");
  if (value.is_none() && PyDict_Check(exp_json.ptr())) {
    py::object options = get(exp_json, "options");
    if (!support::truth(options)) options = py::dict();
    value = get(options, "space_timestamp");
  }
  if (value.is_none() && !get(task, "job_run_id").is_none()) {
    try {
      py::object id = as_int(task[py::str("job_run_id")]);
      value = get(blocking(global("get_job_run_detail"), id), "space_timestamp");
    } catch (py::error_already_set &caught) {
      if (!is_exception(caught)) throw;
      return py::none();
    }
  }
  if (value.is_none()) return py::none();
  return as_int(value);
}

}  // namespace

SOLVARIN_MODULE(puller, m) {
  g_module = Py_NewRef(m.ptr());
  for (const char *name : {"msgpack", "queue", "threading", "time", "traceback"}) {
    m.attr(name) = py::module_::import(name);
  }
  support::import_names(m, "solvarin_client.com.minio", {"get_minio_client"});
  support::import_names(m, "solvarin_client.com.oss", {"get_resource_info"});
  support::import_names(m, "solvarin_client.com.job_run",
                        {"pull_job_run", "upload_pull_status", "get_job_run_detail",
                         "upload_job_run_status"});
  support::import_names(m, "solvarin_client.utils.run_status",
                        {"HOST_DOWNLOADED", "RUNNING", "SERVICE_PENDING"});
  support::import_names(m, "solvarin_client.utils.msgpack_unpack", {"msgpack_loads"});
  support::import_names(m, "solvarin_host_client.base.channel", {"Channel"});
  support::import_names(m, "solvarin_host_client.base.worker", {"Worker"});
  support::import_names(m, "solvarin_host_client.direct_fleet",
                        {"DirectLineNetworkError", "DirectLineWorkerClient"});
  support::import_names(m, "solvarin_host_client.utils.request", {"request"});
  support::import_names(m, "solvarin_host_client.utils.terminate",
                        {"write_terminate_signal", "check_terminate_signal",
                         "list_terminate_signal", "cleanup_old_ts_files"});

  support::def(m, "_resolve_space_timestamp", &resolve_space_timestamp,
               "The space time stamp of a task as an int: the task's own, else its "
               "experiment's options', else its job run's at the service; None when none has "
               "one.",
               py::arg("task"), py::arg("exp_json") = py::none());

  auto cls = std::make_shared<py::object>();
  support::ClassBuilder builder(m, "PullerWorker", py::make_tuple(m.attr("Worker")));
  builder.doc(
      "The first stage of the host: takes experiments from the direct-line queue and the "
      "service's queue, prepares each into a transfer record (msgpack bytes) and hands one on "
      "per process_data() call, the newest first.");
  builder.def(
      "__init__",
      [cls](py::object self, py::object name, py::object group_name, py::object in_chl,
            py::object out_chl, py::object dl_server, py::object dl_port) {
        init(*cls, self, name, group_name, in_chl, out_chl, dl_server, dl_port);
      },
      py::arg("name"), py::arg("group_name"), py::arg("in_chl") = py::none(),
      py::arg("out_chl") = py::none(), py::arg("dl_server") = "0.0.0.0", py::arg("dl_port") = 6887);
  builder.def("_send_experiment_info", &send_experiment_info,
              "Tells the host's direct-line server which experiment is being prepared.",
              py::arg("transfer"));
  builder.def("start", &start, "Starts the two sources and the consumer.");
  builder.def("stop", &stop,
              "Sets the stop event, waits up to 1 s for each thread, then hands back to the "
              "service's queue each run taken that has not ended (call it once the later "
              "stages have stopped).");
  builder.def("forget_run", &forget_run,
              "Drops a taken run that is no longer this host's (ended, or held by another "
              "attempt): the polls no longer renew it and the stop does not hand it back.",
              py::arg("job_run_id"), py::arg("attempt") = py::none());
  builder.def("producer1", &producer1,
              "The direct-line source: polls the host's direct-line server for experiments "
              "and terminated ids until stopped.");
  builder.def("producer2", &producer2,
              "The service source: polls the service for job runs of the group and ids being "
              "cancelled until stopped.");
  builder.def("consumer", &consumer,
              "Reports fresh signals and prepares the queued tasks one at a time until "
              "stopped.");
  builder.def("process_task", &process_task,
              "Prepares one task into a transfer record at the end of transfer_queue; "
              "failures are logged.",
              py::arg("task"));
  builder.def("check_terminate_signal", &report_signals,
              "Reports each signal younger than 10 s once, to the direct-line server or the "
              "service.");
  builder.def("process_data", &process_data,
              "Starts the threads on the first call; returns the newest prepared record "
              "(bytes), or None.",
              py::arg("data") = py::none());
  *cls = builder.finish();
}
