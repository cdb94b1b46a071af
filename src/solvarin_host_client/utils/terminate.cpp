// Cancel and error signals of the measurement host.
//
// A signal is a small JSON file "<cache>/terminal_signal/.<id>.ts" that marks one experiment
// as cancelled or failed for every stage and process of the host. The id is the direct-line
// experiment id for an experiment of the direct line, else the service's job-run id; the
// file's "exp_type" ("direct" or "exp") says which, and every check asks for its own kind,
// so direct experiment 5 and job run 5 never stand for each other.
//
// The module keeps no state: the cache directory is asked for on every call, and every file
// is written whole (a hidden sibling renamed over it). A signal is reported once: the report
// and the mark that follows it (or the removal, in the clean-up) are made under a lock of the
// signal folder, held by one thread of one process of the host at a time, so the stages,
// the puller and the clean-ups of every host on one cache folder never report a cancel
// twice between them.
#include <solvarin/support.hpp>
#include <solvarin/support/calls.hpp>
#include <solvarin/support/library_own.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;
using namespace solvarin::support::literals;

namespace {

constexpr double kMaxAgeSeconds = 10;

PyObject *g_module = nullptr;  // this module, kept for the life of the process

// A name of the module's globals, read at every call so that a rebinding takes effect.
py::object global(const char *name) {
  return support::global(PyModule_GetDict(g_module), name);
}

// The same for an interned name, on the paths every pipeline step takes.
py::object global(py::handle name) {
  return support::global(PyModule_GetDict(g_module), name);
}

// --- paths of signal files ------------------------------------------------------------------
//
// Every stage asks for the signal of its experiment before each step, nearly always to find
// none: the path is os.path.join(get_cache_dir(), name) and the test os.path.exists(path).
// While the functions those two calls reach through the module's `os` are the library's
// own, both run natively, with the results the library calls give (a replaced or wrapped
// function anywhere in that chain, before or after this import, takes the Python calls).

// The library functions of those two calls and what they call in turn, each compared at
// the call with the implementation's own object (never with what a name held at import).
struct OsLibrary {
  support::LibraryFunction join{"posixpath", "join"}, get_sep{"posixpath", "_get_sep"},
      exists{"genericpath", "exists"};
  support::LibraryCFunction stat{"posix", "stat"}, fspath{"posix", "fspath"};
};
const OsLibrary *g_os = nullptr;  // made at import, never destroyed

// `module.name` of a plain module (its dict entry, which the module type's attribute look-up
// finds for these names), or null.
PyObject *entry_of(PyObject *module, py::handle name) {
  return support::plain_module_entry(module, name.ptr());
}

// The global `name` of a library function's module (what the function calls by that name).
PyObject *global_of(py::handle function, py::handle name) {
  return support::dict_entry(PyFunction_GET_GLOBALS(function.ptr()), name.ptr());
}

// Whether os.path.join and os.path.exists, reached through `os`, and the functions they
// call (os.fspath, os.stat, posixpath's separator) are the library's own.
bool is_library_os(py::handle os) {
  PyObject *path = entry_of(os.ptr(), "path"_n);
  if (!path) return false;
  py::handle join = entry_of(path, "join"_n), exists = entry_of(path, "exists"_n);
  if (!g_os->join.is(join) || !g_os->exists.is(exists)) return false;
  return g_os->get_sep.is(global_of(join, "_get_sep"_n)) &&
         g_os->fspath.is(entry_of(global_of(join, "os"_n), "fspath"_n)) &&
         g_os->stat.is(entry_of(global_of(exists, "os"_n), "stat"_n));
}

// os.path.join as the module's `os` gives it at this moment, read before its arguments are
// made (as Python evaluates `os.path.join(get_cache_dir(), ...)`); null while it is the
// library's own.
py::object join_function(py::handle os) {
  if (is_library_os(os)) return {};
  return support::get_attr(support::get_attr(os, "path"_n), "join"_n);
}

// join(dir, name) for a `name` that does not start with "/"; the library's own join of two
// texts is done natively.
py::object path_join(const py::object &join, py::handle dir, py::handle name) {
  if (join) return support::call(join, dir, name);
  if (!PyUnicode_CheckExact(dir.ptr()) || !PyUnicode_CheckExact(name.ptr())) {
    return support::call(support::get_attr(support::get_attr(global("os"_n), "path"_n), "join"_n),
                         dir, name);
  }
  const Py_ssize_t length = PyUnicode_GET_LENGTH(dir.ptr());
  if (length == 0 || PyUnicode_READ_CHAR(dir.ptr(), length - 1) == '/') {
    return support::steal(PyUnicode_Concat(dir.ptr(), name.ptr()));
  }
  py::object separated = support::steal(PyUnicode_Concat(dir.ptr(), "/"_n.ptr()));
  return support::steal(PyUnicode_Concat(separated.ptr(), name.ptr()));
}

// os.path.exists(path). The library's own on a text: whether stat(2) succeeds, a path that
// cannot be encoded or holds a NUL answered with False (os.stat raises ValueError for it).
bool path_exists(py::handle path) {
  py::object os = global("os"_n);
  if (!PyUnicode_CheckExact(path.ptr()) || !is_library_os(os)) {
    return support::truth(
        support::call(support::get_attr(support::get_attr(os, "path"_n), "exists"_n), path));
  }
  PyObject *encoded = PyUnicode_EncodeFSDefault(path.ptr());
  if (!encoded) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
  }
  py::object bytes = support::steal(encoded);
  const char *text = PyBytes_AS_STRING(encoded);
  if (std::strlen(text) != static_cast<size_t>(PyBytes_GET_SIZE(encoded))) return false;
  // With the GIL held, as the file reads below: one stat of a local path.
  struct stat info {};
  return ::stat(text, &info) == 0;
}

