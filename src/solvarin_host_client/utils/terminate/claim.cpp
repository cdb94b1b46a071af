// One signal's report: claimed, not held.
//
// Under the signal's lock, a reporter that finds the signal neither marked nor claimed
// writes its claim into the record (member "claim": who, as process, thread, boot, pid
// namespace and start time, and when) and lets the lock go; it reports with no lock held;
// then it takes the lock again to mark the signal reported (the clean-up: to remove it), or
// to drop its claim when the report failed, so that the signal is reported again later.
//
// A claim keeps the others off while its reporter may still be at it. Its owner is judged by
// its liveness wherever that can be told (the same boot and pid namespace): a claim of a
// process that runs counts however old it is, one of a process that is gone counts as none
// at once, so no jump of the wall clock doubles a report or loses one. A claim of this very
// process counts while its report is in flight here. Only an owner whose liveness cannot be
// told from here (another machine, boot or pid namespace) is judged by the claim's age, read
// across the clock's jumps (clock.cpp), against the longest a report can take.
//
// Where the folder cannot be written (a read-only mount, a file system full), neither the
// claim nor the mark can be stored: the process remembers the reports it made there, so it
// makes each one once.
#include "terminate.hpp"

#include <solvarin/support/calls.hpp>
#include <solvarin/support/process_alive.hpp>

#include <unistd.h>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <set>

