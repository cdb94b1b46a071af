// The local server's /device/ paths: device groups, the installation-wide device list, the
// configuration history of devices and the mapping-configuration history of device groups,
// all in local.db. Values are always bound; statement texts are assembled from fixed pieces.
#include <solvarin/support.hpp>

#include "handler.hpp"
#include "paging.hpp"

#include <string>
#include <vector>

namespace py = pybind11;
namespace support = solvarin::support;
namespace handlers = solvarin::handlers;
using handlers::error;
using handlers::execute;
using handlers::field;
using handlers::ok;
using handlers::wrap;
using namespace pybind11::literals;

namespace {

// Each entry pairs a whole request path with the name of a module attribute, not with a C++
// function, so a path works only if SOLVARIN_MODULE below registers the same name. The two can
// differ from the function's own name: "_get_device_group_mapping_config" is served by
// get_mapping_config. A new path therefore needs an entry here and a def_module_route call there.
const std::vector<handlers::Route> kRoutes = {
    {"/device/create_group", "_create_group"},
    {"/device/get_group_list", "_get_group_list"},
    {"/device/get_group_detail", "_get_group_detail"},
    {"/device/create_device", "_create_device"},
    {"/device/delete_device", "_delete_device"},
    {"/device/get_device_types", "_get_device_types"},
    {"/device/get_devices_by_type", "_get_devices_by_type"},
    {"/device/get_device_config", "_get_device_config"},
    {"/device/get_device_group_mapping_config", "_get_device_group_mapping_config"},
    {"/device/upload_device_config", "_upload_device_config"},
    {"/device/upload_device_group_mapping_config", "_upload_device_group_mapping_config"},
    {"/device/set_device_hidden", "_set_device_hidden"},
};

// The column order is a contract with group_entry, which reads by position: 0 is the id, 5 the
// creation time, 6 the hidden flag, 10 the heartbeat. A column added in the middle shifts every
// index after it. The LEFT JOINs keep a group that has no organization, user or heartbeat row. The
// trailing space matters, since callers append "WHERE ..." directly.
constexpr const char *kGroupColumns =
    "SELECT g.device_group_id, g.uuid, g.device_group_name, g.description, g.create_uid, "
    "g.create_time, g.hidden, g.organization_id, COALESCE(o.name, '') AS organization_name, "
    "COALESCE(u.user_name, '') AS user_name, hb.latest_heartbeat FROM device_group g "
    "LEFT JOIN organization o ON g.organization_id = o.organization_id "
    "LEFT JOIN \"user\" u ON g.create_uid = u.user_id "
    "LEFT JOIN fleet_heartbeat hb ON g.device_group_id = hb.device_group_id ";

// The longest name most file systems give a folder (NAME_MAX).
constexpr size_t kLongestFolderName = 255;

// Indexes through Python's own subscript, so a column number beyond the row raises IndexError
// instead of reading past its end. The result owns its reference and may outlive the row.
py::object at(py::handle row, int index) { return row[py::int_(index)]; }

// Works like Python's `value or fallback`: None, 0, "" and an empty container all give the
// fallback. It suits columns where zero or empty means "not set", and not those where a stored 0
// must survive.
py::object or_default(py::object value, py::object fallback) {
  return support::truth(value) ? value : fallback;
}

// int(value) as Python gives it.
py::object as_int(py::handle value) {
  // PyNumber_Long returns a new reference, or null with a Python error pending. The null must be
  // thrown before the steal below, or the caller would get an empty object while the error is
  // still set.
  PyObject *number = PyNumber_Long(value.ptr());
  if (!number) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(number);
}

// A paging number of the group listing, a Python integer of any size: a false value or a
// failed conversion gives the fallback; at least 1. A text is read as int() reads it, any
// other value as a real number.
py::object paging_value(py::handle value, const char *name, long long fallback) {
  // A false value takes the fallback before any conversion, so per_page 0 gives 10 and not the
  // lower bound 1. A negative number is true in Python and passes on, to be raised to 1 by
  // at_least.
  if (!support::truth(value)) return py::int_(fallback);
  try {
    // The text "12" becomes 12, while "2.5" makes int() raise ValueError and so ends in the
    // fallback. Numbers take the other branch, where `name` says which field is being read.
    py::object number = PyUnicode_Check(value.ptr()) ? as_int(value)
                                                     : support::real_as_int(value, name);
    return handlers::at_least(number, 1);
  } catch (py::error_already_set &caught) {
    // inf and NaN, which int() cannot take either, fail the same way.
    if (caught.matches(PyExc_TypeError) || caught.matches(PyExc_ValueError) ||
        caught.matches(PyExc_OverflowError)) {
      return py::int_(fallback);
    }
    // Anything other than a failed conversion, such as an interrupt or a memory error, must reach
    // the caller and not pass for a default page.
    throw;
  }
}

// Turns one row of kGroupColumns into the answer's record. The listing and the detail route both
// go through here, so a group looks the same in either. Defaults are filled in at this point: the
// '' that COALESCE gives for a missing user or organization becomes "Local User" or "Local", and a
// missing creator or organization id becomes 1.
py::dict group_entry(py::handle row) {
  py::dict entry;
  entry["device_group_id"] = at(row, 0);
  entry["uuid"] = at(row, 1);
  entry["device_group_name"] = at(row, 2);
  entry["description"] = or_default(at(row, 3), py::str(""));
  entry["create_uid"] = or_default(at(row, 4), py::int_(1));
  entry["user_name"] = or_default(at(row, 9), py::str("Local User"));
  entry["create_time"] = at(row, 5);
  entry["latest_heartbeat"] = at(row, 10);
  py::object hidden = at(row, 6);
  entry["hidden"] = hidden.is_none() ? py::int_(0) : hidden;
  entry["organization_id"] = or_default(at(row, 7), py::int_(1));
  entry["organization_name"] = or_default(at(row, 8), py::str("Local"));
  return entry;
}

// Reads the paging numbers and the two filters, then builds one condition that serves both the
// page query and the count, so that "total" counts the same groups the pages walk through. Both
// statements run in one session, and the answer holds the page under "list" beside that total.
py::dict get_group_list(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "group_data");
  py::object page = paging_value(field(fields, "page", py::int_(1)), "page", 1);
  py::object per_page = paging_value(field(fields, "per_page", py::int_(10)), "per_page", 10);
  // The filter is switched on by organization id 1 alone, given as 1 or as "1". Another id, a
  // missing one or a text such as "abc" leaves it off, and the listing then does not depend on the
  // organization.
  bool org_filter = false;
  py::object org = field(fields, "organization_id");
  if (!org.is_none()) {
    try {
      org_filter = support::compare(as_int(org), py::int_(1), Py_EQ);
    } catch (py::error_already_set &caught) {
      if (!caught.matches(PyExc_TypeError) && !caught.matches(PyExc_ValueError) &&
          !caught.matches(PyExc_OverflowError)) {
        throw;
      }
    }
  }
  // Hidden groups are part of the listing unless the request passes a false "show_hidden"; leaving
  // the field out shows them.
  const bool hide = !support::truth(field(fields, "show_hidden", py::bool_(true)));
  std::string condition;
  py::list params;
  if (org_filter) {
    condition = "g.organization_id = ?";
    params.append(1);
  }
  // With both filters the condition reads "g.organization_id = ? AND g.hidden = 0"; with the
  // hidden filter alone the leading AND must be left out. With neither, "1=1" below keeps the
  // WHERE clause valid.
  if (hide) condition += condition.empty() ? "g.hidden = 0" : " AND g.hidden = 0";
  if (condition.empty()) condition = "1=1";
  // The condition names its columns through the alias g, so both statements have to call
  // device_group g. The count needs no joins, because the condition touches that table alone.
  const std::string page_sql = std::string(kGroupColumns) + "WHERE " + condition +
                               " ORDER BY g.create_time DESC LIMIT ? OFFSET ?";
  const std::string count_sql = "SELECT COUNT(*) FROM device_group g WHERE " + condition;
  const handlers::PageWindow window = handlers::page_window(page, per_page);
  // The page query gets its own list: limit and offset appended to `params` itself would reach the
  // count query as well, which has no placeholders for them, and sqlite3 refuses a wrong number of
  // bindings.
  py::list page_params = support::copy_list(params);
  page_params.append(window.limit);
  page_params.append(window.offset);
  py::list entries;
  py::object total;
  handlers::in_session(m, [&](py::object conn) {
    // A page past the end skips its query and leaves the list empty, but the count still runs, so
    // the client learns the true total.
    if (!window.past_end) {
      for (py::handle row : execute(conn, page_sql, page_params).attr("fetchall")()) {
        entries.append(group_entry(row));
      }
    }
    total = at(execute(conn, count_sql, params).attr("fetchone")(), 0);
  });
  py::dict data;
  data["list"] = entries;
  data["total"] = total;
  return ok(data);
}

