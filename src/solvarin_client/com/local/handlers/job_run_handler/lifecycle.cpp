// The job-run handler: creation, the host's poll and reports, termination and the lifecycle reads.
#include "job_run_handler.hpp"

#include <cstring>

namespace solvarin::job_run {


// ---------------------------------------------------------------------------------------
// Creation

py::dict create_job_run(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "job_run_data"_n);
  py::object group = handlers::name_text(field(fields, "device_group_name"_n, ""_n),
                                         "device_group_name");
  py::object space_id = field(fields, "space_id"_n);
  py::object title = field(fields, "title"_n, ""_n);
  py::object description = field(fields, "description"_n, ""_n);
  py::object resource_id = field_or(fields, "resource_id"_n, py::int_(0));
  py::object source = field(fields, "source"_n, "gui"_n);
  // The time stamp is converted as it is read, before any check (int()'s own error for a
  // text of no whole number).
  py::object stamp = field(fields, "space_timestamp"_n, py::int_(0));
  stamp = support::truth(stamp) ? handlers::whole_number(stamp, "space_timestamp")
                                : py::object(py::int_(0));
  py::object template_name = field(fields, "template_name"_n, ""_n);
  py::object organization_id = field(fields, "organization_id"_n, py::int_(1));
  py::object folder_id = field(fields, "exp_folder_id"_n);
  py::object priority = field(fields, "priority"_n);
  if (!support::truth(group)) return error("device_group_name 不能为空");
  stamp = handlers::int_value(stamp, "space_timestamp");
  space_id = handlers::id_value(space_id, "space_id");
  title = handlers::scalar_value(title, "title");
  description = handlers::scalar_value(description, "description");
  resource_id = handlers::scalar_value(resource_id, "resource_id");
  source = handlers::scalar_value(source, "source");
  template_name = handlers::scalar_value(template_name, "template_name");
  organization_id = handlers::id_value(organization_id, "organization_id");
  folder_id = handlers::id_value(folder_id, "exp_folder_id");
  priority = handlers::scalar_value(priority, "priority");

  py::int_ now = handlers::now_seconds(m);
  py::object id = handlers::in_session(m, [&](py::object conn) {
    // What the run refers to exists, or the request is refused and nothing is written; the
    // references are looked at only when SQLite refused the row.
    py::object cursor = handlers::insert_referring(
        [&] {
          return handlers::execute(conn,
              "INSERT INTO job_run (device_group_name, space_id, space_timestamp, title, "
              "description, create_uid, create_time, resource_id, source, template_name, "
              "status, progress, organization_id, exp_folder_id, priority) "
              "VALUES (?, ?, ?, ?, ?, 1, ?, ?, ?, ?, ?, '0%', ?, ?, ?)"_n,
              py::make_tuple(group, space_id, stamp, title, description, now, resource_id,
                             source, template_name, attr(m, "SERVICE_QUEUING"_n),
                             organization_id, folder_id, priority));
        },
        [&] {
          handlers::require_row(conn, "device_group", "device_group_name", group,
                                py::str("设备组不存在: ") + py::str(group));
          handlers::require_row(conn, "space", "space_id", space_id,
                                py::str("空间不存在: ") + py::str(space_id));
          handlers::require_row(conn, "organization", "organization_id", organization_id,
                                py::str("组织不存在: ") + py::str(organization_id), false);
          handlers::require_row(conn, "exp_folder", "exp_folder_id", folder_id,
                                py::str("Folder not found"));
        });
    return support::get_attr(cursor, "lastrowid"_n);
  });
  return ok(handlers::dict_of({{"job_run_id"_n, id}}));
}

