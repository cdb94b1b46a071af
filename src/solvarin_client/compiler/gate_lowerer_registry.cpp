// The process-wide table of gate lowerer classes by name, filled from the plugins of the
// hook "gate_lowerer_registry" and from lowerer scripts, and the choice of lowerer made
// for each device group from its extension setting.
#include <solvarin/support.hpp>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

// The names a Python class body would give the private fields `__compilers` and
// `__compiler_group_mapping` of GateLowererRegistry. Code outside that reads the fields by these
// names depends on the exact text.
constexpr const char *kCompilers = "_GateLowererRegistry__compilers";
constexpr const char *kGroupMapping = "_GateLowererRegistry__compiler_group_mapping";
// The choice for a missing group and for a group without a setting. Nothing here defines this
// lowerer, so something has to register it under this name before get_gate_lowerer needs it.
constexpr const char *kBuiltinName = "builtin_gate_lowerer";
// Replaced in the script path of a "script_manager" setting by what organisation_of returns: for a
// group that is no cloud fleet, "%ORG_NAME%/x.py" becomes "Local/x.py".
constexpr const char *kOrgPlaceholder = "%ORG_NAME%";
constexpr const char *kSettingPlace = "space parameter `/basic/group_extension/gate_lowerer`";

// Being noreturn, both overloads may end a function that returns a value, as choose_from_setting
// does. This one takes Python text, the next one C++ strings and literals.
[[noreturn]] void runtime_error(py::handle text) {
  support::raise(PyExc_RuntimeError, text);
}
[[noreturn]] void runtime_error(const std::string &text) {
  support::raise(PyExc_RuntimeError, text);
}

// A missing key and a stored None look the same to the caller, so a setting can switch an entry
// off by giving None.
py::object get_or_none(py::handle mapping, const char *key) {
  return mapping.attr("get")(key, py::none());
}

// Hands out the dict the registry works with, not a copy: an entry written through the result is
// registered at once. The `compilers` property returns this same dict.
py::object compilers(py::handle self) {
  return self.attr(kCompilers);
}
py::object group_mapping(py::handle self) {
  return self.attr(kGroupMapping);
}

// ---------------------------------------------------------------------------------------
// Table

void register_from_plugins(py::object self) {
  // Each plugin of the hook reports a dict with "compiler_name" and "class". Registration goes
  // through the object's own reg_compiler, so the type and duplicate checks hold for plugins too,
  // and a name taken twice ends the loop with an error.
  py::object registry =
      support::module_attr("solvarin_client.plugin.plugin_registry", "plugin_registry");
  for (py::handle plugin : registry.attr("get_plugins_by_hook")("gate_lowerer_registry")) {
    py::object offered = plugin.attr("gate_lowerer_registry")();
    py::object name = offered["compiler_name"];
    py::object plugin_name = plugin.attr("plugin_name");
    py::object cls = offered["class"];
    self.attr("reg_compiler")(name, plugin_name, cls);
  }
}

// Makes new dicts and does not empty the old ones, so a dict obtained earlier through a property
// no longer follows the registry after clear().
void init_registry(py::object self) {
  self.attr(kCompilers) = py::dict();
  self.attr(kGroupMapping) = py::dict();
}

// The tables must be emptied first, else reg_compiler would refuse the first plugin name it
// already holds. Lowerers loaded from scripts and the choices made per group are forgotten as
// well; the next get_gate_lowerer chooses again from the setting.
void clear(py::object self) {
  init_registry(self);
  register_from_plugins(self);
}

// Does not ask whether the lowerer is registered, so a choice can be made ahead of its
// registration. get_gate_lowerer checks the name when it uses it. An earlier choice for the group
// is replaced.
void set_compiler_group_mapping(py::object self, py::object group_name, py::object compiler_name) {
  support::require_exact(group_name, &PyUnicode_Type, "group_name");
  support::require_exact(compiler_name, &PyUnicode_Type, "compiler_name");
  group_mapping(self)[group_name] = compiler_name;
}

// A taken name is refused rather than replaced: a group already mapped to the name would otherwise
// get another class without notice. The checks come before the table is touched, so a refused call
// leaves it unchanged.
void reg_compiler(py::object self, py::object compiler_name, py::object plugin_name,
                  py::object compiler_class) {
  support::require_exact(compiler_name, &PyUnicode_Type, "compiler_name");
  support::require_exact(plugin_name, &PyUnicode_Type, "plugin_name");
  py::object table = compilers(self);
  if (support::contains(table, compiler_name)) {
    runtime_error(support::msg("gate_comp_name_exists", compiler_name));
  }
  table[compiler_name] =
      py::dict("plugin_name"_a = plugin_name, "compiler_class"_a = compiler_class);
}