// Bytes of a text in UTF-8, a lone surrogate counted as the three bytes it would take.
size_t utf8_length(py::handle text) {
  const int kind = PyUnicode_KIND(text.ptr());
  const void *data = PyUnicode_DATA(text.ptr());
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
  size_t bytes = 0;
  for (Py_ssize_t i = 0; i < length; ++i) {
    // Example: "设备A" counts 3 + 3 + 1 = 7 bytes, an "é" two and an emoji four. Surrogates lie
    // between 0x800 and 0x10000 and so fall into the three-byte case.
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  }
  return bytes;
}

// A group's name becomes the folder of its cache on every client (CloudFleet): a name the
// fleet refuses, or one too long for a folder, could never be opened. The refusal's text,
// or a null object for a usable name.
py::object unusable_group_name(py::handle name) {
  // The checks run from the directory rule to the encoding and then to the length. A value that is
  // not a text gets no refusal here. In the directory check only a ValueError counts as a refusal
  // and lends its text to the answer; other exceptions go on to the caller.
  if (!PyUnicode_Check(name.ptr())) return py::object();
  try {
    support::require_directory_name(name);
  } catch (py::error_already_set &caught) {
    if (!caught.matches(PyExc_ValueError)) throw;
    return py::str(support::exception_value(caught));
  }
  // Undecodable bytes (lone surrogates) cannot be stored in local.db nor make a folder.
  if (support::has_lone_surrogate(name)) return py::str("名称包含无法编码的字符");
  // The limit is in bytes, not characters: 85 Chinese characters of three bytes make exactly 255
  // and pass, 86 make 258 and are refused.
  const size_t bytes = utf8_length(name);
  if (bytes > kLongestFolderName) {
    return support::concat("group_name must name one directory (at most ", kLongestFolderName,
                           " bytes in UTF-8, not ", bytes, ")");
  }
  return py::object();
}