// What an attempt left goes with it: the run is queued again (SERVICE_PENDING) without its
// pieces (rows and cached files, named by a merged result or not), the results merged from
// them (their resource rows here, their stored objects once the caller committed) and its
// progress, and no attempt holds it, so that the next attempt's result holds its own steps
// only. `gone_pid` names the process of a holder that is gone and `note` says why the
// attempt ended, for the next taker's log (both None for a hand-back). Runs inside the
// caller's write transaction: no host can take the run before its pieces are gone. The
// stored objects of the dropped results are added to `dropped`.
void release_attempt(const py::module_ &m, py::handle conn, py::handle run, py::handle gone_pid,
                     py::handle note, py::list &dropped) {
  handlers::execute(conn,
                    "UPDATE job_run SET status = ?, progress = '0%', holder_pid = NULL, "
                    "holder_start = NULL, holder_boot = NULL, holder_pid_ns = NULL, "
                    "lease_attempt = NULL, lease_until = NULL, gone_holder_pid = ?, "
                    "release_note = ? WHERE job_run_id = ?"_n,
                    py::make_tuple(attr(m, "SERVICE_PENDING"_n), gone_pid, note, run));
  for (py::handle row : fetchall(
           conn,
           "SELECT DISTINCT r.resource_id, s.uri FROM job_run_result r JOIN resource s "
           "ON s.resource_id = r.resource_id WHERE r.job_run_id = ? AND s.file_type = 'result'"_n,
           py::make_tuple(run))) {
    handlers::execute(conn, "DELETE FROM job_run_result WHERE job_run_id = ? AND resource_id = ?"_n,
                      py::make_tuple(run, item(row, 0)));
    // A result that another row still names (another run's) stays.
    if (!fetchone(conn, "SELECT 1 FROM job_run_result WHERE resource_id = ? LIMIT 1"_n,
                  py::make_tuple(item(row, 0)))
             .is_none()) {
      continue;
    }
    handlers::execute(conn, "DELETE FROM resource WHERE resource_id = ?"_n,
                      py::make_tuple(item(row, 0)));
    if (!item(row, 1).is_none()) dropped.append(item(row, 1));
  }
  handlers::execute(conn, "DELETE FROM job_run_result WHERE job_run_id = ?"_n, py::make_tuple(run));
  py::object folder = attr(m, "_result_cache_root"_n)().attr("joinpath")(py::str(run));
  support::module_attr("shutil", "rmtree")(folder, "ignore_errors"_a = true);
}

// The stored objects of the results a hand-back dropped, once its transaction committed;
// best effort (an object left is named by no row and harms nothing).
void remove_dropped_results(const py::module_ &m, const py::list &dropped) {
  for (py::handle uri : dropped) {
    try {
      py::object address = support::module_attr("json", "loads")(uri);
      support::module_attr("os", "remove")(
          attr(m, "get_local_object_path"_n)(address["bucket_name"], address["object_key"]));
    } catch (py::error_already_set &caught) {
      if (!support::matches(caught, PyExc_Exception)) throw;
    }
  }
}

namespace {

// Said once a process: a holder whose /proc entry could not be read is judged by its lease.
void say_unreadable_holder(const py::module_ &m, const support::ProcessIdentity &holder,
                           int failure) {
  static bool said = false;  // under the GIL
  if (said) return;
  said = true;
  attr(m, "logger"_n).attr("warning")(
      "Cannot read /proc/%s/stat (%s): its job runs are judged by their lease alone",
      static_cast<long long>(holder.pid), py::str(std::strerror(failure)));
}

}  // namespace

