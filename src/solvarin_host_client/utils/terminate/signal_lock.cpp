// The lock of one signal: flock(2) on the signal file itself.
//
// A reporter holds it only while it reads the signal and writes its claim or its mark (or, in
// the clean-up, removes the file), never across a report. No other name of the folder takes
// part: a lock file beside the signal could be anything another writer left there (a folder,
// a symbolic link), and every reporter would then fail, or each go on alone. The signal is
// rewritten by a rename, so the lock is on the inode the path named when it was taken; it
// counts only while the path still names that inode, and a waiter that finds the file
// replaced tries again on the file there now (the one that replaced it has finished its
// write: every section under the lock ends with its one replacement or removal of the file).
// A wait for it has a bound; a file system that takes no locks leaves every reporter
// to the claims alone.
#include "terminate.hpp"

#include <solvarin/support/calls.hpp>
#include <solvarin/support/library_own.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace solvarin::terminate_module {

using namespace solvarin::support::literals;

namespace {

// The errors with which a file system says it takes no locks: the report goes on without.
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

// The signal file opened for its lock, without following a symbolic link or blocking on a
// FIFO: for writing where it may be (a network file system locks only a file open for
// writing), else for reading (a read-only mount, another user's file, a folder). Opening
// changes nothing of the file.
int open_for_lock(const std::string &path) {
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  const int fd = ::open(path.c_str(), O_RDWR | kFlags);
  if (fd >= 0 || (errno != EACCES && errno != EPERM && errno != EROFS && errno != EISDIR &&
                  errno != ETXTBSY)) {
    return fd;
  }
  return ::open(path.c_str(), O_RDONLY | kFlags);
}

}  // namespace

SignalLock::SignalLock(py::handle signal_path, double wait_seconds) {
  path_ = support::fspath(signal_path);
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(wait_seconds));
  double pause = 0.001;
  try {
    while (!try_once()) {
      const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
      if (left <= 0) {
        state_ = LockState::busy;
        return;
      }
      support::sleep_interruptible(std::min(pause, left));
      pause = std::min(pause * 2, 0.02);
    }
  } catch (...) {
    release();
    throw;
  }
}

void SignalLock::release() {
  if (fd_ < 0) return;
  if (state_ == LockState::held) ::flock(fd_, LOCK_UN);  // also for a copy a fork made
  ::close(fd_);
  fd_ = -1;
}

// One try: true when the lock is held, refused, or there is nothing to lock (the state says
// which), false while it is held elsewhere or the file was replaced meanwhile.
bool SignalLock::try_once() {
  const int fd = open_for_lock(path_);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      state_ = LockState::gone;
    } else {
      state_ = LockState::odd;
      odd_ = error == ELOOP ? "a symbolic link" : std::strerror(error);
    }
    return true;
  }
  fd_ = fd;
  struct stat locked {};
  if (::fstat(fd_, &locked) != 0) raise_for_path(errno);
  if (const char *what = not_a_signal(locked)) {
    release();
    state_ = LockState::odd;
    odd_ = what;
    return true;
  }
  const int error = try_lock(fd_);
  if (error == EWOULDBLOCK) {
    release();
    return false;
  }
  if (error != 0) {
    if (!refuses_locks(error)) raise_for_path(error);
    release();
    state_ = LockState::refused;
    refusal_ = error;
    return true;
  }
  state_ = LockState::held;
  struct stat named {};
  if (::lstat(path_.c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
      locked.st_ino == named.st_ino) {
    return true;
  }
  release();  // replaced (or removed) meanwhile: the next try takes the file there now
  state_ = LockState::busy;
  return false;
}

void SignalLock::raise_for_path(int error) {
  release();
  errno = error;
  py::str path = support::steal(
      PyUnicode_DecodeFSDefaultAndSize(path_.data(), static_cast<Py_ssize_t>(path_.size())));
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  throw py::error_already_set();
}

std::unique_ptr<SignalLock> lock_signal(py::handle path, double wait_seconds, bool settling) {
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
  } else if (lock->state() == LockState::odd) {
    log_skipped(path, lock->odd_what());
  }
  return lock;
}

std::optional<py::object> load_locked(const SignalLock &lock, py::handle path) {
  switch (lock.state()) {
    case LockState::held:
      return load_json_fd(path, lock.fd());
    case LockState::refused:
    case LockState::busy:
      return load_json_file(path);
    case LockState::gone:
    case LockState::odd:
      break;
  }
  return std::nullopt;
}

}  // namespace solvarin::terminate_module
