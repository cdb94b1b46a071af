// The job-run handler: detail, result pieces, fitting results, calibration nodes and messages.
#include "job_run_handler.hpp"
#include "../paging.hpp"

namespace solvarin::job_run {


// Answers requests about job runs by turning a request dict into SQL on the local tables and the
// outcome into an ok or error dict. The handlers share one course: unwrap the named sub-dict,
// normalise ids, then query or insert inside an in_session callback. upload_result stores result
// pieces and writes status and progress to job_run; get_job_run_result reads those pieces back by
// piece_id window, and get_job_run_detail reads the run's own row. Fitting results and calibration
// nodes are inserted under a parent whose existence is checked first, and answered with the new
// row's id.
py::dict get_job_run_detail(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "query");
  py::object id = field(fields, "job_run_id");
  // Tested for truth rather than for None, so 0 and an empty text also get the missing-id answer
  // and never reach the query.
  if (!support::truth(id)) return error(kIdMissing);
  id = handlers::id_value(id, "job_run_id");
  py::object row = handlers::in_session(m, [&](py::object conn) {
    return fetchone(conn,
                    "SELECT job_run_id, device_group_name, space_id, space_timestamp, title, "
                    "description, create_uid, create_time, resource_id, source, template_name, "
                    "status, progress, organization_id, exp_folder_id, priority, is_marked, "
                    "mark_note FROM job_run WHERE job_run_id = ?",
                    py::make_tuple(id));
  });
  if (row.is_none()) return error(py::str(py::str(kNoRun) + py::str(": ") + py::str(id)));
  // Positions follow the SELECT list above: a column added in the middle shifts every index after
  // it.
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
  // The stored status passes through the module's normalising function, so the answer may differ
  // from the column's text.
  detail["status"] = attr(m, "normalize_job_run_status"_n)(at(11));
  detail["progress"] = true_or(at(12), py::str(""));
  detail["organization_id"] = stored_or(at(13), py::int_(1));
  detail["exp_folder_id"] = at(14);
  detail["priority"] = at(15);
  // NULL and 0 both answer False, so a caller gets a boolean whatever the column holds.
  detail["is_marked"] = py::bool_(!at(16).is_none() && support::truth(at(16)));
  detail["mark_note"] = at(17);
  return ok(detail);
}

// Stores one piece and moves the run's status and progress along in the same session, then may
// merge cached pieces once that session is over. The request fields are captured by reference and
// overwritten with their converted values inside the callback, so the code after it sees the
// converted ones.
py::dict upload_result(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "job_run_result");
  py::object id = handlers::id_value(field(fields, "job_run_id"), "job_run_id");
  py::object resource_id = field(fields, "resource_id");
  py::object progress = field(fields, "progress", py::str(""));
  py::object piece_id = field(fields, "piece_id", py::int_(0));
  py::object piece_start = field(fields, "piece_start", py::int_(0));
  py::object piece_end = field(fields, "piece_end", py::int_(0));
  py::object piece_status = field(fields, "piece_status", py::str(""));
  py::object final_piece = field(fields, "final_piece", py::bool_(false));
  py::object attempt = field(fields, "attempt");
  py::int_ now = handlers::now_seconds(m);
  // Filled by the callback only once its checks have passed. After an early refusal they are still
  // null handles, which the test on current below relies on.
  py::object current, organization, group, new_status;
  py::dict answer = handlers::in_session(m, [&](py::object conn) {
    // Begun before the status and holder are read, so that no other writer can change them between
    // the check and the updates that depend on it.
    handlers::begin_immediate(conn);
    py::object row = fetchone(
        conn, py::str(std::string("SELECT status, organization_id, device_group_name, ") +
                      kHolderColumns + " FROM job_run WHERE job_run_id = ?"),
        py::make_tuple(id));
    if (row.is_none()) return error(kNoRun);
    // A piece of a host that does not hold the run is not stored.
    if (std::optional<py::str> refusal = holder_refusal(id, holding_of(row, 3), row[py::int_(0)], attempt, false)) {
      return error(*refusal);
    }
    // Reached only by an accepted holder; a refused host must not extend the lease.
    renew_lease(conn, id, now);
    // What the piece stores is read once its run is known ("实验不存在" comes first).
    resource_id = handlers::id_value(resource_id, "resource_id");
    progress = handlers::scalar_value(progress, "progress");
    piece_id = handlers::scalar_value(piece_id, "piece_id");
    piece_start = handlers::scalar_value(piece_start, "piece_start");
    piece_end = handlers::scalar_value(piece_end, "piece_end");
    piece_status = handlers::scalar_value(piece_status, "piece_status");
    handlers::require_row(conn, "resource", "resource_id", resource_id,
                          py::str("资源不存在: ") + py::str(resource_id));
    current = row[py::int_(0)];
    organization = row[py::int_(1)];
    group = row[py::int_(2)];
    handlers::execute(conn, 
        "INSERT INTO job_run_result (job_run_id, upload_timestamp, resource_id, progress, "
        "piece_id, piece_start, piece_end, piece_status, final_piece) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        py::make_tuple(id, now, resource_id, progress, piece_id, piece_start, piece_end,
                       piece_status, support::truth(final_piece) ? 1 : 0));
    // A piece without a status leaves the run's own in place: with "running" stored and "" sent,
    // "running" is written back.
    new_status = support::truth(piece_status) ? piece_status : current;
    // A run being cancelled keeps that status until a final one arrives.
    if (is_canceling(m, current) && !is_final(m, new_status)) new_status = current;
    // Progress is replaced along with the status, so a piece that sends none sets it to the empty
    // text.
    handlers::execute(conn, "UPDATE job_run SET status = ?, progress = ? WHERE job_run_id = ?",
                         py::make_tuple(new_status, progress, id));
    return ok(py::dict());
  });
  // A null current means the piece was refused and nothing was stored. A piece that names a
  // resource needs no merge either, so only an accepted piece without a resource goes on.
  if (current.ptr() == nullptr || !resource_id.is_none()) return answer;
  // The decision gets the status from before the piece, the piece's own, and the one finally
  // written, which differs from the piece's when a cancelling run kept its status.
  const bool merge = support::truth(attr(m, "should_merge_cached_results_on_upload"_n)(
      status_text(current), status_text(piece_status), final_piece, status_text(new_status)));
  if (merge && support::truth(organization) && support::truth(group)) merge_cached_pieces(m, id);
  return answer;
}