py::object cache_dir() { return support::call(global("get_cache_dir"_n)); }

py::object signal_dir() {
  py::object join = join_function(global("os"_n));
  return path_join(join, cache_dir(), "terminal_signal"_n);
}

// "terminal_signal/.<id>.ts", the id written as str.format writes it (its str() for an
// exact int).
py::object signal_name(py::handle id) {
  if (!PyLong_CheckExact(id.ptr())) return py::str("terminal_signal/.{}.ts").format(id);
  py::object digits = support::steal(PyObject_Str(id.ptr()));
  py::object head = support::steal(PyUnicode_Concat("terminal_signal/."_n.ptr(), digits.ptr()));
  return support::steal(PyUnicode_Concat(head.ptr(), ".ts"_n.ptr()));
}

py::object signal_path(py::handle id) {
  py::object join = join_function(global("os"_n));
  py::object dir = cache_dir();
  return path_join(join, dir, signal_name(id));
}

py::object os_path(const char *name) {
  return global("os").attr("path").attr(name);
}

// The whole file as bytes; 0 or the errno of the failure.
int read_file(const std::string &path, std::string &data) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = 0;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    error = errno;
  } else if (S_ISDIR(info.st_mode)) {
    error = EISDIR;  // as open() refuses a directory
  } else {
    char buffer[8192];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0) {
        data.append(buffer, static_cast<size_t>(got));
      } else if (got == 0) {
        break;
      } else if (errno != EINTR) {
        error = errno;
        break;
      }
    }
  }
  ::close(fd);
  return error;
}

// The JSON value of a signal file read as UTF-8 text; the errors of open(), the decoding
// and json.loads are raised as they are.
py::object load_json_file(py::handle path) {
  const std::string bytes = support::fspath(path);
  // Read with the GIL held: signal files are a few hundred bytes, and the daemon threads of
  // the puller call this at any moment, also while the interpreter exits (a thread taking
  // the GIL back then would be ended inside the release guard's destructor).
  std::string data;
  const int error = read_file(bytes, data);
  if (error != 0) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
  }
  py::object text = support::steal(
      PyUnicode_DecodeUTF8(data.data(), static_cast<Py_ssize_t>(data.size()), "strict"));
  return global("json").attr("loads")(text);
}