// Answers in a fixed order: an empty name, an unusable name, a taken name, then the remaining
// fields. The session's function returns true for a taken name and false once the group is stored,
// and the answer is built after the session from the row that was read back.
py::dict create_group(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "group_data");
  py::object name = handlers::name_text(field(fields, "device_group_name"), "device_group_name");
  py::object description = or_default(field(fields, "description", py::str("")), py::str(""));
  py::object org = field(fields, "organization_id", py::int_(1));
  if (!support::truth(name)) return error("device_group_name 不能为空");
  // The condition tests whether the object holds a pointer at all, not its Python truth, so the
  // null object of a usable name goes on and any text, whatever it says, is a refusal.
  if (py::object refused = unusable_group_name(name)) return error(refused);
  py::object taken = py::str("设备组名称已存在: ") + name;
  py::object integrity = m.attr("sqlite3").attr("IntegrityError");
  py::object row;
  bool refused = handlers::in_session(m, [&](py::object conn) {
    // This lookup lets a taken name answer before the other fields are examined. The insert
    // further down can still hit the table's own constraint if the name was taken in between, and
    // its IntegrityError gives the same answer.
    if (!execute(conn, "SELECT 1 FROM device_group WHERE device_group_name = ?",
                 py::make_tuple(name))
             .attr("fetchone")()
             .is_none()) {
      return true;
    }
    // What the group stores is read once its name is free (a taken name answers first).
    description = handlers::scalar_value(description, "description");
    // The organization id is normalised and must name an existing row before the insert, so a
    // group is not stored under an organization that is absent.
    org = handlers::id_value(org, "organization_id");
    handlers::require_row(conn, "organization", "organization_id", org,
                          py::str("组织不存在: ") + py::str(org), false);
    py::int_ now = handlers::now_seconds(m);
    py::object uuid = py::str(m.attr("uuid").attr("uuid4")());
    py::object id;
    try {
      id = execute(conn,
                   "INSERT INTO device_group (uuid, device_group_name, description, create_uid, "
                   "create_time, organization_id) VALUES (?, ?, ?, 1, ?, ?)",
                   py::make_tuple(uuid, name, description, now, org))
               .attr("lastrowid");
    } catch (py::error_already_set &caught) {
      if (!support::matches(caught, integrity)) throw;
      return true;
    }
    // The heartbeat row is written in the same session with the same `now`, so a new group shows
    // its creation time as its latest heartbeat in the listing, even before a host has polled.
    execute(conn, "INSERT INTO fleet_heartbeat (device_group_id, latest_heartbeat) VALUES (?, ?)",
            py::make_tuple(id, now));
    row = execute(conn,
                  "SELECT device_group_id, uuid, device_group_name, description, create_time "
                  "FROM device_group WHERE device_group_name = ?",
                  py::make_tuple(name))
              .attr("fetchone")();
    return false;
  });
  // Must come before the row is read: on a refusal `row` was never assigned and is a null object.
  if (refused) return error(taken);
  py::dict data;
  data["device_group_id"] = at(row, 0);
  data["uuid"] = at(row, 1);
  data["device_group_name"] = at(row, 2);
  data["description"] = at(row, 3);
  data["create_time"] = at(row, 4);
  return ok(data);
}

