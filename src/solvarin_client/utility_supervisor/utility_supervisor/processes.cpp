// Ports, the child-process launch with its two output readers, the start-failure report, and
// the probing and ending of processes.
#include "supervisor.hpp"

#include <random>
#include <unordered_set>

namespace solvarin::utility_supervisor_module {

namespace {

constexpr Py_ssize_t kBufferLines = 1000;  // the newest error lines a buffer keeps

// Each stderr buffer whose reader still runs, by the buffer's identity (the reader holds the
// list, so the address stays its own). The table and the buffers are read and changed with the
// GIL held, each change or copy of a buffer one list operation that no other thread sees half
// done: a C++ lock around them would be held across the collection that a copy can run (its
// finalisers may give the GIL to a thread that then waits for the lock with the GIL held), and
// a child forked meanwhile would inherit it held.
std::unordered_set<PyObject *> g_running_readers;
// Streams whose reader stopped on an error without closing them: only these may be read by
// the fallback of the tail operation, which so never races a running reader. Each holds a
// reference, kept for the process's life.
std::unordered_set<PyObject *> g_abandoned_streams;

bool reader_runs(py::handle buffer) { return g_running_readers.count(buffer.ptr()) != 0; }

void append_line(py::handle buffer, py::handle line) {
  if (PyList_Append(buffer.ptr(), line.ptr()) != 0) throw py::error_already_set();
  const Py_ssize_t size = PyList_GET_SIZE(buffer.ptr());
  if (size > kBufferLines && PyList_SetSlice(buffer.ptr(), 0, size - kBufferLines, nullptr) != 0) {
    throw py::error_already_set();
  }
}

bool is_windows() {
  return equals(support::module_attr("platform", "system")(), py::str("Windows"));
}

py::object sleep_parked(double seconds) {
  return support::call_parking_at_exit(support::module_attr("time", "sleep"),
                                       py::make_tuple(seconds));
}

// The body of one reader thread: relays and keeps the child's lines until end of stream.
void log_stream(py::object stream, py::object prefix, py::object buffer) {
  if (stream.is_none()) return;
  const bool keeps = PyList_Check(buffer.ptr());
  try {
    py::object readline = stream.attr("readline");
    py::tuple no_args;
    for (;;) {
      py::object line = support::call_parking_at_exit(readline, no_args);
      if (!is_set(line)) break;
      py::str text = line.attr("decode")("utf-8", "ignore").attr("rstrip")();
      if (py::len(text) == 0) continue;
      if (support::OutputPass pass; pass) {
        py::object out = support::module_attr("sys", "stdout");
        support::write_whole(out, py::str("[{}] {}\n").format(prefix, text));
        out.attr("flush")();
      }
      if (keeps) append_line(buffer, text);
    }
    stream.attr("close")();
  } catch (py::error_already_set &) {
    if (g_abandoned_streams.insert(stream.ptr()).second) Py_INCREF(stream.ptr());
  }
  if (keeps) g_running_readers.erase(buffer.ptr());
}

py::object make_log_stream() {
  return support::make_function(
      {"log_stream", "UtilityServerManager._start_process.<locals>.log_stream", kModule},
      [](py::object stream, py::object prefix, py::object buffer) {
        log_stream(stream, prefix, buffer);
      },
      py::arg("stream"), py::arg("prefix"), py::arg("buffer") = py::none());
}

void start_reader(py::object log, py::object stream, const char *prefix, py::object buffer) {
  py::str prefix_text(prefix);
  support::start_thread([log, stream, prefix_text, buffer] { log(stream, prefix_text, buffer); },
                        nullptr, true);
}

void release_port(py::handle self, py::handle port) {
  support::HeldLock held(self.attr("lock"));
  self.attr("used_ports").attr("discard")(port);
}

// Ends a child that was launched but is not handed out (a failed start).
void end_child(py::handle process) {
  if (process.is_none()) return;
  try {
    if (process.attr("poll")().is_none()) {
      process.attr("kill")();
      process.attr("wait")("timeout"_a = 5);
    }
  } catch (py::error_already_set &e) {
    if (!ordinary(e)) throw;
  }
}

py::object start_process(py::object self, py::object process_args, py::object port) {
  support::require_exact(process_args, &PyList_Type, "process_args");
  py::int_ port_number = int_arg(port, "port");
  py::list buffer;
  py::module_ subprocess = py::module_::import("subprocess");
  py::object process = py::none();
  // The child's error lines when it ended during the start-up check (its reader may still be
  // delivering the last of them).
  py::object ended_lines;
  try {
    py::int_ flags(0);
    if (is_windows()) {
      flags = py::int_(subprocess.attr("__dict__").attr("get")("CREATE_NEW_PROCESS_GROUP", 0) |
                       subprocess.attr("__dict__").attr("get")("CREATE_NO_WINDOW", 0));
    }
    py::object pipe = subprocess.attr("PIPE");
    process = subprocess.attr("Popen")(process_args, "stdout"_a = pipe, "stderr"_a = pipe,
                                       "creationflags"_a = flags);
    g_running_readers.insert(buffer.ptr());
    py::object log = make_log_stream();
    start_reader(log, process.attr("stdout"), "UTILITY-STDOUT", py::none());
    start_reader(log, process.attr("stderr"), "UTILITY-STDERR", buffer);
    py::object sleep = support::module_attr("time", "sleep");
    sleep(1.5);
    if (process.attr("poll")().is_none()) return py::make_tuple(process, buffer);
    py::object clock = support::module_attr("time", "time");
    const double deadline = clock().cast<double>() + 2.0;
    for (;;) {
      if (clock().cast<double>() >= deadline) break;
      if (py::len(buffer) > 0) break;
      sleep(0.05);
    }
    py::str exit_text = py::str("Process exited with code {}").format(process.attr("returncode"));
    if (PyList_GET_SIZE(buffer.ptr()) == 0) buffer.append(exit_text);
    release_port(self, port_number);
    ended_lines = buffer;
    py::list lines = snapshot_lines(buffer);
    runtime_error(manager_class().attr("_format_utility_start_error")(exit_text, lines));
  } catch (py::error_already_set &e) {
    end_child(process);
    release_port(self, port_number);
    if (!ordinary(e)) throw;
    const bool own = support::matches(e, subprocess.attr("SubprocessError"));
    py::str text = py::str(e.value());
    try {
      support::raise_in_handler(
          PyExc_RuntimeError,
          add(py::str(own ? "Failed to start utility server process: " : "Failed to start utility server: "),
              text),
          e);
    } catch (py::error_already_set &raised) {
      // Lets the start tell a child that lost its port to another program from any other
      // early exit (see child_lost_its_port).
      if (ended_lines) raised.value().attr(kEndedChildLines) = ended_lines;
      throw;
    }
  }
}

py::object format_utility_start_error(py::object base_msg, py::object stderr_buffer) {
  text_arg(base_msg, "base_msg");
  support::require_exact_or_none(stderr_buffer, &PyList_Type, "stderr_buffer");
  py::list lines;
  if (!stderr_buffer.is_none()) {
    for (py::handle entry : snapshot_lines(stderr_buffer)) {
      py::str line = py::str(entry).attr("strip")();
      if (py::len(line) > 0) lines.append(line);
    }
  }
  const char *prefix = "Utility 启动失败: ";
  if (py::len(lines) == 0) return add(py::str(prefix), base_msg);
  for (Py_ssize_t i = static_cast<Py_ssize_t>(py::len(lines)) - 1; i >= 0; --i) {
    py::object line = lines[i];
    for (const char *marker : {"ModuleNotFoundError", "ImportError", "ValueError", "缺少依赖", "缺少", "Error"}) {
      if (support::contains(line, py::str(marker))) return add(py::str(prefix), line);
    }
  }
  const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(lines));
  py::object tail = lines[py::slice(std::max<Py_ssize_t>(0, n - 4), n, 1)];
  py::str joined = py::str("\n").attr("join")(tail);
  if (py::len(joined) > 600) joined = joined[py::slice(-600, PY_SSIZE_T_MAX, 1)];
  return add(py::str("Utility 启动失败:\n"), joined);
}

// ---------------------------------------------------------------------------------------
// Ports and the command line

py::object get_available_port(py::object self) {
  py::object used = self.attr("used_ports");
  py::object cls = manager_class();
  for (py::handle port : support::module_attr("builtins", "sorted")(self.attr("port_pool"))) {
    if (support::contains(used, port)) continue;
    if (is_set(cls.attr("_is_port_available")(port))) return py::reinterpret_borrow<py::object>(port);
  }
  return py::none();
}

py::object is_port_available(py::object port) {
  py::int_ number = int_arg(port, "port");
  py::module_ socket = py::module_::import("socket");
  py::object sock = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
  try {
    sock.attr("bind")(py::make_tuple("127.0.0.1", number));
    sock.attr("close")();
    return py::bool_(true);
  } catch (py::error_already_set &e) {
    if (!ordinary(e)) throw;
    try {
      sock.attr("close")();
    } catch (py::error_already_set &) {
    }
    return py::bool_(false);
  }
}

py::object build_process_args(py::object script_path, py::object server_id, py::object utility_name,
                              py::object port, py::object group_name, py::object require_group_name,
                              py::object utility_config, py::object lang, py::object studio_url,
                              py::object persistent) {
  text_arg(script_path, "script_path");
  text_arg(server_id, "server_id");
  text_arg(utility_name, "utility_name");
  py::int_ port_number = int_arg(port, "port");
  text_arg(group_name, "group_name");
  py::dict config = support::copy_dict(dict_arg(utility_config, "utility_config"));
  text_or_none_arg(lang, "lang");
  text_or_none_arg(studio_url, "studio_url");
  const bool per_group = is_set(require_group_name);
  if (per_group) config["group_name"] = group_name;
  py::str config_text = support::module_attr("json", "dumps")(config);
  py::list args;
  args.append(mod_attr("_utility_child_python_executable")());
  for (const char *flag : {"-s", "-u"}) args.append(flag);
  args.append(script_path);
  args.append("--server-id");
  args.append(server_id);
  args.append("--utility-name");
  args.append(utility_name);
  args.append("--port");
  args.append(py::str(port_number));
  if (per_group) {
    args.append("--group-name");
    args.append(group_name);
  }
  args.append("--config");
  args.append(config_text);
  if (is_set(lang)) {
    args.append("--lang");
    args.append(lang);
  }
  if (is_set(studio_url)) {
    args.append("--studio-url");
    args.append(studio_url);
  }
  if (is_set(persistent)) args.append("--persistent");
  return args;
}

// ---------------------------------------------------------------------------------------
// Probing and ending processes

py::object psutil_module() { return mod_attr("psutil"); }

bool windows_process_alive(long long pid) {
  // OpenProcess for a query, then the exit code: the process is not touched.
  py::object kernel32 = support::module_attr("ctypes", "windll").attr("kernel32");
  py::object handle = kernel32.attr("OpenProcess")(0x1000, false, pid);
  if (!is_set(handle)) return false;
  py::object code = support::module_attr("ctypes", "c_ulong")();
  bool alive = is_set(kernel32.attr("GetExitCodeProcess")(handle, support::module_attr("ctypes", "byref")(code))) &&
               code.attr("value").cast<long long>() == 259;
  kernel32.attr("CloseHandle")(handle);
  return alive;
}

py::object is_process_alive(py::object /*self*/, py::object pid) {
  py::int_ number = int_arg(pid, "pid");
  const long long value = number.cast<long long>();
  // 0 stands for no process; a negative id would name a process group to the signal probe.
  if (value <= 0) return py::bool_(false);
  try {
    py::object psutil = psutil_module();
    if (!psutil.is_none()) {
      if (!is_set(psutil.attr("pid_exists")(number))) return py::bool_(false);
      return py::bool_(is_set(psutil.attr("Process")(number).attr("is_running")()));
    }
    if (is_windows()) return py::bool_(windows_process_alive(value));
    support::module_attr("os", "kill")(number, 0);
    return py::bool_(true);
  } catch (py::error_already_set &e) {
    if (!ordinary(e)) throw;
    return py::bool_(false);
  }
}

// A process id recorded without a handle is our server only while its command line names
// the server id; any other process behind that id (a reused pid) is never signalled.
py::object is_server_pid(py::object self, py::object pid, py::object server_id) {
  if (!is_set(self.attr("_is_process_alive")(pid))) return py::bool_(false);
  py::object psutil = psutil_module();
  if (psutil.is_none()) return py::bool_(true);
  try {
    py::list cmdline = py::list(psutil.attr("Process")(int_arg(pid, "pid")).attr("cmdline")());
    const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(cmdline));
    for (Py_ssize_t i = 0; i + 1 < n; ++i) {
      if (equals(cmdline[i], py::str("--server-id")) && equals(cmdline[i + 1], server_id)) {
        return py::bool_(true);
      }
    }
    return py::bool_(false);
  } catch (py::error_already_set &e) {
    if (!ordinary(e)) throw;
    return py::bool_(false);
  }
}

