// The job-run handler: folders of a space and the filing and marking of experiments.
#include "job_run_handler.hpp"

namespace solvarin::job_run {


// Adds one folder to a space, at the top when no parent is given. The name is refused first, so a
// request with both a bad name and no space is answered about the name. The space, parent and name
// checks and the insert run under one write lock, so another process cannot remove the parent or
// take the name in between.
py::dict create_exp_folder(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "exp_folder_data");
  py::object space_id = field(fields, "space_id");
  py::object name = clean_name(fields, "exp_folder_name");
  py::object parent = field(fields, "parent_exp_folder_id");
  py::object description = field_or(fields, "exp_folder_description", py::str(""));
  if (const char *refusal = name_refusal(name)) return error(refusal);
  if (space_id.is_none()) return error("space_id 不能为空");
  space_id = handlers::id_value(space_id, "space_id");
  return handlers::in_session(m, [&](py::object conn) {
    handlers::begin_immediate(conn);
    py::object space = fetchone(conn, "SELECT device_group_name FROM space WHERE space_id = ?",
                                py::make_tuple(space_id));
    if (space.is_none()) return error("Space not found");
    py::object group = fetchone(conn,
                                "SELECT organization_id FROM device_group WHERE device_group_name = ?",
                                py::make_tuple(space[py::int_(0)]));
    // A device group without a row files the folder under organization 1. Both arms are cast to
    // py::object because the conditional needs one common type.
    py::object organization = group.is_none() ? py::object(py::int_(1)) : py::object(group[py::int_(0)]);
    // The parent is read only once the space is found, so an unknown space is answered before a
    // bad parent id.
    parent = handlers::id_value(parent, "parent_exp_folder_id");
    // None means the top level and needs no lookup. Any other parent must lie in the same space:
    // parent 7 of space 2, named in a request for space 1, is answered as not found.
    if (!parent.is_none() &&
        fetchone(conn, "SELECT 1 FROM exp_folder WHERE exp_folder_id = ? AND space_id = ?",
                 py::make_tuple(parent, space_id))
            .is_none()) {
      return error("Parent folder not found");
    }
    if (sibling_named(conn, space_id, parent, name, py::none())) return error(kDuplicate);
    description = handlers::scalar_value(description, "exp_folder_description");
    try {
      handlers::execute(conn, 
          "INSERT INTO exp_folder (space_id, parent_exp_folder_id, exp_folder_name, "
          "exp_folder_description, create_uid, create_time, organization_id) "
          "VALUES (?, ?, ?, ?, 1, ?, ?)",
          py::make_tuple(space_id, parent, name, description, handlers::now_seconds(m),
                         organization));
    } catch (py::error_already_set &caught) {
      // An integrity error from the insert gets the same reply as the name check above; every
      // other error goes on to the caller.
      if (!is_integrity_error(caught)) throw;
      return error(kDuplicate);
    }
    py::dict data;
    // SQLite keeps the last row id per connection, so it is read on the inserting connection
    // before anything else is inserted there.
    data["exp_folder_id"] = last_insert_rowid(conn);
    return ok(data);
  });
}

