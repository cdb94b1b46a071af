// Module solvarin_host_client.utils.device_registry: the devices of one device group on a
// measurement host, their driver objects, and the routing of instrument commands from
// control channels to devices and device channels.
#include "registry.hpp"

namespace py = pybind11;
namespace support = solvarin::support;
namespace dr = solvarin::device_registry;

namespace {

// `import psutil`, tolerated only when it fails with ImportError.
bool bind_psutil(py::module_ &m) {
  // The result says whether psutil was bound and becomes HAS_PSUTIL. When it is false, the module
  // has no psutil attribute at all, so code must check the flag before using it.
  PyObject *psutil = PyImport_ImportModule("psutil");
  if (!psutil) {
    // A package that is not installed raises ModuleNotFoundError, a subclass of ImportError, and
    // is accepted. Any other exception raised while psutil loads is passed on and stops the import
    // of this module.
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw py::error_already_set();
    // The error must be cleared before going on: returning with a Python error still pending would
    // make a later, unrelated call appear to fail.
    PyErr_Clear();
    return false;
  }
  // PyImport_ImportModule returned a new reference; stealing hands it to the py::object, which
  // releases it once the attribute holds its own.
  m.attr("psutil") = py::reinterpret_steal<py::object>(psutil);
  return true;
}

// Sets the Python modules and names that the C++ code uses as attributes of this module. The
// device functions ask for them by text, as in mod("os") or mod("get_cache_dir"), so a name
// changed here has to change there too, and the compiler will not notice a mismatch.
void bind_imports(py::module_ &m) {
  // Unlike psutil, these are required: a failed import raises and ends the loading of the module.
  for (const char *name :
       {"copy", "getpass", "json", "math", "os", "platform", "socket", "threading"}) {
    m.attr(name) = py::module_::import(name);
  }
  // Binds the class, not the module of the same name: add_device calls now() directly on it.
  support::import_names(m, "datetime", {"datetime"});
  support::import_names(m, "solvarin_client.plugin.plugin_registry", {"plugin_registry"});
  // get_model_config_items creates a fresh ConfigForms on each call, hands it to the plugin and
  // returns its config_items.
  support::import_names(m, "solvarin_client.utils.config_forms", {"ConfigForms"});
  support::import_names(m, "solvarin_client.utils.json_tablestore", {"JSONDatatable", "Column"});
  // Called by find_device_json_path to get the root of the shared device pool.
  support::import_names(m, "solvarin_host_client.utils.local", {"get_cache_dir"});
  support::import_names(m, "solvarin_client.com.user", {"get_user_info"});
}

// Values that the functions look up on the module at run time. The file and directory names are
// part of the layout on disk, so changing one makes existing files go unfound.
void bind_constants(py::module_ &m) {
  m.attr("HAS_PSUTIL") = py::bool_(bind_psutil(m));
  // Joined to the group's own directory, group_dir, not to group_dev_dir, where the device files
  // are.
  m.attr("HOST_GROUP_DEVICES_TXT_FILENAME") = "devices.txt";
  // Kept as separate parts, which find_device_json_path joins one after another with os.path.join,
  // so the platform's own separator is used.
  m.attr("LOCAL_DEVICES_JSON_SUBDIR") = py::make_tuple("local_devices", "devices");
  // A bare object() is equal only to itself, so an identity test can tell it from any real value,
  // None included.
  m.attr("_MISSING_CACHE") = support::module_attr("builtins", "object")();
  py::set accumulating;
  for (const char *key : {"channels", "channel_trigger_delay", "adc_demod"}) {
    accumulating.add(py::str(key));
  }
  // frozenset copies the set built above, so the published constant cannot be altered by code that
  // gets hold of it.
  m.attr("_ACCUMULATING_UPDATE_KEYS") = support::module_attr("builtins", "frozenset")(accumulating);
  // Where the status report's datagram probe points when no interface names the main
  // address: a public resolver; connecting a datagram socket sends nothing.
  m.attr("MAIN_IP_PROBE_ADDRESS") = py::make_tuple("8.8.8.8", 80);
}

}  // namespace