// Looks a group up by equality of its name and answers with the same record as the listing. An
// empty name is refused before the session; a name without a group comes back as None from
// fetchone and is answered as an error that quotes it.
py::dict get_group_detail(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "group_data");
  py::object name = field(fields, "device_group_name");
  if (!support::truth(name)) return error("device_group_name 不能为空");
  name = handlers::id_value(name, "device_group_name");
  // Appended, not `std::string(kGroupColumns) + "..."`: GCC 12 reads the moved temporary
  // of that sum as its 32-byte short-string buffer and warns (-Warray-bounds) of a copy the
  // code never makes.
  std::string sql(kGroupColumns);
  sql += "WHERE g.device_group_name = ?";
  py::object row = handlers::in_session(m, [&](py::object conn) {
    return execute(conn, sql, py::make_tuple(name)).attr("fetchone")();
  });
  if (row.is_none()) return error(py::str("设备组不存在: ") + py::str(name));
  return ok(group_entry(row));
}

// Adds a device and answers with its id. Inside the session None stands for a taken name, found
// either by the lookup or by the insert's IntegrityError; a stored device gives its real id, read
// back through the name.
py::dict create_device(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "device_data");
  py::object type = field(fields, "type");
  py::object name = handlers::name_text(field(fields, "device_name"), "device_name");
  py::object description = or_default(field(fields, "description", py::str("")), py::str(""));
  if (!support::truth(name)) return error("device_name 不能为空");
  py::object integrity = m.attr("sqlite3").attr("IntegrityError");
  py::object id = handlers::in_session(m, [&](py::object conn) -> py::object {
    // There is no condition on is_deleted, so a device that was marked deleted still occupies its
    // name.
    if (!execute(conn, "SELECT 1 FROM global_device_list WHERE device_name = ?",
                 py::make_tuple(name))
             .attr("fetchone")()
             .is_none()) {
      return py::none();
    }
    // What the device stores is read once its name is free (a taken name answers first).
    type = handlers::name_text(type, "type");
    description = handlers::scalar_value(description, "description");
    try {
      execute(conn,
              "INSERT INTO global_device_list (type, device_name, description, is_deleted) "
              "VALUES (?, ?, ?, 0)",
              py::make_tuple(type, name, description));
    } catch (py::error_already_set &caught) {
      if (!support::matches(caught, integrity)) throw;
      return py::none();
    }
    return at(execute(conn, "SELECT device_id FROM global_device_list WHERE device_name = ?",
                      py::make_tuple(name))
                  .attr("fetchone")(),
              0);
  });
  if (id.is_none()) return error("设备名称已存在");
  py::dict data;
  data["device_id"] = id;
  return ok(data);
}

