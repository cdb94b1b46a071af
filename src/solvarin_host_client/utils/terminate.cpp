// Cancel and error signals of the measurement host.
//
// A signal is a small JSON file "<cache>/terminal_signal/.<id>.ts" that marks one experiment
// as cancelled or failed for every stage and process of the host. The id is the direct-line
// experiment id for an experiment of the direct line, else the service's job-run id; the
// file's "exp_type" ("direct" or "exp") says which, and every check asks for its own kind,
// so direct experiment 5 and job run 5 never stand for each other.
//
// The cache directory is asked for on every call, and every file is written whole (a hidden
// sibling renamed over it). A signal is reported once across the stages, the puller and the
// clean-ups of every host on one cache folder: the report is claimed in the signal's record
// under a lock of that one signal, made with no lock held, and marked (or its claim dropped)
// under the lock again (see "claims" below). No wait for a lock lasts past a second. The
// only state kept is which host log lines were written already.
#include <solvarin/support.hpp>
#include <solvarin/support/calls.hpp>
#include <solvarin/support/library_own.hpp>
#include <solvarin/support/process_alive.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>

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

// --- host log lines written once ------------------------------------------------------------

// Whether the line about `key` is yet to be written by this process; read and set with the
// GIL held. One entry per signal path (or folder) that met a held lock, a refused lock or an
// unreadable file.
bool first_time(const std::string &key) {
  static auto *seen = new std::set<std::string>();  // kept for the process
  return seen->insert(key).second;
}

void log_once(const std::string &key, const py::str &line) {
  if (first_time(key)) support::print(line);
}

// --- reading a signal file ------------------------------------------------------------------

constexpr size_t kMaxSignalBytes = 64 * 1024;  // a signal is a few hundred bytes

// What stands at a signal path when it is no signal file to read, for the host log.
const char *not_a_signal(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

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
  } else if (S_ISDIR(info.st_mode)) {
    error = EISDIR;  // as open() refuses a directory
  } else if (!S_ISREG(info.st_mode)) {
    skipped = not_a_signal(info.st_mode);
  } else if (static_cast<uint64_t>(info.st_size) > kMaxSignalBytes) {
    skipped = "larger than 64 KiB";
  } else {
    char buffer[8192];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0) {
        data.append(buffer, static_cast<size_t>(got));
        if (data.size() > kMaxSignalBytes) {  // grew while it was read
          skipped = "larger than 64 KiB";
          break;
        }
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

// The JSON value of a signal file read as UTF-8 text, or nothing when what stands at the
// path is no signal file to read (a FIFO, a symbolic link, a device, a file past 64 KiB):
// that is skipped as "no readable signal" and named once in the host log. The errors of
// open(), the decoding and json.loads are raised as they are.
std::optional<py::object> load_json_file(py::handle path) {
  const std::string bytes = support::fspath(path);
  std::string data;
  const char *skipped = nullptr;
  int error;
  {
    // A local file of a few hundred bytes, but the GIL goes all the same: a signal folder
    // on a stalled network mount must not stop the interpreter. The thread is marked for
    // the interpreter's exit first (the puller's daemon threads read signals at any moment).
    support::park_thread_at_exit();
    py::gil_scoped_release release;
    error = read_signal_bytes(bytes, data, skipped);
  }
  if (error != 0) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
  }
  if (skipped) {
    log_once("skipped:" + bytes,
             py::str("Signal file {} skipped: no readable signal ({}).").format(path, skipped));
    return std::nullopt;
  }
  py::object text = support::steal(
      PyUnicode_DecodeUTF8(data.data(), static_cast<Py_ssize_t>(data.size()), "strict"));
  return global("json").attr("loads")(text);
}

void store_json_file(py::handle path, py::handle value) {
  std::string text = py::str(global("json").attr("dumps")(value));
  support::atomic_write_file(support::fspath(path), text);
}

// The same for a claim written or dropped: the file keeps its modification time, by which
// the clean-up tells an old signal.
void store_keeping_time(py::handle path, py::handle value) {
  const std::string bytes = support::fspath(path);
  struct stat before {};
  const bool known = ::stat(bytes.c_str(), &before) == 0;
  store_json_file(path, value);
  if (!known) return;
  const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
  ::utimensat(AT_FDCWD, bytes.c_str(), times, 0);
}

