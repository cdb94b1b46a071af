// The local server's "/job_run/" paths: experiments queued, handed out to the polling host,
// confirmed, reported, terminated and read back, all kept in local.db.
//
// Every route runs its statements in one session on the calling thread's connection; a
// route that reads before it writes takes the write lock first ("BEGIN IMMEDIATE"), so two
// processes never decide on the same stale row. A "CANCELING" run keeps that status against
// every report that is not final, so the host is told to stop it until it ends.
#include <solvarin/support.hpp>

#include "handler.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
namespace support = solvarin::support;
namespace handlers = solvarin::handlers;
namespace local = solvarin::local;
using handlers::error;
using handlers::field;
using handlers::field_or;
using handlers::ok;
using handlers::wrap;
using namespace pybind11::literals;
using namespace solvarin::support::literals;

namespace {

constexpr const char *kIdMissing = "job_run_id 不能为空";
constexpr const char *kNoRun = "实验不存在";

// Statuses and helper functions are looked up on the module at each use and not cached, so a value
// replaced on the module is seen by the next request. A name that SOLVARIN_MODULE does not import
// raises AttributeError here.
py::object attr(const py::module_ &m, py::handle name) { return m.attr(name); }
py::object attr(const py::module_ &m, const char *name) { return m.attr(name); }

// Gives the first row, or Python's None when there is none; callers have to test is_none() before
// indexing. The statement may be a literal or an assembled std::string.
template <typename Sql>
py::object fetchone(py::handle conn, const Sql &sql, py::tuple params) {
  return handlers::execute(conn, sql, params).attr("fetchone"_n)();
}

template <typename Sql>
py::list fetchall(py::handle conn, const Sql &sql, py::tuple params) {
  return handlers::execute(conn, sql, params).attr("fetchall"_n)();
}

// A run in one of these four statuses has ended. CANCELING is not among them: it is a request that
// still waits for the host. The comparison is Python equality, so a status sent as a plain text
// matches a constant of equal value.
bool is_final(const py::module_ &m, py::handle status) {
  for (const char *name : {"COMPLETE", "ERROR", "CANCELED", "TIMEOUT"}) {
    if (py::reinterpret_borrow<py::object>(status).equal(attr(m, name))) return true;
  }
  return false;
}

bool is_canceling(const py::module_ &m, py::handle status) {
  return py::reinterpret_borrow<py::object>(status).equal(attr(m, "CANCELING"_n));
}

// The merge of a run's cached pieces, given the id as the request carried it: a text goes
// through int() first, and one without an integer is not merged.
void merge_cached_pieces(const py::module_ &m, py::object job_run_id) {
  // "12" is merged as 12, while a text such as "abc" returns quietly, because the report that led
  // here has already been stored. An id that is not a text goes on as it is.
  if (PyUnicode_Check(job_run_id.ptr())) {
    try {
      job_run_id = py::module_::import("builtins").attr("int")(job_run_id);
    } catch (py::error_already_set &caught) {
      if (!caught.matches(PyExc_ValueError)) throw;
      return;
    }
  }
  attr(m, "upload_cached_results_to_minio_local"_n)(job_run_id);
}

// ---------------------------------------------------------------------------------------
// Creation

py::dict create_job_run(const py::module_ &m, const py::dict &post_data) {
  // Stores an experiment as queued with progress '0%'. Nothing is sent to a host: the row waits
  // until pull_job_run finds it by its group name and the status SERVICE_QUEUING.
  py::dict fields = wrap(post_data, "job_run_data");
  py::object group = field(fields, "device_group_name", py::str(""));
  if (!support::truth(group)) group = py::str("");
  // Hosts are matched by exact group name and pull_job_run strips its own, so surrounding blanks
  // stored here would keep the run from being found.
  group = group.attr("strip")();
  py::object space_id = field(fields, "space_id");
  py::object title = field(fields, "title", py::str(""));
  py::object description = field(fields, "description", py::str(""));
  py::object resource_id = field_or(fields, "resource_id", py::int_(0));
  if (!support::truth(resource_id)) resource_id = py::int_(0);
  py::object source = field(fields, "source", py::str("gui"));
  py::object stamp = field(fields, "space_timestamp", py::int_(0));
  // A missing, zero or empty timestamp is stored as 0; anything else goes through int(), so "1700"
  // is stored as a number and an unreadable text raises.
  stamp = support::truth(stamp) ? py::module_::import("builtins").attr("int")(stamp)
                                : py::object(py::int_(0));
  py::object template_name = field(fields, "template_name", py::str(""));
  py::object organization_id = field(fields, "organization_id", py::int_(1));
  py::object folder_id = field(fields, "exp_folder_id");
  py::object priority = field(fields, "priority");
  if (!support::truth(group)) return error("device_group_name 不能为空");

  py::int_ now = handlers::now_seconds(m);
  py::object id = handlers::in_session(m, [&](py::object conn) {
    py::object cursor = handlers::execute(conn, 
        "INSERT INTO job_run (device_group_name, space_id, space_timestamp, title, description, "
        "create_uid, create_time, resource_id, source, template_name, status, progress, "
        "organization_id, exp_folder_id, priority) "
        "VALUES (?, ?, ?, ?, ?, 1, ?, ?, ?, ?, ?, '0%', ?, ?, ?)",
        py::make_tuple(group, space_id, stamp, title, description, now, resource_id, source,
                       template_name, attr(m, "SERVICE_QUEUING"_n), organization_id, folder_id,
                       priority));
    return py::object(cursor.attr("lastrowid"));
  });
  py::dict data;
  data["job_run_id"] = id;
  return ok(data);
}

// ---------------------------------------------------------------------------------------
// Hand-out to the polling host and its download report

py::dict pull_answer(py::object record, py::list canceling) {
  // Both outcomes of a poll share this shape: a run with an empty list, or None with the ids to
  // cancel. A host can read both keys without testing which case it got.
  py::dict data;
  data["job_run"] = std::move(record);
  data["canceling_id_list"] = std::move(canceling);
  return ok(data);
}

// Serves columns that may be NULL or empty where the client expects a text; 0 and "" take the
// fallback as well.
py::object text_or(py::handle value, const char *fallback) {
  if (value.is_none() || !support::truth(value)) return py::str(fallback);
  return py::reinterpret_borrow<py::object>(value);
}

// One poll of a host. It notes the group's activity, refreshes the heartbeat, then either hands
// out the oldest waiting run and marks it as downloaded, or lists the runs that wait to be
// cancelled. The row is chosen and marked in one transaction; the record is built afterwards from
// the row already read.
py::dict pull_job_run(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "query");
  py::object group = field_or(fields, "device_group_name", py::str(""));
  group = group.attr("strip")();
  // A poll without a group name ends here, before the activity and the heartbeat are touched,
  // since there is no group to credit them to.
  if (py::len(group) == 0) return pull_answer(py::none(), py::list());

  attr(m, "get_command_backlog"_n)().attr("touch_group_activity")(group);
  py::list canceling;
  py::object row = handlers::in_session(m, [&](py::object conn) {
    // The write lock has to be held before the SELECT. Two hosts polling for the same group could
    // otherwise both read the same queued row before either had marked it, and the run would be
    // handed out twice.
    handlers::begin_immediate(conn);
    attr(m, "upsert_heartbeat_by_group_name"_n)(conn, group);
    // The oldest creation time goes first, and the lower id breaks a tie within the same second.
    // The LEFT JOIN keeps a run whose space is absent; its space_name is then NULL and is answered
    // as "origin".
    py::object next = fetchone(
        conn,
        "SELECT sp.job_run_id, sp.device_group_name, sp.space_id, sp.title, sp.resource_id, "
        "sp.exp_folder_id, sp.organization_id, sp.description, sp.source, s.space_name, "
        "sp.space_timestamp FROM job_run sp LEFT JOIN space s ON sp.space_id = s.space_id "
        "WHERE sp.device_group_name = ? AND sp.status IN (?, ?) "
        "ORDER BY sp.create_time ASC, sp.job_run_id ASC LIMIT 1",
        py::make_tuple(group, attr(m, "SERVICE_QUEUING"_n), attr(m, "SERVICE_PENDING"_n)));
    if (!next.is_none()) {
      // Leaving the two waiting statuses is what keeps the next poll from handing out the same run
      // again.
      handlers::execute(conn, "UPDATE job_run SET status = ? WHERE job_run_id = ?",
                           py::make_tuple(attr(m, "HOST_DOWNLOADED"_n), next[py::int_(0)]));
    } else {
      // Cancellations are looked up only when nothing waits: with two runs queued, a host learns
      // of a cancelled one at its third poll. The ids come again at each empty poll until the run
      // leaves CANCELING.
      for (py::handle id : fetchall(conn,
                                    "SELECT job_run_id FROM job_run WHERE device_group_name = ? "
                                    "AND status = ? ORDER BY job_run_id ASC",
                                    py::make_tuple(group, attr(m, "CANCELING"_n)))) {
        canceling.append(id[py::int_(0)]);
      }
    }
    return next;
  });
  if (row.is_none()) return pull_answer(py::none(), canceling);
  py::dict record;
  record["device_group_name"] = row[py::int_(1)];
  record["space_name"] = text_or(row[py::int_(9)], "origin");
  record["space_id"] = row[py::int_(2)];
  record["job_run_id"] = row[py::int_(0)];
  record["title"] = row[py::int_(3)];
  record["description"] = text_or(row[py::int_(7)], "");
  record["resource_id"] = row[py::int_(4)];
  // The selected row was read before the update and does not carry a status, so the value just
  // written is named here directly.
  record["status"] = attr(m, "HOST_DOWNLOADED"_n);
  py::object organization = row[py::int_(6)];
  record["organization_id"] = organization.is_none() ? py::object(py::int_(1)) : organization;
  record["source"] = text_or(row[py::int_(8)], "SDK");
  record["exp_folder_id"] = row[py::int_(5)];
  record["space_timestamp"] = row[py::int_(10)];
  return pull_answer(record, py::list());
}

// The request names the run alone; the status written is HOST_DOWNLOADED, the one pull_job_run has
// already set. For an ordinary hand-out the report thus repeats it, and sending it twice changes
// nothing.
py::dict upload_pull_status(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "job_run_status");
  py::object id = field(fields, "job_run_id");
  if (id.is_none()) return error(kIdMissing);
  return handlers::in_session(m, [&](py::object conn) {
    handlers::begin_immediate(conn);
    py::object row = fetchone(conn, "SELECT status FROM job_run WHERE job_run_id = ?",
                              py::make_tuple(id));
    if (row.is_none()) return error(kNoRun);
    // A run being cancelled stays so: the host learns of it at its next empty poll.
    if (!is_canceling(m, row[py::int_(0)])) {
      handlers::execute(conn, "UPDATE job_run SET status = ? WHERE job_run_id = ?",
                           py::make_tuple(attr(m, "HOST_DOWNLOADED"_n), id));
    }
    return ok(py::dict());
  });
}

// ---------------------------------------------------------------------------------------
// Termination and status reports

