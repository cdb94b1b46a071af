// The utility catalogue: registrations collected from the plugins and cached, their script
// and icon paths, the access rules and the listings that the studio shows.
#include "supervisor.hpp"

namespace solvarin::utility_supervisor_module {

namespace {

// This name serves twice: as the hook asked of the plugin registry and as the method called on the
// plugin. The error text in get_utility_script_path spells it out again, so a rename has to cover
// that string as well.
constexpr const char *kHook = "utility_server_register";

// The lock is the threading.Lock that init creates. A thread cannot take it twice, so code that
// already holds it must not call a method that takes it again.
py::object lock_of(py::handle self) { return self.attr("lock"); }

// A value that is not a string gives false here instead of raising for a missing startswith, so
// None or a number can be passed as a plugin name or dictionary key.
bool starts_with(py::handle text, const char *prefix) {
  return PyUnicode_Check(text.ptr()) && is_set(text.attr("startswith")(prefix));
}

// On Windows os.altsep is "/" beside the main "\\", so both spellings count as a path with
// folders. On POSIX altsep is None and the main separator alone decides.
bool has_separator(py::handle path) {
  py::object os = py::module_::import("os");
  if (support::contains(path, os.attr("sep"))) return true;
  py::object alt = os.attr("altsep");
  return !alt.is_none() && support::contains(path, alt);
}

// The absolute, normalised form of the first candidate path that exists, else `fallback`.
py::object first_existing(py::handle candidates, py::object fallback) {
  // The order of the candidates is their priority: the first hit ends the search, even if a later
  // candidate exists too.
  for (py::handle candidate : candidates) {
    if (path_exists(candidate)) return os_path("abspath")(candidate);
  }
  // The fallback goes back exactly as it was given. The resolvers pass the original relative path,
  // so a failed search shows as a path that is still relative.
  return fallback;
}

// The built-in rule of a registration: its flag, or a plugin name of the built-in family.
bool builtin_by_name(py::handle flag, py::handle plugin_name) {
  // With the flag unset, "builtin_camera" gives true, while "my_builtin", an empty name or a name
  // that is not a string gives false. A set flag wins whatever the name is.
  if (is_set(flag)) return true;
  if (!is_set(plugin_name)) return false;
  return (PyUnicode_Check(plugin_name.ptr()) &&
          equals(plugin_name, py::str("builtin_utility_server"))) ||
         starts_with(plugin_name, "builtin_");
}

// ---------------------------------------------------------------------------------------
// Registry collection

py::object plugin_name_of(py::handle plugin) {
  // An empty plugin_name falls through to the name attribute, which is taken as it is, even when
  // empty. "unknown" is used when the plugin has no name attribute.
  if (support::has_attr(plugin, "plugin_name")) {
    py::object name = plugin.attr("plugin_name");
    if (is_set(name)) return name;
  }
  if (support::has_attr(plugin, "name")) return plugin.attr("name");
  return py::str("unknown");
}

// Brings the hook's answer to one shape: a list stays a list, a single set value becomes a list of
// one, and None or an empty value becomes an empty list. The elements are not checked here, so
// both callers test for a dictionary themselves.
py::list entries_of(py::handle plugin) {
  py::object result = plugin.attr(kHook)();
  if (PyList_Check(result.ptr())) return py::list(result);
  py::list entries;
  if (is_set(result)) entries.append(result);
  return entries;
}

// The registration dictionary of one plugin entry, its script path resolved.
py::object finish_registration(py::object record, py::handle plugin_name) {
  // Works out the plugin's base folder, rewrites script_path against it, and then turns the record
  // into a dictionary. The conversion has to come last, or the dictionary would carry the
  // unresolved path.
  py::object cls = manager_class();
  bool builtin = is_set(record.attr("builtin")) || (is_set(plugin_name) && starts_with(plugin_name, "builtin_"));
  py::object base = cls.attr("_get_plugin_base_path")(plugin_name, py::bool_(builtin));
  py::object script = record.attr("script_path");
  // A script that is not found under the base stays relative. get_utility_script_path sees that
  // later and tries to resolve it once more.
  if (is_set(script)) {
    record.attr("script_path") = cls.attr("_resolve_script_path_at_registration")(script, base);
  }
  return record.attr("to_dict")();
}

py::object make_record(py::handle entry, py::handle plugin_name) {
  return registration_class().attr("from_dict")(entry, "plugin_name"_a = plugin_name);
}

py::object plugins_of_hook() {
  return mod_attr("plugin_registry").attr("get_plugins_by_hook")(kHook);
}

// Asks each plugin for its entries and gathers the finished dictionaries by utility name. It
// neither reads nor writes the cache, so it needs no lock; get_all_utilities merges the result.
py::object collect_registry_from_plugins() {
  py::dict result;
  try {
    for (py::handle plugin : plugins_of_hook()) {
      try {
        py::object name = plugin_name_of(plugin);
        for (py::handle entry : entries_of(plugin)) {
          // Entries that are not dictionaries, and below those without a utility name, are passed
          // over without ending the plugin's turn.
          if (!PyDict_Check(entry.ptr())) continue;
          py::object record = make_record(entry, name);
          py::object utility_name = record.attr("utility_name");
          if (!is_set(utility_name)) continue;
          // When two entries share a utility name, the later one replaces the earlier one but
          // keeps its place in the dictionary's order.
          result[utility_name] = finish_registration(record, name);
        }
      } catch (py::error_already_set &e) {
        // The inner handler confines an ordinary error to one plugin: the entries it stored before
        // the error stay, and the loop goes on with the next plugin.
        if (!ordinary(e)) throw;
      }
    }
  } catch (py::error_already_set &e) {
    // Reached when the plugin query or the iteration itself fails. What has been collected so far
    // is still returned, possibly an empty dictionary.
    if (!ordinary(e)) throw;
  }
  return result;
}

// Looks for one utility without building the whole registry. The search ends at the first matching
// entry in hook order, and None means that no plugin offered the name.
py::object get_utility_info_from_plugins(py::object utility_name) {
  text_arg(utility_name, "utility_name");
  try {
    for (py::handle plugin : plugins_of_hook()) {
      try {
        py::object name = plugin_name_of(plugin);
        for (py::handle entry : entries_of(plugin)) {
          // The name is compared on the raw entry, so a record is made and its paths are resolved
          // for the matching entry alone.
          if (!PyDict_Check(entry.ptr()) || !has_key(entry, "utility_name")) continue;
          if (!equals(entry[py::str("utility_name")], utility_name)) continue;
          // An ordinary error while this match is being finished is caught below, and the search
          // moves on to the next plugin.
          return finish_registration(make_record(entry, name), name);
        }
      } catch (py::error_already_set &e) {
        if (!ordinary(e)) throw;
      }
    }
  } catch (py::error_already_set &e) {
    if (!ordinary(e)) throw;
  }
  return py::none();
}

// Once the completeness flag is set, the cache answers without asking the plugins. Single lookups
// also fill the cache but leave the flag alone, because a few cached names are not the full list.
py::object get_all_utilities(py::object self) {
  if (is_set(self.attr("_utility_registry_complete"))) {
    return support::copy_list(self.attr("utility_registry").attr("values")());
  }
  // The plugins are asked before the lock is taken. Their hooks run foreign code that may be slow
  // or call back into the supervisor, and doing that under the lock could block other threads or
  // this one.
  py::dict collected = manager_class().attr("_collect_registry_from_plugins")();
  {
    support::HeldLock held(lock_of(self));
    // The flag is tested again because another thread may have finished its own collection while
    // this one was asking the plugins. In that case this thread's collection is dropped.
    if (!is_set(self.attr("_utility_registry_complete"))) {
      py::object cache = self.attr("utility_registry");
      // The merge overwrites entries that single lookups cached earlier. Those names keep their
      // old position, so the cache order can differ from the plugin order.
      for (auto item : collected) cache[item.first] = item.second;
      self.attr("_utility_registry_complete") = true;
    }
  }
  return support::copy_list(self.attr("utility_registry").attr("values")());
}

// Answers from the cache first and asks the plugins on a miss. Pass locked as true when the
// calling thread already holds the supervisor's lock; the default makes the method take the lock
// itself in order to store.
py::object get_utility_info(py::object self, py::object utility_name, py::object locked) {
  text_arg(utility_name, "utility_name");
  py::object cached = self.attr("utility_registry").attr("get")(utility_name);
  if (is_set(cached)) return cached;
  py::object found = manager_class().attr("_get_utility_info_from_plugins")(utility_name);
  // A miss is not remembered, so an unknown name asks the plugins again at the next call. A plugin
  // that appears later can therefore be found without a refresh.
  if (is_set(found)) {
    auto store = [&] {
      py::object cache = self.attr("utility_registry");
      // Another thread may have stored the name during the plugin search. Its entry is kept, and
      // this call still returns the dictionary it found itself.
      if (!support::contains(cache, utility_name)) cache[utility_name] = found;
    };
    if (is_set(locked)) {
      // Taking the lock here would wait for ever, since the caller's own thread holds it and the
      // lock is not reentrant.
      store();
    } else {
      support::HeldLock held(lock_of(self));
      store();
    }
  }
  return found;
}

void refresh_utility_registry(py::object self) {
  support::HeldLock held(lock_of(self));
  self.attr("utility_registry").attr("clear")();
  // The flag has to fall together with the cache. If it stayed true, get_all_utilities would go on
  // returning the emptied registry.
  self.attr("_utility_registry_complete") = false;
}

// ---------------------------------------------------------------------------------------
// Plugin base and script paths

py::object builtin_plugin_folder() {
  // The folder is taken from the imported package, so it follows the place where the package is
  // installed.
  py::object package = py::module_::import("solvarin_client.plugin.built_in");
  return os_path("dirname")(package.attr("__file__"));
}

// Reads plugin_includes.txt, where each non-blank line names a plugin folder, and imports the
// folders' main modules until one declares the wanted name. A missing list, an ordinary error or
// no match gives None.
py::object get_plugin_path_from_includes(py::object plugin_name) {
  text_arg(plugin_name, "plugin_name");
  try {
    py::object includes = os_path("join")(mod_attr("get_default_config_dir")(), "plugin_includes.txt");
    if (!is_set(os_path("isfile")(includes))) return py::none();
    py::object file = support::module_attr("builtins", "open")(includes, "encoding"_a = "utf-8");
    py::object found = py::none();
    try {
      for (py::handle line : file) {
        py::str stripped = line.attr("strip")();
        if (py::len(stripped) == 0) continue;
        // normpath also drops a trailing separator. Without that, "/opt/plugins/camera/" would
        // give an empty basename and the module name would be just ".main".
        py::object folder = os_path("normpath")(stripped);
        if (!is_set(os_path("isfile")(os_path("join")(folder, "main.py")))) continue;
        try {
          py::object parent = os_path("dirname")(folder);
          py::object name = os_path("basename")(folder);
          py::list path = support::module_attr("sys", "path");
          // For "/opt/plugins/camera" the parent "/opt/plugins" goes to the front of sys.path and
          // "camera.main" is imported. The path entry stays after the call, and the test keeps
          // repeated calls from adding it again.
          if (!support::contains(path, parent)) path.insert(0, parent);
          py::object main =
              support::module_attr("importlib", "import_module")(add(name, py::str(".main")));
          if (support::has_attr(main, "__VQ_PLUGIN_NAME__") &&
              equals(main.attr("__VQ_PLUGIN_NAME__"), plugin_name)) {
            found = folder;
            break;
          }
        } catch (py::error_already_set &e) {
          // A folder whose main module fails to import is skipped, so one broken plugin does not
          // hide those listed after it.
          if (!ordinary(e)) throw;
        }
      }
    } catch (...) {
      // The file is closed before the error travels on, whether it came from Python or from C++.
      // The normal way out closes it separately below.
      file.attr("close")();
      throw;
    }
    file.attr("close")();
    return found;
  } catch (py::error_already_set &e) {
    if (!ordinary(e)) throw;
    return py::none();
  }
}

// Tries the sources in a fixed order: the built-in folder when the flag is set, then the include
// list, then a folder of that name in the plugin directory.
py::object get_plugin_base_path(py::object plugin_name, py::object is_builtin) {
  text_arg(plugin_name, "plugin_name");
  if (is_set(is_builtin)) return builtin_plugin_folder();
  py::object included = manager_class().attr("_get_plugin_path_from_includes")(plugin_name);
  if (PyUnicode_Check(included.ptr()) && py::len(included) > 0) return included;
  py::object installed = os_path("join")(
      support::module_attr("solvarin_client.utils.local", "get_plugin_dir")(), plugin_name);
  if (path_exists(installed)) return installed;
  // None tells the resolvers that there is no base, and they then hand back a relative path
  // unchanged.
  return py::none();
}

// Makes a registered script path absolute where it can. An absolute path, or a relative one
// without a base, comes back untouched and without a test that it exists.
py::object resolve_script_path_at_registration(py::object script_path, py::object base) {
  text_arg(script_path, "script_path");
  text_or_none_arg(base, "plugin_base_path");
  if (is_set(os_path("isabs")(script_path)) || !is_set(base)) return script_path;
  py::object join = os_path("join");
  py::list candidates;
  candidates.append(join(base, script_path));
  // With base "/p", "server.py" is tried as "/p/server.py", "/p/utility_servers/server.py" and
  // "/p/utils/server.py". A path that names a folder, such as "sub/server.py", is tried directly
  // under the base alone.
  if (!has_separator(script_path)) {
    candidates.append(join(base, "utility_servers", script_path));
    candidates.append(join(base, "utils", script_path));
  }
  return first_existing(candidates, script_path);
}

// Repeats the resolution for a registration whose path is still relative. It derives the base
// folder from the dictionary's own plugin_name and builtin values, since the record object is gone
// by then.
py::object resolve_plugin_script_path(py::object script_path, py::object utility_info) {
  text_arg(script_path, "script_path");
  py::dict info = dict_arg(utility_info, "utility_info");
  if (is_set(os_path("isabs")(script_path))) return script_path;
  py::object plugin_name = get(info, "plugin_name");
  bool builtin = builtin_by_name(get(info, "builtin", py::bool_(false)), plugin_name);
  py::object cls = manager_class();
  py::object base = cls.attr("_get_plugin_base_path")(plugin_name, py::bool_(builtin));
  return cls.attr("_resolve_script_path_at_registration")(script_path, base);
}

// Picks the script to launch: the caller's own path if set, otherwise the registered one, resolved
// again when it is still relative. The failures end in runtime_error, and the code relies on that
// call not returning.
py::object get_utility_script_path(py::object self, py::object utility_name, py::object custom_path) {
  text_arg(utility_name, "utility_name");
  text_or_none_arg(custom_path, "custom_path");
  // A custom path goes back as given, before the registry is consulted and without a test that it
  // exists.
  if (is_set(custom_path)) return custom_path;
  py::object info = self.attr("_get_utility_info")(utility_name);
  if (is_set(info) && PyDict_Check(info.ptr()) && has_key(info, "script_path")) {
    py::object registered = info[py::str("script_path")];
    py::object path = registered;
    if (!is_set(os_path("isabs")(registered))) {
      path = manager_class().attr("_resolve_plugin_script_path")(registered, info);
    }
    // The file is tested at each call, because a registration can outlive its script: the cache is
    // not rebuilt when files change.
    if (path_exists(path)) return path;
    runtime_error(py::str("Utility script not found: {}\nUtility: {}\nRegistered path: {}\nResolved path: {}")
                      .format(path, utility_name, py::str(registered), path));
  }
  // Reaching this point means that there is no registration or that it lacks the script_path key.
  // The two cases get different messages.
  if (!is_set(info)) {
    runtime_error(py::str("Utility '{}' is not registered in any plugin. Please ensure the plugin "
                          "has registered this utility via 'utility_server_register' hook.")
                      .format(utility_name));
  }
  runtime_error(py::str("Utility '{}' is registered but 'script_path' is missing in registration info.")
                    .format(utility_name));
}

// ---------------------------------------------------------------------------------------
// Icons

const char *mime_of(py::handle path) {
  // The extension is lowered before it is compared, so "Logo.PNG" gives ".png" and image/png. A
  // file with an unknown extension or none is also labelled image/png.
  py::str ext = py::str(os_path("splitext")(os_path("basename")(path))[py::int_(1)]).attr("lower")();
  const std::string e = ext;
  if (e == ".png") return "image/png";
  if (e == ".jpg" || e == ".jpeg") return "image/jpeg";
  if (e == ".gif") return "image/gif";
  if (e == ".svg") return "image/svg+xml";
  if (e == ".ico") return "image/x-icon";
  if (e == ".webp") return "image/webp";
  return "image/png";
}

// The icon counterpart of the script resolver, with the same treatment of absolute paths and a
// missing base.
py::object resolve_icon_path(py::object icon_path, py::object base) {
  text_arg(icon_path, "icon_path");
  text_or_none_arg(base, "plugin_base_path");
  if (is_set(os_path("isabs")(icon_path)) || !is_set(base)) return icon_path;
  py::object join = os_path("join");
  py::list candidates;
  candidates.append(join(base, icon_path));
  // A bare "cam.svg" is looked for under the base itself, then in icons, static/icons and
  // assets/icons. An icon path that names a folder gets the first candidate alone.
  if (!has_separator(icon_path)) {
    candidates.append(join(base, "icons", icon_path));
    candidates.append(join(base, "static", "icons", icon_path));
    candidates.append(join(base, "assets", "icons", icon_path));
  }
  return first_existing(candidates, icon_path);
}

// Returns the icon as a data URI and caches it in the dictionary passed in, under a key made of a
// prefix and the path. An unset path, a missing file or an ordinary read error gives None, so an
// icon problem does not break a listing.
py::object load_icon_as_base64(py::object /*self*/, py::object icon_path, py::object utility_info) {
  text_or_none_arg(icon_path, "icon_path");
  py::dict info = dict_arg(utility_info, "utility_info");
  if (!is_set(icon_path) || !path_exists(icon_path)) return py::none();
  try {
    // The time is read before the content. If the file changes in between, the entry holds the
    // older time, the next comparison fails and the icon is loaded again.
    py::object mtime = os_path("getmtime")(icon_path);
    py::object key = add(py::str("_icon_cache_"), icon_path);
    py::object cached = info.attr("get")(key);
    // The shape of the cached value is checked first, because the dictionary may hold something
    // else under that key. A changed modification time counts as a miss.
    if (PyDict_Check(cached.ptr()) && has_key(cached, "mtime") && has_key(cached, "data") &&
        equals(cached[py::str("mtime")], mtime)) {
      return cached[py::str("data")];
    }
    py::object file = support::module_attr("builtins", "open")(icon_path, "rb");
    py::bytes content;
    try {
      content = file.attr("read")();
    } catch (...) {
      file.attr("close")();
      throw;
    }
    file.attr("close")();
    // For "cam.svg" the text begins with "data:image/svg+xml;base64," and continues with the
    // encoded bytes.
    py::str data = py::str("data:{};base64,{}").format(mime_of(icon_path), support::base64_text(content));
    py::dict entry;
    entry["data"] = data;
    entry["mtime"] = mtime;
    info[key] = entry;  // one store: readers see the old entry or the new one
    return data;
  } catch (py::error_already_set &e) {
    if (!ordinary(e)) throw;
    return py::none();
  }
}

// Returns a copy for display in which icon_path is replaced by icon. The icon key is present in
// the result even when nothing could be loaded, so readers can index it directly.
py::object add_icon_to_utility_info(py::object self, py::object utility_info) {
  py::dict info = dict_arg(utility_info, "utility_info");
  // The caller's dictionary (often the registry's own) gains only the icon cache entry.
  py::dict copy = support::copy_dict(info);
  py::object icon_path = copy.attr("pop")("icon_path", "");
  if (is_set(icon_path)) {
    py::object plugin_name = get(info, "plugin_name");
    bool builtin = builtin_by_name(get(info, "builtin", py::bool_(false)), plugin_name);
    py::object cls = manager_class();
    // A registration without a plugin name has no plugin folder of its own; a built-in one
    // still has the built-in folder.
    py::object base = PyUnicode_Check(plugin_name.ptr())
                          ? cls.attr("_get_plugin_base_path")(plugin_name, py::bool_(builtin))
                          : (builtin ? builtin_plugin_folder() : py::object(py::none()));
    py::object resolved = cls.attr("_resolve_icon_path")(icon_path, base);
    if (is_set(resolved) && path_exists(resolved)) {
      // The caller's dictionary is passed, not the copy, so that the cached icon is still there
      // when the same dictionary comes back.
      py::object data = self.attr("_load_icon_as_base64")(resolved, info);
      if (is_set(data)) copy["icon"] = data;
    }
  }
  // An icon value that the registration already carried survives when no file was loaded; None
  // fills the gap otherwise.
  if (!has_key(copy, "icon")) copy["icon"] = py::none();
  // The keys are copied into a list first, since deleting from a dictionary while iterating over
  // it fails. The copy can hold cache entries left by earlier calls, and these must not reach the
  // caller.
  for (py::handle key : py::list(copy.attr("keys")())) {
    if (starts_with(key, "_icon_cache_")) PyDict_DelItem(copy.ptr(), key.ptr());
  }
  return copy;
}

// ---------------------------------------------------------------------------------------
// Access permissions

py::dict no_permissions() {
  // Has the same keys as a successful answer from get_user_permissions, so the permission checks
  // read both in the same way. A new dictionary is made at each call.
  py::dict record;
  record["is_admin"] = false;
  record["is_org_admin"] = false;
  record["organizations"] = py::list();
  return record;
}

// Builds the rights record from the organisation list. An ordinary error or an answer of the wrong
// shape gives the record without rights, so a failed query refuses access and does not grant it.
py::object get_user_permissions() {
  try {
    py::object data = mod_attr("get_org_list")();
    if (!PyDict_Check(data.ptr())) return no_permissions();
    py::object admin = get(data, "is_system_admin", py::bool_(false));
    py::object organizations = get(data, "organizations", py::list());
    if (!PyList_Check(organizations.ptr())) organizations = py::list();
    bool org_admin = false;
    // One organisation with the ORG_ADMIN role is enough. The flag does not say which one, so
    // group checks have to go back to the organisations list.
    for (py::handle org : organizations) {
      if (PyDict_Check(org.ptr()) && equals(get(org, "user_role"), py::str("ORG_ADMIN"))) {
        org_admin = true;
        break;
      }
    }
    py::dict record;
    record["is_admin"] = py::bool_(is_set(admin));
    // A system administrator counts as an organisation administrator too, even without such a role
    // in the list.
    record["is_org_admin"] = py::bool_(is_set(admin) || org_admin);
    record["organizations"] = organizations;
    return record;
  } catch (py::error_already_set &e) {
    if (!ordinary(e)) throw;
    return no_permissions();
  }
}

py::object permissions_or_fetch(py::object given) {
  // None alone triggers a fetch. An empty dictionary counts as given and leaves the user without
  // rights.
  return given.is_none() ? manager_class().attr("_get_user_permissions")() : given;
}

py::object get_user_role_in_org(py::object organization_id, py::object user_permissions) {
  py::int_ id = int_arg(organization_id, "organization_id");
  dict_or_none_arg(user_permissions, "user_permissions");
  py::object permissions = permissions_or_fetch(user_permissions);
  // The first entry with the wanted id decides. None means that the user is not listed in that
  // organisation, and it also comes back if the matching entry has no role.
  for (py::handle org : get(permissions, "organizations", py::list())) {
    if (!PyDict_Check(org.ptr())) continue;
    if (equals(get(org, "organization_id"), id)) return get(org, "user_role");
  }
  return py::none();
}

// Goes from the device group to its organisation and then to the user's role there. An ordinary
// error along the way counts as a refusal.
py::object check_org_admin_for_group(py::object group_name, py::object user_permissions) {
  text_arg(group_name, "group_name");
  dict_or_none_arg(user_permissions, "user_permissions");
  try {
    py::object detail = mod_attr("get_group_detail")(group_name);
    py::object org_id = get(detail, "organization_id");
    // A group without an organisation is refused before the administrator test, so this method
    // answers false for a system administrator as well.
    if (org_id.is_none()) return py::bool_(false);
    py::object permissions = permissions_or_fetch(user_permissions);
    if (is_set(get(permissions, "is_admin", py::bool_(false)))) return py::bool_(true);
    py::object role = manager_class().attr("_get_user_role_in_org")(org_id, permissions);
    return py::bool_(equals(role, py::str("ORG_ADMIN")));
  } catch (py::error_already_set &e) {
    if (!ordinary(e)) throw;
    return py::bool_(false);
  }
}

// Decides from the normalised access level, the user's rights and, for utilities bound to a group,
// the group's organisation. A missing level counts as ALL.
py::object check_utility_permission(py::object utility_info, py::object user_permissions,
                                    py::object group_name) {
  dict_arg(utility_info, "utility_info");
  dict_or_none_arg(user_permissions, "user_permissions");
  text_or_none_arg(group_name, "group_name");
  py::object permissions = permissions_or_fetch(user_permissions);
  bool admin = is_set(get(permissions, "is_admin", py::bool_(false)));
  py::str level = registration_class().attr("_normalize_access_level")(
      get(utility_info, "access_level", py::str("ALL")));
  const std::string word = level;
  if (word == "ALL") return py::bool_(true);
  if (word == "SYS_ADMIN") return py::bool_(admin);
  // ALL and SYS_ADMIN are settled above, so from here on a system administrator passes without a
  // look at the group.
  if (admin) return py::bool_(true);
  // Take an administrator of organisation 7 and a utility that needs a group. With a group of
  // organisation 9 the answer is false; without a group name the general is_org_admin flag decides
  // and the answer is true.
  if (is_set(get(utility_info, "require_group_name", py::bool_(false))) && is_set(group_name)) {
    return py::bool_(is_set(manager_class().attr("_check_org_admin_for_group")(group_name, permissions)));
  }
  return py::bool_(is_set(get(permissions, "is_org_admin", py::bool_(false))));
}

// ---------------------------------------------------------------------------------------
// Listings

py::object utility_is_navbar(py::object utility) {
  dict_arg(utility, "utility");
  // The location is normalised before the comparison, and a registration without one counts as
  // "default", hence not as navbar.
  py::object where = registration_class().attr("_normalize_display_location")(
      get(utility, "display_location", py::str("default")));
  return py::bool_(equals(where, py::str("navbar")));
}

py::object utility_is_create_exp_entry(py::object utility) {
  dict_arg(utility, "utility");
  return py::bool_(is_set(get(utility, "create_exp_entry", py::bool_(false))));
}

enum class Listing { Navbar, WithoutGroup, WithGroup, CreateExp };

// The four public listings share this loop. A registration is filtered by kind, checked against
// the user's rights, matched with a running server, and copied with its icon into the result.
py::list listing(py::object self, Listing kind, py::object group_name) {
  self.attr("_load_persisted_states")();
  py::list result;
  py::object cls = manager_class();
  // The rights are fetched once and handed to the checks below, so one listing asks for the
  // organisation list once, not once for each utility.
  py::object permissions = cls.attr("_get_user_permissions")();
  py::object stripped = group_name.is_none() ? py::object(py::none()) : group_name.attr("strip")();
  for (py::handle reg : self.attr("_get_all_utilities")()) {
    const bool requires_group = is_set(get(reg, "require_group_name", py::bool_(false)));
    py::object lookup_group = py::none();
    py::object permitted;
    switch (kind) {
      case Listing::Navbar:
        // The continue inside this switch belongs to the for loop: it drops the registration and
        // goes on with the next one.
        if (!is_set(cls.attr("_utility_is_navbar")(reg)) || requires_group) continue;
        permitted = cls.attr("_check_utility_permission")(reg, permissions);
        break;
      case Listing::WithoutGroup:
        if (requires_group || is_set(cls.attr("_utility_is_navbar")(reg))) continue;
        permitted = cls.attr("_check_utility_permission")(reg, permissions);
        break;
      case Listing::WithGroup:
        if (!requires_group || is_set(cls.attr("_utility_is_navbar")(reg))) continue;
        permitted = cls.attr("_check_utility_permission")(reg, permissions, "group_name"_a = group_name);
        lookup_group = group_name;
        break;
      case Listing::CreateExp:
        if (!is_set(cls.attr("_utility_is_create_exp_entry")(reg))) continue;
        // A group of blanks strips to an empty string, and entries that need a group are then left
        // out. Entries without that need are still listed.
        if (requires_group && !is_set(stripped)) continue;
        if (requires_group) {
          permitted = cls.attr("_check_utility_permission")(reg, permissions, "group_name"_a = stripped);
          lookup_group = stripped;
        } else {
          permitted = cls.attr("_check_utility_permission")(reg, permissions);
        }
        break;
    }
    if (!is_set(permitted)) continue;
    // With None as the group, only servers recorded without a group match. With a name, only that
    // group's server does, so a copy running for another group does not show as running here.
    py::object running = self.attr("_find_running_utility")(reg[py::str("utility_name")], lookup_group);
    // The listing's own entry: the registry's dictionary stays as it is.
    py::dict entry = support::copy_dict(reg);
    entry["is_running"] = py::bool_(!running.is_none());
    if (!running.is_none()) {
      for (const char *key : {"server_id", "port", "local_url"}) entry[key] = running[py::str(key)];
      py::object url = running[py::str("url")];
      // The route is appended as it stands, with no separator added, so it has to bring its own
      // leading slash.
      py::object full_url = add(url, entry[py::str("default_route")]);
      // Both branches store the same two values in a different order, which shows when the
      // dictionary is iterated or written out.
      if (kind == Listing::Navbar || kind == Listing::WithoutGroup) {
        entry["full_url"] = full_url;
        entry["url"] = url;
      } else {
        entry["url"] = url;
        entry["full_url"] = full_url;
        // The listing for one group sets group_name whenever a server runs. The experiment listing
        // sets it only for a server that has a group, so there the key may be absent.
        if (kind == Listing::WithGroup) {
          entry["group_name"] = get(running, "group_name");
        } else if (is_set(get(running, "group_name"))) {
          entry["group_name"] = running[py::str("group_name")];
        }
      }
    }
    result.append(self.attr("_add_icon_to_utility_info")(entry));
  }
  if (kind == Listing::CreateExp) {
    // The sort key is the title, then the utility name, then an empty string. Case folding puts
    // "alpha" before "Beta", and Python's stable sort keeps the registry order for equal keys.
    py::cpp_function key([](py::handle entry) {
      py::object title = get(entry, "title");
      if (!is_set(title)) title = get(entry, "utility_name");
      if (!is_set(title)) title = py::str("");
      return py::str(title).attr("casefold")();
    });
    result.attr("sort")("key"_a = key);
  }
  return result;
}

}  // namespace

// The code reaches many of these methods by their Python names through attr, so a name changed
// here must be changed at those calls too. Static entries take no supervisor and are called on the
// class.
void define_catalogue(support::ClassBuilder &cls) {
  cls.def_static("_collect_registry_from_plugins", &collect_registry_from_plugins,
                 "Every plugin's registrations, utility name to registration dictionary.")
      .def_static("_get_utility_info_from_plugins", &get_utility_info_from_plugins,
                  py::arg("utility_name"))
      .def("_get_all_utilities", &get_all_utilities, "The cached registrations, in cache order.")
      .def("_get_utility_info", &get_utility_info, py::arg("utility_name"),
           py::arg("locked") = false)
      .def("refresh_utility_registry", &refresh_utility_registry,
           "Empties the registry cache; the next listing collects the plugins anew.")
      .def_static("_get_plugin_base_path", &get_plugin_base_path, py::arg("plugin_name"),
                  py::arg("is_builtin"))
      .def_static("_get_plugin_path_from_includes", &get_plugin_path_from_includes,
                  py::arg("plugin_name"))
      .def_static("_resolve_script_path_at_registration", &resolve_script_path_at_registration,
                  py::arg("script_path"), py::arg("plugin_base_path"))
      .def_static("_resolve_plugin_script_path", &resolve_plugin_script_path,
                  py::arg("script_path"), py::arg("utility_info"))
      .def("_get_utility_script_path", &get_utility_script_path, py::arg("utility_name"),
           py::arg("custom_path") = py::none())
      .def_static("_resolve_icon_path", &resolve_icon_path, py::arg("icon_path"),
                  py::arg("plugin_base_path"))
      .def("_load_icon_as_base64", &load_icon_as_base64, py::arg("icon_path"),
           py::arg("utility_info"))
      .def("_add_icon_to_utility_info", &add_icon_to_utility_info, py::arg("utility_info"))
      .def_static("_get_user_permissions", &get_user_permissions)
      .def_static("_get_user_role_in_org", &get_user_role_in_org, py::arg("organization_id"),
                  py::arg("user_permissions") = py::none())
      .def_static("_check_org_admin_for_group", &check_org_admin_for_group,
                  py::arg("group_name"), py::arg("user_permissions") = py::none())
      .def_static("_check_utility_permission", &check_utility_permission,
                  py::arg("utility_info"), py::arg("user_permissions") = py::none(),
                  py::arg("group_name") = py::none())
      .def_static("_utility_is_navbar", &utility_is_navbar, py::arg("utility"))
      .def_static("_utility_is_create_exp_entry", &utility_is_create_exp_entry,
                  py::arg("utility"))
      .def("get_navbar_utilities",
           [](py::object self) { return listing(self, Listing::Navbar, py::none()); },
           "The navigation-bar utilities the user may use.")
      .def("get_utilities_without_group_name",
           [](py::object self) { return listing(self, Listing::WithoutGroup, py::none()); },
           "The default-area utilities that need no device group.")
      .def("get_utilities_with_group_name",
           [](py::object self, py::object group_name) {
             text_arg(group_name, "group_name");
             return listing(self, Listing::WithGroup, group_name);
           },
           "The default-area utilities of one device group.", py::arg("group_name"))
      .def("get_create_exp_utilities",
           [](py::object self, py::object group_name) {
             text_arg(group_name, "group_name");
             return listing(self, Listing::CreateExp, group_name);
           },
           "The experiment-creation entries, sorted by title.", py::arg("group_name"));
}

}  // namespace solvarin::utility_supervisor_module
