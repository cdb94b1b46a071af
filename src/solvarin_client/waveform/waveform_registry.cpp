// The process-wide registry of pulse functions and waveform-compiler setup keys, filled
// from plugins when the module loads and, on demand, from the waveform script that a
// device group names in its extension settings.
#include <solvarin/support.hpp>

#include <cstring>
#include <string>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

constexpr const char *kModuleName = "solvarin_client.waveform.waveform_registry";
constexpr const char *kGroupMappingAttr = "_WaveformRegistry__waveform_group_mapping";
constexpr const char *kInvalidSetting =
    "Invalid waveform setting format in space parameter `/basic/group_extension/waveform`.";
constexpr const char *kNoExtension =
    "Cannot find waveform extension in script {}. The script should define one of the "
    "following:\n"
    "  1. A waveform_extension() function that returns a dict\n"
    "  2. A waveforms dict attribute\n"
    "  3. A Main class with waveform_extension() method";

// The module object, kept for the life of the process; `plugin_registry` is read from it
// at every call.
PyObject *g_module = nullptr;

py::object plugins_of(const char *hook) {
  return py::handle(g_module).attr("plugin_registry").attr("get_plugins_by_hook")(hook);
}

[[noreturn]] void runtime_error(py::handle text) {
  support::raise(PyExc_RuntimeError, text);
}

py::str type_text(py::handle value) {
  return py::str(py::handle(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr()))));
}

py::object get_or(py::handle mapping, const char *key, py::object fallback) {
  py::str name(key);
  if (support::contains(mapping, name)) return mapping[name];
  return fallback;
}

// ---------------------------------------------------------------------------------------
// The tables

void registry_init(py::object self) {
  self.attr("waveforms") = py::dict();
  self.attr("waveform_funcs") = py::dict();
  self.attr("waveform_compiler_setup") = py::dict();
  self.attr("waveform_compiler_setup_desc") = py::dict();
  self.attr(kGroupMappingAttr) = py::dict();
  self.attr("_WaveformRegistry__get_waveform_compiler_setup")();
}

py::object get_waveforms(py::object self) {
  return self.attr("waveforms");
}

py::object get_waveform_func(py::object self, py::object wave_name) {
  return self.attr("waveform_funcs")[wave_name];
}

py::object get_compiler_setup(py::object self) {
  return self.attr("waveform_compiler_setup");
}

py::object get_compiler_setup_desc(py::object self) {
  return self.attr("waveform_compiler_setup_desc");
}

void collect_compiler_setup(py::object self) {
  py::object descriptions = self.attr("waveform_compiler_setup_desc");
  for (py::handle plugin : plugins_of("waveform_compiler_setup")) {
    plugin.attr("waveform_compiler_setup_extension")(descriptions);
  }
  py::object setup = self.attr("waveform_compiler_setup");
  for (py::handle item : descriptions.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    setup[pair[0]] = pair[1]["type"];
  }
}

void register_plugin_waveforms(py::handle registry) {
  for (py::handle plugin : plugins_of("waveform_extension")) {
    py::object offered = plugin.attr("waveform_extension")();
    for (py::handle item : offered.attr("items")()) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
      registry.attr("reg_waveform")(pair[0], pair[1]);
    }
  }
}

void clear(py::object self) {
  self.attr("waveforms") = py::dict();
  self.attr("waveform_funcs") = py::dict();
  self.attr("waveform_compiler_setup") = py::dict();
  self.attr("waveform_compiler_setup_desc") = py::dict();
  self.attr(kGroupMappingAttr) = py::dict();
  register_plugin_waveforms(self);
  self.attr("_WaveformRegistry__get_waveform_compiler_setup")();
}

// The namespace a text annotation of the function is read in: the globals of the function
// behind any wrappers, as typing reads them.
py::object annotation_globals(py::handle wave_func) {
  py::object inner = py::reinterpret_borrow<py::object>(wave_func);
  while (support::has_attr(inner, "__wrapped__")) inner = inner.attr("__wrapped__");
  return support::getattr_or(inner, "__globals__", py::dict());
}