// Selects pieces whose piece_id lies in a window closed at both ends: last_piece_id 20 with
// piece_num 5 covers 20 through 25. The rows come in job_run_result_id order, so the list need not
// be sorted by piece_id.
py::dict get_job_run_result(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "job_run_query");
  py::object id = field(fields, "job_run_id");
  // The window's bounds as Python integers; beyond SQLite's range a bound means the nearest
  // end of it (no piece id lies further).
  py::object low = handlers::whole_number(field_or(fields, "last_piece_id", py::int_(0)),
                                          "last_piece_id");
  py::object count = field(fields, "piece_num");
  count = count.is_none() ? py::object(py::int_(10)) : handlers::whole_number(count, "piece_num");
  // Added while both are still unbounded Python integers, and limited afterwards. Limiting low
  // first would move the upper end: a low of 100 below SQLite's minimum with a count of 150 must
  // end 50 above that minimum, not 150.
  py::object high = handlers::sqlite_limit(low + count);
  low = handlers::sqlite_limit(low);
  // Only None counts as missing here; an id of 0 goes on to the query. Bad bounds are reported
  // before a missing id, since they are converted first.
  if (id.is_none()) return error(kIdMissing);
  try {
    id = as_int(id);
  } catch (py::error_already_set &caught) {
    // These conversion failures become an error answer; anything else, such as an interrupt,
    // passes through.
    if (!caught.matches(PyExc_TypeError) && !caught.matches(PyExc_ValueError) &&
        !caught.matches(PyExc_OverflowError) && !caught.matches(PyExc_UnicodeError)) {
      throw;
    }
    return error("job_run_id 无效");
  }
  // An id beyond SQLite's range names no run: no pieces, as for any unknown run.
  if (handlers::int_beyond_range(id) != 0) return ok(py::list());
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
    // The key list repeats the order of the first nine selected columns; final_piece, the tenth,
    // is read apart because it is turned into a boolean.
    int position = 0;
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

