// The studio's channel map of a device group (channel_mapping.json in the group's directory
// under the host cache directory) and its merge into the device registry's routing.
//
// Reading is tolerant: a missing, unreadable or malformed file is the empty document. The
// merge lays every accepted leaf of one space's map over the registry's three routing maps
// and records it as a row of the registry's "channel_mapping" table. The registry is only
// read and written through its attributes; this module imports nothing of it.
#include <solvarin/support.hpp>

#include <optional>
#include <string>

namespace py = pybind11;
namespace support = solvarin::support;
using namespace pybind11::literals;

namespace {

// This module's own name. cache_dir() looks get_cache_dir up here, where the module init binds it,
// and not in the module that defines it.
constexpr const char *kModule = "solvarin_host_client.utils.group_channel_layout";
constexpr const char *kFileName = "channel_mapping.json";
constexpr const char *kEnvSpaceId = "SOLVARIN_GROUP_SPACE_ID";
constexpr const char *kEnvSpaceName = "SOLVARIN_GROUP_SPACE_NAME";
constexpr const char *kEnvMappingGroup = "SOLVARIN_CHANNEL_MAPPING_GROUP";
// A registry with this group name gets no mapping directory from
// resolve_channel_mapping_group_dir. The name has no special meaning for
// load_channel_mapping_document_for_group or in the environment variable.
constexpr const char *kLocalDevices = "local_devices";
constexpr const char *kTable = "channel_mapping";

// get_cache_dir answers None while no cache directory is configured, and os.path.join raises
// TypeError for None, so the functions that join onto this result need a configured one.
py::object cache_dir() {
  return support::module_attr(kModule, "get_cache_dir")();
}

py::object join(py::handle a, py::handle b) {
  return support::module_attr("os.path", "join")(a, b);
}

// The test is against the abstract Mapping, so mapping types other than dict pass, while text,
// lists and None do not.
bool is_mapping(py::handle value) {
  return support::is_instance(value, support::module_attr("collections.abc", "Mapping"));
}

py::str strip(py::handle text) {
  return py::str(text).attr("strip")();
}

// The trimmed value of an environment variable, empty when unset.
py::str env_text(const char *name) {
  // A variable holding only blanks comes out empty, so the callers treat it like an unset one.
  return strip(support::module_attr("os", "environ").attr("get")(name, ""));
}

// The text form of a value in which every false value counts as empty text, trimmed.
py::str text_or_empty(py::handle value) {
  // The number 0 becomes empty text, while the text "0" is true in Python and stays "0".
  return support::truth(value) ? strip(py::str(value)) : py::str("");
}

// Built anew at each call, so a caller that changes its document does not change another's.
py::dict empty_document() {
  py::dict doc;
  doc["spaces"] = py::dict();
  return doc;
}

// ---------------------------------------------------------------------------------------
// The document

py::object channel_mapping_file_path(py::object group_dir) {
  support::require_exact(group_dir, &PyUnicode_Type, "group_dir");
  return join(group_dir, py::str(kFileName));
}

py::dict load_channel_mapping_document(py::object group_dir) {
  py::object path = channel_mapping_file_path(group_dir);
  // A missing file or a directory of that name ends here. A file that vanishes before the open
  // below raises an OSError, which gives the same empty document.
  if (!support::truth(support::module_attr("os.path", "isfile")(path))) return empty_document();
  py::object parsed;
  try {
    py::object file =
        py::module_::import("builtins").attr("open")(path, "r", "encoding"_a = "utf-8");
    py::object text;
    try {
      text = file.attr("read")();  // a UnicodeDecodeError goes to the caller
    } catch (...) {
      // The C++ exception holds the Python error, so close() can be called here and the rethrow
      // still passes on the read's own error.
      file.attr("close")();
      throw;
    }
    file.attr("close")();
    parsed = support::module_attr("json", "loads")(text);
  } catch (py::error_already_set &e) {
    // JSONDecodeError is named rather than its base ValueError, because UnicodeDecodeError is a
    // ValueError too and has to reach the caller.
    if (support::matches(e, PyExc_OSError) ||
        support::matches(e, support::module_attr("json", "JSONDecodeError"))) {
      return empty_document();
    }
    throw;
  }
  // Valid JSON can still be a list, a number or null at the top, or have no object under "spaces";
  // both cases count as malformed. Other top-level members are not carried into the result.
  if (!py::isinstance<py::dict>(parsed)) return empty_document();
  py::object spaces = parsed.attr("get")("spaces");
  if (!py::isinstance<py::dict>(spaces)) return empty_document();
  py::dict doc;
  doc["spaces"] = support::copy_dict(spaces);
  return doc;
}

py::dict load_channel_mapping_document_for_group(py::object device_group_name) {
  support::require_exact_or_none(device_group_name, &PyUnicode_Type, "device_group_name");
  py::str name = text_or_empty(device_group_name);
  py::object dir = cache_dir();
  // With no name, or a blank one, the file is looked for in the cache directory itself.
  if (py::len(name) > 0) dir = join(dir, name);
  return load_channel_mapping_document(dir);
}

// The environment variable wins over the registry's own group name, even when it holds
// "local_devices". Without it, a registry whose group name is absent, blank or "local_devices"
// gives None, so no file applies.
py::object resolve_channel_mapping_group_dir(py::object dm) {
  py::str chosen = env_text(kEnvMappingGroup);
  if (py::len(chosen) > 0) return join(cache_dir(), chosen);
  py::str name = text_or_empty(support::getattr_or(dm, "device_group_name", py::none()));
  if (py::len(name) == 0 || name.equal(py::str(kLocalDevices))) return py::none();
  return join(cache_dir(), name);
}

// Id and name are settled independently, so they can come from different sources: with the
// argument 7 for the id, no name argument and "Lab" in the name variable, the result is (7,
// "Lab").
py::tuple resolve_space_for_mapping(py::object space_id, py::object space_name) {
  space_id = support::real_as_int_or_none(space_id, "space_id");
  support::require_exact_or_none(space_name, &PyUnicode_Type, "space_name");
  py::str env_id = env_text(kEnvSpaceId);
  if (space_id.is_none() && py::len(env_id) > 0) {
    try {
      // Base 10 is explicit, so text such as "0x10" raises ValueError. An id that does not parse
      // is dropped and leaves the id None instead of stopping the caller.
      space_id = py::module_::import("builtins").attr("int")(env_id, 10);
    } catch (py::error_already_set &e) {
      if (!support::matches(e, PyExc_ValueError)) throw;
    }
  }
  py::str env_name = env_text(kEnvSpaceName);
  // A blank name argument counts as not given, so the environment can fill it in.
  if ((space_name.is_none() || py::len(strip(space_name)) == 0) && py::len(env_name) > 0) {
    space_name = env_name;
  }
  py::object name = py::none();
  // The name returned is therefore either None or trimmed, non-empty text.
  if (!space_name.is_none() && py::len(strip(space_name)) > 0) name = strip(space_name);
  return py::make_tuple(space_id, name);
}

// The trimmed name, or nothing for none or blank text.
std::optional<py::str> trimmed_name(py::handle space_name) {
  if (space_name.is_none()) return std::nullopt;
  py::str name = strip(space_name);
  if (py::len(name) == 0) return std::nullopt;
  return name;
}

// The prefix keeps ids and names apart: id 5 gives "id:5", while a space named "5" gives "n:5".
py::str id_key(py::handle space_id) {
  return py::str("id:") + py::str(space_id);
}

// The id decides alone when there is one. (5, "Lab") gives "id:5", (None, " Lab ") gives "n:Lab"
// and (None, " ") gives "n:origin", which is also the key of a space named "origin". The prefixes
// must stay in step with those extract_channel_map_for_space looks up.
py::str channel_map_storage_key_canonical(py::object space_id, py::object space_name) {
  space_id = support::real_as_int_or_none(space_id, "space_id");
  support::require_exact_or_none(space_name, &PyUnicode_Type, "space_name");
  if (!space_id.is_none()) return id_key(space_id);
  if (auto name = trimmed_name(space_name)) return py::str("n:") + *name;
  return py::str("n:origin");
}

// Tries the id's bucket, then the name's, and returns the first usable map. The map is the
// document's own object, not a copy, so changing it changes the document.
py::object extract_channel_map_for_space(py::object doc, py::object space_id,
                                         py::object space_name) {
  space_id = support::real_as_int_or_none(space_id, "space_id");
  support::require_exact_or_none(space_name, &PyUnicode_Type, "space_name");
  py::object spaces = doc.attr("get")("spaces");
  if (!is_mapping(spaces)) return py::dict();
  py::list candidates;
  if (!space_id.is_none()) candidates.append(id_key(space_id));
  if (auto name = trimmed_name(space_name)) candidates.append(py::str("n:") + *name);
  // The origin bucket is tried only when neither id nor name was given. An id without a bucket
  // yields an empty map, never origin's.
  if (py::len(candidates) == 0) candidates.append("n:origin");
  for (py::handle key : candidates) {
    if (!support::contains(spaces, key)) continue;
    py::object entry = spaces[key];
    // A malformed bucket does not end the search; the next candidate is tried. An empty map is
    // still a mapping, so it is returned and hides a filled one under the name.
    if (!is_mapping(entry)) continue;
    py::object map = entry.attr("get")("map");
    if (is_mapping(map)) return map;
  }
  return py::dict();
}

// ---------------------------------------------------------------------------------------
// The merge

py::object normalize_channel_mapping_leaf(py::object cell) {
  // A leaf is taken whole or not at all. Values may be numbers: device_channel 3 becomes "3", but
  // the number 0 counts as empty and rejects the leaf. channel_group is required as well, although
  // the merge does not read it afterwards. Members other than the three are dropped.
  if (cell.is_none() || py::isinstance<py::str>(cell) || !is_mapping(cell)) return py::none();
  py::dict leaf;
  for (const char *member : {"device_sn", "channel_group", "device_channel"}) {
    py::str text = text_or_empty(cell.attr("get")(member));
    if (py::len(text) == 0) return py::none();
    leaf[member] = text;
  }
  return leaf;
}

// The registry key that `sn_raw` names (an exact key first, else the first key equal to it
// when both are trimmed and lower-cased), with the text under which it is reported.
struct DeviceKey {
  // The registry's own key, to be used for indexing dev_obj. It can differ from the text: for an
  // integer key 123 the text is "123".
  py::object key;
  py::str text;
};

std::optional<DeviceKey> find_device(py::handle dm, py::handle sn_raw) {
  py::str wanted = sn_raw.is_none() ? py::str("") : strip(py::str(sn_raw));
  if (py::len(wanted) == 0) return std::nullopt;
  py::object devices = dm.attr("dev_obj");
  // The exact look-up comes first, so that of two keys differing only in case the one written as
  // asked is chosen.
  if (support::contains(devices, wanted)) return DeviceKey{wanted, wanted};
  py::object folded = wanted.attr("lower")();
  // Without an exact match the keys are scanned in the registry's order and the first match wins:
  // " ab12 " finds the key "AB12" and is reported as "AB12".
  for (py::handle key : devices) {
    py::str text = strip(py::str(key));
    if (text.attr("lower")().equal(folded)) {
      // The loop only borrows the key, so the result takes a reference of its own to outlive the
      // iteration.
      return DeviceKey{py::reinterpret_borrow<py::object>(key), text};
    }
  }
  return std::nullopt;
}

// The answer is the trimmed text, which need not be usable as a key of dev_obj; the merge indexes
// with found->key instead.
py::object resolve_device_sn_in_manager(py::object dm, py::object sn_raw) {
  auto found = find_device(dm, sn_raw);
  return found ? py::object(found->text) : py::object(py::none());
}

// The type is checked but does not enter the key: ("qubit", "q0", "_xy") gives "q0_xy". The same
// id and logical name under another type give the same key.
py::str studio_control_channel_key(py::object entity_type, py::object entity_id,
                                   py::object logical) {
  support::require_exact(entity_type, &PyUnicode_Type, "entity_type");
  support::require_exact(entity_id, &PyUnicode_Type, "entity_id");
  support::require_exact(logical, &PyUnicode_Type, "logical");
  return py::str(entity_id + logical);
}

// The device must offer sn, name, model and a parameters object with get(). An address or port
// that is absent or false, such as port 0, is recorded as empty text.
py::dict channel_mapping_row(py::handle control_channel, py::handle device, py::handle leaf) {
  py::object parameters = device.attr("parameters");
  py::dict row;
  row["control_channel"] = control_channel;
  row["device_sn"] = py::str(device.attr("sn"));
  row["name"] = py::str(device.attr("name"));
  row["model"] = py::str(device.attr("model"));
  py::object addr = parameters.attr("get")("addr"), port = parameters.attr("get")("port");
  row["address"] = support::truth(addr) ? py::str(addr) : py::str("");
  row["port"] = support::truth(port) ? py::str(port) : py::str("");
  row["device_channel"] = leaf[py::str("device_channel")];
  return row;
}

// Walks entity type, entity id and logical channel, skipping any level that is not a mapping. The
// routing maps are changed in place and not cleared first, so routes the studio map does not
// mention stay. An error that escapes midway leaves the earlier leaves applied.
long merge_studio_channel_map_into_device_registry(py::object dm, py::object studio_map,
                                                   py::object json_db) {
  long count = 0;
  if (!support::truth(studio_map)) return 0;
  for (py::handle type_item : studio_map.attr("items")()) {
    py::object entity_type = type_item[py::int_(0)], entities = type_item[py::int_(1)];
    if (!is_mapping(entities)) continue;
    for (py::handle entity_item : entities.attr("items")()) {
      py::object entity_id = entity_item[py::int_(0)], channels = entity_item[py::int_(1)];
      if (!is_mapping(channels)) continue;
      for (py::handle channel_item : channels.attr("items")()) {
        py::object logical = channel_item[py::int_(0)];
        py::object leaf = normalize_channel_mapping_leaf(channel_item[py::int_(1)]);
        if (leaf.is_none()) continue;
        py::object serial = leaf[py::str("device_sn")];
        auto found = find_device(dm, serial);
        if (!found) {
          support::print(py::str("[channel_mapping.json] skip ") + py::str(entity_type) +
                         py::str(".") + py::str(entity_id) + py::str(".") + py::str(logical) +
                         py::str(": unknown device_sn ") + py::repr(serial));
          continue;
        }
        py::object device = dm.attr("dev_obj")[found->key];
        // Keys of the map need not be text, while the key function demands it, hence the
        // conversions.
        py::str control =
            studio_control_channel_key(py::str(entity_type), py::str(entity_id), py::str(logical));
        py::object device_channel = leaf[py::str("device_channel")];
        // Later leaves overwrite earlier ones. If two controls name the same device_channel, both
        // keep their forward entry, but the reverse map names only the later one.
        dm.attr("ctrl_to_dev_chl")[control] = device_channel;
        dm.attr("dev_chl_to_ctrl")[device_channel] = control;
        py::object routed = dm.attr("ctrl_to_dev_obj");
        // A disabled device keeps its channel names in the two maps above but gets no object
        // route. Removing an existing one stops the control from still reaching the device it was
        // routed to before; the membership test avoids a KeyError when there was none.
        if (support::truth(device.attr("enable"))) {
          routed[control] = device;
        } else if (support::contains(routed, control)) {
          routed.attr("__delitem__")(control);
        }
        // Counted before the insert, so leaves of disabled devices and leaves whose row could not
        // be stored are included.
        ++count;
        if (json_db.is_none()) continue;
        try {
          // The row is built inside the try as well, so a device lacking one of the attributes it
          // reads costs only the row, not the merge.
          json_db.attr("insert")(kTable, channel_mapping_row(control, device, leaf));
        } catch (py::error_already_set &e) {
          // KeyboardInterrupt and SystemExit do not derive from Exception and so still end the
          // merge.
          if (!support::matches(e, PyExc_Exception)) throw;
          support::print(py::str("[channel_mapping.json] json_db insert: ") + py::str(e.value()));
        }
      }
    }
  }
  return count;
}

}  // namespace

