// The device registry of one device group on a measurement host: what its files share.
//
// The registry is a heap type whose state lives in the instance __dict__ under the names
// callers use (`dev_obj`, the routing maps, `lock`, ...), so the channel-layout merge and
// the host program read and change it as they would a Python object. Every file here
// holds the members of one concern; device_registry.cpp binds them in the class's order.
#pragma once

#include <solvarin/support.hpp>

#include <string>

namespace solvarin::device_registry {

namespace py = pybind11;
namespace support = solvarin::support;

inline constexpr const char *kModule = "solvarin_host_client.utils.device_registry";

// A name of this module (an import bound at load, a constant, a module function), read at
// call time so that rebinding it takes effect at the next call.
inline py::object mod(const char *name) {
  return support::module_attr(kModule, name);
}

inline py::object os_path(const char *name) {
  return mod("os").attr("path").attr(name);
}

inline bool is_ordinary(const py::error_already_set &caught) {
  return support::matches(caught, PyExc_Exception);
}

// str() of the exception being handled, as `str(e)` in an `except ... as e` block.
inline py::str error_text(const py::error_already_set &caught) {
  return py::str(support::exception_value(caught));
}

// list(iterable): always a new list (pybind11's py::list(obj) borrows a list as it is).
inline py::list new_list(py::handle iterable) {
  PyObject *list = PySequence_List(iterable.ptr());
  if (!list) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(list);
}

// A serial number names a device file only when it holds no path separator of any
// platform and no NUL: it is always a file-name stem inside a device directory.
inline bool names_file(py::handle sn) {
  if (!PyUnicode_Check(sn.ptr())) return false;
  py::str text = py::reinterpret_borrow<py::str>(sn);
  return !support::contains(text, py::str("/")) && !support::contains(text, py::str("\\")) &&
         !support::contains(text, py::str(std::string(1, '\0')));
}

// group_dev_dir + "/" + sn + ".json", the group's own device file of a serial number.
inline py::object group_device_file(py::handle self, py::handle sn) {
  return py::object(self.attr("group_dev_dir")) + py::str("/") +
         py::reinterpret_borrow<py::object>(sn) + py::str(".json");
}

// RuntimeError("Cannot find device SN in GROUP."), the answer for an SN with no device.
[[noreturn]] void raise_no_device(py::handle self, py::handle sn);
// The driver object held under exactly `sn`; an absent or None entry is no device.
py::object device_of(py::handle self, py::handle sn);
// RuntimeError("Cannot find device for control channel CTRL in GROUP.").
[[noreturn]] void raise_no_channel(py::handle self, py::handle ctrl);

// The parsed content of a UTF-8 JSON file; the file is closed whatever happens.
py::object read_json_file(py::handle path);

// ---------------------------------------------------------------------------------------
// Members, by concern (each defined in the file of the same name)

// construction.cpp
void init(py::object self, py::object device_group_name);
void load_device_index(py::object self);
void save_device_index(py::object self);

// device_files.cpp
py::object get_device_from_table(py::object self, py::object sn);
py::object plugin_name_for_model(py::object self, py::object model, py::object context);
py::object get_model_config_items(py::object self, py::object model);
py::object read_group_devices_txt_sns(py::object self);
py::object find_device_json_path(py::object self, py::object sn);
py::object get_dev_obj(py::object self, py::object sn);
py::object create_dev_obj(py::object self, py::object sn, py::object model, py::object name,
                          py::object enable);
py::object scan_devices_only(py::object self);
py::object get_devices_list_by_group(py::object self, py::object auto_connect);
py::object scan(py::object self);
py::object add_device(py::object self, py::object device);
py::object select_devices(py::object self, py::object sn_list);
py::object delete_device(py::object self, py::object sn);
py::object update_device_file(py::object self, py::object sn, py::object update_data);

// updates.cpp
py::object deep_merge_device_update_value(py::object base, py::object patch);
py::object canonicalize_update_cache_value(py::object x);
py::object get_device(py::object self, py::object sn);
py::object get_devices_by_model(py::object self, py::object model);
void update_device(py::object self, py::object sn, py::object updates);
py::object update_device_if_changed(py::object self, py::object sn, py::object updates,
                                    py::object always_apply_keys);
void broadcast_update_device_if_changed(py::object self, py::object updates,
                                        py::object always_apply_keys);
py::object get_device_runtime_state(py::object self, py::object sn, py::object only_keys);
void broadcast_update_device(py::object self, py::object updates);

// channel_mapping.cpp
py::object get_mapping_by_group(py::object self, py::object space_id, py::object space_name);

// commands.cpp
py::object group_control_scalars_by_sn(py::object dm, py::object ctrl_to_value);
py::object group_control_channel_fields_by_sn(py::object dm, py::object ctrl_to_fields);
void connect(py::object self, py::object order, py::object management);
void stop_trigger(py::object self, py::object ctrl);
void upload_waveforms(py::object self, py::object ctrl_chl_waveforms);
void upload_parametrized_waveforms(py::object self, py::object ctrl_chl_parametrized_waves);
void run(py::object self, py::object order);
py::object download_iq(py::object self, py::object ctrl_chl_adc);
void set_enable_z_dc(py::object self, py::object ctrl_chl_dc_enable);
void set_disable_z_dc(py::object self, py::object ctrl_chl_dc_disable);
void set_z_dc(py::object self, py::object ctrl_chl_dc_vol);
void set_feedback_config(py::object self, py::object ctrl_chl_feedback_config);
void set_adc_decision(py::object self, py::object ctrl_chl_decision);
void set_adc_decision_enable(py::object self, py::object ctrl_chl_decision_enable);

// status.cpp
py::object get_plugin_status(py::object self);

}  // namespace solvarin::device_registry