py::dict terminate_task(const py::module_ &m, const py::dict &post_data) {
  // Marks the run and leaves the stopping to the host, which gets the id from pull_job_run. A run
  // that is still queued also leaves the hand-out this way, because CANCELING is not among the
  // statuses a poll picks from. The answer is true for a run that has already ended too.
  py::dict fields = wrap(post_data, "query");
  py::object id = field(fields, "job_run_id");
  if (id.is_none()) return error(kIdMissing);
  return handlers::in_session(m, [&](py::object conn) {
    handlers::begin_immediate(conn);
    py::object row = fetchone(conn, "SELECT status FROM job_run WHERE job_run_id = ?",
                              py::make_tuple(id));
    if (row.is_none()) return error(kNoRun);
    // A finished run stays finished: the host would report a cancelled end otherwise.
    if (!is_final(m, row[py::int_(0)])) {
      handlers::execute(conn, "UPDATE job_run SET status = ? WHERE job_run_id = ?",
                           py::make_tuple(attr(m, "CANCELING"_n), id));
    }
    return ok(py::bool_(true));
  });
}

// Stores the status a host reports and decides inside the transaction whether the cached pieces
// need merging. The decision is carried out of the session in `merge`, so the merge itself runs
// after the session's work is over.
py::dict upload_job_run_status(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "job_run_status");
  py::object id = field(fields, "job_run_id");
  py::object status = field(fields, "status");
  if (!support::truth(id)) return error(kIdMissing);
  // A report without a status counts as a sign of life and is stored as RUNNING.
  if (!support::truth(status)) status = attr(m, "RUNNING"_n);
  bool merge = false;
  py::dict answer = handlers::in_session(m, [&](py::object conn) {
    handlers::begin_immediate(conn);
    py::object row = fetchone(conn, "SELECT status FROM job_run WHERE job_run_id = ?",
                              py::make_tuple(id));
    if (row.is_none()) return error(kNoRun);
    py::object old = row[py::int_(0)];
    const bool final = is_final(m, status);
    // With CANCELING stored, a RUNNING report is answered as a success but not written, while
    // COMPLETE or CANCELED passes and ends the run.
    if (is_canceling(m, old) && !final) return ok(py::dict());
    handlers::execute(conn, "UPDATE job_run SET status = ? WHERE job_run_id = ?",
                         py::make_tuple(status, id));
    // The old status has to be the one read under this lock. A host that repeats COMPLETE finds it
    // already stored, and the pieces are not merged again; a first COMPLETE over RUNNING sets the
    // flag.
    merge = final && !old.equal(status);
    return ok(py::dict());
  });
  if (merge) merge_cached_pieces(m, id);
  return answer;
}

// ---------------------------------------------------------------------------------------
// Reads: messages, progress, fitting results

py::dict get_job_run_msg(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "job_run_msg");
  py::object id = field(fields, "job_run_id");
  if (id.is_none()) return error(kIdMissing);
  py::list rows = handlers::in_session(m, [&](py::object conn) {
    return fetchall(conn,
                    "SELECT message_id, job_run_id, timestamp, message_level, message "
                    "FROM job_run_message WHERE job_run_id = ? ORDER BY message_id ASC",
                    py::make_tuple(id));
  });
  py::list entries;
  for (py::handle row : rows) {
    py::dict entry;
    entry["message_id"] = row[py::int_(0)];
    entry["job_run_id"] = row[py::int_(1)];
    entry["timestamp"] = row[py::int_(2)];
    entry["message_level"] = text_or(row[py::int_(3)], "info");
    entry["message"] = text_or(row[py::int_(4)], "");
    entries.append(entry);
  }
  return ok(entries);
}

// Reads two columns and passes the status through the normaliser, as the detail route does, so
// both show a run's status in the same form. An unknown id is refused with the id in the text.
py::dict get_job_run_progress(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "query");
  py::object id = field(fields, "job_run_id");
  if (!support::truth(id)) return error(kIdMissing);
  py::object row = handlers::in_session(m, [&](py::object conn) {
    return fetchone(conn, "SELECT status, progress FROM job_run WHERE job_run_id = ?",
                    py::make_tuple(id));
  });
  if (row.is_none()) return error(py::str(py::str(kNoRun) + py::str(": ") + py::str(id)));
  py::dict data;
  data["status"] = attr(m, "normalize_job_run_status"_n)(row[py::int_(0)]);
  data["progress"] = text_or(row[py::int_(1)], "");
  return ok(data);
}

// The ids of a fitting-result query: a text or an integer (a truth value too) is one id, a
// list or tuple holds ids.
py::list fitting_ids(py::handle value) {
  py::list ids;
  // A Python bool passes the integer check because it is a subclass of int. A text is tested first
  // and kept whole; "123" is one id and is not split into characters.
  if (PyUnicode_Check(value.ptr()) || PyLong_Check(value.ptr())) {
    ids.append(value);
  } else if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    for (py::handle id : value) ids.append(id);
  } else {
    // A value of any other type, such as a float or a dictionary, is left to this check, which is
    // given the field's name to complain about.
    support::require_exact(value, &PyLong_Type, "job_run_id");
  }
  return ids;
}

// Goes from each run to its newest mapping, from there to the fitting result, and back to the runs
// that share that result. Two requested runs with one result in common therefore give two entries
// with equal content.
py::dict get_fitting_result(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "fitting_query");
  py::object value = field(fields, "job_run_id");
  if (value.is_none()) return ok(py::list());
  py::list ids = fitting_ids(value);
  py::list entries = handlers::in_session(m, [&](py::object conn) {
    py::list found;
    for (py::handle id : ids) {
      py::object mapping = fetchone(conn,
                                    "SELECT mapping_id, fitting_result_id FROM fitting_result_mapping "
                                    "WHERE job_run_id = ? ORDER BY mapping_id DESC LIMIT 1",
                                    py::make_tuple(id));
      // A run without a result is left out, so the answer can be shorter than the request and
      // cannot be matched by position; "exp_id_list" tells which runs an entry belongs to. A
      // mapping whose result row is gone is passed over in the same way.
      if (mapping.is_none()) continue;
      py::object result_id = mapping[py::int_(1)];
      py::object result = fetchone(conn,
                                   "SELECT space_id, big_picture_id, small_picture_id, data_id, "
                                   "create_uid, create_time FROM fitting_result "
                                   "WHERE fitting_result_id = ?",
                                   py::make_tuple(result_id));
      if (result.is_none()) continue;
      py::list runs;
      // Collects the runs of the result itself, which may include some the request did not name.
      for (py::handle row : fetchall(conn,
                                     "SELECT job_run_id FROM fitting_result_mapping "
                                     "WHERE fitting_result_id = ?",
                                     py::make_tuple(result_id))) {
        runs.append(row[py::int_(0)]);
      }
      py::dict entry;
      entry["fitting_result_id"] = result_id;
      int position = 0;
      // The keys stand in the order of the SELECT above, and `position` walks along with them; a
      // column changed in one place has to change in the other.
      for (const char *key : {"space_id", "big_picture_id", "small_picture_id", "data_id",
                              "create_uid", "create_time"}) {
        entry[key] = result[py::int_(position++)];
      }
      entry["exp_id_list"] = runs;
      found.append(entry);
    }
    return found;
  });
  return ok(entries);
}

// ---------------------------------------------------------------------------------------
// Detail

py::object stored_or(py::handle value, py::object fallback) {
  // Replaces NULL alone, so a stored 0 or "" survives. true_or below also replaces those. For the
  // detail record, a timestamp of 0 stays 0 while an empty source becomes "SDK".
  return value.is_none() ? fallback : py::reinterpret_borrow<py::object>(value);
}

py::object true_or(py::handle value, py::object fallback) {
  return support::truth(value) ? py::reinterpret_borrow<py::object>(value) : fallback;
}

// Reads one run by position from its own column list, which differs from the order of
// kJobRunSelectFull: here the source is column 9 and the status column 11. The indexes of one must
// not be carried over to the other.
py::dict get_job_run_detail(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "query");
  py::object id = field(fields, "job_run_id");
  if (!support::truth(id)) return error(kIdMissing);
  py::object row = handlers::in_session(m, [&](py::object conn) {
    return fetchone(conn,
                    "SELECT job_run_id, device_group_name, space_id, space_timestamp, title, "
                    "description, create_uid, create_time, resource_id, source, template_name, "
                    "status, progress, organization_id, exp_folder_id, priority, is_marked, "
                    "mark_note FROM job_run WHERE job_run_id = ?",
                    py::make_tuple(id));
  });
  if (row.is_none()) return error(py::str(py::str(kNoRun) + py::str(": ") + py::str(id)));
  auto at = [&](int i) { return py::object(row[py::int_(i)]); };
  py::dict detail;
  detail["job_run_id"] = at(0);
  detail["device_group_name"] = at(1);
  detail["space_id"] = at(2);
  detail["space_timestamp"] = stored_or(at(3), py::int_(0));
  detail["title"] = at(4);
  detail["description"] = true_or(at(5), py::str(""));
  detail["create_uid"] = stored_or(at(6), py::int_(1));
  detail["create_time"] = at(7);
  detail["resource_id"] = at(8);
  detail["source"] = true_or(at(9), py::str("SDK"));
  detail["template_name"] = true_or(at(10), py::str(""));
  detail["status"] = attr(m, "normalize_job_run_status"_n)(at(11));
  detail["progress"] = true_or(at(12), py::str(""));
  detail["organization_id"] = stored_or(at(13), py::int_(1));
  detail["exp_folder_id"] = at(14);
  detail["priority"] = at(15);
  detail["is_marked"] = py::bool_(!at(16).is_none() && support::truth(at(16)));
  detail["mark_note"] = at(17);
  return ok(detail);
}

// ---------------------------------------------------------------------------------------
// Result pieces

// A status for the merge rule, which takes texts: None is "", another value its str().
py::str status_text(py::handle value) {
  // Without this case None would become the text "None" and look like a status to the merge rule.
  if (value.is_none()) return py::str("");
  return py::str(value);
}

// Records one piece, then copies its status and progress to the run, both in one transaction.
// Three values are kept from the session for the merge decision that follows it: the status before
// the piece, the status after it, and the run's organization and group.
py::dict upload_result(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "job_run_result");
  py::object id = field(fields, "job_run_id");
  py::object resource_id = field(fields, "resource_id");
  py::object progress = field(fields, "progress", py::str(""));
  py::object piece_id = field(fields, "piece_id", py::int_(0));
  py::object piece_start = field(fields, "piece_start", py::int_(0));
  py::object piece_end = field(fields, "piece_end", py::int_(0));
  py::object piece_status = field(fields, "piece_status", py::str(""));
  py::object final_piece = field(fields, "final_piece", py::bool_(false));
  py::int_ now = handlers::now_seconds(m);
  py::object current, organization, group, new_status;
  py::dict answer = handlers::in_session(m, [&](py::object conn) {
    handlers::begin_immediate(conn);
    py::object row = fetchone(
        conn, "SELECT status, organization_id, device_group_name FROM job_run WHERE job_run_id = ?",
        py::make_tuple(id));
    if (row.is_none()) return error(kNoRun);
    current = row[py::int_(0)];
    organization = row[py::int_(1)];
    group = row[py::int_(2)];
    // The piece is stored before the run's new status is worked out, so pieces that still arrive
    // while a run is being cancelled are kept too.
    handlers::execute(conn, 
        "INSERT INTO job_run_result (job_run_id, upload_timestamp, resource_id, progress, "
        "piece_id, piece_start, piece_end, piece_status, final_piece) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        py::make_tuple(id, now, resource_id, progress, piece_id, piece_start, piece_end,
                       piece_status, support::truth(final_piece) ? 1 : 0));
    // A piece without a status leaves the run's status as it is. Its progress is written in either
    // case, so a piece without one sets the run's progress to the empty text.
    new_status = support::truth(piece_status) ? piece_status : current;
    // A run being cancelled keeps that status until a final one arrives.
    if (is_canceling(m, current) && !is_final(m, new_status)) new_status = current;
    handlers::execute(conn, "UPDATE job_run SET status = ?, progress = ? WHERE job_run_id = ?",
                         py::make_tuple(new_status, progress, id));
    return ok(py::dict());
  });
  // A null pointer means that the run was not found and the assignment was never reached; a stored
  // NULL status would be Python's None, which has a pointer. A piece that brings its own
  // resource_id is answered at once, without asking the merge rule.
  if (current.ptr() == nullptr || !resource_id.is_none()) return answer;
  const bool merge = support::truth(attr(m, "should_merge_cached_results_on_upload"_n)(
      status_text(current), status_text(piece_status), final_piece, status_text(new_status)));
  // The rule's yes is not enough: a run without an organization or a group name is not merged. As
  // in the status report, this happens after the session has returned.
  if (merge && support::truth(organization) && support::truth(group)) merge_cached_pieces(m, id);
  return answer;
}