bool alive(py::handle self, py::handle pid) { return is_set(self.attr("_is_process_alive")(pid)); }

py::object kill_process_tree(py::object self, py::object pid) {
  py::int_ number = int_arg(pid, "pid");
  if (number.cast<long long>() == 0) return py::bool_(true);
  if (!alive(self, number)) return py::bool_(true);
  py::object psutil = psutil_module();
  if (!psutil.is_none()) {
    py::list targets;
    try {
      py::object process = psutil.attr("Process")(number);
      targets = support::copy_list(process.attr("children")("recursive"_a = true));
      targets.append(process);
    } catch (py::error_already_set &e) {
      if (support::matches(e, psutil.attr("NoSuchProcess"))) return py::bool_(true);
      if (!ordinary(e)) throw;
      targets = py::list();
    }
    if (py::len(targets) > 0) {
      py::tuple skipped = py::make_tuple(psutil.attr("NoSuchProcess"), psutil.attr("AccessDenied"));
      auto kill_all = [&](py::handle list) {
        for (py::handle target : list) {
          try {
            target.attr("kill")();
          } catch (py::error_already_set &e) {
            if (!support::matches(e, skipped)) throw;
          }
        }
      };
      kill_all(targets);
      py::tuple outcome = psutil.attr("wait_procs")(targets, "timeout"_a = 5);
      kill_all(outcome[1]);
      if (!alive(self, number)) return py::bool_(true);
    }
  }
  if (is_windows()) {
    try {
      py::module_ subprocess = py::module_::import("subprocess");
      subprocess.attr("run")(
          py::make_tuple("taskkill", "/F", "/T", "/PID", py::str(number)),
          "stdout"_a = subprocess.attr("PIPE"), "stderr"_a = subprocess.attr("PIPE"),
          "timeout"_a = 15,
          "creationflags"_a = subprocess.attr("__dict__").attr("get")("CREATE_NO_WINDOW", 0));
    } catch (py::error_already_set &e) {
      if (!ordinary(e)) throw;
    }
  } else {
    try {
      py::object kill = support::module_attr("os", "kill");
      py::module_ signal = py::module_::import("signal");
      kill(number, signal.attr("SIGTERM"));
      py::object clock = support::module_attr("time", "time");
      const double deadline = clock().cast<double>() + 5.0;
      while (clock().cast<double>() < deadline && alive(self, number)) {
        support::module_attr("time", "sleep")(0.1);
      }
      if (alive(self, number)) kill(number, signal.attr("SIGKILL"));
    } catch (py::error_already_set &e) {
      if (support::matches(e, PyExc_ProcessLookupError)) return py::bool_(true);
      if (!ordinary(e)) throw;
    }
  }
  return py::bool_(!alive(self, number));
}