// ---------------------------------------------------------------------------------------
// Lowerer scripts

// The class a script offers: Main's report, else the first GateLowerer subclass by
// attribute name, else `compiler_class` or `Compiler`. Main may rename the lowerer.
py::object find_lowerer_class(py::module_ module, py::object &compiler_name) {
  // `compiler_name` is read and written: it comes in as the requested name and may leave as the
  // one Main reports. The three sources are tried in order, each only while no class has been
  // found.
  py::object found = py::none();
  py::object main_cls = support::getattr_or(module, "Main", py::none());
  if (!main_cls.is_none() && support::has_attr(main_cls, "gate_lowerer_registry")) {
    // Main is built without arguments. Its report may lack "class"; the search below then goes on,
    // but a "compiler_name" in the report is still taken over.
    py::object offered = main_cls().attr("gate_lowerer_registry")();
    found = offered.attr("get")("class", py::none());
    if (support::contains(offered, py::str("compiler_name"))) {
      compiler_name = offered["compiler_name"];
    }
  }
  if (found.is_none()) {
    py::object base = support::module_attr("solvarin_client.compiler.gate_lowerer", "GateLowerer");
    // Sorting makes the choice independent of the order of definitions: in a script that defines
    // Beta before Alpha, both lowerers, Alpha is taken.
    py::list names = py::module_::import("builtins").attr("sorted")(module.attr("__dict__"));
    for (py::handle name : names) {
      py::object value = module.attr("__dict__")[name];
      // A script normally imports GateLowerer itself, and a class counts as its own subclass, so
      // the base has to be skipped. The type test comes first because PyObject_IsSubclass fails on
      // something that is no class. A subclass the script merely imports counts as well.
      if (!PyType_Check(value.ptr()) || value.is(base)) continue;
      const int derived = PyObject_IsSubclass(value.ptr(), base.ptr());
      // A negative result means that a Python exception is already set, so it is passed on and not
      // replaced.
      if (derived < 0) throw py::error_already_set();
      if (derived == 1) {
        found = value;
        break;
      }
    }
  }
  // The last resort goes by name alone: the object found is not tested for being a GateLowerer or
  // even a class.
  if (found.is_none()) {
    if (support::has_attr(module, "compiler_class")) {
      found = module.attr("compiler_class");
    } else if (support::has_attr(module, "Compiler")) {
      found = module.attr("Compiler");
    }
  }
  return found;
}

// Runs the script as a new module and registers the class found in it under `compiler_name`, or
// under the name its Main reports. A name already in the table is refused at the end, by
// reg_compiler, after the script has run.
void load_compiler_from_script(py::object self, py::object script_path, py::object compiler_name) {
  support::require_exact(script_path, &PyUnicode_Type, "script_path");
  support::require_exact(compiler_name, &PyUnicode_Type, "compiler_name");
  // Made absolute and freed of symbolic links first, so that the messages and the module's origin
  // show the real file.
  py::object resolved =
      support::module_attr("pathlib", "Path")(script_path).attr("absolute")().attr("resolve")();
  if (!support::truth(resolved.attr("exists")())) {
    runtime_error(py::str("Cannot find compiler script at {}.").format(resolved));
  }
  py::str module_name(
      py::str("gate_lowerer_{}_{}")
          .format(compiler_name, py::module_::import("builtins").attr("id")(resolved)));
  py::module_ util = py::module_::import("importlib.util");
  py::object spec = util.attr("spec_from_file_location")(module_name, resolved);
  if (spec.is_none() || spec.attr("loader").is_none()) {
    runtime_error(py::str("Failed to load compiler script from {}.").format(resolved));
  }
  py::object module = util.attr("module_from_spec")(spec);
  // Entered before the script runs, as importlib expects: code in the script that looks its own
  // module up by name, as dataclasses do, must find it there.
  py::module_::import("sys").attr("modules")[module_name] = module;
  spec.attr("loader").attr("exec_module")(module);

  // A separate variable, since find_lowerer_class may overwrite it while the argument stays as
  // passed.
  py::object name = compiler_name;
  py::object cls = find_lowerer_class(module, name);
  if (cls.is_none()) {
    runtime_error(py::str("Cannot find gate lowerer class in script {}. The script should either "
                          "define a Main class with gate_lowerer_registry() method, or define a "
                          "class that inherits from GateLowerer.")
                      .format(resolved));
  }
  // The second check of a name, needed because Main may have replaced the checked one by an object
  // of another type.
  support::require_exact(name, &PyUnicode_Type, "compiler_name");
  // The table wants a plugin name as well, so one is derived: a lowerer "fast" is listed under the
  // plugin "script_fast".
  self.attr("reg_compiler")(name, py::str("script_") + py::str(name), cls);
}