// One text annotation (postponed evaluation) resolved on its own, so that another
// parameter's unresolvable annotation cannot change how this one registers; the text stays
// where it cannot be resolved.
py::object resolve_annotation(py::handle name, py::handle text, py::handle globals) {
  py::dict single;
  single[name] = text;
  py::object holder =
      support::module_attr("types", "SimpleNamespace")("__annotations__"_a = single);
  try {
    py::object hints = support::module_attr("typing", "get_type_hints")(holder, globals);
    return hints[name];
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_Exception)) throw;
    return py::reinterpret_borrow<py::object>(text);
  }
}

// The function's annotations, each text annotation resolved where it can be.
py::dict annotations_of(py::handle wave_func) {
  py::dict resolved;
  py::object globals;
  for (py::handle item : wave_func.attr("__annotations__").attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::object value = pair[1];
    if (PyUnicode_Check(value.ptr())) {
      if (!globals) globals = annotation_globals(wave_func);
      value = resolve_annotation(pair[0], value, globals);
    }
    resolved[pair[0]] = value;
  }
  return resolved;
}

void reg_waveform(py::object self, py::object wave_name, py::object wave_func) {
  py::dict parameters;
  py::object parse_type = py::handle(g_module).attr("parse_type");
  for (py::handle item : annotations_of(wave_func).attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::object name = pair[0];
    // "dt" is the sampling step and "return" the result type: neither is a parameter.
    if (name.equal(py::str("dt")) || name.equal(py::str("return"))) continue;
    parameters[name] = parse_type(pair[1]);
  }
  py::dict record;
  record["parameters"] = parameters;
  record["docstring"] = support::getattr_or(wave_func, "__doc__", py::none());
  self.attr("waveforms")[wave_name] = record;
  self.attr("waveform_funcs")[wave_name] = wave_func;
}

// ---------------------------------------------------------------------------------------
// Group waveform scripts

py::object function_map(py::handle module, py::handle path) {
  if (support::has_attr(module, "waveform_extension")) {
    py::object offered = module.attr("waveform_extension");
    if (PyCallable_Check(offered.ptr())) {
      py::object result = offered();
      if (!PyDict_Check(result.ptr())) {
        runtime_error(py::str("waveform_extension() function should return a dict, got {}.")
                          .format(type_text(result)));
      }
      return result;
    }
    if (PyDict_Check(offered.ptr())) return offered;
    runtime_error(py::str("waveform_extension should be a callable or dict, got {}.")
                      .format(type_text(offered)));
  }
  if (support::has_attr(module, "waveforms")) {
    py::object offered = module.attr("waveforms");
    if (!PyDict_Check(offered.ptr())) {
      runtime_error(
          py::str("waveforms attribute should be a dict, got {}.").format(type_text(offered)));
    }
    return offered;
  }
  if (support::has_attr(module, "Main") &&
      support::has_attr(module.attr("Main"), "waveform_extension")) {
    py::object result = module.attr("Main")().attr("waveform_extension")();
    if (!PyDict_Check(result.ptr())) {
      runtime_error(py::str("Main.waveform_extension() method should return a dict, got {}.")
                        .format(type_text(result)));
    }
    return result;
  }
  runtime_error(py::str(kNoExtension).format(path));
}

void load_waveform_from_script(py::object self, py::object script_path, py::object waveform_name) {
  support::require_exact(script_path, &PyUnicode_Type, "script_path");
  support::require_exact(waveform_name, &PyUnicode_Type, "waveform_name");
  py::object path = support::module_attr("pathlib", "Path")(script_path).attr("resolve")();
  py::str path_text(path);
  if (!py::bool_(path.attr("exists")())) {
    runtime_error(py::str("Cannot find waveform script at {}.").format(path_text));
  }
  // The path object's identity tells loads in progress apart.
  py::str module_name(py::str("waveform_{}_{}")
                          .format(waveform_name, support::module_attr("builtins", "id")(path)));
  py::module_ util = py::module_::import("importlib.util");
  py::object spec = util.attr("spec_from_file_location")(module_name, path_text);
  if (spec.is_none() || spec.attr("loader").is_none()) {
    runtime_error(py::str("Failed to load waveform script from {}.").format(path_text));
  }
  py::object module = util.attr("module_from_spec")(spec);
  support::module_attr("sys", "modules")[module_name] = module;
  spec.attr("loader").attr("exec_module")(module);
  py::object functions = function_map(module, path_text);
  for (py::handle item : functions.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    self.attr("reg_waveform")(pair[0], pair[1]);
  }
}

