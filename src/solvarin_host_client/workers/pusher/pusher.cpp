// The last stage of the host's pipeline: hands every result record to the agent of its
// experiment, keeps one agent per experiment in progress and drops idle agents from a
// cleanup thread.
#include "pusher.hpp"


#include <pthread.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <unordered_map>

namespace solvarin::pusher {

namespace {

constexpr double kIdleLimitSeconds = 86400;
constexpr int kSleepsBetweenScans = 900;
constexpr double kJoinSeconds = 5;
constexpr const char *kNoCacheDir =
    "Please set cache dir in file `~/solvarin_kx/host_client.ini` with:\n[DEFAULT]\n"
    "cache_dir = YOUR_CACHE_PATH\nfirst_run = False";

void log(py::handle self, const py::str &text) { support::call_method(self, "print"_n, text); }

void init(const py::object &cls, py::object self, py::object name, py::object group_name,
          py::object in_chl, py::object out_chl, py::object dl_server, py::object dl_port) {
  support::module_attr("builtins", "super")(cls, self)
      .attr("__init__"_n)(name, group_name, in_chl, out_chl, dl_server, dl_port);
  self.attr("space_name"_n) = py::none();
  self.attr("organization_id"_n) =
      global("get_group_detail"_n)(group_name)[py::str("organization_id")];
  self.attr("minio"_n) = py::none();
  py::object cache_dir = global("get_cache_dir"_n)();
  if (cache_dir.is_none()) {
    global("set_cache_dir"_n)();
    support::raise(PyExc_RuntimeError, kNoCacheDir);
  }
  self.attr("cache_dir"_n) = cache_dir;
  self.attr("direct_line_client"_n) = py::none();
  self.attr("history"_n) = py::dict();
  self.attr("history_lock"_n) = global("threading"_n).attr("Lock"_n)();
  // Held while an agent works, so the worker thread and the settling of cancelled
  // experiments never run one agent at the same time.
  self.attr("_agent_work_lock"_n) = global("threading"_n).attr("Lock"_n)();
  self.attr("cleanup_thread"_n) = py::none();
  self.attr("cleanup_running"_n) = false;
  self.attr("_cleanup_wake"_n) = py::none();
  self.attr("direct_line_server"_n) = dl_server;
  self.attr("direct_line_port"_n) = dl_port;
  // The host's puller, set by the host that wires the two (None: no puller to tell): told of
  // each run whose end this pusher reported, so that its polls stop holding it.
  self.attr("puller"_n) = py::none();
}

// The threads that run a cleanup loop at this moment, in this process (a forked child starts
// with none), each counted by the loop itself from its start to its end.
struct RunningLoops {
  pid_t pid = 0;
  std::unordered_map<PyObject *, int> threads;  // strong references while counted
};
RunningLoops *g_loops = new RunningLoops();  // never destroyed: it outlives the interpreter

// This process's id, set at load and by the child of every fork(): asked of the system
// once, not at every record.
pid_t g_pid = 0;

void keep_process_id() {
  g_pid = ::getpid();
  ::pthread_atfork(nullptr, nullptr, [] { g_pid = ::getpid(); });
}
PyObject *g_threading = nullptr;

void forget_loops_of_another_process() {
  if (g_loops->pid == g_pid) return;
  for (auto &entry : g_loops->threads) Py_DECREF(entry.first);
  g_loops->threads.clear();
  g_loops->pid = g_pid;
}

// Counts the calling thread as running the cleanup loop while it lives.
class LoopMark {
 public:
  LoopMark() {
    PyObject *current = PyObject_CallMethod(g_threading, "current_thread", nullptr);
    if (!current) {
      PyErr_Clear();  // then the thread is simply asked, as without the mark
      return;
    }
    forget_loops_of_another_process();
    thread_ = current;
    int &count = g_loops->threads[thread_];
    if (count++ > 0) Py_DECREF(thread_);  // one reference per entry
  }
  ~LoopMark() {
    if (!thread_ || g_loops->pid != g_pid) return;
    auto found = g_loops->threads.find(thread_);
    if (found == g_loops->threads.end() || --found->second > 0) return;
    g_loops->threads.erase(found);
    Py_DECREF(thread_);
  }
  LoopMark(const LoopMark &) = delete;
  LoopMark &operator=(const LoopMark &) = delete;