void store_json_file(py::handle path, py::handle value) {
  std::string text = py::str(global("json").attr("dumps")(value));
  support::atomic_write_file(support::fspath(path), text);
}

bool ends_with_ts(py::handle name) {
  if (!PyUnicode_Check(name.ptr())) return false;
  const Py_ssize_t found =
      PyUnicode_Tailmatch(name.ptr(), py::str(".ts").ptr(), 0, PY_SSIZE_T_MAX, 1);
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

void require_text(py::handle value, const char *name) {
  support::require_exact(value, &PyUnicode_Type, name);
}

bool is_text(py::handle value, const char *text) {
  return support::compare(value, py::str(text), Py_EQ);
}

bool is_exception(const py::error_already_set &caught) {
  return support::matches(caught, PyExc_Exception);
}

void print_line(const py::str &head, const py::error_already_set &caught, const char *tail = "") {
  support::print(py::str("{}{}{}").format(head, py::str(caught.value()), tail));
}

// The signal folder locked (flock(2) on the folder itself) for one report: one holder at a
// time among the threads and processes of the host. The wait lets the GIL go, through
// fcntl.flock parked at exit (a daemon thread may wait here while the interpreter exits);
// the release never waits.
class ReportLock {
 public:
  explicit ReportLock(py::handle dir) {
    const std::string path = support::fspath(dir);
    fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, dir.ptr());
      throw py::error_already_set();
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    try {
      if (errno != EWOULDBLOCK) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, dir.ptr());
        throw py::error_already_set();
      }
      support::call_parking_at_exit(global("fcntl").attr("flock"),
                                    py::make_tuple(fd_, LOCK_EX));
    } catch (...) {
      ::close(fd_);
      throw;
    }
  }
  ~ReportLock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  ReportLock(const ReportLock &) = delete;
  ReportLock &operator=(const ReportLock &) = delete;

 private:
  int fd_ = -1;
};

// --- one signal -----------------------------------------------------------------------------

void write_terminate_signal(py::object exp_id, py::object direct_exp_id, py::object terminate_type,
                            py::object message) {
  exp_id = support::real_as_int_or_none(exp_id, "exp_id");
  direct_exp_id = support::real_as_int_or_none(direct_exp_id, "direct_exp_id");
  require_text(terminate_type, "terminate_type");
  require_text(message, "message");
  try {
    const bool direct = !direct_exp_id.is_none();
    py::object id = direct ? direct_exp_id : exp_id;
    if (support::truth(global("check_terminate_signal")(exp_id, direct_exp_id))) return;
    py::object dir = signal_dir();
    if (!path_exists(dir)) global("os").attr("makedirs")(dir, "exist_ok"_a = true);
    py::dict record;
    record["cancel_id"] = id;
    record["time"] = global("time").attr("time")();
    record["type"] = terminate_type;
    record["message"] = message;
    record["exp_type"] = direct ? "direct" : "exp";
    record["uploaded"] = false;
    store_json_file(signal_path(id), record);
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
    print_line(py::str("Failed to write terminate signal to file: "), caught, ".");
  }
}

// The signal as parsed, or None when the file could not be read or parsed (it still counts
// as a signal then: only an outside writer leaves such a file).
struct Reading {
  py::object value;
  bool ok = false;
};

Reading read_signal(py::handle path) {
  try {
    return {load_json_file(path), true};
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
    return {};
  }
}

// Whether a parsed signal is of the kind asked for: "direct" for a direct-line id, anything
// else for a job-run id. What cannot be told counts as a match.
bool of_kind(const Reading &reading, bool direct) {
  if (!reading.ok || !PyDict_Check(reading.value.ptr())) return true;
  PyObject *type = PyDict_GetItemWithError(reading.value.ptr(), py::str("exp_type").ptr());
  if (!type && PyErr_Occurred()) throw py::error_already_set();
  const bool is_direct = type && is_text(type, "direct");
  return is_direct == direct;
}