// The organisation that "%ORG_NAME%" stands for. The cloud fleet is recognised only when
// its module is already loaded: a cloud-fleet object implies it, and this module must
// not depend on that subsystem.
py::object organisation_name(py::handle group) {
  py::dict modules = support::module_attr("sys", "modules");
  py::str fleet_module("solvarin_client.group.cloud_fleet");
  if (modules.contains(fleet_module)) {
    py::object fleet = modules[fleet_module];
    if (!fleet.is_none() && support::has_attr(fleet, "CloudFleet")) {
      if (support::is_instance(group, fleet.attr("CloudFleet"))) {
        py::object name = group.attr("organization_name");
        return support::truth(name) ? name : py::object(py::str("default_org"));
      }
    }
  }
  return py::str("Local");
}

// Compared as Python text or bytes, so that a name no encoding can carry is still checked.
bool is_one_path_component(py::handle name) {
  const bool bytes = PyBytes_Check(name.ptr());
  auto same_kind = [bytes](const char *text, size_t size) -> py::object {
    if (bytes) return py::bytes(text, size);
    return py::str(text, size);
  };
  if (py::len(name) == 0) return false;
  for (const char *whole : {".", ".."}) {
    if (py::reinterpret_borrow<py::object>(name).equal(same_kind(whole, std::strlen(whole)))) {
      return false;
    }
  }
  for (const char separator : {'/', '\\', '\0'}) {
    if (support::contains(name, same_kind(&separator, 1))) return false;
  }
  return true;
}

// The group name becomes a folder of the script cache: it must be one path component, so
// that a crafted name cannot place the download elsewhere. Returns what is joined to the
// cache folder: the file-system form of a text or path-like name (checked), or the name
// itself where it has none (os.path.join then refuses it).
py::object cache_folder_name(py::handle group_name) {
  PyObject *component = PyOS_FSPath(group_name.ptr());
  if (!component) {
    py::error_already_set caught;
    if (!support::matches(caught, PyExc_TypeError)) throw caught;
    return py::reinterpret_borrow<py::object>(group_name);
  }
  py::object joined = py::reinterpret_steal<py::object>(component);
  if (!is_one_path_component(joined)) {
    runtime_error(
        py::str("Invalid device group name for the script cache: `{}`.").format(group_name));
  }
  return joined;
}

void load_from_script_manager(py::handle self, py::handle group, py::handle group_name,
                              py::handle setting) {
  py::object script = get_or(setting, "script", py::none());
  py::object name = get_or(setting, "name", py::str("custom_waveform"));
  if (script.is_none()) return;
  py::object folder_name = cache_folder_name(group_name);
  py::object organisation = organisation_name(group);
  py::object path = py::str(script).attr("replace")("%ORG_NAME%", organisation);
  py::object join = support::module_attr("os.path", "join");
  py::object cache = support::module_attr("solvarin_client.utils.local", "get_cache_dir")();
  py::str folder(join(cache, folder_name, "scripts"));
  support::module_attr("os", "makedirs")(folder, "exist_ok"_a = true);
  py::object download = support::module_attr("solvarin_client.com.file", "download_file_to_local");
  py::object result = download(path, folder);
  support::print(py::str("Download `{}` to `{}`.").format(path, folder));
  self.attr("_load_waveform_from_script")(result["local_file_path"], name);
}

