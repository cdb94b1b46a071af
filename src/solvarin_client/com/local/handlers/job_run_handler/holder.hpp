// Which host holds a job run, as the hand-out wrote it down, and which reports it takes.
//
// Each take of a run counts one more attempt and names the taking process as the
// cancel-signal claims name their owners (pid, start time, boot, pid namespace): in local
// mode every route runs in the process of its caller, so a host is its process. A hand-back
// or the hand-back of a host that is gone clears the holder and keeps the attempt's number.
//
// A report names the attempt it belongs to where its host knows it (the puller's hand-back);
// one that names none is judged by its process. Runs never handed out (attempt 0: a direct
// line's, or taken before the store kept holders) and final statuses, which any host of the
// folder reports from a cancel or error signal, are taken from anyone, as before.
#pragma once

#include <solvarin/support.hpp>
#include <solvarin/support/process_alive.hpp>

#include <unistd.h>

#include <optional>

namespace solvarin::job_run {

namespace py = pybind11;

// The holder's columns of `job_run`, in the order holding_of() reads them.
constexpr const char *kHolderColumns =
    "attempt, holder_pid, holder_start, holder_boot, holder_pid_ns";

struct Holding {
  long long attempt = 0;                                // the takes so far
  std::optional<support::ProcessIdentity> holder;       // none: no host holds the run
};

inline long long column_integer(py::handle row, Py_ssize_t at) {
  py::object value = py::reinterpret_steal<py::object>(PySequence_GetItem(row.ptr(), at));
  if (!value) throw py::error_already_set();
  if (value.is_none()) return 0;
  return value.cast<long long>();
}

// The five holder columns of `row` from column `at` on.
inline Holding holding_of(py::handle row, Py_ssize_t at) {
  Holding holding;
  holding.attempt = column_integer(row, at);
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

// This process, read once (its callers hold the GIL, one at a time); a forked child, whose
// pid differs, reads its own.
inline const support::ProcessIdentity &own_identity() {
  static support::ProcessIdentity *kept = new support::ProcessIdentity();  // for the process
  if (kept->pid != ::getpid()) *kept = support::this_process();
  return *kept;
}

// The calling process as the hand-out writes it down: (pid, start, boot, pid namespace).
inline py::tuple holder_values(const support::ProcessIdentity &self) {
  return py::make_tuple(static_cast<long long>(self.pid), static_cast<long long>(self.start),
                        self.boot, static_cast<long long>(self.pid_namespace));
}

// The start of every refusal of a report from a host that does not hold the run; hosts
// read it to tell a refusal from a failure.
constexpr const char *kNotHolder = "Not the holder of job run ";

// The refusal of a report of run `id` (`final`: a status that ends the run), or nothing
// when the report may change the run. `named` is the attempt the report names, or None.
inline std::optional<py::str> holder_refusal(py::handle id, const Holding &holding,
                                             py::handle named, bool final) {
  py::str head = py::str(kNotHolder) + py::str(id) + py::str(": ");
  const char *tail = "; the report changes nothing";
  if (!named.is_none()) {
    py::object number = py::reinterpret_steal<py::object>(PyNumber_Long(named.ptr()));
    if (!number) throw py::error_already_set();
    if (!number.equal(py::int_(holding.attempt))) {
      return py::str("{}attempt {} ended, the run is at attempt {}{}")
          .format(head, number, holding.attempt, tail);
    }
    if (!holding.holder) return py::str("{}no host holds it (handed back){}").format(head, tail);
    return std::nullopt;
  }
  if (holding.attempt == 0 || final) return std::nullopt;
  if (!holding.holder) return py::str("{}no host holds it (handed back){}").format(head, tail);
  if (!support::same_process(*holding.holder, own_identity())) {
    return py::str("{}attempt {} is held by another host (process {}){}")
        .format(head, holding.attempt, static_cast<long long>(holding.holder->pid), tail);
  }
  return std::nullopt;
}

}  // namespace solvarin::job_run