py::object as_int(py::handle value) {
  return py::module_::import("builtins").attr("int")(value);
}

// Reads pieces by a window over piece_id and answers in the order they were stored. The ids and
// counts are converted with int(), so texts such as "20" are accepted, and the sum is a Python
// integer that cannot overflow.
py::dict get_job_run_result(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "job_run_query");
  py::object id = field(fields, "job_run_id");
  py::object low = as_int(field_or(fields, "last_piece_id", py::int_(0)));
  py::object count = field(fields, "piece_num");
  count = as_int(count.is_none() ? py::object(py::int_(10)) : count);
  // Both ends of the window belong to it: last_piece_id 20 with piece_num 10 asks for the pieces
  // 20 to 30, which can be eleven ids, the first being the one the client named as its last.
  py::object high = low + count;
  if (id.is_none()) return error(kIdMissing);
  try {
    id = as_int(id);
  } catch (py::error_already_set &caught) {
    if (!caught.matches(PyExc_TypeError) && !caught.matches(PyExc_ValueError)) throw;
    // An id that int() refuses gets an ordinary refusal, whereas a bad "last_piece_id" or
    // "piece_num" has already raised above.
    return error("job_run_id 无效");
  }
  py::list rows = handlers::in_session(m, [&](py::object conn) {
    return fetchall(conn,
                    "SELECT job_run_result_id, job_run_id, upload_timestamp, resource_id, "
                    "progress, piece_id, piece_start, piece_end, piece_status, final_piece "
                    "FROM job_run_result WHERE job_run_id = ? AND piece_id >= ? AND piece_id <= ? "
                    "ORDER BY job_run_result_id ASC",
                    py::make_tuple(id, low, high));
  });
  py::list pieces;
  for (py::handle row : rows) {
    py::dict piece;
    int position = 0;
    // Covers columns 0 to 8 in the order of the SELECT. Column 9, the final_piece flag, is handled
    // apart because it is stored as 0 or 1 and answered as a bool.
    for (const char *key : {"job_run_result_id", "job_run_id", "upload_timestamp", "resource_id",
                            "progress", "piece_id", "piece_start", "piece_end", "piece_status"}) {
      piece[key] = row[py::int_(position++)];
    }
    py::object final_piece = row[py::int_(9)];
    piece["final_piece"] = py::bool_(!final_piece.is_none() && support::truth(final_piece));
    pieces.append(piece);
  }
  return ok(pieces);
}

// ---------------------------------------------------------------------------------------
// Fitting results, calibration nodes, messages

py::object last_insert_rowid(py::handle conn) {
  // SQLite keeps this value per connection and changes it with each insert, so it has to be read
  // on the same connection, directly after the insert it is meant for.
  return handlers::execute(conn, "SELECT last_insert_rowid()").attr("fetchone")()[py::int_(0)];
}

// Writes the result once and then one mapping row per run, all in one session. The space must
// exist; the run ids are taken as given. get_fitting_result reads these mappings back and prefers
// the newest for each run.
py::dict add_fitting_result(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "fitting_result");
  py::object space_id = field(fields, "space_id");
  py::object runs = field(fields, "job_run_id_list");
  py::object big = field(fields, "big_picture_id");
  py::object small = field(fields, "small_picture_id");
  py::object data_id = field(fields, "data_id");
  if (space_id.is_none()) return error("space_id 不能为空");
  if (!support::truth(runs)) return error("job_run_id_list 不能为空");
  return handlers::in_session(m, [&](py::object conn) {
    if (fetchone(conn, "SELECT 1 FROM space WHERE space_id = ?", py::make_tuple(space_id))
            .is_none()) {
      return error("Space not found");
    }
    handlers::execute(conn, 
        "INSERT INTO fitting_result (space_id, big_picture_id, small_picture_id, data_id, "
        "create_uid, create_time) VALUES (?, ?, ?, ?, 1, ?)",
        py::make_tuple(space_id, big, small, data_id, handlers::now_seconds(m)));
    // Has to be read before the loop: each mapping insert replaces the connection's last row id,
    // and the second mapping would then point at the first instead of at the result.
    py::object result_id = last_insert_rowid(conn);
    for (py::handle run : runs) {
      handlers::execute(conn, 
          "INSERT INTO fitting_result_mapping (fitting_result_id, job_run_id) VALUES (?, ?)",
          py::make_tuple(result_id, run));
    }
    py::dict data;
    data["fitting_result_id"] = result_id;
    return ok(data);
  });
}

// Registers a node under an existing calibration session. The start and end times are both set to
// the creation time, and the status is 'created'.
py::dict create_node(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "node");
  py::object session_id = field(fields, "session_id");
  py::object name = field(fields, "node_name", py::str("")).attr("strip")();
  py::object index = field(fields, "index", py::int_(0));
  if (session_id.is_none()) return error("session_id 不能为空");
  return handlers::in_session(m, [&](py::object conn) {
    if (fetchone(conn, "SELECT 1 FROM cali_session WHERE session_id = ?",
                 py::make_tuple(session_id))
            .is_none()) {
      return error("session 不存在");
    }
    py::int_ now = handlers::now_seconds(m);
    handlers::execute(conn, 
        "INSERT INTO cali_node (node_name, create_time, start_time, end_time, status, "
        "index_position, session_id, create_uid) VALUES (?, ?, ?, ?, 'created', ?, ?, 1)",
        py::make_tuple(name, now, now, now, index, session_id));
    py::dict data;
    data["node_id"] = last_insert_rowid(conn);
    return ok(data);
  });
}

// Appends to the log without looking the run up. The level defaults to "info", and get_job_run_msg
// returns the messages by their id, hence in the order they were inserted.
py::dict add_job_run_msg(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "job_run_msg");
  py::object id = field(fields, "job_run_id");
  py::object level = field(fields, "message_level", py::str("info"));
  py::object message = field(fields, "message", py::str(""));
  py::int_ now = handlers::now_seconds(m);
  handlers::in_session(m, [&](py::object conn) {
    handlers::execute(conn, 
        "INSERT INTO job_run_message (job_run_id, timestamp, message_level, message) "
        "VALUES (?, ?, ?, ?)",
        py::make_tuple(id, now, level, message));
  });
  return ok(py::dict());
}

// ---------------------------------------------------------------------------------------
// Job-run rows in their listing form

constexpr const char *kJobRunSelectFull =
    "job_run_id, device_group_name, space_id, exp_folder_id, space_timestamp, title, "
    "description, create_uid, create_time, resource_id, source, template_name, status, progress, "
    "organization_id, is_marked, mark_note, priority";

// Statements over IN lists built from stored rows take at most this many ids each.
constexpr size_t kInListChunk = 5000;

// Maps the creators of listing rows to their names. Column 7 is create_uid in kJobRunSelectFull,
// so the rows must come from that column list. int() brings ids to one form, and a NULL creator is
// passed over. A user who does not exist is absent from the map, which job_run_row_to_dict answers
// with "".
py::dict fetch_user_name_map(py::object conn, py::object rows) {
  py::list ids;
  py::set seen;
  for (py::handle row : rows) {
    py::object uid = row[py::int_(7)];
    if (uid.is_none()) continue;
    py::object id = py::module_::import("builtins").attr("int")(uid);
    if (support::contains(seen, id)) continue;
    seen.add(id);
    ids.append(id);
  }
  py::dict names;
  const size_t count = py::len(ids);
  // SQLite limits the number of bound values in a statement, hence the chunks: 12,000 distinct ids
  // take three statements with 5,000, 5,000 and 2,000 placeholders. Without ids the loop does not
  // run, and no empty IN list is sent.
  for (size_t start = 0; start < count; start += kInListChunk) {
    const size_t n = std::min(kInListChunk, count - start);
    py::object chunk = ids[py::slice(start, start + n, 1)];
    const std::string sql = "SELECT user_id, user_name FROM \"user\" WHERE user_id IN (" +
                            handlers::placeholders(n) + ")";
    for (py::handle row : handlers::execute(conn, sql, py::tuple(chunk)).attr("fetchall")()) {
      names[row[py::int_(0)]] = row[py::int_(1)];
    }
  }
  return names;
}

// The keys of a listing record in their order of output, which is also the order of
// kJobRunSelectFull. The null entry marks where "user_name" goes; it has no column of its own, so
// there are nineteen entries for eighteen columns.
const char *const kListingKeys[] = {
    "job_run_id",  "device_group_name", "space_id",      "exp_folder_id", "space_timestamp",
    "title",       "description",       "create_uid",    nullptr,         "create_time",
    "resource_id", "source",            "template_name", "status",        "progress",
    "organization_id", "is_marked",     "mark_note",     "priority"};

