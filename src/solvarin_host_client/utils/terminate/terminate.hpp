// Cancel and error signals of the measurement host: what the module's files share.
//
// A signal is a small JSON file "<cache>/terminal_signal/.<id>.ts" that marks one experiment
// as cancelled or failed for every stage and process of the host. The id is the direct-line
// experiment id for an experiment of the direct line, else the service's job-run id; the
// file's "exp_type" ("direct" or "exp") says which, and every check asks for its own kind,
// so direct experiment 5 and job run 5 never stand for each other.
//
// A signal is reported once across the stages, the puller and the clean-ups of every host on
// one cache folder, and no report holds a lock. The parts:
//   signal_files.cpp  paths of signal files, reading them as the small files they are,
//                     writing them whole, and the host log lines written once;
//   clock.cpp         the wall clock, and the age of a wall-clock stamp judged across jumps;
//   signal_lock.cpp   the lock of one signal: flock(2) on the signal file itself, bounded;
//   claim.cpp         one signal's report: claimed in its record, made with no lock held,
//                     settled (marked, removed or its claim dropped) under the lock again;
//   public_calls.cpp  the calls on one signal, the listing and the report to the service;
//   cleanup.cpp       the clean-up of old signals;
//   module.cpp        the binding.
// The folder holds nothing of this protocol but the signals and their temporaries: an entry
// that is no readable signal is passed by (and named once in the host log), and nothing
// another writer leaves there can stand in for a lock or a claim.
#pragma once

#include <solvarin/support.hpp>

#include <sys/stat.h>
#include <memory>
#include <optional>
#include <string>

namespace solvarin::terminate_module {

namespace py = pybind11;
namespace support = solvarin::support;

// --- the module's names (module.cpp) ---------------------------------------------------------

// This module, kept for the life of the process (set once, at import).
void set_module(py::module_ &m);

// A name of the module's globals, read at every call so that a rebinding takes effect.
py::object global(const char *name);
py::object global(py::handle name);

inline bool is_exception(const py::error_already_set &caught) {
  return support::matches(caught, PyExc_Exception);
}

// --- signal files (signal_files.cpp) ---------------------------------------------------------

py::object signal_dir();
py::object signal_path(py::handle id);  // "<cache>/terminal_signal/.<id>.ts"
bool path_exists(py::handle path);      // os.path.exists(path)
py::object os_path(const char *name);   // os.path.<name> as the module's `os` gives it

bool ends_with(py::handle name, const char *tail);

// The path of a name of the folder `dir`'s listing, as os.path.join(dir, name) makes it:
// joined(prefix_of(dir), name).
py::str prefix_of(py::handle dir);
py::str joined(const py::str &prefix, py::handle name);

// Whether the line about `key` is yet to be written by this process (GIL held).
bool first_time(const std::string &key);
void log_once(const std::string &key, const py::str &line);

// What stands at a signal path when it is no signal file to read ("a FIFO", "a folder", ...),
// or null for a regular file of at most 64 KiB.
const char *not_a_signal(const struct stat &info);

// The bytes of the open signal file `fd` (a regular file, read from its start, at most
// 64 KiB; `skipped` set when it grew past that). 0 or the errno. Makes no Python call.
int read_signal_fd(int fd, std::string &data, const char *&skipped);

// The host log's line for a signal path passed by, written once per path.
void log_skipped(py::handle path, const char *what);

// The JSON value of the signal file at `path`, read without following a symbolic link,
// without blocking and without the GIL; nothing (and the skip logged once) when what stands
// there is no small regular file. The errors of the open, the decoding and json.loads are
// raised as they are.
std::optional<py::object> load_json_file(py::handle path);

// The same for a signal file open as `fd` (the one a held lock has open).
std::optional<py::object> load_json_fd(py::handle path, int fd);

// The record stored whole at `path` (a temporary renamed over it), given the modification
// time `modified` (a wall-clock time of this module's clock), or keeping the one the file
// had when `modified` is nothing: a claim written or dropped leaves the signal's age alone.
void store_json_file(py::handle path, py::handle value, std::optional<double> modified);

void print_line(const py::str &head, const py::error_already_set &caught, const char *tail = "");

// --- the clock (clock.cpp) -------------------------------------------------------------------

// One reading of the module's clocks: the wall clock (`time.time()`) and a steady one that
// runs on through suspends and never jumps (`time.clock_gettime(time.CLOCK_BOOTTIME)`), both
// read through the module's `time`. Every reading is kept in the process's account of the
// wall clock's jumps.
struct Now {
  double wall = 0;
  double steady = 0;
};
Now now();

// Seconds since the wall-clock time `stamp` (a file's modification time, a claim's "time"),
// judged across the jumps of the wall clock this process has seen: a stamp taken before a
// jump is aged by the steady clock, not by the jump. Where a stamp fits more than one reading
// of the jumps, the youngest age is taken (a signal is never old before its time); one that
// fits none is aged by the wall clock.
double age_of(double stamp, const Now &at);

// --- the lock of one signal (signal_lock.cpp) ------------------------------------------------

enum class LockState {
  held,     // this reporter alone reads and writes the signal (the file open as fd())
  busy,     // another holder kept it past the bound
  refused,  // the file system takes no locks: go on without
  gone,     // no signal file there (removed meanwhile)
  odd,      // what stands there is no signal file to read (odd_what() says what)
};

class SignalLock {
 public:
  // Waits at most `wait_seconds`, with the GIL released between tries.
  SignalLock(py::handle signal_path, double wait_seconds);
  ~SignalLock() { release(); }
  SignalLock(const SignalLock &) = delete;
  SignalLock &operator=(const SignalLock &) = delete;

