// The configuration form: field specs, the rows of each kind of parameter with their
// bindings and role filters, and the grouped payload of the studio's device page.
#include "common.hpp"

namespace solvarin::device_patch_schema {

using namespace solvarin::support::literals;

// ---------------------------------------------------------------------------------------
// Field specs, read-only verdicts, scalar rows and channel roles

py::dict normalize_field_spec(py::handle key, py::handle spec) {
  support::require_exact(key, &PyUnicode_Type, "key");
  py::dict result = new_dict_of(spec);
  if (!result.contains("kind")) result["kind"] = kScalar;
  py::object kind = result["kind"];
  if ((equals(kind, kScalar) || equals(kind, kJson)) && !result.contains("dtype")) {
    result["dtype"] = "str";
  }
  if (!result.contains("title")) result["title"] = key;
  if (!result.contains("description")) result["description"] = "";
  if (!result.contains("readonly")) result["readonly"] = py::none();
  return result;
}

bool effective_readonly(py::handle spec, py::handle default_readonly) {
  py::object readonly = get(spec, "readonly"_n);
  return support::truth(readonly.is_none() ? default_readonly : readonly);
}

py::dict scalar_field(const ScalarRow &row) {
  support::require_exact(row.id, &PyUnicode_Type, "id_");
  support::require_exact(row.title, &PyUnicode_Type, "title");
  support::require_exact(row.dtype, &PyUnicode_Type, "dtype");
  support::require_exact(row.binding, &PyDict_Type, "binding");
  support::require_exact(row.description, &PyUnicode_Type, "description");
  support::require_exact(row.unit, &PyUnicode_Type, "unit");
  support::require_exact_or_none(row.options, &PyDict_Type, "options");
  support::require_exact(row.source, &PyUnicode_Type, "source");
  py::dict result;
  result["id"] = row.id;
  result["title"] = row.title;
  result["kind"] = kScalar;
  result["dtype"] = row.dtype;
  result["value"] = row.value;
  result["readonly"] = py::bool_(row.readonly);
  result["binding"] = row.binding;
  result["description"] = row.description;
  result["unit"] = row.unit;
  result["source"] = row.source;
  if (!row.options.is_none()) result["options"] = row.options;
  if (!row.min_v.is_none()) result["min"] = row.min_v;
  if (!row.max_v.is_none()) result["max"] = row.max_v;
  return result;
}

// The schema-level roles with the schema's own over them, names and roles as str().
py::dict merged_channel_roles(py::handle spec, py::handle schema_channel_roles) {
  py::dict roles;
  if (!schema_channel_roles.is_none() && support::truth(schema_channel_roles)) {
    roles = new_dict_of(schema_channel_roles);
  }
  py::object own = get(spec, "channel_ui_roles"_n);
  if (is_dict(own)) {
    for (auto entry : py::reinterpret_borrow<py::dict>(own)) {
      if (entry.second.is_none()) continue;
      roles[py::str(entry.first)] = py::str(entry.second);
    }
  }
  return roles;
}

// ---------------------------------------------------------------------------------------
// Role filters

namespace {

// `role in allowed` for the role of `name`; False when no role is known.
bool role_allowed(py::handle ch_roles, py::handle name, py::handle allowed) {
  py::object role = get(ch_roles, name);
  if (role.is_none()) return false;
  return support::contains(allowed, role);
}

}  // namespace

bool map_entry_applicable(py::handle map_key, py::handle spec, py::handle ch_roles) {
  py::object roles = get(spec, "map_entry_applies_to_roles"_n);
  if (!support::truth(roles) || !is_list_or_tuple(roles)) return true;
  return role_allowed(ch_roles, map_key, roles);
}

bool per_channel_field_applicable(py::handle ch, py::handle field_name, py::handle spec,
                                  py::handle ch_roles) {
  py::object table = get(spec, "field_applies_to"_n);
  if (!support::truth(table) || !is_dict(table)) return true;
  py::object allowed = get(table, field_name);
  if (allowed.is_none() || !is_list_or_tuple(allowed)) return true;
  return role_allowed(ch_roles, ch, allowed);
}

bool scalar_channel_row_applicable(py::handle ch, py::handle spec, py::handle ch_roles) {
  py::object roles = get(spec, "applies_to_roles"_n);
  if (!support::truth(roles) || !is_list_or_tuple(roles)) return true;
  return role_allowed(ch_roles, ch, roles);
}

// ---------------------------------------------------------------------------------------
// Rows of one parameter

namespace {

// What every branch of one parameter's rows shares.
struct Parameter {
  py::str key;
  py::dict spec;  // normalised
  py::handle values;
  py::object source;
  py::handle schema_channel_roles;
  bool readonly = false;
  py::list rows;