py::object stop_utility_process(py::object self, py::object process, py::object pid) {
  py::object target = int_arg(pid, "pid");
  if (!process.is_none()) {
    py::object own = support::getattr_or(process, "pid", py::none());
    if (is_set(own)) target = int_arg(own, "pid");
  }
  if (!is_set(target)) return py::bool_(true);
  if (!alive(self, target)) return py::bool_(true);
  if (!process.is_none() && process.attr("poll")().is_none()) {
    try {
      process.attr("terminate")();
      process.attr("wait")("timeout"_a = 5);
    } catch (py::error_already_set &e) {
      if (!ordinary(e)) throw;
    }
    if (!process.attr("poll")().is_none()) return py::bool_(true);
  }
  return self.attr("_kill_process_tree")(target);
}

}  // namespace

bool child_lost_its_port(const py::error_already_set &launch_error) {
  if (!support::matches(launch_error, PyExc_RuntimeError)) return false;
  py::object buffer = support::getattr_or(launch_error.value(), kEndedChildLines, py::none());
  if (!PyList_Check(buffer.ptr())) return false;
  // The child has ended, so its reader reaches the end of the pipe at once (unless a process
  // the child left behind keeps the pipe open): its last lines say why it ended.
  py::object clock = support::module_attr("time", "time");
  const double deadline = clock().cast<double>() + 2.0;
  while (reader_runs(buffer) && clock().cast<double>() < deadline) sleep_parked(0.05);
  for (py::handle line : snapshot_lines(buffer)) {
    if (!PyUnicode_Check(line.ptr())) continue;
    for (const char *marker : {"Address already in use", "[Errno 98]"}) {
      if (support::contains(line, py::str(marker))) return true;
    }
  }
  return false;
}