// Joins one row with the name of its creator. The caller chooses whether the folder id is part of
// the record; leaving it out drops the key instead of setting it to None.
py::dict job_run_row_to_dict(py::object r, py::object user_name_map, bool include_folder) {
  support::require_exact(user_name_map, &PyDict_Type, "user_name_map");
  py::object uid = r[py::int_(7)];
  py::object name = py::str("");
  if (!uid.is_none()) name = user_name_map.attr("get")(uid, py::str(""));
  py::dict out;
  int position = 0;
  for (const char *key : kListingKeys) {
    if (key == nullptr) {
      out["user_name"] = name;
      continue;
    }
    // The position moves on before the folder column may be skipped, and the null entry does not
    // move it. So "create_time", the tenth entry, still reads column 8, and dropping column 3
    // shifts nothing.
    const int at = position++;
    if (at == 3 && !include_folder) continue;
    out[key] = r[py::int_(at)];
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Folders: creation, renaming, moving, deletion

constexpr const char *kNameEmpty = "文件夹名称不能为空";
constexpr const char *kNameLong = "文件夹名称过长（最多256个字符）";
constexpr const char *kDuplicate = "同一父文件夹下已存在同名文件夹";
constexpr const char *kFolderIdMissing = "exp_folder_id 不能为空";
constexpr const char *kFolderMissing = "Exp folder not found";

// The name as stored: absent or false gives "", then str.strip().
py::object clean_name(const py::dict &fields, const char *key) {
  return field_or(fields, key, py::str("")).attr("strip")();
}

// Gives a fixed text for a bad name or nullptr for a good one. The length counts characters and
// not bytes: 256 Chinese characters pass, 257 are refused. The name must have been stripped
// already, or a name made of blanks would not be seen as empty.
const char *name_refusal(py::handle name) {
  if (py::len(name) == 0) return kNameEmpty;
  if (py::len(name) > 256) return kNameLong;
  return nullptr;
}

bool is_integrity_error(const py::error_already_set &caught) {
  return caught.matches(local::sqlite3_attr("IntegrityError"));
}

// The parent chain of `folder_id` holds `ancestor_id`; a chain that comes back to a folder
// already seen ends the walk (a stored loop is no ancestor of anything).
bool is_descendant(py::object conn, py::object folder_id, py::object ancestor_id) {
  // Walks upwards from the parent of `folder_id`. With 7 under 4 and 4 under 2, asking for 7 and 2
  // looks at 4, then 2, and gives true; asking for 2 and 7 ends at the top with false. A folder is
  // not compared with itself at the start, so move_exp_folder tests that case on its own.
  py::object folder = support::real_as_int(folder_id, "folder_id");
  py::object ancestor = support::real_as_int(ancestor_id, "ancestor_id");
  py::set seen;
  seen.add(folder);
  auto parent_of = [&](py::handle id) {
    return fetchone(conn, "SELECT parent_exp_folder_id FROM exp_folder WHERE exp_folder_id = ?",
                    py::make_tuple(id));
  };
  py::object row = parent_of(folder);
  if (row.is_none()) return false;
  py::object current = row[py::int_(0)];
  // A parent of NULL or 0 ends the chain at the top.
  while (!current.is_none() && support::truth(current)) {
    if (current.equal(ancestor)) return true;
    // Without this test a loop in the stored parents would keep the walk going forever while the
    // write lock is held.
    if (support::contains(seen, current)) return false;
    seen.add(current);
    row = parent_of(current);
    if (row.is_none()) return false;
    current = row[py::int_(0)];
  }
  return false;
}

bool sibling_named(py::handle conn, py::handle space_id, py::handle parent, py::handle name,
                   py::handle except_id) {
  // A top-level folder has a NULL parent, and in SQL "= NULL" matches no row, so this case needs
  // IS NULL and one parameter fewer. The values are appended in the order of their placeholders:
  // space, parent if there is one, name, and the excluded id.
  const bool top = parent.is_none();
  std::string sql = std::string("SELECT 1 FROM exp_folder WHERE space_id = ? AND ") +
                    (top ? "parent_exp_folder_id IS NULL" : "parent_exp_folder_id = ?") +
                    " AND exp_folder_name = ?";
  py::list params;
  params.append(space_id);
  if (!top) params.append(parent);
  params.append(name);
  // Renaming and moving pass the folder's own id here, so that it does not count as its own
  // duplicate; creation passes None, as there is no row yet.
  if (!except_id.is_none()) {
    sql += " AND exp_folder_id != ?";
    params.append(except_id);
  }
  sql += " LIMIT 1";
  return !handlers::execute(conn, sql, py::tuple(params)).attr("fetchone")().is_none();
}

// The name and the space id are checked before the lock is taken; space, parent and siblings are
// checked under it, so what was found still holds at the insert.
py::dict create_exp_folder(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "exp_folder_data");
  py::object space_id = field(fields, "space_id");
  py::object name = clean_name(fields, "exp_folder_name");
  py::object parent = field(fields, "parent_exp_folder_id");
  py::object description = field_or(fields, "exp_folder_description", py::str(""));
  if (const char *refusal = name_refusal(name)) return error(refusal);
  if (space_id.is_none()) return error("space_id 不能为空");
  return handlers::in_session(m, [&](py::object conn) {
    handlers::begin_immediate(conn);
    py::object space = fetchone(conn, "SELECT device_group_name FROM space WHERE space_id = ?",
                                py::make_tuple(space_id));
    if (space.is_none()) return error("Space not found");
    // A folder takes its organization from the device group its space belongs to. If that group
    // has no row, organization 1 is used.
    py::object group = fetchone(conn,
                                "SELECT organization_id FROM device_group WHERE device_group_name = ?",
                                py::make_tuple(space[py::int_(0)]));
    py::object organization = group.is_none() ? py::object(py::int_(1)) : py::object(group[py::int_(0)]);
    // Asking for the parent together with the space id keeps a folder from being hung under a
    // folder of another space.
    if (!parent.is_none() &&
        fetchone(conn, "SELECT 1 FROM exp_folder WHERE exp_folder_id = ? AND space_id = ?",
                 py::make_tuple(parent, space_id))
            .is_none()) {
      return error("Parent folder not found");
    }
    if (sibling_named(conn, space_id, parent, name, py::none())) return error(kDuplicate);
    try {
      handlers::execute(conn, 
          "INSERT INTO exp_folder (space_id, parent_exp_folder_id, exp_folder_name, "
          "exp_folder_description, create_uid, create_time, organization_id) "
          "VALUES (?, ?, ?, ?, 1, ?, ?)",
          py::make_tuple(space_id, parent, name, description, handlers::now_seconds(m),
                         organization));
    } catch (py::error_already_set &caught) {
      // A constraint the insert runs into gives the same answer as the sibling check; other errors
      // are passed on.
      if (!is_integrity_error(caught)) throw;
      return error(kDuplicate);
    }
    py::dict data;
    data["exp_folder_id"] = last_insert_rowid(conn);
    return ok(data);
  });
}

// Changes the name and, if one is given, the description. The sibling check leaves out the folder
// itself, so a request that repeats the present name can be used to change the description alone.
py::dict rename_exp_folder(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "exp_folder_data");
  py::object id = field(fields, "exp_folder_id");
  py::object name = clean_name(fields, "new_exp_folder_name");
  py::object description = field(fields, "new_exp_folder_description");
  if (const char *refusal = name_refusal(name)) return error(refusal);
  if (id.is_none()) return error(kFolderIdMissing);
  return handlers::in_session(m, [&](py::object conn) {
    handlers::begin_immediate(conn);
    py::object row = fetchone(
        conn, "SELECT space_id, parent_exp_folder_id FROM exp_folder WHERE exp_folder_id = ?",
        py::make_tuple(id));
    if (row.is_none()) return error(kFolderMissing);
    if (sibling_named(conn, row[py::int_(0)], row[py::int_(1)], name, id)) return error(kDuplicate);
    py::int_ now = handlers::now_seconds(m);
    try {
      // None leaves the stored description untouched, while an empty text counts as a value and
      // clears it. This is why the field is read without a default above.
      if (description.is_none()) {
        handlers::execute(conn, 
            "UPDATE exp_folder SET exp_folder_name = ?, update_time = ? WHERE exp_folder_id = ?",
            py::make_tuple(name, now, id));
      } else {
        handlers::execute(conn, 
            "UPDATE exp_folder SET exp_folder_name = ?, exp_folder_description = ?, "
            "update_time = ? WHERE exp_folder_id = ?",
            py::make_tuple(name, description, now, id));
      }
    } catch (py::error_already_set &caught) {
      if (!is_integrity_error(caught)) throw;
      return error(kDuplicate);
    }
    py::dict data;
    data["exp_folder_id"] = id;
    data["exp_folder_name"] = name;
    return ok(data);
  });
}

// Hangs a folder under another one, or at the top when the target is None. The folder keeps its
// space, and its sub-folders move along because they refer to it by id and are not rewritten.
py::dict move_exp_folder(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "exp_folder_data");
  py::object id = field(fields, "exp_folder_id");
  py::object target = field(fields, "target_parent_exp_folder_id");
  if (id.is_none()) return error(kFolderIdMissing);
  return handlers::in_session(m, [&](py::object conn) {
    handlers::begin_immediate(conn);
    py::object row = fetchone(
        conn, "SELECT space_id, exp_folder_name FROM exp_folder WHERE exp_folder_id = ?",
        py::make_tuple(id));
    if (row.is_none()) return error(kFolderMissing);
    py::object space_id = row[py::int_(0)];
    if (!target.is_none()) {
      if (fetchone(conn, "SELECT 1 FROM exp_folder WHERE exp_folder_id = ? AND space_id = ?",
                   py::make_tuple(target, space_id))
              .is_none()) {
        return error("Target parent folder not found");
      }
      // With folder 1 over 2 over 3, moving 1 under 3 walks from 3 to 2 to 1 and is refused. Were
      // it allowed, the three would form a loop cut off from the top and vanish from the tree.
      if (target.equal(id) || is_descendant(conn, target, id)) {
        return error("Cannot move folder to its own sub-folder");
      }
    }
    // The name has to be free in the new place. The folder's own id is excluded, so a move to the
    // parent it already has passes.
    if (sibling_named(conn, space_id, target, row[py::int_(1)], id)) {
      return error("Folder name already exists in the target location");
    }
    handlers::execute(conn, 
        "UPDATE exp_folder SET parent_exp_folder_id = ?, update_time = ? WHERE exp_folder_id = ?",
        py::make_tuple(target, handlers::now_seconds(m), id));
    py::dict data;
    data["exp_folder_id"] = id;
    data["parent_exp_folder_id"] = target;
    return ok(data);
  });
}

// (sub-folder count, experiment count) of a folder, or nothing when it does not exist.
std::optional<std::pair<py::object, py::object>> folder_contents(py::handle conn, py::handle id) {
  // The existence check keeps a missing folder apart from an empty one, as both would count 0 and
  // 0. Only direct children are counted, and that is enough: whatever lies deeper hangs under a
  // sub-folder, which already makes the count non-zero.
  if (fetchone(conn, "SELECT 1 FROM exp_folder WHERE exp_folder_id = ?", py::make_tuple(id))
          .is_none()) {
    return std::nullopt;
  }
  py::object folders = fetchone(conn, "SELECT COUNT(*) FROM exp_folder WHERE parent_exp_folder_id = ?",
                                py::make_tuple(id))[py::int_(0)];
  py::object runs = fetchone(conn, "SELECT COUNT(*) FROM job_run WHERE exp_folder_id = ?",
                             py::make_tuple(id))[py::int_(0)];
  return std::make_pair(folders, runs);
}

// The answer describes the moment of asking. It takes no write lock, and delete_exp_folder does
// not rely on it but counts again.
py::dict check_exp_folder_empty(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "exp_folder_data");
  py::object id = field(fields, "exp_folder_id");
  if (id.is_none()) return error(kFolderIdMissing);
  return handlers::in_session(m, [&](py::object conn) {
    auto counts = folder_contents(conn, id);
    if (!counts) return error(kFolderMissing);
    py::dict data;
    data["is_empty"] = py::bool_(counts->first.equal(py::int_(0)) && counts->second.equal(py::int_(0)));
    data["sub_folder_count"] = counts->first;
    data["experiment_count"] = counts->second;
    return ok(data);
  });
}

py::dict delete_exp_folder(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "exp_folder_data");
  py::object id = field(fields, "exp_folder_id");
  if (id.is_none()) return error(kFolderIdMissing);
  return handlers::in_session(m, [&](py::object conn) {
    // The counting and the deletion share one write lock; otherwise an experiment could be filed
    // into the folder between the two and be left pointing at a folder that is gone.
    handlers::begin_immediate(conn);
    auto counts = folder_contents(conn, id);
    if (!counts) return error(kFolderMissing);
    if (support::truth(counts->first) || support::truth(counts->second)) {
      return error("Folder is not empty. Please move all sub-folders and experiments first.");
    }
    handlers::execute(conn, "DELETE FROM exp_folder WHERE exp_folder_id = ?", py::make_tuple(id));
    py::dict data;
    data["exp_folder_id"] = id;
    return ok(data);
  });
}

// ---------------------------------------------------------------------------------------
// Moving and marking experiments

