// The group's devices on disk: device files, devices.txt, the device index entries, the
// driver object of each device, discovery, and adding, selecting and deleting devices.
#include "registry.hpp"

namespace solvarin::device_registry {

using namespace pybind11::literals;

namespace {

bool is_file(py::handle path) {
  return support::truth(os_path("isfile")(path));
}
bool exists(py::handle path) {
  return support::truth(os_path("exists")(path));
}

py::str lower(py::handle text) {
  return text.attr("lower")();
}

// The device file named `wanted` in `directory`: the exact name first, then the first
// listed entry whose name matches it when letter case is ignored.
py::object device_file_in(py::handle directory, py::handle wanted) {
  // Trying the exact name first avoids a directory listing in the common case. Where the file
  // system tells letter case apart, it also decides between "AB1.json" and "ab1.json" in favour of
  // the spelling asked for.
  py::object exact = os_path("join")(directory, wanted);
  if (is_file(exact)) return exact;
  // os.listdir raises on a missing directory, so this test turns "no such directory" into "not
  // found".
  if (!support::truth(os_path("isdir")(directory))) return py::none();
  py::str folded = lower(wanted);
  // os.listdir promises no order, so if several entries differ from the wanted name only in case,
  // which one is returned is not fixed.
  for (py::handle entry : mod("os").attr("listdir")(directory)) {
    if (!lower(entry).equal(folded)) continue;
    py::object path = os_path("join")(directory, entry);
    if (is_file(path)) return path;
  }
  return py::none();
}

// The device files directly in the group device directory, in the listing's order, as
// (hint, path): a regular file (links followed) whose name ends with ".json", the hint
// being the name without any ".json".
std::vector<std::pair<py::object, py::object>> group_device_files(py::handle self) {
  py::object directory = self.attr("group_dev_dir");
  std::vector<std::pair<py::object, py::object>> files;
  // Raises when the directory does not exist; get_devices_list_by_group therefore tests isdir
  // before calling this.
  for (py::handle entry : mod("os").attr("listdir")(directory)) {
    py::str name = py::reinterpret_borrow<py::str>(entry);
    if (!support::truth(name.attr("endswith")(".json"))) continue;
    py::object path = os_path("join")(directory, name);
    if (!is_file(path)) continue;
    files.emplace_back(name.attr("replace")(".json", ""), path);
  }
  return files;
}

// Goes through str(), so a serial number stored as the number 123 becomes "123". None would become
// the text "None", which is why get_dev_obj swaps an empty value for "" before calling this.
py::str trimmed_text(py::handle value) {
  return py::str(value).attr("strip")();
}

// Whether `scan` declares a parameter named existing_device_ips (a catch-all does not count).
bool takes_existing_ips(py::handle scan) {
  // Decides how scan_devices_only calls a plugin: with the known addresses as a keyword, or with
  // no arguments. Passing the keyword to a scan that lacks it would raise TypeError and lose that
  // plugin's answer.
  py::object parameters = support::module_attr("inspect", "signature")(scan).attr("parameters");
  if (!support::contains(parameters, py::str("existing_device_ips"))) return false;
  py::object kind = parameters[py::str("existing_device_ips")].attr("kind");
  py::object parameter_type = support::module_attr("inspect", "Parameter");
  // The signature also lists a catch-all under its own name, so *existing_device_ips or
  // **existing_device_ips would pass the name test above; the parameter's kind rules both out.
  return !kind.equal(parameter_type.attr("VAR_KEYWORD")) &&
         !kind.equal(parameter_type.attr("VAR_POSITIONAL"));
}

// A plugin's scan answer as a list of items: None gives none, a dict one, a list its items,
// anything else what iterating it yields.
py::list scan_items(py::handle answer) {
  py::list items;
  if (answer.is_none()) return items;
  // A dictionary has to be caught before the general case, because iterating it would yield its
  // keys instead of the one device it describes.
  if (PyDict_Check(answer.ptr())) {
    items.append(answer);
  } else if (PyList_Check(answer.ptr())) {
    for (py::handle item : answer) items.append(item);
  } else {
    for (py::handle item : py::iter(answer)) items.append(item);
  }
  return items;
}

// Collects the addresses of group devices whose parameters hold connect_mode "tcpip" and a
// non-empty addr. It asks get_dev_obj for each device file, so as a side effect driver objects are
// made and kept in dev_obj. A device that cannot be loaded is left out, and the loop goes on.
py::list tcpip_addresses(py::object self) {
  py::list addresses;
  for (auto &[hint, path] : group_device_files(self)) {
    try {
      py::object device = self.attr("get_dev_obj")(hint);
      if (!support::has_attr(device, "parameters")) continue;
      py::object parameters = device.attr("parameters");
      if (!PyDict_Check(parameters.ptr())) continue;
      py::object mode = parameters.attr("get")("connect_mode", "");
      py::object address = parameters.attr("get")("addr", "");
      if (mode.equal(py::str("tcpip")) && support::truth(address)) addresses.append(address);
    } catch (py::error_already_set &caught) {
      if (!is_ordinary(caught)) throw;
    }
  }
  return addresses;
}

// The canonical SNs of discovery, folded for the online test.
py::set online_sns(py::object self) {
  py::set online;
  try {
    // Collects the serial numbers as reported, then folds them: " AB12 " and "ab12" both end as
    // "ab12", the form that get_devices_list_by_group looks up with lower(sn).
    py::set found;
    for (py::handle item : self.attr("_scan_devices_only")()) {
      py::object sn = item.attr("get")("sn");
      if (support::truth(sn)) found.add(sn);
    }
    for (py::handle sn : found) {
      py::str folded = lower(trimmed_text(sn));
      if (py::len(folded) > 0) online.add(folded);
    }
  } catch (py::error_already_set &caught) {
    if (!is_ordinary(caught)) throw;
    // A failed discovery gives an empty set, so the device list can still be built, with every
    // device shown as offline.
    return py::set();
  }
  return online;
}

// "parameters" of a device record: a shallow copy of the driver's dictionary, or {}.
py::dict record_parameters(py::handle device) {
  try {
    py::object parameters = device.attr("parameters");
    if (PyDict_Check(parameters.ptr())) {
      // PyDict_Copy returns a new reference, or null with a Python error set. reinterpret_steal
      // takes over that reference; borrowing it would leak the copy. Nested values stay shared
      // with the driver.
      PyObject *copy = PyDict_Copy(parameters.ptr());
      if (!copy) throw py::error_already_set();
      return py::reinterpret_steal<py::dict>(copy);
    }
  } catch (py::error_already_set &caught) {
    if (!is_ordinary(caught)) throw;
  }
  return py::dict();
}

// names and values are parallel lists: the value at position i belongs to the name at position i,
// so callers must extend both together.
void push_parameters(py::handle device, py::list names, py::list values) {
  device.attr("update_device_file")(names, values);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Index entries

py::object get_device_from_table(py::object self, py::object sn) {
  support::require_exact(sn, &PyUnicode_Type, "sn");
  // Held until the function returns, so the index lookup and the read of the device file happen
  // under the same lock.
  support::HeldLock held(self.attr("lock"));
  py::object index = self.attr("device_index");
  if (!support::contains(index, sn)) return py::none();
  // The copy lets "parameters" be set on the result without the key ending up in device_index, and
  // from there in the saved index. It is shallow, so nested values are still those of the index.
  py::object info = mod("copy").attr("copy")(index[sn]);
  if (!names_file(sn)) return info;
  py::object path = group_device_file(self, sn);
  if (!exists(path)) return info;
  try {
    py::object document = read_json_file(path);
    if (PyDict_Check(document.ptr())) {
      // The file's parameters replace any in the entry; a document without the key gives {}. If
      // the file is missing, cannot be read or holds no dictionary, the entry is returned as the
      // index has it.
      info[py::str("parameters")] = document.attr("get")("parameters", py::dict());
    }
  } catch (py::error_already_set &caught) {
    if (!is_ordinary(caught)) throw;
  }
  return info;
}

// ---------------------------------------------------------------------------------------
// Models and plugins

py::object plugin_name_for_model(py::object self, py::object model, py::object context) {
  support::require_exact(context, &PyUnicode_Type, "context");
  // None is treated like empty text, so both end in the same RuntimeError. The context serves only
  // to tell the reader of an error message which file or request was at fault.
  py::object text = model.is_none() ? py::str("") : model;
  py::object stripped = text.attr("strip")();
  if (!support::truth(stripped)) {
    support::raise(PyExc_RuntimeError,
                   py::str("Device JSON has empty \"model\" ({})").format(context));
  }
  // The lookup uses the trimmed model, so " M1 " finds the plugin registered for "M1".
  // device_models maps a model to a plugin name, which callers then use as the key into plugins.
  py::object models = self.attr("device_models");
  if (!support::contains(models, stripped)) {
    support::raise(PyExc_RuntimeError,
                   py::str("Unknown device model {!r}: no loaded device_service_manager plugin "
                           "exposes this model ({}). Correct the \"model\" field in the JSON or "
                           "install the matching driver.")
                       .format(stripped, context));
  }
  py::object name = models[stripped];
  if (!PyUnicode_Check(name.ptr())) {
    support::raise(PyExc_TypeError,
                   py::str("Expected str, got {}").format(py::type::of(name).attr("__name__")));
  }
  return name;
}

// The plugin fills the form it is handed, and the result is read from the form, not from
// set_device_config's return value. The model is looked up exactly as given, without the trimming
// that plugin_name_for_model does.
py::object get_model_config_items(py::object self, py::object model) {
  support::require_exact(model, &PyUnicode_Type, "model");
  py::object models = self.attr("device_models");
  if (!support::contains(models, model)) {
    support::raise(PyExc_RuntimeError, py::str("Unknown device model: {}").format(model));
  }
  py::object form = mod("ConfigForms")();
  self.attr("plugins")[models[model]].attr("set_device_config")(model, form);
  return form.attr("config_items");
}

// ---------------------------------------------------------------------------------------
// Device files and devices.txt

py::object read_group_devices_txt_sns(py::object self) {
  py::object path = os_path("join")(self.attr("group_dir"), mod("HOST_GROUP_DEVICES_TXT_FILENAME"));
  if (!is_file(path)) return py::list();
  py::list sns;
  py::set seen;
  // Two levels of try: the inner one closes the file before passing an error on, the outer one
  // turns an OSError, from opening or from reading, into an empty list. Other errors, such as text
  // that is not valid UTF-8, reach the caller.
  try {
    py::object file = support::module_attr("builtins", "open")(path, "r", "encoding"_a = "utf-8");
    try {
      for (py::handle line : file) {
        py::str sn = py::reinterpret_borrow<py::object>(line).attr("strip")();
        // Blank lines and lines starting with "#" are skipped, and a repeated serial number keeps
        // its first place: the lines "B2", "# spare", "", "A1", "B2" give ["B2", "A1"].
        if (py::len(sn) == 0 || support::truth(sn.attr("startswith")("#"))) continue;
        if (seen.contains(sn)) continue;
        seen.add(sn);
        sns.append(sn);
      }
    } catch (py::error_already_set &) {
      file.attr("close")();
      throw;
    }
    file.attr("close")();
  } catch (py::error_already_set &caught) {
    if (!support::matches(caught, PyExc_OSError)) throw;
    return py::list();
  }
  return sns;
}

// The group's own directory wins over the shared pool under the cache directory, which is searched
// only when the group has no match. A serial number that is blank or that names_file rejects gives
// None before any path is built from it.
py::object find_device_json_path(py::object self, py::object sn) {
  support::require_exact(sn, &PyUnicode_Type, "sn");
  py::str stripped = sn.attr("strip")();
  if (py::len(stripped) == 0 || !names_file(stripped)) return py::none();
  py::str wanted = stripped + py::str(".json");
  py::object found = device_file_in(self.attr("group_dev_dir"), wanted);
  if (!found.is_none()) return found;
  py::object pool = mod("get_cache_dir")();
  for (py::handle part : mod("LOCAL_DEVICES_JSON_SUBDIR")) pool = os_path("join")(pool, part);
  return device_file_in(pool, wanted);
}

// Looks in dev_obj under the exact key, then ignoring case, and only then reads the device file.
// The new object is stored under the serial number written in the file, not the one asked for, so
// different spellings lead to one object.
py::object get_dev_obj(py::object self, py::object sn) {
  support::require_exact_or_none(sn, &PyUnicode_Type, "sn");
  py::str wanted = (sn.is_none() ? py::str("") : py::str(sn)).attr("strip")();
  if (py::len(wanted) == 0) support::raise(PyExc_RuntimeError, "get_dev_obj: sn 不能为空");
  py::object devices = self.attr("dev_obj");
  if (support::contains(devices, wanted)) return devices[wanted];
  py::str folded = lower(wanted);
  // Finds a device that was asked for in another letter case: with "AB12" loaded, "ab12" returns
  // the same object without touching the disk.
  for (auto [key, device] : py::reinterpret_borrow<py::dict>(devices)) {
    if (lower(trimmed_text(key)).equal(folded)) return py::reinterpret_borrow<py::object>(device);
  }

  // Called through self, so a Python subclass that overrides _find_device_json_path is respected.
  py::object path = self.attr("_find_device_json_path")(wanted);
  if (path.is_none() || !is_file(path)) {
    support::raise(
        PyExc_RuntimeError,
        py::str("File not found for sn {!r} (组 devices/ 与 local_devices/devices 均未找到)")
            .format(wanted));
  }
  py::object document = read_json_file(path);
  if (!PyDict_Check(document.ptr()) || !support::contains(document, py::str("model"))) {
    support::raise(PyExc_RuntimeError, py::str("Cannot read json device file: {}").format(path));
  }
  py::object model = document[py::str("model")];
  // A null or missing "sn" must become "" here; str(None) would give "None" and slip past the
  // empty check below.
  py::object file_sn_value = document.attr("get")("sn");
  py::str file_sn = trimmed_text(support::truth(file_sn_value) ? file_sn_value : py::str(""));
  py::str stem = trimmed_text(os_path("splitext")(os_path("basename")(path))[py::int_(0)]);
  if (py::len(file_sn) == 0) {
    support::raise(PyExc_RuntimeError, py::str("设备 JSON 缺少 sn 字段: {}").format(path));
  }
  // The file name and its content must name the same device, ignoring case: ab12.json with sn
  // "AB12" is accepted, ab12.json with sn "AB13" is refused. Without this, a copied file could
  // register one device's driver under another's serial number.
  if (!lower(stem).equal(lower(file_sn))) {
    support::raise(PyExc_RuntimeError,
                   py::str("设备文件 SN 不匹配: 文件名为 {!r}，内容为 {!r}。路径: {}")
                       .format(stem, file_sn, path));
  }
  // A second lookup, now under the file's spelling, keeps an object already stored there from
  // being replaced by a new one.
  if (support::contains(devices, file_sn)) return devices[file_sn];
  py::object plugin_name = self.attr("_plugin_name_for_model")(model, "context"_a = path);
  py::object device = self.attr("plugins")[plugin_name].attr("make_dev_obj")(path, model);
  // Stored only after make_dev_obj has succeeded, so a failed construction leaves no entry behind
  // and the next call tries again.
  devices[file_sn] = device;
  return device;
}

// Returns the known object if there is one, else loads an existing device file through
// get_dev_obj, else writes a new file and builds the driver from it. In the first two cases model,
// name and enable are ignored: what is already there counts.
py::object create_dev_obj(py::object self, py::object sn, py::object model, py::object name,
                          py::object enable) {
  support::require_exact_or_none(sn, &PyUnicode_Type, "sn");
  support::require_exact_or_none(model, &PyUnicode_Type, "model");
  support::require_exact_or_none(name, &PyUnicode_Type, "name");
  py::object devices = self.attr("dev_obj");
  if (support::contains(devices, sn)) return devices[sn];
  if (sn.is_none()) {
    support::raise(PyExc_TypeError, "can only concatenate str (not \"NoneType\") to str");
  }
  if (!names_file(sn)) {
    support::raise(PyExc_ValueError,
                   py::str("Device serial number cannot name a file: {!r}").format(sn));
  }
  py::object path = group_device_file(self, sn);
  if (exists(path)) return self.attr("get_dev_obj")(sn);

  // Resolved before the file is written, so an empty or unknown model raises without leaving a
  // device file that no plugin can load.
  py::object plugin_name =
      self.attr("_plugin_name_for_model")(model, "context"_a = py::str("new device file ") + path);
  py::dict parameters;
  parameters["enable"] = py::bool_(support::truth(enable));
  py::dict content;
  content["sn"] = sn;
  content["name"] = name;
  content["model"] = model;
  content["parameters"] = parameters;
  py::bytes data = mod("json").attr("dumps")(content).attr("encode")("utf-8");
  // The file has to exist before make_dev_obj runs below, since the driver is given its path.
  support::atomic_write_file(support::fspath(path), std::string(data));

  py::object device = self.attr("plugins")[plugin_name].attr("make_dev_obj")(path, model);
  // Kept like every other driver object, so the device has one object however it is reached.
  devices[sn.attr("strip")()] = device;
  return device;
}

// ---------------------------------------------------------------------------------------
// Discovery and the device list

py::object scan_devices_only(py::object self) {
  // Asks each plugin for its devices and joins the answers. The addresses are worked out once,
  // before the loop, and shared by the plugins that accept them.
  py::list addresses = tcpip_addresses(self);
  py::list found;
  for (auto [name, plugin] : py::reinterpret_borrow<py::dict>(self.attr("plugins"))) {
    try {
      py::object scan = support::getattr_or(plugin, "scan", py::none());
      if (scan.is_none() || !PyCallable_Check(scan.ptr())) continue;
      py::object answer =
          takes_existing_ips(scan) ? scan("existing_device_ips"_a = addresses) : scan();
      // scan_items finishes before anything is appended, so a plugin whose generator fails halfway
      // adds nothing, and the next plugin still runs.
      for (py::handle item : scan_items(answer)) found.append(item);
    } catch (py::error_already_set &caught) {
      if (!is_ordinary(caught)) throw;
    }
  }
  return found;
}

// Gathers hints from devices.txt and the device directory, resolves each to a driver object and
// writes one record per device. Discovery runs first, through online_sns, because each record
// needs its online status.
py::object get_devices_list_by_group(py::object self, py::object /*auto_connect*/) {
  py::set online = online_sns(self);
  py::list records;
  // dev_sn and the returned value are the same list, filled below; select_devices later reads it
  // as the group's current devices.
  self.attr("dev_sn") = records;

  std::vector<std::pair<py::object, py::object>> hints;  // (hint, modified)
  py::set gathered;
  auto gather = [&](py::object hint, py::object modified) {
    // The first source to name a hint wins. devices.txt is read first, so its order leads the
    // list, and its hints carry 0.0 in place of a file time.
    if (gathered.contains(hint)) return;
    gathered.add(hint);
    hints.emplace_back(std::move(hint), std::move(modified));
  };
  for (py::handle sn : self.attr("_read_group_devices_txt_sns")()) {
    gather(py::reinterpret_borrow<py::object>(sn), py::float_(0.0));
  }
  if (support::truth(os_path("isdir")(self.attr("group_dev_dir")))) {
    for (auto &[hint, path] : group_device_files(self)) {
      gather(hint, py::float_(os_path("getmtime")(path)));
    }
  }

  py::list errors;
  py::set listed;
  for (auto &[hint, modified] : hints) {
    py::object device;
    py::str sn;
    try {
      device = self.attr("get_dev_obj")(hint);
      sn = trimmed_text(device.attr("sn"));
      // Different hints can lead to one device: "ab12" in devices.txt and the file AB12.json are
      // two hints but one driver object, so the second is dropped here by its serial number.
      if (py::len(sn) == 0 || listed.contains(sn)) continue;
      listed.add(sn);
    } catch (py::error_already_set &caught) {
      if (!is_ordinary(caught)) throw;
      // A device that cannot be loaded costs only its own record; the messages are collected and
      // printed together after the loop.
      errors.append(py::str("Device sn_hint ") + py::repr(hint) + py::str(": ") +
                    error_text(caught));
      continue;
    }
    try {
      // An object taken from dev_obj may be older than its file, so it is asked to load the file
      // again before its fields are copied. If that fails, the device is still listed with what
      // the object holds.
      device.attr("load_file")();
    } catch (py::error_already_set &caught) {
      if (!is_ordinary(caught)) throw;
    }
    py::dict parameters = record_parameters(device);
    const bool is_online = online.contains(lower(sn));
    py::dict status;
    status["status"] = is_online ? "online" : "offline";
    status["data"] = py::dict();
    py::dict record;
    record["sn"] = sn;
    record["modified"] = modified;
    record["name"] = device.attr("name");
    record["model"] = device.attr("model");
    record["status"] = status;
    record["parameters"] = parameters;
    records.append(record);
  }
  if (py::len(errors) > 0) {
    support::print(py::str("[DeviceRegistry] Error reading device files (ignored):\n") +
                   py::str("\n").attr("join")(errors));
  }
  return records;
}

// Offers each discovered device to add_device once and returns those it accepted. "total" counts
// the raw answers: three items of which two share a serial number give a total of 3 and at most
// two devices.
py::object scan(py::object self) {
  py::object found = self.attr("_scan_devices_only")();
  py::set known;
  // Taken before any device is added, so added_to_group says whether the group had a device file
  // for that serial number when the scan began.
  for (auto &[hint, path] : group_device_files(self)) known.add(hint);
  py::set seen;
  py::list accepted;
  for (py::handle item : found) {
    try {
      py::object sn = item[py::str("sn")];
      if (seen.contains(sn)) continue;
      // Marked before add_device is tried, so a later duplicate is skipped even if the first one
      // was refused. An item without "sn" raises above and is passed over.
      seen.add(sn);
      item[py::str("added_to_group")] = py::bool_(known.contains(sn));
      if (support::truth(self.attr("add_device")(item))) accepted.append(item);
    } catch (py::error_already_set &caught) {
      if (!is_ordinary(caught)) throw;
    }
  }
  py::dict result;
  result["devices"] = accepted;
  result["total"] = py::len(found);
  return result;
}

// ---------------------------------------------------------------------------------------
// Adding, selecting and deleting devices

py::object add_device(py::object self, py::object device) {
  support::require_exact(device, &PyDict_Type, "device");
  // A missing field raises ValueError to the caller. Failures inside the try below are printed and
  // reported as False, so callers meet two kinds of failure.
  for (const char *key : {"name", "sn", "create_uid"}) {
    if (!support::contains(device, py::str(key))) {
      support::raise(PyExc_ValueError, "Missing required field");
    }
  }
  try {
    support::HeldLock held(self.attr("lock"));
    py::object sn = device[py::str("sn")];
    py::dict entry;
    entry["sn"] = sn;
    entry["name"] = device[py::str("name")];
    entry["model"] = device.attr("get")("model");
    entry["timestamp"] = py::int_(mod("datetime").attr("now")().attr("timestamp")());
    entry["create_uid"] = device[py::str("create_uid")];
    self.attr("device_index")[sn] = entry;
    self.attr("_save_device_index")();
    // Only the presence of group_name matters here, not its value. Without it the work ends with
    // the index entry; with it the device also gets a driver object, its parameters and a
    // refreshed device list.
    if (!support::contains(device, py::str("group_name"))) return py::bool_(true);

    py::object driver =
        self.attr("create_dev_obj")(sn, device[py::str("model")], device[py::str("name")]);
    py::dict parameters;
    if (support::contains(device, py::str("parameters"))) {
      for (py::handle item : device[py::str("parameters")].attr("items")()) {
        parameters[item[py::int_(0)]] = item[py::int_(1)];
      }
    }
    // The top-level fields only fill gaps: with name "Y" on the device and "X" in its parameters,
    // "X" is pushed.
    for (const char *key : {"name", "model", "sn"}) {
      if (support::contains(device, py::str(key)) && !parameters.contains(key)) {
        parameters[key] = device[py::str(key)];
      }
    }
    if (!parameters.contains("enable")) parameters["enable"] = py::bool_(true);
    push_parameters(driver, py::list(parameters.attr("keys")()),
                    py::list(parameters.attr("values")()));
    self.attr("get_devices_list_by_group")();
  } catch (py::error_already_set &caught) {
    if (!is_ordinary(caught)) throw;
    support::HandlingScope scope(caught);
    support::print(py::str("Add device failed: ") + error_text(caught));
    return py::bool_(false);
  }
  return py::bool_(true);
}

// Works on the difference to the last listing: with A and B listed and [B, C] requested, C is
// created, A is removed and B is left alone. Additions come first, so an error while creating a
// device surfaces before any file is deleted.
py::object select_devices(py::object self, py::object sn_list) {
  support::require_exact(sn_list, &PyList_Type, "sn_list");
  py::set wanted(sn_list);
  py::set current;
  py::list current_order;
  for (py::handle record : self.attr("dev_sn")) {
    py::object sn = record[py::str("sn")];
    if (!current.contains(sn)) current_order.append(sn);
    current.add(sn);
  }
  py::set added;
  for (py::handle sn : sn_list) {
    if (current.contains(sn) || added.contains(sn)) continue;
    added.add(sn);
    // The entry carries the parameters of the device file, if one exists. A serial number that the
    // index does not know is skipped without an error.
    py::object entry = self.attr("_get_device_from_table")(sn);
    if (!support::truth(entry)) continue;
    py::object device = self.attr("create_dev_obj")(sn, "model"_a = entry.attr("get")("model"),
                                                    "name"_a = entry.attr("get")("name"));
    py::object parameters = entry.attr("get")("parameters");
    if (!support::truth(parameters)) continue;
    py::list names(parameters.attr("keys")());
    py::list values(parameters.attr("values")());
    if (!names.contains("enable")) {
      names.append("enable");
      values.append(py::bool_(true));
    }
    push_parameters(device, names, values);
  }
  for (py::handle sn : current_order) {
    if (wanted.contains(sn)) continue;
    // Only a serial number that can name a file is turned into a path; the index entry is removed
    // either way.
    if (names_file(sn)) {
      py::object path = group_device_file(self, sn);
      if (exists(path)) mod("os").attr("remove")(path);
    }
    // Taken anew for each removed device and released at the end of the pass, so it covers the
    // index change and its saving but not the file removal.
    support::HeldLock held(self.attr("lock"));
    py::object index = self.attr("device_index");
    if (support::contains(index, sn)) {
      index.attr("__delitem__")(sn);
      self.attr("_save_device_index")();
    }
  }
  self.attr("get_devices_list_by_group")();
  return py::bool_(true);
}

py::object delete_device(py::object self, py::object sn) {
  support::require_exact(sn, &PyUnicode_Type, "sn");
  support::HeldLock held(self.attr("lock"));
  // Becomes true if the file or the index entry was removed. A file that cannot be deleted is
  // reported by a print, and the index entry is still dropped.
  bool deleted = false;
  if (names_file(sn)) {
    py::object path = group_device_file(self, sn);
    if (exists(path)) {
      try {
        mod("os").attr("remove")(path);
        deleted = true;
      } catch (py::error_already_set &caught) {
        if (!is_ordinary(caught)) throw;
        support::HandlingScope scope(caught);
        support::print(py::str("Failed to remove device file: ") + error_text(caught));
      }
    }
  }
  py::object index = self.attr("device_index");
  if (support::contains(index, sn)) {
    index.attr("__delitem__")(sn);
    self.attr("_save_device_index")();
    deleted = true;
  }
  return py::bool_(deleted);
}

py::object update_device_file(py::object self, py::object sn, py::object update_data) {
  support::require_exact(sn, &PyUnicode_Type, "sn");
  support::require_exact(update_data, &PyDict_Type, "update_data");
  py::list keys(update_data.attr("keys")());
  py::list values(update_data.attr("values")());
  // A direct lookup under the exact serial number: unlike get_dev_obj, it neither trims nor
  // ignores case, and it does not load a device from its file.
  py::object device = self.attr("dev_obj")[sn];
  if (device.is_none()) raise_no_device(self, sn);
  device.attr("update_device_file")(keys, values);
  return py::bool_(true);
}

}  // namespace solvarin::device_registry