// Checks the space, the three resources and every run before the first insert, so a bad reference
// is found while nothing has been written yet.
py::dict add_fitting_result(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "fitting_result");
  py::object space_id = field(fields, "space_id");
  py::object runs = field(fields, "job_run_id_list");
  py::object big = field(fields, "big_picture_id");
  py::object small = field(fields, "small_picture_id");
  py::object data_id = field(fields, "data_id");
  if (space_id.is_none()) return error("space_id 不能为空");
  if (!support::truth(runs)) return error("job_run_id_list 不能为空");
  space_id = handlers::id_value(space_id, "space_id");
  return handlers::in_session(m, [&](py::object conn) {
    if (fetchone(conn, "SELECT 1 FROM space WHERE space_id = ?", py::make_tuple(space_id))
            .is_none()) {
      return error("Space not found");
    }
    // Converted only once the space is known, so an unknown space is answered ahead of a malformed
    // picture or data id.
    big = handlers::id_value(big, "big_picture_id");
    small = handlers::id_value(small, "small_picture_id");
    data_id = handlers::id_value(data_id, "data_id");
    for (const py::object &id : {big, small, data_id}) {
      handlers::require_row(conn, "resource", "resource_id", id, py::str("资源不存在: ") + py::str(id));
    }
    // Keeps the converted ids for the mapping inserts below. Duplicates are not dropped: [3, 3]
    // leads to two inserts for run 3.
    py::list run_ids;
    for (py::handle run : runs) {
      py::object run_id = handlers::id_value(py::reinterpret_borrow<py::object>(run), "job_run_id");
      handlers::require_row(conn, "job_run", "job_run_id", run_id,
                            py::str(py::str(kNoRun) + py::str(": ") + py::str(run_id)), false);
      run_ids.append(run_id);
    }
    handlers::execute(conn, 
        "INSERT INTO fitting_result (space_id, big_picture_id, small_picture_id, data_id, "
        "create_uid, create_time) VALUES (?, ?, ?, ?, 1, ?)",
        py::make_tuple(space_id, big, small, data_id, handlers::now_seconds(m)));
    // Has to be read before the mapping inserts, as each insert on the connection may change the
    // last row id.
    py::object result_id = last_insert_rowid(conn);
    for (py::handle run : run_ids) {
      handlers::execute(conn, 
          "INSERT INTO fitting_result_mapping (fitting_result_id, job_run_id) VALUES (?, ?)",
          py::make_tuple(result_id, run));
    }
    py::dict data;
    data["fitting_result_id"] = result_id;
    return ok(data);
  });
}

py::dict create_node(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "node");
  py::object session_id = field(fields, "session_id");
  // The name is stripped as it is read, before the session is looked at: any value that is
  // neither a text nor bytes (None, 0 and [] included) is refused.
  py::object name = field(fields, "node_name", py::str(""));
  // An absent node_name has become the empty text by now and passes this type test.
  if (!PyUnicode_Check(name.ptr()) && !PyBytes_Check(name.ptr())) {
    handlers::refuse("node_name 必须是字符串");
  }
  name = handlers::name_text(name, "node_name");
  py::object index = field(fields, "index", py::int_(0));
  if (session_id.is_none()) return error("session_id 不能为空");
  session_id = handlers::id_value(session_id, "session_id");
  return handlers::in_session(m, [&](py::object conn) {
    if (fetchone(conn, "SELECT 1 FROM cali_session WHERE session_id = ?",
                 py::make_tuple(session_id))
            .is_none()) {
      return error("session 不存在");
    }
    index = handlers::scalar_value(index, "index");
    // An absent index has already become 0, which is accepted, so this catches a null sent by the
    // caller.
    if (index.is_none()) return error("index 不能为空");
    py::int_ now = handlers::now_seconds(m);
    // All three times are the same moment, so a new node starts with a span of zero.
    handlers::execute(conn, 
        "INSERT INTO cali_node (node_name, create_time, start_time, end_time, status, "
        "index_position, session_id, create_uid) VALUES (?, ?, ?, ?, 'created', ?, ?, 1)",
        py::make_tuple(name, now, now, now, index, session_id));
    py::dict data;
    data["node_id"] = last_insert_rowid(conn);
    return ok(data);
  });
}

// Level and message are converted before the session opens, so a malformed one is reported ahead
// of an unknown run. Unlike a result piece, a message needs no holder check and renews no lease.
py::dict add_job_run_msg(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "job_run_msg");
  py::object id = handlers::id_value(field(fields, "job_run_id"), "job_run_id");
  py::object level =
      handlers::scalar_value(field(fields, "message_level", py::str("info")), "message_level");
  py::object message = handlers::scalar_value(field(fields, "message", py::str("")), "message");
  py::int_ now = handlers::now_seconds(m);
  // The callback returns nothing and its outcome is not looked at, so a failure can reach the
  // caller only as an exception; otherwise the ok below is answered.
  handlers::in_session(m, [&](py::object conn) {
    handlers::require_row(conn, "job_run", "job_run_id", id,
                          py::str(py::str(kNoRun) + py::str(": ") + py::str(id)));
    handlers::execute(conn, 
        "INSERT INTO job_run_message (job_run_id, timestamp, message_level, message) "
        "VALUES (?, ?, ?, ?)",
        py::make_tuple(id, now, level, message));
  });
  return ok(py::dict());
}

}  // namespace solvarin::job_run