py::dict move_experiments(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "experiments_data");
  py::object space_id = field(fields, "space_id");
  py::object ids = field_or(fields, "job_run_ids", py::list());
  py::object target = field(fields, "target_exp_folder_id");
  if (space_id.is_none()) return error("space_id 不能为空");
  const size_t count = py::len(ids);
  auto answer = [&](py::object moved, py::object listed) {
    py::dict data;
    data["moved_count"] = moved;
    data["job_run_ids"] = listed;
    return ok(data);
  };
  // An empty list is a success with nothing moved and is answered before the database is opened,
  // so the space and target are not checked in that case.
  if (count == 0) return answer(py::int_(0), py::list());
  return handlers::in_session(m, [&](py::object conn) {
    handlers::begin_immediate(conn);
    if (fetchone(conn, "SELECT 1 FROM space WHERE space_id = ?", py::make_tuple(space_id)).is_none()) {
      return error("Space not found");
    }
    // A target of None means the root of the space and needs no lookup; a real folder has to lie
    // in the same space as the experiments.
    if (!target.is_none() &&
        fetchone(conn, "SELECT 1 FROM exp_folder WHERE exp_folder_id = ? AND space_id = ?",
                 py::make_tuple(target, space_id))
            .is_none()) {
      return error("Target folder not found");
    }
    const std::string in = handlers::placeholders(count);
    py::list params;
    for (py::handle id : ids) params.append(id);
    params.append(space_id);
    py::object found = handlers::execute(conn, "SELECT COUNT(*) FROM job_run WHERE job_run_id IN (" +
                                                in + ") AND space_id = ?",
                                            py::tuple(params))
                           .attr("fetchone")()[py::int_(0)];
    // The database counts rows, not list entries: three ids of which one belongs to another space
    // give 2 against 3 and are refused. An id named twice also matches one row only, so [5, 5]
    // gives 1 against 2.
    if (!found.equal(py::int_(count))) {
      return error("Some job-runs not found or do not belong to this space");
    }
    // The update starts with a placeholder for the target, so the target goes before the ids and
    // the space id already bound for the count.
    params.insert(0, target);
    handlers::execute(conn, "UPDATE job_run SET exp_folder_id = ? WHERE job_run_id IN (" + in +
                             ") AND space_id = ?",
                         py::tuple(params));
    // changes() reports the most recent insert, update or delete on this connection, so no other
    // write may come between it and the update.
    py::object moved = handlers::execute(conn, "SELECT changes()").attr("fetchone")()[py::int_(0)];
    return answer(moved, ids);
  });
}

// Writes the flag and the note together. A request without a note stores NULL and so removes an
// earlier one, also when it is only meant to change the mark.
py::dict mark_job_run(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "mark_data");
  py::object id = field(fields, "job_run_id");
  py::object marked = field(fields, "is_marked", py::bool_(false));
  py::object note = field(fields, "mark_note");
  if (id.is_none()) return error(kIdMissing);
  return handlers::in_session(m, [&](py::object conn) {
    handlers::begin_immediate(conn);
    if (fetchone(conn, "SELECT 1 FROM job_run WHERE job_run_id = ?", py::make_tuple(id)).is_none()) {
      return error("错误：实验无效.");
    }
    handlers::execute(conn, "UPDATE job_run SET is_marked = ?, mark_note = ? WHERE job_run_id = ?",
                         py::make_tuple(support::truth(marked) ? 1 : 0, note, id));
    // The note is read back, so the answer shows what the database holds, while "is_marked" echoes
    // the value as the request sent it.
    py::object row = fetchone(conn, "SELECT mark_note FROM job_run WHERE job_run_id = ?",
                              py::make_tuple(id));
    py::dict data;
    data["exp_id"] = id;
    data["is_marked"] = marked;
    data["mark_note"] = row.is_none() ? note : py::object(row[py::int_(0)]);
    return ok(data);
  });
}

// ---------------------------------------------------------------------------------------
// Folder tree, child folders, counts

py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }

// The folder selector: None the root, a value equal to -1 the whole space, else a folder.
void folder_condition(py::handle selector, std::vector<std::string> &conditions, py::list &params,
                      const char *column = "exp_folder_id") {
  // Adds the condition and its value together, so the order of the values follows that of the
  // placeholders. None gives "IS NULL", 12 gives "= ?" with 12 bound, and -1 adds neither, which
  // leaves the caller's space condition to select everything. Values for later placeholders, such
  // as a limit, must be appended after this call.
  if (selector.is_none()) {
    conditions.push_back(std::string(column) + " IS NULL");
  } else if (!py::reinterpret_borrow<py::object>(selector).equal(py::int_(-1))) {
    conditions.push_back(std::string(column) + " = ?");
    params.append(selector);
  }
}

std::string joined(const std::vector<std::string> &parts, const char *separator) {
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) text += separator;
    text += parts[i];
  }
  return text;
}

// Runs `sql_head + "(" + placeholders + ")" + sql_tail` over `ids` in chunks, all rows joined.
py::list fetch_in_chunks(py::handle conn, const std::string &head, const std::string &tail,
                         const py::list &leading, const py::list &ids) {
  // The leading values are bound again in front of each chunk's ids, because each chunk is a
  // statement of its own. No ids means no statement and an empty list. The tail applies per chunk:
  // a GROUP BY gives right totals only if an id does not occur in two chunks, so the ids should be
  // distinct.
  py::list rows;
  const size_t count = py::len(ids);
  for (size_t start = 0; start < count; start += kInListChunk) {
    const size_t n = std::min(kInListChunk, count - start);
    py::list params;
    for (py::handle p : leading) params.append(p);
    for (size_t i = start; i < start + n; ++i) params.append(ids[i]);
    py::list chunk = handlers::execute(conn, head + "(" + handlers::placeholders(n) + ")" + tail,
                                          py::tuple(params))
                         .attr("fetchall")();
    for (py::handle row : chunk) rows.append(row);
  }
  return rows;
}

// Loads the folders of a space in one query, then the creators' names and the experiment counts in
// bulk, and builds from them a flat list and a nested tree. This avoids a query per folder.
// Folders carry direct counts only, without those of their sub-folders.
py::dict get_exp_folder_tree(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "exp_folder_tree_data");
  py::object space_id = field(fields, "space_id");
  if (space_id.is_none()) return error("space_id 不能为空");
  return handlers::in_session(m, [&](py::object conn) {
    if (fetchone(conn, "SELECT 1 FROM space WHERE space_id = ?", py::make_tuple(space_id)).is_none()) {
      return error("Space not found");
    }
    py::list rows = fetchall(conn,
                             "SELECT exp_folder_id, space_id, parent_exp_folder_id, exp_folder_name, "
                             "exp_folder_description, create_uid, create_time, update_time "
                             "FROM exp_folder WHERE space_id = ? ORDER BY create_time ASC",
                             py::make_tuple(space_id));
    py::list creators;
    py::set seen;
    py::list folder_ids;
    for (py::handle row : rows) {
      folder_ids.append(row[py::int_(0)]);
      py::object uid = row[py::int_(5)];
      // Each creator is asked for once; a missing or zero creator is passed over and shows an
      // empty name in the record.
      if (uid.is_none() || !support::truth(uid) || support::contains(seen, uid)) continue;
      seen.add(uid);
      creators.append(uid);
    }
    py::dict names;
    for (py::handle row : fetch_in_chunks(conn, "SELECT user_id, user_name FROM \"user\" WHERE user_id IN ",
                                          "", py::list(), creators)) {
      names[row[py::int_(0)]] = row[py::int_(1)];
    }
    py::dict counts;
    py::list leading;
    leading.append(space_id);
    // The grouping yields no row for a folder without experiments, which is why the lookup below
    // falls back to 0. Experiments at the root have no folder id and do not appear in these
    // counts.
    for (py::handle row : fetch_in_chunks(
             conn, "SELECT exp_folder_id, COUNT(*) FROM job_run WHERE space_id = ? AND exp_folder_id IN ",
             " GROUP BY exp_folder_id", leading, folder_ids)) {
      counts[row[py::int_(0)]] = row[py::int_(1)];
    }
    py::list folders;
    py::dict nodes;
    for (py::handle row : rows) {
      py::dict folder;
      folder["exp_folder_id"] = row[py::int_(0)];
      folder["space_id"] = row[py::int_(1)];
      folder["parent_exp_folder_id"] = row[py::int_(2)];
      folder["exp_folder_name"] = stored_or(row[py::int_(3)], py::str(""));
      folder["exp_folder_description"] = stored_or(row[py::int_(4)], py::str(""));
      folder["create_uid"] = row[py::int_(5)];
      py::object uid = row[py::int_(5)];
      folder["create_user_name"] =
          (uid.is_none() || !support::truth(uid)) ? py::object(py::str("")) : names.attr("get")(uid, py::str(""));
      folder["create_time"] = row[py::int_(6)];
      folder["update_time"] = row[py::int_(7)];
      folder["experiment_count"] = counts.attr("get")(row[py::int_(0)], py::int_(0));
      folders.append(folder);
      // The tree gets a shallow copy, so that "children" is added to the node and does not show up
      // in the flat list. PyDict_Copy returns a new reference, which the steal takes over.
      py::dict node = py::reinterpret_steal<py::dict>(PyDict_Copy(folder.ptr()));
      node["children"] = py::list();
      nodes[row[py::int_(0)]] = node;
    }
    // The links are made in a second pass, because a folder can be older than the parent it was
    // moved under, and its parent's node may not exist yet while the first pass runs.
    py::list top;
    for (py::handle folder : folders) {
      py::object parent = folder["parent_exp_folder_id"];
      py::object node = nodes[folder["exp_folder_id"]];
      if (parent.is_none()) {
        top.append(node);
      } else if (support::contains(nodes, parent)) {
        nodes[parent]["children"].attr("append")(node);
      }
    }
    // The root is not a stored folder: it is made up here with the id None, the same value that
    // selects the root in the other routes.
    py::dict root;
    root["exp_folder_id"] = py::none();
    root["exp_folder_name"] = "根目录";
    root["children"] = top;
    py::dict data;
    data["folders"] = folders;
    data["folder_tree"] = root;
    return ok(data);
  });
}

// Gives one level of the tree, sorted by name. A missing parent asks for the top level, which
// needs IS NULL and no bound value. Neither the space nor the parent is looked up, so an unknown
// id gives an empty list.
py::dict list_exp_folders_by_parent(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "query");
  py::object space_id = field(fields, "space_id");
  py::object parent = field(fields, "parent_exp_folder_id");
  if (space_id.is_none()) return error("space_id 不能为空");
  py::list rows = handlers::in_session(m, [&](py::object conn) {
    const char *head =
        "SELECT exp_folder_id, exp_folder_name, exp_folder_description, parent_exp_folder_id, "
        "space_id FROM exp_folder WHERE space_id = ? AND ";
    if (parent.is_none()) {
      return fetchall(conn, std::string(head) + "parent_exp_folder_id IS NULL ORDER BY exp_folder_name ASC",
                      py::make_tuple(space_id));
    }
    return fetchall(conn, std::string(head) + "parent_exp_folder_id = ? ORDER BY exp_folder_name ASC",
                    py::make_tuple(space_id, parent));
  });
  py::list entries;
  for (py::handle row : rows) {
    py::dict entry;
    int position = 0;
    for (const char *key : {"exp_folder_id", "exp_folder_name", "exp_folder_description",
                            "parent_exp_folder_id", "space_id"}) {
      entry[key] = row[py::int_(position++)];
    }
    entries.append(entry);
  }
  py::dict data;
  data["list"] = entries;
  return ok(data);
}

