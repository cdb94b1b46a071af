// The parent watchdog of a utility process: ends the process, with status 0, once the process
// that started it is gone; and its hook into a FastAPI application's life cycle.
#include <solvarin/support.hpp>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

// Module start-up publishes two platform flags, compiles the Python hooks and registers the
// watchdog class with its setup function. Setup starts a watchdog straight away, then ties its
// stop to the application's shutdown through a lifespan context or, failing that, a shutdown event
// handler. A background thread polls the stored parent id until the running flag drops or the
// parent is found gone, which ends the process. The state lives in Python attributes of the
// instance, shared by the thread and the callers of start and stop.
constexpr const char *kModule = "solvarin_client.plugin.parent_watchdog";

// Set at module start-up, before anything calls mod_attr, and backed by its own reference.
// mod_attr looks names up on each call, so a module attribute replaced later takes effect.
PyObject *g_module = nullptr;
py::object mod_attr(const char *name) { return py::reinterpret_borrow<py::object>(g_module).attr(name); }

// The asynchronous pieces FastAPI needs as Python source: the plain and the combined
// lifespan contexts and the shutdown handler, closures over one watchdog.
constexpr const char *kHooksSource = R"PY(
import contextlib

def make_hooks(watchdog, existing_lifespan):
    @contextlib.asynccontextmanager
    async def lifespan_context(app_instance):
        yield
        watchdog.stop()

    @contextlib.asynccontextmanager
    async def combined_lifespan(app_instance):
        async with contextlib.AsyncExitStack() as stack:
            try:
                await stack.enter_async_context(existing_lifespan(app_instance))
            except TypeError:
                await stack.enter_async_context(existing_lifespan())
            await stack.enter_async_context(lifespan_context(app_instance))
            yield

    async def shutdown_event():
        watchdog.stop()

    return lifespan_context, combined_lifespan, shutdown_event
)PY";

py::object sleep_parked(double seconds) {
  return support::call_parking_at_exit(support::module_attr("time", "sleep"), py::make_tuple(seconds));
}

void init(py::object self, py::object check_interval) {
  py::dict d = support::instance_dict(self);
  d["check_interval"] = py::float_(support::number_as_double(check_interval, "check_interval"));
  d["parent_pid"] = py::none();
  d["monitor_thread"] = py::none();
  d["running"] = false;
}

// Asks os.getppid first; only an AttributeError or OSError from it leads on to psutil. None means
// that no parent could be determined, and start then launches no thread.
py::object get_parent_pid(py::object /*self*/) {
  try {
    return support::module_attr("os", "getppid")();
  } catch (py::error_already_set &e) {
    if (!support::matches(e, PyExc_AttributeError) && !support::matches(e, PyExc_OSError)) throw;
  }
  if (!support::truth(mod_attr("PSUTIL_AVAILABLE"))) return py::none();
  py::object psutil = py::module_::import("psutil");
  try {
    py::object parent = psutil.attr("Process")().attr("parent")();
    if (support::truth(parent)) return parent.attr("pid");
  } catch (py::error_already_set &e) {
    if (!support::matches(e, py::make_tuple(psutil.attr("NoSuchProcess"), psutil.attr("AccessDenied"),
                                            py::handle(PyExc_AttributeError)))) {
      throw;
    }
  }
  return py::none();
}

bool probe_exists(py::handle pid) {
  try {
    // On POSIX, signal 0 delivers nothing and only runs the kernel's checks on the target, so a
    // call that returns shows that the process exists.
    support::module_attr("os", "kill")(pid, 0);
    return true;
  } catch (py::error_already_set &e) {
    if (!support::matches(e, PyExc_OSError)) throw;
    return false;
  }
}

bool windows_query(py::handle pid) {
  py::module_ subprocess = py::module_::import("subprocess");
  py::str id = py::str(pid);
  try {
    py::list command;
    for (py::object part : {py::object(py::str("wmic")), py::object(py::str("process")), py::object(py::str("where")),
                            py::object(py::str("processid={}").format(id)), py::object(py::str("get")),
                            py::object(py::str("processid"))}) {
      command.append(part);
    }
    py::object done = subprocess.attr("run")(
        command,
        "stdout"_a = subprocess.attr("PIPE"), "stderr"_a = subprocess.attr("PIPE"), "timeout"_a = 2,
        "creationflags"_a = subprocess.attr("__dict__").attr("get")("CREATE_NO_WINDOW", 0));
    py::str text = done.attr("stdout").attr("decode")("utf-8", "ignore").attr("strip")();
    if (support::contains(text, py::str("No Instance"))) return false;
    if (py::len(text) == 0) return false;
    // For pid 1234, output holding the heading ProcessId and the value 1234 gives true; empty
    // output has already given false above.
    return support::contains(text, id) && support::contains(text, py::str("ProcessId"));
  } catch (py::error_already_set &e) {
    // A wmic that can't be started or exceeds the 2 s timeout lands here, and probe_exists answers
    // instead. KeyboardInterrupt and SystemExit don't derive from Exception and pass through.
    if (!support::matches(e, PyExc_Exception)) throw;
    return probe_exists(pid);
  }
}

// Tries psutil first, then wmic on Windows, then signal 0 elsewhere. A false result makes
// monitor_loop end the process.
py::object is_process_running(py::object /*self*/, py::object pid) {
  try {
    if (support::truth(mod_attr("PSUTIL_AVAILABLE"))) {
      py::object psutil = py::module_::import("psutil");
      try {
        return py::bool_(support::truth(psutil.attr("Process")(pid).attr("is_running")()));
      } catch (py::error_already_set &e) {
        if (support::matches(e, psutil.attr("NoSuchProcess"))) return py::bool_(false);
        // Access can be denied only for a process that exists, so this counts as running.
        if (support::matches(e, psutil.attr("AccessDenied"))) return py::bool_(true);
        throw;
      }
    }
    if (support::truth(mod_attr("IS_WINDOWS"))) return py::bool_(windows_query(pid));
    return py::bool_(probe_exists(pid));
  } catch (py::error_already_set &e) {
    if (!support::matches(e, PyExc_Exception)) throw;
    return py::bool_(false);
  }
}