 private:
  PyObject *thread_ = nullptr;
};

// thread.is_alive(). A thread whose cleanup loop runs at this moment is alive (started, its
// target not returned), so while its `is_alive`, and the `_wait_for_tstate_lock` that it
// calls, are the library's own (threading's functions, as that module holds them at the
// call, found on the thread's class and not in its dict) the answer is known without the
// call; any other thread, or a replaced or wrapped method, is asked.
bool is_alive(py::handle thread) {
  static const support::LibraryFunction *own =
      new support::LibraryFunction("threading", "Thread.is_alive");
  static const support::LibraryFunction *own_wait =
      new support::LibraryFunction("threading", "Thread._wait_for_tstate_lock");
  if (g_loops->pid == g_pid && g_loops->threads.count(thread.ptr()) &&
      finds_own_method(thread, "is_alive"_n, own->current().ptr()) &&
      finds_own_method(thread, "_wait_for_tstate_lock"_n, own_wait->current().ptr())) {
    return true;
  }
  return support::truth(support::call_method(thread, "is_alive"_n));
}

bool thread_alive(py::handle self) {
  py::object thread = support::get_attr(self, "cleanup_thread"_n);
  return !thread.is_none() && is_alive(thread);
}

void print_exception(py::handle self, const py::error_already_set &caught) {
  log(self, concat("Exception: ", message_of(caught), "\n", trace_of(caught)));
}

// Tells the host's puller, once, that the agent's run is no longer this host's.
void release_ended_run(py::handle self, py::handle agent) {
  py::object puller = support::getattr_or(self, "puller"_n, py::none());
  if (puller.is_none()) return;
  if (!support::truth(support::getattr_or(agent, "run_ended"_n, py::bool_(false)))) return;
  if (support::truth(support::getattr_or(agent, "_run_released"_n, py::bool_(false)))) return;
  agent.attr("_run_released"_n) = true;
  support::call_method(puller, "forget_run"_n, support::get_attr(agent, "exp_id"_n),
                       support::getattr_or(agent, "attempt"_n, py::none()));
}

// The agents of service experiments whose cancel signal appeared while no record came. The
// earlier stages drop such an experiment's steps, so its agent would wait for a record that
// never comes, holding the steps not yet uploaded; each is taken out of the table and
// cancelled as a record after the signal would have it cancelled.
void settle_cancelled_agents(py::handle self) {
  py::list waiting;
  {
    support::HeldLock held(self.attr("history_lock"_n));
    for (auto item : py::dict(self.attr("history"_n))) {
      waiting.append(py::make_tuple(item.first, item.second));
    }
  }
  for (py::handle entry : waiting) {
    py::object key = entry[py::int_(0)];
    py::object agent = entry[py::int_(1)];
    guarded(
        [&] {
          if (!waits_on_service_signal(agent)) return;
          support::HeldLock working(self.attr("_agent_work_lock"_n));
          {
            support::HeldLock held(self.attr("history_lock"_n));
            py::object history = self.attr("history"_n);
            if (!history.attr("get"_n)(key).is(agent)) return;  // done or replaced meanwhile
            history.attr("pop"_n)(key);
          }
          cancel_service_experiment(agent);
          release_ended_run(self, agent);
        },
        [&](const py::error_already_set &caught) { print_exception(self, caught); });
  }
}

void cleanup_resources(py::object self) {
  self.attr("stop_cleanup_thread"_n)();
  settle_cancelled_agents(self);
  py::object client = self.attr("direct_line_client"_n);
  if (client.is_none()) return;
  guarded([&] { client.attr("close"_n)(); },
          [&](const py::error_already_set &caught) {
            log(self, concat("Error closing DirectLineWorkerClient: ", message_of(caught)));
          });
}

}  // namespace

void start_cleanup_thread(py::handle self) {
  if (thread_alive(self)) return;
  self.attr("cleanup_running"_n) = true;
  py::object thread = global("threading"_n).attr("Thread"_n)(
      "target"_a = support::thread_target(self.attr("_cleanup_worker"_n)), "daemon"_a = true);
  self.attr("cleanup_thread"_n) = thread;
  thread.attr("start"_n)();
  log(self, py::str("Cleanup thread started."));
}

namespace {

void stop_cleanup_thread(py::object self) {
  self.attr("cleanup_running"_n) = false;
  // Set after the flag, so that a thread woken while the flag says run knows the wake is stale.
  py::object wake = support::getattr_or(self, "_cleanup_wake"_n, py::none());
  if (!wake.is_none()) wake.attr("set"_n)();
  if (!thread_alive(self)) return;
  self.attr("cleanup_thread"_n).attr("join"_n)("timeout"_a = kJoinSeconds);
  log(self, py::str("Cleanup thread stopped."));
}

void scan(py::handle self) {
  const double at = global("time"_n).attr("time"_n)().cast<double>();
  py::list expired;
  {
    support::HeldLock held(self.attr("history_lock"_n));
    py::dict history = self.attr("history"_n);
    for (auto item : history) {
      const double touched = item.second.attr("last_touch_time"_n).cast<double>();
      if (at - touched > kIdleLimitSeconds) expired.append(item.first);
    }
  }
  for (auto key : expired) {
    bool removed = false;
    {
      support::HeldLock held(self.attr("history_lock"_n));
      py::dict history = self.attr("history"_n);
      if (support::contains(history, key)) {
        PyDict_DelItem(history.ptr(), key.ptr());
        removed = true;
      }
    }
    if (removed) log(self, concat("Cleaned up expired agent: ", key));
  }
  if (!expired.empty()) log(self, concat("Cleaned up ", expired.size(), " expired agents."));
}

// The second between the thread's rounds, ended at once by stop_cleanup_thread (`wake`), so
// that a shutdown does not wait for it. A `time.sleep` of the module's `time` that is not the
// library's (a test's clock) is called as before. The thread's waits may still run when the
// interpreter exits.
void pause_one_second(py::handle self, py::handle wake) {
  static const support::LibraryCFunction *own_sleep =
      new support::LibraryCFunction("time", "sleep");
  py::tuple arguments = py::make_tuple(1);
  py::object sleep = global("time"_n).attr("sleep"_n);
  if (!own_sleep->is(sleep)) {
    support::call_parking_at_exit(sleep, arguments);
    return;
  }
  const bool woken =
      support::truth(support::call_parking_at_exit(wake.attr("wait"_n), arguments));
  // A wake whose stop was undone (the flag set to run again) must not cut every pause short.
  if (woken && support::truth(self.attr("cleanup_running"_n))) wake.attr("clear"_n)();
}

void cleanup_worker(py::object self) {
  LoopMark running;
  // Published before the first look at the flag: a stop that comes later sets this one.
  py::object wake = global("threading"_n).attr("Event"_n)();
  self.attr("_cleanup_wake"_n) = wake;
  while (support::truth(self.attr("cleanup_running"_n))) {
    guarded([&] { scan(self); },
            [&](const py::error_already_set &caught) {
              log(self, concat("Cleanup thread exception: ", message_of(caught), "\n",
                               trace_of(caught)));
            });
    for (int i = 0; i < kSleepsBetweenScans; ++i) {
      if (!support::truth(self.attr("cleanup_running"_n))) break;
      settle_cancelled_agents(self);
      pause_one_second(self, wake);
    }
  }
}

py::object agent_key(py::handle record) {
  if (support::truth(support::get_item(record, "direct_line"_n))) {
    return py::make_tuple("direct"_n, support::get_item(record, "direct_exp_id"_n));
  }
  return support::get_item(record, "exp_id"_n);
}

// history.get(key), the table read as the worker's `history` dict.
py::object agent_of(py::handle self, py::handle key) {
  py::object history = support::get_attr(self, "history"_n);
  if (PyDict_CheckExact(history.ptr())) {
    PyObject *agent = PyDict_GetItemWithError(history.ptr(), key.ptr());
    if (!agent && PyErr_Occurred()) throw py::error_already_set();
    return support::borrow(agent ? agent : Py_None);
  }
  return support::call_method(history, "get"_n, key);
}

// Step 5: pickle.loads(data), read natively for plain data while the module's `pickle` is
// the library's own.
py::object decode_record(py::handle data) {
  return host_workers::pickle_loads(global("pickle"_n), data);
}

void handle_record(py::handle self, py::handle data) {
  py::object record = decode_record(data);
  py::object key = agent_key(record);
  support::HeldLock working(support::get_attr(self, "_agent_work_lock"_n));
  py::object agent;
  {
    support::HeldLock held(support::get_attr(self, "history_lock"_n));
    agent = agent_of(self, key);
  }
  if (agent.is_none()) {
    agent = global("ExpAgent"_n)(self.attr("name"_n), self.attr("group_name"_n),
                               self.attr("organization_id"_n), self.attr("cache_dir"_n),
                               self.attr("direct_line_client"_n), self.attr("minio"_n), record);
    support::HeldLock held(self.attr("history_lock"_n));
    self.attr("history"_n)[key] = agent;
  }
  const bool done = finds_own_method(agent, "save_data"_n, g_own_save_data)
                        ? support::as_python_call([&] { return save_data(agent, record); })
                        : support::truth(support::call_method(agent, "save_data"_n, record));
  release_ended_run(self, agent);
  if (done) {
    support::HeldLock held(self.attr("history_lock"_n));
    self.attr("history"_n).attr("pop"_n)(key, py::none());
  }
}

py::object process_data(py::handle self, py::handle data) {
  if (finds_own_method(self, "start_cleanup_thread"_n, g_own_start_cleanup_thread)) {
    support::as_python_call([&] { start_cleanup_thread(self); });
  } else {
    support::call_method(self, "start_cleanup_thread"_n);
  }
  // A refused storage client leaves `minio` None for this record; the next one tries again.
  if (support::get_attr(self, "minio"_n).is_none()) {
    guarded(
        [&] {
          const py::handle kwnames = support::keywords<"organization_id">();
          py::object get_client = global("get_minio_client"_n);
          support::set_attr(self, "minio"_n,
                            support::call_kw(get_client, kwnames,
                                    support::get_attr(self, "organization_id"_n)));
        },
        [&](const py::error_already_set &caught) { print_exception(self, caught); });
  }
  if (support::get_attr(self, "direct_line_client"_n).is_none()) {
    self.attr("direct_line_client"_n) = global("DirectLineWorkerClient"_n)(
        concat("http://", self.attr("direct_line_server"_n), ":", self.attr("direct_line_port"_n)));
  }
  guarded([&] { handle_record(self, data); },
          [&](const py::error_already_set &caught) { print_exception(self, caught); });
  return py::none();
}

void import_collaborators(py::module_ &m) {
  py::object matplotlib = py::module_::import("matplotlib");
  matplotlib.attr("use"_n)("Agg");
  m.attr("matplotlib"_n) = matplotlib;
  m.attr("plt"_n) = py::module_::import("matplotlib.pyplot");
  m.attr("np"_n) = py::module_::import("numpy");
  for (const char *name : {"datetime", "json", "os", "pickle", "tempfile", "threading", "time",
                           "traceback"}) {
    m.attr(name) = py::module_::import(name);
  }
  keep_process_id();
  g_threading = Py_NewRef(m.attr("threading").ptr());
  support::import_names(m, "solvarin_host_client.base.worker", {"Worker"});
  support::import_names(m, "solvarin_host_client.base.channel", {"Channel"});
  support::import_names(m, "solvarin_host_client.utils.local", {"get_cache_dir", "set_cache_dir"});
  support::import_names(m, "solvarin_client.com.device", {"get_group_detail"});
  support::import_names(m, "solvarin_client.com.minio", {"get_minio_client", "MinIOAPI"});
  support::import_names(m, "solvarin_host_client.direct_fleet", {"DirectLineWorkerClient"});
  support::import_names(m, "solvarin_client.com.job_run",
                        {"get_job_run_detail", "upload_job_run_status",
                         "upload_result_chunk_to_cache"});
  support::import_names(m, "solvarin_client.utils.run_status",
                        {"RUNNING", "COMPLETE", "CANCELED", "ERROR"});
  support::import_names(m, "solvarin_host_client.utils.terminate", {"check_terminate_signal"});
  support::import_names(m, "solvarin_client.experiment.result", {"Result"});
  support::import_names(m, "solvarin_client.group.cloud_fleet", {"CloudFleet"});
  support::import_names(m, "solvarin_client.utils.local", {"get_fit_cache_dir"});
}

}  // namespace

}  // namespace solvarin::pusher