// Deletion is a flag, and the row stays. A request without "is_deleted" reads as false and so
// clears the flag, which brings a deleted device back.
py::dict delete_device(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "device_data");
  py::object id = handlers::id_value(field(fields, "device_id"), "device_id");
  py::object requested = field(fields, "is_deleted", py::bool_(false));
  if (id.is_none()) return error("device_id 不能为空");
  const int flag = support::truth(requested) ? 1 : 0;
  py::object changed = handlers::in_session(m, [&](py::object conn) -> py::object {
    // SQLite counts the rows the WHERE clause matched, even where the value stays the same.
    // Setting a flag twice therefore gives 1 both times, and 0 means that the id does not exist.
    return execute(conn, "UPDATE global_device_list SET is_deleted = ? WHERE device_id = ?",
                   py::make_tuple(flag, id))
        .attr("rowcount");
  });
  if (changed.cast<long long>() == 0) return error(py::str("设备不存在: ") + py::str(id));
  py::dict answer;
  answer["status"] = "ok";
  // The text quotes the value as the request sent it, not the stored flag: a request with true
  // reads "set to True" although the column holds 1.
  answer["msg"] = py::str("device_id = ") + py::str(id) + py::str("： delete status set to ") +
                  py::str(requested);
  return answer;
}

// In spite of the "device" in its path and fields, this updates device_group: "device_id" is
// matched against device_group_id, and the refusal speaks of a group. The flag written here is
// what get_group_list filters on when hidden groups are left out.
py::dict set_device_hidden(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "device_data");
  py::object id = handlers::id_value(field(fields, "device_id"), "device_id");
  if (id.is_none()) return error("device_id 不能为空");
  const int flag = support::truth(field(fields, "hidden", py::bool_(false))) ? 1 : 0;
  py::object changed = handlers::in_session(m, [&](py::object conn) -> py::object {
    return execute(conn, "UPDATE device_group SET hidden = ? WHERE device_group_id = ?",
                   py::make_tuple(flag, id))
        .attr("rowcount");
  });
  if (changed.cast<long long>() == 0) return error(py::str("设备组不存在: ") + py::str(id));
  return ok(py::bool_(true));
}

// Reads the types from the devices themselves, so a type exists as long as one device row carries
// it. Devices marked deleted count too, since the query has no condition on that flag.
py::dict get_device_types(const py::module_ &m, const py::dict &) {
  py::list types = handlers::in_session(m, [](py::object conn) {
    py::list found;
    for (py::handle row : execute(conn,
                                  "SELECT DISTINCT type FROM global_device_list WHERE type IS NOT "
                                  "NULL AND type != '' ORDER BY type")
                              .attr("fetchall")()) {
      found.append(at(row, 0));
    }
    return found;
  });
  // The answer is a two-element list and not a dictionary: the types first, then their number, as
  // in [["laser", "scope"], 2]. Clients read it by position.
  py::list data;
  data.append(types);
  data.append(py::len(types));
  return ok(data);
}

// Lists the devices of one type by descending id, with paging like the group listing but stricter
// bounds. A missing type is looked up as the empty text. Deleted devices are left out unless
// "show_delete" is true.
py::dict get_devices_by_type(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "device_query");
  py::object type = handlers::id_value(field(fields, "type", py::str("")), "type");
  const bool show_deleted = support::truth(field(fields, "show_delete", py::bool_(false)));
  py::object page =
      handlers::at_least(handlers::page_number(field(fields, "page", py::int_(1)), "page"), 1);
  // The upper bound is applied first and the lower one last: 500 becomes 100, and -4 becomes 1.
  py::object per_page = handlers::at_least(
      handlers::at_most(handlers::page_number(field(fields, "per_page", py::int_(10)), "per_page"),
                        100),
      1);
  const handlers::PageWindow window = handlers::page_window(page, per_page);
  // Both forms hold a single placeholder, so the bound values of the page query and of the count
  // stay the same whichever form is chosen.
  const std::string condition = show_deleted ? "type = ?" : "type = ? AND is_deleted = 0";
  py::list devices;
  py::object total;
  handlers::in_session(m, [&](py::object conn) {
    py::list rows;
    if (!window.past_end) {
      rows = execute(conn,
                     "SELECT device_id, type, device_name, description, is_deleted FROM "
                     "global_device_list WHERE " +
                         condition + " ORDER BY device_id DESC LIMIT ? OFFSET ?",
                     py::make_tuple(type, window.limit, window.offset))
                 .attr("fetchall")();
    }
    for (py::handle row : rows) {
      py::dict device;
      device["device_id"] = at(row, 0);
      device["type"] = at(row, 1);
      device["device_name"] = at(row, 2);
      device["description"] = or_default(at(row, 3), py::str(""));
      device["is_deleted"] = py::bool_(support::truth(at(row, 4)));
      devices.append(device);
    }
    total = at(execute(conn, "SELECT COUNT(*) FROM global_device_list WHERE " + condition,
                       py::make_tuple(type))
                   .attr("fetchone")(),
               0);
  });
  py::dict data;
  data["list"] = devices;
  data["total"] = total;
  return ok(data);
}