// Whether a parsed signal was reported already (its "uploaded" is true).
bool is_marked(const Reading &reading) {
  if (!reading.ok || !PyDict_Check(reading.value.ptr())) return false;
  PyObject *uploaded = PyDict_GetItemWithError(reading.value.ptr(), py::str("uploaded").ptr());
  if (!uploaded && PyErr_Occurred()) throw py::error_already_set();
  return uploaded && support::truth(uploaded);
}

// The signal at `path` marked reported: its record written again with "uploaded" true.
// A failure leaves it unmarked, to be reported again.
void mark_reported(py::handle path, const py::object &record) {
  try {
    record["uploaded"] = true;
    store_json_file(path, record);
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
  }
}

// Sends the signal's status through upload_cancel_status and, when that went through, marks
// the file reported; when the signal cannot be read or the report fails, a job run is set to
// CANCELED instead (that call's own error reaches the caller) and the file stays unmarked.
void report_signal(py::handle path, const Reading &reading, py::handle exp_id,
                   py::handle direct_client, py::handle group_name) {
  if (reading.ok) {
    try {
      py::object record = reading.value;
      py::object cancel_id = record["cancel_id"];
      py::object message = record["message"];
      py::object type = record["type"];
      py::object exp_type = record["exp_type"];
      if (support::truth(global("upload_cancel_status")(cancel_id, type, exp_type, message,
                                                         direct_client, group_name))) {
        mark_reported(path, record);
      }
      return;
    } catch (py::error_already_set &caught) {
      if (!is_exception(caught)) throw;
    }
  }
  if (!exp_id.is_none()) global("upload_job_run_status")(exp_id, global("CANCELED"));
}

bool check_terminate_signal(py::object exp_id, py::object direct_exp_id, py::object upload_status,
                            py::object direct_client, py::object group_name) {
  exp_id = support::real_as_int_or_none(exp_id, "exp_id");
  direct_exp_id = support::real_as_int_or_none(direct_exp_id, "direct_exp_id");
  support::require_exact_or_none(group_name, &PyUnicode_Type, "group_name");
  const bool direct = !direct_exp_id.is_none();
  if (!direct && exp_id.is_none()) {
    support::raise(PyExc_RuntimeError,
                   "exp_id and direct_exp_id cannot all be None while checking terminal signal.");
  }
  py::object path = signal_path(direct ? direct_exp_id : exp_id);
  if (!path_exists(path)) return false;
  if (!support::truth(upload_status)) return of_kind(read_signal(path), direct);
  // Read again under the lock: another reporter may have marked or removed it meanwhile.
  ReportLock lock(signal_dir());
  if (!path_exists(path)) return true;
  const Reading reading = read_signal(path);
  if (!of_kind(reading, direct)) return false;
  if (!is_marked(reading)) report_signal(path, reading, exp_id, direct_client, group_name);
  return true;
}

py::object get_terminate_signal(py::object exp_id) {
  exp_id = support::real_as_int(exp_id, "exp_id");
  try {
    py::object path = signal_path(exp_id);
    if (!path_exists(path)) return py::none();
    return load_json_file(path);
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
    print_line(py::str("Failed to get terminate signal from file: "), caught, ".");
    return py::none();
  }
}

void remove_terminate_signal(py::object exp_id) {
  exp_id = support::real_as_int(exp_id, "exp_id");
  try {
    global("os").attr("remove")(signal_path(exp_id));
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
    print_line(py::str("Failed to remove terminate signal from file: "), caught, ".");
  }
}

// --- all signals ----------------------------------------------------------------------------

// `dir` joined with a name of its listing, as os.path.join does.
py::str prefix_of(py::handle dir) {
  py::str text = py::str(dir);
  if (PyUnicode_GetLength(text.ptr()) == 0 || support::truth(text.attr("endswith")("/"))) {
    return text;
  }
  return py::str(text + py::str("/"));
}

py::str joined(const py::str &prefix, py::handle name) {
  py::object path = support::steal(PyUnicode_Concat(prefix.ptr(), name.ptr()));
  return py::reinterpret_borrow<py::str>(path);
}

