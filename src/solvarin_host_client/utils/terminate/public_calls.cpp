// The calls on one signal (write, check, get, remove, mark), the listing of all signals and
// the report of one to the service or the direct-line server.
#include "terminate.hpp"

#include <solvarin/support/calls.hpp>

namespace solvarin::terminate_module {

using namespace pybind11::literals;
using namespace solvarin::support::literals;

namespace {

void require_text(py::handle value, const char *name) {
  support::require_exact(value, &PyUnicode_Type, name);
}

bool is_text(py::handle value, const char *text) {
  return support::compare(value, py::str(text), Py_EQ);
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
  py::object record, claim;
  {
    std::unique_ptr<SignalLock> lock = lock_signal(path);
    if (lock->state() == LockState::busy) return of_kind(read_signal(path), direct);
    if (lock->state() == LockState::gone) return true;  // removed meanwhile
    // Read again under the lock: another reporter may have claimed or marked it.
    Reading reading;
    try {
      reading = reading_of(load_locked(*lock, path));
    } catch (py::error_already_set &caught) {
      if (!is_exception(caught)) throw;
    }
    if (!of_kind(reading, direct)) return false;
    const Now at = now();
    if (reading.ok && settled_or_claimed(path, reading.value, at)) return true;
    report = report_of(reading);
    if (report) {
      record = reading.value;
      claim = claim_signal(path, record, at);
    }
  }
  if (!report) {
    cancel_job_run(exp_id);
    return true;
  }
  try {
    send_report(path, *report, record, claim, direct_client, group_name, false);
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
    cancel_job_run(exp_id);
  }
  return true;
}

// What a listed name's file is when it holds no readable signal, for the host log; nothing
// for a file removed since the folder was listed (a clean-up's, a normal event).
std::optional<std::string> unreadable(const py::error_already_set &caught) {
  if (support::matches(caught, PyExc_UnicodeDecodeError)) return "not UTF-8 text";
  if (support::matches(caught, PyExc_ValueError)) return "not JSON";  // JSONDecodeError
  if (support::matches(caught, PyExc_FileNotFoundError)) return std::nullopt;
  py::object reason = support::getattr_or(caught.value(), "strerror", py::none());
  return PyUnicode_Check(reason.ptr()) ? std::string(py::str(reason)) : "it cannot be read";
}

py::object status_of(py::handle terminate_type) {
  return global(is_text(terminate_type, "ERROR") ? "ERROR" : "CANCELED");
}

}  // namespace

py::object write_terminate_signal(py::object exp_id, py::object direct_exp_id,
                                  py::object terminate_type, py::object message) {
  exp_id = support::real_as_int_or_none(exp_id, "exp_id");
  direct_exp_id = support::real_as_int_or_none(direct_exp_id, "direct_exp_id");
  require_text(terminate_type, "terminate_type");
  require_text(message, "message");
  try {
    const bool direct = !direct_exp_id.is_none();
    py::object id = direct ? direct_exp_id : exp_id;
    if (support::truth(global("check_terminate_signal")(exp_id, direct_exp_id))) {
      return py::none();
    }
    py::object dir = signal_dir();
    if (!path_exists(dir)) global("os").attr("makedirs")(dir, "exist_ok"_a = true);
    const double written = now().wall;
    py::dict record;
    record["cancel_id"] = id;
    record["time"] = py::float_(written);
    record["type"] = terminate_type;
    record["message"] = message;
    record["exp_type"] = direct ? "direct" : "exp";
    record["uploaded"] = false;
    store_json_file(signal_path(id), record, written);
    return py::none();
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
    print_line(py::str("Failed to write terminate signal to file: "), caught, ".");
    // The caller that must tell its user (a cancel that cannot be written) reads it here.
    return caught.value();
  }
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
  if (reading.ok && settled_or_claimed(path, reading.value, now())) return true;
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

// Every readable signal of the folder. A ".ts" name whose file holds no readable signal (a
// folder, a FIFO, a symbolic link, a large file, text that is not JSON) is left out and named
// once in the host log: one odd entry must not keep the puller from the others.
py::dict list_terminate_signal() {
  py::object dir = signal_dir();
  if (!path_exists(dir)) global("os").attr("mkdir")(dir);
  py::object names = global("os").attr("listdir")(dir);
  const py::str prefix = prefix_of(dir);
  py::dict listing;
  for (py::handle name : names) {
    if (!ends_with(name, ".ts")) continue;
    const py::str path = joined(prefix, name);
    try {
      std::optional<py::object> loaded = load_json_file(path);
      if (loaded) listing[name] = *loaded;
    } catch (py::error_already_set &caught) {
      if (!is_exception(caught)) throw;
      if (std::optional<std::string> what = unreadable(caught)) log_skipped(path, what->c_str());
    }
  }
  return listing;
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
    std::optional<py::object> loaded = load_locked(*lock, path);
    if (!loaded || !PyDict_Check(loaded->ptr())) return;
    store_json_file(path, without_claim(*loaded, true), now().wall);
  } catch (py::error_already_set &caught) {
    if (!is_exception(caught)) throw;
  }
}

}  // namespace solvarin::terminate_module