bool ends_with(py::handle name, const char *tail) {
  if (!PyUnicode_Check(name.ptr())) return false;
  const Py_ssize_t found =
      PyUnicode_Tailmatch(name.ptr(), py::str(tail).ptr(), 0, PY_SSIZE_T_MAX, 1);
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

bool ends_with_ts(py::handle name) { return ends_with(name, ".ts"); }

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

// --- the lock of one signal -----------------------------------------------------------------
//
// Each signal has a lock of its own: flock(2) on the file "<signal file>.lock" beside it,
// held only while a reporter reads the signal and writes its claim or its mark, never across
// a report. A wait for it has a bound; a file system that takes no locks leaves every
// reporter to the claims alone.

constexpr double kLockWaitSeconds = 1.0;

// The errors with which a file system says it takes no locks (or no lock file can be made
// in the signal folder): the report goes on without the lock.
bool refuses_locks(int error) {
  return error == ENOLCK || error == EBADF || error == EOPNOTSUPP || error == ENOTSUP ||
         error == ENOSYS || error == EACCES || error == EPERM || error == EROFS;
}

// flock(fd, LOCK_EX | LOCK_NB): 0, or the errno of the failure. Through the module's
// `fcntl.flock` when that is not the library's own (a file system's refusal is reproduced
// there); natively otherwise.
int try_lock(int fd) {
  static const support::LibraryCFunction library_flock{"fcntl", "flock"};
  py::object flock = support::get_attr(global("fcntl"_n), "flock"_n);
  if (library_flock.is(flock)) return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
  try {
    support::call(flock, py::int_(fd), py::int_(LOCK_EX | LOCK_NB));
    return 0;
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_OSError)) throw;
    py::object error = support::get_attr(caught.value(), "errno"_n);
    if (!PyLong_Check(error.ptr())) throw;
    return error.cast<int>();
  }
}

enum class LockState {
  held,     // this reporter alone reads and writes the signal
  busy,     // another holder kept it past the bound
  refused,  // the file system takes no locks: go on without
};

class SignalLock {
 public:
  // Waits at most `wait_seconds`, with the GIL released between tries. A holder that
  // removed the lock file before letting it go leaves the waiter a lock of nothing: the
  // lock counts only while the file locked is the one the path names.
  SignalLock(py::handle signal_path, double wait_seconds) {
    path_ = support::fspath(signal_path) + ".lock";
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(wait_seconds));
    double pause = 0.001;
    try {
      while (!try_once()) {
        const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        if (left <= 0) {
          release();
          return;  // busy
        }
        support::sleep_interruptible(std::min(pause, left));
        pause = std::min(pause * 2, 0.02);
      }
    } catch (...) {
      release();
      throw;
    }
  }
  ~SignalLock() { release(); }
  SignalLock(const SignalLock &) = delete;
  SignalLock &operator=(const SignalLock &) = delete;

  LockState state() const { return state_; }
  int refusal() const { return refusal_; }

 private:
  void refuse(int error) {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
      ::unlink(path_.c_str());  // made for a lock that cannot be had: nobody waits on it
    }
    state_ = LockState::refused;
    refusal_ = error;
  }
  // Lets the lock go; a lock held is removed first, so that the folder keeps no lock file
  // of a signal nobody reports (a waiter on the removed file sees that it is gone).
  void release() {
    if (fd_ < 0) return;
    if (state_ == LockState::held) ::unlink(path_.c_str());
    ::flock(fd_, LOCK_UN);  // also for a copy a fork made of the descriptor
    ::close(fd_);
    fd_ = -1;
  }
  // One try: true when the lock is held or refused (the state says which), false while it is
  // held elsewhere.
  bool try_once() {
    if (fd_ < 0) {
      fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
      if (fd_ < 0) {
        if (!refuses_locks(errno) && errno != ELOOP) raise_for_path(errno);
        refuse(errno);
        return true;
      }
    }
    const int error = try_lock(fd_);
    if (error == EWOULDBLOCK) return false;
    if (error != 0) {
      if (!refuses_locks(error)) raise_for_path(error);
      refuse(error);
      return true;
    }
    struct stat locked {}, named {};
    if (::fstat(fd_, &locked) == 0 && ::stat(path_.c_str(), &named) == 0 &&
        locked.st_dev == named.st_dev && locked.st_ino == named.st_ino) {
      state_ = LockState::held;
      return true;
    }
    release();  // removed meanwhile by its holder: the next try locks the file there now
    return false;
  }
  [[noreturn]] void raise_for_path(int error) {
    release();
    errno = error;
    py::str path = support::steal(PyUnicode_DecodeFSDefaultAndSize(
        path_.data(), static_cast<Py_ssize_t>(path_.size())));
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
  }

  std::string path_;
  int fd_ = -1;
  LockState state_ = LockState::busy;
  int refusal_ = 0;
};