// ---------------------------------------------------------------------------------------
// Selection

// Only a cloud fleet has an organisation; its module is consulted only when it is loaded,
// so the registry neither imports it nor depends on its import order.
py::str organisation_of(py::handle group) {
  // As long as the fleet module has not been imported, no CloudFleet object can exist, so looking
  // in sys.modules is enough to rule one out.
  py::object modules = py::module_::import("sys").attr("modules");
  py::object fleet_module = modules.attr("get")("solvarin_client.group.cloud_fleet");
  if (!fleet_module.is_none()) {
    py::object fleet_cls = support::getattr_or(fleet_module, "CloudFleet", py::none());
    if (!fleet_cls.is_none() && support::is_instance(group, fleet_cls)) {
      py::object name = group.attr("organization_name");
      // An empty or missing organisation name still has to give a path component, hence the fixed
      // fallback.
      if (support::truth(name)) return py::str(name);
      return py::str("default_org");
    }
  }
  return py::str("Local");
}

// The group name becomes one folder of the cache: refused unless it is one plain path
// component, so that no name can point the download elsewhere.
py::str script_cache_dir(py::handle group) {
  // A group "lab1" gets <cache>/lab1/scripts; names such as "..", "a/b" or an empty one end in an
  // error before a folder is made.
  py::str name(group.attr("group_name"));
  const std::string text = name;
  // The length 3 is given explicitly because the set contains a NUL character; built from the bare
  // literal, the string would stop before it.
  const bool bad = text.empty() || text == "." || text == ".." ||
                   text.find_first_of(std::string("/\\\0", 3)) != std::string::npos;
  if (bad) runtime_error(py::str("Invalid group name for a cache directory: {}.").format(name));
  py::object cache = support::module_attr("solvarin_client.utils.local", "get_cache_dir")();
  py::str folder(support::module_attr("os.path", "join")(cache, name, "scripts"));
  support::module_attr("os", "makedirs")(folder, "exist_ok"_a = true);
  return folder;
}

// Fetches the script into the group's cache folder and loads it if its name is new to the table.
// Returns the name, which get_gate_lowerer then looks up.
py::object choose_from_script_manager(py::object self, py::handle group, py::handle setting) {
  py::object script = get_or_none(setting, "script");
  py::object name = get_or_none(setting, "name");
  if (script.is_none()) runtime_error("Script path is required for script_manager source.");
  // The path is text to fill in, never something made into text; both are checked before
  // anything is made or downloaded.
  if (!PyUnicode_Check(script.ptr())) {
    // Reached for values that are no text at all, to raise the usual type error. A subclass of str
    // gets past the outer test, and the replace below turns it into plain text.
    support::require_exact(script, &PyUnicode_Type, "script_path");
  }
  py::object path = script.attr("replace")(kOrgPlaceholder, organisation_of(group));
  if (name.is_none()) runtime_error("Compiler name is required for script_manager source.");
  if (!PyUnicode_Check(name.ptr())) {
    support::require_exact(name, &PyUnicode_Type, "compiler_name");
  }
  py::str folder = script_cache_dir(group);
  py::object download = support::module_attr("solvarin_client.com.file", "download_file_to_local");
  // The copy is fetched whenever this choice is made, even if the name is already registered.
  py::object result = download(path, folder);
  support::print(py::str("Download `{}` to `{}`.").format(path, folder));
  py::object local_copy = result["local_file_path"];
  // A registered name keeps its class: loading again would run the script a second time and then
  // be refused as a duplicate. Two groups with the same name in their settings therefore share the
  // class loaded first.
  if (!support::contains(compilers(self), name)) {
    self.attr("_load_compiler_from_script")(local_copy, name);
  }
  return name;
}

// "script" and "name" are read by index, so a missing key ends in a KeyError, while a key holding
// None gives the messages below. The path is used as it stands, without placeholder or download.
py::object choose_from_local(py::object self, py::handle setting) {
  py::object script = setting["script"];
  py::object name = setting["name"];
  if (script.is_none()) runtime_error("Script path is required for local source.");
  if (name.is_none()) runtime_error("Compiler name is required for local source.");
  if (!support::contains(compilers(self), name)) {
    self.attr("_load_compiler_from_script")(script, name);
  }
  return name;
}

