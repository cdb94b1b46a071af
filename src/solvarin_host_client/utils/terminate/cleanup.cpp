// The clean-up of old signals, run by both producers of the puller at every poll: a signal
// older than 10 s is deleted when it was reported, else reported without a direct-line client
// and deleted when that went through. A signal's age is read across the wall clock's jumps
// (clock.cpp), so a forward jump never deletes a fresh cancel before the stages have seen it.
#include "terminate.hpp"

#include <solvarin/support/calls.hpp>

namespace solvarin::terminate_module {

using namespace solvarin::support::literals;

namespace {

constexpr double kMaxAgeSeconds = 10;

// How long a clean-up waits for a signal's lock: it runs at every poll, so a held lock is
// left to the next one at once.
constexpr double kCleanUpLockWaitSeconds = 0.1;

// The clean-up's one line about a file it keeps, written once per file and cause.
void keep_failed(py::handle path, const py::error_already_set &caught) {
  py::str text = py::str(caught.value());
  log_once("remove:" + support::fspath(path) + '\0' + std::string(text),
           py::str("Remove {} failed ({}).").format(path, text));
}

// One old signal file: deleted when marked, else claimed, reported without a direct-line
// client and deleted when the report went through. A lock held elsewhere, or a claim that
// counts, leaves the file to a later clean-up.
void clean_up_one(py::handle path, const Now &at) {
  std::optional<Report> report;
  py::object record, claim;
  try {
    std::unique_ptr<SignalLock> lock = lock_signal(path, kCleanUpLockWaitSeconds);
    if (lock->state() == LockState::busy) return;
    std::optional<py::object> loaded = load_locked(*lock, path);
    if (!loaded) return;  // taken meanwhile, or no readable signal
    record = *loaded;
    Report fields = report_of(record);
    if (record_marked(record) || reported_here(path, record)) {
      global("os").attr("remove")(path);
      return;
    }
    if (claim_counts(path, record, at)) return;
    claim = claim_signal(path, record, at);
    report = std::move(fields);
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
    keep_failed(path, caught);
    return;
  }
  try {
    send_report(path, *report, record, claim, py::none(), py::none(), true);
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
  }
}

}  // namespace

void cleanup_old_ts_files() {
  py::object dir = signal_dir();
  if (!path_exists(dir)) return;
  const Now at = now();
  py::object names = global("os").attr("listdir")(dir);
  const py::str prefix = prefix_of(dir);
  for (py::handle name : names) {
    if (!ends_with(name, ".ts")) continue;
    py::str path = joined(prefix, name);
    if (!support::truth(os_path("isfile")(path))) continue;
    double modified;
    try {
      modified = os_path("getmtime")(path).cast<double>();
    } catch (py::error_already_set &caught) {
      if (!is_exception(caught)) throw;
      continue;
    }
    if (!(age_of(modified, at) > kMaxAgeSeconds)) continue;
    clean_up_one(path, at);
  }
}

}  // namespace solvarin::terminate_module
