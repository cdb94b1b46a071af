// Which attempt holds a job run, and which reports it takes.
//
// Each take of a run counts one more attempt, which holds the run (`lease_attempt`) until
// it is handed back; every report of the holding host names its attempt, whichever process
// sends it (a child given the attempt reports as its host). A report naming another attempt,
// or one handed back, changes nothing. Reports naming none are taken where no attempt holds
// the run (attempt 0: a direct line's; or a run taken by a build that kept no holders, whose
// host names none), and the cancel and error statuses, which any host of the folder reports
// from a signal.
//
// A lease says whether the holder is still there: the take, each report the run takes and
// each poll naming the run renew it for kLeaseSeconds; a poll of any host of the folder
// hands back the held runs whose lease ran out. The taking process is written down too (as
// the cancel-signal claims name their owners), when it could read its own identity, so that
// a holder of this machine and pid namespace that is definitely gone is handed back at once.
#pragma once

#include <solvarin/support.hpp>
#include <solvarin/support/process_alive.hpp>

#include <unistd.h>

#include <cstdlib>
#include <optional>

namespace solvarin::job_run {

namespace py = pybind11;

// The holder's columns of `job_run`, in the order holding_of() reads them.
constexpr const char *kHolderColumns =
    "attempt, holder_pid, holder_start, holder_boot, holder_pid_ns, lease_attempt";

// How long a holder keeps its run without a poll or a report, in seconds: a poll comes every
// half second while the host runs, so only a host that stopped polling loses its run; one
// that did is handed back at the next poll of any host of the folder, well within 90 s.
// SOLVARIN_HOLDER_LEASE_SECONDS (a positive number) sets another, for tests.
inline double lease_seconds() {
  constexpr double kLeaseSeconds = 60;
  const char *text = std::getenv("SOLVARIN_HOLDER_LEASE_SECONDS");
  if (!text || !*text) return kLeaseSeconds;
  char *end = nullptr;
  const double value = std::strtod(text, &end);
  return (end && *end == '\0' && value > 0 && value < 1e9) ? value : kLeaseSeconds;
}

struct Holding {
  long long attempt = 0;                                // the takes so far
  std::optional<support::ProcessIdentity> holder;       // the taking process, when it was read
  std::optional<long long> lease_attempt;               // the attempt that holds the run
};

inline long long column_integer(py::handle row, Py_ssize_t at) {
  py::object value = py::reinterpret_steal<py::object>(PySequence_GetItem(row.ptr(), at));
  if (!value) throw py::error_already_set();
  if (value.is_none()) return 0;
  return value.cast<long long>();
}

// The six holder columns of `row` from column `at` on.
inline Holding holding_of(py::handle row, Py_ssize_t at) {
  Holding holding;
  holding.attempt = column_integer(row, at);
  py::object leased = py::reinterpret_steal<py::object>(PySequence_GetItem(row.ptr(), at + 5));
  if (!leased) throw py::error_already_set();
  if (!leased.is_none()) holding.lease_attempt = leased.cast<long long>();
  py::object pid = py::reinterpret_steal<py::object>(PySequence_GetItem(row.ptr(), at + 1));
  if (!pid) throw py::error_already_set();
  if (pid.is_none()) return holding;
  support::ProcessIdentity holder;
  holder.pid = static_cast<pid_t>(pid.cast<long long>());
  holder.start = static_cast<uint64_t>(column_integer(row, at + 2));
  py::object boot = py::reinterpret_steal<py::object>(PySequence_GetItem(row.ptr(), at + 3));
  if (!boot) throw py::error_already_set();
  if (PyUnicode_Check(boot.ptr())) holder.boot = boot.cast<std::string>();
  holder.pid_namespace = static_cast<uint64_t>(column_integer(row, at + 4));
  holding.holder = std::move(holder);
  return holding;
}

// This process, read once it could be read whole (its callers hold the GIL, one at a time);
// a forked child, whose pid differs, reads its own.
inline const support::ProcessIdentity &own_identity() {
  static support::ProcessIdentity *kept = new support::ProcessIdentity();  // for the process
  if (kept->pid != ::getpid() || !support::is_complete(*kept)) *kept = support::this_process();
  return *kept;
}

// The calling process as the hand-out writes it down: (pid, start, boot, pid namespace),
// all None where any of them could not be read.
inline py::tuple holder_values(const support::ProcessIdentity &self) {
  if (!support::is_complete(self)) return py::make_tuple(py::none(), py::none(), py::none(), py::none());
  return py::make_tuple(static_cast<long long>(self.pid), static_cast<long long>(self.start),
                        self.boot, static_cast<long long>(self.pid_namespace));
}

// The lease of run `id` renewed from `now` (a report the run took).
inline void renew_lease(py::handle conn, py::handle id, py::handle now) {
  conn.attr("execute")("UPDATE job_run SET lease_until = ? + ? WHERE job_run_id = ?",
                       py::make_tuple(now, lease_seconds(), id));
}

// The start of every refusal of a report from a host that does not hold the run; hosts
// read it to tell a refusal from a failure.
constexpr const char *kNotHolder = "Not the holder of job run ";

// Whether `status` is one a host holds a run in (taken, or running).
inline bool is_held_status(py::handle status) {
  if (!PyUnicode_Check(status.ptr())) return false;
  return PyUnicode_CompareWithASCIIString(status.ptr(), "HOST_DOWNLOADED") == 0 ||
         PyUnicode_CompareWithASCIIString(status.ptr(), "RUNNING") == 0;
}

// The refusal of a report of run `id` stored with `status`, or nothing when the report may
// change the run. `named` is the attempt the report names, or None; `signal`: a status that
// a cancel or error signal reports, which any host of the folder sends without an attempt.
inline std::optional<py::str> holder_refusal(py::handle id, const Holding &holding,
                                             py::handle status, py::handle named, bool signal) {
  py::str head = py::str(kNotHolder) + py::str(id) + py::str(": ");
  const char *tail = "; the report changes nothing";
  const bool held = holding.lease_attempt && *holding.lease_attempt == holding.attempt;
  if (!named.is_none()) {
    py::object number = py::reinterpret_steal<py::object>(PyNumber_Long(named.ptr()));
    if (!number) throw py::error_already_set();
    if (!number.equal(py::int_(holding.attempt))) {
      return py::str("{}attempt {} ended, the run is at attempt {}{}")
          .format(head, number, holding.attempt, tail);
    }
    if (!held) return py::str("{}no host holds it (handed back){}").format(head, tail);
    return std::nullopt;
  }
  if (holding.attempt == 0 || signal) return std::nullopt;
  if (held) {
    return py::str("{}attempt {} holds it and the report names no attempt{}")
        .format(head, holding.attempt, tail);
  }
  // Held with no attempt written down: taken by a build that kept no holders, whose host
  // names none.
  if (is_held_status(status)) return std::nullopt;
  return py::str("{}no host holds it (handed back){}").format(head, tail);
}

}  // namespace solvarin::job_run