// The runs whose holder is gone go back to the queue, each with a note for its next taker:
// those whose lease ran out (the holder neither polled nor reported for the lease's time,
// wherever it ran; a run taken by a build that kept no holders gets its lease at the first
// poll that sees it), and those held by a process of this machine and pid namespace that
// definitely no longer runs (judged once per holder, from the index of the held runs). Any
// other failure to read a holder's /proc entry leaves it to its lease.
void hand_back_from_gone_holders(const py::module_ &m, py::handle conn, py::handle now,
                                 py::list &dropped) {
  py::object downloaded = attr(m, "HOST_DOWNLOADED"_n), running = attr(m, "RUNNING"_n);
  handlers::execute(conn,
                    "UPDATE job_run SET lease_until = ? + ? WHERE status IN (?, ?) AND "
                    "lease_until IS NULL"_n,
                    py::make_tuple(now, lease_seconds(), downloaded, running));
  for (py::handle run : fetchall(conn,
                                 "SELECT job_run_id, attempt FROM job_run WHERE status IN (?, ?) "
                                 "AND lease_until < ?"_n,
                                 py::make_tuple(downloaded, running, now))) {
    py::str note = py::str("its holder (attempt {}) neither polled nor reported for {} s")
                       .format(item(run, 1), lease_seconds());
    release_attempt(m, conn, item(run, 0), py::none(), note, dropped);
  }
  const support::ProcessIdentity &self = own_identity();
  if (!support::is_complete(self)) return;
  py::list holders = fetchall(
      conn,
      "SELECT DISTINCT 0, holder_pid, holder_start, holder_boot, holder_pid_ns, 0 FROM job_run "
      "WHERE holder_pid IS NOT NULL AND status IN (?, ?) AND holder_boot = ? AND "
      "holder_pid_ns = ?"_n,
      py::make_tuple(downloaded, running, self.boot, static_cast<long long>(self.pid_namespace)));
  for (py::handle row : holders) {
    const support::ProcessIdentity holder = *holding_of(row, 0).holder;
    if (support::same_process(holder, self)) continue;
    int unreadable = 0;
    const support::Liveness liveness = support::process_liveness(holder, &unreadable);
    if (unreadable != 0) say_unreadable_holder(m, holder, unreadable);
    if (liveness != support::Liveness::gone) continue;
    py::list runs = fetchall(
        conn,
        "SELECT job_run_id FROM job_run WHERE holder_pid = ? AND holder_start = ? AND "
        "holder_boot = ? AND holder_pid_ns = ? AND status IN (?, ?)"_n,
        py::make_tuple(row[py::int_(1)], row[py::int_(2)], row[py::int_(3)], row[py::int_(4)],
                       downloaded, running));
    py::object pid = py::int_(static_cast<long long>(holder.pid));
    py::str note = py::str("the host that held it, process {} of this machine, is gone").format(pid);
    for (py::handle run : runs) release_attempt(m, conn, item(run, 0), pid, note, dropped);
  }
}

// The poll's renewal of the leases of the runs its host holds: `held` lists [id, attempt]
// pairs; a pair that is not a run's holding attempt renews nothing.
void renew_held(py::handle conn, py::handle held, py::handle now) {
  if (held.is_none()) return;
  if (!PyList_Check(held.ptr()) && !PyTuple_Check(held.ptr())) {
    support::require_exact(held, &PyList_Type, "held");
  }
  for (py::handle pair : held) {
    if ((!PyList_Check(pair.ptr()) && !PyTuple_Check(pair.ptr())) || py::len(pair) != 2) continue;
    py::object id = item(pair, 0), attempt = item(pair, 1);
    if (!PyLong_Check(id.ptr()) || !PyLong_Check(attempt.ptr())) continue;
    if (handlers::int_beyond_range(id) != 0 || handlers::int_beyond_range(attempt) != 0) continue;
    handlers::execute(conn,
                      "UPDATE job_run SET lease_until = ? + ? WHERE job_run_id = ? AND "
                      "lease_attempt = ? AND attempt = ?"_n,
                      py::make_tuple(now, lease_seconds(), id, attempt, attempt));
  }
}

