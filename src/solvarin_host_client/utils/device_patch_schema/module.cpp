// The module: its constants and the bindings of the form and update functions.
#include "common.hpp"

namespace dps = solvarin::device_patch_schema;
namespace py = pybind11;
namespace support = solvarin::support;

namespace {

void bind_form(py::module_ &m) {
  support::def(m, "normalize_field_spec", &dps::normalize_field_spec, py::arg("key"),
               py::arg("spec"));
  support::def(
      m, "_effective_readonly",
      [](py::handle spec, py::handle default_readonly) {
        return dps::effective_readonly(spec, default_readonly);
      },
      py::arg("spec"), py::arg("default_readonly"));
  support::def(
      m, "_scalar_field",
      [](py::object id, py::object title, py::object dtype, py::object value, py::object readonly,
         py::object binding, py::object description, py::object unit, py::object options,
         py::object min_v, py::object max_v, py::object source) {
        dps::ScalarRow row;
        row.id = id;
        row.title = title;
        row.dtype = dtype;
        row.value = value;
        row.readonly = support::truth(readonly);
        row.binding = binding;
        row.description = description;
        row.unit = unit;
        row.options = options;
        row.min_v = min_v;
        row.max_v = max_v;
        row.source = source;
        return dps::scalar_field(row);
      },
      py::kw_only(), py::arg("id_"), py::arg("title"), py::arg("dtype"), py::arg("value"),
      py::arg("readonly"), py::arg("binding"), py::arg("description") = "", py::arg("unit") = "",
      py::arg("options") = py::none(), py::arg("min_v") = py::none(), py::arg("max_v") = py::none(),
      py::arg("source"));
  support::def(m, "_merged_channel_roles", &dps::merged_channel_roles, py::arg("spec"),
               py::arg("schema_channel_roles"));
  support::def(
      m, "build_device_config_ui_payload",
      [](py::handle schema, py::handle values, py::handle connected) {
        return dps::build_device_config_ui_payload(schema, values, connected);
      },
      py::arg("schema"), py::arg("values"), py::kw_only(), py::arg("connected") = false);
  support::def(m, "_expand_group", &dps::expand_group, py::arg("group_id"), py::arg("group_title"),
               py::arg("specs"), py::arg("values"), py::kw_only(), py::arg("default_readonly"),
               py::arg("group_description") = "", py::arg("schema_channel_roles") = py::none());
  support::def(m, "_expand_one_top_key", &dps::expand_one_top_key, py::arg("key"), py::arg("spec"),
               py::arg("values"), py::kw_only(), py::arg("source"), py::arg("default_readonly"),
               py::arg("schema_channel_roles") = py::none());
  support::def(
      m, "_map_entry_applicable",
      [](py::handle map_key, py::handle spec, py::handle ch_roles) {
        support::require_exact(map_key, &PyUnicode_Type, "map_key");
        return dps::map_entry_applicable(map_key, spec, ch_roles);
      },
      py::arg("map_key"), py::arg("spec"), py::arg("ch_roles"));
  support::def(
      m, "_per_channel_field_applicable",
      [](py::handle ch, py::handle field_name, py::handle spec, py::handle ch_roles) {
        support::require_exact(ch, &PyUnicode_Type, "ch");
        support::require_exact(field_name, &PyUnicode_Type, "field_name");
        return dps::per_channel_field_applicable(ch, field_name, spec, ch_roles);
      },
      py::arg("ch"), py::arg("field_name"), py::arg("spec"), py::arg("ch_roles"));
  support::def(
      m, "_scalar_channel_row_applicable",
      [](py::handle ch, py::handle spec, py::handle ch_roles) {
        support::require_exact(ch, &PyUnicode_Type, "ch");
        return dps::scalar_channel_row_applicable(ch, spec, ch_roles);
      },
      py::arg("ch"), py::arg("spec"), py::arg("ch_roles"));
}

void bind_updates(py::module_ &m) {
  support::def(m, "collate_updates_from_bindings", &dps::collate_updates_from_bindings,
               py::arg("patches"));
  support::def(
      m, "validate_patches_against_schema",
      [](py::handle schema, py::handle updates, py::handle allow_persist, py::handle allow_update) {
        dps::validate_patches_against_schema(schema, updates, allow_persist, allow_update);
        return py::none();
      },
      py::arg("schema"), py::arg("updates"), py::kw_only(), py::arg("allow_persist") = true,
      py::arg("allow_update") = true);
  support::def(m, "merge_updates_with_device_state", &dps::merge_updates_with_device_state,
               py::arg("updates"), py::arg("current"), py::arg("schema"));
  support::def(
      m, "ensure_update_keys_defaults",
      [](py::handle schema, py::handle data) {
        dps::ensure_update_keys_defaults(schema, data);
        return py::none();
      },
      py::arg("schema"), py::arg("data"));
  support::def(m, "_default_scalar_for_update_spec", &dps::default_scalar_for_update_spec,
               py::arg("spec"));
  support::def(m, "_default_compound_or_slots", &dps::default_compound_or_slots, py::arg("spec"));
  support::def(m, "_default_map_from_spec", &dps::default_map_from_spec, py::arg("spec"));
  support::def(m, "_default_per_device_channel", &dps::default_per_device_channel, py::arg("spec"));
  support::def(m, "_default_per_device_channel_scalar", &dps::default_per_device_channel_scalar,
               py::arg("spec"));
  support::def(
      m, "overlay_config_ui_field_values",
      [](py::handle ui, py::handle values) {
        dps::overlay_config_ui_field_values(ui, values);
        return py::none();
      },
      py::arg("ui"), py::arg("values"));
  support::def(m, "compact_config_ui_for_transport", &dps::compact_config_ui_for_transport,
               py::arg("ui"));
}

}  // namespace

SOLVARIN_MODULE(device_patch_schema, m) {
  m.attr("SCHEMA_VERSION") = 1;
  m.attr("KIND_SCALAR") = dps::kScalar;
  m.attr("KIND_COMPOUND") = dps::kCompound;
  m.attr("KIND_SLOTS") = dps::kSlots;
  m.attr("KIND_MAP") = dps::kMap;
  m.attr("KIND_PER_DEVICE_CHANNEL") = dps::kPerDeviceChannel;
  m.attr("KIND_PER_DEVICE_CHANNEL_SCALAR") = dps::kPerDeviceChannelScalar;
  m.attr("KIND_PER_ADC_CHANNEL") = dps::kPerAdcChannel;
  m.attr("KIND_JSON") = dps::kJson;
  bind_form(m);
  bind_updates(m);
}
