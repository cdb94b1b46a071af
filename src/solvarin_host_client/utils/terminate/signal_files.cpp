// Signal files: where they are, how they are read and written, and the host log lines said
// once of what the folder holds.
#include "terminate.hpp"

#include <solvarin/support/calls.hpp>
#include <solvarin/support/library_own.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>

namespace solvarin::terminate_module {

using namespace solvarin::support::literals;

namespace {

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

py::object cache_dir() { return support::call(global("get_cache_dir"_n)); }

// "terminal_signal/.<id>.ts", the id written as str.format writes it (its str() for an
// exact int).
py::object signal_name(py::handle id) {
  if (!PyLong_CheckExact(id.ptr())) return py::str("terminal_signal/.{}.ts").format(id);
  py::object digits = support::steal(PyObject_Str(id.ptr()));
  py::object head = support::steal(PyUnicode_Concat("terminal_signal/."_n.ptr(), digits.ptr()));
  return support::steal(PyUnicode_Concat(head.ptr(), ".ts"_n.ptr()));
}

constexpr size_t kMaxSignalBytes = 64 * 1024;  // a signal is a few hundred bytes

// The bytes of the signal file at `path`, read as the small regular file a signal is: not
// through a symbolic link, without blocking on a FIFO, at most kMaxSignalBytes. 0 or the
// errno of the failure; `skipped` names what stands there instead of a signal file. Makes
// no Python call.
int read_signal_bytes(const std::string &path, std::string &data, const char *&skipped) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ELOOP) return errno;
    skipped = "a symbolic link";
    return 0;
  }
  int error = 0;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    error = errno;
  } else if ((skipped = not_a_signal(info)) == nullptr) {
    error = read_signal_fd(fd, data, skipped);
  }
  ::close(fd);
  return error;
}

// The JSON value of bytes read from the signal file at `path`, as load_json_file gives it.
std::optional<py::object> parsed(py::handle path, int error, const std::string &data,
                                 const char *skipped) {
  if (error != 0) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
  }
  if (skipped) {
    log_skipped(path, skipped);
    return std::nullopt;
  }
  py::object text = support::steal(
      PyUnicode_DecodeUTF8(data.data(), static_cast<Py_ssize_t>(data.size()), "strict"));
  return global("json").attr("loads")(text);
}

}  // namespace

void init_signal_files() { g_os = new OsLibrary(); }

py::object os_path(const char *name) { return global("os").attr("path").attr(name); }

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

py::object signal_dir() {
  py::object join = join_function(global("os"_n));
  return path_join(join, cache_dir(), "terminal_signal"_n);
}

py::object signal_path(py::handle id) {
  py::object join = join_function(global("os"_n));
  py::object dir = cache_dir();
  return path_join(join, dir, signal_name(id));
}

bool ends_with(py::handle name, const char *tail) {
  if (!PyUnicode_Check(name.ptr())) return false;
  const Py_ssize_t found =
      PyUnicode_Tailmatch(name.ptr(), py::str(tail).ptr(), 0, PY_SSIZE_T_MAX, 1);
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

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

// --- host log lines written once ------------------------------------------------------------

// One entry per signal path (or folder) that met a held lock, a refused lock or an entry
// that is no readable signal; read and set with the GIL held.
bool first_time(const std::string &key) {
  static auto *seen = new std::set<std::string>();  // kept for the process
  return seen->insert(key).second;
}

void log_once(const std::string &key, const py::str &line) {
  if (first_time(key)) support::print(line);
}

void log_skipped(py::handle path, const char *what) {
  log_once("skipped:" + support::fspath(path),
           py::str("Signal file {} skipped: no readable signal ({}).").format(path, what));
}

void print_line(const py::str &head, const py::error_already_set &caught, const char *tail) {
  support::print(py::str("{}{}{}").format(head, py::str(caught.value()), tail));
}

// --- reading a signal file ------------------------------------------------------------------

const char *not_a_signal(const struct stat &info) {
  if (S_ISREG(info.st_mode)) {
    return static_cast<uint64_t>(info.st_size) > kMaxSignalBytes ? "larger than 64 KiB" : nullptr;
  }
  if (S_ISDIR(info.st_mode)) return "a folder";
  if (S_ISFIFO(info.st_mode)) return "a FIFO";
  if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return "a device";
  if (S_ISSOCK(info.st_mode)) return "a socket";
  return "not a regular file";
}

int read_signal_fd(int fd, std::string &data, const char *&skipped) {
  char buffer[8192];
  off_t offset = 0;
  for (;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
    if (got > 0) {
      data.append(buffer, static_cast<size_t>(got));
      offset += got;
      if (data.size() > kMaxSignalBytes) {  // grew while it was read
        skipped = "larger than 64 KiB";
        return 0;
      }
    } else if (got == 0) {
      return 0;
    } else if (errno != EINTR) {
      return errno;
    }
  }
}

namespace {

// The bytes `read(data, skipped)` gives, read with the GIL released, as load_json_file gives
// them. A local file of a few hundred bytes, but the GIL goes all the same: a signal folder
// on a stalled network mount must not stop the interpreter. The thread is marked for the
// interpreter's exit first (the puller's daemon threads read signals at any moment).
template <class Read>
std::optional<py::object> load_json_with(py::handle path, const Read &read) {
  std::string data;
  const char *skipped = nullptr;
  int error;
  {
    support::park_thread_at_exit();
    py::gil_scoped_release release;
    error = read(data, skipped);
  }
  return parsed(path, error, data, skipped);
}

}  // namespace

std::optional<py::object> load_json_file(py::handle path) {
  const std::string bytes = support::fspath(path);
  return load_json_with(path, [&bytes](std::string &data, const char *&skipped) {
    return read_signal_bytes(bytes, data, skipped);
  });
}

std::optional<py::object> load_json_fd(py::handle path, int fd) {
  return load_json_with(path, [fd](std::string &data, const char *&skipped) {
    return read_signal_fd(fd, data, skipped);
  });
}

// --- writing a signal file ------------------------------------------------------------------

// The file's modification time set to `modified` (a time of the module's clock, so that the
// clean-up reads the age of a signal in the clock it judges it by, whatever clock a network
// file system's server keeps); best effort, as the write itself is what counts.
void set_modified(const std::string &path, const struct timespec &modified) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, modified};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

void store_json_file(py::handle path, py::handle value, std::optional<double> modified) {
  const std::string bytes = support::fspath(path);
  struct timespec when {};
  bool known = false;
  if (modified) {
    double whole = 0;
    const double fraction = std::modf(*modified, &whole);
    known = std::isfinite(*modified) && *modified >= 0;
    if (known) {
      when.tv_sec = static_cast<time_t>(whole);
      when.tv_nsec = static_cast<long>(fraction * 1e9);
    }
  } else {
    struct stat before {};
    known = ::stat(bytes.c_str(), &before) == 0;
    when = before.st_mtim;
  }
  std::string text = py::str(global("json").attr("dumps")(value));
  support::atomic_write_file(bytes, text);
  if (known) set_modified(bytes, when);
}

}  // namespace solvarin::terminate_module