py::dict list_terminate_signal() {
  py::object dir = signal_dir();
  if (!path_exists(dir)) global("os").attr("mkdir")(dir);
  py::object names = global("os").attr("listdir")(dir);
  const py::str prefix = prefix_of(dir);
  py::dict listing;
  for (py::handle name : names) {
    if (!ends_with_ts(name)) continue;
    listing[name] = load_json_file(joined(prefix, name));
  }
  return listing;
}

py::object status_of(py::handle terminate_type) {
  return global(is_text(terminate_type, "ERROR") ? "ERROR" : "CANCELED");
}

bool upload_cancel_status(py::object cancel_id, py::object terminate_type, py::object exp_type,
                          py::object message, py::object direct_client, py::object group_name) {
  cancel_id = support::real_as_int(cancel_id, "cancel_id");
  require_text(terminate_type, "terminate_type");
  require_text(exp_type, "exp_type");
  require_text(message, "message");
  support::require_exact_or_none(group_name, &PyUnicode_Type, "group_name");
  py::object status = status_of(terminate_type);
  if (is_text(exp_type, "direct")) {
    if (direct_client.is_none() || group_name.is_none()) return false;
    try {
      direct_client.attr("upload_result")("direct_exp_id"_a = cancel_id, "status"_a = status,
                                          "message"_a = message, "group_name"_a = group_name);
      return true;
    } catch (py::error_already_set &caught) {
      if (!is_exception(caught)) throw;
      print_line(py::str("Failed to upload cancel status to direct client: "), caught);
      return false;
    }
  }
  bool status_uploaded = false;
  try {
    global("upload_job_run_status")(cancel_id, status);
    status_uploaded = true;
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
    print_line(py::str("Failed to upload job run status: "), caught);
  }
  if (PyUnicode_GetLength(message.ptr()) == 0) return status_uploaded;
  const char *level = is_text(terminate_type, "ERROR") ? "error" : "message";
  try {
    global("add_job_run_msg")(cancel_id, "message_level"_a = level, "message"_a = message);
    return true;
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
    print_line(py::str("Failed to upload error message to exp {}: ").format(cancel_id), caught);
  }
  try {
    global("add_job_run_msg")(cancel_id, "message_level"_a = "error",
                              "message"_a = py::str("Error occurred: ") + message);
    return true;
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
    print_line(py::str("Failed to upload fallback error message to exp {}: ").format(cancel_id),
               caught);
  }
  return status_uploaded;
}

void mark_terminate_signal_uploaded(py::object cancel_id) {
  cancel_id = support::real_as_int(cancel_id, "cancel_id");
  try {
    py::object path = signal_path(cancel_id);
    if (!path_exists(path)) return;
    mark_reported(path, load_json_file(path));
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
  }
}

// One old signal file, under the report lock: deleted when marked, else reported without a
// direct-line client and deleted when the report went through.
void clean_up_one(py::handle dir, py::handle path) {
  try {
    ReportLock lock(dir);
    if (!path_exists(path)) return;  // another clean-up took it meanwhile
    py::object record = load_json_file(path);
    py::object cancel_id = record["cancel_id"];
    py::object message = record["message"];
    py::object type = record["type"];
    py::object exp_type = record["exp_type"];
    py::object uploaded = record.attr("get")("uploaded", false);
    if (support::truth(uploaded)) {
      global("os").attr("remove")(path);
      return;
    }
    try {
      if (support::truth(
              global("upload_cancel_status")(cancel_id, type, exp_type, message, py::none()))) {
        global("os").attr("remove")(path);
      }
    } catch (py::error_already_set &caught) {
      if (!is_exception(caught)) throw;
    }
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
    support::print(py::str("Remove {} failed ({}).").format(path, py::str(caught.value())));
  }
}