// Runs one query per id, so the answer has one entry for each id of the list, in that order. A
// device without a stored configuration, or one that does not exist, gets None as its resource. An
// empty list is answered without opening a session.
py::dict get_device_config(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "device_config_query");
  py::list ids = handlers::id_list(field(fields, "device_id_list"), "device_id_list");
  if (!support::truth(ids)) return ok(py::list());
  py::list entries = handlers::in_session(m, [&](py::object conn) {
    py::list found;
    for (py::handle id : ids) {
      py::object row = execute(conn,
                               "SELECT resource_id FROM device_global_config WHERE device_id = ? "
                               "ORDER BY create_time DESC LIMIT 1",
                               py::make_tuple(id))
                           .attr("fetchone")();
      py::dict entry;
      entry["device_id"] = id;
      entry["resource_id"] = row.is_none() ? py::object(py::none()) : at(row, 0);
      found.append(entry);
    }
    return found;
  });
  return ok(entries);
}

// Adds a row to the history and leaves the earlier ones as they are; get_device_config picks the
// newest by creation time. The device is checked before the resource, and None from the session
// means that the device is absent.
py::dict upload_device_config(const py::module_ &m, const py::dict &post_data) {
  py::dict fields = wrap(post_data, "device_config");
  py::object device = handlers::id_value(field(fields, "device_id"), "device_id");
  py::object resource = handlers::id_value(field(fields, "resource_id"), "resource_id");
  if (device.is_none()) return error("device_id 不能为空");
  if (resource.is_none()) return error("resource_id 不能为空");
  py::object id = handlers::in_session(m, [&](py::object conn) -> py::object {
    if (execute(conn, "SELECT 1 FROM global_device_list WHERE device_id = ?", py::make_tuple(device))
            .attr("fetchone")()
            .is_none()) {
      return py::none();
    }
    handlers::require_row(conn, "resource", "resource_id", resource,
                          py::str("资源不存在: ") + py::str(resource));
    return execute(conn,
                   "INSERT INTO device_global_config (device_id, create_uid, create_time, "
                   "resource_id) VALUES (?, 1, ?, ?)",
                   py::make_tuple(device, handlers::now_seconds(m), resource))
        .attr("lastrowid");
  });
  if (id.is_none()) return error("设备不存在");
  py::dict data;
  data["device_config_id"] = id;
  return ok(data);
}

// The stripped "device_group_name" of "device_mapping_config" (the empty text when absent).
py::object mapping_group_name(const py::dict &post_data) {
  py::dict fields = wrap(post_data, "device_mapping_config");
  return handlers::name_text(field(fields, "device_group_name"), "device_group_name");
}

// Answers with the newest entry of the group's history. The group itself is not looked up, so an
// unknown name and a group without a configuration both give a successful answer that holds None.
py::dict get_mapping_config(const py::module_ &m, const py::dict &post_data) {
  py::object name = mapping_group_name(post_data);
  if (!support::truth(name)) return error("device_group_name 不能为空");
  py::object row = handlers::in_session(m, [&](py::object conn) {
    return execute(conn,
                   "SELECT device_group_name, resource_id FROM device_group_mapping_config WHERE "
                   "device_group_name = ? ORDER BY create_time DESC LIMIT 1",
                   py::make_tuple(name))
        .attr("fetchone")();
  });
  if (row.is_none()) return ok(py::none());
  py::dict data;
  data["device_group_name"] = at(row, 0);
  data["resource_id"] = at(row, 1);
  return ok(data);
}

