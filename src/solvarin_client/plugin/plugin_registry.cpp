// The plugin registry: finds plugin folders and reads their metadata without running them,
// registers local, built-in and development plugins by hook, makes each plugin's `Main`
// object at the first request for one of its hooks, and lets plugins replace or wrap
// functions of the system through `reg_to_hook`.
//
// Everything that tests or plugins may rebind (the registry object, the directory
// functions, the built-in list, the message catalogue, the scan) is read from this
// module's own globals at each call, as a Python module's functions would read them.
#include <solvarin/support.hpp>

#include <structmember.h>

#include <cstring>
#include <memory>
#include <vector>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;
// Interned names for the look-ups made at every decorated call.
using namespace solvarin::support::literals;

namespace {

constexpr const char *kModuleName = "solvarin_client.plugin.plugin_registry";
constexpr const char *kNoDescription = "No description.";
constexpr const char *kNameKey = "__VQ_PLUGIN_NAME__";
constexpr const char *kVersionKey = "__VQ_PLUGIN_VERSION__";
constexpr const char *kHooksKey = "__VQ_PLUGIN_HOOKS__";
constexpr const char *kDescKey = "__VQ_PLUGIN_DESC__";

// What this module's functions share: its namespace, and the registry method that the
// hook wrapper may call directly when the registry in the namespace is still ours.
struct ModuleState {
  py::dict ns;
  py::object native_getter;
};
using State = std::shared_ptr<ModuleState>;

// ---------------------------------------------------------------------------------------
// Small Python-level helpers

using support::global;

// The template of message `key` from the catalogue bound in this module.
py::object message_template(const py::dict &ns, const char *key) {
  return global(ns, "lang").attr("msg")(key);
}

py::object builtin(const char *name) {
  return py::module_::import("builtins").attr(name);
}

py::object sys_path() {
  return py::module_::import("sys").attr("path");
}

void append_to_sys_path_once(py::handle entry) {
  py::object path = sys_path();
  if (!path.contains(entry)) path.attr("append")(entry);
}

py::object import_module(py::handle dotted) {
  return py::module_::import("importlib").attr("import_module")(dotted);
}

// `except Exception:` in C++: anything else (KeyboardInterrupt, SystemExit) goes on up.
bool is_ordinary(const py::error_already_set &caught) {
  return support::matches(caught, PyExc_Exception);
}

// Prints `head` followed by the error's text, as `print(f"{head}{e}")` in an except block.
void print_failure(py::str head, const py::error_already_set &caught) {
  support::HandlingScope scope(caught);
  support::print(head + py::str(support::exception_value(caught)));
}

// ---------------------------------------------------------------------------------------
// Plugin metadata

py::str format_plugin_version(py::object plugin_version) {
  support::require_exact(plugin_version, &PyList_Type, "plugin_version");
  py::list items = plugin_version;
  // Indexing first, so a list that is too short fails with the list's own IndexError.
  py::object major = items[0], minor = items[1], patch = items[2];
  py::object postfix = py::len(items) == 4 ? py::object(items[3]) : py::str("");
  // format(item, ""), the text that an f-string field gives.
  py::str empty("");
  auto text = [&](py::handle item) {
    PyObject *formatted = PyObject_Format(item.ptr(), empty.ptr());
    if (!formatted) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(formatted);
  };
  py::str major_text = text(major), minor_text = text(minor), patch_text = text(patch);
  py::str postfix_text = text(postfix);
  return py::str("{}.{}.{}{}").format(major_text, minor_text, patch_text, postfix_text);
}

// The metadata names that one top-level statement assigns, and the expression it assigns
// them, or nothing when the statement assigns none of them.
bool metadata_assignment(py::handle node, py::handle ast, py::handle keys, py::list &targets,
                         py::object &value_node) {
  auto is_meta_name = [&](py::handle target) {
    return py::isinstance(target, ast.attr("Name")) && keys.contains(target.attr("id"));
  };
  if (py::isinstance(node, ast.attr("Assign"))) {
    value_node = node.attr("value");
    for (py::handle target : node.attr("targets")) {
      if (is_meta_name(target)) targets.append(target.attr("id"));
    }
  } else if (py::isinstance(node, ast.attr("AnnAssign"))) {
    py::object target = node.attr("target");
    if (is_meta_name(target) && !node.attr("value").is_none()) {
      targets.append(target.attr("id"));
      value_node = node.attr("value");
    }
  }
  return py::len(targets) > 0 && value_node && !value_node.is_none();
}

bool is_list_of_at_least(py::handle value, Py_ssize_t size) {
  return PyList_Check(value.ptr()) && PyList_GET_SIZE(value.ptr()) >= size;
}

py::object extract_plugin_metadata_from_source(const State &state, py::object source) {
  support::require_exact(source, &PyUnicode_Type, "source");
  py::module_ ast = py::module_::import("ast");
  py::object tree;
  try {
    tree = ast.attr("parse")(source);
  } catch (py::error_already_set &caught) {
    if (!caught.matches(PyExc_SyntaxError)) throw;
    return py::none();
  }
  py::object keys = global(state->ns, "_META_KEYS");
  py::dict meta;
  for (py::handle node : tree.attr("body")) {
    py::list targets;
    py::object value_node;
    if (!metadata_assignment(node, ast, keys, targets, value_node)) continue;
    py::object value;
    try {
      value = ast.attr("literal_eval")(value_node);
    } catch (py::error_already_set &caught) {
      // The first value that is not a literal ends the reading: the file is then read by
      // importing it, never half from the source and half from the module.
      if (caught.matches(PyExc_ValueError) || caught.matches(PyExc_TypeError)) return py::none();
      throw;
    }
    for (py::handle name : targets) meta[name] = value;
  }
  if (!meta.contains(kNameKey) || !meta.contains(kVersionKey) || !meta.contains(kHooksKey)) {
    return py::none();
  }
  if (!is_list_of_at_least(meta[kVersionKey], 3) || !PyList_Check(meta[kHooksKey].ptr())) {
    return py::none();
  }
  return meta;
}

py::object read_plugin_metadata_from_main(const State &state, py::object main_file) {
  support::require_exact(main_file, &PyUnicode_Type, "main_file");
  py::object source;
  try {
    py::object file = builtin("open")(main_file, "r", "encoding"_a = "utf-8");
    try {
      source = file.attr("read")();
    } catch (py::error_already_set &) {
      file.attr("close")();
      throw;
    }
    file.attr("close")();
  } catch (py::error_already_set &caught) {
    // Only a file that cannot be opened or read counts as "no metadata"; text that is not
    // UTF-8 is an error of the plugin.
    if (!caught.matches(PyExc_OSError)) throw;
    return py::none();
  }
  return global(state->ns, "_extract_plugin_metadata_from_source")(source);
}

py::dict metadata_from_module(py::object module) {
  py::object attributes = module.attr("__dict__");
  for (const char *key : {kNameKey, kVersionKey, kHooksKey}) {
    if (!attributes.contains(key)) {
      support::raise(PyExc_RuntimeError, std::string(key) + " not found in the main module.");
    }
  }
  py::dict meta;
  meta[kNameKey] = attributes[kNameKey];
  meta[kVersionKey] = attributes[kVersionKey];
  meta[kHooksKey] = attributes[kHooksKey];
  meta[kDescKey] = attributes.attr("get")(kDescKey, kNoDescription);
  return meta;
}

// ---------------------------------------------------------------------------------------
// Plugin discovery

py::dict plugin_info_from_meta(py::object meta, py::object path) {
  support::require_exact(meta, &PyDict_Type, "meta");
  py::dict record = meta;
  py::dict info;
  info["path"] = path;
  info["plugin_version"] = record[py::str(kVersionKey)];
  info["plugin_hook"] = record[py::str(kHooksKey)];
  info["desc"] = record.attr("get")(kDescKey, kNoDescription);
  return info;
}

bool should_skip_plugin_dir(const State &state, py::object dir_name) {
  support::require_exact(dir_name, &PyUnicode_Type, "dir_name");
  if (global(state->ns, "_SKIP_PLUGIN_DIR_NAMES").contains(dir_name)) return true;
  return support::truth(dir_name.attr("endswith")(".old"));
}

// The two tables of one scan.
struct ScanTables {
  py::dict json_data;
  py::dict name_paths;

