// Construction: the driver plugins and their models, the group's directories, the device
// index, the first device list and the first routing maps.
#include "registry.hpp"

namespace solvarin::device_registry {

using namespace pybind11::literals;

namespace {

// The name's text must stay below the host cache directory: a group name may nest
// ("lab/a") but neither start at the root nor climb out with "..".
void require_inside_cache_dir(py::handle name) {
  bool escapes = support::truth(os_path("isabs")(name));
  for (py::handle part : name.attr("split")("/")) {
    if (py::str(part).equal(py::str(".."))) escapes = true;
  }
  if (escapes) {
    support::raise(
        PyExc_ValueError,
        py::str("device_group_name must stay inside the host cache directory: {!r}").format(name));
  }
}

py::object getattr_or_none(py::handle object, const char *name) {
  return support::getattr_or(object, name, py::none());
}

// "1.2.3" from (1, 2, 3), with a true fourth element appended ("1.2.3rc1"); the text of
// any other version; None for none.
py::object version_display(py::handle version) {
  if (version.is_none()) return py::none();
  if ((PyList_Check(version.ptr()) || PyTuple_Check(version.ptr())) && py::len(version) >= 3) {
    py::sequence parts = py::reinterpret_borrow<py::sequence>(version);
    py::str text = py::str(".").attr("join")(
        py::make_tuple(py::str(parts[0]), py::str(parts[1]), py::str(parts[2])));
    if (py::len(parts) > 3 && support::truth(parts[3])) text = text + py::str(parts[3]);
    return text;
  }
  return py::str(version);
}

// One plugin's description record, and the models it serves (an empty list when its
// get_device_models fails or answers something that cannot be iterated).
py::dict describe_plugin(py::handle plugin, py::handle name, py::handle settings,
                         py::list &models) {
  py::object file_name = settings.attr("get")("file_name");
  if (!support::truth(file_name)) file_name = py::reinterpret_borrow<py::object>(name);
  py::object description = settings.attr("get")("desc");
  if (!support::truth(description)) description = py::str("");
  py::object version = getattr_or_none(plugin, "plugin_version");
  if (version.is_none()) version = settings.attr("get")("version");
  py::object hooks = getattr_or_none(plugin, "hooks");
  if (!support::truth(hooks)) hooks = new_list(settings.attr("get")("hook", py::list()));

  py::object served = py::list();
  py::object load_error = py::none();
  try {
    py::object answer = plugin.attr("get_device_models")();
    models = new_list(answer);
    served = answer;
  } catch (py::error_already_set &caught) {
    if (!is_ordinary(caught)) throw;
    models = py::list();
    load_error = error_text(caught);
  }

  py::dict record;
  record["name"] = name;
  record["file_name"] = file_name;
  record["description"] = description;
  record["plugin_version"] = version;
  record["plugin_version_display"] = version_display(version);
  record["hooks"] = hooks;
  record["device_models"] = served;
  record["load_error"] = load_error;
  return record;
}

void gather_plugins(py::handle self) {
  py::dict plugin_desc;
  self.attr("plugin_desc") = plugin_desc;
  py::object registry = mod("plugin_registry");
  py::dict plugins;
  for (py::handle plugin : registry.attr("get_plugins_by_hook")("device_service_manager")) {
    plugins[plugin.attr("plugin_name")] = plugin;
  }
  self.attr("plugins") = plugins;
  self.attr("device_detail") = py::dict();
  py::dict device_models;
  self.attr("device_models") = device_models;

  py::object all_settings = registry.attr("plugin_settings");
  for (auto [name, plugin] : plugins) {
    py::object settings = all_settings.attr("get")(name, py::dict());
    py::list models;
    plugin_desc[name] = describe_plugin(plugin, name, settings, models);
    for (py::handle model : models) device_models[model] = name;
  }
}

void make_directory(py::handle path) {
  if (!support::truth(os_path("exists")(path))) {
    mod("os").attr("makedirs")(path, "exist_ok"_a = true);
  }
}

}  // namespace

void init(py::object self, py::object device_group_name) {
  support::require_exact(device_group_name, &PyUnicode_Type, "device_group_name");
  require_inside_cache_dir(device_group_name);
  gather_plugins(self);

  self.attr("device_group_name") = device_group_name;
  py::object cache_dir = mod("get_cache_dir")();
  py::object group_dir = cache_dir + py::str("/") + device_group_name;
  self.attr("group_dir") = group_dir;
  self.attr("group_dev_dir") = cache_dir + py::str("/") + device_group_name + py::str("/devices");
  make_directory(group_dir);
  make_directory(self.attr("group_dev_dir"));
  self.attr("device_index_file") = group_dir + py::str("/device_index.json");
  self.attr("lock") = mod("threading").attr("Lock")();
  self.attr("_load_device_index")();
  self.attr("dev_obj") = py::dict();
  self.attr("dev_sn") = py::list();
  self.attr("get_devices_list_by_group")();
  self.attr("ctrl_to_dev_chl") = py::dict();
  self.attr("dev_chl_to_ctrl") = py::dict();
  self.attr("ctrl_to_dev_obj") = py::dict();
  self.attr("get_mapping_by_group")();
}

void load_device_index(py::object self) {
  py::object path = self.attr("device_index_file");
  if (!support::truth(os_path("exists")(path))) {
    self.attr("device_index") = py::dict();
    return;
  }
  try {
    self.attr("device_index") = read_json_file(path);
  } catch (py::error_already_set &caught) {
    if (!is_ordinary(caught)) throw;
    support::HandlingScope scope(caught);
    support::print(py::str("[DeviceRegistry] Failed to load device index: ") + error_text(caught));
    self.attr("device_index") = py::dict();
  }
}

// Written whole through a temporary sibling: a failed save leaves the previous index.
void save_device_index(py::object self) {
  try {
    py::object text = mod("json").attr("dumps")(self.attr("device_index"), "indent"_a = 2,
                                                "ensure_ascii"_a = false);
    py::bytes data = text.attr("encode")("utf-8");
    support::atomic_write_file(support::fspath(self.attr("device_index_file")), std::string(data));
  } catch (py::error_already_set &caught) {
    if (!is_ordinary(caught)) throw;
    support::HandlingScope scope(caught);
    support::print(py::str("[DeviceRegistry] Failed to save device index: ") + error_text(caught));
  }
}

}  // namespace solvarin::device_registry
