// The routing maps of a group and its channel-mapping table file: the devices' own channel
// maps, then the studio's map of the experiment space laid over them.
#include "registry.hpp"

#include <array>

namespace solvarin::device_registry {

using namespace pybind11::literals;

namespace {

constexpr const char *kTable = "channel_mapping";
constexpr std::array<const char *, 7> kColumns = {
    "control_channel", "device_sn", "name", "model", "address", "port", "device_channel"};

// The table store of the file; a damaged file gives an empty store of the same name (the
// store has printed why), which the first write replaces.
py::object open_store(py::handle path) {
  py::object store_type = mod("JSONDatatable");
  try {
    return store_type(path);
  } catch (py::error_already_set &caught) {
    if (!is_ordinary(caught)) throw;
  }
  py::object store = store_type.attr("__new__")(store_type);
  store.attr("filename") = path;
  store.attr("tables") = py::dict();
  return store;
}

void create_table(py::handle store) {
  py::object column = mod("Column");
  py::list columns;
  for (const char *name : kColumns) {
    columns.append(column(name, "string", false, false, "default"_a = ""));
  }
  store.attr("create_table")(kTable, columns);
}

// "addr" or "port" of a device's parameters as text; "" when it is absent.
py::str parameter_text(py::handle parameters, const char *key) {
  if (!support::contains(parameters, py::str(key))) return py::str("");
  return py::str(parameters[py::str(key)]);
}

void map_device_channels(py::handle self, py::handle store) {
  py::object ctrl_to_dev_chl = self.attr("ctrl_to_dev_chl");
  py::object dev_chl_to_ctrl = self.attr("dev_chl_to_ctrl");
  py::object ctrl_to_dev_obj = self.attr("ctrl_to_dev_obj");
  py::object insert = store.attr("insert");
  for (auto [sn, device] : py::reinterpret_borrow<py::dict>(self.attr("dev_obj"))) {
    if (device.is_none()) continue;
    py::object parameters = device.attr("parameters");
    if (!support::contains(parameters, py::str("channel_map"))) continue;
    for (py::handle item : parameters[py::str("channel_map")].attr("items")()) {
      py::object channel = item[py::int_(0)];
      py::object ctrl = item[py::int_(1)];
      ctrl_to_dev_chl[ctrl] = channel;
      dev_chl_to_ctrl[channel] = ctrl;
      // A disabled device's entry takes the channel from an enabled one too: commands for
      // it must not reach a device whose channel map no longer names it.
      if (support::truth(device.attr("enable"))) {
        ctrl_to_dev_obj[ctrl] = device;
      } else {
        ctrl_to_dev_obj.attr("pop")(ctrl, py::none());
      }
      py::dict row;
      row["control_channel"] = ctrl;
      row["device_sn"] = py::str(device.attr("sn"));
      row["name"] = py::str(device.attr("name"));
      row["model"] = py::str(device.attr("model"));
      row["address"] = parameter_text(parameters, "addr");
      row["port"] = parameter_text(parameters, "port");
      row["device_channel"] = channel;
      insert(kTable, row);
    }
  }
}

std::pair<py::object, py::object> unpack_pair(py::handle pair) {
  py::list items(py::reinterpret_borrow<py::object>(pair));
  if (py::len(items) != 2) {
    support::raise(
        PyExc_ValueError,
        py::str("expected a pair (space id, space name), got {}").format(py::len(items)));
  }
  return {items[0], items[1]};
}

void merge_studio_map(py::handle self, py::handle store, py::handle space_id,
                      py::handle space_name) {
  try {
    py::module_ layout = py::module_::import("solvarin_host_client.utils.group_channel_layout");
    py::object directory = layout.attr("resolve_channel_mapping_group_dir")(self);
    if (!support::truth(directory)) return;
    auto [id, name] = unpack_pair(layout.attr("resolve_space_for_mapping")(space_id, space_name));
    py::object document = layout.attr("load_channel_mapping_document")(directory);
    py::object studio_map = layout.attr("extract_channel_map_for_space")(document, id, name);
    if (!support::truth(studio_map)) return;
    layout.attr("merge_studio_channel_map_into_device_registry")(self, studio_map,
                                                                 "json_db"_a = store);
  } catch (py::error_already_set &caught) {
    if (!is_ordinary(caught)) throw;
    support::HandlingScope scope(caught);
    support::print(py::str("[DeviceRegistry] channel_mapping.json merge skipped: ") +
                   error_text(caught));
  }
}

}  // namespace

py::object get_mapping_by_group(py::object self, py::object space_id, py::object space_name) {
  py::object id = support::real_as_int_or_none(space_id, "space_id");
  support::require_exact_or_none(space_name, &PyUnicode_Type, "space_name");
  py::object path = py::object(self.attr("group_dir")) + py::str("/") +
                    py::object(self.attr("device_group_name")) + py::str("_mapping.json");
  // A nested group ("lab/a") names its table file below a folder of its own.
  py::object folder = os_path("dirname")(path);
  if (!support::truth(os_path("isdir")(folder))) {
    mod("os").attr("makedirs")(folder, "exist_ok"_a = true);
  }
  py::object store = open_store(path);
  if (!support::contains(store.attr("tables"), py::str(kTable))) create_table(store);
  self.attr("ctrl_to_dev_chl").attr("clear")();
  self.attr("dev_chl_to_ctrl").attr("clear")();
  self.attr("ctrl_to_dev_obj").attr("clear")();
  store.attr("clear_table")(kTable);
  map_device_channels(self, store);
  merge_studio_map(self, store, id, space_name);
  store.attr("save")();
  return read_json_file(path);
}

}  // namespace solvarin::device_registry