  // The first folder that declares a name gives its record; later ones add their
  // conflict paths, and a folder reached twice under one conflict path counts once.
  void record_plugin(const State &state, py::object plugin_name, py::object meta,
                     py::object path_for_info, py::object path_for_conflict) {
    support::require_exact(plugin_name, &PyUnicode_Type, "plugin_name");
    support::require_exact(meta, &PyDict_Type, "meta");
    support::require_exact(path_for_conflict, &PyUnicode_Type, "path_for_conflict");
    if (!name_paths.contains(plugin_name)) {
      name_paths[plugin_name] = py::list();
      json_data[plugin_name] = global(state->ns, "_plugin_info_from_meta")(meta, path_for_info);
    }
    py::object paths = name_paths[plugin_name];
    if (!paths.contains(path_for_conflict)) paths.attr("append")(path_for_conflict);
  }
};

// The metadata of the plugin folder `dir_name` whose main file is `main_file`: from the
// source when it can be read there, else from the imported main module.
py::object folder_metadata(const State &state, py::handle dir_name, py::handle main_file) {
  py::object meta = global(state->ns, "_read_plugin_metadata_from_main")(main_file);
  if (!meta.is_none()) return meta;
  py::object module = import_module(py::str("{}.main").format(dir_name));
  return global(state->ns, "_metadata_from_module")(module);
}

void scan_walked_folder(const State &state, ScanTables &tables, py::object current_dir) {
  try {
    py::str dir_name = current_dir.attr("name");
    py::str main_file(current_dir.attr("joinpath")("main.py"));
    py::object meta = folder_metadata(state, dir_name, main_file);
    py::object plugin_name = meta[py::str(kNameKey)];
    py::str conflict_path(current_dir.attr("resolve")());
    tables.record_plugin(state, plugin_name, meta, current_dir, conflict_path);
  } catch (py::error_already_set &caught) {
    if (!is_ordinary(caught)) throw;  // the folder is dropped without a word
  }
}

void scan_plugin_dir(const State &state, ScanTables &tables, py::handle plugin_dir) {
  py::object path_type = global(state->ns, "Path");
  py::object skip = global(state->ns, "_should_skip_plugin_dir");
  py::object walk = py::module_::import("os").attr("walk");
  for (py::handle entry : walk(path_type(plugin_dir))) {
    py::object root = entry[py::int_(0)], dirs = entry[py::int_(1)], files = entry[py::int_(2)];
    // Pruned in place: os.walk then never descends into the skipped folders.
    py::list kept;
    for (py::handle name : dirs) {
      if (!support::truth(skip(name))) kept.append(name);
    }
    if (PySequence_SetSlice(dirs.ptr(), 0, PY_SSIZE_T_MAX, kept.ptr()) < 0) {
      throw py::error_already_set();
    }
    py::object current_dir = path_type(root);
    if (support::truth(skip(current_dir.attr("name")))) continue;
    if (!files.contains("main.py")) continue;
    scan_walked_folder(state, tables, current_dir);
  }
}

void scan_include_line(const State &state, ScanTables &tables, py::handle raw_line) {
  py::module_ os_path = py::module_::import("os.path");
  try {
    py::str line = raw_line.attr("strip")();
    if (py::len(line) == 0) return;
    py::object normalized_path = os_path.attr("normpath")(line);
    py::object parent_dir = os_path.attr("dirname")(normalized_path);
    py::object dir_name = os_path.attr("basename")(normalized_path);
    py::object main_file = os_path.attr("join")(normalized_path, "main.py");
    if (!support::truth(os_path.attr("isfile")(main_file))) return;
    if (py::len(parent_dir) > 0) append_to_sys_path_once(parent_dir);
    py::object meta = folder_metadata(state, dir_name, main_file);
    py::object plugin_name = meta[py::str(kNameKey)];
    tables.record_plugin(state, plugin_name, meta, dir_name,
                         os_path.attr("abspath")(normalized_path));
  } catch (py::error_already_set &caught) {
    if (!is_ordinary(caught)) throw;  // the line is passed over without a word
  }
}

void scan_includes_file(const State &state, ScanTables &tables) {
  py::object config_dir = global(state->ns, "get_default_config_dir")();
  // Joined as text: a directory that is not text fails here, outside every guard.
  py::object includes_path = config_dir + py::str("/plugin_includes.txt");
  py::object open = builtin("open");
  if (!support::truth(py::module_::import("os.path").attr("isfile")(includes_path))) {
    py::object file = open(includes_path, "w", "encoding"_a = "utf-8");
    try {
      file.attr("write")("");
    } catch (py::error_already_set &) {
      file.attr("close")();
      throw;
    }
    file.attr("close")();
    return;
  }
  py::object file = open(includes_path, "r", "encoding"_a = "utf-8");
  try {
    for (py::handle line : file) scan_include_line(state, tables, line);
  } catch (py::error_already_set &) {
    file.attr("close")();
    throw;
  }
  file.attr("close")();
}

py::tuple scan_local_plugins(const State &state) {
  py::object plugin_dir = global(state->ns, "get_plugin_dir")();
  append_to_sys_path_once(plugin_dir);
  ScanTables tables;
  scan_plugin_dir(state, tables, plugin_dir);
  scan_includes_file(state, tables);
  return py::make_tuple(tables.json_data, tables.name_paths);
}

// `json_data, name_paths = _scan_local_plugins()`.
std::pair<py::object, py::object> unpack_scan(py::object result) {
  py::tuple items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(result.ptr()));
  if (!items) throw py::error_already_set();
  const Py_ssize_t size = PyTuple_GET_SIZE(items.ptr());
  if (size > 2) support::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  if (size < 2) {
    support::raise(PyExc_ValueError,
                   "not enough values to unpack (expected 2, got " + std::to_string(size) + ")");
  }
  return {items[0], items[1]};
}

