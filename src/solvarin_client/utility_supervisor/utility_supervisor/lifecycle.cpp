// The life cycle of utility servers: the supervisor's state, its state files, starting,
// watching, querying and stopping servers, and their error-output tails.
#include "supervisor.hpp"

namespace solvarin::utility_supervisor_module {

namespace {

// The lock guards the server table, the used ports, the starts in progress and the stores into the
// registry cache. It is not reentrant, so helpers that run under it must not take it themselves.
py::object lock_of(py::handle self) { return self.attr("lock"); }

// Launches of one start, the first included, while children end because their port was taken.
constexpr int kMaxLaunches = 10;
// The time is cut to whole seconds, as create_time is stored in that form.
py::object now_seconds() { return py::int_(support::module_attr("time", "time")()); }

// A server id that names one file directly inside the state directory.
bool plain_file_name(py::handle id) {
  // A UUID passes. "../x" fails because of the slash and ".." by name, since either would lead out
  // of the state directory.
  if (!PyUnicode_Check(id.ptr())) return false;
  const std::string text = py::str(id);
  if (text.empty() || text == "." || text == "..") return false;
  // The length of 3 is given so that the zero byte belongs to the set; a plain C string would end
  // before it.
  return text.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// The exact type test also refuses True and False, which Python treats as integers and which JSON
// can contain.
bool exact_int(py::handle value) { return PyLong_CheckExact(value.ptr()); }

// ---------------------------------------------------------------------------------------
// Construction, state directory, server record

void init(py::object self) {
  // The fields are written straight into the instance dictionary. All of them have to exist before
  // the two calls at the end, which already use the lock, the server table and the state
  // directory.
  py::dict d = support::instance_dict(self);
  d["servers"] = py::dict();
  // The end of the range is excluded, so the pool holds the ports 8890 to 9999, which makes 1110
  // ports.
  d["port_pool"] = py::set(support::module_attr("builtins", "range")(8890, 10000));
  d["used_ports"] = py::set();
  d["lock"] = support::module_attr("threading", "Lock")();
  d["monitor_thread"] = py::none();
  d["running"] = false;
  d["utility_registry"] = py::dict();
  d["_utility_registry_complete"] = false;
  d["state_dir"] = manager_class().attr("_get_state_dir")();
  // Starts between their instance check and the entry of their record, by server id.
  d["_starts_in_progress"] = py::dict();
  // Persistent servers left by an earlier supervisor are adopted here, so they are known before
  // the first query. The monitor is not started yet; the first successful start does that.
  self.attr("_load_persisted_states")();
  self.attr("_get_all_utilities")();
}

py::object get_state_dir() {
  py::object path = os_path("join")(mod_attr("get_default_config_dir")(), "utility_states");
  // An existing directory is accepted, so calling this again does no harm.
  support::module_attr("os", "makedirs")(path, "exist_ok"_a = true);
  return py::str(path);
}

py::object state_file_path(py::object self, py::object server_id) {
  text_arg(server_id, "server_id");
  // The id becomes part of a file path, so one with separators is refused before the path is
  // built. An accepted id "ab12" gives "ab12.json" in the state directory.
  if (!plain_file_name(server_id)) {
    support::raise(PyExc_ValueError,
                   py::str("server_id must be a plain file name: {!r}").format(server_id));
  }
  return py::str(os_path("join")(self.attr("state_dir"), add(server_id, py::str(".json"))));
}

// Removal is best effort: a missing file is no error, and an ordinary failure is swallowed so that
// it cannot stop the caller's clean-up. The method takes no lock, so it may be called while the
// lock is held.
void remove_state_file(py::object self, py::object server_id) {
  text_arg(server_id, "server_id");
  try {
    py::object path = self.attr("_state_file_path")(server_id);
    if (path_exists(path)) support::module_attr("os", "remove")(path);
  } catch (py::error_already_set &e) {
    if (!ordinary(e)) throw;
  }
}

// Builds the in-memory record of a launched child. The process handle kept here is what later lets
// the exit be read with poll.
py::object create_server_info(py::object server_id, py::object utility_name, py::object port,
                              py::object process, py::object utility_config, py::object group_name,
                              py::object require_group_name, py::object lang, py::object studio_url) {
  text_arg(server_id, "server_id");
  text_arg(utility_name, "utility_name");
  py::int_ port_number = int_arg(port, "port");
  dict_arg(utility_config, "utility_config");
  text_arg(group_name, "group_name");
  text_or_none_arg(lang, "lang");
  text_or_none_arg(studio_url, "studio_url");
  py::dict record;
  record["server_id"] = server_id;
  record["utility_name"] = utility_name;
  record["port"] = port_number;
  record["pid"] = process.attr("pid");
  record["process"] = process;
  record["config"] = utility_config;
  record["create_time"] = now_seconds();
  // Optional values are left out, not stored as None, because readers test whether the key is
  // present. For group_name the presence marks a server as belonging to a group.
  if (is_set(lang)) record["lang"] = lang;
  if (is_set(studio_url)) record["studio_url"] = studio_url;
  if (is_set(require_group_name)) record["group_name"] = group_name;
  return record;
}

// ---------------------------------------------------------------------------------------
// State files

void persist_server_state(py::object self, py::object server_info, py::object require_group_name) {
  py::dict info = dict_arg(server_info, "server_info");
  const bool per_group = is_set(require_group_name);
  py::dict state;
  state["server_id"] = info[py::str("server_id")];
  for (const char *key : {"utility_name", "port", "pid", "config", "create_time", "lang"}) {
    state[key] = get(info, key);
  }
  state["require_group_name"] = py::bool_(per_group);
  // The group is stored only for a server that is bound to one. The loader wants both the flag and
  // the name before it gives the adopted record a group.
  if (per_group && has_key(info, "group_name")) state["group_name"] = info[py::str("group_name")];
  if (has_key(info, "studio_url")) state["studio_url"] = info[py::str("studio_url")];
  py::object path = self.attr("_state_file_path")(info[py::str("server_id")]);
  py::object file = support::module_attr("builtins", "open")(path, "w", "encoding"_a = "utf-8");
  try {
    // Non-ASCII text is written as it is, which works because the file is opened as UTF-8;
    // read_json_file uses the same encoding.
    support::module_attr("json", "dump")(state, file, "ensure_ascii"_a = false);
  } catch (...) {
    file.attr("close")();
    throw;
  }
  file.attr("close")();
}

py::object read_json_file(py::handle path) {
  py::object file = support::module_attr("builtins", "open")(path, "encoding"_a = "utf-8");
  try {
    py::object data = support::module_attr("json", "load")(file);
    file.attr("close")();
    return data;
  } catch (...) {
    file.attr("close")();
    throw;
  }
}

// Works in three steps: it reads the files without the lock, sorts them into ids to forget and
// servers to adopt, and applies both lists under the lock. Callers must not hold the lock, since
// it is taken twice here.
void load_persisted_states(py::object self) {
  py::list names;
  try {
    py::object glob = py::module_::import("glob");
    // The directory is escaped because a configuration path with "[" or "*" in it would otherwise
    // be read as a pattern.
    names = glob.attr("glob")(os_path("join")(glob.attr("escape")(self.attr("state_dir")), "*.json"));
  } catch (py::error_already_set &e) {
    if (!ordinary(e)) throw;
    return;
  }
  py::set known;
  {
    support::HeldLock held(lock_of(self));
    // This snapshot only saves work on servers that are already recorded. The deciding test is
    // made again under the lock further down.
    known = support::copy_set(self.attr("servers"));
  }
  py::list forget, adoptions;
  for (py::handle path : names) {
    py::object data;
    try {
      data = read_json_file(path);
    } catch (py::error_already_set &e) {
      if (!ordinary(e)) throw;
      // A file that cannot be read or parsed, such as one caught half written, is left in place,
      // and a later load can try it again.
      continue;
    }
    if (!PyDict_Check(data.ptr())) continue;
    py::object id = get(data, "server_id"), pid = get(data, "pid"), port = get(data, "port");
    // A file whose values no writer makes is left alone: its id could name a path outside
    // the state directory, its pid or port no process or socket.
    if (is_set(id) && !plain_file_name(id)) continue;
    if ((is_set(pid) && !exact_int(pid)) || (is_set(port) && !exact_int(port))) continue;
    if (!is_set(id) || !is_set(pid) || !is_set(port)) {
      if (is_set(id)) {
        forget.append(id);
      } else {
        py::object stem = os_path("basename")(path);
        // Without an id in the data the file name supplies it: "ab12.json" loses its last five
        // characters and gives "ab12". The file can then be removed by the same method as the
        // others.
        forget.append(stem[py::slice(0, -5, 1)]);
      }
      continue;
    }
    // The pid is checked together with the id, because the system may have given the number of an
    // ended server to an unrelated process.
    if (!is_set(self.attr("_is_server_pid")(pid, id))) {
      forget.append(id);
      continue;
    }
    // This test comes after the check of the pid, so a recorded server that has ended is still put
    // on the list to forget.
    if (support::contains(known, id)) continue;
    py::dict record;
    record["server_id"] = id;
    record["utility_name"] = get(data, "utility_name");
    record["port"] = port;
    record["pid"] = pid;
    // An adopted server is not this process's child, so there is no handle to poll. The empty
    // process tells the other methods to judge it by its pid.
    record["process"] = py::none();
    py::object config = get(data, "config");
    record["config"] = is_set(config) ? config : py::object(py::dict());
    record["create_time"] = has_key(data, "create_time") ? py::object(data[py::str("create_time")]) : now_seconds();
    for (const char *key : {"lang", "studio_url"}) {
      if (is_set(get(data, key))) record[key] = data[py::str(key)];
    }
    if (is_set(get(data, "require_group_name")) && is_set(get(data, "group_name"))) {
      record["group_name"] = data[py::str("group_name")];
    }
    adoptions.append(py::make_tuple(id, record, port));
  }
  // In the usual case nothing has changed, and the lock is not taken a second time.
  if (py::len(forget) == 0 && py::len(adoptions) == 0) return;
  support::HeldLock held(lock_of(self));
  try {
    py::object servers = self.attr("servers");
    py::object used = self.attr("used_ports");
    for (py::handle id : forget) {
      // The file goes even if the id was never recorded here. If it was, its port is given back
      // and the record dropped as well.
      self.attr("_remove_state_file")(id);
      if (support::contains(servers, id)) {
        py::object record = servers[id];
        py::object port = get(record, "port");
        if (is_set(port)) used.attr("discard")(port);
        servers.attr("pop")(id);
      }
    }
    for (py::handle adoption : adoptions) {
      py::tuple entry = py::reinterpret_borrow<py::tuple>(adoption);
      // Another thread may have adopted or started the server since the snapshot. Its record is
      // kept, as it may hold a process handle that this one lacks.
      if (support::contains(servers, entry[0])) continue;
      servers[entry[0]] = entry[1];
      // The adopted server already listens on this port, so it has to be marked as used like the
      // port of a server started here.
      used.attr("add")(entry[2]);
    }
  } catch (py::error_already_set &e) {
    if (!ordinary(e)) throw;
  }
}

// ---------------------------------------------------------------------------------------
// Queries

// Whether a record's server has ended: its handle reports an exit, or without a handle its
// pid is no longer our server.
bool record_dead(py::handle self, py::handle id, py::handle record) {
  py::object process = get(record, "process");
  // poll returns None while the child runs. A handle, when there is one, decides alone, and the
  // pid is not looked at.
  if (is_set(process)) return !process.attr("poll")().is_none();
  py::object pid = get(record, "pid");
  if (is_set(pid)) return !is_set(self.attr("_is_server_pid")(pid, id));
  // With neither a handle nor a pid there is no evidence of an end, so the record is kept.
  return false;
}

// Reloads the state files and forgets every server found ended.
void sweep(py::handle self) {
  // Loading comes first, so servers started by another supervisor are included in the answer that
  // follows. Call this without the lock, because it and the loader take it.
  self.attr("_load_persisted_states")();
  py::list pairs;
  {
    support::HeldLock held(lock_of(self));
    pairs = support::copy_list(self.attr("servers").attr("items")());
  }
  py::list dead;
  for (py::handle pair : pairs) {
    // The checks run on a copy and outside the lock, so slow process queries do not hold up other
    // threads.
    if (record_dead(self, pair[py::int_(0)], pair[py::int_(1)])) dead.append(pair[py::int_(0)]);
  }
  if (py::len(dead) == 0) return;
  support::HeldLock held(lock_of(self));
  py::object servers = self.attr("servers");
  for (py::handle id : dead) {
    // The server may have been stopped between the check and this lock; removing it twice would
    // raise for the missing key.
    if (!support::contains(servers, id)) continue;
    py::object port = get(servers[id], "port");
    if (is_set(port)) self.attr("used_ports").attr("discard")(port);
    servers.attr("pop")(id);
    self.attr("_remove_state_file")(id);
  }
}

py::object icon_of(py::handle self, py::handle registration) {
  // A server whose utility is no longer registered simply has no icon. Otherwise the key can be
  // indexed directly, since the called method sets it even when nothing was loaded.
  if (!is_set(registration)) return py::none();
  return self.attr("_add_icon_to_utility_info")(registration)[py::str("icon")];
}

// Sweeps first, then returns a description of the first recorded server that fits the name and the
// group, or None. It must be called without the lock.
py::object find_running_utility(py::object self, py::object utility_name, py::object group_name) {
  text_arg(utility_name, "utility_name");
  text_or_none_arg(group_name, "group_name");
  sweep(self);
  py::object answer = py::none();
  {
    support::HeldLock held(lock_of(self));
    for (py::handle pair : support::copy_list(self.attr("servers").attr("items")())) {
      py::object id = pair[py::int_(0)];
      py::object record = pair[py::int_(1)];
      if (!equals(get(record, "utility_name"), utility_name)) continue;
      // A record with group "g1" is found for "g1" but not for "g2", and not for None, which asks
      // for a server without a group. What counts for None is that the key is absent.
      if (group_name.is_none() ? has_key(record, "group_name")
                               : !(has_key(record, "group_name") &&
                                   equals(record[py::str("group_name")], group_name))) {
        continue;
      }
      // The lock is held here, so the lookup has to be told. Otherwise a registration missing from
      // the cache would make it wait for the lock that this thread owns.
      py::object reg = self.attr("_get_utility_info")(utility_name, "locked"_a = true);
      if (!is_set(reg)) reg = py::dict();
      py::dict result;
      result["server_id"] = id;
      result["utility_name"] = utility_name;
      result["port"] = record[py::str("port")];
      result["local_url"] = local_url(record[py::str("port")]);
      result["url"] = group_name.is_none()
                          ? build_mapped_url(utility_name, py::none(), py::bool_(false))
                          : build_mapped_url(utility_name, group_name, py::bool_(true));
      result["default_route"] = get(reg, "default_route", py::str("/"));
      if (!group_name.is_none()) result["group_name"] = group_name;
      for (const char *key : {"lang", "studio_url"}) {
        if (has_key(record, key)) result[key] = record[py::str(key)];
      }
      answer = result;
      break;
    }
  }
  if (answer.is_none()) return answer;
  // The icon is added after the lock is released, because it may read a file. The registration is
  // therefore looked up again in the ordinary way, without the locked flag.
  answer["icon"] = icon_of(self, self.attr("_get_utility_info")(utility_name));
  return answer;
}

py::object list_utility_servers(py::object self) {
  sweep(self);
  py::list result;
  // The lock is held until the list is complete, so the entries describe one moment. The methods
  // called meanwhile take no lock or, as with the registry lookup, are told that it is held.
  support::HeldLock held(lock_of(self));
  for (py::handle pair : support::copy_list(self.attr("servers").attr("items")())) {
    py::object id = pair[py::int_(0)];
    py::object record = pair[py::int_(1)];
    py::object name = record[py::str("utility_name")];
    py::object reg = self.attr("_get_utility_info")(name, "locked"_a = true);
    // A server can outlive its registration. It is still listed, with the route "/", no icon and a
    // URL built without the group requirement.
    const bool known = is_set(reg);
    py::dict entry;
    entry["server_id"] = id;
    entry["utility_name"] = name;
    entry["port"] = record[py::str("port")];
    entry["pid"] = record[py::str("pid")];
    entry["local_url"] = local_url(record[py::str("port")]);
    entry["url"] = build_mapped_url(name, get(record, "group_name"),
                                    known ? get(reg, "require_group_name", py::bool_(false))
                                          : py::object(py::bool_(false)));
    entry["default_route"] = known ? get(reg, "default_route", py::str("/")) : py::object(py::str("/"));
    entry["create_time"] = record[py::str("create_time")];
    for (const char *key : {"lang", "studio_url", "group_name"}) {
      if (has_key(record, key)) entry[key] = record[py::str(key)];
    }
    entry["icon"] = icon_of(self, reg);
    result.append(entry);
  }
  return result;
}

// Looks at one recorded server without reloading the state files. An id not recorded here gives
// false, even if a state file for it exists.
py::object is_utility_server_running(py::object self, py::object server_id) {
  text_arg(server_id, "server_id");
  py::object record;
  {
    support::HeldLock held(lock_of(self));
    record = self.attr("servers").attr("get")(server_id);
  }
  if (!is_set(record)) return py::bool_(false);
  py::object process = get(record, "process");
  // The process is asked after the lock is released; the record stays usable even if another
  // thread drops it from the table.
  if (!process.is_none()) return py::bool_(process.attr("poll")().is_none());
  py::object pid = get(record, "pid");
  if (is_set(pid)) return py::bool_(is_set(self.attr("_is_server_pid")(pid, server_id)));
  // Without a handle or a pid nothing shows that the server runs, so the answer is false.
  return py::bool_(false);
}

// Like the flat listing but with titles and descriptions, split by group. The pairs are copied
// under the lock and the entries built after it, so the registry lookup here may take the lock
// itself.
py::object list_all_running_utilities_grouped(py::object self) {
  sweep(self);
  py::list pairs;
  {
    support::HeldLock held(lock_of(self));
    pairs = support::copy_list(self.attr("servers").attr("items")());
  }
  py::list without_group;
  py::dict by_group;
  py::object normalize = registration_class().attr("_normalize_display_location");
  for (py::handle pair : pairs) {
    py::object id = pair[py::int_(0)];
    py::object record = pair[py::int_(1)];
    py::object name = record[py::str("utility_name")];
    py::object reg = self.attr("_get_utility_info")(name);
    // The empty dictionary lets the defaults below apply: the title becomes the utility name, the
    // descriptions become empty and the route becomes "/".
    if (!is_set(reg)) reg = py::dict();
    py::dict entry;
    entry["server_id"] = id;
    entry["utility_name"] = name;
    entry["title"] = get(reg, "title", name);
    for (const char *key : {"en_title", "description", "en_description"}) entry[key] = get(reg, key, py::str(""));
    entry["port"] = record[py::str("port")];
    entry["pid"] = record[py::str("pid")];
    entry["local_url"] = local_url(record[py::str("port")]);
    py::object url = build_mapped_url(name, get(record, "group_name"),
                                      get(reg, "require_group_name", py::bool_(false)));
    py::object route = get(reg, "default_route", py::str("/"));
    entry["url"] = url;
    entry["full_url"] = add(url, route);
    entry["default_route"] = route;
    entry["display_location"] = normalize(get(reg, "display_location", py::str("default")));
    entry["create_time"] = record[py::str("create_time")];
    for (const char *key : {"lang", "studio_url"}) {
      if (has_key(record, key)) entry[key] = record[py::str(key)];
    }
    entry["icon"] = icon_of(self, reg);
    if (has_key(record, "group_name")) {
      py::object group = record[py::str("group_name")];
      entry["group_name"] = group;
      // A group gets its list with its first server, so by_group holds no empty groups.
      if (!support::contains(by_group, group)) by_group[group] = py::list();
      by_group[group].attr("append")(entry);
    } else {
      without_group.append(entry);
    }
  }
  py::dict result;
  result["without_group"] = without_group;
  result["by_group"] = by_group;
  return result;
}

// ---------------------------------------------------------------------------------------
// One-instance rules and the start

py::str per_group_conflict(py::handle name, py::handle group) {
  return py::str("Utility '{}' is already running in group '{}'. Only one instance per group is allowed.")
      .format(name, group);
}
py::str global_conflict(py::handle name) {
  return py::str("Utility '{}' is already running globally. Only one global instance is allowed.").format(name);
}
py::str navbar_conflict(py::handle name) {
  return py::str("Utility '{}' is already running. Stop the existing instance before starting again.").format(name);
}

// Refuses a start that would break the one-instance rule. It takes no lock but passes locked as
// true to the registry lookup, so the caller has to hold the lock.
void check_existing_instances(py::object self, py::object utility_name, py::object group_name,
                              py::object require_group_name) {
  text_arg(utility_name, "utility_name");
  text_arg(group_name, "group_name");
  const bool per_group = is_set(require_group_name);
  for (py::handle record : self.attr("servers").attr("values")()) {
    py::object name = get(record, "utility_name");
    if (!equals(name, utility_name)) continue;
    py::object reg = self.attr("_get_utility_info")(name, "locked"_a = true);
    // Whether a running server counts as one per group is read from its registration, not from the
    // record. A server without a registration therefore counts as global.
    const bool group_instance = is_set(reg) && is_set(get(reg, "require_group_name", py::bool_(false)));
    if (per_group) {
      // For a start in "g1", a server in "g2" is no obstacle and one in "g1" is. In the other
      // branch a second global server is refused whatever group was passed.
      if (group_instance && equals(get(record, "group_name"), group_name)) {
        runtime_error(per_group_conflict(utility_name, group_name));
      }
    } else if (!group_instance) {
      runtime_error(global_conflict(utility_name));
    }
  }
}

// A start under way counts as an instance: the same refusal as for a running one.
void check_starts_in_progress(py::handle self, py::handle name, py::handle group, bool per_group,
                              bool navbar) {
  // The tuple holds the utility name, the group and whether the start is per group, in the order
  // start_utility_server stores them. The caller must hold the lock while this loop reads the
  // table.
  for (py::handle start : self.attr("_starts_in_progress").attr("values")()) {
    if (!equals(start[py::int_(0)], name)) continue;
    // A navbar utility allows one instance in total, so a start of the same name is refused
    // without comparing groups.
    if (navbar) runtime_error(navbar_conflict(name));
    const bool other_per_group = is_set(start[py::int_(2)]);
    if (per_group && other_per_group && equals(start[py::int_(1)], group)) {
      runtime_error(per_group_conflict(name, group));
    }
    if (!per_group && !other_per_group) runtime_error(global_conflict(name));
  }
}

py::object studio_url_of(py::handle address) {
  if (!is_set(address)) return py::none();
  return py::str("http://{}:{}").format(py::str(get(address, "server_addr", py::str("127.0.0.1"))),
                                        py::str(get(address, "port", py::int_(6886))));
}

// Checks the request, reserves a port and the instance under the lock, launches the child without
// the lock, and then records it under the lock. The work before the reservation changes nothing
// that would have to be undone.
py::object start_utility_server(py::object self, py::object group_name, py::object utility_name,
                                py::object utility_config, py::object utility_module_path) {
  text_arg(group_name, "group_name");
  text_arg(utility_name, "utility_name");
  dict_arg(utility_config, "utility_config");
  text_or_none_arg(utility_module_path, "utility_module_path");
  py::object cls = manager_class();

  // Servers that another supervisor has persisted must be in the table before the instance check,
  // or a second copy could be started.
  self.attr("_load_persisted_states")();
  py::object reg = self.attr("_get_utility_info")(utility_name);
  if (!is_set(reg)) runtime_error(py::str("Utility '{}' is not registered.").format(utility_name));
  const bool group_flag = is_set(get(reg, "require_group_name", py::bool_(false)));
  const bool navbar = is_set(self.attr("_utility_is_navbar")(reg));
  // The navbar location overrides the group requirement: such a utility runs once for everyone,
  // with an empty group, even if its registration asks for one.
  const bool per_group = group_flag && !navbar;
  py::object group = group_name;
  if (!per_group) {
    group = py::str("");
  } else if (py::len(group_name) == 0) {
    runtime_error(py::str("Utility '{}' requires group_name, but group_name was not provided.").format(utility_name));
  }
  // No rights record is passed, so the current rights are fetched for this start. Without a group
  // the organisation test falls back on the general administrator flag.
  py::object permitted = self.attr("_check_utility_permission")(
      reg, "group_name"_a = per_group ? group : py::object(py::none()));
  if (!is_set(permitted)) {
    py::str level = registration_class().attr("_normalize_access_level")(get(reg, "access_level", py::str("ALL")));
    py::object message = py::str("Permission denied: You do not have permission to start utility '{}'. "
                                 "Required permissions: access_level={}")
                             .format(utility_name, level);
    if (std::string(level) == "ORG_ADMIN" && per_group && py::len(group) > 0) {
      message = add(message, py::str(" (You must be an admin of the organization that owns device group '{}')").format(group));
    }
    runtime_error(message);
  }
  // The script is resolved before the port is reserved, so a missing script raises with nothing to
  // give back.
  py::object script = self.attr("_get_utility_script_path")(utility_name, utility_module_path);
  py::object lang = mod_attr("get_default_language")();
  if (!is_set(lang)) lang = py::none();
  py::object studio_url = studio_url_of(mod_attr("get_gui_addr")());
  const bool persistent = is_set(get(reg, "persistent", py::bool_(false)));
  // The start's own copy: the record keeps it, and the caller's dictionary stays unchanged.
  py::dict config = support::copy_dict(utility_config);
  if (navbar) {
    config["require_group_name"] = false;
    config.attr("pop")("group_name", py::none());
    // Tells the child that its registration does want a group although none is fixed at the start.
    // The caller's group_name has been taken out of the copy just above.
    if (group_flag) config["_deferred_group_selection"] = true;
  }
  // A UUID consists of hex digits and hyphens, so it passes the test for a plain file name and can
  // name the state file.
  py::str server_id = py::str(support::module_attr("uuid", "uuid4")());

  py::object port;
  {
    // The instance checks and the reservations share one hold of the lock. If it were released in
    // between, two threads could both pass the checks and start the same utility twice.
    support::HeldLock held(lock_of(self));
    if (navbar) {
      for (py::handle record : self.attr("servers").attr("values")()) {
        // For a navbar utility a recorded server of that name is enough for a refusal, whatever
        // group its record carries.
        if (equals(get(record, "utility_name"), utility_name)) runtime_error(navbar_conflict(utility_name));
      }
    } else {
      self.attr("_check_existing_instances")(utility_name, group, py::bool_(per_group));
    }
    check_starts_in_progress(self, utility_name, group, per_group, navbar);
    port = self.attr("_get_available_port")();
    if (port.is_none()) runtime_error(py::str("No available ports in port pool"));
    self.attr("used_ports").attr("add")(port);
    // The launch below runs without the lock, before a record exists. This entry makes a second
    // start of the same utility see the first one during that time.
    self.attr("_starts_in_progress")[server_id] = py::make_tuple(utility_name, group, py::bool_(per_group));
  }
  // From here every failure gives the port back and ends the start under way.
  auto abandon = [&] {
    // This takes the lock, so it must run where the lock is free. The port is captured by
    // reference, which means that after a relaunch the newest port is the one returned.
    support::HeldLock held(lock_of(self));
    self.attr("used_ports").attr("discard")(port);
    self.attr("_starts_in_progress").attr("pop")(server_id, py::none());
  };
  // While this is None there is no child to clean up; between launch and recording it holds the
  // child that the error handler has to stop.
  py::object process = py::none();
  try {
    // Another program (a supervisor of another studio process, say) can bind the port between
    // the bind test and the child's own bind: the child then ends at once, and the launch is
    // made again on the next free port.
    py::tuple launched;
    for (int launch = 1;; ++launch) {
      // The arguments are built anew for each launch because they contain the port, which changes
      // after a lost one.
      py::object args = cls.attr("_build_process_args")(script, server_id, utility_name, port, group,
                                                        py::bool_(per_group), config, lang,
                                                        studio_url, py::bool_(persistent));
      try {
        launched = self.attr("_start_process")(args, port);
        break;
      } catch (py::error_already_set &e) {
        // With a limit of 10 the tenth failure goes to the caller, so at most nine relaunches
        // follow the first launch. An error other than a lost port is passed on at once.
        if (launch >= kMaxLaunches || !child_lost_its_port(e)) throw;
        support::HandlingScope handling(e);
        // The pause comes before the lock is taken, so other threads are not held up while this
        // one waits.
        pause_before_relaunch();
        support::HeldLock held(lock_of(self));
        self.attr("used_ports").attr("discard")(port);
        py::object next = self.attr("_get_available_port")();
        // With no port left, the child's own bind error is raised again. The old port has already
        // been given back, and discarding it once more in the clean-up is harmless.
        if (next.is_none()) throw;
        self.attr("used_ports").attr("add")(next);
        port = next;
      }
    }
    process = launched[0];
    py::object record = cls.attr("_create_server_info")(server_id, utility_name, port, process, config,
                                                        group, py::bool_(per_group), lang, studio_url);
    // This is the buffer of error output that get_utility_stderr_snippet reads. Adopted servers
    // have no such entry.
    record["stderr_buffer"] = launched[1];
    support::HeldLock held(lock_of(self));
    // Recording the server and ending the start happen under one lock, so no other thread finds
    // the utility in neither table and starts it again.
    self.attr("servers")[server_id] = record;
    self.attr("_starts_in_progress").attr("pop")(server_id, py::none());
    process = py::none();  // recorded: the supervisor owns the child now
    if (persistent) {
      try {
        // A state file that cannot be written does not fail the start: the server runs and is
        // recorded, but a later supervisor will not find it through a file.
        self.attr("_persist_server_state")(record, py::bool_(per_group));
      } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
      }
    }
    // Called under the lock, which works because start_monitoring takes none. The new thread waits
    // for the lock until this block ends.
    if (!is_set(self.attr("running"))) self.attr("_start_monitoring")();
  } catch (py::error_already_set &) {
    // A set process here is a child that was launched but not recorded, so nobody else would stop
    // it. An error from the stop is swallowed in order that the first error reaches the caller.
    if (!process.is_none()) {
      try {
        self.attr("_stop_utility_process")(process, process.attr("pid"));
      } catch (py::error_already_set &) {
      }
      abandon();
    } else if (support::contains(self.attr("_starts_in_progress"), server_id)) {
      abandon();
    }
    throw;
  }
  py::dict result;
  result["server_id"] = server_id;
  result["port"] = port;
  result["local_url"] = local_url(port);
  result["url"] = build_mapped_url(utility_name, group, py::bool_(per_group));
  result["pid"] = self.attr("servers")[server_id][py::str("pid")];
  return result;
}

// ---------------------------------------------------------------------------------------
// Monitor

void monitor_loop(py::object self) {
  // The body of the monitor thread: each round looks at the recorded servers, forgets the ended
  // ones and sleeps. An ordinary error costs one server's check, not the thread.
  while (is_set(self.attr("running"))) {
    py::list ids;
    try {
      support::HeldLock held(lock_of(self));
      ids = support::copy_list(self.attr("servers"));
    } catch (py::error_already_set &e) {
      if (!ordinary(e)) throw;
    }
    for (py::handle id : ids) {
      try {
        bool died = false;
        {
          support::HeldLock held(lock_of(self));
          py::object record = self.attr("servers").attr("get")(id);
          // The server was stopped after the ids were copied, so there is nothing to check.
          if (!is_set(record)) continue;
          py::object process = get(record, "process");
          py::object pid = get(record, "pid");
          if (!process.is_none()) {
            died = !process.attr("poll")().is_none();
          } else if (is_set(pid)) {
            died = !is_set(self.attr("_is_server_pid")(pid, id));
          }
        }
        // Called after the inner block has released the lock, because _handle_server_died takes it
        // again.
        if (died) self.attr("_handle_server_died")(id);
      } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
      }
    }
    // An ended server is noticed within about ten seconds unless a query sweeps it out earlier. A
    // cleared running flag is likewise seen only when the sleep is over.
    support::call_parking_at_exit(support::module_attr("time", "sleep"), py::make_tuple(10));
  }
}

void start_monitoring(py::object self) {
  py::object thread = self.attr("monitor_thread");
  // A thread that is still alive is kept, so repeated calls do not create a second monitor.
  if (!thread.is_none() && is_set(thread.attr("is_alive")())) return;
  // The flag has to be set before the thread starts, or the loop could read false and end at once.
  self.attr("running") = true;
  self.attr("monitor_thread") =
      support::start_thread([self] { self.attr("_monitor_loop")(); }, nullptr, true);
}

// ---------------------------------------------------------------------------------------
// Stops

void forget(py::handle self, py::handle id, py::handle record) {
  // The caller must hold the lock, and the id must still be in the table, since the pop has no
  // default. The port, the record and the state file go together, so that the server is not
  // adopted again from its file.
  py::object port = get(record, "port");
  if (is_set(port)) self.attr("used_ports").attr("discard")(port);
  self.attr("servers").attr("pop")(id);
  self.attr("_remove_state_file")(id);
}

// The lock is held throughout, so no other thread can stop or forget the same server meanwhile.
// False means an unknown id, a failed stop or an ordinary error.
py::object stop_utility_server(py::object self, py::object server_id) {
  text_arg(server_id, "server_id");
  support::HeldLock held(lock_of(self));
  py::object servers = self.attr("servers");
  if (!support::contains(servers, server_id)) return py::bool_(false);
  try {
    py::object record = servers[server_id];
    py::object process = record[py::str("process")];
    py::object pid = record[py::str("pid")];
    // A pid without a handle that is no longer our server is forgotten, never signalled.
    const bool foreign = process.is_none() && is_set(pid) && !is_set(self.attr("_is_server_pid")(pid, server_id));
    // If the process could not be stopped, its record and port stay, and the stop can be tried
    // again. A foreign pid skips the signal and goes straight to the clean-up.
    if (!foreign && !is_set(self.attr("_stop_utility_process")(process, pid))) return py::bool_(false);
    forget(self, server_id, record);
    return py::bool_(true);
  } catch (py::error_already_set &e) {
    if (!ordinary(e)) throw;
    return py::bool_(false);
  }
}

void stop_all_utility_servers(py::object self) {
  py::list ids;
  {
    support::HeldLock held(lock_of(self));
    // The ids are copied because stop_utility_server takes the lock itself and removes entries
    // from the table during the loop.
    ids = support::copy_list(self.attr("servers"));
  }
  for (py::handle id : ids) {
    try {
      // The result is not looked at, and an ordinary error is swallowed, so one server that will
      // not stop does not keep the others running.
      self.attr("stop_utility_server")(id);
    } catch (py::error_already_set &e) {
      if (!ordinary(e)) throw;
    }
  }
}

void handle_server_died(py::object self, py::object server_id) {
  text_arg(server_id, "server_id");
  support::HeldLock held(lock_of(self));
  try {
    py::object servers = self.attr("servers");
    // The server may have been stopped after its end was noticed, so its presence is tested first.
    // No signal is sent, because the process is already gone.
    if (support::contains(servers, server_id)) forget(self, server_id, servers[server_id]);
  } catch (py::error_already_set &e) {
    if (!ordinary(e)) throw;
  }
}

void cleanup_all_servers(py::object self) {
  // The flag is cleared before the join, so that the loop can end after its current round. The
  // join waits at most two seconds, while a round may sleep for ten.
  self.attr("running") = false;
  py::object thread = self.attr("monitor_thread");
  if (!thread.is_none() && is_set(thread.attr("is_alive")())) thread.attr("join")(2.0);
  py::list ids;
  {
    support::HeldLock held(lock_of(self));
    ids = support::copy_list(self.attr("servers"));
  }
  for (py::handle id : ids) {
    try {
      py::object name;
      {
        support::HeldLock held(lock_of(self));
        py::object record = self.attr("servers").attr("get")(id);
        // The server has gone since the ids were copied, for example through a last round of the
        // monitor.
        if (record.is_none()) continue;
        name = get(record, "utility_name");
      }
      py::object reg = PyUnicode_Check(name.ptr()) ? self.attr("_get_utility_info")(name) : py::object(py::none());
      // The registration decides, not the record. A server whose utility is unknown or has no
      // proper name counts as not persistent and is stopped.
      const bool persistent = is_set(reg) && is_set(get(reg, "persistent", py::bool_(false)));
      // Persistent servers keep running and keep their state files, through which a later
      // supervisor can adopt them.
      if (!persistent) self.attr("stop_utility_server")(id);
    } catch (py::error_already_set &e) {
      if (!ordinary(e)) throw;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Error-output tails

py::object get_utility_stderr_snippet(py::object self, py::object server_id, py::object max_chars) {
  // Returns the end of a server's error output. The collected buffer comes first, and the child's
  // own stream is read only when the buffer gives no text.
  text_arg(server_id, "server_id");
  support::require_exact(max_chars, &PyLong_Type, "max_chars");
  py::object record;
  {
    support::HeldLock held(lock_of(self));
    record = self.attr("servers").attr("get")(server_id);
  }
  if (!is_set(record)) return py::str("");
  py::object buffer = get(record, "stderr_buffer");
  py::list lines;
  if (is_set(buffer) && PyList_Check(buffer.ptr())) {
    // The loop runs over a snapshot, since the buffer may still grow while the child is writing.
    // Empty entries are left out of the joined text.
    for (py::handle entry : snapshot_lines(buffer)) {
      if (is_set(entry)) lines.append(py::str(entry));
    }
  }
  py::str text = py::str("\n").attr("join")(lines).attr("strip")();
  if (py::len(text) == 0) {
    try {
      py::object process = get(record, "process");
      // The stream is read only after the child has ended; reading from the pipe of a running
      // child could wait for output that does not come.
      if (!process.is_none() && !process.attr("poll")().is_none()) {
        py::object stream = support::getattr_or(process, "stderr", py::none());
        if (!stream.is_none()) {
          py::object data = read_abandoned_stream(stream);
          // Bytes that are not valid UTF-8 are dropped, so damaged output still gives a readable
          // text.
          if (is_set(data)) text = data.attr("decode")("utf-8", "ignore").attr("strip")();
        }
      }
    } catch (py::error_already_set &e) {
      if (!ordinary(e)) throw;
    }
  }
  const long long limit = max_chars.cast<long long>();
  // A limit of zero or less gives an empty text. It is handled apart because a slice from -0 would
  // return the whole text.
  if (limit <= 0) return py::str("");
  if (static_cast<long long>(py::len(text)) > limit) {
    // The tail is kept, because the last lines usually name the cause: 1000 characters with a
    // limit of 800 lose the first 200.
    text = text[py::slice(-static_cast<Py_ssize_t>(limit), PY_SSIZE_T_MAX, 1)];
  }
  return text;
}

// Asks for the snippet about every 0.1 seconds until there is text or the time is up. This gives a
// child that has just failed a moment to deliver its output.
py::object collect_utility_stderr_snippet(py::object self, py::object server_id, py::object max_wait,
                                          py::object max_chars) {
  text_arg(server_id, "server_id");
  const double wait = support::number_as_double(max_wait, "max_wait");
  py::object clock = support::module_attr("time", "time");
  const double deadline = clock().cast<double>() + wait;
  // With a wait of zero or less the loop is normally not entered, and the result is empty even if
  // output exists.
  while (clock().cast<double>() < deadline) {
    py::str text = self.attr("get_utility_stderr_snippet")(server_id, max_chars);
    if (py::len(text) > 0) return text;
    support::module_attr("time", "sleep")(0.1);
  }
  return py::str("");
}

}  // namespace

// Several of these methods are also called with the lock held: _check_existing_instances,
// _persist_server_state, _remove_state_file and _start_monitoring. They must stay free of locking,
// or the start and stop paths would block themselves.
void define_lifecycle(support::ClassBuilder &cls) {
  cls.def("__init__", &init)
      .def_static("_get_state_dir", &get_state_dir,
                  "The state directory utility_states of the configuration directory, created.")
      .def("_state_file_path", &state_file_path, py::arg("server_id"))
      .def("_remove_state_file", &remove_state_file, py::arg("server_id"))
      .def_static("_create_server_info", &create_server_info, py::arg("server_id"),
                  py::arg("utility_name"), py::arg("port"), py::arg("process"),
                  py::arg("utility_config"), py::arg("group_name"),
                  py::arg("require_group_name"), py::arg("lang") = py::none(),
                  py::arg("studio_url") = py::none())
      .def("_persist_server_state", &persist_server_state, py::arg("server_info"),
           py::arg("require_group_name"))
      .def("_load_persisted_states", &load_persisted_states,
           "Adopts the live servers of the state files and forgets the dead ones.")
      .def("_find_running_utility", &find_running_utility, py::arg("utility_name"),
           py::arg("group_name") = py::none())
      .def("list_utility_servers", &list_utility_servers, "Every running server with its addresses.")
      .def("_check_existing_instances", &check_existing_instances, py::arg("utility_name"),
           py::arg("group_name"), py::arg("require_group_name"))
      .def("start_utility_server", &start_utility_server,
           "Starts a registered utility as a loopback child process.", py::arg("group_name"),
           py::arg("utility_name"), py::arg("utility_config"),
           py::arg("utility_module_path") = py::none())
      .def("_start_monitoring", &start_monitoring)
      .def("_monitor_loop", &monitor_loop)
      .def("stop_utility_server", &stop_utility_server, "Stops one server; True once it is gone.",
           py::arg("server_id"))
      .def("stop_all_utility_servers", &stop_all_utility_servers,
           "Stops every recorded server, persistent ones included.")
      .def("_handle_server_died", &handle_server_died, py::arg("server_id"))
      .def("cleanup_all_servers", &cleanup_all_servers,
           "Ends the monitor and stops the servers of utilities that are not persistent.")
      .def("is_utility_server_running", &is_utility_server_running, py::arg("server_id"))
      .def("list_all_running_utilities_grouped", &list_all_running_utilities_grouped,
           "The running servers, without a group and by device group.")
      .def("get_utility_stderr_snippet", &get_utility_stderr_snippet, py::arg("server_id"),
           py::arg("max_chars") = 800)
      .def("collect_utility_stderr_snippet", &collect_utility_stderr_snippet,
           py::arg("server_id"), py::arg("max_wait") = 2.0, py::arg("max_chars") = 800);
}

}  // namespace solvarin::utility_supervisor_module