// Three forms of the setting are understood. None gives the builtin lowerer, text names one
// already registered, and a dict is sorted by its "source". So {"source": "local", "script":
// "/opt/x.py", "name": "x"} loads the file if "x" is new and gives "x".
py::object choose_from_setting(py::object self, py::handle group) {
  py::object read =
      support::module_attr("solvarin_client.group.group", "read_group_extension_setting");
  py::object extension = read(group);
  py::object setting = py::none();
  // An empty extension setting counts as none, and the builtin lowerer is chosen.
  if (support::truth(extension)) setting = get_or_none(extension, "gate_lowerer");
  if (setting.is_none()) return py::str(kBuiltinName);
  if (PyUnicode_Check(setting.ptr())) {
    if (!support::contains(compilers(self), setting)) {
      runtime_error(py::str("Cannot find gate lowerer named {}.").format(setting));
    }
    return setting;
  }
  if (!PyDict_Check(setting.ptr())) {
    runtime_error(py::str("Unknown gate lowerer name in {}: {}.").format(kSettingPlace, setting));
  }
  py::object source = setting["source"];
  if (source.equal(py::str("builtin"))) return py::str(kBuiltinName);
  if (source.equal(py::str("script_manager"))) {
    return choose_from_script_manager(self, group, setting);
  }
  if (source.equal(py::str("local"))) return choose_from_local(self, setting);
  runtime_error(py::str("Unknown gate lowerer setting in {}: {}.").format(kSettingPlace, source));
}

// A remembered choice wins; the group's setting is read only when there is none. Changing the
// setting later thus has no effect on a group already mapped until clear() or
// set_compiler_group_mapping changes the map.
py::object get_gate_lowerer(py::object self, py::object group) {
  if (group.is_none()) return compilers(self)[py::str(kBuiltinName)]["compiler_class"](group);
  py::object group_name = group.attr("group_name");
  py::object mapping = group_mapping(self);
  py::object choice;
  if (support::contains(mapping, group_name)) {
    choice = mapping[group_name];
    // Needed because set_compiler_group_mapping accepts unregistered names; the message can then
    // name both the lowerer and the group.
    if (!support::contains(compilers(self), choice)) {
      runtime_error(support::msg("gate_comp_not_exists", choice, group_name));
    }
  } else {
    choice = choose_from_setting(self, group);
  }
  // Builds a new lowerer at each call; what is remembered is the name, not the object.
  py::object lowerer = compilers(self)[choice]["compiler_class"](group);
  // Stored after the constructor has succeeded, so that a lowerer that cannot be built for this
  // group does not become its remembered choice.
  group_mapping(self)[group_name] = choice;
  return lowerer;
}

}  // namespace

SOLVARIN_MODULE(gate_lowerer_registry, m) {
  m.attr("GateLowerer") =
      support::module_attr("solvarin_client.compiler.gate_lowerer", "GateLowerer");
  m.attr("single_decorator") = support::module_attr("solvarin_client.utils", "single_decorator");
  py::object cls =
      support::ClassBuilder(m, "GateLowererRegistry")
          .doc(
              "The gate lowerers known to the process, by name, and the lowerer chosen for "
              "each device group.")
          .def("__init__", &init_registry, "An empty table and group map.")
          .def_property_readonly(
              "compilers", [](py::object self) { return compilers(self); },
              "Lowerer name -> {\"plugin_name\", \"compiler_class\"}.")
          .def_property_readonly(
              "compiler_group_mapping", [](py::object self) { return group_mapping(self); },
              "Group name -> name of the lowerer chosen for it.")
          .def("clear", &clear,
               "New empty tables, then the lowerers of the plugins registered again.")
          .def("set_compiler_group_mapping", &set_compiler_group_mapping,
               "Makes `compiler_name` the choice of the group named `group_name`.",
               py::arg("group_name"), py::arg("compiler_name"))
          .def("reg_compiler", &reg_compiler, "Adds a lowerer class under a new name.",
               py::arg("compiler_name"), py::arg("plugin_name"), py::arg("compiler_class"))
          .def("_load_compiler_from_script", &load_compiler_from_script,
               "Imports a lowerer script and registers the lowerer class it offers.",
               py::arg("script_path"), py::arg("compiler_name"))
          .def("get_gate_lowerer", &get_gate_lowerer,
               "A new lowerer object of the lowerer chosen for `group`.", py::arg("group"))
          .finish();
  // What single_decorator returns takes the class's place in the module, and the registry below is
  // made by calling that, not the bare class.
  m.attr("GateLowererRegistry") = m.attr("single_decorator")(cls);
  py::object registry = m.attr("GateLowererRegistry")();
  m.attr("gate_lowerer_registry") = registry;
  // Construction leaves both tables empty, so the plugins are read here, once at import. Their
  // entries are present before importers of the module use the registry.
  register_from_plugins(registry);
}