// The lock of the signal at `path`, with the host log told once of a lock held past its
// bound (per signal) or refused (per folder).
// `settling`: the lock of a reporter that has claimed the signal already, which goes on
// without the lock when it is held past the bound.
std::unique_ptr<SignalLock> lock_signal(py::handle path, double wait_seconds = kLockWaitSeconds,
                                        bool settling = false) {
  auto lock = std::make_unique<SignalLock>(path, wait_seconds);
  if (lock->state() == LockState::busy) {
    log_once("busy:" + support::fspath(path),
             py::str(settling ? "The lock of signal {} is held elsewhere: the outcome of its "
                                "report is written without it."
                              : "The lock of signal {} is held elsewhere: its report is left "
                                "to a later check.")
                 .format(path));
  } else if (lock->state() == LockState::refused) {
    py::object dir = os_path("dirname")(path);
    log_once("refused:" + support::fspath(dir),
             py::str("The signal folder {} takes no locks ({}): signals are reported "
                     "without them.")
                 .format(dir, std::strerror(lock->refusal())));
  }
  return lock;
}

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

// The signal as parsed, or None when the file could not be read or parsed, or is no signal
// file to read (it still counts as a signal then: only an outside writer leaves such a file).
struct Reading {
  py::object value;
  bool ok = false;
};