// Everything past the group's mark; the caller keeps the mark unless this raises.
void load_group_setting(py::handle self, py::handle group, py::handle group_name) {
  py::object read =
      support::module_attr("solvarin_client.group.group", "read_group_extension_setting");
  py::object settings = read(group);
  if (settings.is_none() || !py::bool_(settings)) return;
  py::object setting = get_or(settings, "waveform", py::none());
  if (setting.is_none() || PyUnicode_Check(setting.ptr())) return;
  if (!PyDict_Check(setting.ptr())) {
    support::print(kInvalidSetting);
    return;
  }
  py::object source = get_or(setting, "source", py::str("builtin"));
  if (source.equal(py::str("builtin"))) return;
  if (source.equal(py::str("script_manager"))) {
    load_from_script_manager(self, group, group_name, setting);
    return;
  }
  if (source.equal(py::str("local"))) {
    py::object script = get_or(setting, "script", py::none());
    py::object name = get_or(setting, "name", py::str("custom_waveform"));
    if (script.is_none()) runtime_error(py::str("Script path is required for local source."));
    self.attr("_load_waveform_from_script")(script, name);
    return;
  }
  runtime_error(py::str("Unknown waveform source: {}.").format(py::str(source)));
}

// Never raises: it runs while the load's own error is on its way to the caller.
void forget_mark(py::handle mapping, py::handle group_name) {
  try {
    if (support::contains(mapping, group_name)) mapping.attr("pop")(group_name, py::none());
  } catch (py::error_already_set &) {
  }
}

void load_waveforms_for_group(py::object self, py::object group) {
  if (group.is_none()) return;
  py::object group_name = group.attr("group_name");
  py::object mapping = self.attr(kGroupMappingAttr);
  // Test and mark with no Python code in between.
  if (support::contains(mapping, group_name)) return;
  mapping[group_name] = py::bool_(true);
  try {
    load_group_setting(self, group, group_name);
  } catch (...) {
    // A failed load is forgotten, so that the next call tries again instead of reporting
    // success with the functions missing.
    forget_mark(mapping, group_name);
    throw;
  }
}

py::object define_registry(py::module_ &m) {
  support::ClassBuilder cls(m, "WaveformRegistry");
  cls.doc("The registry of waveform functions and waveform-compiler setup keys.")
      .def("__init__", &registry_init, "Empty tables, then the plugins' compiler setups.")
      .def("get_waveforms", &get_waveforms, "The waveform table: name -> record.")
      .def("get_waveform_func", &get_waveform_func, "The function registered under a name.",
           py::arg("wave_name"))
      .def("get_waveform_compiler_setup", &get_compiler_setup,
           "The compiler-setup table: key -> type text.")
      .def("get_waveform_compiler_setup_desc", &get_compiler_setup_desc,
           "The compiler-setup descriptions as the plugins wrote them.")
      .def("clear", &clear, "Rebuilds every table from the plugins and forgets the groups.")
      .def("_WaveformRegistry__get_waveform_compiler_setup", &collect_compiler_setup,
           "Collects the compiler setups of the plugins.")
      .def("reg_waveform", &reg_waveform, "Registers a waveform function under a name.",
           py::arg("wave_name"), py::arg("wave_func"))
      .def("_load_waveform_from_script", &load_waveform_from_script,
           "Runs a waveform script and registers the functions it offers.", py::arg("script_path"),
           py::arg("waveform_name"))
      .def("load_waveforms_for_group", &load_waveforms_for_group,
           "Loads the waveform script that a device group names, once per group name.",
           py::arg("group"));
  return cls.finish();
}

}  // namespace

SOLVARIN_MODULE(waveform_registry, m) {
  g_module = m.ptr();
  Py_INCREF(g_module);
  m.attr("single_decorator") = support::module_attr("solvarin_client.utils", "single_decorator");
  m.attr("parse_type") = support::module_attr("solvarin_client.utils", "parse_type");
  m.attr("plugin_registry") =
      support::module_attr("solvarin_client.plugin.plugin_registry", "plugin_registry");
  py::object cls = define_registry(m);
  m.attr("WaveformRegistry") = m.attr("single_decorator")(cls);
  // The module is already in sys.modules (multi-phase init), so a plugin that imports the
  // waveform package while its hooks run gets this module rather than loading it again.
  py::object registry = m.attr("WaveformRegistry")();
  m.attr("waveform_registry") = registry;
  register_plugin_waveforms(registry);
}