py::dict pull_job_run(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "query"_n);
  py::object group = handlers::name_text(field(fields, "device_group_name"_n), "device_group_name");
  if (py::len(group) == 0) return pull_answer(py::none(), py::list());

  py::object held = field(fields, "held"_n);
  handlers::call_method(support::call_fast(attr(m, "get_command_backlog"_n), nullptr, 0),
                        "touch_group_activity"_n, group);
  py::list canceling;
  py::list dropped;
  py::object row = handlers::in_session(m, [&](py::object conn) {
    handlers::begin_immediate(conn);
    PyObject *heartbeat_args[] = {conn.ptr(), group.ptr()};
    support::call_fast(attr(m, "upsert_heartbeat_by_group_name"_n), heartbeat_args, 2);
    py::int_ now = handlers::now_seconds(m);
    renew_held(conn, held, now);
    hand_back_from_gone_holders(m, conn, now, dropped);
    py::object next = fetchone(
        conn,
        "SELECT sp.job_run_id, sp.device_group_name, sp.space_id, sp.title, sp.resource_id, "
        "sp.exp_folder_id, sp.organization_id, sp.description, sp.source, s.space_name, "
        "sp.space_timestamp, sp.attempt, sp.gone_holder_pid, sp.release_note FROM job_run sp "
        "LEFT JOIN space s ON sp.space_id = s.space_id "
        "WHERE sp.device_group_name = ? AND sp.status IN (?, ?) "
        "ORDER BY sp.create_time ASC, sp.job_run_id ASC LIMIT 1"_n,
        py::make_tuple(group, attr(m, "SERVICE_QUEUING"_n), attr(m, "SERVICE_PENDING"_n)));
    if (!next.is_none()) {
      // The take: one attempt more, which holds the run for the lease's time; the taking
      // process is written down where it could read itself.
      py::tuple self = holder_values(own_identity());
      handlers::execute(conn,
                        "UPDATE job_run SET status = ?, attempt = attempt + 1, holder_pid = ?, "
                        "holder_start = ?, holder_boot = ?, holder_pid_ns = ?, "
                        "lease_attempt = attempt + 1, lease_until = ? + ?, "
                        "gone_holder_pid = NULL, release_note = NULL WHERE job_run_id = ?"_n,
                        py::make_tuple(attr(m, "HOST_DOWNLOADED"_n), self[0], self[1], self[2],
                                       self[3], now, lease_seconds(), item(next, 0)));
    } else {
      for (py::handle id : fetchall(conn,
                                    "SELECT job_run_id FROM job_run WHERE device_group_name = ? "
                                    "AND status = ? ORDER BY job_run_id ASC"_n,
                                    py::make_tuple(group, attr(m, "CANCELING"_n)))) {
        canceling.append(item(id, 0));
      }
    }
    return next;
  });
  remove_dropped_results(m, dropped);
  if (row.is_none()) return pull_answer(py::none(), canceling);
  py::object organization = item(row, 6);
  py::dict record = handlers::dict_of({
      {"device_group_name"_n, item(row, 1)},
      {"space_name"_n, text_or(item(row, 9), "origin")},
      {"space_id"_n, item(row, 2)},
      {"job_run_id"_n, item(row, 0)},
      {"title"_n, item(row, 3)},
      {"description"_n, text_or(item(row, 7), "")},
      {"resource_id"_n, item(row, 4)},
      {"status"_n, attr(m, "HOST_DOWNLOADED"_n)},
      {"organization_id"_n, organization.is_none() ? py::object(py::int_(1)) : organization},
      {"source"_n, text_or(item(row, 8), "SDK")},
      {"exp_folder_id"_n, item(row, 5)},
      {"space_timestamp"_n, item(row, 10)},
      {"attempt"_n, item(row, 11) + py::int_(1)},
  });
  // A run whose last holder was gone: the taker logs where it came from.
  py::object gone_pid = item(row, 12);
  if (!gone_pid.is_none()) record["gone_holder_pid"_n] = gone_pid;
  py::object note = item(row, 13);
  if (!note.is_none()) record["handed_back"_n] = note;
  return pull_answer(record, py::list());
}

py::dict upload_pull_status(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "job_run_status");
  py::object id = handlers::id_value(field(fields, "job_run_id"), "job_run_id");
  if (id.is_none()) return error(kIdMissing);
  // A run being cancelled stays so: the host learns of it at its next empty poll.
  return change_status(
      m, id, py::dict(),
      [&](py::object stored) {
        return is_canceling(m, stored) ? py::object(py::none()) : attr(m, "HOST_DOWNLOADED"_n);
      },
      HostReport{field(fields, "attempt"_n), false});
}

// ---------------------------------------------------------------------------------------
// Termination and status reports

py::dict terminate_task(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "query");
  py::object id = handlers::id_value(field(fields, "job_run_id"), "job_run_id");
  if (id.is_none()) return error(kIdMissing);
  // A finished run stays finished: the host would report a cancelled end otherwise.
  return change_status(m, id, py::bool_(true), [&](py::object stored) {
    return is_final(m, stored) ? py::object(py::none()) : attr(m, "CANCELING"_n);
  });
}