// Leaving out "exp_folder_id" counts the experiments at the root, -1 those of the whole space, and
// 12 those lying directly in folder 12. Sub-folders are not included.
py::dict count_experiments_by_folder(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "query_data");
  py::object space_id = field(fields, "space_id");
  py::object selector = field(fields, "exp_folder_id");
  if (space_id.is_none()) return error("space_id 不能为空");
  std::vector<std::string> conditions = {"space_id = ?"};
  py::list params;
  params.append(space_id);
  folder_condition(selector, conditions, params);
  py::object count = handlers::in_session(m, [&](py::object conn) {
    return py::object(handlers::execute(conn, "SELECT COUNT(*) FROM job_run WHERE " +
                                               joined(conditions, " AND "),
                                           py::tuple(params))
                          .attr("fetchone")()[py::int_(0)]);
  });
  py::dict data;
  data["count"] = count;
  return ok(data);
}

// The space must belong to the named group, or the request is refused. The newest run is found by
// creation time, with the higher id deciding a tie; a selection without runs is a success with
// None as "exp_id".
py::dict get_latest_job_run_id_by_folder(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "query");
  py::object group = field_or(fields, "device_group_name", py::str("")).attr("strip")();
  py::object space_id = field(fields, "space_id");
  py::object selector = field(fields, "exp_folder_id");
  if (py::len(group) == 0 || space_id.is_none()) return error("device_group_name 和 space_id 不能为空");
  return handlers::in_session(m, [&](py::object conn) {
    if (fetchone(conn, "SELECT 1 FROM space WHERE space_id = ? AND device_group_name = ?",
                 py::make_tuple(space_id, group))
            .is_none()) {
      return error("Space not found or device group mismatch");
    }
    std::vector<std::string> conditions = {"space_id = ?"};
    py::list params;
    params.append(space_id);
    folder_condition(selector, conditions, params);
    py::object row = handlers::execute(conn, "SELECT job_run_id FROM job_run WHERE " +
                                              joined(conditions, " AND ") +
                                              " ORDER BY create_time DESC, job_run_id DESC LIMIT 1",
                                          py::tuple(params))
                         .attr("fetchone")();
    py::dict data;
    data["exp_id"] = row.is_none() ? py::object(py::none()) : py::object(row[py::int_(0)]);
    return ok(data);
  });
}

// ---------------------------------------------------------------------------------------
// Listings of a space and of a folder

py::list listing_entries(py::handle rows, py::handle names, bool include_folder) {
  py::list entries;
  for (py::handle row : rows) {
    entries.append(job_run_row_to_dict(py::reinterpret_borrow<py::object>(row),
                                       py::reinterpret_borrow<py::object>(names), include_folder));
  }
  return entries;
}

// Uses Python's own min and max, so a number of any size works and a text raises TypeError. A
// `high` of None means no upper bound: page 0 becomes 1, and a page size of 250 with the bounds 1
// and 100 becomes 100.
py::object clamp(py::object value, py::object low, py::object high) {
  if (!high.is_none()) value = builtin("min")(value, high);
  return builtin("max")(value, low);
}

// The argument may go on after the condition with ORDER BY and LIMIT, as the callers do. The
// columns come in the order job_run_row_to_dict and the index-based readers expect.
std::string select_full(const std::string &where) {
  return std::string("SELECT ") + kJobRunSelectFull + " FROM job_run WHERE " + where;
}

// Numbered pages over a whole space, whatever folder the runs lie in. The records leave out the
// folder id. The total and the page come from the same session.
py::dict list_job_runs(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "query");
  py::object space_id = field(fields, "space_id");
  py::object page = clamp(field(fields, "page", py::int_(1)), py::int_(1), py::none());
  py::object per_page = clamp(field(fields, "per_page", py::int_(10)), py::int_(1), py::int_(100));
  if (space_id.is_none()) return error("space_id 不能为空");
  return handlers::in_session(m, [&](py::object conn) {
    if (fetchone(conn, "SELECT 1 FROM space WHERE space_id = ?", py::make_tuple(space_id)).is_none()) {
      return error("Space not found");
    }
    py::object total = fetchone(conn, "SELECT COUNT(*) FROM job_run WHERE space_id = ?",
                                py::make_tuple(space_id))[py::int_(0)];
    // Page 3 with 10 per page skips (3 - 1) * 10 = 20 rows. The id in the ORDER BY makes the order
    // complete: without it, runs created in the same second could change places between two pages.
    py::object offset = (page - py::int_(1)) * per_page;
    py::list rows = handlers::execute(conn, 
                            select_full("space_id = ? ORDER BY create_time DESC, job_run_id DESC "
                                        "LIMIT ? OFFSET ?"),
                            py::make_tuple(space_id, per_page, offset))
                        .attr("fetchall")();
    py::dict names = fetch_user_name_map(conn, rows);
    py::dict data;
    data["list"] = listing_entries(rows, names, false);
    data["total"] = total;
    return ok(data);
  });
}

// Pages by a cursor instead of a page number: the client passes the lowest id it has seen, and the
// next page holds smaller ids. If it has shown 40 to 31, then 31 as "before_exp_id" continues at
// 30, and runs created meanwhile do not shift the page.
py::dict list_job_runs_by_folder(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "query");
  py::object space_id = field(fields, "space_id");
  py::object selector = field(fields, "exp_folder_id");
  py::object before = field(fields, "before_exp_id");
  py::object limit = field(fields, "limit", py::int_(10));
  std::vector<std::string> base = {"space_id = ?"};
  py::list base_params;
  base_params.append(space_id);
  folder_condition(selector, base, base_params);
  // The page conditions start as a copy, because the count must not see the cursor: it stays the
  // size of the whole selection while the client pages through it.
  std::vector<std::string> page = base;
  py::list page_params(base_params.attr("copy")());
  if (!before.is_none()) {
    page.push_back("job_run_id < ?");
    page_params.append(before);
  }
  // The limit is the last placeholder of the statement, so it is appended after the cursor.
  page_params.append(limit);
  py::object count, rows, names;
  handlers::in_session(m, [&](py::object conn) {
    count = py::int_(handlers::execute(conn, "SELECT COUNT(*) FROM job_run WHERE " + joined(base, " AND "),
                                          py::tuple(base_params))
                         .attr("fetchone")()[py::int_(0)]);
    rows = handlers::execute(conn, select_full(joined(page, " AND ") + " ORDER BY job_run_id DESC LIMIT ?"),
                                py::tuple(page_params))
               .attr("fetchall")();
    names = fetch_user_name_map(conn, rows);
  });
  py::dict data;
  data["list"] = listing_entries(rows, names, true);
  data["count"] = count;
  return ok(data);
}

// Serves a client that polls for additions. With since 100, limit 50 and the runs 101 to 180, the
// first answer holds 101 to 150 and names 150 as "latest_exp_id"; asking again from 150 gives the
// rest.
py::dict list_new_experiments(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "query_data");
  py::object space_id = field(fields, "space_id");
  py::object since = field(fields, "since_exp_id");
  py::object selector = field(fields, "exp_folder_id");
  py::object limit = clamp(field(fields, "limit", py::int_(50)), py::int_(1), py::int_(200));
  if (space_id.is_none()) return error("space_id 不能为空");
  std::vector<std::string> conditions = {"space_id = ?"};
  py::list params;
  params.append(space_id);
  if (!since.is_none()) {
    conditions.push_back("job_run_id > ?");
    params.append(since);
  }
  folder_condition(selector, conditions, params);
  params.append(limit);
  // After a known id the oldest new ones come first, so that asking again from the highest
  // answered id misses none; without one, the newest.
  const char *order = since.is_none() ? " ORDER BY job_run_id DESC LIMIT ?" : " ORDER BY job_run_id ASC LIMIT ?";
  py::object rows, names;
  py::dict refused = handlers::in_session(m, [&](py::object conn) {
    if (fetchone(conn, "SELECT 1 FROM space WHERE space_id = ?", py::make_tuple(space_id)).is_none()) {
      return error("Space not found");
    }
    rows = handlers::execute(conn, select_full(joined(conditions, " AND ") + order), py::tuple(params))
               .attr("fetchall")();
    // Rows read in ascending order are turned round, so the newest comes first in both cases and
    // entries[0] below holds the highest id.
    if (!since.is_none()) rows.attr("reverse")();
    names = fetch_user_name_map(conn, rows);
    // An empty dictionary stands for "not refused"; a refusal has keys and is returned as the
    // answer after the session.
    return py::dict();
  });
  if (py::len(refused)) return refused;
  py::list entries = listing_entries(rows, names, false);
  py::dict data;
  data["list"] = entries;
  data["count"] = py::len(entries);
  // Without new runs the client gets its own id back and can go on polling from the same point; it
  // is None if none was given.
  data["latest_exp_id"] = py::len(entries) ? py::object(entries[0]["job_run_id"]) : since;
  return ok(data);
}

// ---------------------------------------------------------------------------------------
// Marked experiments and batch queries

// A map id -> name from `sql_head (ids...)` over the distinct true ids in `ids`.
py::dict name_map(py::handle conn, const char *sql_head, const py::list &ids) {
  // NULL, 0 and repeated ids are dropped first, which keeps the IN lists short and gives
  // fetch_in_chunks the distinct ids it needs. An id without a row is absent from the map, and the
  // caller chooses the default.
  py::list distinct;
  py::set seen;
  for (py::handle id : ids) {
    if (id.is_none() || !support::truth(id) || support::contains(seen, id)) continue;
    seen.add(id);
    distinct.append(id);
  }
  py::dict names;
  for (py::handle row : fetch_in_chunks(conn, sql_head, "", py::list(), distinct)) {
    names[row[py::int_(0)]] = row[py::int_(1)];
  }
  return names;
}

// The column of the creator depends on the statement: 7 in kJobRunSelectFull, 5 in the shorter
// lists of the active and the finished experiments. A wrong number here would look up other ids as
// users without an error.
py::dict creator_names(py::handle conn, const py::list &rows, int uid_column) {
  py::list ids;
  for (py::handle row : rows) ids.append(row[py::int_(uid_column)]);
  return name_map(conn, "SELECT user_id, user_name FROM \"user\" WHERE user_id IN ", ids);
}

py::object group_name_of(const py::dict &fields) {
  return field_or(fields, "device_group_name", py::str("")).attr("strip")();
}