void monitor_loop(py::object self) {
  while (support::truth(self.attr("running"))) {
    try {
      if (!support::truth(self.attr("is_process_running")(self.attr("parent_pid")))) {
        // os._exit ends the whole process at once from this thread, without cleanup handlers;
        // sys.exit would raise SystemExit in this thread alone.
        support::module_attr("os", "_exit")(0);
      }
      sleep_parked(self.attr("check_interval").cast<double>());
    } catch (py::error_already_set &e) {
      if (!support::matches(e, PyExc_Exception)) throw;
      // Sleeping after a failed round too keeps a repeating error from turning the loop into a
      // busy spin.
      sleep_parked(self.attr("check_interval").cast<double>());
    }
  }
}

void start(py::object self) {
  if (support::truth(self.attr("running"))) return;
  // Read once and kept: on POSIX, getppid names the adopting process after the original parent
  // ends, so a later reading would hide the loss.
  self.attr("parent_pid") = self.attr("get_parent_pid")();
  if (self.attr("parent_pid").is_none()) return;
  // Must precede the thread's start, because monitor_loop tests the flag first and would return at
  // once if it were still false.
  self.attr("running") = true;
  self.attr("monitor_thread") = support::start_thread([self] { self.attr("_monitor_loop")(); }, nullptr, true);
}

void stop(py::object self) {
  // The loop sees this only after its current sleep. With an interval of 5.0, the join below can
  // therefore time out while the thread is still asleep.
  self.attr("running") = false;
  py::object thread = self.attr("monitor_thread");
  if (!thread.is_none() && support::truth(thread.attr("is_alive")())) thread.attr("join")(1.0);
}

py::object setup_parent_watchdog(py::object app, py::object check_interval, py::object enabled) {
  // Returns before touching the application, so a disabled watchdog leaves its life cycle
  // unchanged.
  if (!support::truth(enabled)) return py::none();
  py::float_ interval(support::number_as_double(check_interval, "check_interval"));
  py::object watchdog = mod_attr("ParentWatchdog")("check_interval"_a = interval);
  watchdog.attr("start")();
  try {
    py::object router = app.attr("router");
    py::object existing = support::getattr_or(router, "lifespan_context", py::none());
    py::tuple hooks = mod_attr("_make_hooks")(watchdog, existing);
    // The combined context enters the existing lifespan first and the watchdog's second. Its exit
    // stack unwinds in reverse, so the watchdog stops before the application's own shutdown code
    // runs.
    router.attr("lifespan_context") = support::truth(existing) ? hooks[1] : hooks[0];
  } catch (py::error_already_set &e) {
    if (!support::matches(e, PyExc_AttributeError) && !support::matches(e, PyExc_TypeError)) throw;
    // Reached, for example, when the application has no router attribute. The shutdown handler
    // uses only the watchdog, so None can stand for the lifespan here.
    py::tuple hooks = mod_attr("_make_hooks")(watchdog, py::none());
    app.attr("on_event")("shutdown")(hooks[2]);
  }
  return watchdog;
}

}  // namespace

SOLVARIN_MODULE(parent_watchdog, m) {
  g_module = m.ptr();
  Py_INCREF(g_module);
  bool psutil_available = true;
  try {
    py::module_::import("psutil");
  } catch (py::error_already_set &) {
    psutil_available = false;
  }
  // get_parent_pid and is_process_running read these flags on every call, so changing them on the
  // module redirects later checks.
  m.attr("PSUTIL_AVAILABLE") = psutil_available;
  m.attr("IS_WINDOWS") = support::compare(support::module_attr("platform", "system")(),
                                          py::str("Windows"), Py_EQ);
  // This dictionary becomes the globals of make_hooks, which keeps it alive after this function
  // returns; the hooks find contextlib there.
  py::dict ns;
  ns["__name__"] = kModule;
  ns["__builtins__"] = py::module_::import("builtins");
  support::module_attr("builtins", "exec")(
      support::module_attr("builtins", "compile")(kHooksSource, "<" + std::string(kModule) + ">", "exec"), ns);
  py::object make_hooks = ns["make_hooks"];
  make_hooks.attr("__module__") = kModule;
  m.attr("_make_hooks") = make_hooks;

  // The registered names must match the strings used for lookups above, such as _monitor_loop in
  // start and ParentWatchdog in setup_parent_watchdog.
  support::ClassBuilder(m, "ParentWatchdog")
      .doc("Ends this process (status 0) once its parent process is gone.")
      .def("__init__", &init, py::arg("check_interval") = 5.0)
      .def("get_parent_pid", &get_parent_pid, "The parent's process id, or None.")
      .def("is_process_running", &is_process_running, "Whether the process runs.", py::arg("pid"))
      .def("start", &start, "Reads the parent id and starts the watching thread.")
      .def("stop", &stop, "Ends the watching, waiting at most 1 s for the thread.")
      .def("_monitor_loop", &monitor_loop)
      .finish();
  support::def(m, "setup_parent_watchdog", &setup_parent_watchdog,
               "Starts a parent watchdog for a utility web application and stops it at the "
               "application's shutdown; None when not enabled.",
               py::arg("app"), py::arg("check_interval") = 5.0, py::arg("enabled") = true);
}
