// The job-run handler: folder views and the listings of experiments.
#include "job_run_handler.hpp"
#include "../paging.hpp"

namespace solvarin::job_run {


// Answers a space's folders twice from the same rows: as a flat list in order of creation and as a
// tree under a root that has no row of its own. Creator names and run counts are fetched for the
// whole set of folders and joined in memory through dicts, instead of asking the database folder
// by folder.
py::dict get_exp_folder_tree(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "exp_folder_tree_data");
  py::object space_id = handlers::id_value(field(fields, "space_id"), "space_id");
  if (space_id.is_none()) return error("space_id 不能为空");
  return handlers::in_session(m, [&](py::object conn) {
    // Looked up first so that an unknown space is an error, while a known space without folders
    // answers an empty list and a root without children.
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
      // A null or falsy uid (0, an empty string) names no user to look up. `seen` lets a uid
      // through once, so a creator of twenty folders is asked for once.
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
    // The space id fills the first ? of the statement, ahead of the folder ids of the IN list, so
    // it has to be handed over separately as the leading parameter.
    py::list leading;
    leading.append(space_id);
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
      // Two cases give an empty name: a folder without a creator, and a creator whose uid has no
      // row in the user table.
      folder["create_user_name"] =
          (uid.is_none() || !support::truth(uid)) ? py::object(py::str("")) : names.attr("get")(uid, py::str(""));
      folder["create_time"] = row[py::int_(6)];
      folder["update_time"] = row[py::int_(7)];
      // GROUP BY gives no row for a folder without runs, hence the default of 0. The count covers
      // runs lying directly in the folder; those of its subfolders are not added.
      folder["experiment_count"] = counts.attr("get")(row[py::int_(0)], py::int_(0));
      folders.append(folder);
      // The node is a shallow copy, so giving it "children" leaves the flat entry without that
      // key. PyDict_Copy returns a new reference, which reinterpret_steal takes over; borrowing it
      // instead would leak one dict per folder.
      py::dict node = py::reinterpret_steal<py::dict>(PyDict_Copy(folder.ptr()));
      node["children"] = py::list();
      nodes[row[py::int_(0)]] = node;
    }
    // Linking needs a second pass, because rows come by creation time and a folder may be older
    // than its parent. If folder 5 was moved under the later folder 9, nodes[9] does not exist yet
    // when row 5 is read, but it does here.
    py::list top;
    for (py::handle folder : folders) {
      py::object parent = folder["parent_exp_folder_id"];
      py::object node = nodes[folder["exp_folder_id"]];
      // A null parent puts the folder at the top level. A parent id that is not among this space's
      // folders leaves the folder out of the tree, though it stays in the flat list.
      if (parent.is_none()) {
        top.append(node);
      } else if (support::contains(nodes, parent)) {
        // `nodes` and the tree hold the same dict objects, so a child appended here shows up
        // wherever the parent already hangs, and the order of linking does not matter.
        nodes[parent]["children"].attr("append")(node);
      }
    }
    // The root carries a null id, the same value its direct children have as their parent id.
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

// Lists one level of the folder tree by name: the direct children of the given parent, or the
// top-level folders when no parent is given. The space itself is not looked up, so an unknown one
// answers an empty list and no error.
py::dict list_exp_folders_by_parent(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "query");
  py::object space_id = field(fields, "space_id");
  py::object parent = field(fields, "parent_exp_folder_id");
  if (space_id.is_none()) return error("space_id 不能为空");
  space_id = handlers::id_value(space_id, "space_id");
  parent = handlers::id_value(parent, "parent_exp_folder_id");
  py::list rows = handlers::in_session(m, [&](py::object conn) {
    const char *head =
        "SELECT exp_folder_id, exp_folder_name, exp_folder_description, parent_exp_folder_id, "
        "space_id FROM exp_folder WHERE space_id = ? AND ";
    // In SQL "= NULL" is true for no row, so the top level needs its own IS NULL statement, which
    // also takes one parameter less.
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
    // Pairs the keys with the columns by position, from 0 for exp_folder_id to 4 for space_id. The
    // keys must stay in the order of the SELECT above, or values land under the wrong names.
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

// Counts the runs of a space that match a folder selector. An unknown space is not told apart from
// an empty one: both count 0.
py::dict count_experiments_by_folder(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "query_data");
  py::object space_id = field(fields, "space_id");
  py::object selector = field(fields, "exp_folder_id");
  if (space_id.is_none()) return error("space_id 不能为空");
  space_id = handlers::id_value(space_id, "space_id");
  selector = handlers::id_value(selector, "exp_folder_id");
  // The values are bound by position, so conditions and params must grow in step: the space goes
  // first in both, then folder_condition adds what the selector asks for.
  std::vector<std::string> conditions = {"space_id = ?"};
  py::list params;
  params.append(space_id);
  folder_condition(selector, conditions, params);
  // COUNT(*) without GROUP BY gives exactly one row, even when nothing matches, so the result of
  // fetchone can be indexed without a test for None.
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

// Finds the newest run of a space that matches the folder selector. Finding none is a normal
// answer with a null exp_id, not an error.
py::dict get_latest_job_run_id_by_folder(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "query");
  py::object group = handlers::name_text(field(fields, "device_group_name"), "device_group_name");
  py::object space_id = field(fields, "space_id");
  py::object selector = field(fields, "exp_folder_id");
  if (py::len(group) == 0 || space_id.is_none()) return error("device_group_name 和 space_id 不能为空");
  space_id = handlers::id_value(space_id, "space_id");
  return handlers::in_session(m, [&](py::object conn) {
    // Space and group are tested in one statement, so a missing space and a space of another group
    // get the same error.
    if (fetchone(conn, "SELECT 1 FROM space WHERE space_id = ? AND device_group_name = ?",
                 py::make_tuple(space_id, group))
            .is_none()) {
      return error("Space not found or device group mismatch");
    }
    selector = handlers::id_value(selector, "exp_folder_id");
    std::vector<std::string> conditions = {"space_id = ?"};
    py::list params;
    params.append(space_id);
    folder_condition(selector, conditions, params);
    // The id settles ties: of two runs created in the same second, say 7 and 9, the answer is 9
    // each time.
    py::object row = handlers::execute(conn, "SELECT job_run_id FROM job_run WHERE " +
                                              joined(conditions, " AND ") +
                                              " ORDER BY create_time DESC, job_run_id DESC LIMIT 1",
                                          py::tuple(params))
                         .attr("fetchone")();
    py::dict data;
    // Unlike a COUNT, this SELECT can come back without a row, so None is tested before the row is
    // indexed.
    data["exp_id"] = row.is_none() ? py::object(py::none()) : py::object(row[py::int_(0)]);
    return ok(data);
  });
}

// A paging number of a request: any real number as an integer (support::real_as_int), then
// raised to `low` and, unless `high` is None, lowered to `high` first.
py::object paging_number(py::handle value, const char *name, long long low, py::object high) {
  return clamp(handlers::page_number(value, name), py::int_(low), std::move(high));
}

// Answers one page of a space's runs, newest first, with the total of the whole space so that a
// caller can work out how many pages there are.
py::dict list_job_runs(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "query");
  py::object space_id = field(fields, "space_id");
  py::object page = paging_number(field(fields, "page", py::int_(1)), "page", 1, py::none());
  // Out-of-range values are pulled into 1 to 100 and not refused: 0 becomes 1 and 250 becomes 100.
  // The page number above has a lower bound alone.
  py::object per_page = paging_number(field(fields, "per_page", py::int_(10)), "per_page", 1, py::int_(100));
  if (space_id.is_none()) return error("space_id 不能为空");
  space_id = handlers::id_value(space_id, "space_id");
  return handlers::in_session(m, [&](py::object conn) {
    if (fetchone(conn, "SELECT 1 FROM space WHERE space_id = ?", py::make_tuple(space_id)).is_none()) {
      return error("Space not found");
    }
    py::object total = fetchone(conn, "SELECT COUNT(*) FROM job_run WHERE space_id = ?",
                                py::make_tuple(space_id))[py::int_(0)];
    const handlers::PageWindow window = handlers::page_window(page, per_page);
    py::list rows;
    // A page past the end skips the query and leaves `rows` an empty list, which the steps below
    // take like a page without runs. The total was read before and is still answered.
    if (!window.past_end) {
      // Without job_run_id as second key, runs with the same create_time could change places
      // between two requests and turn up on two pages or on none.
      rows = plain_rows(conn,
                        select_full("space_id = ? ORDER BY create_time DESC, job_run_id DESC "
                                    "LIMIT ? OFFSET ?"),
                        py::make_tuple(space_id, window.limit, window.offset))
                 .attr("fetchall")();
    }
    py::dict names = fetch_user_name_map(conn, rows);
    py::dict data;
    data["list"] = listing_entries(rows, names, false);
    data["total"] = total;
    return ok(data);
  });
}

// Pages backwards by id, not by offset: the caller passes the lowest id it has as before_exp_id
// and gets the next older runs. With ids 1 to 25 and a limit of 10, the first call gives 25 to 16,
// and before_exp_id 16 then gives 15 to 6. Runs added meanwhile do not shift the pages.
py::dict list_job_runs_by_folder(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "query");
  py::object space_id = field(fields, "space_id");
  py::object selector = field(fields, "exp_folder_id");
  py::object before = field(fields, "before_exp_id");
  // No bound of its own: a negative limit is no limit, as the database reads it.
  py::object limit =
      handlers::sqlite_limit(handlers::page_number(field(fields, "limit", py::int_(10)), "limit"));
  space_id = handlers::id_value(space_id, "space_id");
  selector = handlers::id_value(selector, "exp_folder_id");
  before = handlers::id_bound(before, "before_exp_id", -1);
  std::vector<std::string> base = {"space_id = ?"};
  py::list base_params;
  base_params.append(space_id);
  folder_condition(selector, base, base_params);
  // From here the count and the page go separate ways. The count keeps to the base conditions, so
  // it stays the same from page to page. The parameters need a real copy, since assigning a
  // py::list shares the Python list, and the values added below would then reach the COUNT
  // statement, which has no ? for them.
  std::vector<std::string> page = base;
  py::list page_params = support::copy_list(base_params);
  if (!before.is_none()) {
    page.push_back("job_run_id < ?");
    page_params.append(before);
  }
  // Added last because LIMIT ? is the last placeholder of the statement, after the optional id
  // bound.
  page_params.append(limit);
  // Declared outside so that the lambda can fill three results at once. The rows are fetched in
  // full inside the session, so the listing can be built after it.
  py::object count, rows, names;
  handlers::in_session(m, [&](py::object conn) {
    count = py::int_(handlers::execute(conn, "SELECT COUNT(*) FROM job_run WHERE " + joined(base, " AND "),
                                          py::tuple(base_params))
                         .attr("fetchone")()[py::int_(0)]);
    rows = plain_rows(conn, select_full(joined(page, " AND ") + " ORDER BY job_run_id DESC LIMIT ?"),
                                py::tuple(page_params))
               .attr("fetchall")();
    names = fetch_user_name_map(conn, rows);
  });
  py::dict data;
  data["list"] = listing_entries(rows, names, true);
  data["count"] = count;
  return ok(data);
}

// Serves repeated asking for new runs: the caller sends back latest_exp_id as since_exp_id and
// gets the runs with higher ids. The list goes from the highest id to the lowest, with or without
// a known id.
py::dict list_new_experiments(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "query_data");
  py::object space_id = field(fields, "space_id");
  py::object since = field(fields, "since_exp_id");
  py::object selector = field(fields, "exp_folder_id");
  py::object limit = paging_number(field(fields, "limit", py::int_(50)), "limit", 1, py::int_(200));
  if (space_id.is_none()) return error("space_id 不能为空");
  space_id = handlers::id_value(space_id, "space_id");
  selector = handlers::id_value(selector, "exp_folder_id");
  std::vector<std::string> conditions = {"space_id = ?"};
  py::list params;
  params.append(space_id);
  if (!since.is_none()) {
    conditions.push_back("job_run_id > ?");
    params.append(handlers::id_bound(since, "since_exp_id", 1));
  }
  folder_condition(selector, conditions, params);
  // Must follow folder_condition, which may add parameters of its own: LIMIT ? is the last
  // placeholder.
  params.append(limit);
  // After a known id the oldest new ones come first, so that asking again from the highest
  // answered id misses none; without one, the newest.
  const char *order = since.is_none() ? " ORDER BY job_run_id DESC LIMIT ?" : " ORDER BY job_run_id ASC LIMIT ?";
  py::object rows, names;
  // The returned dict just carries a refusal out of the session. An empty one means that the space
  // exists and that `rows` and `names` have been filled.
  py::dict refused = handlers::in_session(m, [&](py::object conn) {
    if (fetchone(conn, "SELECT 1 FROM space WHERE space_id = ?", py::make_tuple(space_id)).is_none()) {
      return error("Space not found");
    }
    rows = plain_rows(conn, select_full(joined(conditions, " AND ") + order), py::tuple(params))
               .attr("fetchall")();
    // Turns the ascending rows round, since latest_exp_id below is read from the first entry. With
    // since 10, a limit of 2 and runs 11, 12 and 13, the query gives 11 and 12, the list is 12, 11
    // and the latest id is 12, so the next call finds 13.
    if (!since.is_none()) rows.attr("reverse")();
    names = fetch_user_name_map(conn, rows);
    return py::dict();
  });
  if (py::len(refused)) return refused;
  py::list entries = listing_entries(rows, names, false);
  py::dict data;
  data["list"] = entries;
  data["count"] = py::len(entries);
  // With nothing new, the caller's own since value goes back unchanged, so its place is kept; it
  // is null if none was sent.
  data["latest_exp_id"] = py::len(entries) ? py::object(entries[0]["job_run_id"]) : since;
  return ok(data);
}

