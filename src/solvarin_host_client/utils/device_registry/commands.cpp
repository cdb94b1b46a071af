// Commands by control channel: connection and run order, triggers, IQ download, Z bias,
// ADC decision and feedback settings, waveform uploads, and the regrouping of
// per-control-channel data by device.
#include "registry.hpp"

#include <vector>

namespace solvarin::device_registry {

using namespace pybind11::literals;

namespace {

py::object routes(py::handle self) {
  return self.attr("ctrl_to_dev_obj");
}
py::object device_channel(py::handle self, py::handle ctrl) {
  return self.attr("ctrl_to_dev_chl")[ctrl];
}

// The driver object of a control channel for the commands without a command check: an
// unmapped channel raises KeyError, a None entry is no device.
py::object routed_device(py::handle self, py::handle ctrl) {
  py::object device = routes(self)[ctrl];
  if (device.is_none()) raise_no_channel(self, ctrl);
  return device;
}

bool declares(py::handle device, const char *command) {
  return support::contains(device.attr("setup_command")(), py::str(command));
}

// The command check: the driver object that is to receive `command` for `ctrl`, or None
// when the device is skipped (no object, no command list).
py::object checked_device(py::handle self, py::handle ctrl, const char *command) {
  if (!support::contains(routes(self), ctrl)) raise_no_channel(self, ctrl);
  py::object device = routes(self)[ctrl];
  if (device.is_none()) return device;
  py::object commands = device.attr("setup_command")();
  if (commands.is_none()) return py::none();
  if (!support::contains(commands, py::str(command))) {
    support::raise(PyExc_RuntimeError, py::str("Device ") + py::str(device.attr("name")) +
                                           py::str(" (") + py::str(device.attr("sn")) +
                                           py::str(") has no ") + py::str(command) +
                                           py::str(" command."));
  }
  return device;
}

py::dict one_entry(py::handle key, py::handle value) {
  py::dict entry;
  entry[key] = value;
  return entry;
}

// The devices of `connect` or `run`, in the model order of `order` (every device of
// dev_obj when there is none).
std::vector<py::object> in_model_order(py::handle self, py::handle order, const char *arg_name,
                                       bool skip_disabled) {
  std::vector<py::object> devices;
  py::dict all = self.attr("dev_obj");
  if (order.is_none()) {
    for (auto [sn, device] : all) devices.push_back(py::reinterpret_borrow<py::object>(device));
    return devices;
  }
  py::dict by_model;
  for (py::handle model : order) {
    support::require_exact_or_none(model, &PyUnicode_Type, arg_name);
    if (!by_model.contains(model)) by_model[model] = py::list();
  }
  for (auto [sn, device] : all) {
    py::object model = device.attr("model");
    if (!by_model.contains(model)) {
      support::raise(PyExc_RuntimeError, py::str("Device ") + py::str(device.attr("sn")) +
                                             py::str(" of model ") + py::str(model) +
                                             py::str(" is not in ") + py::str(arg_name) +
                                             py::str("."));
    }
    if (skip_disabled && !support::truth(device.attr("enable"))) {
      support::print(py::str("Skipping connect for device ") + py::str(device.attr("sn")) +
                     py::str(" of model ") + py::str(model) + py::str(" and enable=") +
                     py::str(device.attr("enable")) + py::str(", management=False."));
      continue;
    }
    by_model[model].cast<py::list>().append(device);
  }
  for (auto [model, listed] : by_model) {
    for (py::handle device : listed) devices.push_back(py::reinterpret_borrow<py::object>(device));
  }
  return devices;
}

void stop_one(py::handle device) {
  if (device.is_none() || device.attr("setup_command")().is_none()) return;
  if (declares(device, "stop_trigger")) device.attr("stop_trigger")();
}

void require_dict(py::handle value, const char *arg_name) {
  support::require_exact(value, &PyDict_Type, arg_name);
}

// The per-device payloads of an upload: serial number -> device channel -> item, every
// channel checked before any device is called.
void upload(py::handle self, py::handle items, const char *command) {
  py::dict payloads;
  for (auto [ctrl, item] : py::reinterpret_borrow<py::dict>(items)) {
    py::object device = checked_device(self, ctrl, command);
    if (device.is_none()) continue;
    py::object sn = device.attr("sn");
    if (!payloads.contains(sn)) payloads[sn] = py::dict();
    payloads[sn][device_channel(self, ctrl)] = item;
  }
  py::object devices = self.attr("dev_obj");
  for (auto [sn, payload] : payloads) devices[sn].attr(command)(payload);
}

// "Cannot find device for control channel ...", with the registered channels shown.
[[noreturn]] void raise_unregistered(py::handle dm, py::handle ctrl) {
  constexpr Py_ssize_t kSample = 40;
  py::list registered = support::module_attr("builtins", "sorted")(routes(dm));
  const Py_ssize_t count = py::len(registered);
  py::list quoted;
  for (Py_ssize_t i = 0; i < count && i < kSample; ++i) {
    quoted.append(py::str("'") + py::str(registered[i]) + py::str("'"));
  }
  py::str text = py::str("Cannot find device for control channel ") + py::str(ctrl) +
                 py::str(" in ") + py::str(dm.attr("device_group_name")) +
                 py::str(". 已注册控制通道 ") + py::str(py::int_(count)) + py::str(" 个，示例: [") +
                 py::str(", ").attr("join")(quoted) + py::str("]");
  if (count > kSample) text = text + py::str(" ...");
  text = text + py::str(
                    "。请检查：Z 是否在 Studio 或设备 channel_map 中配置；当前实验空间与 "
                    "channel_mapping.json 是否一致；设备是否 enable=True。");
  support::raise(PyExc_RuntimeError, text);
}

template <typename Key>
py::dict group_by_sn(py::handle dm, py::handle values, Key &&key_of) {
  py::dict grouped;
  for (auto [ctrl, value] : py::reinterpret_borrow<py::dict>(values)) {
    if (!support::contains(routes(dm), ctrl)) raise_unregistered(dm, ctrl);
    py::object device = routes(dm)[ctrl];
    if (device.is_none()) raise_no_channel(dm, ctrl);
    py::object channel = device_channel(dm, ctrl);
    py::object sn = device.attr("sn");
    if (!grouped.contains(sn)) grouped[sn] = py::dict();
    grouped[sn][key_of(channel)] = value;
  }
  return grouped;
}

}  // namespace

py::object group_control_scalars_by_sn(py::object dm, py::object ctrl_to_value) {
  require_dict(ctrl_to_value, "ctrl_to_value");
  return group_by_sn(dm, ctrl_to_value, [](py::handle channel) { return py::str(channel); });
}

py::object group_control_channel_fields_by_sn(py::object dm, py::object ctrl_to_fields) {
  require_dict(ctrl_to_fields, "ctrl_to_fields");
  for (auto [ctrl, fields] : py::reinterpret_borrow<py::dict>(ctrl_to_fields)) {
    const bool key_ok = ctrl.is_none() || PyUnicode_CheckExact(ctrl.ptr());
    const bool value_ok = fields.is_none() || PyDict_CheckExact(fields.ptr());
    if (!key_ok || !value_ok) {
      support::raise(
          PyExc_TypeError,
          py::str("Argument 'ctrl_to_fields' has incorrect type (expected dict[str, dict], got "
                  "a {} of type {})")
              .format(key_ok ? "value" : "key",
                      py::type::of(key_ok ? fields : ctrl).attr("__name__")));
    }
  }
  return group_by_sn(dm, ctrl_to_fields, [](py::handle channel) {
    return py::reinterpret_borrow<py::object>(channel);
  });
}

void connect(py::object self, py::object order, py::object management) {
  support::require_exact_or_none(order, &PyList_Type, "connect_order_by_dev_model");
  const bool managed = support::truth(management);
  for (py::object &device : in_model_order(self, order, "connect_order_by_dev_model", !managed)) {
    if (device.is_none() || device.attr("setup_command")().is_none()) continue;
    if (!managed && !support::truth(device.attr("enable"))) continue;
    if (declares(device, "connect")) device.attr("connect")("management"_a = managed);
  }
}

void stop_trigger(py::object self, py::object ctrl) {
  if (ctrl.is_none()) {
    for (auto [sn, device] : py::reinterpret_borrow<py::dict>(self.attr("dev_obj"))) {
      stop_one(device);
    }
    return;
  }
  py::object channels = PyUnicode_Check(ctrl.ptr()) ? py::object(py::make_tuple(ctrl)) : ctrl;
  for (py::handle channel : channels) stop_one(routes(self)[channel]);
}

void upload_waveforms(py::object self, py::object ctrl_chl_waveforms) {
  require_dict(ctrl_chl_waveforms, "ctrl_chl_waveforms");
  upload(self, ctrl_chl_waveforms, "upload_waveforms");
}

void upload_parametrized_waveforms(py::object self, py::object ctrl_chl_parametrized_waves) {
  require_dict(ctrl_chl_parametrized_waves, "ctrl_chl_parametrized_waves");
  upload(self, ctrl_chl_parametrized_waves, "upload_parametrized_waveforms");
}

void run(py::object self, py::object order) {
  support::require_exact_or_none(order, &PyList_Type, "run_order_by_dev_model");
  for (py::object &device : in_model_order(self, order, "run_order_by_dev_model", false)) {
    if (device.is_none() || device.attr("setup_command")().is_none()) continue;
    if (declares(device, "run")) device.attr("run")();
  }
}

py::object download_iq(py::object self, py::object ctrl_chl_adc) {
  py::dict iq;
  for (py::handle ctrl : ctrl_chl_adc) {
    py::object device = routed_device(self, ctrl);
    py::object channel = device_channel(self, ctrl);
    py::list request;
    request.append(channel);
    iq[ctrl] = device.attr("download_iq")(request)[channel];
  }
  return iq;
}

void set_enable_z_dc(py::object self, py::object ctrl_chl_dc_enable) {
  for (py::handle ctrl : ctrl_chl_dc_enable) {
    if (!support::contains(routes(self), ctrl)) continue;
    py::object device = routed_device(self, ctrl);
    device.attr("enable_channel")(one_entry(device_channel(self, ctrl), py::bool_(true)));
  }
}

void set_disable_z_dc(py::object self, py::object ctrl_chl_dc_disable) {
  for (py::handle item : ctrl_chl_dc_disable.attr("items")()) {
    py::object ctrl = item[py::int_(0)];
    py::object device = routed_device(self, ctrl);
    device.attr("disable_channel")(one_entry(device_channel(self, ctrl), py::bool_(true)));
  }
}

void set_z_dc(py::object self, py::object ctrl_chl_dc_vol) {
  for (py::handle item : ctrl_chl_dc_vol.attr("items")()) {
    py::object ctrl = item[py::int_(0)];
    if (!support::contains(routes(self), ctrl)) continue;
    py::object device = routed_device(self, ctrl);
    device.attr("set_dc_voltage")(one_entry(device_channel(self, ctrl), item[py::int_(1)]));
  }
}

void set_feedback_config(py::object self, py::object ctrl_chl_feedback_config) {
  require_dict(ctrl_chl_feedback_config, "ctrl_chl_feedback_config");
  for (auto [ctrl, config] : py::reinterpret_borrow<py::dict>(ctrl_chl_feedback_config)) {
    py::object device = checked_device(self, ctrl, "set_feedback_config");
    if (device.is_none()) continue;
    device.attr("set_feedback_config")(one_entry(device_channel(self, ctrl), config));
  }
}

void set_adc_decision(py::object self, py::object ctrl_chl_decision) {
  require_dict(ctrl_chl_decision, "ctrl_chl_decision");
  for (auto [ctrl, decision] : py::reinterpret_borrow<py::dict>(ctrl_chl_decision)) {
    py::object device = checked_device(self, ctrl, "set_adc_decision");
    if (device.is_none()) continue;
    py::object channel = device_channel(self, ctrl);
    py::object demod_index = decision[py::str("modle_num")];
    py::object data = decision[py::str("decision_data")];
    device.attr("set_adc_decision")(channel, demod_index, data);
  }
}

void set_adc_decision_enable(py::object self, py::object ctrl_chl_decision_enable) {
  require_dict(ctrl_chl_decision_enable, "ctrl_chl_decision_enable");
  for (auto [ctrl, flag] : py::reinterpret_borrow<py::dict>(ctrl_chl_decision_enable)) {
    py::object device = checked_device(self, ctrl, "set_adc_decision_enable");
    if (device.is_none()) continue;
    device.attr("set_adc_decision_enable")(device_channel(self, ctrl), flag);
  }
}

}  // namespace solvarin::device_registry
