// What a pull learns first: the chunk records of an experiment and its job-run record, each
// read with retries, and the status tuple condensed from them.
#include "fleet.hpp"

using namespace pybind11::literals;

namespace solvarin::cloud_fleet {

namespace {

constexpr long long kEveryPiece = 99999999999LL;

}  // namespace

// Arguments: exp_id, last_chunk_id, max_retry. A list or None from the service is the
// answer; anything else fails the attempt.
py::object get_results_with_retry(py::handle, py::object *a) {
  // Counts attempts, not extra retries: 3 means at most three calls with two pauses between them.
  long long remaining = a[2].cast<long long>();
  while (remaining > 0) {
    try {
      // The second argument is one past the last chunk already held, so a caller passing -1 asks
      // from 0, and one passing piece_id - 1 asks from that piece itself.
      py::object answer = global("get_job_run_result")(a[0], a[1] + py::int_(1),
                                                       py::int_(kEveryPiece));
      if (answer.is_none() || PyList_Check(answer.ptr())) return answer;
      support::check_declared_result(support::Declared::List, answer);
    } catch (py::error_already_set &caught) {
      // KeyboardInterrupt and others outside Exception leave at once, without using up an attempt.
      if (!support::matches(caught, PyExc_Exception)) throw;
      support::print("Get results failed:", error_text(caught));
      if (--remaining == 0) {
        support::raise_in_handler(PyExc_RuntimeError,
                                  py::str("Get results failed: {}").format(error_text(caught)),
                                  caught);
      }
    }
    pause(py::float_(0.5));
  }
  // Reached only when max_retry is zero or negative, since the last failed attempt raises.
  return py::list();
}

// Arguments: exp_id, max_retry, allow_empty (a bool by now).
py::object get_experiment_detail_with_retry(py::handle self, py::object *a) {
  long long remaining = a[1].cast<long long>();
  py::object record = py::none();
  while (remaining > 0) {
    try {
      py::object answer = self.attr("get_experiment_detail")(a[0], false);
      // Unpacked inside the try, so an answer that is not iterable or has the wrong length is
      // retried like a failed call.
      py::list triple(answer);
      if (py::len(triple) != 3) {
        support::raise(PyExc_ValueError, py::str("expected 3 values to unpack, got {}")
                                             .format(py::len(triple)));
      }
      record = triple[1];
      break;
    } catch (py::error_already_set &caught) {
      if (!support::matches(caught, PyExc_Exception)) throw;
      support::print("Get experiment detail failed:", error_text(caught));
      if (--remaining == 0) {
        // With allow_empty, running out of attempts gives an empty dict instead of an error.
        if (!support::truth(a[2])) {
          support::raise_in_handler(
              PyExc_RuntimeError,
              py::str("Get experiment detail failed: {}\nRetrying...").format(error_text(caught)),
              caught);
        }
        record = py::dict();
        break;
      }
    }
    pause(py::float_(0.5));
  }
  // None and empty records both become a fresh dict, so a caller can use get on the result without
  // testing for None.
  if (!record.is_none() && support::truth(record)) return record;
  return py::dict();
}

// Arguments: results, exp_detail.
py::object check_result_status(py::handle, py::object *a) {
  py::object status = global("normalize_job_run_status")(a[1].attr("get")("status", ""));
  bool terminal = false;
  for (const char *name : {"COMPLETE", "ERROR", "CANCELED", "TIMEOUT"}) {
    if (status.equal(global(name))) {
      terminal = true;
      break;
    }
  }
  py::list resource_ids;
  for (py::handle record : a[0]) {
    py::object resource_id = record["resource_id"];
    if (!resource_id.is_none()) resource_ids.append(resource_id);
  }
  // Records without a resource are not counted here, so ids 7, 7, None give all_same and has_none
  // both true, and callers must test the two together. No ids at all also gives true, so
  // resource_ids may be empty and its length needs checking before its first element is taken.
  const bool all_same = py::len(py::set(resource_ids)) <= 1;
  bool has_none = false;
  for (py::handle record : a[0]) {
    if (py::object(record["resource_id"]).is_none()) {
      has_none = true;
      break;
    }
  }
  // status_of reads this tuple by position, so the order must stay.
  return py::make_tuple(py::bool_(terminal), py::bool_(all_same), py::bool_(has_none),
                        resource_ids);
}

}  // namespace solvarin::cloud_fleet