namespace py = pybind11;
namespace pusher = solvarin::pusher;
using namespace pybind11::literals;
using namespace solvarin::support::literals;

SOLVARIN_MODULE(pusher, m) {
  pusher::g_module = Py_NewRef(m.ptr());
  pusher::import_collaborators(m);
  m.attr("__MAX_UPLOAD_DURATION__"_n) = 5;
  m.attr("__MAX_UPLOAD_STEPS__"_n) = 5;

  solvarin::support::ClassBuilder agent(m, "ExpAgent");
  agent.doc(
      "The pusher's agent of one experiment: accumulates its step results, uploads them in "
      "pieces and, for an experiment of the service, files a preview at the end.");
  pusher::add_agent_core(agent);
  pusher::add_agent_uploads(agent);
  pusher::add_agent_status(agent);
  pusher::add_agent_preview(agent);
  pusher::g_own_save_data = pusher::keep_own_member(agent.finish(), "save_data");

  auto cls = std::make_shared<py::object>();
  solvarin::support::ClassBuilder builder(m, "PusherWorker", py::make_tuple(m.attr("Worker"_n)));
  builder.doc(
      "The last stage: hands each result record (pickle) to the agent of its experiment and "
      "forwards nothing; idle agents are dropped after a day by a cleanup thread.");
  solvarin::host_workers::def_worker_init(builder, cls, &pusher::init);
  builder.def(
      "run",
      [cls](py::object self) {
        solvarin::support::module_attr("builtins", "super")(*cls, self).attr("run"_n)();
      },
      "Runs the base's loop.");
  builder.def("_cleanup_resources", &pusher::cleanup_resources,
              "Stops the cleanup thread, sends what the agents of cancelled experiments still "
              "hold and closes the direct-line client.");
  pusher::def_fast_method(
      builder, "start_cleanup_thread", {"self"}, 1,
      [](const py::handle *bound) {
        pusher::start_cleanup_thread(bound[0]);
        return py::object(py::none());
      },
      "Starts the cleanup thread unless one is alive.");
  builder.def("stop_cleanup_thread", &pusher::stop_cleanup_thread,
              "Asks the cleanup thread to end, waking it from its pause, and waits for it "
              "at most 5 s.");
  builder.def("_cleanup_worker", &pusher::cleanup_worker,
              "The cleanup thread: every 15 minutes drops the agents idle for over a day; "
              "every second settles the agents of experiments cancelled meanwhile.");
  pusher::def_fast_method(
      builder, "process_data", {"self", "data"}, 1,
      [](const py::handle *bound) {
        return pusher::process_data(bound[0], pusher::given(bound[1]));
      },
      "Hands one result record to the agent of its experiment; returns None.");
  *cls = builder.finish();
  pusher::g_own_start_cleanup_thread = pusher::keep_own_member(*cls, "start_cleanup_thread");
}
