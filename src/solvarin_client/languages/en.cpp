// The English message templates: the reference table that every other language follows
// key for key and placeholder for placeholder.
#include "message_table.hpp"

#include <array>


namespace {

using solvarin::languages::Message;

// Kept in one line per key so that the table reads like the catalogue it is. Texts are
// verbatim, including the ones without a final full stop.
// clang-format off
constexpr std::array kMessages = std::to_array<Message>({
  // Durations
  {"common_day", "day"},
  {"common_hour", "hour"},
  {"common_min", "min"},
  {"common_s", "s"},
  // Option forms
  {"config_forms_options_empty", "Options must be a non-empty dictionary."},
  {"config_forms_default_value_not_found", "Default value {} not found in options."},
  {"config_forms_str_default_value", "Default value {} not found in options."},
  {"config_forms_dict_default", "Default value {} is not a dictionary."},
  {"config_forms_list_default", "Default value {} is not a list."},
  {"config_forms_max_length", "max_length of field {} must be an integer."},
  {"config_forms_string_default", "Default value of field {} must be a string."},
  {"config_forms_boolean_default", "Default value of field {} must be a boolean."},
  {"config_forms_number_check", "Default numeric value must be a valid {}."},
  {"config_forms_number_between", "Default numeric value must between {} and {}."},
  {"config_forms_unknown_field", "Unknown configuration item: {}."},
  {"config_forms_required", "Field {} is required."},
  {"config_forms_unsupported_dtype", "Unsupported data type: {}."},
  {"config_forms_multi_selection", "{} requires multiple selection (please provide a list)."},
  {"config_forms_invalid_option", "{} contains invalid option: {}."},
  {"config_forms_require_integer", "{} requires an integer number."},
  {"config_forms_input_between", "Value of field {} must between {} and {}."},
  {"config_forms_require_float", "{} requires a float number."},
  {"config_forms_require_string", "{} requires a string."},
  {"config_forms_exceed_length", "The length of input {} must be less than {}."},
  {"config_forms_require_boolean", "{} requires a boolean value."},
  {"config_forms_require_json", "{} requires a JSON string."},
  // Scan scripts
  {"scr_eval_error", "Parse expression failed: {}."},
  {"scr_eval_missing", "Missing required variable: {}."},
  // Hamiltonian tools
  {"ham_op_type_check", "Property {} of Operator must be a {}, instead of {}: {}"},
  {"ham_op_desc", "<operator name={} on_entity={} coef={}>"},
  {"ham_type_check", "Property {} of Hamiltonian must be a {}, instead of {}: {}"},
  {"ham_sys_level_check", "If sys_level is list, sys_level must have same length as entity."},
  {"ham_coupling_op_len", "Length of coupling operators must greater than 1."},
  {"ham_compile_op_err", "Operator must be a list of operators or a single operator."},
  {"ham_compile_sys_level_err", "System level is invalid: {}."},
  // Gate set
  {"gates_unknown_gate_type", "Unknown gate type `{}`, it must be `fixed` or `rotating`."},
  {"gates_invalid_str", "Invalid quantum operation string: {}."},
  {"gates_invalid_gate_param", "Invalid parameter format: {}."},
  {"gates_unknown_rot_gate", "Unknown rotating gate: {}."},
  {"qc_util_gate_object", "Gate {} needs {} argument(s): `{}`, However {} argument(s) are given."},
  // Simulator
  {"sim_ref_frame_check", "ref_frame must be 'rotating' or 'lab'."},
  {"sim_callback_prog_start", "[SIMULATOR::Experiment started, total steps: {}]"},
  {"sim_callback_prog_running", "[SIMULATOR::Current progress is {}/{}, {} past, {} left]"},
  {"sim_channel_not_support", "Channel {} not supported by simulator {}."},
  {"sim_wave_not_support", "Waveform {} not supported by simulator {}."},
  // Plugins
  {"plugin_unknown_event", "Unknown plugin event {} of plugin {}."},
  {"plugin_cannot_load", "Cannot load plugin {}: {}."},
  {"plugin_duplicate_name", "Duplicate plugin name(s) detected: {}."},
  // Experiment
  {"exp_not_compiled", "The Experiment is not compiled."},
  {"exp_gate_not_found", "Cannot find gate of {} on layer {}."},
  {"exp_wave_id_not_found", "Waveform with id(s) {} cannot be found in {} @ layer {}."},
  {"exp_wave_name_not_found", "No Waveform named {} can be found in {} @ layer {}."},
  {"exp_wave_channel_not_found", "No Waveform channel {} can be found in {} @ layer {}."},
  {"exp_wave_sweep_length_wrong", "Step length does not consist in dimension {}."},
  {"exp_space_param_wrong", "Cannot evaluate space parameter {}."},
  {"exp_step_len_wrong", "Step length does not consist in dimension {} ({} v.s. {})."},
  {"exp_wave_param_wrong", "Cannot evaluate waveform parameter of gate [{}] of layer {}@{}."},
  {"exp_sweep_dim_wrong", "Sweep dimension setting is invalid."},
  {"exp_gate_no_wave_no_comp", "Gate {} {} has no wave and the GateLowerer cannot be used."},
  {"exp_gate_cannot_comp", "Gate {} {} cannot be compiled by GateLowerer `{}`."},
  {"exp_wave_para_invalid", "Waveform parameter {} is not supported."},
  {"exp_sweep_failed", "Error occurred when running sweeping experiment."},
  {"exp_group_not_set", "Current Experiment instance does not set Device Group instance."},
  {"exp_reg_no_temp", "No experiment template exists."},
  {"exp_temp_no_group", "Experiment template group `{}` is not exist."},
  {"exp_temp_no_temp", "Experiment template `{}` is not exist."},
  // Result object
  {"exp_res_dim_wrong", "Dimension list should have 3 elements."},
  {"exp_res_desc", "<Result complete={} final={} chunk_id={} item_id_start={} item_id_end={} dim={}>"},
  {"exp_res_field_wrong", "Field {} is not in the result data."},
  {"exp_res_no_data", "The Result object has not been initialized."},
  {"exp_res_input_wrong", "Input is not a dictionary."},
  {"exp_res_input_empty_dict", "Dictionary is empty."},
  {"exp_res_field_data_wrong", "Value for key `{}` is not a list."},
  {"exp_res_length_wrong", "List lengths are inconsistent:"},
  {"exp_res_type_wrong", "List for key '{}' has inconsistent types. Element at index {} is {}, expected {}"},
  {"exp_res_dim_inconsistent", "The data dimension settings of two Result objects are inconsistent."},
  {"exp_res_order_wrong", "Current Result object is ending at step {}, the next step should start from {}, however the next step in the result object is {}."},
  {"exp_res_already_complete", "The current result object has been completed or set the final chunk."},
  {"exp_res_thread_wrong", "num_threads should be greater than 0."},
  {"exp_res_no_input", "No result object input."},
  {"exp_res_start_from_non_zero", "The first result object does not start from item 0."},
  {"exp_res_chunk_wrong", "The chunk ID list is not continuous."},
  {"exp_res_item_id_wrong", "The result object does not start from item {}."},
  {"exp_res_data_wrong", "The data of result object does not consistent."},
  {"exp_res_dim_unsupported", "Unsupported dimension settings: {}."},
  // Fitters
  {"fitter_no_group", "Fitter group `{}` is not exist."},
  {"fitter_no_fitter", "Fitter `{}` is not exist."},
  // Gate lowerers
  {"gate_comp_name_exists", "GateLowerer `{}` is already added."},
  {"gate_comp_not_exists", "Cannot found GateLowerer `{}` which is needed by Group `{}`, please check the plugin installation."},
  // Waveforms
  {"missing_waveform_parameter", "Missing waveform parameter `{}`."},
  {"invalid_waveform_parameter", "Invalid type for waveform parameter `{}`. Expected one of `{}`, got `{}`."},
  {"valid_waveform_parameter", "All waveform parameters are valid."},
  {"cannot_parse_channel_string", "Cannot parse channel string `{}`."},
  {"sequence_obj_desc", "<sequence t0={}, channel={}, name={}, waveform_compiler_config={}>"},
  {"unknown_sequence_resample", "Unknown resampling method {} for Sequence object."},
  {"waveform_not_found", "Waveform function `{}` not found."},
  {"missing_waveform_parameter_input", "Waveform {} missing parameters: {}."},
  {"waveform_obj_desc", "<waveform t0={}, channel={}, func_name={}, wave_parameters={}, waveform_compiler_config={}>"},
  {"wave_package_desc", "<wave_package wave_count={}>"},
  {"wave_package_search_wave", "The search_wave method requires at least one of the name or channel parameters to be passed"},
  {"wave_gate_input_check", "gate_on_entity should be a tuple like `('X', 'q01')` or a GateObject."},
  {"wave_gate_input_check2", "Entity of gate {} should be indicated."},
  {"wave_gate_desc", "<wave_gate gate_name={}, entity={}, wave_count={}>"},
  {"unknown_wave_base", "Unknown instance type of WaveBase {}."},
  {"wave_circuit_cannot_add_gate", "Cannot add gate of {} to layer {} in circuit, because the cell is occupied."},
  // Device groups, spaces and space initialisers
  {"group_unknown_parameter_type", "Unknown parameter type for key `{}` in experiment space."},
  {"group_wrong_space_param_key", "The format of key `{}` is invalid for experiment space."},
  {"group_wrong_space_param_parse_failed", "Experiment space parameter `{}` cannot be parsed as {}: `{}`."},
  {"group_wrong_space_param_dump_failed", "Experiment space parameter `{}` cannot be saved: `{}`."},
  {"group_space_id_not_set", "Experiment space ID is not set."},
  {"group_failed_to_connect_cache", "Cannot connect to the experiment space parameter local cache: {}"},
  {"group_failed_update_cache", "Cannot update the experiment space parameter local cache: {}"},
  {"group_failed_read_cache", "Cannot read the experiment space parameter local cache: {}"},
  {"group_space_name_not_found", "Experiment space {} does not exist."},
  {"group_not_found_on_cloud", "Device Group {} does not exist."},
  {"group_exp_resource_id_not_set", "Invalid resource for experiment {}."},
  {"initializer_no_initializer", "Space initializer {} not found."},
  // Real-time plotter
  {"realtime_plotter_two_more_dims", "Cannot plot result for experiment with more than 2 sweeping axis."},
});
// clang-format on

}  // namespace

SOLVARIN_MODULE(en, m) {
  solvarin::languages::define_language_table(m, "LangEN", "en", "The English message templates.", kMessages);
}