// Imports and constants are bound before the functions and the class, so the names they look up
// are in place before anything can be called. An error in either step surfaces as a failed import
// of the module.
SOLVARIN_MODULE(device_registry, m) {
  bind_imports(m);
  bind_constants(m);

  // The py::arg names here and below are the keyword names Python callers may use, so renaming one
  // changes the interface even if the C++ parameter keeps its name.
  support::def(m, "_deep_merge_device_update_value", &dr::deep_merge_device_update_value,
               "Merge an update patch into a base value: dictionaries merge recursively, "
               "anything else is replaced by a deep copy of the patch.",
               py::arg("base"), py::arg("patch"));
  support::def(m, "_canonicalize_update_cache_value", &dr::canonicalize_update_cache_value,
               "A form of a value that compares stably with ==: numpy values as plain lists "
               "and numbers, dictionaries sorted by key text, numbers as floats of 12 "
               "significant digits (integers of 10**12 and more kept whole).",
               py::arg("x"));

  // One None object serves as the default of the optional parameters below. The functions receive
  // it like an explicit None and test for it themselves: get_dev_obj, for instance, turns it into
  // an empty serial number and raises.
  py::object none = py::none();
  // Ties each Python method name to a function that takes self as its first argument. The C++ code
  // also calls many of these methods by name through self.attr, for example _scan_devices_only and
  // get_dev_obj, so a Python override takes effect there, and renaming a method means changing
  // those strings too. The same holds for keywords: get_dev_obj and create_dev_obj pass context by
  // name to _plugin_name_for_model, where it is keyword-only, and select_devices passes model and
  // name that way to create_dev_obj.
  support::ClassBuilder(m, "DeviceRegistry")
      .doc(
          "The devices of one device group on a measurement host: their files and index, "
          "one driver object per device, and the routing maps from control channels to "
          "devices and device channels.")
      .def_static("group_control_scalars_by_sn", &dr::group_control_scalars_by_sn,
                  "Per-control-channel values regrouped as serial number -> device channel "
                  "(text) -> value.",
                  py::arg("dm"), py::arg("ctrl_to_value"))
      .def_static("group_control_channel_fields_by_sn", &dr::group_control_channel_fields_by_sn,
                  "Per-control-channel field dictionaries regrouped as serial number -> device "
                  "channel -> fields (the \"channels\" entry of each device's update).",
                  py::arg("dm"), py::arg("ctrl_to_fields"))
      .def("__init__", &dr::init, py::arg("device_group_name"))
      .def("_load_device_index", &dr::load_device_index,
           "Read device_index.json into device_index (empty when missing or unreadable).")
      .def("_save_device_index", &dr::save_device_index,
           "Write device_index to device_index.json; a failure is printed, not raised.")
      .def("_get_device_from_table", &dr::get_device_from_table,
           "A copy of the device's index entry with the \"parameters\" of its device file, or "
           "None when the device is not indexed.",
           py::arg("sn"))
      .def("_plugin_name_for_model", &dr::plugin_name_for_model,
           "The name of the loaded driver plugin that serves a device model.", py::arg("model"),
           py::kw_only(), py::arg("context"))
      .def("get_model_config_items", &dr::get_model_config_items,
           "The configuration items of a device model, from its driver plugin.", py::arg("model"))
      .def("get_plugin_status", &dr::get_plugin_status,
           "A report of the host, its user, network interfaces, device models and driver "
           "plugins.")
      .def("_read_group_devices_txt_sns", &dr::read_group_devices_txt_sns,
           "The serial numbers listed in the group's devices.txt, in file order.")
      .def("_find_device_json_path", &dr::find_device_json_path,
           "The path of a serial number's device file, in the group or the global device "
           "pool, or None.",
           py::arg("sn"))
      .def("get_dev_obj", &dr::get_dev_obj,
           "The driver object of a serial number, made from its device file on first use.",
           py::arg("sn") = none)
      .def("create_dev_obj", &dr::create_dev_obj,
           "The driver object of a device, writing a new device file when the group has none.",
           py::arg("sn") = none, py::arg("model") = none, py::arg("name") = none,
           py::arg("enable") = true)
      .def("_scan_devices_only", &dr::scan_devices_only,
           "The devices that the driver plugins discover, without adding any.")
      .def("get_devices_list_by_group", &dr::get_devices_list_by_group,
           "List the group's devices into dev_sn, with their online status, and return it.",
           py::arg("auto_connect") = false)
      .def("scan", &dr::scan, "Discover devices and add each to the group's index.")
      .def("add_device", &dr::add_device,
           "Record a device in the index and, with \"group_name\", bring it into the group.",
           py::arg("device"))
      .def("select_devices", &dr::select_devices,
           "Make the given serial numbers the group's devices.", py::arg("sn_list"))
      .def("delete_device", &dr::delete_device,
           "Remove a device's file and index entry; True when anything was removed.", py::arg("sn"))
      .def("get_device", &dr::get_device, "Reload a device from its file and describe it.",
           py::arg("sn"))
      .def("get_devices_by_model", &dr::get_devices_by_model,
           "The driver objects of one model, by serial number.", py::arg("model"))
      .def("get_mapping_by_group", &dr::get_mapping_by_group,
           "Rebuild the routing maps and the group's channel-mapping table; return the table "
           "file's content.",
           py::arg("space_id") = none, py::arg("space_name") = none)
      .def("update_device_file", &dr::update_device_file,
           "Pass changed device-file fields to the device's driver object.", py::arg("sn"),
           py::arg("update_data"))
      .def("connect", &dr::connect, "Connect the group's devices in model order.",
           py::arg("connect_order_by_dev_model") = none, py::arg("management") = false)
      .def("stop_trigger", &dr::stop_trigger,
           "Stop the triggers of the devices of some control channels, or of all devices.",
           py::arg("ctrl") = none)
      .def("update_device", &dr::update_device, "Hand an update dictionary to one device.",
           py::arg("sn"), py::arg("updates"))
      .def("update_device_if_changed", &dr::update_device_if_changed,
           "Send an update only when it changes what was last sent; True when skipped.",
           py::arg("sn"), py::arg("updates"), py::arg("always_apply_keys") = none)
      .def("broadcast_update_device_if_changed", &dr::broadcast_update_device_if_changed,
           "Send an update to every enabled device whose state it changes.", py::arg("updates"),
           py::arg("always_apply_keys") = none)
      .def("get_device_runtime_state", &dr::get_device_runtime_state,
           "One device's current state, as its driver reports it.", py::arg("sn"),
           py::arg("only_keys") = none)
      .def("broadcast_update_device", &dr::broadcast_update_device,
           "The older name of broadcast_update_device_if_changed.", py::arg("updates"))
      .def("upload_waveforms", &dr::upload_waveforms,
           "Upload waveforms by control channel, one call per device.",
           py::arg("ctrl_chl_waveforms"))
      .def("upload_parametrized_waveforms", &dr::upload_parametrized_waveforms,
           "Upload parametrized waveforms by control channel, one call per device.",
           py::arg("ctrl_chl_parametrized_waves"))
      .def("run", &dr::run, "Run the group's devices in model order.",
           py::arg("run_order_by_dev_model") = none)
      .def("download_iq", &dr::download_iq, "The IQ data of readout control channels.",
           py::arg("ctrl_chl_adc"))
      .def("set_enable_z_dc", &dr::set_enable_z_dc, "Enable the Z bias of control channels.",
           py::arg("ctrl_chl_dc_enable"))
      .def("set_disable_z_dc", &dr::set_disable_z_dc, "Disable the Z bias of control channels.",
           py::arg("ctrl_chl_dc_disable"))
      .def("set_z_dc", &dr::set_z_dc, "Set the Z bias voltages of control channels.",
           py::arg("ctrl_chl_dc_vol"))
      .def("set_feedback_config", &dr::set_feedback_config,
           "Set the feedback configuration of control channels.",
           py::arg("ctrl_chl_feedback_config"))
      .def("set_adc_decision", &dr::set_adc_decision,
           "Set the ADC decision data of readout control channels.", py::arg("ctrl_chl_decision"))
      .def("set_adc_decision_enable", &dr::set_adc_decision_enable,
           "Switch the ADC decision of readout control channels on or off.",
           py::arg("ctrl_chl_decision_enable"))
      .finish();
}