py::str duplicate_names_message(const State &state, const py::list &names,
                                const py::dict &conflicts) {
  py::str separator(", ");
  py::object first = message_template(state->ns, "plugin_duplicate_name")
                         .attr("format")(separator.attr("join")(names));
  py::list details;
  for (py::handle name : names) {
    details.append(py::str("  {}:").format(name));
    for (py::handle path : conflicts[name]) details.append(py::str("    - {}").format(path));
  }
  return py::str(first + py::str("\n") + py::str("\n").attr("join")(details));
}

py::object list_local_plugins(const State &state, py::object /*self*/) {
  auto [json_data, name_paths] = unpack_scan(global(state->ns, "_scan_local_plugins")());
  py::dict conflicts;
  for (py::handle item : name_paths.attr("items")()) {
    py::object name = item[py::int_(0)], paths = item[py::int_(1)];
    if (py::len(paths) > 1) conflicts[name] = paths;
  }
  if (py::len(conflicts) == 0) return json_data;
  py::list names = builtin("sorted")(conflicts);
  support::raise(PyExc_RuntimeError, duplicate_names_message(state, names, conflicts));
}

// ---------------------------------------------------------------------------------------
// The registry

void reset_tables(py::object self) {
  self.attr("hooks") = py::dict();
  self.attr("plugin_loaded") = py::dict();
  self.attr("plugin_settings") = py::dict();
}