SOLVARIN_MODULE(group_channel_layout, m) {
  // Binds the name cache_dir() looks up in this module; without it every function that needs the
  // cache directory would fail.
  support::import_names(m, "solvarin_host_client.utils.local", {"get_cache_dir"});
  m.attr("GROUP_CHANNEL_LAYOUT_FILENAME") = kFileName;
  m.attr("ENV_GROUP_SPACE_ID") = kEnvSpaceId;
  m.attr("ENV_GROUP_SPACE_NAME") = kEnvSpaceName;
  m.attr("ENV_CHANNEL_MAPPING_GROUP") = kEnvMappingGroup;
  m.attr("UTILITY_LOCAL_DEVICES_GROUP_NAME") = kLocalDevices;

  support::def(m, "channel_mapping_file_path", &channel_mapping_file_path,
               "The path of channel_mapping.json in `group_dir`.", py::arg("group_dir"));
  support::def(m, "load_channel_mapping_document", &load_channel_mapping_document,
               "The studio channel map document of `group_dir`: {\"spaces\": {...}}, empty when "
               "the file is missing, unreadable or malformed.",
               py::arg("group_dir"));
  support::def(m, "load_channel_mapping_document_for_group",
               &load_channel_mapping_document_for_group,
               "The document of a device group's directory under the host cache directory.",
               py::arg("device_group_name"));
  py::object resolve_dir = support::def(
      m, "resolve_channel_mapping_group_dir", &resolve_channel_mapping_group_dir,
      "The directory whose channel_mapping.json applies to the registry `dm`, or None.",
      py::arg("dm"));
  support::def(m, "resolve_space_for_mapping", &resolve_space_for_mapping,
               "The (space id, space name) to map: the arguments, else the environment.",
               py::arg("space_id") = py::none(), py::arg("space_name") = py::none());
  support::def(m, "channel_map_storage_key_canonical", &channel_map_storage_key_canonical,
               "The bucket key of a space: \"id:<id>\", \"n:<name>\" or \"n:origin\".",
               py::arg("space_id"), py::arg("space_name"));
  support::def(m, "extract_channel_map_for_space", &extract_channel_map_for_space,
               "The channel map of one space in the document, or an empty mapping.", py::arg("doc"),
               py::arg("space_id"), py::arg("space_name"));
  support::def(m, "normalize_channel_mapping_leaf", &normalize_channel_mapping_leaf,
               "A leaf with non-empty trimmed device_sn, channel_group and device_channel, or "
               "None.",
               py::arg("cell"));
  py::object resolve_sn =
      support::def(m, "resolve_device_sn_in_manager", &resolve_device_sn_in_manager,
                   "The serial under which the registry holds the device `sn_raw` names, or None.",
                   py::arg("dm"), py::arg("sn_raw"));
  support::def(m, "studio_control_channel_key", &studio_control_channel_key,
               "The control channel name: the entity id followed by the logical channel name.",
               py::arg("entity_type"), py::arg("entity_id"), py::arg("logical"));
  py::object merge = support::def(
      m, "merge_studio_channel_map_into_device_registry",
      &merge_studio_channel_map_into_device_registry,
      "Lays the studio channel map over the registry's routing and records each applied leaf "
      "in its \"channel_mapping\" table; returns the number of leaves applied.",
      py::arg("dm"), py::arg("studio_map"), py::kw_only(), py::arg("json_db") = py::none());

  // The registry is named in annotations only: this module never imports it.
  for (py::handle fn : {resolve_dir, resolve_sn, merge}) {
    // Each function gets a dict of its own, and the assignment replaces its annotations as a
    // whole. The type is given as text, which needs no import.
    py::dict annotations;
    annotations["dm"] = "DeviceRegistry";
    fn.attr("__annotations__") = annotations;
  }
}