// Needs an organization or a group to narrow the search, and the space is an optional third
// filter. Each filter adds its condition and its value together, so the text and the bindings stay
// in step whichever ones are given. Defaults are filled in here, so the records differ from those
// of the plain listings.
py::dict list_marked_exps(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "query_data");
  py::object organization = field(fields, "organization_id");
  py::object group = group_name_of(fields);
  py::object space_id = field(fields, "space_id");
  py::object page = clamp(field(fields, "page", py::int_(1)), py::int_(1), py::none());
  py::object per_page = clamp(field(fields, "per_page", py::int_(10)), py::int_(1), py::int_(100));
  if (organization.is_none() && py::len(group) == 0) {
    return error("Organization ID or device group name is required");
  }
  std::vector<std::string> conditions = {"is_marked = 1"};
  py::list params;
  if (!organization.is_none()) {
    conditions.push_back("organization_id = ?");
    params.append(organization);
  }
  if (py::len(group)) {
    conditions.push_back("device_group_name = ?");
    params.append(group);
  }
  if (!space_id.is_none()) {
    conditions.push_back("space_id = ?");
    params.append(space_id);
  }
  const std::string where = joined(conditions, " AND ");
  return handlers::in_session(m, [&](py::object conn) {
    py::object total = handlers::execute(conn, "SELECT COUNT(*) FROM job_run WHERE " + where,
                                            py::tuple(params))
                           .attr("fetchone")()[py::int_(0)];
    // Limit and offset go into a copy, because the count above uses `params` with fewer
    // placeholders.
    py::list page_params(params.attr("copy")());
    page_params.append(per_page);
    page_params.append((page - py::int_(1)) * per_page);
    py::list rows = handlers::execute(conn, select_full(where + " ORDER BY create_time DESC, "
                                                             "job_run_id DESC LIMIT ? OFFSET ?"),
                                         py::tuple(page_params))
                        .attr("fetchall")();
    py::dict users = creator_names(conn, rows, 7);
    py::list space_ids;
    for (py::handle row : rows) space_ids.append(row[py::int_(2)]);
    py::dict spaces = name_map(conn, "SELECT space_id, space_name FROM space WHERE space_id IN ", space_ids);
    py::list entries;
    for (py::handle row : rows) {
      auto at = [&](int i) { return py::object(row[py::int_(i)]); };
      py::dict e;
      e["job_run_id"] = at(0);
      e["device_group_name"] = true_or(at(1), py::str(""));
      e["space_id"] = at(2);
      e["space_name"] = at(2).is_none() ? py::object(py::str("")) : spaces.attr("get")(at(2), py::str(""));
      // The map's default covers a space that is absent; a space that exists with a NULL name
      // still comes back as None and is turned into the empty text here.
      if (e["space_name"].is_none()) e["space_name"] = py::str("");
      e["exp_folder_id"] = at(3);
      e["space_timestamp"] = at(4);
      e["title"] = true_or(at(5), py::str(""));
      e["description"] = true_or(at(6), py::str(""));
      // A run without a creator is shown as created by user 1. If the map has no entry for that
      // id, the name falls back to "Local User".
      py::object uid = true_or(at(7), py::int_(1));
      e["create_uid"] = uid;
      e["user_name"] = users.attr("get")(uid, py::str("Local User"));
      e["create_time"] = at(8);
      e["resource_id"] = true_or(at(9), py::int_(0));
      e["source"] = true_or(at(10), py::str(""));
      e["template_name"] = true_or(at(11), py::str(""));
      e["status"] = true_or(at(12), py::str(""));
      e["progress"] = true_or(at(13), py::str(""));
      e["organization_id"] = true_or(at(14), py::int_(1));
      e["is_marked"] = py::bool_(!at(15).is_none() && support::truth(at(15)));
      e["mark_note"] = true_or(at(16), py::str(""));
      e["priority"] = true_or(at(17), py::str(""));
      entries.append(e);
    }
    py::dict data;
    data["list"] = entries;
    data["total"] = total;
    return ok(data);
  });
}

// Fetches chosen runs in one statement. An id that does not exist, or that belongs to another
// space or group, is simply missing from the answer. The order is by descending id and not that of
// the request, so the client has to match by "job_run_id".
py::dict batch_query_experiments(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "query");
  py::object group = group_name_of(fields);
  py::object space_id = field(fields, "space_id");
  py::object ids = field_or(fields, "exp_ids", py::list());
  const size_t count = py::len(ids);
  // Returns before the statement is built, as there would be nothing to put into its IN list.
  if (count == 0) return ok(py::list());
  py::list params;
  params.append(space_id);
  params.append(group);
  for (py::handle id : ids) params.append(id);
  py::object rows, names;
  handlers::in_session(m, [&](py::object conn) {
    rows = handlers::execute(conn, select_full("space_id = ? AND device_group_name = ? AND job_run_id IN (" +
                                            handlers::placeholders(count) +
                                            ") ORDER BY job_run_id DESC"),
                                py::tuple(params))
               .attr("fetchall")();
    names = fetch_user_name_map(conn, rows);
  });
  return ok(listing_entries(rows, names, true));
}

// ---------------------------------------------------------------------------------------
// Active and recently finished experiments of a device group

// The folders of one space, read once: id -> (parent, name).
py::dict space_folders(py::handle conn, py::handle space_id) {
  // One query per space replaces a query per folder level; folder_path then climbs the parents in
  // memory for as many runs as needed.
  py::dict folders;
  for (py::handle row : fetchall(conn,
                                 "SELECT exp_folder_id, parent_exp_folder_id, exp_folder_name "
                                 "FROM exp_folder WHERE space_id = ?",
                                 py::make_tuple(space_id))) {
    folders[row[py::int_(0)]] = py::make_tuple(row[py::int_(1)], row[py::int_(2)]);
  }
  return folders;
}

// "/" for the root, else "/A/B"; a chain that comes back to a folder already seen stops there.
py::str folder_path(const py::dict &folders, py::handle folder_id) {
  // Climbs from the folder to the top and puts each name in front of the earlier ones. With folder
  // 3 named "B" under folder 2 named "A", the list grows from ["B"] to ["A", "B"] and gives
  // "/A/B".
  if (folder_id.is_none()) return py::str("/");
  py::list names;
  py::set seen;
  py::object current = py::reinterpret_borrow<py::object>(folder_id);
  while (!current.is_none() && support::truth(current)) {
    // A parent that is not in the map ends the climb, and the path then starts at the highest
    // folder found. If the first folder is already unknown, no name is collected and the path is
    // "/".
    if (support::contains(seen, current) || !support::contains(folders, current)) break;
    seen.add(current);
    py::object entry = folders[current];
    names.insert(0, entry[py::int_(1)]);
    current = entry[py::int_(0)];
  }
  if (py::len(names) == 0) return py::str("/");
  return py::str("/") + py::str("/").attr("join")(names);
}

// The space id is converted before the root is answered, so an unusable one raises even when no
// folder is given.
py::str build_folder_path(py::object conn, py::object space_id, py::object folder_id) {
  py::object space = support::real_as_int(space_id, "space_id");
  if (folder_id.is_none()) return py::str("/");
  return folder_path(space_folders(conn, space), folder_id);
}

// Yields one value per name, and the statements that use it spell out their placeholders by hand:
// a status added to a caller's list needs another "?" in its IN clause.
py::list status_params(const py::module_ &m, std::initializer_list<const char *> names) {
  py::list params;
  for (const char *name : names) params.append(attr(m, name));
  return params;
}

py::dict group_list(py::list entries) {
  py::dict data;
  data["list"] = entries;
  data["total"] = py::len(entries);
  return ok(data);
}

// Goes through the spaces of the group and asks for the unfinished runs of each, so a run whose
// space does not belong to the group is not listed. Names and folders are loaded once per space.
// The entries are gathered in a vector, because each space is sorted by itself and the whole has
// to be sorted again.
py::dict list_active_experiments(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "query_data");
  py::object group = group_name_of(fields);
  if (py::len(group) == 0) return group_list(py::list());
  std::vector<py::object> entries;
  handlers::in_session(m, [&](py::object conn) {
    py::list spaces = fetchall(conn, "SELECT space_id, space_name FROM space WHERE device_group_name = ?",
                               py::make_tuple(group));
    for (py::handle space : spaces) {
      py::list params;
      params.append(group);
      params.append(space[py::int_(0)]);
      // A run being cancelled is not in this list; list_recent_finished_exps shows CANCELING
      // instead.
      for (py::handle st : status_params(m, {"SERVICE_QUEUING", "SERVICE_PENDING", "HOST_DOWNLOADED",
                                            "WAITING", "RUNNING"})) {
        params.append(st);
      }
      py::list rows = handlers::execute(conn, 
                              "SELECT job_run_id, title, description, progress, exp_folder_id, "
                              "create_uid, create_time, status, priority FROM job_run "
                              "WHERE device_group_name = ? AND space_id = ? AND status IN (?, ?, ?, ?, ?) "
                              "ORDER BY create_time DESC",
                              py::tuple(params))
                          .attr("fetchall")();
      py::dict users = creator_names(conn, rows, 5);
      py::dict folders = space_folders(conn, space[py::int_(0)]);
      for (py::handle row : rows) {
        auto at = [&](int i) { return py::object(row[py::int_(i)]); };
        py::dict e;
        e["exp_id"] = at(0);
        e["exp_name"] = true_or(at(1), py::str(""));
        e["process"] = true_or(at(3), py::str(""));
        e["description"] = true_or(at(2), py::str(""));
        e["exp_folder_id"] = at(4);
        e["exp_folder_path"] = folder_path(folders, at(4));
        e["status"] = true_or(at(7), py::str(""));
        e["space_id"] = space[py::int_(0)];
        e["space_name"] = true_or(space[py::int_(1)], py::str(""));
        py::object uid = true_or(at(5), py::int_(1));
        e["create_user_id"] = uid;
        e["create_user_name"] = users.attr("get")(uid, py::str("Local User"));
        e["create_time"] = at(6);
        e["priority"] = true_or(at(8), py::str(""));
        entries.push_back(e);
      }
    }
  });
  // Newest first, stable; an experiment without a creation time goes last.
  std::stable_sort(entries.begin(), entries.end(), [](const py::object &a, const py::object &b) {
    // The comparison has to stay a strict ordering, as std::stable_sort requires: if both times
    // are None neither goes first, and if only one is, the entry with a time does. Entries with
    // equal times keep the order in which their spaces were read.
    py::object x = a["create_time"], y = b["create_time"];
    if (y.is_none()) return !x.is_none();
    if (x.is_none()) return false;
    return x > y;
  });
  py::list list;
  for (auto &e : entries) list.append(e);
  return group_list(list);
}

