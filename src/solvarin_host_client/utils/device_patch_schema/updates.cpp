// The form's edits as an update dictionary: collation of patches, the check of their keys,
// completion from the device's state, placeholders for keys a snapshot lacks, and the
// refresh and transport form of a built form.
#include "common.hpp"

namespace solvarin::device_patch_schema {

using namespace solvarin::support::literals;

namespace {

// `table.setdefault(key, {})`.
py::dict entry_dict(py::dict &table, py::handle key) {
  if (!table.contains(key)) table[key] = py::dict();
  return table[key];
}

bool applicable_is_false(py::handle binding) {
  return get(binding, "applicable"_n).ptr() == Py_False;
}

// Compound axes or map entries laid over the whole value a "top_key" patch gave the key.
void assemble_overlays(py::dict &result, const py::dict &patched) {
  for (auto entry : patched) {
    if (!PyUnicode_Check(entry.first.ptr())) {
      PyErr_Format(PyExc_TypeError, "Binding key must be a string, got %.200s",
                   Py_TYPE(entry.first.ptr())->tp_name);
      throw py::error_already_set();
    }
    py::object previous = py::none();
    if (result.contains(entry.first)) {
      previous = result[entry.first];
      if (PyDict_DelItem(result.ptr(), entry.first.ptr()) < 0) throw py::error_already_set();
    }
    result[entry.first] = overlay(is_dict(previous) ? previous : py::dict(), entry.second);
  }
}

// The channels of `existing` (dictionaries copied, anything else emptied) with the patched
// fields written over them.
py::dict assemble_channels(py::handle existing, const py::dict &patched) {
  py::dict channels;
  if (is_dict(existing)) {
    for (auto entry : py::reinterpret_borrow<py::dict>(existing)) {
      channels[entry.first] =
          is_dict(entry.second) ? overlay(entry.second, py::dict()) : py::dict();
    }
  }
  for (auto entry : patched) {
    py::dict target = entry_dict(channels, entry.first);
    if (PyDict_Update(target.ptr(), entry.second.ptr()) < 0) throw py::error_already_set();
  }
  return channels;
}

}  // namespace

py::dict collate_updates_from_bindings(py::handle patches) {
  if (!PyList_CheckExact(patches.ptr())) wrong_type("patches", "list", patches);
  py::dict result, channel_fields, channel_scalars, axes, maps;
  py::list list = py::reinterpret_borrow<py::list>(patches);
  for (size_t i = 0; i < list.size(); ++i) {
    py::object patch = list[i];
    if (patch.is_none()) {
      PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'get'");
      throw py::error_already_set();
    }
    if (!is_dict(patch)) {
      PyErr_Format(PyExc_TypeError, "Patch %zu must be a dict, got %.200s", i,
                   Py_TYPE(patch.ptr())->tp_name);
      throw py::error_already_set();
    }
    py::object binding = or_else(get(patch, "binding"_n), py::dict());
    py::object value = get(patch, "value"_n);
    py::object type = binding.attr("get")("type"_n);
    if (equals(type, "top_key")) {
      result[item(binding, "key"_n)] = value;
    } else if (equals(type, "compound_axis")) {
      py::object key = item(binding, "key"_n);
      entry_dict(axes, key)[item(binding, "axis"_n)] = value;
    } else if (equals(type, "map_entry")) {
      if (applicable_is_false(binding)) continue;
      py::object key = item(binding, "key"_n);
      entry_dict(maps, key)[item(binding, "map_key"_n)] = value;
    } else if (equals(type, "channel_field")) {
      if (applicable_is_false(binding)) continue;
      py::object channel = item(binding, "channel"_n);
      entry_dict(channel_fields, channel)[item(binding, "channel_field"_n)] = value;
    } else if (equals(type, "per_channel_scalar")) {
      if (applicable_is_false(binding)) continue;
      channel_scalars[item(binding, "channel"_n)] = value;
    }
  }
  assemble_overlays(result, axes);
  assemble_overlays(result, maps);
  if (!channel_fields.empty()) {
    result["channels"] = assemble_channels(get(result, "channels"_n), channel_fields);
  }
  if (!channel_scalars.empty()) {
    py::object existing = get(result, "channel_trigger_delay"_n);
    result["channel_trigger_delay"] =
        overlay(is_dict(existing) ? existing : py::dict(), channel_scalars);
  }
  return result;
}

namespace {

// The keys of a schema section; an absent or empty one gives none.
py::set section_keys(py::handle schema, py::handle section) {
  py::object specs = get(schema, section);
  py::set keys;
  if (support::truth(specs)) {
    for (py::handle key : specs.attr("keys")()) keys.add(key);
  }
  return keys;
}

}  // namespace

void validate_patches_against_schema(py::handle schema, py::handle updates,
                                     py::handle allow_persist, py::handle allow_update) {
  py::set persist = section_keys(schema, "persist_keys"_n);
  py::set update = section_keys(schema, "update_keys"_n);
  py::set allowed;
  if (support::truth(allow_persist)) {
    for (py::handle key : persist) allowed.add(key);
  }
  if (support::truth(allow_update)) {
    for (py::handle key : update) allowed.add(key);
  }
  py::tuple always = py::make_tuple("name", "model", "sn");
  for (py::handle key : updates) {
    if (support::contains(always, key) || support::contains(allowed, key)) continue;
    support::raise(PyExc_ValueError,
                   py::str("未知参数键 {!r}，不在本机 schema 的 persist/update 中").format(key));
  }
}

namespace {

// What `merge_updates_with_device_state` does with one structured value.
py::object merged_channels(py::handle updated, py::handle current) {
  py::dict merged;
  for (auto entry : py::reinterpret_borrow<py::dict>(current)) {
    merged[entry.first] = is_dict(entry.second) ? overlay(entry.second, py::dict()) : py::dict();
  }
  for (auto entry : py::reinterpret_borrow<py::dict>(updated)) {
    if (!merged.contains(entry.first)) merged[entry.first] = py::dict();
    if (is_dict(entry.second)) {
      py::object target = merged[entry.first];
      if (PyDict_Update(target.ptr(), entry.second.ptr()) < 0) throw py::error_already_set();
    } else {
      merged[entry.first] = entry.second;
    }
  }
  return merged;
}

py::object merged_value(py::handle spec, py::handle kind, py::handle updated, py::handle current) {
  const bool both_dicts = is_dict(updated) && is_dict(current);
  if (equals(kind, kCompound) || equals(kind, kSlots)) {
    return both_dicts ? overlay(current, updated) : py::reinterpret_borrow<py::object>(updated);
  }
  if (equals(kind, kMap) && is_list(get(spec, "keys"_n)) && both_dicts) {
    return overlay(current, updated);
  }
  if (equals(kind, kPerDeviceChannel) && both_dicts) return merged_channels(updated, current);
  if (equals(kind, kPerDeviceChannelScalar) && both_dicts) return overlay(current, updated);
  return py::reinterpret_borrow<py::object>(updated);
}

}  // namespace

py::dict merge_updates_with_device_state(py::handle updates, py::handle current,
                                         py::handle schema) {
  py::dict result = new_dict_of(updates);
  py::dict kinds;
  for (const char *section : {"persist_keys", "update_keys"}) {
    py::object specs = schema.attr("get")(section);
    if (!support::truth(specs)) continue;
    for (py::handle entry : specs.attr("items")()) kinds[entry[py::int_(0)]] = entry[py::int_(1)];
  }
  py::list entries = owned(PyDict_Items(result.ptr()));
  for (py::handle entry : entries) {
    py::object key = entry[py::int_(0)];
    py::object updated = entry[py::int_(1)];
    py::object spec = or_else(get(kinds, key), py::dict());
    py::object kind = or_else(spec.attr("get")("kind"_n), py::str(kScalar));
    py::object current_value = current.attr("get")(key);
    result[key] = merged_value(spec, kind, updated, current_value);
  }
  return result;
}

// ---------------------------------------------------------------------------------------
// Placeholders for declared update keys that a snapshot lacks

namespace {

// The spec's dtype as text, `fallback` when it is missing or false.
std::string dtype_text(py::handle spec, const char *fallback) {
  py::object dtype = get(spec, "dtype"_n);
  return support::truth(dtype) ? std::string(py::str(dtype)) : std::string(fallback);
}

py::object listed(py::handle spec, py::handle name) {
  return or_else(get(spec, name), py::list());
}

}  // namespace

py::object default_scalar_for_update_spec(py::handle spec) {
  const std::string dtype = dtype_text(spec, "");
  if (dtype == "bool") return py::bool_(false);
  if (dtype == "int") return py::int_(0);
  if (dtype == "float") return py::float_(0.0);
  if (dtype == "enum") return first_option(get(spec, "options"_n));
  return py::str("");
}

py::dict default_compound_or_slots(py::handle spec) {
  const std::string dtype = dtype_text(spec, "float");
  py::dict axes;
  for (py::handle axis : listed(spec, "axes"_n)) {
    py::object value;
    if (dtype == "enum") {
      value = first_option(get(spec, "options"_n));
    } else if (dtype == "int") {
      value = py::int_(0);
    } else if (dtype == "bool") {
      value = py::bool_(false);
    } else {
      value = py::float_(0.0);
    }
    axes[py::str(axis)] = value;
  }
  return axes;
}

py::dict default_map_from_spec(py::handle spec) {
  py::object keys = get(spec, "keys"_n);
  const std::string dtype = dtype_text(spec, "str");
  py::dict entries;
  if (!is_list(keys)) return entries;
  for (py::handle key : keys) {
    py::object value = dtype == "bool"    ? py::object(py::bool_(false))
                       : dtype == "int"   ? py::object(py::int_(0))
                       : dtype == "float" ? py::object(py::float_(0.0))
                                          : py::object(py::str(""));
    entries[py::str(key)] = value;
  }
  return entries;
}

py::dict default_per_device_channel(py::handle spec) {
  py::object channels = listed(spec, "device_channels"_n);
  py::object fields = listed(spec, "fields"_n);
  py::dict table;
  for (py::handle channel : channels) {
    py::dict values;
    for (py::handle field : fields) {
      py::str name(field);
      values[name] = std::string(name) == "Output" ? py::object(py::bool_(false))
                                                   : py::object(py::float_(0.0));
    }
    table[py::str(channel)] = values;
  }
  return table;
}

py::dict default_per_device_channel_scalar(py::handle spec) {
  const bool integers = dtype_text(spec, "float") == "int";
  py::dict table;
  for (py::handle channel : listed(spec, "device_channels"_n)) {
    table[py::str(channel)] = integers ? py::object(py::int_(0)) : py::object(py::float_(0.0));
  }
  return table;
}

namespace {

// The placeholder of one declared key by its kind; null for a kind that gets none.
py::object placeholder(py::handle spec) {
  py::object kind = or_else(get(spec, "kind"_n), py::str(kScalar));
  if (equals(kind, kScalar)) return default_scalar_for_update_spec(spec);
  if (equals(kind, kCompound) || equals(kind, kSlots)) return default_compound_or_slots(spec);
  if (equals(kind, kMap)) return default_map_from_spec(spec);
  if (equals(kind, kPerDeviceChannel)) return default_per_device_channel(spec);
  if (equals(kind, kPerDeviceChannelScalar)) return default_per_device_channel_scalar(spec);
  if (equals(kind, kPerAdcChannel)) {
    py::dict lists;
    for (py::handle channel : listed(spec, "device_channels"_n)) lists[channel] = py::list();
    return lists;
  }
  if (equals(kind, kJson)) return py::dict();
  return py::object();
}

}  // namespace

void ensure_update_keys_defaults(py::handle schema, py::handle data) {
  require_dict(data, "data");
  if (!is_mapping(schema)) return;
  py::object specs = get(schema, "update_keys"_n);
  if (!is_dict(specs)) return;
  py::dict snapshot = py::reinterpret_borrow<py::dict>(data);
  for (auto entry : py::reinterpret_borrow<py::dict>(specs)) {
    if (!is_mapping(entry.second)) continue;
    if (snapshot.contains(entry.first) && !py::object(snapshot[entry.first]).is_none()) continue;
    py::object value = placeholder(entry.second);
    if (value) snapshot[entry.first] = value;
  }
}

// ---------------------------------------------------------------------------------------
// Refreshing and compacting a built form

namespace {

// The entry under `key` itself when the dictionary holds it (even as None), else under its
// text form.
py::object entry_or_text_key(py::handle container, py::handle key) {
  if (has_key(container, key)) return item(container, key);
  return get(container, text_form(key));
}

// The snapshot's value under the binding's "key" (None when the key is None or absent).
py::object bound_value(py::handle values, py::handle binding) {
  py::object key = get(binding, "key"_n);
  return key.is_none() ? py::none() : get(values, key);
}

// The value a row's binding finds in the snapshot; null to leave the row as it is.
py::object refreshed_value(py::handle values, py::handle binding) {
  py::object type = get(binding, "type"_n);
  if (equals(type, "top_key")) {
    py::object key = get(binding, "key"_n);
    return key.is_none() ? py::object() : get(values, key);
  }
  if (equals(type, "compound_axis")) {
    py::object compound = bound_value(values, binding);
    py::object axis = get(binding, "axis"_n);
    return is_dict(compound) && !axis.is_none() ? get(compound, axis) : py::none();
  }
  if (equals(type, "map_entry")) {
    py::object map = bound_value(values, binding);
    py::object map_key = get(binding, "map_key"_n);
    return is_dict(map) && !map_key.is_none() ? entry_or_text_key(map, map_key) : py::none();
  }
  if (equals(type, "channel_field")) {
    py::object table = bound_value(values, binding);
    py::object channel = get(binding, "channel"_n);
    if (!is_dict(table) || channel.is_none()) return py::none();
    py::object fields = entry_or_text_key(table, channel);
    py::object field = get(binding, "channel_field"_n);
    return is_dict(fields) && !field.is_none() ? entry_or_text_key(fields, field) : py::none();
  }
  if (equals(type, "per_channel_scalar")) {
    py::object table = bound_value(values, binding);
    py::object channel = get(binding, "channel"_n);
    return is_dict(table) && !channel.is_none() ? entry_or_text_key(table, channel) : py::none();
  }
  return py::object();
}

py::object listed_or_empty(py::handle container, py::handle name) {
  return or_else(get(container, name), py::list());
}

}  // namespace

void overlay_config_ui_field_values(py::handle ui, py::handle values) {
  require_dict(ui, "ui");
  if (!is_mapping(values)) return;
  for (py::handle group : listed_or_empty(ui, "groups"_n)) {
    if (!is_dict(group)) continue;
    for (py::handle row : listed_or_empty(group, "fields"_n)) {
      if (!is_dict(row)) continue;
      py::object binding = or_else(get(row, "binding"_n), py::dict());
      py::object value = refreshed_value(values, binding);
      if (value) py::reinterpret_borrow<py::dict>(row)["value"] = value;
    }
  }
}

py::object compact_config_ui_for_transport(py::handle ui) {
  require_dict(ui, "ui");
  if (PyDict_GET_SIZE(ui.ptr()) == 0) return py::reinterpret_borrow<py::object>(ui);
  py::list groups;
  for (py::handle group : listed_or_empty(ui, "groups"_n)) {
    if (!is_dict(group)) continue;
    py::dict compact;
    compact["id"] = get(group, "id"_n);
    compact["title"] = get(group, "title"_n);
    py::list fields;
    compact["fields"] = fields;
    py::object description = get(group, "description"_n);
    if (support::truth(description)) compact["description"] = description;
    for (py::handle row : listed_or_empty(group, "fields"_n)) {
      if (!is_dict(row)) continue;
      py::dict copy;
      for (auto entry : py::reinterpret_borrow<py::dict>(row)) {
        if (!equals(entry.first, "source")) copy[entry.first] = entry.second;
      }
      if (!support::truth(get(copy, "description"_n)) && copy.contains("description")) {
        PyDict_DelItemString(copy.ptr(), "description");
      }
      fields.append(copy);
    }
    groups.append(compact);
  }
  py::dict result;
  result["schema_version"] = get(ui, "schema_version"_n);
  result["connected"] = py::bool_(support::truth(get(ui, "connected"_n)));
  result["model"] = get(ui, "model"_n);
  result["channel_ui_roles"] = or_else(get(ui, "channel_ui_roles"_n), py::dict());
  result["groups"] = groups;
  return result;
}

}  // namespace solvarin::device_patch_schema