// A host hands back a run it took and did not finish (a report of SERVICE_PENDING, which
// the hand-out treats as queued). The run goes back only while a host holds it, and only
// from that host (release_attempt); a run that ended, is being cancelled or is queued keeps
// its status.
py::dict hand_back(const py::module_ &m, py::handle id, py::handle attempt) {
  py::list dropped;
  py::dict answer = handlers::in_session(m, [&](py::object conn) {
    handlers::begin_immediate(conn);
    py::object row = fetchone(
        conn, py::str(std::string("SELECT job_run_id, status, ") + kHolderColumns +
                      " FROM job_run WHERE job_run_id = ?"),
        py::make_tuple(id));
    if (row.is_none()) return error(kNoRun);
    const Holding holding = holding_of(row, 2);
    py::object stored = item(row, 1);
    const bool held =
        stored.equal(attr(m, "HOST_DOWNLOADED"_n)) || stored.equal(attr(m, "RUNNING"_n));
    // A hand-back that names an attempt is judged whatever the status, so that one whose
    // attempt ended hears so.
    if (held || !attempt.is_none()) {
      std::optional<py::str> refusal = holder_refusal(id, holding, stored, attempt, false);
      if (refusal) return error(*refusal);
    }
    if (!held) return ok(py::dict());
    release_attempt(m, conn, item(row, 0), py::none(), py::none(), dropped);
    return ok(py::dict());
  });
  remove_dropped_results(m, dropped);
  return answer;
}

py::dict upload_job_run_status(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "job_run_status"_n);
  py::object id = field(fields, "job_run_id"_n);
  py::object status = field(fields, "status"_n);
  if (!support::truth(id)) return error(kIdMissing);
  id = handlers::id_value(id, "job_run_id");
  if (!support::truth(status)) status = attr(m, "RUNNING"_n);
  status = handlers::scalar_value(status, "status");
  py::object attempt = field(fields, "attempt"_n);
  if (status.equal(attr(m, "SERVICE_PENDING"_n))) return hand_back(m, id, attempt);
  const bool final = is_final(m, status);
  const bool signal =
      status.equal(attr(m, "CANCELED"_n)) || status.equal(attr(m, "ERROR"_n));
  bool merge = false;
  // A run being cancelled keeps that status against every report that is not final; only a
  // change into a final status merges the cached pieces.
  py::dict answer = change_status(
      m, id, py::dict(),
      [&](py::object stored) {
        if (is_canceling(m, stored) && !final) return py::object(py::none());
        merge = final && !stored.equal(status);
        return status;
      },
      HostReport{attempt, signal});
  if (merge) merge_cached_pieces(m, id);
  return answer;
}

// ---------------------------------------------------------------------------------------
// Reads: messages, progress, fitting results

py::dict get_job_run_msg(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "job_run_msg");
  py::object id = handlers::id_value(field(fields, "job_run_id"), "job_run_id");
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

py::dict get_job_run_progress(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "query");
  py::object id = field(fields, "job_run_id");
  if (!support::truth(id)) return error(kIdMissing);
  id = handlers::id_value(id, "job_run_id");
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
      if (mapping.is_none()) continue;
      py::object result_id = mapping[py::int_(1)];
      py::object result = fetchone(conn,
                                   "SELECT space_id, big_picture_id, small_picture_id, data_id, "
                                   "create_uid, create_time FROM fitting_result "
                                   "WHERE fitting_result_id = ?",
                                   py::make_tuple(result_id));
      if (result.is_none()) continue;
      py::list runs;
      for (py::handle row : fetchall(conn,
                                     "SELECT job_run_id FROM fitting_result_mapping "
                                     "WHERE fitting_result_id = ?",
                                     py::make_tuple(result_id))) {
        runs.append(row[py::int_(0)]);
      }
      py::dict entry;
      entry["fitting_result_id"] = result_id;
      int position = 0;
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

}  // namespace solvarin::job_run