// Lists marked runs page by page. An organization or a device group is required, and a space id
// alone is refused; whichever filters are given must hold together.
py::dict list_marked_exps(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "query_data");
  py::object organization = field(fields, "organization_id");
  py::object group = group_name_of(fields);
  py::object space_id = field(fields, "space_id");
  py::object page = paging_number(field(fields, "page", py::int_(1)), "page", 1, py::none());
  py::object per_page = paging_number(field(fields, "per_page", py::int_(10)), "per_page", 1, py::int_(100));
  if (organization.is_none() && py::len(group) == 0) {
    return error("Organization ID or device group name is required");
  }
  organization = handlers::id_value(organization, "organization_id");
  space_id = handlers::id_value(space_id, "space_id");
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
  // Shared by the count and the page, so the total speaks of the same runs that the pages go
  // through.
  const std::string where = joined(conditions, " AND ");
  return handlers::in_session(m, [&](py::object conn) {
    py::object total = handlers::execute(conn, "SELECT COUNT(*) FROM job_run WHERE " + where,
                                            py::tuple(params))
                           .attr("fetchone")()[py::int_(0)];
    const handlers::PageWindow window = handlers::page_window(page, per_page);
    py::list page_params = support::copy_list(params);
    page_params.append(window.limit);
    page_params.append(window.offset);
    py::list rows;
    if (!window.past_end) {
      rows = plain_rows(conn, select_full(where + " ORDER BY create_time DESC, "
                                                  "job_run_id DESC LIMIT ? OFFSET ?"),
                        py::tuple(page_params))
                 .attr("fetchall")();
    }
    // 7 is the position of the creator's uid in a select_full row, the same column that at(7)
    // reads below.
    py::dict users = creator_names(conn, rows, 7);
    py::list space_ids;
    for (py::handle row : rows) space_ids.append(row[py::int_(2)]);
    py::dict spaces = name_map(conn, "SELECT space_id, space_name FROM space WHERE space_id IN ", space_ids);
    py::list entries;
    for (py::handle row : rows) {
      // Reads a column by its position in select_full's column list. A column put in or taken out
      // there shifts the numbers used below.
      auto at = [&](int i) { return py::object(row[py::int_(i)]); };
      py::dict e;
      e["job_run_id"] = at(0);
      e["device_group_name"] = true_or(at(1), py::str(""));
      e["space_id"] = at(2);
      e["space_name"] = at(2).is_none() ? py::object(py::str("")) : spaces.attr("get")(at(2), py::str(""));
      // The default of get() covers a space without a row. A space whose stored name is null is
      // found, however, and gives None, which is replaced here.
      if (e["space_name"].is_none()) e["space_name"] = py::str("");
      e["exp_folder_id"] = at(3);
      e["space_timestamp"] = at(4);
      e["title"] = true_or(at(5), py::str(""));
      e["description"] = true_or(at(6), py::str(""));
      // A run without a creator counts as user 1, and the name is looked up under that replaced
      // uid, with "Local User" when no name is found.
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

// Reads the runs with the given ids in one space and device group. Ids that match no such run are
// left out without an error. The answer goes by descending id, not in the order asked, and an id
// listed twice gives one entry.
py::dict batch_query_experiments(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "query");
  py::object group = group_name_of(fields);
  py::object space_id = field(fields, "space_id");
  // Any value with a length that can be iterated lists the ids (a number raises len()'s
  // TypeError); none listed: nothing to read.
  py::list ids = handlers::id_list(field(fields, "exp_ids"), "exp_ids");
  const size_t count = py::len(ids);
  if (count == 0) return ok(py::list());
  space_id = handlers::id_value(space_id, "space_id");
  // Same order as the placeholders: space, group, then the ids, whose number `count` also sets the
  // length of the IN list.
  py::list params;
  params.append(space_id);
  params.append(group);
  for (py::handle id : ids) params.append(id);
  py::object rows, names;
  handlers::in_session(m, [&](py::object conn) {
    rows = plain_rows(conn, select_full("space_id = ? AND device_group_name = ? AND job_run_id IN (" +
                                            handlers::placeholders(count) +
                                            ") ORDER BY job_run_id DESC"),
                                py::tuple(params))
               .attr("fetchall")();
    names = fetch_user_name_map(conn, rows);
  });
  return ok(listing_entries(rows, names, true));
}

// Collects the queued and running runs of a device group space by space, then sorts them together.
// A run of the group whose space belongs to another group is not reached. A missing group name
// answers an empty list, not an error.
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
      // These five names fill the five placeholders of "status IN" below; a status added here
      // needs another ? there.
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
      // The positions here follow the SELECT just above, not select_full: the creator's uid is
      // column 5, where select_full has it at 7.
      py::dict users = creator_names(conn, rows, 5);
      // Loaded once for the space and used for the path of each of its runs.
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
    py::object x = a["create_time"], y = b["create_time"];
    // Both times missing gives false either way round, so such runs count as equal, which the sort
    // needs for a valid order. Testing for None first also keeps it out of the > below, where
    // Python raises a TypeError for None against a number.
    if (y.is_none()) return !x.is_none();
    if (x.is_none()) return false;
    return x > y;
  });
  py::list list;
  for (auto &e : entries) list.append(e);
  return group_list(list);
}