  py::object spec_get(const char *name) const { return get(spec, py::str(name)); }
  // The spec's value when the key is present (even as None), else `fallback`.
  py::object spec_or(const char *name, const char *fallback) const {
    return spec.contains(name) ? py::object(spec[name]) : py::object(py::str(fallback));
  }
  py::object label() const { return or_else(spec_get("title"), key); }
  py::str text_of(const char *name) const {
    py::object value = spec_get(name);
    return support::truth(value) ? text_form(value) : py::str("");
  }
  py::str sub_title(py::handle sub) const {
    return py::str(text_form(label()) + py::str(kSeparator) + text_form(sub));
  }
  py::str sub_id(py::handle sub) const { return py::str(key + py::str(".") + sub); }
  py::object snapshot() const { return get(values, key); }
  // The snapshot's value when it is a dictionary, else a new empty one.
  py::object snapshot_dict() const {
    py::object value = snapshot();
    return is_dict(value) ? value : py::dict();
  }
  ScalarRow row() const {
    ScalarRow row;
    row.readonly = readonly;
    row.description = text_of("description");
    row.source = source;
    return row;
  }
};

py::dict binding(const char *type, py::handle key) {
  py::dict result;
  result["type"] = type;
  result["key"] = key;
  return result;
}

void append_json_row(Parameter &p, py::handle value) {
  py::dict row;
  row["id"] = p.key;
  row["title"] = p.label();
  row["kind"] = kJson;
  row["dtype"] = "json";
  row["value"] = value;
  row["readonly"] = py::bool_(p.readonly);
  row["binding"] = binding("top_key", p.key);
  row["description"] = p.text_of("description");
  row["source"] = p.source;
  p.rows.append(row);
}

void append_scalar_row(Parameter &p) {
  ScalarRow row = p.row();
  row.id = p.key;
  row.title = text_form(p.label());
  row.dtype = p.spec_or("dtype", "str");
  row.value = p.snapshot();
  row.binding = binding("top_key", p.key);
  row.unit = p.text_of("unit");
  row.options = p.spec_get("options");
  row.min_v = p.spec_get("min");
  row.max_v = p.spec_get("max");
  p.rows.append(scalar_field(row));
}

void append_axis_rows(Parameter &p) {
  py::object axis_values = p.snapshot_dict();
  py::object axes = or_else(p.spec_get("axes"), py::list());
  py::object dtype = p.spec_or("dtype", "float");
  for (py::handle axis : axes) {
    ScalarRow row = p.row();
    row.id = p.sub_id(text_form(axis));
    row.title = p.sub_title(axis);
    row.dtype = dtype;
    row.value = get(axis_values, axis);
    row.binding = binding("compound_axis", p.key);
    row.binding["axis"] = axis;
    row.unit = p.text_of("unit");
    row.options = p.spec_get("options");
    row.min_v = p.spec_get("min");
    row.max_v = p.spec_get("max");
    p.rows.append(scalar_field(row));
  }
}

// A sub-row of a kind filtered by channel role: a row that does not apply shows None and is
// read-only, and its binding records the verdict and the role when one is known.
ScalarRow filtered_row(const Parameter &p, py::dict binding, bool applicable, py::handle role,
                       py::object entry) {
  binding["applicable"] = py::bool_(applicable);
  if (!role.is_none()) binding["channel_role"] = role;
  ScalarRow row = p.row();
  row.value = applicable ? std::move(entry) : py::none();
  row.readonly = p.readonly || !applicable;
  row.binding = binding;
  return row;
}

// The entry under `key` itself when present (even as None), else under its text form.
py::object entry_or_text(py::handle container, py::handle key, py::handle key_text) {
  if (has_key(container, key)) return item(container, key);
  return get(container, key_text);
}

void append_map_rows(Parameter &p) {
  py::object listed = p.spec_get("keys");
  py::object map_values = p.snapshot_dict();
  py::object dtype = p.spec_or("dtype", "str");
  if (!is_list(listed)) {
    append_json_row(p, map_values);
    return;
  }
  py::dict roles = merged_channel_roles(p.spec, p.schema_channel_roles);
  for (py::handle map_key : listed) {
    py::str text = text_form(map_key);
    const bool applicable = map_entry_applicable(text, p.spec, roles);
    py::dict entry_binding = binding("map_entry", p.key);
    entry_binding["map_key"] = text;
    ScalarRow row = filtered_row(p, entry_binding, applicable, get(roles, text),
                                 entry_or_text(map_values, map_key, text));
    row.id = p.sub_id(text);
    row.title = p.sub_title(text);
    row.dtype = dtype;
    row.unit = p.text_of("unit");
    row.options = p.spec_get("options");
    p.rows.append(scalar_field(row));
  }
}

// The entry of a channel under its listed name; when that is None, under its text form.
py::object channel_entry(py::handle table, py::handle ch, py::handle ch_text) {
  py::object value = get(table, ch);
  return value.is_none() ? get(table, ch_text) : value;
}

bool ends_with(const std::string &text, const std::string &tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

void append_channel_field_rows(Parameter &p) {
  py::object channels = or_else(p.spec_get("device_channels"), py::list());
  py::object fields = or_else(p.spec_get("fields"), py::list());
  py::object table = p.snapshot_dict();
  py::dict roles = merged_channel_roles(p.spec, p.schema_channel_roles);
  for (py::handle ch : channels) {
    py::str ch_text = text_form(ch);
    py::object channel_values = channel_entry(table, ch, ch_text);
    if (!is_dict(channel_values)) channel_values = py::dict();
    for (py::handle field : fields) {
      py::str field_text = text_form(field);
      const bool applicable = per_channel_field_applicable(ch_text, field_text, p.spec, roles);
      py::dict field_binding = binding("channel_field", p.key);
      field_binding["channel"] = ch_text;
      field_binding["channel_field"] = field_text;
      ScalarRow row = filtered_row(p, field_binding, applicable, get(roles, ch_text),
                                   entry_or_text(channel_values, field, field_text));
      // The row's type and unit follow the field's name alone.
      const std::string name = field_text;
      row.id = p.sub_id(py::str(ch_text + py::str(".") + field_text));
      row.title = py::str(ch_text + py::str(kSeparator) + field_text);
      row.dtype = py::str(name == "Output" ? "bool" : ends_with(name, "Delay") ? "float" : "str");
      row.unit = py::str(name.find("Delay") != std::string::npos ? "ns" : "");
      p.rows.append(scalar_field(row));
    }
  }
}

void append_channel_scalar_rows(Parameter &p) {
  py::object channels = or_else(p.spec_get("device_channels"), py::list());
  py::object channel_values = p.snapshot_dict();
  py::object dtype = p.spec_or("dtype", "float");
  py::dict roles = merged_channel_roles(p.spec, p.schema_channel_roles);
  for (py::handle ch : channels) {
    py::str ch_text = text_form(ch);
    const bool applicable = scalar_channel_row_applicable(ch_text, p.spec, roles);
    py::dict scalar_binding = binding("per_channel_scalar", p.key);
    scalar_binding["channel"] = ch_text;
    ScalarRow row = filtered_row(p, scalar_binding, applicable, get(roles, ch_text),
                                 channel_entry(channel_values, ch, ch_text));
    row.id = p.sub_id(ch_text);
    row.title = p.sub_title(ch_text);
    row.dtype = dtype;
    row.unit = p.text_of("unit");
    p.rows.append(scalar_field(row));
  }
}

}  // namespace

py::list expand_one_top_key(py::handle key, py::handle spec, py::handle values, py::handle source,
                            py::handle default_readonly, py::handle schema_channel_roles) {
  support::require_exact(key, &PyUnicode_Type, "key");
  support::require_exact(source, &PyUnicode_Type, "source");
  Parameter p;
  p.key = py::reinterpret_borrow<py::str>(key);
  p.spec = normalize_field_spec(key, spec);
  p.readonly = effective_readonly(p.spec, default_readonly);
  p.values = values;
  p.source = py::reinterpret_borrow<py::object>(source);
  p.schema_channel_roles = schema_channel_roles;
  py::object kind = p.spec["kind"];
  if (equals(kind, kCompound) || equals(kind, kSlots)) {
    append_axis_rows(p);
  } else if (equals(kind, kMap)) {
    append_map_rows(p);
  } else if (equals(kind, kPerDeviceChannel)) {
    append_channel_field_rows(p);
  } else if (equals(kind, kPerDeviceChannelScalar)) {
    append_channel_scalar_rows(p);
  } else if (equals(kind, kPerAdcChannel)) {
    append_json_row(p, p.snapshot());
  } else {
    append_scalar_row(p);
  }
  return p.rows;
}

// ---------------------------------------------------------------------------------------
// The form payload

py::object expand_group(py::handle group_id, py::handle group_title, py::handle specs,
                        py::handle values, py::handle default_readonly,
                        py::handle group_description, py::handle schema_channel_roles) {
  support::require_exact(group_id, &PyUnicode_Type, "group_id");
  support::require_exact(group_title, &PyUnicode_Type, "group_title");
  support::require_exact(group_description, &PyUnicode_Type, "group_description");
  py::bool_ readonly(support::truth(default_readonly));
  py::list rows;
  if (!specs.is_none() && support::truth(specs)) {
    for (py::handle entry : specs.attr("items")()) {
      py::list more = expand_one_top_key(entry[py::int_(0)], entry[py::int_(1)], values, group_id,
                                         readonly, schema_channel_roles);
      for (py::handle row : more) rows.append(row);
    }
  }
  if (rows.empty()) return py::none();
  py::dict group;
  group["id"] = group_id;
  group["title"] = group_title;
  group["fields"] = rows;
  if (support::truth(group_description)) group["description"] = group_description;
  return group;
}

namespace {

// The schema's roles as {str(name): str(role)}, entries with role None dropped; None when
// the schema's value is not a dictionary.
py::object schema_roles(py::handle schema) {
  py::object declared = get(schema, "channel_ui_roles"_n);
  if (!is_dict(declared)) return py::none();
  py::dict roles;
  for (auto entry : py::reinterpret_borrow<py::dict>(declared)) {
    if (!entry.second.is_none()) roles[py::str(entry.first)] = py::str(entry.second);
  }
  return roles;
}

void append_group(py::list &groups, py::object group) {
  if (!group.is_none()) groups.append(group);
}

// The update parameters by the schema's segments, the unlisted rest in "update_other".
void append_segment_groups(py::list &groups, py::handle segments, const py::dict &update_specs,
                           py::handle values, py::handle readonly, py::handle roles) {
  py::set used;
  Py_ssize_t position = 0;
  for (py::handle segment : segments) {
    const Py_ssize_t i = position++;
    if (!is_dict(segment)) continue;
    py::object declared_id = get(segment, "id"_n);
    py::str segment_id =
        support::truth(declared_id) ? py::str(declared_id) : py::str("update_" + std::to_string(i));
    py::object declared_title = get(segment, "title"_n);
    py::str title = support::truth(declared_title) ? py::str(declared_title) : segment_id;
    py::object declared_description = get(segment, "description"_n);
    py::str description =
        support::truth(declared_description) ? py::str(declared_description) : py::str("");
    py::object keys = get(segment, "keys"_n);
    py::dict sub_specs;
    if (is_list(keys)) {
      for (py::handle name : keys) {
        if (update_specs.contains(name) && !sub_specs.contains(name)) {
          sub_specs[name] = update_specs[name];
        }
      }
    }
    for (auto entry : sub_specs) used.add(entry.first);
    append_group(groups,
                 expand_group(segment_id, title, sub_specs, values, readonly, description, roles));
  }
  py::dict rest;
  for (auto entry : update_specs) {
    if (!used.contains(entry.first)) rest[entry.first] = entry.second;
  }
  if (!rest.empty()) {
    append_group(groups, expand_group(py::str("update_other"), py::str(kOtherTitle), rest, values,
                                      readonly, py::str(kOtherDescription), roles));
  }
}

}  // namespace

py::dict build_device_config_ui_payload(py::handle schema, py::handle values,
                                        py::handle connected) {
  const bool is_connected = support::truth(connected);
  py::list groups;
  py::object roles = schema_roles(schema);
  py::object persist = or_else(get(schema, "persist_keys"_n), py::dict());
  append_group(groups, expand_group(py::str("persist"), py::str(kPersistTitle), persist, values,
                                    py::bool_(false), py::str(""), roles));
  py::dict update_specs = new_dict_of(or_else(get(schema, "update_keys"_n), py::dict()));
  py::object segments = get(schema, "update_key_groups"_n);
  py::bool_ update_readonly(!is_connected);
  if (support::truth(segments) && is_list(segments) && py::len(segments) > 0 &&
      !update_specs.empty()) {
    append_segment_groups(groups, segments, update_specs, values, update_readonly, roles);
  } else {
    append_group(groups, expand_group(py::str("update"), py::str(kUpdateTitle), update_specs,
                                      values, update_readonly, py::str(""), roles));
  }
  py::dict payload;
  payload["schema_version"] = 1;
  payload["connected"] = py::bool_(is_connected);
  payload["model"] = get(schema, "model"_n);
  payload["device_channel_groups"] = or_else(get(schema, "device_channel_groups"_n), py::dict());
  payload["channel_ui_roles"] = roles.is_none() ? py::dict() : or_else(roles, py::dict());
  payload["groups"] = groups;
  return payload;
}

}  // namespace solvarin::device_patch_schema