Reading read_signal(py::handle path) {
  try {
    std::optional<py::object> loaded = load_json_file(path);
    if (!loaded) return {};
    return {std::move(*loaded), true};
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

// Whether a parsed record was reported already (its "uploaded" is true).
bool record_marked(py::handle record) {
  if (!PyDict_Check(record.ptr())) return false;
  PyObject *uploaded = PyDict_GetItemWithError(record.ptr(), py::str("uploaded").ptr());
  if (!uploaded && PyErr_Occurred()) throw py::error_already_set();
  return uploaded && support::truth(uploaded);
}

bool is_marked(const Reading &reading) { return reading.ok && record_marked(reading.value); }

// --- claims ---------------------------------------------------------------------------------
//
// A report is claimed, not held. Under the signal's lock, a reporter that finds the signal
// neither marked nor claimed writes its claim into the record (member "claim": who, as
// process, thread, boot, pid namespace and start time, and when) and lets the lock go; it
// reports with no lock held; then it takes the lock again to mark the signal reported (the
// clean-up: to remove it), or to drop its claim when the report failed, so that the signal
// is reported again later. A claim whose reporter no longer runs, or older than a report can
// take, counts as none.

// The longest a report can take: up to three service calls, each within the request
// layer's time-outs (10 s to connect, 120 s to read).
constexpr double kClaimLifetimeSeconds = 3 * (10 + 120);

// How long a clean-up waits for a signal's lock: it runs at every poll, so a held lock is
// left to the next one at once.
constexpr double kCleanUpLockWaitSeconds = 0.1;

double wall_clock() { return global("time"_n).attr("time")().cast<double>(); }

py::dict new_claim() {
  const support::ProcessIdentity self = support::this_process();
  py::dict claim;
  claim["pid"] = py::int_(static_cast<long long>(self.pid));
  claim["tid"] = py::int_(static_cast<long long>(::gettid()));
  claim["boot"] = py::str(self.boot);
  claim["pid_ns"] = py::int_(self.pid_namespace);
  claim["start"] = py::int_(self.start);
  claim["time"] = global("time"_n).attr("time")();
  return claim;
}

// A member of a claim that is a whole number of 0 up; 0 when it is anything else.
uint64_t claim_number(PyObject *claim, const char *key) {
  PyObject *value = PyDict_GetItemString(claim, key);
  if (!value || !PyLong_CheckExact(value)) return 0;
  const unsigned long long number = PyLong_AsUnsignedLongLong(value);
  if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return 0;
  }
  return number;
}

// Whether the record holds a claim that keeps other reporters off: one written less than a
// report's time-outs ago by a reporter that may still run.
bool claim_counts(py::handle record) {
  if (!PyDict_Check(record.ptr())) return false;
  PyObject *claim = PyDict_GetItemString(record.ptr(), "claim");
  if (!claim || !PyDict_Check(claim)) return false;
  PyObject *time = PyDict_GetItemString(claim, "time");
  if (!time || PyBool_Check(time) || !(PyFloat_Check(time) || PyLong_Check(time))) return false;
  const double at = PyFloat_AsDouble(time);
  if (at == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  const double age = wall_clock() - at;
  if (!(std::fabs(age) < kClaimLifetimeSeconds)) return false;  // also a NaN
  support::ProcessIdentity owner;
  const uint64_t pid = claim_number(claim, "pid");
  owner.pid = pid <= static_cast<uint64_t>(std::numeric_limits<pid_t>::max())
                  ? static_cast<pid_t>(pid)
                  : 0;
  PyObject *boot = PyDict_GetItemString(claim, "boot");
  if (boot && PyUnicode_CheckExact(boot)) {
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(boot, &size);
    if (text) owner.boot.assign(text, static_cast<size_t>(size));
    else PyErr_Clear();
  }
  owner.pid_namespace = claim_number(claim, "pid_ns");
  owner.start = claim_number(claim, "start");
  return support::process_liveness(owner) != support::Liveness::gone;
}

bool is_claimed(const Reading &reading) { return reading.ok && claim_counts(reading.value); }

// The record without its claim; marked reported when `marked`.
py::dict settled(py::handle record, bool marked) {
  py::dict copy = support::copy_dict(record);
  if (PyDict_DelItemString(copy.ptr(), "claim") != 0) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
  }
  if (marked) copy["uploaded"] = true;
  return copy;
}

// The claim written into the record at `path`. One that cannot be written is no reason to
// leave the signal unreported: the report goes ahead all the same.
void write_claim(py::handle path, py::handle record, py::handle claim) {
  try {
    py::dict copy = support::copy_dict(record);
    copy["claim"] = claim;
    store_keeping_time(path, copy);
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
  }
}

// What a report sends: the record's four members, or nothing when the record does not hold
// them (the report's fallback applies then).
struct Report {
  py::object cancel_id, type, exp_type, message;
};

Report report_of(py::handle record) {
  // Read in this order, so that a record short of several names the first one missing.
  py::object cancel_id = record[py::str("cancel_id")];
  py::object message = record[py::str("message")];
  py::object type = record[py::str("type")];
  py::object exp_type = record[py::str("exp_type")];
  return {cancel_id, type, exp_type, message};
}

std::optional<Report> report_of(const Reading &reading) {
  if (!reading.ok || !PyDict_Check(reading.value.ptr())) return std::nullopt;
  try {
    return report_of(reading.value);
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
    return std::nullopt;
  }
}

// After the report, under the signal's lock again: a report that went through marks the
// signal reported (`remove`: removes it); one that failed drops the
// claim, while it is still this reporter's, so that the signal is reported again later. A
// lock held past its bound does not keep this from being written: the claim has kept every
// other reporter off the signal meanwhile.
void settle(py::handle path, py::handle claim, bool reported, bool remove) {
  try {
    std::unique_ptr<SignalLock> lock = lock_signal(path, kLockWaitSeconds, true);
    if (!path_exists(path)) return;
    if (reported && remove) {
      global("os").attr("remove")(path);
      return;
    }
    std::optional<py::object> loaded = load_json_file(path);
    if (!loaded || !PyDict_Check(loaded->ptr())) return;
    const py::object &record = *loaded;
    if (reported) {
      if (!record_marked(record)) store_json_file(path, settled(record, true));
      return;
    }
    PyObject *current = PyDict_GetItemString(record.ptr(), "claim");
    if (current && support::compare(current, claim, Py_EQ)) {
      store_keeping_time(path, settled(record, false));
    }
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
  }
}

// upload_cancel_status for a claimed report; true when it went through. Whatever escapes it
// leaves the claim dropped first.
bool send_report(py::handle path, const Report &report, py::handle claim,
                 py::handle direct_client, py::handle group_name, bool remove) {
  bool reported = false;
  try {
    py::object upload = global("upload_cancel_status");
    reported = support::truth(remove ? upload(report.cancel_id, report.type, report.exp_type,
                                              report.message, py::none())
                                     : upload(report.cancel_id, report.type, report.exp_type,
                                              report.message, direct_client, group_name));
  } catch (...) {
    settle(path, claim, false, remove);
    throw;
  }
  settle(path, claim, reported, remove);
  return reported;
}

// The fallback of a check whose signal cannot be reported: a job run is set to CANCELED
// (that call's own error reaches the caller).
void cancel_job_run(py::handle exp_id) {
  if (!exp_id.is_none()) global("upload_job_run_status")(exp_id, global("CANCELED"));
}

// The report of the check with `upload_status`, for a signal of the kind asked for that was
// neither marked nor claimed when the check looked; answers the check.
bool report_once(py::handle path, bool direct, py::handle exp_id, py::handle direct_client,
                 py::handle group_name) {
  std::optional<Report> report;
  py::object claim;
  {
    std::unique_ptr<SignalLock> lock = lock_signal(path);
    if (lock->state() == LockState::busy) return of_kind(read_signal(path), direct);
    // Read again under the lock: another reporter may have claimed, marked or removed it.
    if (!path_exists(path)) return true;
    const Reading reading = read_signal(path);
    if (!of_kind(reading, direct)) return false;
    if (is_marked(reading) || is_claimed(reading)) return true;
    report = report_of(reading);
    if (report) {
      claim = new_claim();
      write_claim(path, reading.value, claim);
    }
  }
  if (!report) {
    cancel_job_run(exp_id);
    return true;
  }
  try {
    send_report(path, *report, claim, direct_client, group_name, false);
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
    cancel_job_run(exp_id);
  }
  return true;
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
  const Reading reading = read_signal(path);
  if (!support::truth(upload_status)) return of_kind(reading, direct);
  if (!of_kind(reading, direct)) return false;
  // Reported or being reported: nothing to do, and no lock to take.
  if (is_marked(reading) || is_claimed(reading)) return true;
  return report_once(path, direct, exp_id, direct_client, group_name);
}

py::object get_terminate_signal(py::object exp_id) {
  exp_id = support::real_as_int(exp_id, "exp_id");
  try {
    py::object path = signal_path(exp_id);
    if (!path_exists(path)) return py::none();
    std::optional<py::object> loaded = load_json_file(path);
    return loaded ? *loaded : py::none();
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
    std::optional<py::object> loaded = load_json_file(joined(prefix, name));
    if (loaded) listing[name] = *loaded;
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
    std::unique_ptr<SignalLock> lock = lock_signal(path);
    if (!path_exists(path)) return;
    std::optional<py::object> loaded = load_json_file(path);
    if (!loaded || !PyDict_Check(loaded->ptr())) return;
    store_json_file(path, settled(*loaded, true));
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
  }
}

// One old signal file: deleted when marked, else claimed, reported without a direct-line
// client and deleted when the report went through. A lock held elsewhere, or a live claim,
// leaves the file to a later clean-up.
void clean_up_one(py::handle path) {
  std::optional<Report> report;
  py::object claim;
  try {
    std::unique_ptr<SignalLock> lock = lock_signal(path, kCleanUpLockWaitSeconds);
    if (lock->state() == LockState::busy) return;
    if (!path_exists(path)) return;  // another clean-up took it meanwhile
    std::optional<py::object> loaded = load_json_file(path);
    if (!loaded) return;
    const py::object &record = *loaded;
    Report fields = report_of(record);
    if (record_marked(record)) {
      global("os").attr("remove")(path);
      return;
    }
    if (claim_counts(record)) return;
    claim = new_claim();
    write_claim(path, record, claim);
    report = std::move(fields);
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
    support::print(py::str("Remove {} failed ({}).").format(path, py::str(caught.value())));
    return;
  }
  try {
    send_report(path, *report, claim, py::none(), py::none(), true);
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
  }
}

// An old lock file left by a holder that was killed: taken without a wait, and so removed.
// One held elsewhere stays for a later pass.
void clean_up_lock_file(const py::str &lock_path) {
  try {
    SignalLock lock(lock_path.attr("removesuffix")(".lock"), 0);
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
  }
}

void cleanup_old_ts_files() {
  py::object dir = signal_dir();
  if (!path_exists(dir)) return;
  const double threshold = global("time").attr("time")().cast<double>() - kMaxAgeSeconds;
  py::object names = global("os").attr("listdir")(dir);
  const py::str prefix = prefix_of(dir);
  for (py::handle name : names) {
    const bool lock_file = ends_with(name, ".ts.lock");
    if (!lock_file && !ends_with_ts(name)) continue;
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
    if (lock_file) {
      clean_up_lock_file(path);
    } else {
      clean_up_one(path);
    }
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