// `from solvarin_plugin.plugin_manager import PluginManager`.
py::object import_plugin_manager() {
  py::module_ module = py::module_::import("solvarin_plugin.plugin_manager");
  try {
    return module.attr("PluginManager");
  } catch (py::error_already_set &caught) {
    if (!caught.matches(PyExc_AttributeError)) throw;
    support::raise_in_handler(
        PyExc_ImportError,
        py::str("cannot import name 'PluginManager' from '{}' ({})")
            .format(module.attr("__name__"),
                    py::getattr(module, "__file__", py::str("unknown location"))),
        caught);
  }
}

// Installations and removals queued by the plugin centre are applied before the scan, so
// that the scan sees the folders as they are meant to be.
void process_pending_plugin_operations() {
  try {
    import_plugin_manager().attr("process_pending_plugin_operations")();
  } catch (py::error_already_set &caught) {
    if (!is_ordinary(caught)) throw;
    print_failure(py::str("Warning: Failed to process pending plugin operations: "), caught);
  }
}

void init_registry(py::object self) {
  reset_tables(self);
  process_pending_plugin_operations();
  self.attr("refresh_plugin_loading")();
}

void refresh_plugin_loading(py::object self) {
  reset_tables(self);
  self.attr("load_local_plugin")();
  self.attr("load_builtin_plugin")();
}

// Adds `name` to the list of `hook`, made empty when missing; `once` skips a name that is
// listed already.
void list_under_hook(py::handle self, py::handle hook, py::handle name, bool once) {
  py::object hooks = self.attr("hooks");
  if (!hooks.contains(hook)) hooks[hook] = py::list();
  py::object names = hooks[hook];
  if (once && names.contains(name)) return;
  names.attr("append")(name);
}

void register_local_plugin(const State &state, py::handle self, py::handle name, py::handle info) {
  py::object plugin_version = info[py::str("plugin_version")];
  py::object plugin_hook = info[py::str("plugin_hook")];
  py::object desc = info.attr("get")("desc", kNoDescription);
  py::object version = global(state->ns, "_format_plugin_version")(plugin_version);
  py::dict settings;
  settings["file_name"] = name;
  settings["hook"] = plugin_hook;
  settings["version"] = version;
  settings["desc"] = desc;
  self.attr("plugin_settings")[name] = settings;
  for (py::handle hook : plugin_hook) list_under_hook(self, hook, name, true);
}

void load_local_plugin(const State &state, py::object self) {
  py::object local_plugins = self.attr("list_local_plugins")();
  append_to_sys_path_once(global(state->ns, "get_plugin_dir")());
  for (py::handle item : local_plugins.attr("items")()) {
    py::object name = item[py::int_(0)], info = item[py::int_(1)];
    try {
      register_local_plugin(state, self, name, info);
    } catch (py::error_already_set &caught) {
      if (!is_ordinary(caught)) throw;
      print_failure(py::str("Cannot import plugin {}: ").format(name), caught);
    }
  }
}

void load_builtin_plugin(const State &state, py::object self) {
  py::object here = py::module_::import("os.path").attr("dirname")(global(state->ns, "__file__"));
  sys_path().attr("append")(here + py::str("/built_in/"));
  for (py::handle item : global(state->ns, "built_in_plugin_list").attr("items")()) {
    py::object name = item[py::int_(0)], record = item[py::int_(1)];
    try {
      py::object plugin_hook = record[py::str("hook")];
      self.attr("plugin_settings")[name] = record;  // the very record, not a copy
      for (py::handle hook : plugin_hook) list_under_hook(self, hook, name, false);
    } catch (py::error_already_set &caught) {
      if (!is_ordinary(caught)) throw;
      print_failure(py::str("Cannot import plugin {}: ").format(name), caught);
    }
  }
}

void load_dev_plugin(py::object self, py::object main_file, py::object dev_plugin_name) {
  support::require_exact(main_file, &PyUnicode_Type, "main_file");
  support::require_exact(dev_plugin_name, &PyUnicode_Type, "dev_plugin_name");
  py::module_ os_path = py::module_::import("os.path");
  py::object plugin_folder = os_path.attr("dirname")(main_file);
  sys_path().attr("append")(os_path.attr("dirname")(plugin_folder));
  py::object module = import_module(py::str("{}.main").format(dev_plugin_name));
  py::object attributes = module.attr("__dict__");
  py::object name = attributes[py::str(kNameKey)];
  py::object version = attributes[py::str(kVersionKey)];
  py::object hooks = attributes[py::str(kHooksKey)];
  py::object desc = attributes.attr("get")(kDescKey, kNoDescription);
  py::dict settings;
  settings["file_name"] = name;
  settings["hook"] = hooks;
  settings["version"] = version;
  settings["desc"] = desc;
  self.attr("plugin_settings")[name] = settings;
  for (py::handle hook : hooks) list_under_hook(self, hook, name, false);
}