namespace solvarin::terminate_module {

using namespace solvarin::support::literals;

namespace {

// The longest a report can take: up to three service calls, each within the request
// layer's time-outs (10 s to connect, 120 s to read).
constexpr double kClaimLifetimeSeconds = 3 * (10 + 120);

// --- what this process remembers ------------------------------------------------------------
//
// Both read and changed with the GIL held, kept for the process.

// The claims of this process whose report is under way: "<path>\0<tid>\0<time>".
std::set<std::string> &in_flight() {
  static auto *kept = new std::set<std::string>();
  return *kept;
}

// The signals this process reported where the outcome could not be written:
// "<path>\0<repr of (cancel_id, exp_type, time)>", the oldest forgotten past kMaxRemembered.
constexpr size_t kMaxRemembered = 4096;
struct Remembered {
  std::set<std::string> keys;
  std::deque<std::string> order;
};
Remembered &remembered() {
  static auto *kept = new Remembered();
  return *kept;
}

PyObject *member(py::handle dict, const char *key) {
  return PyDict_Check(dict.ptr()) ? PyDict_GetItemString(dict.ptr(), key) : nullptr;
}

std::string repr_of(PyObject *value) {
  if (!value) return "-";
  return py::str(py::repr(value));
}

// A signal as one report knows it: its path, and the members a new signal of that path
// would not share (a signal written again after its removal is another signal).
std::string signal_key(py::handle path, py::handle record) {
  return support::fspath(path) + '\0' + repr_of(member(record, "cancel_id")) + '\0' +
         repr_of(member(record, "exp_type")) + '\0' + repr_of(member(record, "time"));
}

std::string claim_key(py::handle path, py::handle claim) {
  return support::fspath(path) + '\0' + repr_of(member(claim, "tid")) + '\0' +
         repr_of(member(claim, "time"));
}

void remember_reported(py::handle path, py::handle record) {
  Remembered &kept = remembered();
  std::string key = signal_key(path, record);
  if (!kept.keys.insert(key).second) return;
  kept.order.push_back(std::move(key));
  if (kept.order.size() > kMaxRemembered) {
    kept.keys.erase(kept.order.front());
    kept.order.pop_front();
  }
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

support::ProcessIdentity owner_of(PyObject *claim) {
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
  return owner;
}

// The age rule for a claim whose owner cannot be judged from here.
bool young_claim(PyObject *claim, const Now &at) {
  PyObject *time = PyDict_GetItemString(claim, "time");
  if (!time || PyBool_Check(time) || !(PyFloat_Check(time) || PyLong_Check(time))) return false;
  const double stamp = PyFloat_AsDouble(time);
  if (stamp == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return std::fabs(age_of(stamp, at)) < kClaimLifetimeSeconds;  // false for a NaN too
}


// After the report, under the signal's lock again: a report that went through marks the
// signal reported (`remove`: removes it); one that failed drops the claim, while it is still
// this reporter's, so that the signal is reported again later. A lock held past its bound
// does not keep this from being written: the claim has kept every other reporter off the
// signal meanwhile. A report that went through but could not be marked (or removed) is
// remembered as made.
void settle(py::handle path, py::handle record, py::handle claim, bool reported, bool remove) {
  try {
    std::unique_ptr<SignalLock> lock = lock_signal(path, kLockWaitSeconds, true);
    if (lock->state() == LockState::gone || lock->state() == LockState::odd) return;
    if (reported && remove) {
      global("os").attr("remove")(path);
      return;
    }
    std::optional<py::object> loaded = load_locked(*lock, path);
    if (!loaded || !PyDict_Check(loaded->ptr())) return;
    const py::object &current = *loaded;
    if (reported) {
      if (!record_marked(current)) store_json_file(path, without_claim(current, true), now().wall);
      return;
    }
    PyObject *held = PyDict_GetItemString(current.ptr(), "claim");
    if (held && support::compare(held, claim, Py_EQ)) {
      store_json_file(path, without_claim(current, false), std::nullopt);
    }
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
    if (reported) remember_reported(path, record);
  }
}

}  // namespace

// --- reading a signal -----------------------------------------------------------------------

Reading reading_of(std::optional<py::object> loaded) {
  if (!loaded) return {};
  return {std::move(*loaded), true};
}

Reading read_signal(py::handle path) {
  try {
    return reading_of(load_json_file(path));
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
    return {};
  }
}

bool of_kind(const Reading &reading, bool direct) {
  if (!reading.ok || !PyDict_Check(reading.value.ptr())) return true;
  PyObject *type = PyDict_GetItemWithError(reading.value.ptr(), py::str("exp_type").ptr());
  if (!type && PyErr_Occurred()) throw py::error_already_set();
  const bool is_direct = type && support::compare(type, py::str("direct"), Py_EQ);
  return is_direct == direct;
}

bool record_marked(py::handle record) {
  if (!PyDict_Check(record.ptr())) return false;
  PyObject *uploaded = PyDict_GetItemWithError(record.ptr(), py::str("uploaded").ptr());
  if (!uploaded && PyErr_Occurred()) throw py::error_already_set();
  return uploaded && support::truth(uploaded);
}

// --- claims ---------------------------------------------------------------------------------

py::dict without_claim(py::handle record, bool marked) {
  py::dict copy = support::copy_dict(record);
  if (PyDict_DelItemString(copy.ptr(), "claim") != 0) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
  }
  if (marked) copy["uploaded"] = true;
  return copy;
}

bool reported_here(py::handle path, py::handle record) {
  return remembered().keys.count(signal_key(path, record)) != 0;
}

// Said once a process: an owner whose /proc entry could not be read (a descriptor limit, a
// /proc that hides other users' processes) is judged by its claim's age alone.
void say_unreadable_owner(const support::ProcessIdentity &owner, int failure) {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  support::module_attr("logging", "getLogger")("solvarin_host_client.utils.terminate")
      .attr("warning")("Cannot read /proc/%s/stat (%s): a cancel-signal claim of that process "
                       "is judged by its age alone",
                       static_cast<long long>(owner.pid), std::strerror(failure));
}

bool claim_counts(py::handle path, py::handle record, const Now &at) {
  PyObject *claim = member(record, "claim");
  if (!claim || !PyDict_Check(claim)) return false;
  const support::ProcessIdentity owner = owner_of(claim);
  if (support::same_process(owner, support::this_process())) {
    return in_flight().count(claim_key(path, claim)) != 0;
  }
  int unreadable = 0;
  const support::Liveness liveness = support::process_liveness(owner, &unreadable);
  if (unreadable != 0) say_unreadable_owner(owner, unreadable);
  switch (liveness) {
    case support::Liveness::alive:
      return true;
    case support::Liveness::gone:
      return false;
    case support::Liveness::unknown:
      break;
  }
  return young_claim(claim, at);
}

bool settled_or_claimed(py::handle path, py::handle record, const Now &at) {
  return record_marked(record) || reported_here(path, record) || claim_counts(path, record, at);
}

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

py::object claim_signal(py::handle path, py::handle record, const Now &at) {
  const support::ProcessIdentity self = support::this_process();
  py::dict claim;
  claim["pid"] = py::int_(static_cast<long long>(self.pid));
  claim["tid"] = py::int_(static_cast<long long>(::gettid()));
  // Only what was read is written down: a claim short of a field is judged by its age.
  if (!self.boot.empty()) claim["boot"] = py::str(self.boot);
  if (self.pid_namespace != 0) claim["pid_ns"] = py::int_(self.pid_namespace);
  if (self.start != 0) claim["start"] = py::int_(self.start);
  claim["time"] = py::float_(at.wall);
  const std::string key = claim_key(path, claim);
  in_flight().insert(key);
  try {
    py::dict copy = support::copy_dict(record);
    copy["claim"] = claim;
    store_json_file(path, copy, std::nullopt);
  } catch (py::error_already_set &caught) {
    if (is_exception(caught)) return claim;
    in_flight().erase(key);  // an interrupt: no report follows
    throw;
  }
  return claim;
}

bool send_report(py::handle path, const Report &report, py::handle record, py::handle claim,
                 py::handle direct_client, py::handle group_name, bool remove) {
  // The claim stays in flight until its outcome is settled, so that another thread of this
  // process never takes it for one left behind.
  struct Landing {
    std::string key;
    ~Landing() { in_flight().erase(key); }
  } landing{claim_key(path, claim)};
  bool reported = false;
  try {
    py::object upload = global("upload_cancel_status");
    reported = support::truth(remove ? upload(report.cancel_id, report.type, report.exp_type,
                                              report.message, py::none())
                                     : upload(report.cancel_id, report.type, report.exp_type,
                                              report.message, direct_client, group_name));
  } catch (...) {
    settle(path, record, claim, false, remove);
    throw;
  }
  settle(path, record, claim, reported, remove);
  return reported;
}

}  // namespace solvarin::terminate_module