void cleanup_old_ts_files() {
  py::object dir = signal_dir();
  if (!path_exists(dir)) return;
  const double threshold = global("time").attr("time")().cast<double>() - kMaxAgeSeconds;
  py::object names = global("os").attr("listdir")(dir);
  const py::str prefix = prefix_of(dir);
  for (py::handle name : names) {
    if (!ends_with_ts(name)) continue;
    py::str path = joined(prefix, name);
    if (!support::truth(os_path("isfile")(path))) continue;
    double modified;
    try {
      modified = os_path("getmtime")(path).cast<double>();
    } catch (py::error_already_set &caught) {
      if (!is_exception(caught)) throw;
      continue;
    }
    if (!(modified < threshold)) continue;
    clean_up_one(dir, path);
  }
}

}  // namespace

SOLVARIN_MODULE(terminate, m) {
  g_module = Py_NewRef(m.ptr());
  for (const char *name : {"fcntl", "json", "os", "time"}) m.attr(name) = py::module_::import(name);
  support::import_names(m, "solvarin_client.com.job_run",
                        {"upload_job_run_status", "add_job_run_msg"});
  support::import_names(m, "solvarin_client.utils.run_status", {"CANCELED", "ERROR"});
  support::import_names(m, "solvarin_host_client.direct_fleet", {"DirectLineWorkerClient"});
  support::import_names(m, "solvarin_host_client.utils.local", {"get_cache_dir"});
  g_os = new OsLibrary();

  support::def(m, "write_terminate_signal", &write_terminate_signal,
               "Marks an experiment as terminated for the whole host: writes the signal file "
               "of `direct_exp_id` (or, without one, of `exp_id`) unless a signal of that kind "
               "exists. Failures are printed, not raised.",
               py::arg("exp_id"), py::arg("direct_exp_id"), py::arg("terminate_type"),
               py::arg("message") = "");
  // Called by every stage before each step: bound without pybind11's dispatcher.
  support::FastSignature check_signature{
      "check_terminate_signal",
      {"exp_id", "direct_exp_id", "upload_status", "direct_client", "group_name"}, 0};
  check_signature.default_texts = {"None", "None", "False", "None", "None"};
  m.attr("check_terminate_signal") = support::make_fast_function(
      {"check_terminate_signal", "check_terminate_signal", py::str(m.attr("__name__"))},
      std::move(check_signature),
      [](const py::handle *bound) {
        auto given = [bound](size_t i, py::handle absent) {
          return support::borrow(bound[i] ? bound[i] : absent);
        };
        return py::bool_(check_terminate_signal(given(0, Py_None), given(1, Py_None),
                                                given(2, Py_False), given(3, Py_None),
                                                given(4, Py_None)));
      },
      py::str("True when a signal of the given kind exists (a direct-line one for "
              "`direct_exp_id`, else a job-run one for `exp_id`); with `upload_status` a "
              "signal not reported yet is also reported, and marked reported when the "
              "report went through."));
  support::def(m, "get_terminate_signal", &get_terminate_signal,
               "The parsed signal file of id `exp_id`, or None.", py::arg("exp_id"));
  support::def(m, "remove_terminate_signal", &remove_terminate_signal,
               "Deletes the signal file of id `exp_id`; failures are printed.", py::arg("exp_id"));
  support::def(m, "list_terminate_signal", &list_terminate_signal,
               "Every signal file of the host: file name -> parsed content, in listing order.");
  support::def(m, "upload_cancel_status", &upload_cancel_status,
               "Reports one signal as the final status of its experiment: to the direct-line "
               "server for a \"direct\" signal, else to the service (status, then message). "
               "True when the report (or part of it) went through.",
               py::arg("cancel_id"), py::arg("terminate_type"), py::arg("exp_type"),
               py::arg("message"), py::arg("direct_client") = py::none(),
               py::arg("group_name") = py::none());
  support::def(m, "_mark_terminate_signal_uploaded", &mark_terminate_signal_uploaded,
               "Records in the signal file of `cancel_id` that it was reported.",
               py::arg("cancel_id"));
  support::def(m, "cleanup_old_ts_files", &cleanup_old_ts_files,
               "Deletes the signals older than 10 s that are marked as reported or that are "
               "reported now with success.");
}
