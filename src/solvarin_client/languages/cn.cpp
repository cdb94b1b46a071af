// The Chinese message templates. Every key of the English table is here, with the same
// "{}" placeholders in the same order, so a caller fills either language alike. The
// templates that describe objects keep their field names as they are: they name
// attributes, not words of the interface.
#include "message_table.hpp"

#include <array>


namespace {

using solvarin::languages::Message;

// clang-format off
constexpr std::array kMessages = std::to_array<Message>({
  // Durations
  {"common_day", "天"},
  {"common_hour", "小时"},
  {"common_min", "分钟"},
  {"common_s", "秒"},
  // Option forms
  {"config_forms_options_empty", "选项必须是非空的字典。"},
  {"config_forms_default_value_not_found", "默认值 {} 不在选项中。"},
  {"config_forms_str_default_value", "默认值 {} 不在选项中。"},
  {"config_forms_dict_default", "默认值 {} 不是字典。"},
  {"config_forms_list_default", "默认值 {} 不是列表。"},
  {"config_forms_max_length", "字段 {} 的 max_length 必须是整数。"},
  {"config_forms_string_default", "字段 {} 的默认值必须是字符串。"},
  {"config_forms_boolean_default", "字段 {} 的默认值必须是布尔值。"},
  {"config_forms_number_check", "默认数值必须是有效的 {}。"},
  {"config_forms_number_between", "默认数值必须介于 {} 和 {} 之间。"},
  {"config_forms_unknown_field", "未知的配置项：{}。"},
  {"config_forms_required", "字段 {} 为必填项。"},
  {"config_forms_unsupported_dtype", "不支持的数据类型：{}。"},
  {"config_forms_multi_selection", "{} 需要多选（请提供一个列表）。"},
  {"config_forms_invalid_option", "{} 包含无效选项：{}。"},
  {"config_forms_require_integer", "{} 需要一个整数。"},
  {"config_forms_input_between", "字段 {} 的值必须介于 {} 和 {} 之间。"},
  {"config_forms_require_float", "{} 需要一个浮点数。"},
  {"config_forms_require_string", "{} 需要一个字符串。"},
  {"config_forms_exceed_length", "输入 {} 的长度必须小于 {}。"},
  {"config_forms_require_boolean", "{} 需要一个布尔值。"},
  {"config_forms_require_json", "{} 需要一个 JSON 字符串。"},
  // Scan scripts
  {"scr_eval_error", "表达式解析失败：{}。"},
  {"scr_eval_missing", "缺少必需的变量：{}。"},
  // Hamiltonian tools
  {"ham_op_type_check", "Operator 的属性 {} 必须是 {}，而不是 {}：{}"},
  {"ham_op_desc", "<operator name={} on_entity={} coef={}>"},
  {"ham_type_check", "Hamiltonian 的属性 {} 必须是 {}，而不是 {}：{}"},
  {"ham_sys_level_check", "当 sys_level 为列表时，其长度必须与 entity 相同。"},
  {"ham_coupling_op_len", "耦合算符的数量必须大于 1。"},
  {"ham_compile_op_err", "Operator 必须是算符列表或单个算符。"},
  {"ham_compile_sys_level_err", "系统能级无效：{}。"},
  // Gate set
  {"gates_unknown_gate_type", "未知的门类型 `{}`，必须是 `fixed` 或 `rotating`。"},
  {"gates_invalid_str", "无效的量子操作字符串：{}。"},
  {"gates_invalid_gate_param", "无效的参数格式：{}。"},
  {"gates_unknown_rot_gate", "未知的旋转门：{}。"},
  {"qc_util_gate_object", "门 {} 需要 {} 个参数：`{}`，但给出了 {} 个参数。"},
  // Simulator
  {"sim_ref_frame_check", "ref_frame 必须是 'rotating' 或 'lab'。"},
  {"sim_callback_prog_start", "[SIMULATOR::实验已开始，总步数：{}]"},
  {"sim_callback_prog_running", "[SIMULATOR::当前进度 {}/{}，已用时 {}，剩余 {}]"},
  {"sim_channel_not_support", "通道 {} 不受模拟器 {} 支持。"},
  {"sim_wave_not_support", "波形 {} 不受模拟器 {} 支持。"},
  // Plugins
  {"plugin_unknown_event", "未知的插件事件 {}（插件 {}）。"},
  {"plugin_cannot_load", "无法加载插件 {}：{}。"},
  {"plugin_duplicate_name", "检测到重复的插件名称：{}。"},
  // Experiment
  {"exp_not_compiled", "实验尚未编译。"},
  {"exp_gate_not_found", "找不到 {} 在第 {} 层上的门。"},
  {"exp_wave_id_not_found", "找不到 ID 为 {} 的波形（位于 {} @ 第 {} 层）。"},
  {"exp_wave_name_not_found", "找不到名为 {} 的波形（位于 {} @ 第 {} 层）。"},
  {"exp_wave_channel_not_found", "找不到通道为 {} 的波形（位于 {} @ 第 {} 层）。"},
  {"exp_wave_sweep_length_wrong", "维度 {} 中的步长不一致。"},
  {"exp_space_param_wrong", "无法计算空间参数 {}。"},
  {"exp_step_len_wrong", "维度 {} 中的步长不一致（{} 对 {}）。"},
  {"exp_wave_param_wrong", "无法计算门 [{}] 的波形参数（第 {}@{} 层）。"},
  {"exp_sweep_dim_wrong", "扫描维度设置无效。"},
  {"exp_gate_no_wave_no_comp", "门 {} {} 没有波形，且无法使用 GateLowerer。"},
  {"exp_gate_cannot_comp", "门 {} {} 无法由 GateLowerer `{}` 编译。"},
  {"exp_wave_para_invalid", "不支持波形参数 {}。"},
  {"exp_sweep_failed", "运行扫描实验时发生错误。"},
  {"exp_group_not_set", "当前 Experiment 实例未设置 Device Group 实例。"},
  {"exp_reg_no_temp", "不存在任何实验模板。"},
  {"exp_temp_no_group", "实验模板组 `{}` 不存在。"},
  {"exp_temp_no_temp", "实验模板 `{}` 不存在。"},
  // Result object
  {"exp_res_dim_wrong", "维度列表应有 3 个元素。"},
  {"exp_res_desc", "<Result complete={} final={} chunk_id={} item_id_start={} item_id_end={} dim={}>"},
  {"exp_res_field_wrong", "字段 {} 不在结果数据中。"},
  {"exp_res_no_data", "Result 对象尚未初始化。"},
  {"exp_res_input_wrong", "输入不是字典。"},
  {"exp_res_input_empty_dict", "字典为空。"},
  {"exp_res_field_data_wrong", "键 `{}` 的值不是列表。"},
  {"exp_res_length_wrong", "列表长度不一致："},
  {"exp_res_type_wrong", "键 '{}' 的列表类型不一致。索引 {} 处的元素为 {}，应为 {}"},
  {"exp_res_dim_inconsistent", "两个 Result 对象的数据维度设置不一致。"},
  {"exp_res_order_wrong", "当前 Result 对象结束于第 {} 步，下一步应从 {} 开始，但结果对象中的下一步为 {}。"},
  {"exp_res_already_complete", "当前结果对象已完成或已设置最后一个数据块。"},
  {"exp_res_thread_wrong", "num_threads 必须大于 0。"},
  {"exp_res_no_input", "没有输入结果对象。"},
  {"exp_res_start_from_non_zero", "第一个结果对象不是从第 0 项开始。"},
  {"exp_res_chunk_wrong", "数据块 ID 列表不连续。"},
  {"exp_res_item_id_wrong", "结果对象不是从第 {} 项开始。"},
  {"exp_res_data_wrong", "结果对象的数据不一致。"},
  {"exp_res_dim_unsupported", "不支持的维度设置：{}。"},
  // Fitters
  {"fitter_no_group", "拟合器组 `{}` 不存在。"},
  {"fitter_no_fitter", "拟合器 `{}` 不存在。"},
  // Gate lowerers
  {"gate_comp_name_exists", "GateLowerer `{}` 已添加。"},
  {"gate_comp_not_exists", "找不到 GateLowerer `{}`（Group `{}` 需要它），请检查插件安装。"},
  // Waveforms
  {"missing_waveform_parameter", "缺少波形参数 `{}`。"},
  {"invalid_waveform_parameter", "波形参数 `{}` 的类型无效。应为 `{}` 之一，实际为 `{}`。"},
  {"valid_waveform_parameter", "所有波形参数均有效。"},
  {"cannot_parse_channel_string", "无法解析通道字符串 `{}`。"},
  {"sequence_obj_desc", "<sequence t0={}, channel={}, name={}, waveform_compiler_config={}>"},
  {"unknown_sequence_resample", "Sequence 对象的重采样方法 {} 未知。"},
  {"waveform_not_found", "找不到波形函数 `{}`。"},
  {"missing_waveform_parameter_input", "波形 {} 缺少参数：{}。"},
  {"waveform_obj_desc", "<waveform t0={}, channel={}, func_name={}, wave_parameters={}, waveform_compiler_config={}>"},
  {"wave_package_desc", "<wave_package wave_count={}>"},
  {"wave_package_search_wave", "search_wave 方法至少需要传入 name 或 channel 参数之一"},
  {"wave_gate_input_check", "gate_on_entity 应为形如 `('X', 'q01')` 的元组或 GateObject。"},
  {"wave_gate_input_check2", "应指明门 {} 的作用对象。"},
  {"wave_gate_desc", "<wave_gate gate_name={}, entity={}, wave_count={}>"},
  {"unknown_wave_base", "未知的 WaveBase 实例类型 {}。"},
  {"wave_circuit_cannot_add_gate", "无法将 {} 的门添加到线路的第 {} 层，因为该位置已被占用。"},
  // Device groups, spaces and space initialisers
  {"group_unknown_parameter_type", "实验空间中键 `{}` 的参数类型未知。"},
  {"group_wrong_space_param_key", "键 `{}` 的格式对实验空间无效。"},
  {"group_wrong_space_param_parse_failed", "实验空间参数 `{}` 无法解析为 {}：`{}`。"},
  {"group_wrong_space_param_dump_failed", "实验空间参数 `{}` 无法保存：`{}`。"},
  {"group_space_id_not_set", "未设置实验空间 ID。"},
  {"group_failed_to_connect_cache", "无法连接实验空间参数的本地缓存：{}"},
  {"group_failed_update_cache", "无法更新实验空间参数的本地缓存：{}"},
  {"group_failed_read_cache", "无法读取实验空间参数的本地缓存：{}"},
  {"group_space_name_not_found", "实验空间 {} 不存在。"},
  {"group_not_found_on_cloud", "设备组 {} 不存在。"},
  {"group_exp_resource_id_not_set", "实验 {} 的资源无效。"},
  {"initializer_no_initializer", "找不到空间初始化器 {}。"},
  // Real-time plotter
  {"realtime_plotter_two_more_dims", "无法为扫描轴多于 2 个的实验绘制结果。"},
});
// clang-format on

}  // namespace

SOLVARIN_MODULE(cn, m) {
  solvarin::languages::define_language_table(m, "LangCN", "cn", "The Chinese message templates.",
                                             kMessages);
}