// The history is kept under the group's name and not its id, hence the lookup by name before the
// insert. As with devices, a new row is added and the newest one wins on reading.
py::dict upload_mapping_config(const py::module_ &m, const py::dict &post_data) {
  py::object name = mapping_group_name(post_data);
  if (!support::truth(name)) return error("device_group_name 不能为空");
  py::object resource =
      handlers::id_value(field(wrap(post_data, "device_mapping_config"), "resource_id"), "resource_id");
  if (resource.is_none()) return error("resource_id 不能为空");
  py::object id = handlers::in_session(m, [&](py::object conn) -> py::object {
    if (execute(conn, "SELECT 1 FROM device_group WHERE device_group_name = ?", py::make_tuple(name))
            .attr("fetchone")()
            .is_none()) {
      return py::none();
    }
    handlers::require_row(conn, "resource", "resource_id", resource,
                          py::str("资源不存在: ") + py::str(resource));
    return execute(conn,
                   "INSERT INTO device_group_mapping_config (device_group_name, create_uid, "
                   "create_time, resource_id) VALUES (?, 1, ?, ?)",
                   py::make_tuple(name, handlers::now_seconds(m), resource))
        .attr("lastrowid");
  });
  if (id.is_none()) return error("设备组不存在");
  py::dict data;
  // The "task_id" of the answer is the row id of the new history entry.
  data["task_id"] = id;
  return ok(data);
}


}  // namespace

// create_group reads sqlite3 and uuid off the module object at each call, so these attributes have
// to be set here and replacing one on the module takes effect at once. The registrations below
// supply the names that kRoutes refers to.
SOLVARIN_MODULE(instrument_handler, m) {
  m.doc() = "The local server's /device/ paths, answered from local.db.";
  m.attr("sqlite3") = py::module_::import("sqlite3");
  m.attr("time") = py::module_::import("time");
  m.attr("uuid") = py::module_::import("uuid");
  support::import_names(m, "solvarin_client.com.local.local_db_schema", {"ensure_schema"});
  support::import_names(m, "solvarin_client.com.local.local_store", {"get_session"});

  handlers::def_handle(m, kRoutes,
                       "Answers one /device/ request: the route of the whole path, or a refusal "
                       "for a path without one.");
  handlers::def_module_route(m, "_create_group", handlers::refusing_route(&create_group), "Creates a device group with its heartbeat row.");
  handlers::def_module_route(m, "_get_group_list", handlers::refusing_route(&get_group_list), "One page of device groups, newest first.");
  handlers::def_module_route(m, "_get_group_detail", handlers::refusing_route(&get_group_detail), "One device group by its exact name.");
  handlers::def_module_route(m, "_create_device", handlers::refusing_route(&create_device), "Adds a device to the global device list.");
  handlers::def_module_route(m, "_delete_device", handlers::refusing_route(&delete_device), "Sets or clears the deleted flag of a device.");
  handlers::def_module_route(m, "_get_device_types", handlers::refusing_route(&get_device_types), "The device types in use.");
  handlers::def_module_route(m, "_get_devices_by_type", handlers::refusing_route(&get_devices_by_type), "One page of the devices of one type.");
  handlers::def_module_route(m, "_get_device_config", handlers::refusing_route(&get_device_config),
        "The newest configuration resource of each listed device.");
  handlers::def_module_route(m, "_get_device_group_mapping_config", handlers::refusing_route(&get_mapping_config),
        "The newest mapping-configuration resource of a device group.");
  handlers::def_module_route(m, "_upload_device_config", handlers::refusing_route(&upload_device_config),
        "Records a new configuration resource of a device.");
  handlers::def_module_route(m, "_upload_device_group_mapping_config", handlers::refusing_route(&upload_mapping_config),
        "Records a new mapping-configuration resource of a device group.");
  handlers::def_module_route(m, "_set_device_hidden", handlers::refusing_route(&set_device_hidden), "Sets or clears the hidden flag of a group.");
}