// Renames a folder where it stands: space and parent come from the stored row, never from the
// request, so a rename cannot move it.
py::dict rename_exp_folder(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "exp_folder_data");
  py::object id = field(fields, "exp_folder_id");
  py::object name = clean_name(fields, "new_exp_folder_name");
  py::object description = field(fields, "new_exp_folder_description");
  if (const char *refusal = name_refusal(name)) return error(refusal);
  if (id.is_none()) return error(kFolderIdMissing);
  id = handlers::id_value(id, "exp_folder_id");
  return handlers::in_session(m, [&](py::object conn) {
    handlers::begin_immediate(conn);
    py::object row = fetchone(
        conn, "SELECT space_id, parent_exp_folder_id FROM exp_folder WHERE exp_folder_id = ?",
        py::make_tuple(id));
    if (row.is_none()) return error(kFolderMissing);
    // The folder's own id goes along here, since its row already exists among the siblings being
    // checked; create_exp_folder has none yet and passes None.
    if (sibling_named(conn, row[py::int_(0)], row[py::int_(1)], name, id)) return error(kDuplicate);
    description = handlers::scalar_value(description, "new_exp_folder_description");
    py::int_ now = handlers::now_seconds(m);
    try {
      // A description of None leaves the stored one as it is, which is why there are two
      // statements; a single one would write NULL over it.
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

// Hangs a folder under another parent of its own space, or at the top when the target is None. The
// write lock comes before the loop check: otherwise two moves at once, 1 under 2 and 2 under 1,
// could both pass and together close a loop.
py::dict move_exp_folder(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "exp_folder_data");
  py::object id = field(fields, "exp_folder_id");
  py::object target = field(fields, "target_parent_exp_folder_id");
  if (id.is_none()) return error(kFolderIdMissing);
  id = handlers::id_value(id, "exp_folder_id");
  return handlers::in_session(m, [&](py::object conn) {
    handlers::begin_immediate(conn);
    py::object row = fetchone(
        conn, "SELECT space_id, exp_folder_name FROM exp_folder WHERE exp_folder_id = ?",
        py::make_tuple(id));
    if (row.is_none()) return error(kFolderMissing);
    py::object space_id = row[py::int_(0)];
    target = handlers::id_value(target, "target_parent_exp_folder_id");
    if (!target.is_none()) {
      // The space is the moved folder's own, read from its row, so a target in another space
      // counts as not found.
      if (fetchone(conn, "SELECT 1 FROM exp_folder WHERE exp_folder_id = ? AND space_id = ?",
                   py::make_tuple(target, space_id))
              .is_none()) {
        return error("Target parent folder not found");
      }
      // The question is whether `id` lies on the parent chain of the target. With 1 holding 2 and
      // 2 holding 3, moving 1 under 3 walks from 3 to 2 to 1 and is refused; if allowed, the three
      // would form a ring that no longer hangs from the top. The folder as its own target is
      // tested apart.
      if (target.equal(id) || is_descendant(conn, target, id)) {
        return error("Cannot move folder to its own sub-folder");
      }
    }
    if (sibling_named(conn, space_id, target, row[py::int_(1)], id)) {
      return error("Folder name already exists in the target location");
    }
    // Only this row changes. Sub-folders name their parent by id, so the whole branch comes along.
    handlers::execute(conn, 
        "UPDATE exp_folder SET parent_exp_folder_id = ?, update_time = ? WHERE exp_folder_id = ?",
        py::make_tuple(target, handlers::now_seconds(m), id));
    py::dict data;
    data["exp_folder_id"] = id;
    data["parent_exp_folder_id"] = target;
    return ok(data);
  });
}

// Only reads, so it takes no write lock. The answer can be out of date by the time a delete
// follows, which is why delete_exp_folder counts again for itself.
py::dict check_exp_folder_empty(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "exp_folder_data");
  py::object id = handlers::id_value(field(fields, "exp_folder_id"), "exp_folder_id");
  if (id.is_none()) return error(kFolderIdMissing);
  return handlers::in_session(m, [&](py::object conn) {
    auto counts = folder_contents(conn, id);
    // No counts at all means the folder does not exist, which differs from a pair of zeros, an
    // existing empty folder.
    if (!counts) return error(kFolderMissing);
    py::dict data;
    data["is_empty"] = py::bool_(counts->first.equal(py::int_(0)) && counts->second.equal(py::int_(0)));
    data["sub_folder_count"] = counts->first;
    data["experiment_count"] = counts->second;
    return ok(data);
  });
}

// Deletes a folder only while it holds nothing. Counting and deleting share one write lock, so no
// other process can file a run or a sub-folder into it between the two.
py::dict delete_exp_folder(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "exp_folder_data");
  py::object id = handlers::id_value(field(fields, "exp_folder_id"), "exp_folder_id");
  if (id.is_none()) return error(kFolderIdMissing);
  return handlers::in_session(m, [&](py::object conn) {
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
  py::object listed = field(fields, "job_run_ids");
  py::object target = field(fields, "target_exp_folder_id");
  // The space is checked first, whatever the list holds; then the list is counted (a number
  // has no length: len()'s TypeError); an empty one is moved without the database.
  if (space_id.is_none()) return error("space_id 不能为空");
  py::list ids = handlers::id_list(listed, "job_run_ids");
  const size_t count = py::len(ids);
  // The list goes back as the caller sent it, not as the ids read from it.
  auto answer = [&](py::object moved, py::object listed) {
    py::dict data;
    data["moved_count"] = moved;
    data["job_run_ids"] = listed;
    return ok(data);
  };
  // Returns before the space id is converted or looked up, so an empty list is answered with 0
  // moved even for a space that does not exist.
  if (count == 0) return answer(py::int_(0), py::list());
  space_id = handlers::id_value(space_id, "space_id");
  target = handlers::id_value(target, "target_exp_folder_id");
  return handlers::in_session(m, [&](py::object conn) {
    handlers::begin_immediate(conn);
    if (fetchone(conn, "SELECT 1 FROM space WHERE space_id = ?", py::make_tuple(space_id)).is_none()) {
      return error("Space not found");
    }
    if (!target.is_none() &&
        fetchone(conn, "SELECT 1 FROM exp_folder WHERE exp_folder_id = ? AND space_id = ?",
                 py::make_tuple(target, space_id))
            .is_none()) {
      return error("Target folder not found");
    }
    const std::string in = handlers::placeholders(count);
    // The update's parameters: the target, the ids, the space; made at their size (a move
    // may name ten thousand runs).
    const Py_ssize_t n = static_cast<Py_ssize_t>(count);
    // The slots start out as null pointers and every one must be filled before Python sees the
    // tuple. For three runs it has five: the target in 0, the runs in 1 to 3, the space in 4, the
    // order of the question marks in the update.
    py::tuple params(n + 2);
    // PyTuple_SET_ITEM takes over a reference, so each object gets an extra one first; without it
    // the tuple would release references that others still own.
    PyTuple_SET_ITEM(params.ptr(), 0, target.inc_ref().ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyTuple_SET_ITEM(params.ptr(), 1 + i, py::handle(PyList_GET_ITEM(ids.ptr(), i)).inc_ref().ptr());
    }
    PyTuple_SET_ITEM(params.ptr(), 1 + n, space_id.inc_ref().ptr());
    // The update reaches every listed run of the space once: when it reached fewer (a run
    // missing, of another space, or listed twice), the refusal rolls the session back and
    // nothing moves. One pass over the ids instead of a count before the update.
    handlers::execute(conn, "UPDATE job_run SET exp_folder_id = ? WHERE job_run_id IN (" + in +
                             ") AND space_id = ?",
                         params);
    // changes() tells of the latest write on this connection, so no other write may come between.
    // SQLite also counts rows whose value stays the same, so a run already in the target folder
    // still counts as moved.
    py::object moved = handlers::execute(conn, "SELECT changes()").attr("fetchone")()[py::int_(0)];
    if (!moved.equal(py::int_(count))) {
      // By now the update has run, so this has to raise; the plain error replies above are
      // returned before anything is written.
      handlers::refuse(py::str("Some job-runs not found or do not belong to this space"));
    }
    return answer(moved, listed);
  });
}

// Sets the mark and the note of a run together. Both are overwritten on each call: a request
// without `is_marked` unmarks the run, and one without a note clears the stored note.
py::dict mark_job_run(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "mark_data");
  py::object id = field(fields, "job_run_id");
  py::object marked = field(fields, "is_marked", py::bool_(false));
  py::object note = field(fields, "mark_note");
  if (id.is_none()) return error(kIdMissing);
  id = handlers::id_value(id, "job_run_id");
  return handlers::in_session(m, [&](py::object conn) {
    handlers::begin_immediate(conn);
    if (fetchone(conn, "SELECT 1 FROM job_run WHERE job_run_id = ?", py::make_tuple(id)).is_none()) {
      return error("错误：实验无效.");
    }
    note = handlers::scalar_value(note, "mark_note");
    // Any Python value is accepted as the mark and stored as 1 or 0 by its truth, while the reply
    // repeats it as sent: a mark of 5 is stored as 1 and answered as 5.
    handlers::execute(conn, "UPDATE job_run SET is_marked = ?, mark_note = ? WHERE job_run_id = ?",
                         py::make_tuple(support::truth(marked) ? 1 : 0, note, id));
    // The note is read back because SQLite may convert a value to the column's type, and the reply
    // should show what was stored.
    py::object row = fetchone(conn, "SELECT mark_note FROM job_run WHERE job_run_id = ?",
                              py::make_tuple(id));
    py::dict data;
    data["exp_id"] = id;
    data["is_marked"] = marked;
    data["mark_note"] = row.is_none() ? note : py::object(row[py::int_(0)]);
    return ok(data);
  });
}

}  // namespace solvarin::job_run