// Lists runs of a device group that have ended and whose last sign of life lies within the past
// `minutes`: the latest upload of a result, or the creation time for a run without results.
py::dict list_recent_finished_exps(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "query_data");
  py::object group = group_name_of(fields);
  // A window below one minute, such as 0 or -5, becomes 1. The arithmetic stays in Python objects,
  // so a huge number of minutes does not overflow; 10 minutes put the start 600 seconds before
  // now.
  py::object window = builtin("max")(py::int_(1), field(fields, "minutes", py::int_(10)));
  if (py::len(group) == 0) return group_list(py::list());
  py::object start = handlers::now_seconds(m) - window * py::int_(60);
  // A window past SQLite's range reaches back to the start of its range.
  if (PyLong_Check(start.ptr())) start = handlers::sqlite_limit(start);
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
    // The subquery gives one row per run, so the join does not multiply runs, and LEFT JOIN keeps
    // those without results. With a start of 3400, a run created at 1000 with its latest upload at
    // 3900 is listed, while one created at 1000 without results is not.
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
        // Runs of many spaces come mixed in one list, so the folders of a space are loaded when
        // its first run turns up and kept for the later ones. A run without a space keeps the path
        // "/".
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
      // The names were read for the spaces of this group, so a run lying in another group's space
      // gets an empty name.
      e["space_name"] = space_id.is_none() ? py::object(py::str("")) : space_names.attr("get")(space_id, py::str(""));
      py::object uid = true_or(at(5), py::int_(1));
      e["create_user_id"] = uid;
      e["create_user_name"] = users.attr("get")(uid, py::str("Local User"));
      e["create_time"] = at(6);
      // Falls back to the creation time as the COALESCE of the query does for a run without
      // results.
      e["finish_time"] = true_or(at(7), at(6));
      entries.append(e);
    }
  });
  return group_list(entries);
}

}  // namespace solvarin::job_run