// Forgets the plugin's old modules so that its main module is imported afresh. Only the
// plugin's own package and its submodules go: a bare prefix test would also take
// unrelated modules ("sys" for a plugin named "s", everything for a plugin named "").
void remove_plugin_modules(py::handle plugin_name) {
  py::object modules = py::module_::import("sys").attr("modules");
  py::object prefix = plugin_name + py::str(".");
  py::list to_remove;
  for (py::handle key : py::list(modules)) {
    if (!PyUnicode_Check(key.ptr())) continue;
    const int equal = PyObject_RichCompareBool(key.ptr(), plugin_name.ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    const Py_ssize_t below = PyUnicode_Tailmatch(key.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (below < 0) throw py::error_already_set();
    if (equal || below) to_remove.append(key);
  }
  for (py::handle key : to_remove) {
    if (PyObject_DelItem(modules.ptr(), key.ptr()) == 0) continue;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
  }
}

// Makes and announces the object of one plugin; a failure is printed and the plugin is
// tried again at the next request.
void load_plugin_object(const py::dict &ns, py::handle self, py::handle plugin_name) {
  try {
    remove_plugin_modules(plugin_name);
    py::object settings = self.attr("plugin_settings")[plugin_name];
    py::object file_name = settings[py::str("file_name")];
    py::object module = import_module(py::str("{}.main").format(file_name));
    py::object main_class = module.attr("__dict__")[py::str("Main")];
    py::object plugin = main_class();
    self.attr("plugin_loaded")[plugin_name] = plugin;
    self.attr("run_plugin_event")(plugin_name, "on_load");
  } catch (py::error_already_set &caught) {
    if (!is_ordinary(caught)) throw;
    support::HandlingScope scope(caught);
    support::print(message_template(ns, "plugin_cannot_load")
                       .attr("format")(plugin_name, support::exception_value(caught)));
  }
}

// `key in mapping` and `mapping[key]` in one step: a new reference, or null with no error
// set when the key is absent.
PyObject *lookup(PyObject *mapping, PyObject *key) {
  if (PyDict_CheckExact(mapping)) {
    PyObject *value = PyDict_GetItemWithError(mapping, key);
    Py_XINCREF(value);
    return value;
  }
  const int present = PySequence_Contains(mapping, key);
  if (present <= 0) return nullptr;
  return PyObject_GetItem(mapping, key);
}

// The hook's list of plugin names, a new reference; null with no error when the hook
// has none.
PyObject *hook_names(PyObject *self, PyObject *hook) {
  PyObject *hooks = PyObject_GetAttr(self, "hooks"_n.ptr());
  if (!hooks) return nullptr;
  PyObject *names = lookup(hooks, hook);
  Py_DECREF(hooks);
  return names;
}

// Loads every plugin of `names` that has no object yet. `*loaded` is the registry's table
// of objects, read again after each load because plugin code may replace it. Returns 1
// when it tried a load, 0 when all were loaded already, -1 with an error set.
int load_missing(const py::dict &ns, PyObject *self, PyObject *names, PyObject **loaded) {
  PyObject *iterator = PyObject_GetIter(names);
  if (!iterator) return -1;
  int tried = 0;
  while (PyObject *name = PyIter_Next(iterator)) {
    int present = PyDict_CheckExact(*loaded) ? PyDict_Contains(*loaded, name)
                                             : PySequence_Contains(*loaded, name);
    if (present == 0) {
      tried = 1;
      try {
        load_plugin_object(ns, self, name);
      } catch (py::error_already_set &caught) {
        caught.restore();
        present = -1;
      }
      if (present == 0) {
        Py_SETREF(*loaded, PyObject_GetAttr(self, "plugin_loaded"_n.ptr()));
        if (!*loaded) present = -1;
      }
    }
    Py_DECREF(name);
    if (present < 0) {
      Py_DECREF(iterator);
      return -1;
    }
  }
  Py_DECREF(iterator);
  return PyErr_Occurred() ? -1 : tried;
}

// The objects in `loaded` of the plugins of `names`, in its order, as a new list.
PyObject *loaded_objects(PyObject *loaded, PyObject *names) {
  PyObject *result = PyList_New(0);
  PyObject *iterator = result ? PyObject_GetIter(names) : nullptr;
  if (!iterator) {
    Py_XDECREF(result);
    return nullptr;
  }
  while (PyObject *name = PyIter_Next(iterator)) {
    PyObject *plugin = lookup(loaded, name);
    Py_DECREF(name);
    if (plugin) {
      const int failed = PyList_Append(result, plugin);
      Py_DECREF(plugin);
      if (failed < 0) break;
    } else if (PyErr_Occurred()) {
      break;
    }
  }
  Py_DECREF(iterator);
  if (PyErr_Occurred()) {
    Py_DECREF(result);
    return nullptr;
  }
  return result;
}

// get_plugins_by_hook with the C API: after the first request a call costs two dictionary
// look-ups per listed plugin and no Python frame. New reference, or null with an error.
PyObject *plugins_by_hook(const py::dict &ns, PyObject *self, PyObject *hook) {
  PyObject *names = hook_names(self, hook);
  if (!names) return PyErr_Occurred() ? nullptr : PyList_New(0);
  PyObject *loaded = PyObject_GetAttr(self, "plugin_loaded"_n.ptr());
  const int tried = loaded ? load_missing(ns, self, names, &loaded) : -1;
  if (tried > 0) {
    // Plugin code has run: read the hook's list again, as a fresh `self.hooks[hook]`.
    Py_SETREF(names, hook_names(self, hook));
    if (!names) {
      Py_DECREF(loaded);
      return PyErr_Occurred() ? nullptr : PyList_New(0);
    }
  }
  PyObject *result = tried < 0 ? nullptr : loaded_objects(loaded, names);
  Py_XDECREF(loaded);
  Py_DECREF(names);
  return result;
}

py::object get_plugins_by_hook(const State &state, py::object self, py::object hook) {
  PyObject *result = plugins_by_hook(state->ns, self.ptr(), hook.ptr());
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

py::object run_plugin_event(const State &state, py::object self, py::object plugin_name,
                            py::object event) {
  const bool known = event.equal(py::str("on_load")) || event.equal(py::str("on_unload"));
  if (!known) {
    support::raise(
        PyExc_RuntimeError,
        message_template(state->ns, "plugin_unknown_event").attr("format")(event, plugin_name));
  }
  py::object loaded = self.attr("plugin_loaded");
  if (!loaded.contains(plugin_name)) return py::none();
  py::object plugin = loaded[plugin_name];
  if (!builtin("dir")(plugin).contains(event)) return py::none();
  py::getattr(plugin, event)();
  return py::none();
}

void reload_all_plugins(py::object self) {
  self.attr("plugin_loaded") = py::dict();
}

py::object build_registry_class(py::module_ &m, const State &state) {
  support::ClassBuilder(m, "PluginRegistry")
      .doc("The plugins of the installation by hook, and the plugin objects made so far.")
      .def("__init__", &init_registry,
           "Registers the local and built-in plugins, after applying the pending plugin "
           "installations and removals.")
      .def(
          "list_local_plugins",
          [state](py::object self) { return list_local_plugins(state, self); },
          "The scan records of the local plugins by name; RuntimeError when a name is "
          "declared by two folders.")
      .def("refresh_plugin_loading", &refresh_plugin_loading,
           "Forgets every plugin and registers the local and built-in ones again.")
      .def(
          "load_local_plugin", [state](py::object self) { load_local_plugin(state, self); },
          "Registers the plugins found in the plugin directory and the includes file.")
      .def(
          "load_builtin_plugin", [state](py::object self) { load_builtin_plugin(state, self); },
          "Registers the plugins shipped with the client.")
      .def("load_dev_plugin", &load_dev_plugin,
           "Registers the development plugin whose main module is `main_file`, imported as "
           "`dev_plugin_name`.main.",
           py::arg("main_file"), py::arg("dev_plugin_name"))
      .def(
          "get_plugins_by_hook",
          [state](py::object self, py::object hook) {
            return get_plugins_by_hook(state, self, hook);
          },
          "The objects of the plugins that serve `hook`, in registration order; plugins not "
          "loaded yet are loaded now.",
          py::arg("hook"))
      .def(
          "run_plugin_event",
          [state](py::object self, py::object plugin_name, py::object event) {
            return run_plugin_event(state, self, plugin_name, event);
          },
          "Calls the loaded plugin's method for `event` (\"on_load\" or \"on_unload\"), if "
          "it has one.",
          py::arg("plugin_name"), py::arg("event"))
      .def("reload_all_plugins", &reload_all_plugins,
           "Drops every plugin object; the next request for a hook makes new ones.")
      .finish();
  return m.attr("PluginRegistry");
}

// ---------------------------------------------------------------------------------------
// The hook decorator

// The body of one decorated function: asks the registry named in the module's globals at
// every call, and forwards the call's arguments exactly as they came (vectorcall).
struct HookCall {
  PyObject_HEAD vectorcallfunc vectorcall;
  PyObject *hook;
  PyObject *fn;
  PyObject *globals;
  PyObject *native_getter;  // PluginRegistry.get_plugins_by_hook of this module
};

// `obj.<name>` as the method-call path of the interpreter looks it up: returns 1 with the
// class's function when it would be bound to `obj`, 0 with the attribute itself otherwise
// (null with an error set when there is none).
int method_lookup(PyObject *obj, PyObject *name, PyObject **method) {
#if PY_VERSION_HEX < 0x030D0000
  return _PyObject_GetMethod(obj, name, method);
#else
  *method = PyObject_GetAttr(obj, name);
  return 0;
#endif
}

// `call()` counted as one level of the interpreter's recursion: a plugin whose hook method is
// the decorated function itself, or a registry whose get_plugins_by_hook is, comes back
// into the wrapper without a Python frame in between, and must end in RecursionError rather
// than in a C stack overflow. (The registry's own look-up and the unserved call of the
// function need no count: neither can lead back here without running Python code.)
template <typename Call>
PyObject *counted_call(Call &&call) {
  try {
    support::RecursionGuard guard(" while calling a Python object");
    return call();
  } catch (py::error_already_set &caught) {
    caught.restore();
    return nullptr;
  }
}

// The registry's plugins for the hook. When the registry's attribute is this module's own
// method, it runs without a bound method or argument parsing in between.
PyObject *registry_plugins(HookCall *call) {
  PyObject *registry = PyDict_GetItemWithError(call->globals, "plugin_registry"_n.ptr());
  if (!registry) {
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_NameError, "name 'plugin_registry' is not defined");
    return nullptr;
  }
  Py_INCREF(registry);
  PyObject *getter = nullptr;
  // 1: `getter` is the class's function, to be called with the registry first.
  const int unbound = method_lookup(registry, "get_plugins_by_hook"_n.ptr(), &getter);
  PyObject *result = nullptr;
  bool ours = getter && unbound && getter == call->native_getter;
  if (!unbound && getter && PyMethod_Check(getter)) {
    ours = PyMethod_GET_FUNCTION(getter) == call->native_getter &&
           PyMethod_GET_SELF(getter) == registry;
  }
  if (ours) {
    try {
      py::dict ns = py::reinterpret_borrow<py::dict>(call->globals);
      result = plugins_by_hook(ns, registry, call->hook);
    } catch (py::error_already_set &caught) {
      caught.restore();
    }
  } else if (getter && unbound) {
    PyObject *stack[] = {registry, call->hook};
    result = counted_call([&] { return PyObject_Vectorcall(getter, stack, 2, nullptr); });
  } else if (getter) {
    result = counted_call([&] { return PyObject_CallOneArg(getter, call->hook); });
  }
  Py_XDECREF(getter);
  Py_DECREF(registry);
  return result;
}

// Calls plugin.<hook>(fn, *args, **kwargs) for every plugin; the last result counts.
PyObject *call_plugins(HookCall *call, PyObject *plugins, PyObject *const *args, size_t nargsf,
                       PyObject *kwnames) {
  const Py_ssize_t positional = PyVectorcall_NARGS(nargsf);
  const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  // One spare slot in front (PY_VECTORCALL_ARGUMENTS_OFFSET), then plugin, fn, arguments.
  constexpr size_t kInline = 12;
  PyObject *inline_stack[kInline];
  std::vector<PyObject *> heap_stack;
  const size_t needed = static_cast<size_t>(positional + keywords) + 3;
  PyObject **stack = inline_stack;
  if (needed > kInline) {
    heap_stack.resize(needed);
    stack = heap_stack.data();
  }
  stack[2] = call->fn;
  if (positional + keywords > 0) {
    std::memcpy(stack + 3, args, static_cast<size_t>(positional + keywords) * sizeof(PyObject *));
  }
  const size_t call_nargs = static_cast<size_t>(positional + 2) | PY_VECTORCALL_ARGUMENTS_OFFSET;

  PyObject *iterator = PyObject_GetIter(plugins);
  if (!iterator) return nullptr;
  PyObject *result = Py_NewRef(Py_None);
  while (PyObject *plugin = PyIter_Next(iterator)) {
    stack[1] = plugin;
    PyObject *value = PyObject_VectorcallMethod(call->hook, stack + 1, call_nargs, kwnames);
    Py_DECREF(plugin);
    if (!value) {
      Py_DECREF(iterator);
      Py_DECREF(result);
      return nullptr;
    }
    Py_SETREF(result, value);
  }
  Py_DECREF(iterator);
  if (PyErr_Occurred()) Py_CLEAR(result);
  return result;
}

PyObject *hook_call_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                               PyObject *kwnames) {
  auto *call = reinterpret_cast<HookCall *>(self);
  PyObject *plugins = registry_plugins(call);
  if (!plugins) return nullptr;
  const int any =
      PyList_CheckExact(plugins) ? PyList_GET_SIZE(plugins) > 0 : PyObject_IsTrue(plugins);
  PyObject *result = nullptr;
  if (any > 0) {
    result = counted_call([&] { return call_plugins(call, plugins, args, nargsf, kwnames); });
  } else if (any == 0) {
    result = PyObject_Vectorcall(call->fn, args, nargsf, kwnames);
  }
  Py_DECREF(plugins);
  return result;
}

int hook_call_traverse(PyObject *self, visitproc visit, void *arg) {
  auto *call = reinterpret_cast<HookCall *>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(call->hook);
  Py_VISIT(call->fn);
  Py_VISIT(call->globals);
  Py_VISIT(call->native_getter);
  return 0;
}

int hook_call_clear(PyObject *self) {
  auto *call = reinterpret_cast<HookCall *>(self);
  Py_CLEAR(call->hook);
  Py_CLEAR(call->fn);
  Py_CLEAR(call->globals);
  Py_CLEAR(call->native_getter);
  return 0;
}

void hook_call_dealloc(PyObject *self) {
  PyTypeObject *type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  hook_call_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMemberDef hook_call_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(HookCall, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyType_Slot hook_call_slots[] = {{Py_tp_dealloc, reinterpret_cast<void *>(hook_call_dealloc)},
                                 {Py_tp_traverse, reinterpret_cast<void *>(hook_call_traverse)},
                                 {Py_tp_clear, reinterpret_cast<void *>(hook_call_clear)},
                                 {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
                                 {Py_tp_members, hook_call_members},
                                 {0, nullptr}};

PyType_Spec hook_call_spec = {
    "solvarin_client.plugin.plugin_registry.hook_call", sizeof(HookCall), 0,
    // Only reg_to_hook makes these: one made from Python would have no function to call.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    hook_call_slots};

py::object new_hook_call(const State &state, py::handle type, py::handle hook, py::handle fn) {
  auto *call = PyObject_GC_New(HookCall, reinterpret_cast<PyTypeObject *>(type.ptr()));
  if (!call) throw py::error_already_set();
  call->vectorcall = hook_call_vectorcall;
  call->hook = Py_NewRef(hook.ptr());
  PyUnicode_InternInPlace(&call->hook);
  call->fn = Py_NewRef(fn.ptr());
  call->globals = Py_NewRef(state->ns.ptr());
  call->native_getter = Py_NewRef(state->native_getter.ptr());
  PyObject_GC_Track(call);
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(call));
}

py::object make_reg_to_hook(py::module_ &m, const State &state) {
  py::object hook_call_type = py::reinterpret_steal<py::object>(PyType_FromSpec(&hook_call_spec));
  if (!hook_call_type) throw py::error_already_set();
  return support::def(
      m, "reg_to_hook",
      [state, hook_call_type](py::object hook) {
        support::require_exact(hook, &PyUnicode_Type, "hook");
        return support::make_function(
            {"plugin_loader", "reg_to_hook.<locals>.plugin_loader", kModuleName},
            [state, hook_call_type, hook](py::object fn) {
              py::object body = new_hook_call(state, hook_call_type, hook, fn);
              py::object wrapper = support::wrap_function(
                  body,
                  {"wrapper", "reg_to_hook.<locals>.plugin_loader.<locals>.wrapper", kModuleName},
                  py::none());
              return py::module_::import("functools").attr("wraps")(fn)(wrapper);
            },
            py::arg("fn"));
      },
      "reg_to_hook(str hook: str)", py::arg("hook"));
}

// ---------------------------------------------------------------------------------------
// Module body

void bind_imports(py::module_ &m) {
  for (const char *name : {"ast", "functools", "importlib", "os", "sys"}) {
    m.attr(name) = py::module_::import(name);
  }
  m.attr("Path") = support::module_attr("pathlib", "Path");
  m.attr("lang") = support::module_attr("solvarin_client.languages", "lang");
  m.attr("built_in_plugin_list") =
      support::module_attr("solvarin_client.plugin.built_in", "built_in_plugin_list");
  m.attr("single_decorator") = support::module_attr("solvarin_client.utils", "single_decorator");
  m.attr("get_default_config_dir") =
      support::module_attr("solvarin_client.utils.local", "get_default_config_dir");
  m.attr("get_plugin_dir") = support::module_attr("solvarin_client.utils.local", "get_plugin_dir");
}

void bind_constants(py::module_ &m) {
  m.attr("_META_KEYS") = py::make_tuple(kNameKey, kVersionKey, kHooksKey, kDescKey);
  py::set skipped;
  skipped.add(py::str("plugin_install_cache"));
  skipped.add(py::str("plugin_temp_extract"));
  m.attr("_SKIP_PLUGIN_DIR_NAMES") =
      py::reinterpret_steal<py::object>(PyFrozenSet_New(skipped.ptr()));
}

void bind_module_functions(py::module_ &m, const State &state) {
  support::def(m, "_format_plugin_version", &format_plugin_version,
               "The version text: major.minor.patch, then the postfix of a four-item list.",
               py::arg("plugin_version"));
  support::def(
      m, "_extract_plugin_metadata_from_source",
      [state](py::object source) { return extract_plugin_metadata_from_source(state, source); },
      "The plugin metadata assigned as literals at the top level of `source`, or None.",
      py::arg("source"));
  support::def(
      m, "_read_plugin_metadata_from_main",
      [state](py::object main_file) { return read_plugin_metadata_from_main(state, main_file); },
      "The plugin metadata read from the source of `main_file` without running it, or None.",
      py::arg("main_file"));
  support::def(m, "_metadata_from_module", &metadata_from_module,
               "The plugin metadata of an imported main module.", py::arg("module"));
  support::def(m, "_plugin_info_from_meta", &plugin_info_from_meta,
               "The scan record of one plugin folder.", py::arg("meta"), py::arg("path"));
  support::def(
      m, "_should_skip_plugin_dir",
      [state](py::object dir_name) { return should_skip_plugin_dir(state, dir_name); },
      "True for folders that the scan never enters.", py::arg("dir_name"));
  support::def(
      m, "_scan_local_plugins", [state]() { return scan_local_plugins(state); },
      "Scans the plugin directory and the includes file: (records by name, conflict paths "
      "by name).");
  support::def(
      m, "scan_local_plugin_name_paths",
      [state]() { return unpack_scan(global(state->ns, "_scan_local_plugins")()).second; },
      "For each declared plugin name, the folders that declare it.");
}

}  // namespace

SOLVARIN_MODULE(plugin_registry, m) {
  auto state = std::make_shared<ModuleState>();
  state->ns = m.attr("__dict__");
  bind_imports(m);
  bind_constants(m);
  bind_module_functions(m, state);
  py::object registry_class = build_registry_class(m, state);
  state->native_getter = registry_class.attr("__dict__")["get_plugins_by_hook"];
  m.attr("PluginRegistry") = global(state->ns, "single_decorator")(registry_class);
  m.attr("plugin_registry") = global(state->ns, "PluginRegistry")();
  make_reg_to_hook(m, state);
}