// There is no stored end time. The upload of a run's latest piece stands in for it, or the
// creation time if it has no pieces, both for the filter and for the order.
py::dict list_recent_finished_exps(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "query_data");
  py::object group = group_name_of(fields);
  py::object window = builtin("max")(py::int_(1), field(fields, "minutes", py::int_(10)));
  if (py::len(group) == 0) return group_list(py::list());
  // The window is at least one minute. With "minutes" 10 and a clock at 10000 the start is 10000 -
  // 600 = 9400, and a run whose last piece came at exactly 9400 still counts.
  py::object start = handlers::now_seconds(m) - window * py::int_(60);
  py::list entries;
  handlers::in_session(m, [&](py::object conn) {
    py::dict space_names;
    for (py::handle row : fetchall(conn, "SELECT space_id, space_name FROM space WHERE device_group_name = ?",
                                   py::make_tuple(group))) {
      space_names[row[py::int_(0)]] = true_or(row[py::int_(1)], py::str(""));
    }
    py::list params;
    params.append(group);
    for (py::handle st : status_params(m, {"COMPLETE", "CANCELING", "CANCELED", "ERROR", "TIMEOUT"})) {
      params.append(st);
    }
    params.append(start);
    // The inner query reduces the pieces to one row per run, so the join cannot list a run twice,
    // and the LEFT JOIN keeps runs that never uploaded one. The values are bound in the order
    // group, five statuses, start.
    py::list rows = handlers::execute(conn, 
                            "SELECT sp.job_run_id, sp.title, sp.exp_folder_id, sp.status, sp.space_id, "
                            "sp.create_uid, sp.create_time, r.latest FROM job_run sp "
                            "LEFT JOIN (SELECT job_run_id, MAX(upload_timestamp) AS latest "
                            "FROM job_run_result GROUP BY job_run_id) r ON r.job_run_id = sp.job_run_id "
                            "WHERE sp.device_group_name = ? AND sp.status IN (?, ?, ?, ?, ?) "
                            "AND COALESCE(r.latest, sp.create_time) >= ? "
                            "ORDER BY COALESCE(r.latest, sp.create_time) DESC",
                            py::tuple(params))
                        .attr("fetchall")();
    py::dict users = creator_names(conn, rows, 5);
    py::dict folders_by_space;
    for (py::handle row : rows) {
      auto at = [&](int i) { return py::object(row[py::int_(i)]); };
      py::object space_id = at(4);
      py::object path = py::str("/");
      if (!space_id.is_none()) {
        // The rows are sorted by time and mix the spaces, so the folders of a space are loaded
        // when its first run turns up and kept for the later ones. A run without a space gets the
        // path "/".
        if (!support::contains(folders_by_space, space_id)) {
          folders_by_space[space_id] =
              space_folders(conn, support::real_as_int(space_id, "space_id"));
        }
        path = folder_path(folders_by_space[space_id], at(2));
      }
      py::dict e;
      e["exp_id"] = at(0);
      e["exp_name"] = true_or(at(1), py::str(""));
      e["exp_folder_id"] = at(2);
      e["exp_folder_path"] = path;
      e["status"] = true_or(at(3), py::str(""));
      e["space_id"] = space_id;
      e["space_name"] = space_id.is_none() ? py::object(py::str("")) : space_names.attr("get")(space_id, py::str(""));
      py::object uid = true_or(at(5), py::int_(1));
      e["create_user_id"] = uid;
      e["create_user_name"] = users.attr("get")(uid, py::str("Local User"));
      e["create_time"] = at(6);
      // Repeats the rule of the query: the latest upload if there is one, otherwise the creation
      // time.
      e["finish_time"] = true_or(at(7), at(6));
      entries.append(e);
    }
  });
  return group_list(entries);
}

// ---------------------------------------------------------------------------------------
// The module

const std::vector<handlers::Route> kRoutes = {
    {"/job_run/create_job_run", "_create_job_run"},
    {"/job_run/get_job_run_msg", "_get_job_run_msg"},
    {"/job_run/get_job_run_progress", "_get_job_run_progress"},
    {"/job_run/pull_job_run", "_pull_job_run"},
    {"/job_run/upload_job_run_status", "_upload_job_run_status"},
    {"/job_run/terminate_task", "_terminate_task"},
    {"/job_run/upload_pull_status", "_upload_pull_status"},
    {"/job_run/get_fitting_result", "_get_fitting_result"},
    {"/job_run/get_job_run_detail", "_get_job_run_detail"},
    {"/job_run/upload_result", "_upload_result"},
    {"/job_run/get_job_run_result", "_get_job_run_result"},
    {"/job_run/add_fitting_result", "_add_fitting_result"},
    {"/job_run/create_node", "_create_node"},
    {"/job_run/add_job_run_msg", "_add_job_run_msg"},
    {"/job_run/create_exp_folder", "_create_exp_folder"},
    {"/job_run/rename_exp_folder", "_rename_exp_folder"},
    {"/job_run/delete_exp_folder", "_delete_exp_folder"},
    {"/job_run/move_exp_folder", "_move_exp_folder"},
    {"/job_run/move_experiments", "_move_experiments"},
    {"/job_run/check_exp_folder_empty", "_check_exp_folder_empty"},
    {"/job_run/mark_job_run", "_mark_job_run"},
    {"/job_run/get_exp_folder_tree", "_get_exp_folder_tree"},
    {"/job_run/list_exp_folders_by_parent", "_list_exp_folders_by_parent"},
    {"/job_run/count_experiments_by_folder", "_count_experiments_by_folder"},
    {"/job_run/get_latest_job_run_id_by_folder", "_get_latest_job_run_id_by_folder"},
    {"/job_run/list_job_runs", "_list_job_runs"},
    {"/job_run/list_job_runs_by_folder", "_list_job_runs_by_folder"},
    {"/job_run/list_new_experiments", "_list_new_experiments"},
    {"/job_run/list_marked_exps", "_list_marked_exps"},
    {"/job_run/batch_query_experiments", "_batch_query_experiments"},
    {"/job_run/list_active_experiments", "_list_active_experiments"},
    {"/job_run/list_recent_finished_exps", "_list_recent_finished_exps"},
};

// Binds a handler to this module, so that it can be called with the request alone. The lambda
// holds its own reference to the module, through which the handler reads the statuses and helpers
// at each call.
template <typename F>
void route(py::module_ &m, const char *name, F body, const char *doc) {
  handlers::def_route(
      m, name, [m, body](const py::dict &post_data) { return body(m, post_data); }, doc);
}

}  // namespace

// The handlers find their helpers and statuses as attributes of this module, through attr(m, ...).
// A name dropped from an import list below is therefore not noticed at start, but raises at the
// first request that needs it. The route names have to match those in kRoutes.
SOLVARIN_MODULE(job_run_handler, m) {
  m.doc() = "The local server's /job_run/ paths, answered from local.db.";
  m.attr("sqlite3") = py::module_::import("sqlite3");
  m.attr("time") = py::module_::import("time");
  support::import_names(m, "solvarin_client.com.local.local_store", {"get_session"});
  support::import_names(m, "solvarin_client.com.local.local_db_schema", {"ensure_schema"});
  support::import_names(m, "solvarin_client.com.local.result_cache_merger",
                        {"should_merge_cached_results_on_upload",
                         "upload_cached_results_to_minio_local"});
  support::import_names(m, "solvarin_client.com.local.fleet_heartbeat",
                        {"upsert_heartbeat_by_group_name"});
  support::import_names(m, "solvarin_client.com.local.command_backlog", {"get_command_backlog"});
  // The handlers ask for these by name, partly from lists of texts as in is_final and
  // status_params, so a search for a C++ identifier does not show where a status is used.
  support::import_names(m, "solvarin_client.com.job_run_status",
                        {"CANCELED", "CANCELING", "COMPLETE", "ERROR", "HOST_DOWNLOADED",
                         "RUNNING", "SERVICE_PENDING", "SERVICE_QUEUING", "TIMEOUT", "WAITING"});
  support::import_names(m, "solvarin_client.utils.run_status", {"normalize_job_run_status"});

  handlers::def_handle(m, kRoutes,
                       "Answers one /job_run/ request: the route of the whole path, or a refusal "
                       "for a path without one.");
  route(m, "_create_job_run", &create_job_run, "Queues a submitted experiment.");
  route(m, "_get_job_run_msg", &get_job_run_msg, "The messages of a run, oldest first.");
  route(m, "_get_job_run_progress", &get_job_run_progress,
        "The normalised status and the progress of a run.");
  route(m, "_pull_job_run", &pull_job_run,
        "A host's poll: hands out the group's oldest queued run, else lists its cancelling runs.");
  route(m, "_upload_job_run_status", &upload_job_run_status,
        "A host's status report; a change into a final status merges the cached pieces.");
  route(m, "_terminate_task", &terminate_task, "Asks for a run to be stopped.");
  route(m, "_upload_pull_status", &upload_pull_status, "A host's download report.");
  route(m, "_get_fitting_result", &get_fitting_result,
        "The newest fitting result of each given run.");
  route(m, "_get_job_run_detail", &get_job_run_detail, "The full record of one run.");
  route(m, "_upload_result", &upload_result,
        "Records a result piece; the status and progress it carries go to the run.");
  route(m, "_get_job_run_result", &get_job_run_result,
        "The piece records of a run within a window of piece ids, in upload order.");
  route(m, "_add_fitting_result", &add_fitting_result,
        "Records a fitting result and the runs it belongs to.");
  route(m, "_create_node", &create_node, "Registers a node of a calibration session.");
  route(m, "_add_job_run_msg", &add_job_run_msg, "Appends a message to a run's log.");
  route(m, "_create_exp_folder", &create_exp_folder, "Adds a folder to a space's tree.");
  route(m, "_rename_exp_folder", &rename_exp_folder, "Renames a folder (and sets its description).");
  route(m, "_delete_exp_folder", &delete_exp_folder, "Deletes an empty folder.");
  route(m, "_move_exp_folder", &move_exp_folder, "Hangs a folder under another folder or the top.");
  route(m, "_move_experiments", &move_experiments,
        "Files experiments of a space into one of its folders, all or nothing.");
  route(m, "_check_exp_folder_empty", &check_exp_folder_empty,
        "Whether a folder holds folders or experiments, and how many.");
  route(m, "_mark_job_run", &mark_job_run, "Marks or unmarks an experiment, with a note.");
  route(m, "_get_exp_folder_tree", &get_exp_folder_tree,
        "A space's folders as a flat list and as a tree under the root.");
  route(m, "_list_exp_folders_by_parent", &list_exp_folders_by_parent,
        "The child folders of a folder (or the top-level ones), by name.");
  route(m, "_count_experiments_by_folder", &count_experiments_by_folder,
        "The number of experiments in a folder, at the root or in the whole space.");
  route(m, "_get_latest_job_run_id_by_folder", &get_latest_job_run_id_by_folder,
        "The newest experiment of a folder, the root or the whole space.");
  route(m, "_list_job_runs", &list_job_runs, "A space's experiments in numbered pages, newest first.");
  route(m, "_list_job_runs_by_folder", &list_job_runs_by_folder,
        "The experiments of a selection in pages below a cursor id.");
  route(m, "_list_new_experiments", &list_new_experiments,
        "The experiments created after a known id.");
  route(m, "_list_marked_exps", &list_marked_exps, "The marked experiments in pages, newest first.");
  route(m, "_batch_query_experiments", &batch_query_experiments,
        "The records of chosen experiments of one space of a device group.");
  route(m, "_list_active_experiments", &list_active_experiments,
        "The waiting and running experiments of a device group.");
  route(m, "_list_recent_finished_exps", &list_recent_finished_exps,
        "The experiments of a device group that ended within the last minutes.");
  support::def(m, "_build_folder_path", &build_folder_path,
               "The path of a folder within its space: \"/\" for the root, \"/A/B\" below.",
               py::arg("conn"), py::arg("space_id"), py::arg("folder_id"));

  // Published beside the helpers because they read rows by position: a Python caller that wants
  // _fetch_user_name_map or _job_run_row_to_dict has to select exactly these columns in this
  // order.
  m.attr("_JOB_RUN_SELECT_FULL") = kJobRunSelectFull;
  support::def(m, "_fetch_user_name_map", &fetch_user_name_map,
               "The user names of the rows' creators, in one statement per 5,000 ids.",
               py::arg("conn"), py::arg("rows"));
  // The wrapper takes the folder switch as any Python value and reduces it to its truth. It can be
  // given by keyword only and defaults to true, whereas the C++ callers state it each time.
  support::def(
      m, "_job_run_row_to_dict",
      [](py::object r, py::object names, py::object include) {
        return job_run_row_to_dict(r, names, support::truth(include));
      },
      "The listing form of one job-run row.", py::arg("r"), py::arg("user_name_map"),
      py::kw_only(), py::arg("include_exp_folder_id") = true);
  support::def(m, "_is_descendant", &is_descendant,
               "Whether `ancestor_id` lies on the parent chain of `folder_id`.", py::arg("conn"),
               py::arg("folder_id"), py::arg("ancestor_id"));
}