  LockState state() const { return state_; }
  int refusal() const { return refusal_; }
  const char *odd_what() const { return odd_; }
  int fd() const { return fd_; }

 private:
  bool try_once();
  void release();
  [[noreturn]] void raise_for_path(int error);

  std::string path_;
  int fd_ = -1;
  LockState state_ = LockState::busy;
  int refusal_ = 0;
  const char *odd_ = nullptr;
};

inline constexpr double kLockWaitSeconds = 1.0;

// The lock of the signal at `path`, with the host log told once of a lock held past its
// bound (per signal) or refused (per folder), and of an odd entry (per path).
// `settling`: the lock of a reporter that has claimed the signal already, which goes on
// without the lock when it is held past the bound.
std::unique_ptr<SignalLock> lock_signal(py::handle path, double wait_seconds = kLockWaitSeconds,
                                        bool settling = false);

// The signal's record read under `lock` (from the file it holds, or by path when the folder
// takes no locks); nothing for an odd entry or one gone.
std::optional<py::object> load_locked(const SignalLock &lock, py::handle path);

// --- reading a signal, claims and reports (claim.cpp) ----------------------------------------

// The signal as parsed, or not ok when the file could not be read or parsed, or is no signal
// file to read (it still counts as a signal then: only an outside writer leaves such a file).
struct Reading {
  py::object value;
  bool ok = false;
};
Reading read_signal(py::handle path);
Reading reading_of(std::optional<py::object> loaded);

// Whether a parsed signal is of the kind asked for: "direct" for a direct-line id, anything
// else for a job-run id. What cannot be told counts as a match.
bool of_kind(const Reading &reading, bool direct);

bool record_marked(py::handle record);  // its "uploaded" is true

// Whether the record at `path` needs no report from here: marked reported, reported by this
// process where the mark could not be written, or claimed by a reporter that counts.
bool settled_or_claimed(py::handle path, py::handle record, const Now &at);
bool reported_here(py::handle path, py::handle record);
bool claim_counts(py::handle path, py::handle record, const Now &at);

// What a report sends: the record's four members.
struct Report {
  py::object cancel_id, type, exp_type, message;
};
Report report_of(py::handle record);                     // raises KeyError for a missing one
std::optional<Report> report_of(const Reading &reading);  // nothing when it cannot

// The record without its claim; marked reported when `marked`.
py::dict without_claim(py::handle record, bool marked);

// A new claim of this thread on the signal at `path`, written into its record (a claim that
// cannot be written is no reason to leave the signal unreported) and kept as in flight.
py::object claim_signal(py::handle path, py::handle record, const Now &at);

// The claimed report, made with no lock held: upload_cancel_status with the record's members
// (`remove`: the clean-up's, without a direct-line client), then the outcome settled. True
// when it went through. Whatever escapes the report leaves the claim dropped first.
// `record` is the record the claim was written into.
bool send_report(py::handle path, const Report &report, py::handle record, py::handle claim,
                 py::handle direct_client, py::handle group_name, bool remove);

// --- the calls (public_calls.cpp, cleanup.cpp) -----------------------------------------------

// None once the signal is written or one exists; else the error, printed, not raised.
py::object write_terminate_signal(py::object exp_id, py::object direct_exp_id,
                                  py::object terminate_type, py::object message);
bool check_terminate_signal(py::object exp_id, py::object direct_exp_id, py::object upload_status,
                            py::object direct_client, py::object group_name);
py::object get_terminate_signal(py::object exp_id);
void remove_terminate_signal(py::object exp_id);
py::dict list_terminate_signal();
bool upload_cancel_status(py::object cancel_id, py::object terminate_type, py::object exp_type,
                          py::object message, py::object direct_client, py::object group_name);
void mark_terminate_signal_uploaded(py::object cancel_id);
void cleanup_old_ts_files();

// The library's own os functions behind the native paths (made at import).
void init_signal_files();

}  // namespace solvarin::terminate_module