void pause_before_relaunch() {
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_real_distribution<double> seconds(0.0, 0.5);
  sleep_parked(seconds(generator));
}

py::list snapshot_lines(py::handle buffer) {
  return support::steal(PyList_GetSlice(buffer.ptr(), 0, PY_SSIZE_T_MAX));
}

py::object read_abandoned_stream(py::handle stream) {
  if (g_abandoned_streams.count(stream.ptr()) == 0) return py::bytes("");
  if (is_set(stream.attr("closed"))) return py::bytes("");
  support::module_attr("os", "set_blocking")(stream.attr("fileno")(), false);
  py::object data = stream.attr("read")();
  return data.is_none() ? py::object(py::bytes("")) : data;
}

void define_processes(support::ClassBuilder &cls) {
  cls.def("_get_available_port", &get_available_port,
          "The first free port of the pool that no server holds, or None.")
      .def_static("_is_port_available", &is_port_available, py::arg("port"))
      .def_static("_build_process_args", &build_process_args, py::arg("script_path"),
                  py::arg("server_id"), py::arg("utility_name"), py::arg("port"),
                  py::arg("group_name"), py::arg("require_group_name"),
                  py::arg("utility_config"), py::arg("lang") = py::none(),
                  py::arg("studio_url") = py::none(), py::arg("persistent") = false)
      .def("_start_process", &start_process,
           "Launches a utility child with its two output readers; (handle, stderr buffer).",
           py::arg("process_args"), py::arg("port"))
      .def_static("_format_utility_start_error", &format_utility_start_error,
                  py::arg("base_msg"), py::arg("stderr_buffer") = py::none())
      .def("_is_process_alive", &is_process_alive, py::arg("pid"))
      .def("_is_server_pid", &is_server_pid, py::arg("pid"), py::arg("server_id"))
      .def("_kill_process_tree", &kill_process_tree, py::arg("pid"))
      .def("_stop_utility_process", &stop_utility_process, py::arg("process"), py::arg("pid"));
}

}  // namespace solvarin::utility_supervisor_module
